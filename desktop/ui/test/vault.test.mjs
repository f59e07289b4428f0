import assert from "node:assert/strict";
import { test } from "node:test";

import {
  HISTORY_MAX,
  HISTORY_RETENTION_MS,
  addHistorySnapshot,
  adoptCommitted,
  blankDraft,
  editedUpdatedAt,
  emptyVault,
  formatInstant,
  mergeUnsaved,
  newEntryId,
  normalizeVault,
  reuseUnchanged,
  parseInstant,
} from "../src/shared/vault.js";

const NOW = Date.UTC(2025, 5, 1, 12, 0, 0, 0);

test("normalization puts the built-in vault first and files loose records under it", () => {
  const doc = normalizeVault(
    {
      vaults: [{ id: "w", name: "Work", updated_at: "2025-01-01T00:00:00Z", deleted_at: null }],
      entries: [
        { id: "a", name: "A" },
        { id: "b", name: "B", vault_id: "w" },
      ],
      stored_passkeys: [{ id: "p" }],
      attachment_refs: [{ id: "r", vault_id: "" }],
      recipient_key_pins: [{ email: "x@y" }],
      security_findings: [{ id: "f" }],
      environment_revisions: [],
      future_key: { kept: true },
    },
    NOW,
  );
  assert.deepEqual(doc.vaults[0], {
    id: "personal",
    name: "Personal vault",
    kind: "personal",
    updated_at: "2025-06-01T12:00:00Z",
    deleted_at: null,
  });
  assert.equal(doc.vaults[1].kind, "personal", "a vault without kind is personal");
  assert.deepEqual(
    doc.entries.map((e) => e.vault_id),
    ["personal", "w"],
  );
  assert.equal(doc.stored_passkeys[0].vault_id, "personal");
  assert.equal(doc.attachment_refs[0].vault_id, "personal");
  assert.equal(doc.sharing_keypair, null);
  assert.deepEqual(doc.future_key, { kept: true }, "unknown keys survive a save");
});

test("normalization copies the lists and keeps an existing personal vault as it is", () => {
  const pins = [{ email: "x@y" }];
  const vault = { id: "personal", name: "Mine", kind: "personal", updated_at: "2020-01-01T00:00:00Z" };
  const input = { vaults: [vault], entries: [], recipient_key_pins: pins, security_findings: [] };
  const doc = normalizeVault(input, NOW);
  assert.equal(doc.vaults.length, 1);
  assert.equal(doc.vaults[0], vault);
  assert.notEqual(doc.recipient_key_pins, pins);
  doc.recipient_key_pins.push({});
  assert.equal(pins.length, 1, "the received document is never changed");
  for (const bad of [null, undefined, 7, "x", []]) {
    assert.deepEqual(normalizeVault(bad, NOW), emptyVault(NOW));
  }
});

test("times are written in the native text form and read back with offsets and long fractions", () => {
  assert.equal(formatInstant(NOW), "2025-06-01T12:00:00Z");
  assert.equal(formatInstant(NOW + 7), "2025-06-01T12:00:00.007Z");
  const cases = [
    ["2025-06-01T12:00:00Z", NOW],
    ["2025-06-01T12:00:00.123456789Z", NOW + 123],
    ["2025-06-01T14:00:00+02:00", NOW],
    ["2025-06-01T11:30:00.5-00:30", NOW + 500],
    ["2025-06-01 12:00:00z", NOW],
    ["0050-01-01T00:00:00Z", new Date("0050-01-01T00:00:00Z").getTime()], // not 1950
  ];
  for (const [text, ms] of cases) assert.equal(parseInstant(text), ms, text);
  for (const bad of ["", "yesterday", "2025-06-01", "2025-06-01T12:00:00", null, 5]) {
    assert.ok(Number.isNaN(parseInstant(bad)), String(bad));
  }
});

test("an edit outranks the version it edits even when that one's clock ran ahead", () => {
  const table = [
    // previous, now, expected
    ["2025-06-01T11:00:00Z", NOW, "2025-06-01T12:00:00Z"],
    ["2025-06-01T13:00:00Z", NOW, "2025-06-01T13:00:00.001Z"],
    ["2025-06-01T12:00:00Z", NOW, "2025-06-01T12:00:00.001Z"],
    ["2025-06-01T12:00:00.999Z", NOW, "2025-06-01T12:00:01Z"],
    ["2025-06-01T13:00:00.000500Z", NOW, "2025-06-01T13:00:00.001Z"],
    ["2025-06-01T15:00:00+02:00", NOW, "2025-06-01T13:00:00.001Z"],
    [null, NOW, "2025-06-01T12:00:00Z"],
    ["garbage", NOW, "2025-06-01T12:00:00Z"],
  ];
  for (const [previous, now, expected] of table) {
    const next = editedUpdatedAt(previous, now);
    assert.equal(next, expected, String(previous));
    if (!Number.isNaN(parseInstant(previous))) {
      assert.ok(parseInstant(next) > parseInstant(previous), String(previous));
    }
  }
});

test("history keeps 730 days and 200 snapshots, newest first, by instant", () => {
  const day = 86_400_000;
  const at = (ms) => formatInstant(ms);
  const entry = {
    id: "e",
    name: "Mail",
    username: "me",
    password: "pw",
    category: "Login",
    favorite: true,
    updated_at: at(NOW - day),
    history: [
      { timestamp: at(NOW - HISTORY_RETENTION_MS), name: "edge" }, // exactly 730 days: kept
      { timestamp: at(NOW - HISTORY_RETENTION_MS - 1), name: "too old" },
      { timestamp: at(NOW - 2 * day), name: "two days" },
      { timestamp: at(NOW - day - 500), name: "half second before" },
    ],
  };
  const out = addHistorySnapshot(entry, NOW);
  assert.deepEqual(
    out.history.map((s) => s.name),
    ["Mail", "half second before", "two days", "edge"],
  );
  assert.deepEqual(out.history[0], {
    timestamp: entry.updated_at,
    name: "Mail",
    username: "me",
    password: "pw",
    secret_key: null,
    totp_secret: null,
    url: null,
    notes: null,
    category: "Login",
    favorite: true,
    identity: null,
  });
  assert.equal(entry.history.length, 4, "the entry itself is not changed");

  const many = Array.from({ length: 250 }, (_, i) => ({ timestamp: at(NOW - (i + 2) * 1000), name: `v${i}` }));
  const capped = addHistorySnapshot({ name: "x", history: many }, NOW);
  assert.equal(capped.history.length, HISTORY_MAX);
  assert.equal(capped.history[0].timestamp, at(NOW), "a snapshot of an entry without a time takes now");
  assert.equal(capped.history[1].name, "v0");
  assert.equal(capped.history.at(-1).name, "v198");
});

test("drafts and ids", () => {
  assert.equal(blankDraft().category, "Login");
  assert.equal(blankDraft("Identity").category, "Identity");
  assert.equal(blankDraft("Bogus").category, "Login");
  assert.ok(Object.entries(blankDraft("Card")).every(([k, v]) => k === "category" || v === ""));
  const a = newEntryId();
  assert.match(a, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.notEqual(a, newEntryId());
});

test("a refresh keeps the page's unsaved edits and takes everything else from the native side", () => {
  const e = (id, name, updated_at) => ({ id, name, vault_id: "personal", category: "Login", updated_at });
  const base = normalizeVault(
    {
      entries: [
        e("a", "A", "2025-01-01T00:00:00Z"),
        e("b", "B", "2025-01-01T00:00:00Z"),
        e("c", "C", "2025-01-01T00:00:00Z"),
      ],
    },
    NOW,
  );
  const local = {
    ...base,
    entries: [
      e("a", "A edited here", "2025-01-02T00:00:00Z"),
      base.entries[1],
      e("c", "C edited here", "2025-01-02T00:00:00Z"),
      e("n", "new here", "2025-01-02T00:00:00Z"),
    ],
  };
  const remote = {
    ...base,
    security_findings: [{ id: "f" }],
    entries: [
      base.entries[0],
      e("b", "B edited there", "2025-01-03T00:00:00Z"),
      e("c", "C edited there later", "2025-01-05T00:00:00Z"),
      e("r", "new there", "2025-01-03T00:00:00Z"),
    ],
  };
  const merged = mergeUnsaved(base, local, remote);
  assert.deepEqual(
    merged.entries.map((x) => x.name),
    ["A edited here", "B edited there", "C edited there later", "new there", "new here"],
  );
  assert.deepEqual(merged.security_findings, [{ id: "f" }], "lists the page does not edit come from the native side");

  // Both sides changed the same record: the later time wins, the page's on a tie; with no known
  // base every local record counts as changed.
  const tie = mergeUnsaved(
    null,
    { entries: [e("x", "here", "2025-01-02T00:00:00Z")] },
    { entries: [e("x", "there", "2025-01-02T00:00:00Z")] },
  );
  assert.equal(tie.entries[0].name, "here");
  // A record unchanged here that the native side no longer has stays gone.
  const gone = mergeUnsaved(base, base, { ...base, entries: [base.entries[0]] });
  assert.deepEqual(
    gone.entries.map((x) => x.id),
    ["a"],
  );
  // A record edited here but missing from the refreshed document keeps the page's edit.
  const editedHere = {
    ...base,
    entries: [base.entries[0], e("b", "B edited here", "2025-01-04T00:00:00Z"), base.entries[2]],
  };
  const keptEdit = mergeUnsaved(base, editedHere, { ...base, entries: [base.entries[0]] });
  assert.deepEqual(
    keptEdit.entries.map((x) => [x.id, x.name]),
    [
      ["a", base.entries[0].name],
      ["b", "B edited here"],
    ],
  );
});

test("after a save the page takes the committed stamps of what it sent and carries later edits onto them", () => {
  const v = (counter, replica) => ({ counter, replica_id: replica });
  const rec = (id, name, updated_at, version) => ({
    id,
    vault_id: "personal",
    name,
    updated_at,
    version,
    deleted_at: null,
  });
  // The page sent X edited and Z created, with its millisecond times and the stamps it had.
  const sent = {
    vaults: [],
    entries: [
      rec("x", "X-by-device1", "2025-06-01T12:00:00.100Z", v(10, "device-2")),
      rec("y", "Y", "2025-06-01T11:00:00Z", v(10, "device-2")),
      rec("z", "Z", "2025-06-01T12:00:00.100Z", undefined),
    ],
    recipient_key_pins: [{ email: "a@b" }],
    sharing_keypair: null,
  };
  // The native side stamped both, to the nanosecond.
  const committed = {
    vaults: [],
    entries: [
      rec("x", "X-by-device1", "2025-06-01T12:00:00.300123456Z", v(1748779200301, "device-1")),
      rec("y", "Y", "2025-06-01T11:00:00Z", v(10, "device-2")),
      rec("z", "Z", "2025-06-01T12:00:00.300654321Z", v(1748779200302, "device-1")),
      rec("w", "from another device", "2025-06-01T12:00:00Z", v(5, "device-3")),
    ],
    recipient_key_pins: [{ email: "a@b" }, { email: "c@d" }],
    sharing_keypair: null,
  };

  // Nothing changed on the page meanwhile: it holds exactly the committed document.
  assert.deepEqual(adoptCommitted(sent, sent, committed), committed);

  // Y favourited before the answer came (same stamp as sent, a page time before the commit's).
  const favourited = { ...sent.entries[1], favorite: true, updated_at: "2025-06-01T12:00:00.200Z" };
  const current = { ...sent, entries: [sent.entries[0], favourited, sent.entries[2]] };
  const next = adoptCommitted(sent, current, committed);
  const byId = Object.fromEntries(next.entries.map((e) => [e.id, e]));
  assert.deepEqual(byId.x, committed.entries[0], "an unchanged record takes the committed stamp and time");
  assert.deepEqual(byId.z, committed.entries[2], "so does one created on the page");
  assert.deepEqual(byId.w, committed.entries[3], "records only the native side has are added");
  assert.equal(byId.y.favorite, true, "the later edit is kept");
  assert.deepEqual(byId.y.version, committed.entries[1].version);
  assert.deepEqual(next.recipient_key_pins, committed.recipient_key_pins, "unchanged lists follow the native side");

  // An edit on top of a record the native side restamped moves after the committed time.
  const renamed = { ...sent.entries[0], name: "again", updated_at: "2025-06-01T12:00:00.200Z" };
  const again = adoptCommitted(sent, { ...sent, entries: [renamed] }, committed).entries.find((e) => e.id === "x");
  assert.equal(again.name, "again");
  assert.deepEqual(again.version, committed.entries[0].version);
  assert.equal(again.updated_at, "2025-06-01T12:00:00.301Z", "one millisecond after the committed time");
  const later = { ...renamed, updated_at: "2025-06-01T12:00:05Z" };
  assert.equal(adoptCommitted(sent, { ...sent, entries: [later] }, committed).entries[0].updated_at, later.updated_at);

  // A record that a newer native document replaced meanwhile (another stamp) is left as it is.
  const synced = rec("x", "X-by-device4", "2025-06-01T12:00:01Z", v(1748779201000, "device-4"));
  assert.deepEqual(adoptCommitted(sent, { ...sent, entries: [synced] }, committed).entries[0], synced);
  // Keys the page changed since are kept.
  const pins = [{ email: "e@f" }];
  assert.deepEqual(adoptCommitted(sent, { ...sent, recipient_key_pins: pins }, committed).recipient_key_pins, pins);
});

test("reuse keeps the page's objects only where the text would be the same", () => {
  const rec = (id, extra = {}) => ({ id, name: id, version: 1, ...extra });
  const prev = { entries: [rec("a"), rec("b"), { loose: 1 }], sharing_keypair: null, extra: { n: 1 } };
  const cases = [
    // [next, what is taken from prev]
    [{ entries: [rec("a"), rec("b"), { loose: 1 }], sharing_keypair: null, extra: { n: 1 } }, "whole"],
    [{ entries: [rec("b"), rec("a"), { loose: 1 }], sharing_keypair: null, extra: { n: 1 } }, "records"],
    // The page's own objects at their places, as in a save's answer.
    [{ entries: [prev.entries[0], prev.entries[1], { loose: 1 }], sharing_keypair: null, extra: { n: 1 } }, "whole"],
    [{ entries: [prev.entries[1], prev.entries[0], { loose: 1 }], sharing_keypair: null, extra: { n: 1 } }, "records"],
    [{ entries: [prev.entries[0], rec("b", { version: 2 })], sharing_keypair: null, extra: { n: 1 } }, "a"],
    [{ entries: [rec("a"), rec("b", { version: 2 })], sharing_keypair: null, extra: { n: 1 } }, "a"],
    [
      { entries: [{ name: "a", id: "a", version: 1 }, rec("b"), { loose: 1 }], sharing_keypair: null, extra: { n: 1 } },
      "b",
    ],
    [{ sharing_keypair: null, entries: [rec("a"), rec("b"), { loose: 1 }], extra: { n: 1 } }, "records"],
    [{ entries: [rec("a"), rec("b"), { loose: 1 }], sharing_keypair: null, extra: { n: 1.5 } }, "records"],
    [{ entries: [rec("a"), rec("b"), { loose: 1 }], sharing_keypair: null, extra: { n: 1 }, more: [] }, "records"],
    [{ entries: [rec("a"), rec("b", { name: "b\u0000" }), { loose: 1 }], sharing_keypair: null, extra: { n: 1 } }, "a"],
  ];
  for (const [next, kept] of cases) {
    const text = JSON.stringify(next);
    const out = reuseUnchanged(prev, next);
    assert.equal(JSON.stringify(out), text, `the result reads as the new document: ${text}`);
    assert.equal(JSON.stringify(next), text, "the new document is not changed");
    if (kept === "whole") {
      assert.equal(out, prev);
      continue;
    }
    assert.notEqual(out, prev, text);
    const a = out.entries.find((r) => r?.id === "a");
    const b = out.entries.find((r) => r?.id === "b");
    assert.equal(a === prev.entries[0], kept === "records" || kept === "a", `a kept: ${text}`);
    assert.equal(b === prev.entries[1], kept === "records" || kept === "b", `b kept: ${text}`);
  }
  assert.equal(reuseUnchanged(null, prev), prev);
  assert.equal(reuseUnchanged(prev, null), null);
});
