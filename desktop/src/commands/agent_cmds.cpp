/*
 * Answers the desktop's commands about agents: registration, requests, trust, revocation, the
 * audit log and the MCP configuration. A command with arguments first reads them into a small
 * record described by its json_spec, and a read error ends it before anything else happens.
 * Commands for registrations, requests and management then build a short-lived
 * AgentAccessLifecycle that shares only the parts of the AgentCommandContext their group needs.
 * Lasting state therefore sits in the shared session and tables, not in the lifecycle. Replies
 * with an agent token or a configuration are passed on as ready text, and the local copy is wiped.
 */
#include "kelvo_desktop/commands/agent_cmds.hpp"

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/agents/mcp_config.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop::agent_cmds {

namespace {

namespace json = kelvo_core::json;
using agent::AgentAccessLifecycle;

struct AgentNameArgs {
    std::string agent_name;
};
// The unnamed pointer only selects the overload by record type and is never read. Keys are camel
// case as the pages send them, while the members are snake case.
const json::RecordSpec& json_spec(const AgentNameArgs*) {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; C++ makes this first initialisation thread-safe.
    static const json::RecordSpec spec = json::record<AgentNameArgs>(
        "AgentNameArgs", {json::required<&AgentNameArgs::agent_name>("agentName")});
    return spec;
}

struct RegisterIdArgs {
    std::string register_id;
};
const json::RecordSpec& json_spec(const RegisterIdArgs*) {
    static const json::RecordSpec spec = json::record<RegisterIdArgs>(
        "RegisterIdArgs", {json::required<&RegisterIdArgs::register_id>("registerId")});
    return spec;
}

struct AuditLogArgs {
    // Passed on as it is: when no limit is given, read_audit_log_tail receives an empty optional
    // and settles the amount itself.
    std::optional<std::uint64_t> limit;
};
const json::RecordSpec& json_spec(const AuditLogArgs*) {
    static const json::RecordSpec spec =
        json::record<AuditLogArgs>("AuditLogArgs", {json::optional<&AuditLogArgs::limit>("limit")});
    return spec;
}

struct RequestIdArgs {
    std::string request_id;
};
const json::RecordSpec& json_spec(const RequestIdArgs*) {
    static const json::RecordSpec spec = json::record<RequestIdArgs>(
        "RequestIdArgs", {json::required<&RequestIdArgs::request_id>("requestId")});
    return spec;
}

struct ApproveRequestArgs {
    std::string request_id;
    // Not given counts as false in approve_agent_request_cmd, so trust has to be asked for
    // explicitly.
    std::optional<bool> trust_agent;
};
const json::RecordSpec& json_spec(const ApproveRequestArgs*) {
    static const json::RecordSpec spec = json::record<ApproveRequestArgs>(
        "ApproveRequestArgs", {json::required<&ApproveRequestArgs::request_id>("requestId"),
                               json::optional<&ApproveRequestArgs::trust_agent>("trustAgent")});
    return spec;
}

struct AgentIdArgs {
    std::string agent_id;
};
const json::RecordSpec& json_spec(const AgentIdArgs*) {
    static const json::RecordSpec spec =
        json::record<AgentIdArgs>("AgentIdArgs", {json::required<&AgentIdArgs::agent_id>("agentId")});
    return spec;
}

struct SetTrustedArgs {
    std::string agent_id;
    // Required in the spec despite the default here: a call without it fails, where falling back
    // to false would silently withdraw the agent's trust.
    bool trusted = false;
};
const json::RecordSpec& json_spec(const SetTrustedArgs*) {
    static const json::RecordSpec spec =
        json::record<SetTrustedArgs>("SetTrustedArgs", {json::required<&SetTrustedArgs::agent_id>("agentId"),
                                                        json::required<&SetTrustedArgs::trusted>("trusted")});
    return spec;
}

struct McpConfigArgs {
    std::string target;
    // Optional: without it bundle_for_mode gets an empty optional and only the target to go by.
    std::optional<std::string> native_agent_id;
};
const json::RecordSpec& json_spec(const McpConfigArgs*) {
    static const json::RecordSpec spec = json::record<McpConfigArgs>(
        "McpConfigArgs", {json::required<&McpConfigArgs::target>("target"),
                          json::optional<&McpConfigArgs::native_agent_id>("nativeAgentId")});
    return spec;
}

// With the desktop's windows and events: the registration commands.
AgentAccessLifecycle with_app(const AgentCommandContext& c) {
    AgentAccessLifecycle context;
    context.session = c.session;
    context.agents = c.agents;
    context.agent_requests = c.agent_requests;
    context.trusted_agents = c.trusted_agents;
    context.app_handle = agent::AgentAppHandle{c.events, c.windows};
    return context;
}

// The request commands see no agents: approval does not consult the agent table.
AgentAccessLifecycle for_requests(const AgentCommandContext& c, bool with_trusted) {
    return AgentAccessLifecycle::for_request_state(
        c.session, c.agent_requests,
        with_trusted ? c.trusted_agents : std::make_shared<agent::TrustedAgents>());
}

// The management commands see no requests.
AgentAccessLifecycle for_management(const AgentCommandContext& c) {
    AgentAccessLifecycle context;
    context.session = c.session;
    context.agents = c.agents;
    context.trusted_agents = c.trusted_agents;
    return context;
}

// Shared by the three commands that answer with an AgentRequestResult: both approvals and the
// execution. An error is passed on with its text unchanged.
CommandResult execution_reply(std::expected<agent::AgentRequestResult, std::string> result) {
    if (!result) return std::unexpected(std::move(result.error()));
    return CommandAnswer(agent::result_value(*result));
}

// Used by the list commands, whose results are already JSON; the value is moved into the answer,
// not copied.
CommandResult json_answer(std::expected<nlohmann::json, std::string> value) {
    if (!value) return std::unexpected(std::move(value.error()));
    return CommandAnswer(std::move(*value));
}

}  // namespace

// Starts a registration and answers with the id that start_registration returns. Approval or
// denial comes in a later command, which builds a lifecycle of its own, so what must last between
// them has to be in the shared tables.
CommandResult start_agent_register_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<AgentNameArgs>(args, "start_agent_register_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    AgentAccessLifecycle context = with_app(c);
    // Replaces the shared request table that with_app filled in: this lifecycle works with an
    // empty table that is dropped with it, and pending requests are not visible to the
    // registration.
    context.agent_requests = std::make_shared<agent::AgentRequestTable>();
    auto id = context.start_registration(a->agent_name);
    if (!id) return std::unexpected(std::move(id.error()));
    return CommandAnswer(*id);
}

// Finishes a registration and hands over the new agent's id and token.
CommandResult approve_agent_register_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<RegisterIdArgs>(args, "approve_agent_register_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    auto approved = with_app(c).approve_registration(a->register_id);
    if (!approved) return std::unexpected(std::move(approved.error()));
    // Each value is dumped as a JSON string with quotes and escapes, so the pieces join into one
    // object: id a1 and token t1 give {"agent_id":"a1","agent_token":"t1"}.
    std::string text = R"({"agent_id":)" + nlohmann::json(approved->agent_id).dump() + R"(,"agent_token":)" +
                       nlohmann::json(approved->agent_token).dump() + "}";
    // Must come after the text is built, which still reads the token from this buffer. The text
    // itself is handled by share_and_wipe.
    kelvo_core::secret::wipe(approved->agent_token.data(), approved->agent_token.size());
    return CommandAnswer::written(kelvo_core::secret::share_and_wipe(text));
}

// Uses the same context as the approval, with the windows and events, so both ends of a
// registration see the same shared tables.
CommandResult deny_agent_register_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<RegisterIdArgs>(args, "deny_agent_register_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(with_app(c).deny_registration(a->register_id));
}

// The context is unused: the log is read without looking at the session, so this command itself
// does not ask for an unlocked vault.
CommandResult read_agent_audit_log_cmd(const AgentCommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<AuditLogArgs>(args, "read_agent_audit_log_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Made an array up front, so that an empty log is answered as [] and not as null.
    nlohmann::json lines = nlohmann::json::array();
    for (auto& line : agent::read_audit_log_tail(a->limit)) lines.push_back(std::move(line));
    return CommandAnswer(std::move(lines));
}

// The one request command that gets the shared trusted agents, because it alone can carry the
// user's wish to trust the agent from now on.
CommandResult approve_agent_request_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<ApproveRequestArgs>(args, "approve_agent_request_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return execution_reply(
        for_requests(c, true).approve_request(a->request_id, a->trust_agent.value_or(false)));
}

// Takes no trust choice. The lifecycle gets a fresh, empty set of trusted agents, so a change made
// to that set would vanish when the call ends.
CommandResult approve_agent_request_after_unlock_cmd(const AgentCommandContext& c,
                                                     const nlohmann::json& args) {
    auto a = dispatch::read_args<RequestIdArgs>(args, "approve_agent_request_after_unlock_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return execution_reply(for_requests(c, false).approve_request_after_unlock(a->request_id));
}

// Works on the shared request table, as approval does, but without the shared trusted agents,
// which a denial is not given.
CommandResult deny_agent_request_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<RequestIdArgs>(args, "deny_agent_request_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(for_requests(c, false).deny_request(a->request_id));
}

// Runs a request by its id alone; whether it has been approved is left to execute to judge from
// the shared request table.
CommandResult execute_approved_agent_request_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<RequestIdArgs>(args, "execute_approved_agent_request_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return execution_reply(for_requests(c, false).execute(a->request_id));
}

// The arguments are not read at all, so whatever the page sends along is ignored.
CommandResult list_agents_cmd(const AgentCommandContext& c, const nlohmann::json&) {
    return json_answer(for_management(c).list_agents());
}

CommandResult list_trusted_agents_cmd(const AgentCommandContext& c, const nlohmann::json&) {
    return json_answer(for_management(c).list_trusted_agents());
}

// Goes straight to the shared table without a lifecycle. The pointer is dereferenced unchecked, so
// the context must hold a trusted agents table.
CommandResult set_agent_trusted_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<SetTrustedArgs>(args, "set_agent_trusted_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(agent::set_agent_trusted(*c.trusted_agents, a->agent_id, a->trusted));
}

// The management lifecycle has the session, the agents and the trusted agents but no request table
// set, so revocation must not count on reaching pending requests through it.
CommandResult revoke_agent_cmd(const AgentCommandContext& c, const nlohmann::json& args) {
    auto a = dispatch::read_args<AgentIdArgs>(args, "revoke_agent_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(for_management(c).revoke_agent(a->agent_id));
}

// Depends on the arguments alone, not on the context. The text is shared and wiped in the same way
// as the reply that carries an agent token.
CommandResult generate_mcp_config_cmd(const AgentCommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<McpConfigArgs>(args, "generate_mcp_config_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    std::string text = agent::to_json_text(agent::bundle_for_mode(a->target, a->native_agent_id));
    return CommandAnswer::written(kelvo_core::secret::share_and_wipe(text));
}

// No id on disk is a normal state, not an error: the page then gets null.
CommandResult read_local_agent_id_cmd(const AgentCommandContext&, const nlohmann::json&) {
    const auto id = agent::read_local_agent_id_disk();
    return id ? CommandAnswer(*id) : CommandAnswer(nullptr);
}

}  // namespace kelvo_desktop::agent_cmds
