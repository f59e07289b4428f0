/*
 * Turns session happenings into named events for an EventSink. The emit functions are noexcept and
 * drop failures, so the operation that reports something carries on whether or not the event
 * arrived. Events with a payload build it inside guarded, and the payload functions themselves may
 * throw.
 */
#include "kelvo_desktop/session/event_table.hpp"

#include <utility>

#include "kelvo_core/json.hpp"

namespace kelvo_desktop::event_table {

void emit_vault_unlocked(EventSink* sink) noexcept {
    emit_ignoring_failure(sink, kVaultUnlocked);
}
void emit_vault_locked(EventSink* sink) noexcept {
    emit_ignoring_failure(sink, kVaultLocked);
}
void emit_vault_synced(EventSink* sink) noexcept {
    emit_ignoring_failure(sink, kVaultSynced);
}
void emit_unlock_focus(EventSink* sink) noexcept {
    emit_ignoring_failure(sink, kUnlockFocus);
}

std::string_view sync_status_text(SyncStatus status) noexcept {
    switch (status) {
        case SyncStatus::Syncing:
            return "syncing";
        case SyncStatus::Synced:
            return "synced";
        case SyncStatus::Offline:
            return "offline";
    }
    // Reached only by a value outside the enumerators, which is reported as offline.
    return "offline";
}

// Building a payload allocates; an emitter that cannot build it sends nothing.
template <class F>
void guarded(F&& body) noexcept {
    // Without this catch, a failed allocation would leave a noexcept function and end the process
    // through std::terminate.
    try {
        std::forward<F>(body)();
    } catch (...) {
        // Dropped on purpose: a failed event must not end the operation that sent it.
    }
}

void emit_sync_status(EventSink* sink, SyncStatus status) noexcept {
    guarded([&] { emit_ignoring_failure(sink, kSyncStatus, std::string(sync_status_text(status))); });
}

void emit_sync_error(EventSink* sink, std::string_view error) noexcept {
    guarded([&] { emit_ignoring_failure(sink, kSyncError, std::string(error)); });
}

void emit_pairing_request(EventSink* sink, std::string_view pairing_id, std::string_view origin) noexcept {
    guarded([&] {
        emit_ignoring_failure(sink, kPairingRequest,
                              {{"origin", std::string(origin)}, {"pairing_id", std::string(pairing_id)}});
    });
}

// Written by hand to fix the key order as register_id, agent_name, created_at; a default nlohmann
// object would sort the keys by name.
std::string agent_register_request_text(const AgentRegisterRequest& event) {
    namespace json = kelvo_core::json;
    std::string out = "{\"register_id\":";
    json::write_string(out, event.register_id);
    out += ",\"agent_name\":";
    json::write_string(out, event.agent_name);
    out += ",\"created_at\":";
    out += std::to_string(event.created_at);
    out += '}';
    return out;
}

void emit_agent_register_request(EventSink* sink, const AgentRegisterRequest& event) noexcept {
    guarded([&] {
        // The text is built only when there is a sink, and inside guarded because building it can
        // throw.
        if (sink != nullptr) (void)sink->emit_text(kAgentRegisterRequest, agent_register_request_text(event));
    });
}

nlohmann::json agent_register_resolved_payload(std::string_view register_id,
                                               const std::optional<std::string>& approved_agent_id) {
    // Approval is derived from the presence of an agent id. With "a7" the payload has approved
    // true and agent_id "a7"; with nullopt approved is false and the agent_id key is left out, not
    // null.
    nlohmann::json payload = {{"approved", approved_agent_id.has_value()},
                              {"register_id", std::string(register_id)}};
    if (approved_agent_id) payload["agent_id"] = *approved_agent_id;
    return payload;
}

void emit_agent_register_resolved(EventSink* sink, std::string_view register_id,
                                  const std::optional<std::string>& approved_agent_id) noexcept {
    guarded([&] {
        emit_ignoring_failure(sink, kAgentRegisterResolved,
                              agent_register_resolved_payload(register_id, approved_agent_id));
    });
}

nlohmann::json agent_request_payload(const AgentRequestEvent& event) {
    // Here an absent value becomes null, so a reader finds the same keys in every request.
    auto optional_text = [](const std::optional<std::string>& v) -> nlohmann::json {
        return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
    };
    // Starts as an explicit object, since a default json value is null and a request without
    // references would then send null instead of {}.
    nlohmann::json env_refs = nlohmann::json::object();
    for (const auto& [name, ref] : event.env_refs) env_refs[name] = optional_text(ref);
    return {
        {"agent_id", event.agent_id},
        {"agent_name", event.agent_name},
        {"args", event.args},
        {"command", event.command},
        {"created_at", event.created_at},
        {"cwd", optional_text(event.cwd)},
        {"domain", optional_text(event.domain)},
        {"entry_ref", optional_text(event.entry_ref)},
        {"env_keys", event.env_keys},
        {"env_refs", std::move(env_refs)},
        {"request_id", event.request_id},
    };
}

void emit_agent_request(EventSink* sink, const AgentRequestEvent& event, bool vault_locked) noexcept {
    guarded([&] {
        // The lock state changes only the event name; the payload is the same. The caller supplies
        // that state, as the session is not consulted here.
        emit_ignoring_failure(sink, vault_locked ? kAgentUnlockRequest : kAgentRequest,
                              agent_request_payload(event));
    });
}

}  // namespace kelvo_desktop::event_table
