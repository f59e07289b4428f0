#pragma once
// The agent-access context and its operations: registration of agents and its approval, request
// submission and status, the user's approval and denial, and the listing, trust and revocation of
// agents. The bridge's routes and the front-end commands share these operations and the same
// tables. Lock order: the session, the agent table, the request table, the trusted set.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/agents/records.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/shell/windows.hpp"

namespace kelvo_desktop::agent {

inline constexpr std::string_view kAgentNameRequired = "agent name is required";
inline constexpr std::string_view kInvalidAgentToken = "invalid agent token";
inline constexpr std::string_view kAgentIdMismatch = "agent_id does not match bearer token";
inline constexpr std::string_view kUnknownAgent = "unknown agent_id; register first";
inline constexpr std::string_view kUnlockPending = "another credential unlock request is pending";
inline constexpr std::string_view kVaultLocked = "vault is locked";
inline constexpr std::string_view kRequestNotFound = "request not found";
inline constexpr std::string_view kRequestExpired = "request expired";
inline constexpr std::string_view kRequestAlreadyDenied = "request already denied";
inline constexpr std::string_view kNotAwaitingUnlock = "request is not awaiting unlock";
inline constexpr std::string_view kRequestRunning = "request is already running";
inline constexpr std::string_view kAgentNotFound = "agent not found: ";

// Events to the windows and window control; either may be absent.
struct AgentAppHandle {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<windows::WindowControl> windows;
};

class AgentAccessLifecycle;

// Runs one approved request and stores its result in the request table (the request becomes
// Finished): by default the approved command really runs (agents/run.hpp); a test installs a
// stand-in, and installing none again restores the default.
using RequestRunner = std::function<std::expected<AgentRequestResult, std::string>(
    const AgentAccessLifecycle& context, std::string_view request_id)>;
void install_request_runner(RequestRunner runner);

// What an agent asks for (the body of its request).
struct AgentRequestBody {
    std::optional<std::string> entry_ref;
    std::optional<std::string> domain;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> extra_env;
};

// Nothing when every extra variable may be set in a run; else why not. Loader variables (any
// name beginning "LD_") would let the request run code of its choosing inside the approved
// program; names that cannot be environment names are refused too.
std::optional<std::string> extra_env_refusal(const std::map<std::string, std::string>& extra_env);

// A refusal of a bridge operation: its status and message.
struct HttpRefusal {
    int status = 400;
    std::string error;
};

struct RequestStatusReply {
    std::string status;
    std::optional<AgentRequestResult> result;
    std::optional<std::string> approved_command;
};
// {"status","result","approved_command"} in this order; the result's keys exit_code, stdout,
// stderr, status.
std::string status_reply_text(const RequestStatusReply& reply);
// The result as a JSON value (keys in ascending order), as the commands and MCP routes answer it.
nlohmann::json result_value(const AgentRequestResult& result);

struct ApprovedAgent {
    std::string agent_id;
    std::string agent_token;
};

enum class ApprovalRefusal { AlreadyDenied, RequestNotFound, RequestExpired, VaultLocked };

// The context of one agent operation: shared handles only, nothing copied. Tables a command does
// not use are new empty ones.
class AgentAccessLifecycle {
   public:
    vault_session::state::SharedSession session;
    SharedAgentTable agents = std::make_shared<AgentTable>();
    SharedAgentRequestTable agent_requests = std::make_shared<AgentRequestTable>();
    SharedTrustedAgents trusted_agents = std::make_shared<TrustedAgents>();
    std::optional<AgentAppHandle> app_handle;
    // Replaces the installed runner for this context (tests).
    RequestRunner runner;

    static AgentAccessLifecycle for_request_state(vault_session::state::SharedSession session,
                                                  SharedAgentRequestTable requests,
                                                  SharedTrustedAgents trusted);

    // The name of the approved agent that holds `token` and claims `agent_id`.
    std::expected<std::string, std::string> agent_name_for_token(std::string_view token,
                                                                 std::string_view agent_id) const;
    // The approved agent holding `token`, if any (constant-time comparisons).
    std::optional<std::string> agent_id_for_token(std::string_view token) const;

    // ---- Registration
    std::expected<std::string, std::string> start_registration(std::string_view agent_name) const;
    // {"agent_token": null, "status": "pending"|"expired"} or {"agent_id","agent_token","status":"approved"}.
    nlohmann::json registration_status(std::string_view register_id) const;
    std::expected<ApprovedAgent, std::string> approve_registration(std::string_view register_id) const;
    std::expected<void, std::string> deny_registration(std::string_view register_id) const;

    // ---- Requests
    // The new request's id. `audit_extra` keys are added to the submission's audit record.
    std::expected<std::string, HttpRefusal> submit_request(std::string_view agent_id,
                                                           std::string_view agent_name, AgentRequestBody body,
                                                           std::string_view action,
                                                           const nlohmann::json& audit_extra = {}) const;
    RequestStatusReply request_status(std::string_view request_id) const;
    // Runs an approved request through the runner; a second run of a request while one runs is
    // refused.
    std::expected<AgentRequestResult, std::string> execute(std::string_view request_id) const;

    // The user's decisions.
    std::expected<AgentRequestResult, std::string> approve_request(std::string_view request_id,
                                                                   bool trust_agent) const;
    std::expected<AgentRequestResult, std::string> approve_request_after_unlock(
        std::string_view request_id) const;
    std::expected<void, std::string> deny_request(std::string_view request_id) const;

    // ---- Management
    // [{"agent_id","agent_name","created_at"}] of the approved agents.
    std::expected<nlohmann::json, std::string> list_agents() const;
    // [{"agent_id","agent_name"}] sorted by id.
    std::expected<nlohmann::json, std::string> list_trusted_agents() const;
    std::expected<void, std::string> revoke_agent(std::string_view agent_id) const;
};

// The shared approval step: `unlocked` is read by the caller under the session lock it holds.
std::expected<AgentRequest, ApprovalRefusal> approve_agent_request(AgentRequestTable& requests, bool unlocked,
                                                                   std::string_view request_id);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string random_token();
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace kelvo_desktop::agent
