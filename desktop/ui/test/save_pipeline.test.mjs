// The vault document's save pipeline against a native side the test answers by hand: one save at
// a time, each sending the page's copy as it is when its turn comes with the stamps the save
// before it committed; failures, documents from the native side and a lock in between.
import assert from "node:assert/strict";
import { beforeEach, test } from "node:test";

import { createSavePipeline } from "../src/app/state/savePipeline.js";
import { setLocale } from "../src/shared/i18n.js";

beforeEach(() => setLocale("en"));

const entry = (id, name, version, updatedAt) => ({ id, name, version, updated_at: updatedAt, vault_id: "personal" });
const docOf = (...entries) => ({ entries });
const byId = (doc, id) => doc.entries.find((e) => e.id === id);

// The page state, the generation and a native side whose saves stay pending until the test
// answers them.
function harness() {
  const page = { vault: null, unsaved: false, status: "" };
  let gen = 0;
  const sends = [];
  const waiting = [];
  const generation = { current: () => gen };
  const pipeline = createSavePipeline({
    generation,
    read: () => page.vault,
    write: (change) => Object.assign(page, change),
    send: (doc) =>
      new Promise((resolve, reject) => {
        const call = { doc, resolve, reject };
        sends.push(call);
        waiting.shift()?.(call);
      }),
  });
  // The next save the native side receives (resolves once the pipeline sends it).
  const nextSend = (index) =>
    sends[index] ? Promise.resolve(sends[index]) : new Promise((resolve) => waiting.push(resolve));
  return { page, pipeline, sends, nextSend, lock: () => (gen += 1) };
}

test("saves run one at a time, each sending the page's copy of its turn on the stamps the save before committed", async () => {
  const h = harness();
  h.pipeline.install(docOf(entry("x", "first", 1, "2025-06-01T12:00:00Z")));

  const first = h.pipeline.save(docOf(entry("x", "a", 1, "2025-06-01T12:00:01Z")));
  const sentFirst = await h.nextSend(0);
  assert.equal(byId(sentFirst.doc, "x").name, "a");

  // An edit while the first save is out: it waits, and the page shows it at once.
  const second = h.pipeline.save(docOf(entry("x", "b", 1, "2025-06-01T12:00:02Z")));
  const third = h.pipeline.save(docOf(entry("x", "c", 1, "2025-06-01T12:00:03Z")));
  assert.equal(h.sends.length, 1, "a save waits for the one before it");
  assert.equal(byId(h.page.vault, "x").name, "c");
  assert.equal(h.page.unsaved, true);

  sentFirst.resolve(docOf(entry("x", "a", 2, "2025-06-01T12:00:05Z")));
  assert.equal(await first, true);
  assert.equal(h.page.unsaved, true, "later saves are still out");
  assert.equal(byId(h.page.vault, "x").name, "c", "the answer does not undo a later edit");

  // The second save sends the page's copy as it is now (the third edit) on the committed stamp.
  const sentSecond = await h.nextSend(1);
  assert.equal(byId(sentSecond.doc, "x").name, "c");
  assert.equal(byId(sentSecond.doc, "x").version, 2);
  assert.ok(
    Date.parse(byId(sentSecond.doc, "x").updated_at) > Date.parse("2025-06-01T12:00:05Z"),
    "an edit reads as newer than the commit",
  );

  const committed = docOf(entry("x", "c", 3, "2025-06-01T12:00:06Z"));
  sentSecond.resolve(committed);
  assert.equal(await second, true);
  assert.equal(await third, true);
  assert.equal(h.sends.length, 2, "the third save finds nothing left to send");
  assert.equal(h.page.unsaved, false);
  assert.deepEqual(byId(h.page.vault, "x"), committed.entries[0]);
});

test("a save with none out is sent at once, before anything else the page has queued runs", async () => {
  const h = harness();
  h.pipeline.install(docOf(entry("x", "first", 1, "2025-06-01T12:00:00Z")));
  let queuedRan = false;
  queueMicrotask(() => (queuedRan = true));
  const first = h.pipeline.save(docOf(entry("x", "a", 1, "2025-06-01T12:00:01Z")));
  assert.equal(h.sends.length, 1, "sent within the call");
  assert.equal(queuedRan, false);
  // One out: the next waits for its answer.
  const second = h.pipeline.save(docOf(entry("x", "b", 1, "2025-06-01T12:00:02Z")));
  assert.equal(h.sends.length, 1);
  h.sends[0].resolve(docOf(entry("x", "a", 2, "2025-06-01T12:00:05Z")));
  assert.equal(await first, true);
  (await h.nextSend(1)).resolve(docOf(entry("x", "b", 3, "2025-06-01T12:00:06Z")));
  assert.equal(await second, true);
  // Both answered: the next is sent at once again.
  const third = h.pipeline.save(docOf(entry("x", "c", 3, "2025-06-01T12:00:07Z")));
  assert.equal(h.sends.length, 3);
  h.sends[2].resolve(docOf(entry("x", "c", 4, "2025-06-01T12:00:08Z")));
  assert.equal(await third, true);
  assert.equal(byId(h.page.vault, "x").version, 4);
});

test("the native side's document object installed or answered before is not even read again", async () => {
  const h = harness();
  // A document that counts the reads of its records.
  let looked = 0;
  const watched = (list) => {
    const doc = {};
    Object.defineProperty(doc, "entries", { enumerable: true, get: () => (looked++, list) });
    return doc;
  };
  const doc = watched([entry("x", "first", 1, "2025-06-01T12:00:00Z")]);
  h.pipeline.install(doc);
  assert.ok(looked > 0);
  const shown = h.page.vault;
  looked = 0;
  // The same object again (an answer the page's shim already held): nothing to compare.
  h.pipeline.install(doc);
  assert.equal(looked, 0);
  assert.equal(h.page.vault, shown);
  // After a save, its answer object is the one the native side holds.
  const answer = watched([entry("x", "a", 2, "2025-06-01T12:00:05Z")]);
  const saving = h.pipeline.save(docOf(entry("x", "a", 1, "2025-06-01T12:00:01Z")));
  h.sends[0].resolve(answer);
  assert.equal(await saving, true);
  const committed = h.page.vault;
  looked = 0;
  h.pipeline.install(answer);
  assert.equal(looked, 0);
  assert.equal(h.page.vault, committed);
  // With an edit since, the same object is merged under the edit as any document is.
  h.pipeline.save(docOf(entry("x", "b", 2, "2025-06-01T12:00:06Z")));
  h.pipeline.install(answer);
  assert.ok(looked > 0);
  assert.equal(byId(h.page.vault, "x").name, "b");
});

test("a failed save keeps the edit unsaved and says why; the next save sends it", async () => {
  const h = harness();
  h.pipeline.install(docOf(entry("x", "first", 1, "2025-06-01T12:00:00Z")));
  const failed = h.pipeline.save(docOf(entry("x", "edited", 1, "2025-06-01T12:00:01Z")));
  (await h.nextSend(0)).reject("disk full");
  assert.equal(await failed, false);
  assert.equal(h.page.unsaved, true);
  assert.match(h.page.status, /disk full/);
  assert.equal(byId(h.page.vault, "x").name, "edited", "the edit stays on the page");

  const retry = h.pipeline.save(docOf(entry("x", "edited", 1, "2025-06-01T12:00:01Z")));
  const sent = await h.nextSend(1);
  assert.equal(byId(sent.doc, "x").name, "edited");
  sent.resolve(docOf(entry("x", "edited", 2, "2025-06-01T12:00:02Z")));
  assert.equal(await retry, true);
  assert.equal(h.page.unsaved, false);
});

test("a document from the native side is installed as it is, or merged under unsaved edits and saved again", async () => {
  const h = harness();
  const remote = docOf(entry("x", "x1", 1, "2025-06-01T12:00:00Z"));
  h.pipeline.install(remote);
  assert.deepEqual(h.page.vault.entries, remote.entries);
  assert.equal(h.sends.length, 0, "nothing to save without edits");

  const saving = h.pipeline.save(docOf(entry("x", "mine", 1, "2025-06-01T12:00:01Z")));
  const sent = await h.nextSend(0);
  // Another device added y meanwhile; the page keeps its edit of x and shows y.
  h.pipeline.install(
    docOf(entry("x", "x1", 1, "2025-06-01T12:00:00Z"), entry("y", "theirs", 1, "2025-06-01T12:00:00Z")),
  );
  assert.equal(byId(h.page.vault, "x").name, "mine");
  assert.equal(byId(h.page.vault, "y").name, "theirs");

  sent.resolve(docOf(entry("x", "mine", 2, "2025-06-01T12:00:02Z")));
  assert.equal(await saving, true);
  const resent = await h.nextSend(1);
  assert.deepEqual(
    resent.doc.entries.map((e) => [e.id, e.name]),
    [
      ["x", "mine"],
      ["y", "theirs"],
    ],
  );
  resent.resolve(resent.doc);
});

test("after a lock, saves of the session before send nothing and change nothing", async () => {
  const h = harness();
  h.pipeline.install(docOf(entry("x", "first", 1, "2025-06-01T12:00:00Z")));
  const first = h.pipeline.save(docOf(entry("x", "a", 1, "2025-06-01T12:00:01Z")));
  const queued = h.pipeline.save(docOf(entry("x", "b", 1, "2025-06-01T12:00:02Z")));
  const sent = await h.nextSend(0);

  h.lock();
  h.pipeline.startOver();
  h.page.vault = null;
  sent.resolve(docOf(entry("x", "a", 2, "2025-06-01T12:00:05Z")));
  assert.equal(await first, false);
  assert.equal(await queued, false);
  assert.equal(h.sends.length, 1);
  assert.equal(h.page.vault, null, "the locked page gets no document back");
});

// A document as the native side writes it: its own key order, numbers, texts outside ASCII.
function nativeDocument(entryCount) {
  const entries = [];
  for (let i = 0; i < entryCount; i++) {
    entries.push({
      id: `e${i}`,
      vault_id: "personal",
      name: `Conta ${i} — café ☕ 𝄞`,
      username: `user${i}@example.test`,
      password: `p\u00e4ss"\\${i}`,
      url: null,
      notes: "line one\nline two",
      category: "Login",
      favorite: i % 2 === 0,
      identity: { full_name: "Zoë", phone: "+55 11 9999-0000" },
      history: [{ timestamp: "2025-01-01T00:00:00Z", name: "old", password: "x" }],
      created_at: "2025-01-01T00:00:00Z",
      updated_at: "2025-01-02T00:00:00.5Z",
      deleted_at: null,
      version: 9007199254740991 - i,
    });
  }
  return {
    vaults: [{ id: "personal", name: "Personal vault", kind: "personal", updated_at: "2025-01-01T00:00:00Z" }],
    entries,
    stored_passkeys: [],
    attachment_refs: [],
    sharing_keypair: { public_key: "pk", encrypted_private_key: "sk" },
    recipient_key_pins: [{ email: "x@example.test", fingerprint: "ab:cd" }],
    security_findings: [],
    environment_revisions: [{ id: "env", updated_at: "2025-01-03T00:00:00Z" }],
    added_later: { kept: [1, 2.5, -0] },
  };
}
// A fresh copy, as every answer over the channel is.
const overChannel = (doc) => JSON.parse(JSON.stringify(doc));

test("the document sent is the one the screens built, key order and values as they are", async () => {
  const h = harness();
  h.pipeline.install(overChannel(nativeDocument(3)));
  const shown = h.page.vault;
  const edited = { ...shown, entries: shown.entries.map((e) => (e.id === "e1" ? { ...e, name: "Novo ✓" } : e)) };
  const expected = JSON.stringify(edited);
  const saving = h.pipeline.save(edited);
  const sent = await h.nextSend(0);
  assert.equal(JSON.stringify(sent.doc), expected);
  assert.deepEqual(Object.keys(sent.doc), Object.keys(nativeDocument(0)));
  assert.equal(sent.doc.entries[0], shown.entries[0], "unchanged records go as the objects the page holds");
  assert.equal(sent.doc.entries[1].name, "Novo ✓");
  sent.resolve(overChannel(sent.doc));
  assert.equal(await saving, true);
});

test("a document equal to the one shown installs nothing; a changed one replaces only what changed", () => {
  const h = harness();
  h.pipeline.install(overChannel(nativeDocument(4)));
  const shown = h.page.vault;

  // The same document again (a refresh after a sync that changed nothing): the page keeps every
  // object, so nothing it derived from them is built again.
  h.pipeline.install(overChannel(nativeDocument(4)));
  assert.equal(h.page.vault, shown);

  // One record changed elsewhere and one added: those two are new, the rest stay.
  const remote = nativeDocument(5);
  remote.entries[2] = { ...remote.entries[2], name: "changed elsewhere", version: 1 };
  h.pipeline.install(overChannel(remote));
  const now = h.page.vault;
  assert.notEqual(now, shown);
  assert.equal(JSON.stringify(now), JSON.stringify(remote), "the page holds exactly what came, key order included");
  assert.equal(now.entries[0], shown.entries[0]);
  assert.equal(now.entries[1], shown.entries[1]);
  assert.equal(now.entries[3], shown.entries[3]);
  assert.notEqual(now.entries[2], shown.entries[2]);
  assert.equal(now.vaults, shown.vaults, "an unchanged list stays the same list");
  assert.equal(now.added_later, shown.added_later);

  // Same values, other key order: that is a different document text, so it is taken as it came.
  const reordered = overChannel(remote);
  const { id, ...rest } = reordered.entries[0];
  reordered.entries[0] = { ...rest, id };
  h.pipeline.install(overChannel(reordered));
  assert.deepEqual(Object.keys(h.page.vault.entries[0]), Object.keys(reordered.entries[0]));
});

test("the committed answer keeps the objects of the records the save did not change", async () => {
  const h = harness();
  h.pipeline.install(overChannel(nativeDocument(3)));
  const shown = h.page.vault;
  const edited = { ...shown, entries: shown.entries.map((e) => (e.id === "e1" ? { ...e, name: "mine" } : e)) };
  const saving = h.pipeline.save(edited);
  const sent = await h.nextSend(0);
  // The native side stamps the changed record and answers the whole document anew.
  const committed = overChannel(sent.doc);
  committed.entries[1] = { ...committed.entries[1], version: 1, updated_at: "2025-02-01T00:00:00Z" };
  sent.resolve(overChannel(committed));
  assert.equal(await saving, true);
  assert.equal(JSON.stringify(h.page.vault), JSON.stringify(committed));
  assert.equal(h.page.vault.entries[0], shown.entries[0]);
  assert.equal(h.page.vault.entries[2], shown.entries[2]);
  assert.equal(h.page.vault.entries[1].version, 1);
  assert.equal(h.page.unsaved, false);

  // An answer equal to what was sent leaves the page's document itself in place.
  const again = { ...h.page.vault, entries: [...h.page.vault.entries] };
  const second = h.pipeline.save(again);
  const sentAgain = await h.nextSend(1);
  sentAgain.resolve(overChannel(sentAgain.doc));
  assert.equal(await second, true);
  assert.equal(h.page.vault, sentAgain.doc);
});
