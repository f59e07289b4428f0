// When the page fetches the whole document again: announcements folded while a fetch runs, and
// the events a sign-in flow takes over because its own answer carries the document.
import assert from "node:assert/strict";
import { test } from "node:test";

import { coalesced, createSignInWatch } from "../src/app/state/refresh.js";

// A task whose runs stay open until the test ends them.
function gatedTask() {
  const runs = [];
  const task = () => new Promise((resolve) => runs.push(resolve));
  const settle = () => new Promise((resolve) => setImmediate(resolve));
  return { runs, task, settle };
}

test("announcements while a fetch runs make exactly one more fetch, none after it ends", async () => {
  const g = gatedTask();
  const request = coalesced(g.task);
  const first = request();
  assert.equal(g.runs.length, 1);
  // Three announcements while the first fetch is out: it may have read the session before them,
  // so one more fetch follows, and only one.
  request();
  request();
  const third = request();
  assert.equal(third, first, "a request while one runs waits for the same end");
  g.runs[0]();
  await g.settle();
  assert.equal(g.runs.length, 2);
  g.runs[1]();
  await first;
  assert.equal(g.runs.length, 2);

  // Quiet again: the next announcement fetches at once.
  const later = request();
  assert.equal(g.runs.length, 3);
  g.runs[2]();
  await later;
  assert.equal(g.runs.length, 3);
});

test("a sign-in flow takes over the events it hears and hands back what is left to fetch", () => {
  const cases = [
    // [events heard while the flow runs, the flow opened the vault, events to handle after it]
    [["vault-unlocked"], true, []],
    [["vault-unlocked", "vault-synced"], true, ["vault-synced"]],
    [["vault-synced"], true, ["vault-synced"]],
    [[], true, []],
    [["vault-unlocked"], false, ["vault-unlocked"]],
    [["vault-unlocked", "vault-synced"], false, ["vault-unlocked"]],
    [["vault-synced"], false, []],
    [[], false, []],
  ];
  for (const [events, opened, left] of cases) {
    const watch = createSignInWatch();
    watch.begin();
    for (const e of events) assert.equal(watch.hear(e), true, `${e} is the flow's while it runs`);
    assert.deepEqual(watch.end(opened), left, JSON.stringify({ events, opened }));
    assert.equal(watch.hear("vault-unlocked"), false, "after the flow the page handles events itself");
    assert.equal(watch.hear("vault-synced"), false);
  }
  assert.deepEqual(createSignInWatch().end(true), [], "an end without a beginning leaves nothing");
});
