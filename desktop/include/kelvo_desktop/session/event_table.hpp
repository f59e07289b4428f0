#pragma once
// The 11 events the native side sends to every window, with their payload shapes.
// Emitters ignore a failure to emit: no operation fails because a window is gone or
// nobody listens.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/session/events.hpp"

namespace kelvo_desktop::event_table {

inline constexpr std::string_view kVaultUnlocked = "vault-unlocked";
inline constexpr std::string_view kVaultLocked = kEventVaultLocked;
inline constexpr std::string_view kVaultSynced = "vault-synced";
inline constexpr std::string_view kSyncStatus = "sync-status";
inline constexpr std::string_view kSyncError = "sync-error";
inline constexpr std::string_view kPairingRequest = "pairing-request";
inline constexpr std::string_view kAgentRegisterRequest = "agent-register-request";
inline constexpr std::string_view kAgentRegisterResolved = "agent-register-resolved";
inline constexpr std::string_view kAgentRequest = "agent-request";
inline constexpr std::string_view kAgentUnlockRequest = "agent-unlock-request";
inline constexpr std::string_view kUnlockFocus = "unlock-focus";

inline constexpr std::array<std::string_view, 11> kEventNames = {
    kVaultUnlocked, kVaultLocked,        kVaultSynced,          kSyncStatus,
    kSyncError,     kPairingRequest,     kAgentRegisterRequest, kAgentRegisterResolved,
    kAgentRequest,  kAgentUnlockRequest, kUnlockFocus,
};

// ---- Events without a payload (JSON null) ----------------------------------------------------

void emit_vault_unlocked(EventSink* sink) noexcept;
void emit_vault_locked(EventSink* sink) noexcept;
void emit_vault_synced(EventSink* sink) noexcept;
void emit_unlock_focus(EventSink* sink) noexcept;

// ---- Sync ----------------------------------------------------------------------------------

enum class SyncStatus : std::uint8_t { Syncing, Synced, Offline };
// "syncing", "synced", "offline"
std::string_view sync_status_text(SyncStatus status) noexcept;
// Payload: the status as a JSON string.
void emit_sync_status(EventSink* sink, SyncStatus status) noexcept;
// Payload: the failed sync's error text as a JSON string.
void emit_sync_error(EventSink* sink, std::string_view error) noexcept;

// ---- Bridge ----------------------------------------------------------------------------------

// {"origin","pairing_id"}: who asks (the requesting origin, or "local program"), so the user can
// check what they are approving.
void emit_pairing_request(EventSink* sink, std::string_view pairing_id, std::string_view origin) noexcept;

// ---- Agents ----------------------------------------------------------------------------------

struct AgentRegisterRequest {
    std::string register_id;
    std::string agent_name;
    std::uint64_t created_at = 0;  // Unix seconds
};
// {"register_id", "agent_name", "created_at"}, in this order.
std::string agent_register_request_text(const AgentRegisterRequest& event);
void emit_agent_register_request(EventSink* sink, const AgentRegisterRequest& event) noexcept;

// {"agent_id" (only when approved), "approved", "register_id"}
nlohmann::json agent_register_resolved_payload(std::string_view register_id,
                                               const std::optional<std::string>& approved_agent_id);
void emit_agent_register_resolved(EventSink* sink, std::string_view register_id,
                                  const std::optional<std::string>& approved_agent_id) noexcept;

struct AgentRequestEvent {
    std::string agent_id;
    std::string agent_name;
    std::vector<std::string> args;
    std::string command;
    std::uint64_t created_at = 0;  // Unix seconds
    std::optional<std::string> cwd;
    std::optional<std::string> domain;
    std::optional<std::string> entry_ref;
    std::vector<std::string> env_keys;  // names only: values never go into an event
    // For each extra variable, the secret reference its value names, or nothing for a literal
    // value: a literal may itself be a secret, so the user is shown only that one is set.
    std::map<std::string, std::optional<std::string>> env_refs;
    std::string request_id;
};
// The eleven keys in alphabetical order; absent optional values as null.
nlohmann::json agent_request_payload(const AgentRequestEvent& event);
// "agent-request" while the vault is unlocked, "agent-unlock-request" while it is locked.
void emit_agent_request(EventSink* sink, const AgentRequestEvent& event, bool vault_locked) noexcept;

}  // namespace kelvo_desktop::event_table
