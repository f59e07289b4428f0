import { test } from "node:test";
import assert from "node:assert/strict";
import {
  createGuard,
  environmentsRevision,
  mutationOf,
  pickSelection,
  runCommand,
} from "../src/app/workbench/environments.js";

test("the revision fingerprint ignores order and keeps missing parts empty", () => {
  const a = { id: "b", updated_at: "2026-01-02T00:00:00+00:00" };
  const b = { id: "a", updated_at: "2026-01-01T00:00:00+00:00" };
  assert.equal(environmentsRevision([a, b]), "a:2026-01-01T00:00:00+00:00|b:2026-01-02T00:00:00+00:00");
  assert.equal(environmentsRevision([b, a]), environmentsRevision([a, b]));
  assert.equal(environmentsRevision([{ id: "x" }, { updated_at: "t" }]), ":t|x:");
  assert.equal(environmentsRevision(undefined), "");
  assert.notEqual(environmentsRevision([{ ...a, updated_at: "later" }, b]), environmentsRevision([a, b]));
});

test("the command line needs a UUID", () => {
  const id = "0f8fAD5b-d9cb-469f-a165-70867728950e";
  assert.equal(runCommand(id), `bm run --environment ${id} -- npm run dev`);
  for (const bad of ["", "not-a-uuid", `${id}; rm -rf ~`, `${id}\n`, "0f8fad5bd9cb469fa16570867728950e", null]) {
    assert.throws(() => runCommand(bad), /Invalid environment ID/, String(bad));
  }
});

test("selection after a load", () => {
  const list = [{ id: "1" }, { id: "2" }];
  assert.equal(pickSelection(list, "2", "1"), "2");
  assert.equal(pickSelection(list, "gone", "1"), "1");
  assert.equal(pickSelection(list, null, "gone"), "1");
  assert.equal(pickSelection([], "1", "1"), null);
});

test("dialog submits: requests and the variables refused before any command", () => {
  const cases = [
    [
      { kind: "create", name: "  Web app  " },
      { operation: "create", name: "Web app" },
    ],
    [{ kind: "create", name: "   " }, null],
    [
      { kind: "rename", id: "e", name: " New " },
      { operation: "rename", id: "e", name: "New" },
    ],
    [
      { kind: "delete", id: "e" },
      { operation: "delete", id: "e" },
    ],
    [
      { kind: "unset", id: "e", name: "API_KEY" },
      { operation: "unset", id: "e", name: "API_KEY" },
    ],
    [
      { kind: "variable", id: "e", name: "_API_KEY2", value: "a\nb", masked: true },
      { operation: "set", id: "e", name: "_API_KEY2", value: "a\nb", masked: true },
    ],
    [{ kind: "variable", id: "e", name: "2FAST", value: "x" }, { error: "environments.invalidVariable" }],
    [{ kind: "variable", id: "e", name: "API-KEY", value: "x" }, { error: "environments.invalidVariable" }],
    [{ kind: "variable", id: "e", name: "", value: "x" }, { error: "environments.invalidVariable" }],
    [{ kind: "variable", id: "e", name: "OK", value: "a\0b" }, { error: "environments.invalidVariable" }],
  ];
  for (const [form, want] of cases) assert.deepEqual(mutationOf(form), want, JSON.stringify(form));
});

test("the guard drops answers after an invalidation, an unmount or a newer load", () => {
  const g = createGuard();
  const first = g.capture();
  const load1 = g.startLoad();
  assert.ok(g.accepts(first) && g.latestLoad(load1));
  const load2 = g.startLoad();
  assert.ok(!g.latestLoad(load1) && g.latestLoad(load2));
  g.invalidate();
  assert.ok(!g.accepts(first));
  const second = g.capture();
  assert.ok(g.accepts(second));
  g.setMounted(false);
  assert.ok(!g.accepts(second) && !g.accepts(g.capture()));
  g.setMounted(true);
  assert.ok(g.accepts(g.capture()));
});
