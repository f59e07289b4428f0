#pragma once
// Locking and sign-out of the session record (the caller holds the session lock).

#include <optional>
#include <string>

#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_session {

// `lock_vault_only`, then "vault-locked" to all windows (a failure to emit is ignored).
void lock_and_emit(EventSink* events, state::SessionState& session) noexcept;

// Signs the session out and locks it; returns the e-mail that was signed in.
// `vault_path`, `sync_pending` and `local_edit_generation` stay.
std::optional<std::string> logout(state::SessionState& session) noexcept;

}  // namespace kelvo_desktop::vault_session
