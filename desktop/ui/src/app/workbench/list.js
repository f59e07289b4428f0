// @ts-check
// Derived lists of the items view: filtering, sorting, counts, subtitles and avatars. Pure.

import { parseInstant } from "../../shared/vault.js";

export const CATEGORIES = ["Login", "Card", "Note", "Identity"];
export const RECENT_MS = 604800000; // 7 days
export const OLD_PASSWORD_MS = 31536000000; // 365 days
export const RECENT_COPIES_KEPT = 8;
export const RECENT_COPIES_SHOWN = 3;

export function categoryOf(entry) {
  return CATEGORIES.includes(entry?.category) ? entry.category : "Login";
}

export function isActive(entry) {
  return !!entry && !entry.deleted_at;
}

const blank = (v) => typeof v !== "string" || v.trim() === "";

/** Active entries, their count per vault and per category of each vault. */
export function vaultCounts(entries) {
  const perVault = new Map();
  for (const e of entries || []) {
    if (!isActive(e)) continue;
    const id = e.vault_id || "personal";
    let c = perVault.get(id);
    if (!c) {
      c = { total: 0, Login: 0, Card: 0, Note: 0, Identity: 0 };
      perVault.set(id, c);
    }
    c.total++;
    c[categoryOf(e)]++;
  }
  return perVault;
}

function timeOf(text) {
  if (typeof text !== "string" || !text) return NaN;
  return parseInstant(text);
}

// Entries are never changed in place (every edit makes new objects), so per-object and
// per-array caches stay valid; they keep search typing cheap on large vaults.
const haystacks = new WeakMap();
const sortedActive = new WeakMap();

function haystack(e) {
  let text = haystacks.get(e);
  if (text === undefined) {
    const id = e.identity || {};
    text = [e.name, e.username, e.url, e.notes, id.full_name, id.email, id.phone, id.document_id, id.address]
      .filter((v) => typeof v === "string")
      .join("\n")
      .toLowerCase();
    haystacks.set(e, text);
  }
  return text;
}

/**
 * Builds the search texts ahead of the first keystroke (after the list has painted), of at most
 * `count` entries from `from` on. Answers where the next slice starts.
 */
export function warmSearchIndex(entries, from = 0, count = Infinity) {
  const list = entries || [];
  const end = Math.min(list.length, from + count);
  for (let i = from; i < end; i++) if (isActive(list[i])) haystack(list[i]);
  return end;
}

// Active entries newest first, by text comparison of the stored times (the native side writes
// one fixed form); equal times keep the entries' own order.
const timeKey = (e) => e.updated_at || "";
const byNewest = (a, b) => {
  const x = timeKey(a);
  const y = timeKey(b);
  return x < y ? 1 : x > y ? -1 : 0;
};

// The list sorted last. An edit or a save's answer gives a new array that differs from it in a
// few places: the new order is the old one without the replaced records and with their new
// versions put in, the same as sorting again at a fraction of the cost on large vaults.
let lastSorted = null;
const FEW_CHANGES = 64;

function resorted(prev, list) {
  const before = prev.list;
  if (list.length < before.length) return null;
  const changed = [];
  for (let i = 0; i < before.length; i++) {
    if (list[i] !== before[i] && changed.push(i) > FEW_CHANGES) return null;
  }
  for (let i = before.length; i < list.length; i++) if (changed.push(i) > FEW_CHANGES) return null;
  if (changed.length === 0) return prev.sorted;
  const gone = new Set();
  for (const i of changed) if (i < before.length) gone.add(before[i]);
  // A replaced record that is still in the list elsewhere keeps its place: sort again instead.
  if (gone.size > 0) for (const e of list) if (gone.has(e)) return null;
  const out = gone.size > 0 ? prev.sorted.filter((e) => !gone.has(e)) : prev.sorted.slice();
  let indexes = null;
  const indexOf = (e) => {
    if (indexes === null) indexes = new Map(list.map((x, i) => [x, i]));
    return indexes.get(e);
  };
  for (const i of changed) {
    const e = list[i];
    if (!isActive(e)) continue;
    const key = timeKey(e);
    let lo = 0;
    let hi = out.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      const k = timeKey(out[mid]);
      if (k > key || (k === key && indexOf(out[mid]) < i)) lo = mid + 1;
      else hi = mid;
    }
    out.splice(lo, 0, e);
  }
  return out;
}

// Newest first, equal times in list order, as a sort gives. A vault keeps its entries in the
// order they were made and few are edited later, so read from the end most entries already come
// newest first: those are taken as they come and only the others (the edited ones) are sorted and
// merged in. A list far from that order is sorted as it is.
function newestFirst(active) {
  const n = active.length;
  const taken = []; // places in `active`, newest first
  const aside = [];
  let oldest = null;
  for (let i = n - 1; i >= 0; i--) {
    const key = timeKey(active[i]);
    if (oldest === null || key <= oldest) {
      taken.push(i);
      oldest = key;
    } else if (aside.push(i) > n >> 3) {
      return active.sort(byNewest);
    }
  }
  // Read from the end, equal times came last place first: put them back in list order.
  for (let a = 0; a < taken.length;) {
    const key = timeKey(active[taken[a]]);
    let b = a + 1;
    while (b < taken.length && timeKey(active[taken[b]]) === key) b++;
    for (let x = a, y = b - 1; x < y; x++, y--) [taken[x], taken[y]] = [taken[y], taken[x]];
    a = b;
  }
  const before = (x, y) => byNewest(active[x], active[y]) || x - y;
  aside.sort(before);
  const out = [];
  let p = 0;
  let q = 0;
  while (p < taken.length && q < aside.length)
    out.push(active[before(taken[p], aside[q]) < 0 ? taken[p++] : aside[q++]]);
  while (p < taken.length) out.push(active[taken[p++]]);
  while (q < aside.length) out.push(active[aside[q++]]);
  return out;
}

function activeNewestFirst(entries) {
  const list = entries || [];
  let sorted = sortedActive.get(list);
  if (!sorted) {
    sorted = (lastSorted !== null && resorted(lastSorted, list)) || newestFirst(list.filter(isActive));
    sortedActive.set(list, sorted);
    lastSorted = { list, sorted };
  }
  return sorted;
}

// Base lists per sorted list and section: the visible list and the recent copies share one.
const baseLists = new WeakMap();

/** The base list: every active entry for favorites, else those of the active vault. */
export function baseList(entries, { navSection, activeVaultId }) {
  const active = activeNewestFirst(entries);
  if (navSection === "favorites") return active;
  let perVault = baseLists.get(active);
  if (!perVault) {
    perVault = new Map();
    baseLists.set(active, perVault);
  }
  let list = perVault.get(activeVaultId);
  if (!list) {
    list = active.filter((e) => (e.vault_id || "personal") === activeVaultId);
    perVault.set(activeVaultId, list);
  }
  return list;
}

/** The visible list, newest first. `now` in ms. */
export function visibleList(entries, { navSection, activeVaultId, filter, listTab, search }, now = Date.now()) {
  const term = String(search || "")
    .trim()
    .toLowerCase();
  const base = baseList(entries, { navSection, activeVaultId });
  // Nothing to leave out: the base list itself (lists are never changed in place).
  if ((!filter || filter === "All") && listTab !== "favorites" && listTab !== "recent" && !term) return base;
  return base.filter((e) => {
    if (filter && filter !== "All" && categoryOf(e) !== filter) return false;
    if (listTab === "favorites" && !e.favorite) return false;
    if (listTab === "recent") {
      const t = timeOf(e.updated_at);
      if (!Number.isFinite(t) || now - t > RECENT_MS) return false;
    }
    if (term && !haystack(e).includes(term)) return false;
    return true;
  });
}

/** The selected entry if it may show in the current section. */
export function selectedEntry(entries, { selectedId, navSection, activeVaultId }) {
  if (!selectedId) return null;
  const e = (entries || []).find((x) => x.id === selectedId);
  if (!isActive(e)) return null;
  if (navSection === "favorites" || navSection === "authenticator") return e;
  return (e.vault_id || "personal") === activeVaultId ? e : null;
}

/** New recent-copies list after copying the password of `id`. */
export function pushRecentCopy(list, id) {
  return [id, ...(list || []).filter((x) => x !== id)].slice(0, RECENT_COPIES_KEPT);
}

/** Recent copies mapped to entries of the base list, at most 3. */
export function recentCopies(ids, base) {
  const wanted = new Set(ids || []);
  if (wanted.size === 0) return [];
  // One pass over the list for the few ids kept, no index of the whole list.
  const byId = new Map();
  for (const e of base) if (wanted.has(e.id)) byId.set(e.id, e);
  return (ids || [])
    .map((id) => byId.get(id))
    .filter(Boolean)
    .slice(0, RECENT_COPIES_SHOWN);
}

/** Active Logins of the active vault with a one-time secret, by name. */
export function authenticatorEntries(entries, activeVaultId) {
  return (entries || [])
    .filter(
      (e) =>
        isActive(e) &&
        categoryOf(e) === "Login" &&
        (e.vault_id || "personal") === activeVaultId &&
        !blank(e.totp_secret),
    )
    .sort((a, b) => String(a.name || "").localeCompare(String(b.name || "")));
}

/** Subtitle of a row: a key to translate ({key}) or a plain text ({text}). */
export function entrySubtitle(e) {
  const cat = categoryOf(e);
  if (cat === "Note") return { key: "common.secureNote" };
  if (cat === "Card") return blank(e.username) ? { key: "common.protectedCard" } : { text: e.username };
  if (cat === "Identity") {
    const id = e.identity || {};
    if (!blank(id.full_name)) return { text: id.full_name };
    if (!blank(id.email)) return { text: id.email };
    return { key: "common.protectedIdentity" };
  }
  if (!blank(e.username)) return { text: e.username };
  if (!blank(e.url)) return { text: e.url };
  return { text: "Login" };
}

export function initials(name) {
  const text = String(name ?? "").trim() || "Item";
  const words = text.split(/\s+/).filter(Boolean);
  const out = words.length >= 2 ? [...words[0]][0] + [...words[1]][0] : [...text].slice(0, 2).join("");
  return out ? out.toUpperCase() : "??";
}

function looksLikeMachineKey(e) {
  const name = String(e.name || "").toLowerCase();
  const url = String(e.url || "").toLowerCase();
  const secret = String(e.secret_key || "");
  if (name.includes("ssh")) return true;
  if (url.includes("ssh://") || url.startsWith("git@")) return true;
  if (
    (name.includes("service account") || name.includes("service-account")) &&
    (name.includes("token") || name.includes("auth"))
  )
    return true;
  if (secret.startsWith("-----BEGIN")) return true;
  return /openssh private key/i.test(secret);
}

/** What the avatar shows: {kind: 'category'|'initials'|'key'|'item', value}. */
export function avatarOf(e) {
  const cat = categoryOf(e);
  if (cat === "Card" || cat === "Note") return { kind: "category", value: cat };
  if (cat === "Identity") return { kind: "initials", value: initials(e.name) };
  if (looksLikeMachineKey(e)) return { kind: "key", value: "" };
  if (!blank(e.password) && blank(e.username)) return { kind: "item", value: "" };
  return { kind: "initials", value: initials(e.name) };
}

/** "•" once per character, at least 8 and at most 16. */
export function maskedText(value) {
  const n = [...String(value ?? "")].length;
  return "•".repeat(Math.min(16, Math.max(8, n)));
}

export function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1048576) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1073741824) return `${(n / 1048576).toFixed(1)} MB`;
  return `${(n / 1073741824).toFixed(2)} GB`;
}

/** Host of a URL for authenticator cards: "https://" added when missing, "www." dropped. */
export function hostOf(url) {
  if (blank(url)) return "";
  const text = url.trim();
  try {
    const u = new URL(/^http/i.test(text) ? text : `https://${text}`);
    return u.hostname.replace(/^www\./, "");
  } catch {
    return "";
  }
}

/** Built-in names of the personal vault show under the translated label. */
export function isBuiltinVaultName(name) {
  return name === "Personal vault" || name === "Cofre pessoal";
}

/**
 * The address a stored URL may open: http and https only (a bare host gets "https://"). Vault
 * data can come from imports and shares, so other schemes are shown as text, never followed.
 */
export function openableUrl(url) {
  if (blank(url)) return null;
  const text = url.trim();
  const withScheme = /^[a-z][a-z0-9+.-]*:/i.test(text) ? text : `https://${text}`;
  try {
    const u = new URL(withScheme);
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : null;
  } catch {
    return null;
  }
}
