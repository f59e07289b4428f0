#pragma once
// The agent component's files in the configuration directory: the registry of approved agents,
// the trusted-agent list, the audit log, and the local agent credentials that a locally
// installed MCP server reads. Registry, trusted list and credentials are replaced whole through
// an owner-only temporary file and a rename, one writer at a time per file, so a crash or two
// concurrent saves never leave half a file or an older snapshot on top of a newer one. Write
// failures never fail the operation that caused them (except the credentials, whose caller
// reports them).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/agents/records.hpp"

namespace kelvo_desktop::agent {

inline constexpr std::string_view kRegistryFile = "agents-registry.json";
inline constexpr std::string_view kTrustedFile = "trusted-agents.json";
inline constexpr std::string_view kAuditFile = "agent-audit.log";
inline constexpr std::string_view kAgentIdFile = "agent-id";
inline constexpr std::string_view kAgentTokenFile = "agent-token";

// The one identity of every request filed through the MCP routes; it is never trusted.
inline constexpr std::string_view kMcpSessionId = "mcp-session";
inline constexpr std::string_view kMcpAgentName = "AI Agent (MCP)";
inline constexpr std::string_view kMcpTrustRefused =
    "the MCP session cannot be marked as trusted; approve each credential request";
inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// Wall-clock seconds since the Unix epoch (0 before it), for "ts" and listings.
std::uint64_t unix_seconds();

// An audit record with its "action" and "ts"; callers add the action's own keys.
nlohmann::json audit_record(std::string_view action);
// Appends the record as one compact line (keys in ascending order) to the audit log, created
// owner-only. Never fails.
void append_audit_event(const nlohmann::json& record);
// The last `limit` (default 50) parseable lines of the audit log, oldest first; blank and
// unreadable lines are skipped; a missing log gives none.
std::vector<nlohmann::json> read_audit_log_tail(std::optional<std::uint64_t> limit);

// Rewrites the registry from the table's approved records (sorted by name, bytewise). A poisoned
// table is not written out: the file keeps the last whole snapshot.
void save_persisted_agents(AgentTable& agents);
// The approved agents of the registry, keyed by agent id, created at `now`. A missing or damaged
// registry gives an empty table (one bad record discards the file).
std::map<std::string, AgentRecord> load_persisted_agents(Instant now);

// The trusted list, without "mcp-session" (a list that held it is rewritten without it).
std::set<std::string> load_trusted_agents();
// Rewrites the trusted list from the set the caller holds (sorted bytewise).
void save_trusted_agents_to_disk(const std::set<std::string>& trusted);
bool is_agent_trusted(TrustedAgents& trusted, std::string_view agent_id);
// Adds or removes the id, rewrites the list and audits the change, all under the set's lock.
std::expected<void, std::string> set_agent_trusted(TrustedAgents& trusted, std::string_view agent_id,
                                                   bool is_trusted);

// ---- Local agent credentials -------------------------------------------------------------------

// Replaces `path` with `bytes`, owner-only; "failed to write <path>: <reason>".
std::expected<void, std::string> write_secret_file_0600(const std::filesystem::path& path,
                                                        std::string_view bytes);
// Writes the trimmed id to "agent-id", then the trimmed token to "agent-token".
std::expected<void, std::string> save_agent_credentials_disk(std::string_view agent_id,
                                                             std::string_view agent_token);
// The trimmed content of "agent-id"; none when missing, unreadable or blank.
std::optional<std::string> read_local_agent_id_disk();
// Deletes "agent-token", then "agent-id"; failures are ignored.
void clear_local_agent_credentials_disk();
// Deletes both files when "agent-id" names `agent_id`; the compare and the delete run under the
// same lock as the writes, so a concurrent approval's new files are never deleted by mistake.
void clear_local_agent_credentials_if(std::string_view agent_id);

}  // namespace kelvo_desktop::agent
