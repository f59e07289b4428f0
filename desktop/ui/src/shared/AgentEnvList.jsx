// @ts-check
// The extra environment variables of an agent's request: each name with the secret reference it
// resolves, or a note that the agent set a literal value (never the value: it may be a secret).
import { envVariables } from "./agent_request.js";
import { t } from "./i18n.js";

export function AgentEnvList({ request }) {
  const variables = envVariables(request);
  if (variables.length === 0) return null;
  return (
    <ul class="agent-env-list">
      {variables.map(({ name, ref }, i) => (
        <li key={i} class="agent-env-row">
          <code class="agent-exact">{name}</code>
          {ref ? (
            <>
              <span class="agent-env-arrow" aria-hidden="true">
                ←
              </span>
              <code class="agent-exact agent-env-ref">{ref}</code>
            </>
          ) : (
            <span class="agent-env-literal">{t("agent.literalValue")}</span>
          )}
        </li>
      ))}
    </ul>
  );
}
