/*
 * Closes the open vault, either by locking alone and telling the event sink, or by a logout that
 * also drops the cloud sign-in.
 */
#include "kelvo_desktop/session/session.hpp"

namespace kelvo_desktop::vault_session {

void lock_and_emit(EventSink* events, state::SessionState& session) noexcept {
    session.lock_vault_only();
    emit_ignoring_failure(events, kEventVaultLocked);
}

std::optional<std::string> logout(state::SessionState& session) noexcept {
    // Makes a sync still running for this sign-in drop its result.
    session.auth_generation = state::saturating_increment(session.auth_generation);
    std::optional<std::string> signed_in = std::move(session.email);
    // A moved-from optional still counts as holding a value, so it is emptied explicitly.
    session.email.reset();
    session.lock_vault_only();
    session.clear_cloud_fields();
    return signed_in;
}

}  // namespace kelvo_desktop::vault_session
