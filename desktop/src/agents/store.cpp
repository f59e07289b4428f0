/*
 * Persists agent state in files under the configuration directory: approved agents with their
 * tokens, trusted ids, an audit log with one JSON value per line, and the local agent's id and
 * token. File readers give an empty result when a file cannot be read or parsed, while the audit
 * reader also skips single broken lines. Writes of the registry, the trusted list and the audit
 * log drop their failures; the credential writers return theirs. A trust change updates the shared
 * set, then the file, then the audit log, all under the set's lock.
 */
#include "kelvo_desktop/agents/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <tuple>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_desktop/files/config_dir.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::agent {

namespace {

namespace json = kelvo_core::json;

// The largest file these readers take: far beyond any real registry, list or log tail.
constexpr std::size_t kMaxRegistryBytes = 16 * 1024 * 1024;
constexpr std::size_t kMaxAuditBytes = 256 * 1024 * 1024;
constexpr std::uint64_t kDefaultAuditTail = 50;

// One writer per file. The registry's is taken before the agent table's lock, so the snapshot
// written last is also the one collected last. The others are leaves: nothing is locked under them.
std::mutex g_registry_write;
// set_agent_trusted reaches this one while holding the trusted set's lock, so code running under
// it must not ask for that lock.
std::mutex g_trusted_write;
// Readers take it too, because the credentials are two files and checking the id before removing
// both has to be one step.
std::mutex g_credentials;

// The on-disk form of an approved agent. No status is stored: saving filters on Approved and
// loading sets it again.
struct PersistedAgentRecord {
    std::string agent_id;
    std::string agent_name;
    std::string agent_token;
    // Filled with the time of the save, the same for every record in one file; loading does not
    // carry it into the table.
    std::uint64_t approved_at = 0;
};
// The pointer is unnamed and unread, so only its type matters, to pick the overload. The static is
// built once, on the first call.
const json::RecordSpec& json_spec(const PersistedAgentRecord*) {
    static const json::RecordSpec spec = json::record<PersistedAgentRecord>(
        "PersistedAgentRecord",
        {json::required<&PersistedAgentRecord::agent_id>("agent_id"),
         json::required<&PersistedAgentRecord::agent_name>("agent_name"),
         json::required<&PersistedAgentRecord::agent_token>("agent_token"),
         json::required<&PersistedAgentRecord::approved_at>("approved_at")},
        false);
    return spec;
}

std::filesystem::path file_in_config(std::string_view name) {
    return bridge::config_dir() / name;
}

// Unreadable and invalid UTF-8 both become nullopt, so callers cannot tell a missing file from a
// damaged one.
std::optional<std::string> read_text(const std::filesystem::path& path, std::size_t max) {
    auto text = files::read_file(path, max);
    if (!text || !kelvo_core::text::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// Returns a view into the argument, which must outlive it; " a1\n" gives "a1", and blank text
// gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// Indent -1 keeps the value on one line, which the audit log depends on. The replace handler
// substitutes invalid UTF-8, where the default handler would throw.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void write_quietly(std::string_view name, std::string_view content) {
    (void)files::replace_private_file(file_in_config(name), content);
}

}  // namespace

std::string_view execution_status_text(AgentExecutionStatus status) noexcept {
    switch (status) {
        case AgentExecutionStatus::Success:
            return "success";
        case AgentExecutionStatus::Failed:
            return "failed";
        case AgentExecutionStatus::TimedOut:
            return "timed_out";
        case AgentExecutionStatus::OutputTruncated:
            return "output_truncated";
    }
    // Reached only by a value outside the enumerators. Leaving out a default label lets the
    // compiler warn when a new enumerator is not handled.
    return "failed";
}

std::string_view request_status_text(AgentRequestStatus status) noexcept {
    switch (status) {
        case AgentRequestStatus::Pending:
            return "pending";
        case AgentRequestStatus::Approved:
            return "approved";
        case AgentRequestStatus::Denied:
            return "denied";
        case AgentRequestStatus::Expired:
            return "expired";
        case AgentRequestStatus::Finished:
            return "finished";
    }
    return "pending";
}

// A clock before the epoch gives 0; a plain cast would wrap -1 to 18446744073709551615.
std::uint64_t unix_seconds() {
    const auto now = kelvo_core::time::now();
    return now.secs < 0 ? 0 : static_cast<std::uint64_t>(now.secs);
}

// Holds the fields common to audit events; callers add their own, as set_agent_trusted does with
// agent_id.
nlohmann::json audit_record(std::string_view action) {
    nlohmann::json record = nlohmann::json::object();
    record["action"] = action;
    record["ts"] = unix_seconds();
    return record;
}

void append_audit_event(const nlohmann::json& record) {
    // The newline is joined to the record first, so both go out in the same write_all call.
    const std::string line = dump(record) + "\n";
    const std::filesystem::path path = file_in_config(kAuditFile);
    // O_APPEND places each write at the current end of the file, without a mutex here. The mode
    // applies only when the file is created, hence the fchmod after the write for a file that
    // already existed.
    files::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return;
    (void)files::write_all(fd.get(), line);
    (void)::fchmod(fd.get(), 0600);
}

// Returns the newest records, oldest first.
std::vector<nlohmann::json> read_audit_log_tail(std::optional<std::uint64_t> limit) {
    std::vector<nlohmann::json> out;
    const auto text = read_text(file_in_config(kAuditFile), kMaxAuditBytes);
    if (!text) return out;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        // Without a newline, end is npos and substr takes all that is left, so an unterminated
        // last line is still parsed.
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (trim_ascii(line).empty()) continue;
        // With exceptions turned off, a broken line yields a discarded value and costs only
        // itself, not the rest of the log.
        nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
        if (!value.is_discarded()) out.push_back(std::move(value));
    }
    // Counts parsed records, not lines: with 120 of them and no limit, the first 70 are erased. A
    // limit of 0 returns nothing.
    const std::uint64_t keep = limit.value_or(kDefaultAuditTail);
    if (out.size() > keep) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(keep));
    return out;
}

// Copies the approved records under the table's lock, then sorts and writes with only the writer
// mutex held, so disk work does not block users of the table. If the table's lock fails, the file
// is left as it was.
void save_persisted_agents(AgentTable& agents) {
    const std::lock_guard writer(g_registry_write);
    std::vector<PersistedAgentRecord> records;
    {
        auto locked = agents.lock();
        if (!locked) return;
        const std::uint64_t now = unix_seconds();
        for (const auto& [key, record] : **locked) {
            // The id becomes the map key on load, so records without one would overwrite each
            // other there.
            if (record.status != AgentRecordStatus::Approved || record.agent_id.empty()) continue;
            records.push_back({record.agent_id, record.agent_name, record.agent_token, now});
        }
    }
    // Stable: records of equal names keep the table's order (the index breaks ties).
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Sorts indices rather than records: names "b", "a", "a" give the order 1, 2, 0.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return std::tie(records[a].agent_name, a) < std::tie(records[b].agent_name, b);
    });
    std::vector<PersistedAgentRecord> sorted;
    sorted.reserve(records.size());
    for (const std::size_t i : order) sorted.push_back(std::move(records[i]));
    records = std::move(sorted);
    std::string text = json::to_text(records);
    write_quietly(kRegistryFile, text);
    // This text holds every saved token in the clear, so it is overwritten before its memory is
    // released.
    kelvo_core::secret::wipe(text.data(), text.size());
    for (auto& r : records) kelvo_core::secret::wipe(r.agent_token.data(), r.agent_token.size());
}

// Rebuilds the table keyed by agent id. Creation times are not stored, so each record gets the
// caller's now.
std::map<std::string, AgentRecord> load_persisted_agents(Instant now) {
    std::map<std::string, AgentRecord> table;
    auto text = read_text(file_in_config(kRegistryFile), kMaxRegistryBytes);
    if (!text) return table;
    auto records = json::from_text<std::vector<PersistedAgentRecord>>(*text);
    // Wiped before the parse result is checked, so a malformed file's text is cleared too.
    kelvo_core::secret::wipe(text->data(), text->size());
    if (!records) return table;
    for (auto& r : *records) {
        AgentRecord record;
        // Copied, not moved, because r.agent_id is still needed as the key below. If an id occurs
        // twice, the later record wins.
        record.agent_id = r.agent_id;
        record.agent_name = std::move(r.agent_name);
        record.agent_token = std::move(r.agent_token);
        record.created_at = now;
        record.status = AgentRecordStatus::Approved;
        table.insert_or_assign(std::move(r.agent_id), std::move(record));
    }
    return table;
}

std::set<std::string> load_trusted_agents() {
    std::set<std::string> trusted;
    const auto text = read_text(file_in_config(kTrustedFile), kMaxRegistryBytes);
    if (!text) return trusted;
    auto ids = json::from_text<std::vector<std::string>>(*text);
    if (!ids) return trusted;
    trusted.insert(ids->begin(), ids->end());
    // Applies the rule of set_agent_trusted to what was on disk as well, and rewrites the file at
    // once so the id does not return on the next load.
    if (trusted.erase(std::string(kMcpSessionId)) > 0) save_trusted_agents_to_disk(trusted);
    return trusted;
}

void save_trusted_agents_to_disk(const std::set<std::string>& trusted) {
    // A std::set iterates in ascending byte order already.
    const std::vector<std::string> ids(trusted.begin(), trusted.end());
    const std::lock_guard writer(g_trusted_write);
    write_quietly(kTrustedFile, json::to_text(ids));
}

// Fails closed: the MCP session id is refused whatever the set holds, and a failed lock counts as
// not trusted.
bool is_agent_trusted(TrustedAgents& trusted, std::string_view agent_id) {
    if (agent_id == kMcpSessionId) return false;
    auto locked = trusted.lock();
    if (!locked) return false;
    return (*locked)->contains(std::string(agent_id));
}

std::expected<void, std::string> set_agent_trusted(TrustedAgents& trusted, std::string_view agent_id,
                                                   bool is_trusted) {
    // Only enabling is refused; revoking this id goes through and simply erases it if present.
    if (is_trusted && agent_id == kMcpSessionId) return std::unexpected(std::string(kMcpTrustRefused));
    auto locked = trusted.lock();
    if (!locked) return std::unexpected(std::string(kPoisonedLock));
    auto& set = **locked;
    if (is_trusted) {
        set.emplace(agent_id);
    } else {
        set.erase(std::string(agent_id));
    }
    // Saved while the set is still locked, so the files follow the order of the changes. The save
    // and the audit event happen even if the set did not change.
    save_trusted_agents_to_disk(set);
    auto record = audit_record(is_trusted ? "agent_trust_enabled" : "agent_trust_revoked");
    record["agent_id"] = agent_id;
    append_audit_event(record);
    return {};
}

// ---- Local agent credentials -------------------------------------------------------------------

std::expected<void, std::string> write_secret_file_0600(const std::filesystem::path& path,
                                                        std::string_view bytes) {
    (void)files::create_private_dirs(path.parent_path());
    // The result of making the directory is ignored; only this write decides what the caller is
    // told.
    auto written = files::replace_private_file(path, bytes);
    if (!written) return std::unexpected("failed to write " + path.string() + ": " + written.error());
    return {};
}

std::expected<void, std::string> save_agent_credentials_disk(std::string_view agent_id,
                                                             std::string_view agent_token) {
    const std::lock_guard lock(g_credentials);
    const std::filesystem::path dir = bridge::config_dir();
    // The id goes first, and its failure ends the call before the token file is touched.
    if (auto id = write_secret_file_0600(dir / kAgentIdFile, trim_ascii(agent_id)); !id) return id;
    return write_secret_file_0600(dir / kAgentTokenFile, trim_ascii(agent_token));
}

namespace {

// The caller must hold g_credentials. The mutex is not recursive, so code already holding it uses
// this and not read_local_agent_id_disk.
std::optional<std::string> read_local_agent_id_locked() {
    const auto text = read_text(file_in_config(kAgentIdFile), 64 * 1024);
    if (!text) return std::nullopt;
    const std::string_view id = trim_ascii(*text);
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// The token goes first: if the id's removal fails, the remaining id still lets
// clear_local_agent_credentials_if match and try again. Files already absent are no error.
void clear_local_agent_credentials_locked() {
    const std::filesystem::path dir = bridge::config_dir();
    (void)::unlink((dir / kAgentTokenFile).c_str());
    (void)::unlink((dir / kAgentIdFile).c_str());
}

}  // namespace

std::optional<std::string> read_local_agent_id_disk() {
    const std::lock_guard lock(g_credentials);
    return read_local_agent_id_locked();
}

void clear_local_agent_credentials_disk() {
    const std::lock_guard lock(g_credentials);
    clear_local_agent_credentials_locked();
}

void clear_local_agent_credentials_if(std::string_view agent_id) {
    const std::lock_guard lock(g_credentials);
    // A missing id compares unequal to any argument, even an empty one, so nothing is removed
    // then.
    if (read_local_agent_id_locked() == agent_id) clear_local_agent_credentials_locked();
}

}  // namespace kelvo_desktop::agent
