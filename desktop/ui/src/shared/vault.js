// @ts-check
// Vault document helpers shared by the root page and the workbench. Pure: nothing here touches
// `window` at load time, so node's test runner can import it.

export const PERSONAL_VAULT_ID = "personal";
export const HISTORY_RETENTION_MS = 63_072_000_000; // 730 days
export const HISTORY_MAX = 200;

const LIST_KEYS = [
  "vaults",
  "entries",
  "stored_passkeys",
  "attachment_refs",
  "recipient_key_pins",
  "security_findings",
  "environment_revisions",
];

// Times in the text form the native side writes: whole seconds without a fraction, otherwise
// milliseconds with three digits, always UTC with "Z". Date#toISOString always adds ".000", which
// would make the same instant compare differently as text.
export function formatInstant(ms) {
  const iso = new Date(ms).toISOString();
  return iso.endsWith(".000Z") ? `${iso.slice(0, -5)}Z` : iso;
}

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt ](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the epoch of an RFC 3339 text (fraction cut to milliseconds), or NaN.
// Date.parse is not used: engines differ on fractions longer than three digits.
export function parseInstant(text) {
  if (typeof text !== "string") return Number.NaN;
  const m = RFC3339.exec(text.trim());
  if (!m) return Number.NaN;
  const [, y, mo, d, h, mi, s, frac, z, sign, oh, om] = m;
  const ms = frac ? Number(frac.slice(0, 3).padEnd(3, "0")) : 0;
  let t = Date.UTC(Number(y), Number(mo) - 1, Number(d), Number(h), Number(mi), Number(s), ms);
  if (y.length === 4 && Number(y) < 100) {
    // Date.UTC maps years 0..99 to 1900..1999.
    const dt = new Date(t);
    dt.setUTCFullYear(Number(y));
    t = dt.getTime();
  }
  if (!z) {
    const offset = (Number(oh) * 60 + Number(om)) * 60_000;
    t += sign === "+" ? -offset : offset;
  }
  return t;
}

export function nowText(now = Date.now()) {
  return formatInstant(now);
}

// The time an edit of an existing record carries: now, or just after the time it edits when
// that lies ahead (another device's clock), so that the edit always wins the merge.
export function editedUpdatedAt(previousUpdatedAt, now = Date.now()) {
  const nowMs = typeof now === "number" ? now : new Date(now).getTime();
  const previous = parseInstant(previousUpdatedAt);
  if (Number.isNaN(previous)) return formatInstant(nowMs);
  return formatInstant(Math.max(nowMs, previous + 1));
}

function personalVault(now) {
  return {
    id: PERSONAL_VAULT_ID,
    name: "Personal vault",
    kind: "personal",
    updated_at: nowText(now),
    deleted_at: null,
  };
}

export function emptyVault(now = Date.now()) {
  return {
    vaults: [personalVault(now)],
    entries: [],
    stored_passkeys: [],
    attachment_refs: [],
    sharing_keypair: null,
    recipient_key_pins: [],
    security_findings: [],
    environment_revisions: [],
  };
}

const withVaultId = (record) =>
  record && typeof record === "object" && !record.vault_id ? { ...record, vault_id: PERSONAL_VAULT_ID } : record;

const asIs = (record) => record;
const EACH = {
  vaults: (v) => (v && typeof v === "object" && !v.kind ? { ...v, kind: "personal" } : v),
  entries: withVaultId,
  stored_passkeys: withVaultId,
  attachment_refs: withVaultId,
};

// The document as the page works on it. Keys it does not know are carried along unchanged so a
// save never drops what a newer native side added.
export function normalizeVault(doc, now = Date.now()) {
  const source = doc && typeof doc === "object" && !Array.isArray(doc) ? doc : {};
  const out = { ...source };
  // Every list a new array made in one pass: a large vault's entries are copied once.
  for (const key of LIST_KEYS) out[key] = Array.isArray(source[key]) ? source[key].map(EACH[key] || asIs) : [];
  if (!out.vaults.some((v) => v && v.id === PERSONAL_VAULT_ID)) out.vaults.unshift(personalVault(now));
  out.sharing_keypair = source.sharing_keypair ?? null;
  return out;
}

const orNull = (v) => (v === undefined ? null : v);

// A copy of the entry as it is now, put first in its history; snapshots older than 730 days and
// all beyond the 200 newest are dropped.
export function addHistorySnapshot(entry, now = Date.now()) {
  const snapshot = {
    timestamp: entry.updated_at || nowText(now),
    name: orNull(entry.name),
    username: orNull(entry.username),
    password: orNull(entry.password),
    secret_key: orNull(entry.secret_key),
    totp_secret: orNull(entry.totp_secret),
    url: orNull(entry.url),
    notes: orNull(entry.notes),
    category: orNull(entry.category),
    favorite: orNull(entry.favorite),
    identity: entry.identity ? { ...entry.identity } : null,
  };
  const cutoff = now - HISTORY_RETENTION_MS;
  const previous = Array.isArray(entry.history) ? entry.history : [];
  // Ordered by instant, not by text: "...:00Z" and "...:00.500Z" do not sort as text.
  const history = [snapshot, ...previous]
    .map((s) => ({ s, t: parseInstant(s?.timestamp) }))
    .filter(({ t }) => !Number.isNaN(t) && t >= cutoff)
    .sort((a, b) => b.t - a.t)
    .slice(0, HISTORY_MAX)
    .map(({ s }) => s);
  return { ...entry, history };
}

export function newEntryId() {
  return globalThis.crypto.randomUUID();
}

export const ENTRY_CATEGORIES = ["Login", "Card", "Note", "Identity"];

export function blankDraft(category = "Login") {
  return {
    name: "",
    category: ENTRY_CATEGORIES.includes(category) ? category : "Login",
    username: "",
    password: "",
    secret_key: "",
    totp_secret: "",
    full_name: "",
    email: "",
    phone: "",
    document_id: "",
    address: "",
    url: "",
    notes: "",
  };
}

function sameValue(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  const kb = Object.keys(b);
  if (ka.length !== kb.length) return false;
  return ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameValue(a[k], b[k]));
}

const MERGED_LISTS = ["vaults", "entries", "stored_passkeys", "attachment_refs"];

// Puts the page's unsaved edits on top of a document that arrived from the native side.
// `base` is the document the page last knew the native side to hold; a record the page changed
// since then (or added) is kept, every other record comes from `remote`. When both sides changed
// the same record the later updated_at wins, the page's on a tie.
export function mergeUnsaved(base, local, remote) {
  const out = { ...remote };
  for (const key of MERGED_LISTS) {
    const baseById = new Map((base?.[key] || []).filter((r) => r?.id != null).map((r) => [r.id, r]));
    const localById = new Map((local?.[key] || []).filter((r) => r?.id != null).map((r) => [r.id, r]));
    const remoteList = remote?.[key] || [];
    const remoteIds = new Set();
    const list = remoteList.map((remoteRec) => {
      if (remoteRec?.id == null) return remoteRec;
      remoteIds.add(remoteRec.id);
      const localRec = localById.get(remoteRec.id);
      const baseRec = baseById.get(remoteRec.id);
      if (!localRec || (baseRec && sameValue(baseRec, localRec))) return remoteRec;
      if (baseRec && sameValue(baseRec, remoteRec)) return localRec;
      const lt = parseInstant(localRec.updated_at);
      const rt = parseInstant(remoteRec.updated_at);
      return !Number.isNaN(rt) && (Number.isNaN(lt) || rt > lt) ? remoteRec : localRec;
    });
    for (const localRec of local?.[key] || []) {
      if (localRec?.id == null || remoteIds.has(localRec.id)) continue;
      const baseRec = baseById.get(localRec.id);
      // Unchanged here and gone there: the native side dropped it. New or edited here: keep it.
      if (!baseRec || !sameValue(baseRec, localRec)) list.push(localRec);
    }
    out[key] = list;
  }
  return out;
}

// Lists whose records the native side stamps on every save (`version`, with `updated_at`).
const STAMPED_LISTS = ["vaults", "entries", "stored_passkeys", "attachment_refs", "security_findings"];

// A record the page changed after sending it, moved onto the version the native side committed
// for it: that version's stamp, and a time after it, so the next save reads as an edit of it.
function onCommittedVersion(record, committed) {
  const out = { ...record };
  if (committed.version === undefined) delete out.version;
  else out.version = committed.version;
  const own = parseInstant(record.updated_at);
  const theirs = parseInstant(committed.updated_at);
  if (!Number.isNaN(theirs) && (Number.isNaN(own) || own <= theirs)) out.updated_at = formatInstant(theirs + 1);
  return out;
}

// The page's copy after a save answered. `sent` is the document that save sent, `current` the
// page's copy now (later edits may have come on top of it), `committed` the native side's answer.
// Records unchanged since they were sent take the committed record, with the stamp and time the
// native side gave it (the page's own times and stamps are older and must not be sent again);
// records the page changed since keep their content on the committed version; records the page
// got from elsewhere meanwhile (a newer native document) stay as they are. Other keys follow the
// same rule as a whole.
export function adoptCommitted(sent, current, committed) {
  const out = { ...committed };
  for (const key of Object.keys(current || {})) {
    if (!STAMPED_LISTS.includes(key) && !sameValue(current[key], sent?.[key])) out[key] = current[key];
  }
  for (const key of STAMPED_LISTS) {
    if (!(key in (committed || {})) && !(key in (current || {}))) continue;
    const sentById = new Map((sent?.[key] || []).filter((r) => r?.id != null).map((r) => [r.id, r]));
    const committedList = committed?.[key] || [];
    const committedById = new Map(committedList.filter((r) => r?.id != null).map((r) => [r.id, r]));
    const currentList = current?.[key] || [];
    const seen = new Set();
    const list = currentList.map((rec) => {
      if (rec?.id == null) return rec;
      seen.add(rec.id);
      const theirs = committedById.get(rec.id);
      if (!theirs) return rec;
      const mine = sentById.get(rec.id);
      if (!mine) return rec;
      if (sameValue(rec, mine)) return theirs;
      // Edited here since it was sent (the page never changes a stamp itself): carry the edit on.
      if (sameValue(rec.version, mine.version)) return onCommittedVersion(rec, theirs);
      return rec;
    });
    for (const theirs of committedList) {
      if (theirs?.id != null && !seen.has(theirs.id)) list.push(theirs);
    }
    out[key] = list;
  }
  return out;
}

// Equal as JSON text: the same values with the keys in the same order.
function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  // Documents are plain objects: for-in walks their own keys in order, without a key list.
  const kb = Object.keys(b);
  let i = 0;
  for (const k in a) {
    if (k !== kb[i] || !sameJson(a[k], b[k])) return false;
    i++;
  }
  return i === kb.length;
}

// A record is looked for at its own place first: a save's answer or a sync changes a few records
// of a long list and leaves the others where they were, most of them the very same objects. Only
// a record whose place holds another one is looked up by id, in a map made then.
function reuseList(prev, next) {
  let byId = null;
  let same = prev.length === next.length;
  const out = new Array(next.length);
  for (let i = 0; i < next.length; i++) {
    const rec = next[i];
    const here = i < prev.length ? prev[i] : undefined;
    if (rec === here) {
      out[i] = rec;
      continue;
    }
    let old = here;
    if (rec && typeof rec === "object" && rec.id != null && !(here && typeof here === "object" && here.id === rec.id)) {
      if (byId === null) {
        byId = new Map();
        for (const r of prev) if (r && typeof r === "object" && r.id != null) byId.set(r.id, r);
      }
      old = byId.get(rec.id);
    }
    const kept = old !== undefined && sameJson(old, rec) ? old : rec;
    if (kept !== here) same = false;
    out[i] = kept;
  }
  return same ? prev : out;
}

// `next` with every part that equals the page's `prev` taken from `prev`: unchanged records,
// lists and, when nothing changed, the whole document stay the objects the page already holds,
// so what the screens derived from them stays valid. Both must be the page's own documents
// (never changed in place); the result equals `next` as JSON, key order included.
export function reuseUnchanged(prev, next) {
  if (!prev || typeof prev !== "object" || !next || typeof next !== "object" || prev === next) return next;
  const prevKeys = Object.keys(prev);
  const nextKeys = Object.keys(next);
  let same = prevKeys.length === nextKeys.length;
  const out = {};
  nextKeys.forEach((key, i) => {
    const a = prev[key];
    const b = next[key];
    const kept = Array.isArray(a) && Array.isArray(b) ? reuseList(a, b) : sameJson(a, b) ? a : b;
    if (kept !== a || prevKeys[i] !== key) same = false;
    out[key] = kept;
  });
  return same ? prev : out;
}
