#pragma once
// The front end's commands of agent access: registrations, the user's decisions on requests, the
// agents and their trust, the audit log, and the MCP client snippets.

#include <memory>
#include <nlohmann/json.hpp>

#include "kelvo_desktop/agents/access.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::agent_cmds {

// The shared objects start-up registers: the same tables the bridge uses.
struct AgentCommandContext {
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<windows::WindowControl> windows;
    agent::SharedAgentTable agents;
    agent::SharedAgentRequestTable agent_requests;
    agent::SharedTrustedAgents trusted_agents;
};

CommandResult start_agent_register_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult approve_agent_register_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult deny_agent_register_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult read_agent_audit_log_cmd(const AgentCommandContext& context, const nlohmann::json& args);

// The execution reply {"exit_code","status","stderr","stdout"}.
CommandResult approve_agent_request_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult approve_agent_request_after_unlock_cmd(const AgentCommandContext& context,
                                                     const nlohmann::json& args);
CommandResult deny_agent_request_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult execute_approved_agent_request_cmd(const AgentCommandContext& context,
                                                 const nlohmann::json& args);

CommandResult list_agents_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult list_trusted_agents_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult set_agent_trusted_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult revoke_agent_cmd(const AgentCommandContext& context, const nlohmann::json& args);

CommandResult generate_mcp_config_cmd(const AgentCommandContext& context, const nlohmann::json& args);
CommandResult read_local_agent_id_cmd(const AgentCommandContext& context, const nlohmann::json& args);

}  // namespace kelvo_desktop::agent_cmds
