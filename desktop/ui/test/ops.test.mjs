import { test } from "node:test";
import assert from "node:assert/strict";
import {
  deleteEntry,
  toggleFavorite,
  restoreSnapshot,
  moveEntry,
  saveDraft,
  draftFromEntry,
  createVault,
  linkTotp,
} from "../src/app/workbench/ops.js";
import { blankDraft } from "../src/shared/vault.js";

const NOW = Date.parse("2024-06-15T12:00:00Z");
const AHEAD = "2024-06-15T12:05:00Z"; // another device's clock is five minutes ahead

const gh = {
  id: "g",
  vault_id: "personal",
  name: "GitHub",
  category: "Login",
  username: "octo",
  password: "pw-1",
  secret_key: null,
  totp_secret: "JBSWY3DP",
  url: "https://github.com",
  notes: "n",
  favorite: true,
  identity: null,
  updated_at: AHEAD,
  created_at: "2024-01-01T00:00:00Z",
  deleted_at: null,
  history: [],
};
const doc = () => ({
  vaults: [{ id: "personal", name: "Personal vault", kind: "personal" }],
  entries: [gh, { id: "x", name: "Other" }],
});

test("delete keeps the record and a snapshot of its secrets, and outranks the version it edits", () => {
  const next = deleteEntry(doc(), "g", NOW);
  const e = next.entries[0];
  assert.deepEqual([e.id, e.name, e.category, e.favorite, e.vault_id], ["g", "GitHub", "Login", true, "personal"]);
  for (const k of ["username", "password", "secret_key", "totp_secret", "url", "notes", "identity"])
    assert.equal(e[k], null, k);
  assert.equal(e.updated_at, "2024-06-15T12:05:00.001Z");
  assert.equal(e.deleted_at, e.updated_at);
  assert.equal(e.history[0].password, "pw-1");
  assert.equal(e.history[0].totp_secret, "JBSWY3DP");
  assert.deepEqual(next.entries[1], { id: "x", name: "Other" }); // others untouched
  assert.equal(gh.password, "pw-1"); // the old document is not changed in place
});

test("favourite, move and one-time secret link bump updated_at past the edited version", () => {
  const fav = toggleFavorite(doc(), "g", NOW).entries[0];
  assert.equal(fav.favorite, false);
  assert.equal(fav.updated_at, "2024-06-15T12:05:00.001Z");
  assert.equal(moveEntry(doc(), "g", "personal", NOW), null);
  const moved = moveEntry(doc(), "g", "work", NOW).entries[0];
  assert.deepEqual([moved.vault_id, moved.updated_at], ["work", "2024-06-15T12:05:00.001Z"]);
  const linked = linkTotp(doc(), "g", "ABCDEFGH", NOW).entries[0];
  assert.deepEqual([linked.totp_secret, linked.history.length], ["ABCDEFGH", 0]);
});

test("restore brings the snapshot back and keeps the current version as a snapshot", () => {
  const snap = {
    timestamp: "2024-06-01T00:00:00Z",
    name: "Old",
    username: "old",
    password: "old-pw",
    category: "Login",
  };
  const e = restoreSnapshot(doc(), "g", snap, NOW).entries[0];
  assert.deepEqual(
    [e.name, e.username, e.password, e.url, e.totp_secret, e.favorite],
    ["Old", "old", "old-pw", null, null, false],
  );
  assert.equal(e.history[0].password, "pw-1");
  assert.equal(e.updated_at, "2024-06-15T12:05:00.001Z");
});

test("editor save: edit snapshots the stored entry; fields follow the category", () => {
  const draft = { ...draftFromEntry(gh), username: "octocat" };
  const edited = saveDraft(doc(), draft, { existing: gh, newId: "new", activeVaultId: "work", now: NOW });
  const e = edited.doc.entries[0];
  assert.deepEqual(
    [edited.id, e.username, e.vault_id, e.favorite, e.created_at],
    ["g", "octocat", "personal", true, gh.created_at],
  );
  assert.equal(e.history[0].username, "octo");
  assert.equal(e.updated_at, "2024-06-15T12:05:00.001Z");

  const note = { ...blankDraft("Note"), name: "  Wi-Fi ", notes: "secret", password: "ignored", url: "ignored" };
  const made = saveDraft(doc(), note, { existing: null, newId: "n1", activeVaultId: "work", now: NOW });
  const n = made.doc.entries[2];
  assert.deepEqual(
    [n.id, n.name, n.vault_id, n.password, n.url, n.totp_secret, n.notes, n.favorite, n.updated_at],
    ["n1", "Wi-Fi", "work", null, null, null, "secret", false, "2024-06-15T12:00:00Z"],
  );
  const idDraft = { ...blankDraft("Identity"), name: "Me", full_name: "Ana", document_id: "X1" };
  const id = saveDraft(doc(), idDraft, { existing: null, newId: "i1", activeVaultId: "personal", now: NOW }).doc
    .entries[2];
  assert.deepEqual(id.identity, { full_name: "Ana", email: null, phone: null, document_id: "X1", address: null });
  assert.equal(
    saveDraft(doc(), { ...blankDraft(), name: "   " }, { existing: null, newId: "z", activeVaultId: "p", now: NOW }),
    null,
  );
});

test("create vault: a name already used (any case) selects that vault instead", () => {
  const d = { ...doc(), vaults: [...doc().vaults, { id: "w", name: "Work", kind: "work" }] };
  assert.deepEqual(createVault(d, { name: " work ", kind: "dev", newId: "v2", now: NOW }), { doc: null, id: "w" });
  const made = createVault(d, { name: " Side project ", kind: undefined, newId: "v2", now: NOW });
  assert.deepEqual(made.doc.vaults[2], {
    id: "v2",
    name: "Side project",
    kind: "custom",
    updated_at: "2024-06-15T12:00:00Z",
    deleted_at: null,
  });
  assert.equal(createVault(d, { name: "  ", newId: "v3", now: NOW }), null);
});
