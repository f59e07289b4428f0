#pragma once
// The one way a local edit reaches the open vault and its file: stamp, seal
// under the key already held, compare-and-swap save, install. The caller holds
// the session lock for the whole call and schedules the debounced push after it.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_session::commit {

inline constexpr std::string_view kErrVaultLocked = "Cofre bloqueado";
inline constexpr std::string_view kErrNoContainer = "Container do cofre nao carregado";
inline constexpr std::string_view kErrNoAccountKey = "Chave de criptografia nao carregada";
// Author of stamped records when the device id of the session's account cannot be had.
inline constexpr std::string_view kFallbackReplicaId = "local-replica";

struct CommitOptions {
    // After the save: `local_edit_generation` + 1 (saturating) and `sync_pending` set.
    bool mark_pending = true;
    // Write the ".sync-pending" marker before the vault file; clear: leave the marker alone.
    bool sync_intent = true;
    // After the save: `last_activity` := now.
    bool touch_activity = true;
    // The page's view of the new vault is written while the file is flushed, and cached for the
    // answer that follows (see vault_ui::answer_text).
    bool prepare_view_text = false;
};

// The device id stored for the session's e-mail, else "local-replica".
std::string replica_id_for(const state::SessionState& session, const secrets::DeviceSecrets& secrets);

// Commits `edited` as the session's new vault. On failure the session is unchanged, and so
// is the file (a marker written before a failed save stays: the change counts as pending).
std::expected<void, std::string> commit_vault(state::SessionState& session,
                                              const secrets::DeviceSecrets& secrets,
                                              kelvo_core::models::Vault edited, CommitOptions options);

// Runs `edit` (Vault& -> std::expected<void, std::string>) on a copy of the session's vault
// and commits the copy. An edit's failure is returned unchanged and nothing is committed.
template <class Edit>
std::expected<void, std::string> commit_vault_in_place(state::SessionState& session,
                                                       const secrets::DeviceSecrets& secrets, Edit&& edit,
                                                       CommitOptions options) {
    if (!session.vault) return std::unexpected(std::string(kErrVaultLocked));
    kelvo_core::models::Vault copy = *session.vault;
    std::expected<void, std::string> edited = std::invoke(std::forward<Edit>(edit), copy);
    if (!edited) return std::unexpected(std::move(edited.error()));
    return commit_vault(session, secrets, std::move(copy), options);
}

}  // namespace kelvo_desktop::vault_session::commit
