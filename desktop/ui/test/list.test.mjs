import { test } from "node:test";
import assert from "node:assert/strict";
import {
  baseList,
  visibleList,
  vaultCounts,
  selectedEntry,
  pushRecentCopy,
  recentCopies,
  authenticatorEntries,
  entrySubtitle,
  initials,
  avatarOf,
  maskedText,
  formatSize,
  hostOf,
  warmSearchIndex,
} from "../src/app/workbench/list.js";
import { clampPanelWidth, initialPanelWidth, keyboardWidth } from "../src/app/workbench/split.js";

const NOW = Date.parse("2024-06-15T12:00:00.000Z");
const daysAgo = (d) => new Date(NOW - d * 86400000).toISOString();

const ENTRIES = [
  {
    id: "a",
    vault_id: "personal",
    name: "Alpha",
    category: "Login",
    username: "ann",
    favorite: true,
    updated_at: daysAgo(1),
  },
  { id: "b", vault_id: "personal", name: "Bravo", category: "Card", updated_at: daysAgo(10) },
  {
    id: "c",
    vault_id: "personal",
    name: "Passport",
    category: "Identity",
    identity: { full_name: "Carla Dias", document_id: "XK-99812", email: "c@d.example" },
    updated_at: daysAgo(3),
  },
  { id: "d", vault_id: "work", name: "Delta", category: "Login", favorite: true, updated_at: daysAgo(0) },
  { id: "e", vault_id: "personal", name: "Gone", category: "Login", deleted_at: daysAgo(0), updated_at: daysAgo(0) },
  { id: "f", name: "No vault, no date", category: "Weird" },
];

const view = (over) => ({
  navSection: "home",
  activeVaultId: "personal",
  filter: "All",
  listTab: "all",
  search: "",
  ...over,
});
const ids = (list) => list.map((e) => e.id);

test("visible list filters and sorts newest first", () => {
  const cases = [
    [{}, ["a", "c", "b", "f"]],
    [{ filter: "Card" }, ["b"]],
    [{ filter: "Login" }, ["a", "f"]], // an unknown category counts as Login
    [{ listTab: "favorites" }, ["a"]],
    [{ navSection: "favorites", listTab: "favorites" }, ["d", "a"]], // favourites of every vault
    [{ listTab: "recent" }, ["a", "c"]], // missing date never recent; 10 days too old
    [{ activeVaultId: "work", navSection: "vault" }, ["d"]],
    [{ search: "  xk-998 " }, ["c"]], // identity document number
    [{ search: "CARLA" }, ["c"]],
    [{ search: "c@d.exa" }, ["c"]],
    [{ search: "ann" }, ["a"]],
    [{ search: "nothing here" }, []],
  ];
  for (const [over, want] of cases)
    assert.deepEqual(ids(visibleList(ENTRIES, view(over), NOW)), want, JSON.stringify(over));
});

// The order a fresh sort gives: active entries, newest first, equal times in list order.
const sortedAfresh = (list) =>
  list
    .map((e, i) => [e, i])
    .filter(([e]) => !e.deleted_at)
    .sort(([a, i], [b, j]) => {
      const x = a.updated_at || "";
      const y = b.updated_at || "";
      return x < y ? 1 : x > y ? -1 : i - j;
    })
    .map(([e]) => e);

test("a list that differs from the last one in a few records sorts as a fresh sort would", () => {
  // Times from a small set, so that many entries share one and their list order decides.
  const stamp = (n) => new Date(NOW - (n % 7) * 60000).toISOString();
  const make = (i, n) => ({ id: `e${i}`, vault_id: i % 3 ? "personal" : "work", updated_at: stamp(n) });
  const start = Array.from({ length: 300 }, (_, i) => make(i, i));
  const edits = {
    "one record edited to the newest time": (l) => l.map((e, i) => (i === 17 ? { ...e, updated_at: stamp(0) } : e)),
    "one record edited to a shared time": (l) => l.map((e, i) => (i === 150 ? { ...e, updated_at: stamp(3) } : e)),
    "several records edited": (l) => l.map((e, i) => (i % 50 === 7 ? { ...e, updated_at: stamp(i + 1) } : e)),
    "a record added at the end": (l) => [...l, make(300, 2)],
    "a record deleted": (l) => l.map((e, i) => (i === 5 ? { ...e, deleted_at: stamp(0) } : e)),
    "a deleted record restored": (l) => l.map((e) => (e.deleted_at ? { ...e, deleted_at: null } : e)),
    "a record without a time": (l) => l.map((e, i) => (i === 9 ? { id: e.id } : e)),
    "nothing changed but the array": (l) => [...l],
    "a record removed from the list": (l) => l.filter((_, i) => i !== 3),
    "a record twice in the list": (l) => l.map((e, i) => (i === 10 ? l[20] : e)),
    "one of the two replaced": (l) => l.map((e, i) => (i === 10 ? make(10, 4) : e)),
    "many records edited": (l) => l.map((e, i) => (i % 2 ? { ...e, updated_at: stamp(i + 3) } : e)),
  };
  let list = start;
  assert.deepEqual(ids(baseList(list, { navSection: "favorites" })), ids(sortedAfresh(list)));
  for (const [name, edit] of Object.entries(edits)) {
    list = edit(list);
    assert.deepEqual(ids(baseList(list, { navSection: "favorites" })), ids(sortedAfresh(list)), name);
    const work = sortedAfresh(list).filter((e) => e.vault_id === "work");
    assert.deepEqual(ids(baseList(list, { navSection: "vault", activeVaultId: "work" })), ids(work), name);
  }
});

test("a new list mostly in the order its entries were made sorts as a fresh sort would", () => {
  const N = 400;
  const at = (n) => new Date(NOW - (N - n) * 60000).toISOString();
  let serial = 0;
  // Fresh records every time, so the list is sorted anew and not from the last one.
  const made = (times) => times.map((t, i) => ({ id: `m${serial++}-${i}`, updated_at: t }));
  const inOrder = Array.from({ length: N }, (_, i) => at(i));
  const edited = (places, time) => inOrder.map((t, i) => (places.includes(i) ? time(i) : t));
  const eighth = Array.from({ length: N >> 3 }, (_, k) => k * 8 + 3);
  const shapes = {
    "made in order": inOrder,
    "made in order, several at one time": inOrder.map((_, i) => at(i - (i % 5))),
    "a few edited later": edited([0, 57, 58, 200, N - 1], (i) => at(N + i)),
    "a few edited to the time of another": edited([10, 11, 300], () => at(150)),
    "the last one edited to an old time": edited([N - 1], () => at(3)),
    "an eighth edited": edited(eighth, (i) => at(N + (i % 7))),
    "one more than an eighth edited": edited([...eighth, 5], (i) => at(N + (i % 7))),
    "newest first already": [...inOrder].reverse(),
    "all at one time": inOrder.map(() => at(1)),
    "some without a time": inOrder.map((t, i) => (i % 9 === 4 ? undefined : t)),
    shuffled: inOrder.map((_, i) => at((i * 7919) % N)),
  };
  for (const [name, times] of Object.entries(shapes)) {
    const list = made(times).map((e, i) => (i % 13 === 6 ? { ...e, deleted_at: at(i) } : e));
    assert.deepEqual(ids(baseList(list, { navSection: "favorites" })), ids(sortedAfresh(list)), name);
  }
});

test("the search index is built a slice at a time and the slices cover the list", () => {
  // [from, count, where the next slice starts]
  const cases = [
    [0, 2, 2],
    [2, 2, 4],
    [4, 10, ENTRIES.length],
    [ENTRIES.length, 10, ENTRIES.length],
    [0, Infinity, ENTRIES.length],
  ];
  for (const [from, count, next] of cases)
    assert.equal(warmSearchIndex(ENTRIES, from, count), next, `${from}+${count}`);
  assert.equal(warmSearchIndex(null), 0);
  // Built or not, a search finds the same entries.
  assert.deepEqual(ids(visibleList(ENTRIES, view({ search: "carla" }), NOW)), ["c"]);
});

test("recent tab boundary is seven days", () => {
  const edge = [
    { id: "in", vault_id: "personal", updated_at: new Date(NOW - 604800000).toISOString() },
    { id: "out", vault_id: "personal", updated_at: new Date(NOW - 604800001).toISOString() },
  ];
  assert.deepEqual(ids(visibleList(edge, view({ listTab: "recent" }), NOW)), ["in"]);
});

test("counts per vault and category skip deleted entries", () => {
  const c = vaultCounts(ENTRIES);
  assert.deepEqual(c.get("personal"), { total: 4, Login: 2, Card: 1, Note: 0, Identity: 1 });
  assert.deepEqual(c.get("work"), { total: 1, Login: 1, Card: 0, Note: 0, Identity: 0 });
});

test("selection only within the section it belongs to", () => {
  assert.equal(selectedEntry(ENTRIES, { selectedId: "d", navSection: "home", activeVaultId: "personal" }), null);
  assert.equal(selectedEntry(ENTRIES, { selectedId: "d", navSection: "favorites", activeVaultId: "personal" }).id, "d");
  assert.equal(selectedEntry(ENTRIES, { selectedId: "e", navSection: "favorites", activeVaultId: "personal" }), null);
});

test("recent copies: newest first, unique, 8 kept, 3 shown from the base list", () => {
  let list = [];
  for (const id of ["1", "2", "3", "4", "5", "6", "7", "8", "9", "2"]) list = pushRecentCopy(list, id);
  assert.deepEqual(list, ["2", "9", "8", "7", "6", "5", "4", "3"]);
  const base = [{ id: "9" }, { id: "7" }, { id: "6" }, { id: "3" }];
  assert.deepEqual(ids(recentCopies(list, base)), ["9", "7", "6"]);
});

test("authenticator entries: active Logins of the vault with a secret, by name", () => {
  const list = [
    { id: "z", vault_id: "personal", name: "Zulu", category: "Login", totp_secret: "AAAA" },
    { id: "y", vault_id: "personal", name: "Yank", category: "Card", totp_secret: "AAAA" },
    { id: "x", vault_id: "personal", name: "Xray", category: "Login", totp_secret: "  " },
    { id: "w", vault_id: "personal", name: "Whisky", category: "Login", totp_secret: "AAAA" },
  ];
  assert.deepEqual(ids(authenticatorEntries(list, "personal")), ["w", "z"]);
});

test("subtitles, initials, avatars and masks", () => {
  assert.deepEqual(entrySubtitle({ category: "Note" }), { key: "common.secureNote" });
  assert.deepEqual(entrySubtitle({ category: "Card" }), { key: "common.protectedCard" });
  assert.deepEqual(entrySubtitle({ category: "Identity", identity: { email: "x@y" } }), { text: "x@y" });
  assert.deepEqual(entrySubtitle({ category: "Login", url: "u" }), { text: "u" });
  assert.deepEqual(entrySubtitle({ category: "Login" }), { text: "Login" });

  assert.equal(initials("  john   smith doe"), "JS");
  assert.equal(initials("github"), "GI");
  assert.equal(initials(""), "IT");

  assert.equal(avatarOf({ category: "Login", name: "Prod SSH box" }).kind, "key");
  assert.equal(avatarOf({ category: "Login", name: "x", url: "git@host:r.git" }).kind, "key");
  assert.equal(avatarOf({ category: "Login", name: "CI service account token" }).kind, "key");
  assert.equal(avatarOf({ category: "Login", name: "x", secret_key: "-----BEGIN PRIVATE KEY-----" }).kind, "key");
  assert.equal(avatarOf({ category: "Login", name: "x", secret_key: "xx begin openssh private key" }).kind, "key");
  assert.equal(avatarOf({ category: "Login", name: "x", password: "p" }).kind, "item");
  assert.deepEqual(avatarOf({ category: "Login", name: "Mail box", password: "p", username: "u" }), {
    kind: "initials",
    value: "MB",
  });
  assert.deepEqual(avatarOf({ category: "Note", name: "n" }), { kind: "category", value: "Note" });

  assert.equal(maskedText(""), "•".repeat(8));
  assert.equal(maskedText("0123456789"), "•".repeat(10));
  assert.equal(maskedText("x".repeat(40)), "•".repeat(16));
});

test("sizes and hosts", () => {
  assert.equal(formatSize(1023), "1023 B");
  assert.equal(formatSize(1536), "1.5 KB");
  assert.equal(formatSize(5 * 1048576), "5.0 MB");
  assert.equal(formatSize(3 * 1073741824), "3.00 GB");
  assert.equal(hostOf("www.example.com/login"), "example.com");
  assert.equal(hostOf("http://sub.example.org:8080/x"), "sub.example.org");
  assert.equal(hostOf("http://[bad"), "");
  assert.equal(hostOf(null), "");
});

test("panel width clamping: 300 minimum, 62 % maximum, list keeps 280", () => {
  const cases = [
    // [requested, container, expected]
    [420, 1400, 420],
    [100, 1400, 300],
    [2000, 1400, 868], // floor(1400 * 0.62)
    [600, 700, 420], // list keeps 280 (700 - 280)
    [600, 500, 300], // too narrow for both: never under 300
    [333.6, 1400, 334],
    [NaN, 1400, 420],
  ];
  for (const [req, width, want] of cases) assert.equal(clampPanelWidth(req, width), want, `${req}@${width}`);
});

test("stored width and keyboard steps", () => {
  for (const [stored, want] of [
    [null, 420],
    ["", 420],
    ["abc", 420],
    ["299", 420],
    ["Infinity", 420],
    ["512", 512],
  ]) {
    assert.equal(initialPanelWidth(stored), want, String(stored));
  }
  assert.equal(keyboardWidth("ArrowLeft", false, 400, 1000), 416);
  assert.equal(keyboardWidth("ArrowLeft", true, 400, 1000), 440);
  assert.equal(keyboardWidth("ArrowRight", true, 400, 1000), 360);
  assert.equal(keyboardWidth("Home", false, 400, 1000), 300);
  assert.equal(keyboardWidth("End", false, 400, 1000), 620);
  assert.equal(keyboardWidth("a", false, 400, 1000), null);
});

test("only http and https addresses are opened from a stored URL", async () => {
  const { openableUrl } = await import("../src/app/workbench/list.js");
  const cases = [
    ["github.com/login", "https://github.com/login"],
    ["  http://a.example  ", "http://a.example/"],
    ["javascript:alert(1)", null],
    ["JavaScript:alert(1)", null],
    ["data:text/html,<b>x</b>", null],
    ["file:///etc/passwd", null],
    ["", null],
    [null, null],
  ];
  for (const [input, want] of cases) assert.equal(openableUrl(input), want, String(input));
});
