// @ts-check
// Edits of the vault document. Each returns a whole new document (never a patch) that the save
// pipeline installs and stores. Pure: callers pass the clock and new ids.
import { addHistorySnapshot, editedUpdatedAt, nowText } from "../../shared/vault.js";

const orNull = (v) => (typeof v === "string" && v !== "" ? v : null);

function replaceEntry(doc, id, fn) {
  return { ...doc, entries: doc.entries.map((e) => (e.id === id ? fn(e) : e)) };
}

/** Delete keeps the record (id, name, category, favourite, vault) and a snapshot with its secrets. */
export function deleteEntry(doc, id, now = Date.now()) {
  return replaceEntry(doc, id, (e) => {
    const withSnapshot = addHistorySnapshot(e, now);
    const at = editedUpdatedAt(e.updated_at, now);
    return {
      ...withSnapshot,
      username: null,
      password: null,
      secret_key: null,
      totp_secret: null,
      url: null,
      notes: null,
      identity: null,
      deleted_at: at,
      updated_at: at,
    };
  });
}

export function toggleFavorite(doc, id, now = Date.now()) {
  return replaceEntry(doc, id, (e) => ({
    ...e,
    favorite: !e.favorite,
    updated_at: editedUpdatedAt(e.updated_at, now),
  }));
}

export function restoreSnapshot(doc, id, snapshot, now = Date.now()) {
  return replaceEntry(doc, id, (e) => {
    const withSnapshot = addHistorySnapshot(e, now);
    return {
      ...withSnapshot,
      name: snapshot.name ?? null,
      username: snapshot.username ?? null,
      password: snapshot.password ?? null,
      secret_key: snapshot.secret_key ?? null,
      totp_secret: snapshot.totp_secret ?? null,
      url: snapshot.url ?? null,
      notes: snapshot.notes ?? null,
      category: snapshot.category ?? e.category,
      favorite: snapshot.favorite ?? false,
      identity: snapshot.identity ? { ...snapshot.identity } : null,
      updated_at: editedUpdatedAt(e.updated_at, now),
    };
  });
}

/** Moves an entry to another vault; null when it is already there. */
export function moveEntry(doc, id, vaultId, now = Date.now()) {
  const e = doc.entries.find((x) => x.id === id);
  if (!e || (e.vault_id || "personal") === vaultId) return null;
  return replaceEntry(doc, id, (x) => ({ ...x, vault_id: vaultId, updated_at: editedUpdatedAt(x.updated_at, now) }));
}

/** Draft fields of an entry for the editor (absent values as empty texts). */
export function draftFromEntry(e) {
  const id = e.identity || {};
  const s = (v) => (typeof v === "string" ? v : "");
  return {
    name: s(e.name),
    category: ["Login", "Card", "Note", "Identity"].includes(e.category) ? e.category : "Login",
    username: s(e.username),
    password: s(e.password),
    secret_key: s(e.secret_key),
    totp_secret: s(e.totp_secret),
    full_name: s(id.full_name),
    email: s(id.email),
    phone: s(id.phone),
    document_id: s(id.document_id),
    address: s(id.address),
    url: s(e.url),
    notes: s(e.notes),
  };
}

/**
 * Saves the editor's draft: replaces `existing` (with a history snapshot of it) or appends a new
 * entry. Returns {doc, id}; null when the name is blank.
 */
export function saveDraft(doc, draft, { existing, newId, activeVaultId, now = Date.now() }) {
  if (!draft.name || !draft.name.trim()) return null;
  const cat = draft.category;
  const personal = cat === "Note" || cat === "Identity";
  const base = existing ? addHistorySnapshot(existing, now) : {};
  const entry = {
    ...base,
    id: existing ? existing.id : newId,
    vault_id: existing ? existing.vault_id || "personal" : activeVaultId,
    name: draft.name.trim(),
    category: cat,
    username: personal ? null : orNull(draft.username),
    password: personal ? null : orNull(draft.password),
    secret_key: orNull(draft.secret_key),
    totp_secret: cat === "Login" ? orNull(draft.totp_secret) : null,
    url: cat === "Login" ? orNull(draft.url) : null,
    notes: orNull(draft.notes),
    identity:
      cat === "Identity"
        ? {
            full_name: orNull(draft.full_name),
            email: orNull(draft.email),
            phone: orNull(draft.phone),
            document_id: orNull(draft.document_id),
            address: orNull(draft.address),
          }
        : null,
    favorite: existing ? !!existing.favorite : false,
    updated_at: existing ? editedUpdatedAt(existing.updated_at, now) : nowText(now),
    deleted_at: null,
  };
  if (!existing) entry.history = [];
  const entries = existing ? doc.entries.map((e) => (e.id === existing.id ? entry : e)) : [...doc.entries, entry];
  return { doc: { ...doc, entries }, id: entry.id };
}

/** Creates a personal vault, or finds one with the same name (any case). Returns {doc|null, id}. */
export function createVault(doc, { name, kind, newId, now = Date.now() }) {
  const clean = String(name || "").trim();
  if (!clean) return null;
  const same = doc.vaults.find((v) => !v.deleted_at && String(v.name || "").toLowerCase() === clean.toLowerCase());
  if (same) return { doc: null, id: same.id };
  const vault = { id: newId, name: clean, kind: kind || "custom", updated_at: nowText(now), deleted_at: null };
  return { doc: { ...doc, vaults: [...doc.vaults, vault] }, id: vault.id };
}

/** Sets the one-time secret of an existing Login (no snapshot). */
export function linkTotp(doc, id, secret, now = Date.now()) {
  return replaceEntry(doc, id, (e) => ({ ...e, totp_secret: secret, updated_at: editedUpdatedAt(e.updated_at, now) }));
}

export function newAuthenticatorEntry({ id, vaultId, name, username, url, secret, now = Date.now() }) {
  return {
    id,
    vault_id: vaultId,
    name: name.trim(),
    category: "Login",
    username: orNull(String(username || "").trim()),
    password: null,
    secret_key: null,
    totp_secret: secret,
    url: orNull(String(url || "").trim()),
    notes: null,
    favorite: false,
    identity: null,
    updated_at: nowText(now),
    deleted_at: null,
  };
}
