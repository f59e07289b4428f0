// @ts-check
// What an agent asks to run, shown before the user unlocks or approves it: exactly what will run.
import { AgentEnvList } from "../shared/AgentEnvList.jsx";
import { commandLine, visibleText } from "../shared/agent_request.js";
import { t } from "../shared/i18n.js";

export function itemReference(request) {
  const ref = request.entry_ref || request.domain;
  return ref ? visibleText(ref) : t("common.noReference");
}

export function AgentRequestCard({ request }) {
  const envKeys = Array.isArray(request.env_keys) ? request.env_keys : [];
  const name = visibleText(request.agent_name ?? "");
  return (
    <section class="unlock-agent-card" aria-label={t("unlock.agentRequestTitle")}>
      <h2 class="unlock-agent-title">{t("unlock.agentRequestTitle")}</h2>
      <p class="unlock-agent-note">{t("unlock.agentRequestOneTime")}</p>
      <dl class="unlock-agent-details">
        <dt>{t("common.agent")}</dt>
        <dd class="unlock-agent-name" title={name}>
          {name}
        </dd>
        <dt>{t("common.item")}</dt>
        <dd>{itemReference(request)}</dd>
        <dt>{t("common.command")}</dt>
        <dd>
          <code class="agent-exact unlock-agent-command">{commandLine(request)}</code>
        </dd>
        {envKeys.length > 0 && (
          <>
            <dt>{t("unlock.variables")}</dt>
            <dd>
              <AgentEnvList request={request} />
            </dd>
          </>
        )}
      </dl>
    </section>
  );
}
