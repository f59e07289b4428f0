// Consent dialogs: a browser extension asking to pair, an agent asking to register, and an agent
// asking for a credential. Nothing is approved until the user presses a button here.
import { useEffect, useState } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { t } from "../../shared/i18n.js";
import { Button, Dialog } from "../../shared/ui.jsx";

function AccountBox({ email }) {
  return (
    <div class="agent-consent-account">
      <span class="agent-consent-account-label">{t("agent.account")}</span>
      <span class="agent-consent-account-email">{email}</span>
    </div>
  );
}

export function ExtensionPairingDialog({ pairingId, onApprove, onCancel }) {
  const open = !!pairingId;
  if (!open) return null;
  return (
    <Dialog
      open
      title="Browser extension pairing"
      onClose={onCancel}
      footer={
        <>
          <Button variant="ghost" data-autofocus onClick={onCancel}>
            {t("common.cancel")}
          </Button>
          <Button onClick={() => onApprove(pairingId)}>{t("common.approve")}</Button>
        </>
      }
    >
      <p class="consent-line">A browser extension asks to pair with KelvoVault on this computer. Approve only if you started it.</p>
      <p class="consent-code">{pairingId}</p>
    </Dialog>
  );
}

export function AgentRegisterDialog({ request, email, onDone }) {
  const [trust, setTrust] = useState(false);
  const [busy, setBusy] = useState(false);
  const open = !!request;
  useEffect(() => setTrust(false), [request?.register_id]);
  if (!open) return null;
  const registerId = request.register_id;
  const finish = () => {
    setBusy(false);
    setTrust(false);
    onDone();
  };
  const deny = async () => {
    setBusy(true);
    await cmd.denyAgentRegister({ registerId }).catch(() => {});
    finish();
  };
  const approve = async () => {
    setBusy(true);
    try {
      const answer = await cmd.approveAgentRegister({ registerId });
      if (trust && answer?.agent_id) await cmd.setAgentTrusted({ agentId: answer.agent_id, trusted: true });
    } catch {
      // The agent asks again; the dialog closes either way.
    }
    finish();
  };
  const name = request.agent_name || "";
  return (
    <Dialog
      open
      title={t("agent.accessRequestedTitle")}
      onClose={busy ? () => {} : deny}
      footer={
        <>
          <Button variant="ghost" data-autofocus disabled={busy} onClick={deny}>
            {t("common.cancel")}
          </Button>
          <Button disabled={busy} onClick={approve}>
            {t("common.authorize")}
          </Button>
        </>
      }
    >
      <div class="agent-consent-hero">
        <p>{t("agent.allowRequests", { agent: name })}</p>
        <p class="agent-consent-name">{name}</p>
      </div>
      <AccountBox email={email} />
      <div class="agent-consent-details">
        <p class="agent-consent-details-title">{t("agent.authorizationDetails")}</p>
        <p>{t("common.agentRegisterBody")}</p>
        <p>{t("common.agentRegisterHint")}</p>
      </div>
      <label class="auth-check-row">
        <input type="checkbox" checked={trust} disabled={busy} onChange={(e) => setTrust(e.currentTarget.checked)} />
        <span>{t("common.agentTrustCheckbox")}</span>
      </label>
    </Dialog>
  );
}

export function AgentRequestDialog({ request, email, onDone }) {
  const [trust, setTrust] = useState(false);
  const [busy, setBusy] = useState(false);
  const open = !!request;
  useEffect(() => setTrust(false), [request?.request_id]);
  if (!open) return null;
  const requestId = request.request_id;
  const npx = request.agent_id === "mcp-session";
  const finish = () => {
    setBusy(false);
    setTrust(false);
    onDone();
  };
  const deny = async () => {
    setBusy(true);
    await cmd.denyAgentRequest({ requestId }).catch(() => {});
    finish();
  };
  const approve = async (trustAgent) => {
    setBusy(true);
    await cmd.approveAgentRequest({ requestId, trustAgent }).catch(() => {});
    finish();
  };
  const name = request.agent_name || "";
  const item = request.entry_ref || request.domain || t("common.noReference");
  const command = [request.command, ...(Array.isArray(request.args) ? request.args : [])]
    .filter((part) => part != null && part !== "")
    .join(" ");
  return (
    <Dialog
      open
      title={t("agent.credentialRequestedTitle")}
      onClose={busy ? () => {} : deny}
      footer={
        <>
          {!npx && (
            <Button variant="secondary" class="consent-always" disabled={busy} onClick={() => approve(true)}>
              {t("common.approveAlways")}
            </Button>
          )}
          <span class="consent-spacer" />
          <Button variant="ghost" disabled={busy} onClick={deny}>
            {t("common.cancel")}
          </Button>
          {/* The default: a stray Enter must never grant standing access. */}
          <Button class="consent-once" data-autofocus disabled={busy} onClick={() => approve(!npx && trust)}>
            {t("common.approveOnce")}
          </Button>
        </>
      }
    >
      <div class="agent-consent-hero">
        <p>{t("agent.allowCredential", { agent: name })}</p>
        <p class="agent-consent-name">{name}</p>
      </div>
      <AccountBox email={email} />
      <dl class="agent-consent-details">
        <dt>{t("common.item")}</dt>
        <dd>{item}</dd>
        <dt>{t("common.command")}</dt>
        <dd class="auth-mono">{command}</dd>
        {request.cwd && (
          <>
            <dt>{t("common.directory")}</dt>
            <dd class="auth-mono">{request.cwd}</dd>
          </>
        )}
        <dt>{t("common.access")}</dt>
        <dd>{t("common.agentRequestAccessOnce")}</dd>
      </dl>
      <p class="consent-line">{t("common.agentRequestBody")}</p>
      {npx ? (
        <p class="consent-line">{t("common.agentNpxNoTrust")}</p>
      ) : (
        <label class="auth-check-row">
          <input type="checkbox" checked={trust} disabled={busy} onChange={(e) => setTrust(e.currentTarget.checked)} />
          <span>{t("common.agentTrustCheckbox")}</span>
        </label>
      )}
    </Dialog>
  );
}
