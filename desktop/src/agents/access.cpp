/*
 * Carries an agent from registration request through approval or denial to revocation, and
 * resolves a presented token to the agent holding it. All of this works on one locked table keyed
 * by registration id: a request adds a pending record, approval gives it an agent id and token,
 * the requester polls for the outcome with its registration id, and denial or revocation erases
 * the record. A lock that cannot be taken becomes an error, an empty answer or an "expired"
 * status, depending on the method. The table is saved only after the block holding its lock has
 * ended.
 */
#include "kelvo_desktop/agents/access.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <set>
#include <utility>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "kelvo_desktop/session/event_table.hpp"

namespace kelvo_desktop::agent {

namespace {

vault_session::state::Instant now() {
    return vault_session::state::monotonic_now();
}

// Takes the same time wherever the texts first differ; a length difference may end it early.
bool tokens_equal(std::string_view presented, std::string_view stored) noexcept {
    // Tokens made by random_token all have 64 characters, so leaving early here reveals nothing
    // about their content.
    if (presented.size() != stored.size()) return false;
    // Collects every differing bit: equal bytes XOR to 0, while 'a' (0x61) against 'c' (0x63)
    // leaves 0x02, which later equal bytes cannot clear.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i] ^ stored[i]);
    return diff == 0;
}

// The pointer is borrowed from the handle, so it must not be kept beyond the call it is passed to.
EventSink* events_of(const std::optional<AgentAppHandle>& app) {
    return app ? app->events.get() : nullptr;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High half first, so 0x3a becomes "3a" and each byte gives exactly two digits, leading
        // zero included.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// 32 random bytes written as 64 hex digits. Registration ids, agent ids and agent tokens all come
// from here.
std::string random_token() {
    std::array<std::uint8_t, 32> bytes{};
    kelvo_core::crypto::random_bytes(bytes);
    std::string token = hex_encode(bytes);
    // The hex text is already built, so the raw bytes are cleared rather than left behind on the
    // stack.
    kelvo_core::secret::wipe(bytes.data(), bytes.size());
    return token;
}

// Fills in only the three shared parts given; the other members keep their defaults.
AgentAccessLifecycle AgentAccessLifecycle::for_request_state(vault_session::state::SharedSession session,
                                                             SharedAgentRequestTable requests,
                                                             SharedTrustedAgents trusted) {
    AgentAccessLifecycle context;
    context.session = std::move(session);
    context.agent_requests = std::move(requests);
    context.trusted_agents = std::move(trusted);
    return context;
}

std::optional<std::string> AgentAccessLifecycle::agent_id_for_token(std::string_view token) const {
    auto locked = agents->lock();
    // A pending record has no token assigned yet, so an empty text must not reach the comparison.
    if (!locked || token.empty()) return std::nullopt;
    std::optional<std::string> found;
    // Every record is compared, so the time taken says nothing about which one matched.
    for (const auto& [key, record] : **locked) {
        // The comparison stands left of the && so that it also runs for records that are not
        // approved; swapping the operands would skip it for them.
        const bool match =
            tokens_equal(token, record.agent_token) && record.status == AgentRecordStatus::Approved;
        if (match && !found) found = record.agent_id;
    }
    return found;
}

std::expected<std::string, std::string> AgentAccessLifecycle::agent_name_for_token(
    std::string_view token, std::string_view agent_id) const {
    // This lookup takes and releases the table lock itself, so it must finish before the lock is
    // taken below. An agent revoked between the two steps ends in kUnknownAgent.
    const auto holder = agent_id_for_token(token);
    if (!holder) return std::unexpected(std::string(kInvalidAgentToken));
    if (*holder != agent_id) return std::unexpected(std::string(kAgentIdMismatch));
    auto locked = agents->lock();
    if (!locked) return std::unexpected(std::string(kPoisonedLock));
    for (const auto& [key, record] : **locked) {
        if (record.status == AgentRecordStatus::Approved && record.agent_id == agent_id)
            return record.agent_name;
    }
    return std::unexpected(std::string(kUnknownAgent));
}

// ---- Registration ------------------------------------------------------------------------------

std::expected<std::string, std::string> AgentAccessLifecycle::start_registration(
    std::string_view agent_name) const {
    // The trimmed name is what gets stored, announced and audited: "  Bot " becomes "Bot", and a
    // name of white space alone is refused before any record exists.
    const std::string name(kelvo_core::text::trim_unicode_whitespace(agent_name));
    if (name.empty()) return std::unexpected(std::string(kAgentNameRequired));
    const std::string register_id = random_token();
    {
        auto locked = agents->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        AgentRecord record;
        record.agent_name = name;
        record.created_at = now();
        record.status = AgentRecordStatus::Pending;
        // Without this flag registration_status answers "expired" even for a record that is in the
        // table.
        record.registered_this_run = true;
        (**locked).insert_or_assign(register_id, std::move(record));
    }
    // The lock is already released here, so the event and the window request run without holding
    // up other users of the table. With no application handle the request still stands and is
    // audited, but is not announced.
    if (app_handle) {
        event_table::emit_agent_register_request(app_handle->events.get(),
                                                 {register_id, name, unix_seconds()});
        if (app_handle->windows) app_handle->windows->present_main_window();
    }
    auto audit = audit_record("agent_register_requested");
    audit["agent_name"] = name;
    audit["register_id"] = register_id;
    append_audit_event(audit);
    return register_id;
}

nlohmann::json AgentAccessLifecycle::registration_status(std::string_view register_id) const {
    nlohmann::json reply = nlohmann::json::object();
    // The reply starts as "expired" with a null token, so a poisoned lock, an unknown id, a record
    // not registered in this run and a closed window all look the same to the caller.
    reply["agent_token"] = nullptr;
    reply["status"] = "expired";
    auto locked = agents->lock();
    if (!locked) return reply;
    const auto it = (**locked).find(std::string(register_id));
    if (it == (**locked).end() || !it->second.registered_this_run) return reply;
    const AgentRecord& record = it->second;
    // The window counts from the request, and approving an existing record does not restart it. An
    // approved token can therefore be collected here only while that window lasts.
    if (outside_window(record.created_at, now())) return reply;
    if (record.status == AgentRecordStatus::Pending) {
        reply["status"] = "pending";
    } else {
        reply["agent_id"] = record.agent_id;
        reply["agent_token"] = record.agent_token;
        reply["status"] = "approved";
    }
    return reply;
}

std::expected<ApprovedAgent, std::string> AgentAccessLifecycle::approve_registration(
    std::string_view register_id) const {
    ApprovedAgent approved;
    std::string name;
    {
        auto locked = agents->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        approved.agent_token = random_token();
        approved.agent_id = random_token();
        auto [it, inserted] = (**locked).try_emplace(std::string(register_id));
        AgentRecord& record = it->second;
        if (inserted) {
            // Only a record created by this call needs a name: an agent id starting "3fa91c" gives
            // "agent-3fa91c". An existing record keeps its requested name and creation time.
            record.agent_name = "agent-" + approved.agent_id.substr(0, 6);
            record.created_at = now();
            record.registered_this_run = true;
        }
        record.agent_id = approved.agent_id;
        record.agent_token = approved.agent_token;
        record.status = AgentRecordStatus::Approved;
        // Copied while the lock is held, because the reference into the table must not be used
        // after the block ends.
        name = record.agent_name;
    }
    save_persisted_agents(*agents);
    auto audit = audit_record("agent_register_approved");
    audit["agent_id"] = approved.agent_id;
    audit["agent_name"] = name;
    audit["register_id"] = register_id;
    append_audit_event(audit);
    // The record is already approved in the table by now; a failure here returns the error and
    // skips the resolved event.
    if (auto saved = save_agent_credentials_disk(approved.agent_id, approved.agent_token); !saved)
        return std::unexpected(std::move(saved.error()));
    event_table::emit_agent_register_resolved(events_of(app_handle), register_id, approved.agent_id);
    return approved;
}

std::expected<void, std::string> AgentAccessLifecycle::deny_registration(std::string_view register_id) const {
    bool was_approved = false;
    {
        auto locked = agents->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        const auto it = (**locked).find(std::string(register_id));
        if (it != (**locked).end()) {
            was_approved = it->second.status == AgentRecordStatus::Approved;
            (**locked).erase(it);
        }
        auto audit = audit_record("agent_register_denied");
        audit["register_id"] = register_id;
        append_audit_event(audit);
    }
    // An approved agent denied afterwards must not come back from the registry at the next start.
    if (was_approved) save_persisted_agents(*agents);
    // No agent id marks a denial, where approval passes the new id. An unknown registration id
    // also gets this far and counts as success.
    event_table::emit_agent_register_resolved(events_of(app_handle), register_id, std::nullopt);
    return {};
}

// ---- Management --------------------------------------------------------------------------------

std::expected<nlohmann::json, std::string> AgentAccessLifecycle::list_agents() const {
    auto locked = agents->lock();
    if (!locked) return std::unexpected(std::string(kPoisonedLock));
    nlohmann::json items = nlohmann::json::array();
    const std::uint64_t listed_at = unix_seconds();
    for (const auto& [key, record] : **locked) {
        // Pending records have no agent id to list yet.
        if (record.status != AgentRecordStatus::Approved) continue;
        items.push_back(
            {{"agent_id", record.agent_id}, {"agent_name", record.agent_name}, {"created_at", listed_at}});
    }
    return items;
}

std::expected<nlohmann::json, std::string> AgentAccessLifecycle::list_trusted_agents() const {
    auto locked = agents->lock();
    if (!locked) return std::unexpected(std::string(kPoisonedLock));
    std::vector<std::string> ids;
    {
        // Taken while the agents lock is held, so code needing both must keep this order or risk a
        // deadlock. A failure here gives an empty list, not an error.
        auto trusted = trusted_agents->lock();
        if (!trusted) return nlohmann::json::array();
        ids.assign((*trusted)->begin(), (*trusted)->end());
    }
    std::ranges::sort(ids);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& id : ids) {
        // The id itself stands in as the name when no approved record carries it.
        std::string name = id;
        for (const auto& [key, record] : **locked) {
            if (record.status == AgentRecordStatus::Approved && record.agent_id == id) {
                name = record.agent_name;
                break;
            }
        }
        items.push_back({{"agent_id", id}, {"agent_name", std::move(name)}});
    }
    return items;
}

std::expected<void, std::string> AgentAccessLifecycle::revoke_agent(std::string_view agent_id) const {
    std::size_t removed = 0;
    // Pending registrations carry an empty id: an empty id names no agent.
    if (agent_id.empty()) return std::unexpected(std::string(kAgentNotFound));
    {
        auto locked = agents->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        // Matches on the agent id, not the table key, and removes every record carrying it.
        removed = std::erase_if(**locked, [&](const auto& item) { return item.second.agent_id == agent_id; });
    }
    if (removed == 0) return std::unexpected(std::string(kAgentNotFound) + std::string(agent_id));
    (void)set_agent_trusted(*trusted_agents, agent_id, false);
    // Reached only when a record was removed, and after the lock is released, so the saved
    // registry no longer contains the agent.
    save_persisted_agents(*agents);
    clear_local_agent_credentials_if(agent_id);
    auto audit = audit_record("agent_revoked");
    audit["agent_id"] = agent_id;
    append_audit_event(audit);
    return {};
}

}  // namespace kelvo_desktop::agent
