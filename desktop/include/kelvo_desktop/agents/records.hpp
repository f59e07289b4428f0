#pragma once
// The in-memory records of local agents and their requests, and the shared tables that hold them
// for the whole run. Start-up creates the tables once; the bridge and the front-end commands lock
// the same instances. Lock order: the session, then the agent table, then the request table, then
// the trusted set.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/session/poison_mutex.hpp"

namespace kelvo_desktop::agent {

using Instant = std::chrono::steady_clock::time_point;

enum class AgentRecordStatus { Pending, Approved };

struct AgentRecord {
    std::string agent_id;  // empty while pending
    std::string agent_name;
    std::string agent_token;  // empty while pending
    Instant created_at{};     // measures the approval window only
    AgentRecordStatus status = AgentRecordStatus::Pending;
    // Made by a registration (or an approval) of this run: only those are answered on the
    // registration status route; agents loaded from the registry never hand out their token there.
    bool registered_this_run = false;
};

// The approval window of registrations and requests: an age of exactly 120 s is still inside.
inline constexpr std::chrono::seconds kApprovalWindow{120};
inline bool outside_window(Instant created_at, Instant now) {
    return now - created_at > kApprovalWindow;
}

// How a command run ended.
enum class AgentExecutionStatus { Success, Failed, TimedOut, OutputTruncated };
// "success", "failed", "timed_out", "output_truncated".
std::string_view execution_status_text(AgentExecutionStatus status) noexcept;

struct AgentRequestResult {
    std::optional<std::int32_t> exit_code;  // absent when the child ended without one
    std::string stdout_text;
    std::string stderr_text;
    AgentExecutionStatus status = AgentExecutionStatus::Failed;
    bool operator==(const AgentRequestResult&) const = default;
};

enum class AgentRequestStatus { Pending, Approved, Denied, Expired, Finished };
// "pending", "approved", "denied", "expired", "finished".
std::string_view request_status_text(AgentRequestStatus status) noexcept;

struct AgentRequest {
    std::string request_id;
    std::string agent_id;
    std::string agent_name;
    std::optional<std::string> entry_ref;
    std::optional<std::string> domain;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    std::map<std::string, std::string> extra_env;
    std::optional<AgentRequestResult> result;  // once the run's result is stored
    Instant created_at{};
    bool awaiting_unlock = false;
    AgentRequestStatus status = AgentRequestStatus::Pending;
};

// Keyed by register id while pending, by agent id once approved.
using AgentTable = PoisonMutex<std::map<std::string, AgentRecord>>;
using AgentRequestTable = PoisonMutex<std::map<std::string, AgentRequest>>;
using TrustedAgents = PoisonMutex<std::set<std::string>>;

using SharedAgentTable = std::shared_ptr<AgentTable>;
using SharedAgentRequestTable = std::shared_ptr<AgentRequestTable>;
using SharedTrustedAgents = std::shared_ptr<TrustedAgents>;

}  // namespace kelvo_desktop::agent
