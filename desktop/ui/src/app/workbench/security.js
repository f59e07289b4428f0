// @ts-check
// The security screen's figures, from the vault document alone, and how a finding shows. Pure.
import { parseInstant } from "../../shared/vault.js";
import { OLD_PASSWORD_MS, categoryOf, isActive } from "./list.js";
import { passwordStrength } from "./strength.js";

const blank = (v) => typeof v !== "string" || v.trim() === "";

/**
 * The local report of one vault's active entries: totals and, among Logins, the ids with a weak,
 * reused or old password and the ids missing a URL or a one-time secret. `now` in ms.
 */
export function localSecurityReport(entries, vaultId, now = Date.now()) {
  const active = (entries || []).filter((e) => isActive(e) && (e.vault_id || "personal") === vaultId);
  const logins = active.filter((e) => categoryOf(e) === "Login");
  const byPassword = new Map();
  for (const e of logins) {
    if (blank(e.password)) continue;
    const key = e.password.trim();
    byPassword.set(key, (byPassword.get(key) || 0) + 1);
  }
  const weak = [];
  const reused = [];
  const old = [];
  const missingUrl = [];
  const missingTotp = [];
  for (const e of logins) {
    if (passwordStrength(e.password).level === 1) weak.push(e.id);
    if (!blank(e.password) && byPassword.get(e.password.trim()) > 1) reused.push(e.id);
    const updated = parseInstant(e.updated_at);
    // A missing or unreadable date counts as the oldest.
    if (Number.isNaN(updated) || now - updated > OLD_PASSWORD_MS) old.push(e.id);
    if (blank(e.url)) missingUrl.push(e.id);
    if (blank(e.totp_secret)) missingTotp.push(e.id);
  }
  return { total: active.length, weak, reused, old, missingUrl, missingTotp };
}

/** The figures of the screen. `strongPct` is null without entries. */
export function securityFigures(report) {
  const flagged = new Set([...report.weak, ...report.reused, ...report.old]).size;
  const strong = Math.max(0, report.total - flagged);
  return {
    total: report.total,
    strong,
    strongPct: report.total > 0 ? Math.round((strong / report.total) * 100) : null,
    weak: report.weak.length,
    reused: report.reused.length,
    old: report.old.length,
    withTotp: report.total - report.missingTotp.length,
    withoutTotp: report.missingTotp.length,
  };
}

const FINDING_LABEL = {
  WeakPassword: "security.finding.weak",
  ReusedPassword: "security.finding.reused",
  BreachedPassword: "security.finding.breached",
  StalePassword: "security.finding.stale",
  MissingTotp: "security.finding.missingTotp",
};

/** The label key of a finding type; an unknown type has none and shows as it is. */
export const findingLabelKey = (type) =>
  Object.prototype.hasOwnProperty.call(FINDING_LABEL, type) ? FINDING_LABEL[type] : null;

const SEVERITY = { Critical: "critical", High: "high", Medium: "medium", Low: "low" };

/** The style name of a severity; an unknown one shows as low. */
export const severityClass = (severity) =>
  Object.prototype.hasOwnProperty.call(SEVERITY, severity) ? SEVERITY[severity] : "low";
