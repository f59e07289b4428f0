// @ts-check
// Consent dialogs: a browser extension asking to pair, an agent asking to register, and an agent
// asking for a credential. Nothing is approved until the user presses a button here.
import { useState } from "preact/hooks";
import { AgentEnvList } from "../../shared/AgentEnvList.jsx";
import { commandLine, quoteArg, visibleText } from "../../shared/agent_request.js";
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

// Who is asking, in large type.
function ConsentHero({ text, name }) {
  return (
    <div class="agent-consent-hero">
      <p>{text}</p>
      <p class="agent-consent-name">{name}</p>
    </div>
  );
}

function TrustCheckbox({ checked, disabled, onChange }) {
  return (
    <label class="auth-check-row">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange(e.currentTarget.checked)}
      />
      <span>{t("common.agentTrustCheckbox")}</span>
    </label>
  );
}

// An agent dialog's state: the trust box, cleared for every new request, and one answer at a time.
// The dialog closes once the answer is sent, whether or not it got through: the agent asks again.
function useAgentConsent(requestKey, onDone) {
  // The box belongs to the request it was ticked for: a new request starts unticked at its first
  // render, not after an effect that could untick a box the user ticked in between.
  const [choice, setChoice] = useState({ key: requestKey, trust: false });
  const trust = choice.key === requestKey && choice.trust;
  const setTrust = (value) => setChoice({ key: requestKey, trust: value });
  const [busy, setBusy] = useState(false);
  const answer = async (send) => {
    setBusy(true);
    try {
      await send();
    } catch {
      // Closed all the same.
    }
    setBusy(false);
    setTrust(false);
    onDone();
  };
  return { trust, setTrust, busy, answer };
}

// `pairing`: {id, origin} of the pending request, or null.
export function ExtensionPairingDialog({ pairing, onApprove, onCancel }) {
  if (!pairing) return null;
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
          <Button onClick={() => onApprove(pairing.id)}>{t("common.approve")}</Button>
        </>
      }
    >
      <p class="consent-line">
        A browser extension asks to pair with KelvoVault on this computer. Approve only if you started it.
      </p>
      <p class="consent-line">
        Requested by <strong class="consent-origin">{pairing.origin}</strong>
      </p>
      <p class="consent-code">{pairing.id}</p>
    </Dialog>
  );
}

export function AgentRegisterDialog({ request, email, onDone }) {
  const { trust, setTrust, busy, answer } = useAgentConsent(request?.register_id, onDone);
  if (!request) return null;
  const registerId = request.register_id;
  const deny = () => answer(() => cmd.denyAgentRegister({ registerId }));
  const approve = () =>
    answer(async () => {
      const approved = await cmd.approveAgentRegister({ registerId });
      if (trust && approved?.agent_id) await cmd.setAgentTrusted({ agentId: approved.agent_id, trusted: true });
    });
  const name = visibleText(request.agent_name || "");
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
      <ConsentHero text={t("agent.allowRequests", { agent: name })} name={name} />
      <AccountBox email={email} />
      <div class="agent-consent-details">
        <p class="agent-consent-details-title">{t("agent.authorizationDetails")}</p>
        <p>{t("common.agentRegisterBody")}</p>
        <p>{t("common.agentRegisterHint")}</p>
      </div>
      <TrustCheckbox checked={trust} disabled={busy} onChange={setTrust} />
    </Dialog>
  );
}

export function AgentRequestDialog({ request, email, onDone }) {
  const { trust, setTrust, busy, answer } = useAgentConsent(request?.request_id, onDone);
  if (!request) return null;
  const requestId = request.request_id;
  const npx = request.agent_id === "mcp-session";
  const deny = () => answer(() => cmd.denyAgentRequest({ requestId }));
  const approve = (trustAgent) => answer(() => cmd.approveAgentRequest({ requestId, trustAgent }));
  const name = visibleText(request.agent_name || "");
  const item =
    request.entry_ref || request.domain ? visibleText(request.entry_ref || request.domain) : t("common.noReference");
  // What will run, argument by argument: what the user reads here is what runs.
  const command = commandLine(request);
  const hasEnv = Array.isArray(request.env_keys) && request.env_keys.length > 0;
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
      <ConsentHero text={t("agent.allowCredential", { agent: name })} name={name} />
      <AccountBox email={email} />
      <dl class="agent-consent-details">
        <dt>{t("common.item")}</dt>
        <dd>{item}</dd>
        <dt>{t("common.command")}</dt>
        <dd>
          <code class="agent-exact agent-consent-command">{command}</code>
        </dd>
        {request.cwd != null && (
          <>
            <dt>{t("common.directory")}</dt>
            <dd>
              <code class="agent-exact">{quoteArg(request.cwd)}</code>
            </dd>
          </>
        )}
        {hasEnv && (
          <>
            <dt>{t("unlock.variables")}</dt>
            <dd>
              <AgentEnvList request={request} />
            </dd>
          </>
        )}
        <dt>{t("common.access")}</dt>
        <dd>{t("common.agentRequestAccessOnce")}</dd>
      </dl>
      <p class="consent-line">{t("common.agentRequestBody")}</p>
      {npx ? (
        <p class="consent-line">{t("common.agentNpxNoTrust")}</p>
      ) : (
        <TrustCheckbox checked={trust} disabled={busy} onChange={setTrust} />
      )}
    </Dialog>
  );
}
