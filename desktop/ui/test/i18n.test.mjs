// Locale tables, translator fall-backs, placeholders, the stored locale and the date formats.
// The time zone is fixed to one with daylight saving so day counting across a 23-hour day is
// exercised; it must be set before any date is made.
process.env.TZ = "Europe/Berlin";

import { test, describe, beforeEach } from "node:test";
import assert from "node:assert/strict";

// A stored Portuguese choice must be picked up when the module loads.
const storage = new Map([["kelvo_locale", "pt"]]);
globalThis.localStorage = {
  getItem: (k) => (storage.has(k) ? storage.get(k) : null),
  setItem: (k, v) => storage.set(k, String(v)),
  removeItem: (k) => storage.delete(k),
};
globalThis.document = { documentElement: { lang: "" } };

const i18n = await import("../src/shared/i18n.js");
const { t, setLocale, getLocale, LOCALES, shortDate, relativeDate } = i18n;
const en = (await import("../src/shared/locales/en.js")).default;
const pt = (await import("../src/shared/locales/pt.js")).default;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const names = (text) => [...text.matchAll(PLACEHOLDER)].map((m) => m[1]).sort();

describe("locale tables", () => {
  test("both tables hold the same 502 keys in the same order", () => {
    assert.equal(Object.keys(en).length, 502);
    assert.deepEqual(Object.keys(pt), Object.keys(en));
  });

  test("keys per prefix", () => {
    const expected = {
      common: 228,
      share: 14,
      auth: 44,
      agent: 7,
      nav: 8,
      vault: 2,
      settings: 35,
      security: 37,
      developer: 18,
      agents: 26,
      unlock: 13,
      errors: 23,
      dialog: 6,
      environments: 41,
    };
    const counts = {};
    for (const k of Object.keys(en)) {
      const prefix = k.slice(0, k.indexOf("."));
      counts[prefix] = (counts[prefix] ?? 0) + 1;
    }
    assert.deepEqual(counts, expected);
    // Prefixes come in blocks, in this order.
    const order = [...new Set(Object.keys(en).map((k) => k.slice(0, k.indexOf("."))))];
    assert.deepEqual(order, Object.keys(expected));
  });

  test("every text is a non-empty string and keeps the English placeholders", () => {
    for (const [k, v] of Object.entries(en)) {
      assert.equal(typeof v, "string", k);
      assert.notEqual(v.trim(), "", k);
      assert.equal(typeof pt[k], "string", k);
      assert.notEqual(pt[k].trim(), "", k);
      for (const name of names(v)) assert.ok(pt[k].includes(`{${name}}`), `${k} lacks {${name}} in pt`);
    }
  });

  test("placeholders the screens pass are present", () => {
    const cases = [
      ["common.daysAgo", ["count"]],
      ["common.historyVersions", ["count"]],
      ["common.historyVersionsPlural", ["count"]],
      ["common.itemsImported", ["count"]],
      ["common.importValidRows", ["total", "valid"]],
      ["common.moveEntryToEnv", ["name"]],
      ["agent.allowRequests", ["agent"]],
      ["agent.allowCredential", ["agent"]],
      ["agents.saveAt", ["path"]],
      ["security.strongSub", ["pct"]],
      ["security.score", ["score"]],
      ["security.risk", ["score"]],
      ["security.alertsCount", ["count"]],
      ["security.breachFailed", ["error"]],
      ["environments.variableCount", ["count"]],
      ["environments.deleteConfirmation", ["name"]],
      ["environments.removeConfirmation", ["name"]],
      ["settings.extensionLocalHint", ["host"]],
      ["settings.newVersionReady", ["version"]],
      ["errors.syncFailed", ["message"]],
      ["errors.saveFailed", ["message"]],
    ];
    for (const [key, want] of cases) {
      assert.deepEqual(names(en[key]), want, key);
      assert.deepEqual(names(pt[key]), want, key);
    }
  });

  test("given texts are kept exactly, accents and all", () => {
    assert.equal(en["common.daysAgo"], "{count} days ago");
    assert.equal(pt["common.daysAgo"], "Há {count} dias");
    assert.equal(pt["common.oneDayAgo"], "Há 1 dia");
    assert.equal(pt["unlock.readyExtension"], "Pronto. A extensao ja pode usar o cofre.");
    assert.equal(en["common.unlockingVault"], "Unlocking vault...");
    assert.equal(
      en["errors.deviceNotAuthorized"],
      'This device is not authorized for this account. Click "Use another account" and sign in again with email, password, and Secret Key.',
    );
    assert.deepEqual(LOCALES, [
      { id: "en", label: "English" },
      { id: "pt", label: "Português" },
    ]);
  });
});

describe("stored locale", () => {
  test("a stored choice is read at load; setting stores it and sets the root language", () => {
    assert.equal(getLocale(), "pt");
    assert.equal(t("common.today"), "Hoje");
    setLocale("en");
    assert.equal(storage.get("kelvo_locale"), "en");
    assert.equal(globalThis.document.documentElement.lang, "en");
    setLocale("pt");
    assert.equal(globalThis.document.documentElement.lang, "pt-BR");
    assert.equal(t("common.today"), "Hoje");
    // Anything unknown falls back to English.
    setLocale("de");
    assert.equal(getLocale(), "en");
    assert.equal(storage.get("kelvo_locale"), "en");
  });

  test("storage failures do not stop the switch", () => {
    const saved = globalThis.localStorage;
    globalThis.localStorage = {
      getItem() {
        throw new Error("denied");
      },
      setItem() {
        throw new Error("quota");
      },
    };
    try {
      setLocale("pt");
      assert.equal(getLocale(), "pt");
    } finally {
      globalThis.localStorage = saved;
      setLocale("en");
    }
  });
});

describe("t", () => {
  beforeEach(() => setLocale("en"));

  test("falls back from pt to en, and to the key when both lack it", () => {
    const key = "common.save";
    const saved = pt[key];
    delete pt[key];
    try {
      setLocale("pt");
      assert.equal(t(key), "Save");
      assert.equal(t("nothing.here"), "nothing.here");
      assert.equal(t("nothing.here", { count: 2 }), "nothing.here");
      // Inherited object properties are not table entries.
      assert.equal(t("constructor"), "constructor");
      assert.equal(t("toString"), "toString");
    } finally {
      pt[key] = saved;
    }
  });

  test("placeholders", () => {
    const cases = [
      // [key, params, expected]
      ["common.daysAgo", { count: 3 }, "3 days ago"],
      ["common.daysAgo", { count: 0 }, "0 days ago"],
      ["common.daysAgo", { count: null }, "{count} days ago"],
      ["common.daysAgo", { count: undefined }, "{count} days ago"],
      ["common.daysAgo", {}, "{count} days ago"],
      ["common.daysAgo", undefined, "{count} days ago"],
      ["common.daysAgo", null, "{count} days ago"],
      ["common.importValidRows", { valid: 2 }, "2 of {total} rows are valid."],
      ["common.importValidRows", { valid: 2, total: 5, extra: "x" }, "2 of 5 rows are valid."],
      // A value that looks like a placeholder is inserted as it is, not expanded again.
      ["errors.saveFailed", { message: "{message} $& $1" }, "Save failed: {message} $& $1"],
      ["common.today", { count: 1 }, "Today"],
    ];
    for (const [key, params, want] of cases) assert.equal(t(key, params), want, `${key} ${JSON.stringify(params)}`);
  });
});

describe("dates", () => {
  beforeEach(() => setLocale("en"));
  const at = (y, m, d, h = 12, min = 0) => new Date(y, m - 1, d, h, min);

  test("relative date by calendar day", () => {
    const cases = [
      // [value, now, expected]
      [at(2024, 6, 10, 0, 0), at(2024, 6, 10, 0, 5), "Today"],
      [at(2024, 6, 9, 23, 59), at(2024, 6, 10, 0, 5), "1 day ago"],
      [at(2024, 6, 9, 0, 0), at(2024, 6, 10, 23, 59), "1 day ago"],
      [at(2024, 6, 8, 23, 59), at(2024, 6, 10, 0, 1), "2 days ago"],
      [at(2024, 6, 4, 0, 0), at(2024, 6, 10, 23, 0), "6 days ago"],
      [at(2024, 6, 3, 23, 59), at(2024, 6, 10, 0, 0), "Jun 03, 2024"],
      [at(2024, 6, 11, 8, 0), at(2024, 6, 10, 12, 0), "Today"],
      // Across the 23-hour day when clocks go forward.
      [at(2024, 3, 30, 12), at(2024, 4, 1, 11), "2 days ago"],
      [at(2024, 3, 31, 0, 30), at(2024, 4, 1, 0, 10), "1 day ago"],
      // ISO text and epoch numbers are accepted.
      [at(2024, 6, 8, 9).toISOString(), at(2024, 6, 10), "2 days ago"],
      [at(2024, 6, 10, 9).getTime(), at(2024, 6, 10), "Today"],
    ];
    for (const [value, now, want] of cases) assert.equal(relativeDate(value, now), want, `${value} @ ${now}`);
  });

  test("missing or unreadable dates give an empty text", () => {
    for (const v of [null, undefined, "", "not a date"]) {
      assert.equal(relativeDate(v, at(2024, 6, 10)), "");
      assert.equal(shortDate(v), "");
    }
  });

  test("short date follows the locale", () => {
    assert.equal(shortDate(at(2024, 3, 5)), "Mar 05, 2024");
    setLocale("pt");
    assert.match(shortDate(at(2024, 3, 5)), /^05 de mar\.? de 2024$/);
    assert.equal(relativeDate(at(2024, 6, 8), at(2024, 6, 10)), "Há 2 dias");
    assert.match(relativeDate(at(2024, 6, 1), at(2024, 6, 10)), /^01 de jun\.? de 2024$/);
  });
});
