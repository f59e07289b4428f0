/*
 * Carries out lock, status, sign-out, removal and restore requests on the shared session. Apart
 * from the activity ping, a function waits for the session lock and keeps it until it returns, so
 * its checks and changes see one state. A poisoned lock gives an error text, though lock_vault
 * still wipes first.
 */
#include "kelvo_desktop/session/commands.hpp"

#include <exception>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop {

namespace state = vault_session::state;

// ---- Lock and queries --------------------------------------------------------------------

std::expected<void, std::string> lock_vault(const CommandContext& ctx) {
    // Syncs still talking to the service stop rather than finish for nothing.
    vault_session::sync::cancel_network_work(ctx.session);
    auto locked = ctx.session->lock();
    if (!locked) {
        // The mark does not keep secrets in memory: wipe, tell the windows, then report it.
        state::SessionGuard guard = std::move(locked.error()).into_guard();
        // The failed lock still carries its guard, so this wipe runs with the same exclusive
        // access as the normal path.
        vault_session::lock_and_emit(ctx.events.get(), *guard);
        return std::unexpected(std::string(state::kSessionLockPoisoned));
    }
    vault_session::lock_and_emit(ctx.events.get(), **locked);
    return {};
}

std::expected<bool, std::string> is_unlocked(const CommandContext& ctx) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    return (*guard)->is_unlocked();
}

std::expected<bool, std::string> has_cloud_session(const CommandContext& ctx) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    return (*guard)->has_cloud_session();
}

std::expected<vault_ui::SharedText, std::string> unlocked_vault_text(const CommandContext& ctx) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    return vault_ui::unlocked_text(**guard);
}

void record_user_activity(const CommandContext& ctx) {
    // Device requests hold the session lock for a whole network call, and a ping must not wait for
    // one. If the lock is busy or poisoned, the ping is dropped.
    auto attempt = ctx.session->try_lock();
    if (attempt && *attempt && (**attempt)->is_unlocked()) {
        (**attempt)->last_activity = state::monotonic_now();
    }
}

// ---- Sign-out, account removal, restore ------------------------------------------------------

std::expected<void, std::string> sign_out(const CommandContext& ctx) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    // The stored tokens are filed by email, so the deletions depend on the one logout hands back.
    const std::optional<std::string> email = vault_session::logout(**guard);
    if (email) {
        // The sign-out has happened; tokens that could not be deleted are not its failure.
        (void)ctx.secrets->clear_session_token_report(*email).into_result();
        (void)ctx.secrets->clear_refresh_token_report(*email).into_result();
    }
    return {};
}

std::expected<void, std::string> remove_account_from_device(const CommandContext& ctx,
                                                            const std::string& email) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    vault_session::auth::clear_account_from_session(**guard, email);
    // Unlike in sign_out, a failed deletion is reported; the session has already been cleared by
    // then.
    return ctx.secrets->clear_account_secrets(email).into_result();
}

// True means the session is signed in to this account, false that the store has no token or an
// empty one. No request is made here, so true does not prove that the service still accepts the
// token.
std::expected<bool, std::string> restore_cloud_session(const CommandContext& ctx, std::string email,
                                                       std::string server_url) {
    auto guard = ctx.session->lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    state::SessionState& s = **guard;
    // An existing sign-in of the same account stays as it is: the store is not read and the given
    // server_url is not used.
    if (s.access_token && s.email && state::same_email(*s.email, email)) return true;

    auto token = ctx.secrets->load_session_token(email);
    if (!token) return std::unexpected(std::move(token.error()));
    if (!*token || (*token)->empty()) return false;
    s.remember_cloud_session(std::move(email), std::move(server_url), std::string((*token)->view()));
    return true;
}

}  // namespace kelvo_desktop
