// @ts-check
// What an agent asks to run, shown before the user unlocks or approves it.
import { t } from "../shared/i18n.js";

export function commandLine(request) {
  const args = Array.isArray(request.args) ? request.args : [];
  return [request.command ?? "", ...args.map(String)].join(" ");
}

export function itemReference(request) {
  return request.entry_ref || request.domain || t("common.noReference");
}

export function AgentRequestCard({ request }) {
  const envKeys = Array.isArray(request.env_keys) ? request.env_keys : [];
  return (
    <section class="unlock-agent-card" aria-label={t("unlock.agentRequestTitle")}>
      <h2 class="unlock-agent-title">{t("unlock.agentRequestTitle")}</h2>
      <p class="unlock-agent-note">{t("unlock.agentRequestOneTime")}</p>
      <dl class="unlock-agent-details">
        <dt>{t("common.agent")}</dt>
        <dd class="unlock-agent-name" title={request.agent_name ?? ""}>
          {request.agent_name ?? ""}
        </dd>
        <dt>{t("common.item")}</dt>
        <dd>{itemReference(request)}</dd>
        <dt>{t("common.command")}</dt>
        <dd>
          <code class="unlock-agent-command">{commandLine(request)}</code>
        </dd>
        {envKeys.length > 0 && (
          <>
            <dt>{t("unlock.variables")}</dt>
            <dd>
              <code class="unlock-agent-command">{envKeys.join(", ")}</code>
            </dd>
          </>
        )}
      </dl>
    </section>
  );
}
