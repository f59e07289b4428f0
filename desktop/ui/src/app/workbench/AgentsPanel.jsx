// @ts-check
// The AI-agents panel, shown on the developer screen and on the settings' "agents" tab: pairing an
// agent (approved in the consent dialog), the MCP client configurations, the paired agents and the
// latest audit events. Failures go to the host's error line as the native text.
import { useEffect, useRef, useState } from "preact/hooks";
import { cmd } from "../../shared/commands.js";
import { getLocale, useLocale } from "../../shared/i18n.js";
import { Icon } from "../../shared/ui.jsx";
import { useNativeEvent } from "../state/store.js";
import { useCopied } from "./parts.jsx";
import {
  COPIED_MS,
  DEFAULT_AGENT_NAME,
  DEFAULT_TARGET,
  MCP_TARGETS,
  auditCells,
  loadAgentLists,
  loadConfigs,
  registerName,
  shortAgentId,
} from "./agents.js";

const errorText = (err) => String(err ?? "");

const localTime = (date) =>
  new Intl.DateTimeFormat(getLocale() === "pt" ? "pt-BR" : "en-US", {
    dateStyle: "short",
    timeStyle: "medium",
  }).format(date);

function ConfigBlock({ bundle, copyLabel, testid, onError }) {
  const { t } = useLocale();
  const [copied, markCopied] = useCopied(COPIED_MS);
  // Plain copy: a client configuration is no secret (the agent token stays in its own file).
  const copy = async () => {
    try {
      await cmd.writeClipboard({ text: bundle.config });
      markCopied();
    } catch (err) {
      onError(errorText(err));
    }
  };
  return (
    <div class="wb-agent-config" data-testid={testid}>
      {bundle.install_hint && <p class="wb-muted">{bundle.install_hint}</p>}
      <textarea class="wb-input wb-agent-config-text" readOnly rows={8} value={bundle.config} spellcheck={false} />
      <button type="button" class="wb-btn" data-testid={`${testid}-copy`} onClick={copy}>
        <Icon name={copied ? "Check" : "Copy"} size={14} /> {copied ? t("common.copied") : t(copyLabel)}
      </button>
    </div>
  );
}

/**
 * @param {{ onError: (text: string | null) => void }} props
 */
export function AgentsPanel({ onError }) {
  const { t } = useLocale();
  const [agents, setAgents] = useState(/** @type {any[]} */ ([]));
  const [trusted, setTrusted] = useState(/** @type {Set<string>} */ (new Set()));
  const [audit, setAudit] = useState(/** @type {any[]} */ ([]));
  const [agentName, setAgentName] = useState(DEFAULT_AGENT_NAME);
  const [target, setTarget] = useState(DEFAULT_TARGET);
  const [pending, setPending] = useState(/** @type {string | null} */ (null));
  const [configs, setConfigs] = useState(/** @type {{ npx: any, native: any }} */ ({ npx: null, native: null }));
  // The copied mark of the native configuration restarts with every pairing.
  const [nativeKey, setNativeKey] = useState(0);
  const [busy, setBusy] = useState("");

  // Answers of an older load (another target, a closed panel) are dropped.
  const alive = useRef(true);
  const loads = useRef(0);
  const pendingRef = useRef(/** @type {string | null} */ (null));
  const targetRef = useRef(target);
  targetRef.current = target;
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const fail = (err) => {
    if (alive.current) onError(errorText(err));
  };

  const load = async (withConfigs) => {
    const mine = ++loads.current;
    const wanted = () => alive.current && mine === loads.current;
    try {
      const lists = await loadAgentLists(cmd);
      if (!wanted()) return;
      setAgents(lists.agents);
      setTrusted(lists.trusted);
      setAudit(lists.audit);
      if (!withConfigs) return;
      const made = await loadConfigs(cmd, targetRef.current, lists.agents);
      if (wanted()) setConfigs(made);
    } catch (err) {
      if (wanted()) fail(err);
    }
  };

  useEffect(() => {
    load(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- as the panel shows and on every new target
  }, [target]);

  useNativeEvent("agent-register-resolved", (payload) => {
    const id = payload?.register_id;
    if (!id || id !== pendingRef.current) return;
    pendingRef.current = null;
    setPending(null);
    if (payload.approved === true) load(true);
    else onError(t("agents.pairingDenied"));
  });

  const pair = async () => {
    onError(null);
    setConfigs((c) => ({ ...c, native: null }));
    setNativeKey((k) => k + 1);
    setBusy("pair");
    try {
      const id = await cmd.startAgentRegister({ agentName: registerName(agentName, t("agents.defaultAgentName")) });
      if (!alive.current) return;
      pendingRef.current = typeof id === "string" ? id : null;
      setPending(pendingRef.current);
    } catch (err) {
      fail(err);
    } finally {
      if (alive.current) setBusy("");
    }
  };

  // The lists load again also after a failure: the agent may have gone meanwhile.
  const act = async (name, task, withConfigs) => {
    setBusy(name);
    try {
      await task();
    } catch (err) {
      fail(err);
    }
    if (alive.current) {
      await load(withConfigs);
      setBusy("");
    }
  };
  const removeTrust = (agent) =>
    act(`trust:${agent.agent_id}`, () => cmd.setAgentTrusted({ agentId: agent.agent_id, trusted: false }), false);
  const revoke = (agent) => act(`revoke:${agent.agent_id}`, () => cmd.revokeAgent({ agentId: agent.agent_id }), true);

  const { npx, native } = configs;
  return (
    <div class="wb-agents" data-testid="agents-panel">
      <section class="wb-card" data-testid="agents-connect">
        <header class="wb-card-head">
          <div>
            <h2>{t("agents.connectNpx")}</h2>
            <p class="wb-muted">{t("agents.connectNpxHint")}</p>
          </div>
        </header>
        <div class="wb-agent-pair">
          <label class="wb-form-field">
            <span>{t("agents.agentName")}</span>
            <input
              class="wb-input"
              data-testid="agent-name"
              placeholder="Cursor"
              value={agentName}
              onInput={(e) => setAgentName(e.currentTarget.value)}
            />
          </label>
          <button
            type="button"
            class="wb-btn wb-btn-primary"
            data-testid="pair-agent"
            disabled={!!pending || busy === "pair"}
            onClick={pair}
          >
            <Icon name={pending ? "LoaderCircle" : "Bot"} size={15} class={pending ? "animate-spin" : ""} />
            {pending ? t("agents.waitingApproval") : t("agents.pairAgent")}
          </button>
        </div>
        {pending && (
          <p class="wb-inline-note" role="status" data-testid="approve-hint">
            {t("agents.approveDialogHint")}
          </p>
        )}
        <div class="wb-agent-pair">
          <label class="wb-form-field">
            <span>{t("agents.mcpClient")}</span>
            <select
              class="wb-input"
              data-testid="mcp-client"
              value={target}
              onChange={(e) => setTarget(e.currentTarget.value)}
            >
              {MCP_TARGETS.map(([id, label]) => (
                <option key={id} value={id}>
                  {label}
                </option>
              ))}
            </select>
          </label>
          <button type="button" class="wb-btn" data-testid="refresh-config" onClick={() => load(true)}>
            <Icon name="RefreshCw" size={14} /> {t("agents.refreshMcpConfig")}
          </button>
        </div>
        {npx && (
          <>
            <p class="wb-agent-path">{t("agents.saveAt", { path: npx.path_hint })}</p>
            <ConfigBlock bundle={npx} copyLabel="agents.copyMcpConfig" testid="npx-config" onError={fail} />
          </>
        )}
      </section>

      <section class="wb-card" data-testid="agents-native">
        <header class="wb-card-head">
          <div>
            <h2>{t("agents.nativeTitle")}</h2>
            <p class="wb-muted">{t("agents.nativeHint")}</p>
          </div>
        </header>
        {native ? (
          <>
            <ConfigBlock
              key={nativeKey}
              bundle={native}
              copyLabel="agents.copyNativeConfig"
              testid="native-config"
              onError={fail}
            />
            {native.releases_url && (
              <a
                class="wb-agent-link"
                data-testid="download-native"
                href={native.releases_url}
                target="_blank"
                rel="noopener noreferrer"
              >
                <Icon name="Download" size={14} /> {t("agents.downloadKelvoMcp")}
              </a>
            )}
          </>
        ) : (
          <p class="wb-muted" data-testid="no-native">
            {t("agents.noPairedYet")}
          </p>
        )}
      </section>

      <section class="wb-card" data-testid="agents-paired">
        <header class="wb-card-head">
          <div>
            <h2>{t("agents.pairedTitle")}</h2>
            <p class="wb-muted">{t("agents.pairedHint")}</p>
          </div>
        </header>
        {agents.length === 0 ? (
          <p class="wb-muted">{t("agents.nonePaired")}</p>
        ) : (
          <ul class="wb-device-list">
            {agents.map((a) => {
              const isTrusted = trusted.has(a.agent_id);
              return (
                <li class="wb-device-row wb-agent-row" key={a.agent_id} data-agent-id={a.agent_id}>
                  <Icon name="Bot" size={16} />
                  <span class="wb-device-name">{a.agent_name}</span>
                  <span class="wb-device-id">{shortAgentId(a.agent_id)}</span>
                  {isTrusted && <span class="wb-agent-trusted">{t("agents.autoApprovalActive")}</span>}
                  <span class="wb-agent-actions">
                    {isTrusted && (
                      <button
                        type="button"
                        class="wb-btn wb-btn-small"
                        data-testid="remove-trust"
                        disabled={!!busy}
                        onClick={() => removeTrust(a)}
                      >
                        {t("agents.removeTrust")}
                      </button>
                    )}
                    <button
                      type="button"
                      class="wb-btn wb-btn-small wb-btn-danger"
                      data-testid="revoke-agent"
                      disabled={!!busy}
                      onClick={() => revoke(a)}
                    >
                      {t("agents.revokeAgent")}
                    </button>
                  </span>
                </li>
              );
            })}
          </ul>
        )}
      </section>

      <section class="wb-card" data-testid="agents-audit">
        <header class="wb-card-head">
          <div>
            <h2>{t("agents.auditTitle")}</h2>
            <p class="wb-muted">{t("agents.auditHint")}</p>
          </div>
          <button type="button" class="wb-btn wb-btn-small" data-testid="refresh-audit" onClick={() => load(false)}>
            <Icon name="RefreshCw" size={14} /> {t("common.refresh")}
          </button>
        </header>
        {audit.length === 0 ? (
          <p class="wb-muted">{t("agents.noEvents")}</p>
        ) : (
          <div class="wb-agent-audit">
            <table class="wb-env-table">
              <thead>
                <tr>
                  <th>{t("common.when")}</th>
                  <th>{t("common.action")}</th>
                  <th>{t("common.agent")}</th>
                  <th>{t("common.detail")}</th>
                </tr>
              </thead>
              <tbody>
                {audit.map((event, i) => {
                  const c = auditCells(event, localTime);
                  return (
                    <tr key={i}>
                      <td class="wb-agent-when">{c.when}</td>
                      <td>{c.action}</td>
                      <td class="wb-agent-who">{c.agent}</td>
                      <td class="wb-agent-detail">{c.detail}</td>
                    </tr>
                  );
                })}
              </tbody>
            </table>
          </div>
        )}
      </section>
    </div>
  );
}
