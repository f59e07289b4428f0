import { test } from "node:test";
import assert from "node:assert/strict";
import { auditCells, loadAgentLists, loadConfigs, registerName, shortAgentId } from "../src/app/workbench/agents.js";

// A stand-in for the command layer that records every call.
function fakeApi(answers) {
  const calls = [];
  const api = {};
  for (const [name, answer] of Object.entries(answers)) {
    api[name] = async (args) => {
      calls.push([name, args]);
      if (answer instanceof Error) throw answer.message;
      return typeof answer === "function" ? answer(args) : answer;
    };
  }
  return { api, calls };
}

const bundle = ({ target, nativeAgentId }) => ({ config: `${target}:${nativeAgentId ?? "npx"}`, path_hint: "~/x" });

test("the lists: trusted ids, approved agents and the last 30 events, hostile shapes dropped", async () => {
  const { api, calls } = fakeApi({
    listTrustedAgents: [{ agent_id: "a1", agent_name: "One" }],
    listAgents: [{ agent_id: "a1", agent_name: "One" }, { agent_id: "" }, null, { agent_name: "no id" }],
    readAgentAuditLog: [{ action: "x", ts: 1 }, "junk", null],
  });
  const loaded = await loadAgentLists(api);
  assert.deepEqual([...loaded.trusted], ["a1"]);
  assert.deepEqual(loaded.agents, [{ agent_id: "a1", agent_name: "One" }]);
  assert.deepEqual(loaded.audit, [{ action: "x", ts: 1 }]);
  assert.deepEqual(
    calls.find(([name]) => name === "readAgentAuditLog"),
    ["readAgentAuditLog", { limit: 30 }],
  );

  const odd = fakeApi({ listTrustedAgents: null, listAgents: { not: "a list" }, readAgentAuditLog: undefined });
  assert.deepEqual(await loadAgentLists(odd.api), { trusted: new Set(), agents: [], audit: [] });

  const failing = fakeApi({
    listTrustedAgents: [],
    listAgents: new Error("registry unavailable"),
    readAgentAuditLog: [],
  });
  await assert.rejects(loadAgentLists(failing.api), (err) => err === "registry unavailable");
});

test("the configurations use this computer's agent id, else the first listed agent's, else none", async () => {
  const cases = [
    ["the local id wins", "local-1", [{ agent_id: "listed-1" }], "local-1"],
    ["a blank local id falls back to the list", "", [{ agent_id: "listed-1" }, { agent_id: "listed-2" }], "listed-1"],
    ["no local id falls back to the list", null, [{ agent_id: "listed-1" }], "listed-1"],
  ];
  for (const [name, local, agents, expected] of cases) {
    const { api, calls } = fakeApi({ readLocalAgentId: local, generateMcpConfig: bundle });
    const configs = await loadConfigs(api, "claude", agents);
    assert.deepEqual(configs.npx, { config: "claude:npx", path_hint: "~/x" }, name);
    assert.deepEqual(configs.native, { config: `claude:${expected}`, path_hint: "~/x" }, name);
    assert.deepEqual(
      calls.filter(([n]) => n === "generateMcpConfig").map(([, a]) => a),
      [
        { target: "claude", nativeAgentId: null },
        { target: "claude", nativeAgentId: expected },
      ],
      name,
    );
  }

  const none = fakeApi({ readLocalAgentId: null, generateMcpConfig: bundle });
  assert.deepEqual(await loadConfigs(none.api, "cursor", []), { npx: null, native: null });
  assert.equal(none.calls.filter(([n]) => n === "generateMcpConfig").length, 0);
});

test("the registration name and the shortened id", () => {
  assert.equal(registerName("  My agent  ", "Local agent"), "My agent");
  for (const blank of ["", "   ", null, undefined]) assert.equal(registerName(blank, "Local agent"), "Local agent");
  assert.equal(shortAgentId("0123456789abcdefXYZ"), "0123456789ab…");
  assert.equal(shortAgentId("short"), "short…");
});

test("audit cells: local time from seconds, the first detail present, a dash for what is missing", () => {
  const iso = (d) => d.toISOString();
  const cases = [
    [
      { ts: 1_700_000_000, action: "agent_request_created", agent_name: "Cursor", agent_id: "a1", command: "npm" },
      { when: "2023-11-14T22:13:20.000Z", action: "agent_request_created", agent: "Cursor", detail: "npm" },
    ],
    [
      { ts: 1, action: "agent_request_denied", agent_id: "a1", decision: "denied", entry_ref: "GitHub" },
      { when: "1970-01-01T00:00:01.000Z", action: "agent_request_denied", agent: "a1", detail: "denied" },
    ],
    [
      { action: "x", agent_name: "", entry_ref: "GitHub", domain: "d" },
      { when: "—", action: "x", agent: "—", detail: "GitHub" },
    ],
    [
      { domain: "example.org", ts: "1700000000" },
      { when: "—", action: "—", agent: "—", detail: "example.org" },
    ],
    [{ ts: Number.NaN }, { when: "—", action: "—", agent: "—", detail: "—" }],
    [{ ts: 1e300 }, { when: "—", action: "—", agent: "—", detail: "—" }],
    [null, { when: "—", action: "—", agent: "—", detail: "—" }],
  ];
  for (const [event, expected] of cases) assert.deepEqual(auditCells(event, iso), expected, JSON.stringify(event));
});
