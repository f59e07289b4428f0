#pragma once
// The in-memory records of local agents and their requests, and the shared tables that hold them
// for the whole run. Start-up creates the tables once; the bridge and the front-end commands lock
// the same instances. Lock order: the session, then the agent table, then the request table, then
// the trusted set.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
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
};

enum class AgentRequestStatus { Pending, Approved, Denied, Expired, Finished };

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
