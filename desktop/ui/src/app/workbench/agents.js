// @ts-check
// The agents panel's data: the lists and the audit loaded together, the two MCP client
// configurations for a target, and the audit table's cells. `api` is the command layer (`cmd`),
// passed in so the steps can run against a stand-in.

export const AUDIT_LIMIT = 30;
export const DEFAULT_TARGET = "cursor";
export const DEFAULT_AGENT_NAME = "Cursor";
export const COPIED_MS = 2000;

// The MCP clients a configuration is made for, with the names users know them by.
export const MCP_TARGETS = [
  ["cursor", "Cursor / Windsurf"],
  ["claude", "Claude Desktop"],
  ["codex", "Codex"],
];

const NONE = "—";
const list = (value) => (Array.isArray(value) ? value : []);
const text = (value) => (typeof value === "string" && value !== "" ? value : null);

/** The approved agents, the ids of the trusted ones and the latest audit events, asked at once. */
export async function loadAgentLists(api) {
  const [trusted, agents, audit] = await Promise.all([
    api.listTrustedAgents(),
    api.listAgents(),
    api.readAgentAuditLog({ limit: AUDIT_LIMIT }),
  ]);
  return {
    trusted: new Set(list(trusted).map((a) => a?.agent_id)),
    agents: list(agents).filter((a) => a && text(a.agent_id)),
    audit: list(audit).filter((e) => e && typeof e === "object"),
  };
}

/**
 * The configurations for `target`: one for the client's package runner and one for the native
 * server program, which carries the agent id of this computer (else the first listed agent's).
 * Without any agent id there is nothing to configure: both are null.
 */
export async function loadConfigs(api, target, agents) {
  const local = text(await api.readLocalAgentId());
  const agentId = local ?? text(list(agents)[0]?.agent_id);
  if (!agentId) return { npx: null, native: null };
  const [npx, native] = await Promise.all([
    api.generateMcpConfig({ target, nativeAgentId: null }),
    api.generateMcpConfig({ target, nativeAgentId: agentId }),
  ]);
  return { npx: npx ?? null, native: native ?? null };
}

/** The name a pairing registers under: the field trimmed, else the translated default. */
export const registerName = (field, fallback) => String(field ?? "").trim() || fallback;

/** An agent id as the list shows it: its first 12 characters and an ellipsis. */
export const shortAgentId = (id) => `${String(id ?? "").slice(0, 12)}…`;

/**
 * The four cells of an audit row. `ts` is in seconds; `formatTime` turns a Date into local text.
 * The detail is the first of command, decision, item reference and domain that is present.
 * @param {any} event
 * @param {(date: Date) => string} formatTime
 */
export function auditCells(event, formatTime) {
  const e = event || {};
  const ts = typeof e.ts === "number" && Number.isFinite(e.ts) ? new Date(e.ts * 1000) : null;
  return {
    when: ts && !Number.isNaN(ts.getTime()) ? formatTime(ts) : NONE,
    action: text(e.action) ?? NONE,
    agent: text(e.agent_name) ?? text(e.agent_id) ?? NONE,
    detail: text(e.command) ?? text(e.decision) ?? text(e.entry_ref) ?? text(e.domain) ?? NONE,
  };
}
