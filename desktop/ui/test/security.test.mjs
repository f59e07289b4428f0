import { test } from "node:test";
import assert from "node:assert/strict";
import { findingLabelKey, localSecurityReport, securityFigures, severityClass } from "../src/app/workbench/security.js";

const NOW = Date.parse("2026-06-01T00:00:00Z");
const RECENT = "2026-05-01T00:00:00Z";
const login = (id, password, extra = {}) => ({
  id,
  vault_id: "personal",
  category: "Login",
  password,
  url: "https://example.test",
  totp_secret: null,
  updated_at: RECENT,
  deleted_at: null,
  ...extra,
});

test("the report counts only active Logins of the chosen vault", () => {
  const entries = [
    login("weak", "short1A"),
    login("reuse-a", "Correct-Horse-Battery-9"),
    login("reuse-b", " Correct-Horse-Battery-9 "), // same once trimmed
    login("old", "Another-Strong-Pass-77", { updated_at: "2024-01-01T00:00:00Z", totp_secret: "JBSWY3DPEHPK3PXP" }),
    login("undated", "Yet-Another-Strong-Pass-1", { updated_at: null, url: "" }),
    login("gone", "short1A", { deleted_at: RECENT }),
    login("elsewhere", "short1A", { vault_id: "work" }),
    { id: "note", vault_id: "personal", category: "Note", password: "x", updated_at: null, deleted_at: null },
  ];
  const r = localSecurityReport(entries, "personal", NOW);
  assert.equal(r.total, 6); // five Logins and the note
  assert.deepEqual(r.weak, ["weak"]);
  assert.deepEqual(r.reused, ["reuse-a", "reuse-b"]);
  assert.deepEqual(r.old, ["old", "undated"]); // a missing date counts as the oldest
  assert.deepEqual(r.missingUrl, ["undated"]);
  assert.deepEqual(r.missingTotp, ["weak", "reuse-a", "reuse-b", "undated"]);

  // An entry that is weak and reused counts once against the strong figure.
  const f = securityFigures(localSecurityReport([...entries, login("weak2", "short1A")], "personal", NOW));
  assert.equal(f.total, 7);
  assert.equal(f.strong, 7 - 6); // weak, weak2, reuse-a, reuse-b, old, undated
  assert.equal(f.strongPct, 14);
  assert.deepEqual([f.weak, f.reused, f.old, f.withTotp, f.withoutTotp], [2, 4, 2, 2, 5]);
});

test("empty passwords are neither weak nor reused, and an empty vault has no percentage", () => {
  const r = localSecurityReport([login("a", ""), login("b", ""), login("c", "  "), login("d", "  ")], "personal", NOW);
  // Spaces alone are a (weak) password, but two blank ones are not the same password reused.
  assert.deepEqual([r.weak, r.reused], [["c", "d"], []]);
  const empty = securityFigures(localSecurityReport([], "personal", NOW));
  assert.equal(empty.strongPct, null);
  assert.equal(empty.strong, 0);
});

test("finding labels and severities, unknown values included", () => {
  assert.equal(findingLabelKey("BreachedPassword"), "security.finding.breached");
  assert.equal(findingLabelKey("MissingTotp"), "security.finding.missingTotp");
  assert.equal(findingLabelKey("SomethingNew"), null);
  assert.equal(findingLabelKey("toString"), null);
  assert.deepEqual(["Critical", "High", "Medium", "Low", "Other", undefined].map(severityClass), [
    "critical",
    "high",
    "medium",
    "low",
    "low",
    "low",
  ]);
});
