// @ts-check
// The security screen: figures of the active vault, the scan (with the breached-password check,
// whose failure does not stop it), the findings and the advanced audit.
import { useMemo, useState } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { useLocale } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import { findingLabelKey, localSecurityReport, securityFigures, severityClass } from "./security.js";

const SEVERITY_ICON = { critical: "ShieldX", high: "ShieldAlert", medium: "TriangleAlert", low: "Info" };

function Figure({ label, value, sub, warn = false, testid }) {
  return (
    <div class={`wb-figure ${warn ? "is-warn" : ""}`} data-testid={testid}>
      <span class="wb-figure-label">{label}</span>
      <strong class="wb-figure-value">{value}</strong>
      {sub && <span class="wb-figure-sub">{sub}</span>}
    </div>
  );
}

function FindingRow({ finding, onDismiss }) {
  const { t } = useLocale();
  const sev = severityClass(finding.severity);
  const key = findingLabelKey(finding.finding_type);
  return (
    <li class={`wb-finding is-${sev}`} data-finding-id={finding.id}>
      <Icon name={SEVERITY_ICON[sev]} size={18} class="wb-finding-icon" />
      <div class="wb-finding-text">
        <strong>{key ? t(key) : String(finding.finding_type ?? "")}</strong>
        <span>{finding.reason}</span>
        <span class="wb-muted">{finding.recommended_action}</span>
      </div>
      <button
        type="button"
        class="wb-icon-btn"
        title={t("security.dismissAlert")}
        aria-label={t("security.dismissAlert")}
        onClick={() => onDismiss(finding)}
      >
        <Icon name="X" size={15} />
      </button>
    </li>
  );
}

function AuditCard({ audit }) {
  const { t } = useLocale();
  const label = (type) => {
    const key = findingLabelKey(type);
    return key ? t(key) : String(type ?? "");
  };
  const priorities = Array.isArray(audit?.priorities) ? audit.priorities.slice(0, 5) : [];
  const groups = Array.isArray(audit?.groups) ? audit.groups : [];
  const cluster = Array.isArray(audit?.reuse_clusters) ? audit.reuse_clusters[0] : null;
  return (
    <section class="wb-card" data-testid="audit">
      <header class="wb-card-head">
        <div>
          <h2>{t("security.advancedAudit")}</h2>
          <p class="wb-muted">{t("security.advancedAuditHint")}</p>
        </div>
        {audit && <span class="wb-score">{t("security.score", { score: audit.score })}</span>}
      </header>
      {audit ? (
        <div class="wb-audit">
          <h3>{t("security.priorities")}</h3>
          <ol class="wb-audit-list">
            {priorities.map((p) => (
              <li key={`${p.priority_rank}-${p.entry_id}`}>
                <strong>{`#${p.priority_rank} ${label(p.finding_type)}`}</strong>
                <span class="wb-muted">{t("security.risk", { score: p.risk_score })}</span>
                <span>{p.reason}</span>
              </li>
            ))}
          </ol>
          <h3>{t("security.groups")}</h3>
          <ul class="wb-audit-list">
            {groups.map((g) => (
              <li key={g.key}>
                <strong>{g.label}</strong>
                <span class="wb-muted">{t("security.alertsCount", { count: g.finding_count })}</span>
              </li>
            ))}
          </ul>
          {cluster && <p class="wb-muted">{cluster.cluster_label}</p>}
        </div>
      ) : (
        <p class="wb-muted">{t("security.runAuditHint")}</p>
      )}
      <p class="wb-audit-foot">
        {audit?.passkey_opportunities_available ? t("security.passkeyAvailable") : t("security.passkeyLocked")}
      </p>
    </section>
  );
}

export function SecurityScreen({ app }) {
  const { t } = useLocale();
  const { doc, session, selection, findings } = app;
  const vaultId = selection.activeVaultId;
  const [scanning, setScanning] = useState(false);
  const [message, setMessage] = useState("");
  const [audit, setAudit] = useState(/** @type {any} */ (null));

  const figures = useMemo(
    () => securityFigures(localSecurityReport(doc.vault.entries, vaultId)),
    [doc.vault.entries, vaultId],
  );

  const scan = async () => {
    if (!session.vaultUnlocked || scanning) return;
    const gen = app.generation();
    const current = () => gen === app.generation();
    setMessage("");
    setScanning(true);
    try {
      const found = await cmd.runSecurityScan({ vaultId });
      if (!current()) return;
      findings.set(found);
      try {
        await cmd.checkBreachedPasswords({ vaultId });
        const active = await cmd.getActiveSecurityFindings({ vaultId });
        if (current()) findings.set(active);
      } catch (err) {
        // The range service may be down: the scan's own findings stay and the audit still runs.
        if (current()) {
          setMessage(
            typeof err === "string" && err
              ? t("security.breachFailed", { error: err })
              : t("security.breachUnavailable"),
          );
        }
      }
      if (!current()) return;
      const result = await cmd.runAdvancedSecurityAudit({ vaultId });
      if (current()) setAudit(result);
    } catch (err) {
      if (current()) setMessage(typeof err === "string" && err ? err : t("security.scanError"));
    } finally {
      if (current()) setScanning(false);
    }
  };

  const dismiss = async (finding) => {
    try {
      await cmd.dismissSecurityFinding({ findingId: finding.id });
      findings.drop(finding.id);
    } catch {
      // The finding stays listed.
    }
  };

  const total = figures.total;
  const pct = figures.strongPct;
  return (
    <section class="wb-tool-screen wb-security" data-testid="security-screen">
      <header class="wb-tool-head">
        <div>
          <h1>{t("security.title")}</h1>
          <p class="wb-muted">{t("security.subtitle")}</p>
        </div>
        <button
          type="button"
          class="wb-btn wb-btn-primary"
          data-testid="scan"
          disabled={!session.vaultUnlocked || scanning}
          onClick={scan}
        >
          <Icon name={scanning ? "LoaderCircle" : "ShieldCheck"} size={15} class={scanning ? "animate-spin" : ""} />
          {scanning ? t("common.analyzing") : t("security.scanNow")}
        </button>
      </header>
      {message && (
        <p class="wb-warning-line" role="alert" data-testid="security-message">
          <Icon name="TriangleAlert" size={15} /> {message}
        </p>
      )}
      {total === 0 ? (
        <p class="wb-empty-note">{t("security.emptyVault")}</p>
      ) : (
        <>
          <div class="wb-figures">
            <Figure
              testid="figure-strong"
              label={t("security.strong")}
              value={figures.strong}
              sub={pct === null ? "" : t("security.strongSub", { pct })}
            />
            <Figure
              testid="figure-weak"
              label={t("security.weak")}
              value={figures.weak}
              warn={figures.weak > 0}
              sub={figures.weak > 0 ? t("security.weakSub") : ""}
            />
            <Figure
              testid="figure-reused"
              label={t("security.reused")}
              value={figures.reused}
              warn={figures.reused > 0}
              sub={figures.reused > 0 ? t("security.reusedSub") : ""}
            />
            <Figure
              testid="figure-old"
              label={t("security.old")}
              value={figures.old}
              warn={figures.old > 0}
              sub={figures.old > 0 ? t("security.oldSub") : ""}
            />
            <Figure
              testid="figure-with-totp"
              label={t("security.withTotp")}
              value={figures.withTotp}
              sub={t("security.withTotpSub")}
            />
            <Figure
              testid="figure-without-totp"
              label={t("security.withoutTotp")}
              value={figures.withoutTotp}
              warn={figures.withoutTotp > 0}
              sub={figures.withoutTotp > 0 ? t("security.withoutTotpSub") : ""}
            />
          </div>
        </>
      )}
      <section class="wb-card" data-testid="findings">
        <header class="wb-card-head">
          <h2>{t("security.basicAlerts")}</h2>
        </header>
        {findings.findings.length > 0 ? (
          <ul class="wb-findings">
            {findings.findings.map((f) => (
              <FindingRow key={f.id} finding={f} onDismiss={dismiss} />
            ))}
          </ul>
        ) : (
          total > 0 && !scanning && <p class="wb-muted">{t("security.noAlerts")}</p>
        )}
      </section>
      <AuditCard audit={audit} />
    </section>
  );
}
