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

CommandResult lock_vault_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        // Syncs still talking to the service stop rather than finish for nothing.
        vault_session::sync::cancel_network_work(ctx.session);
        auto locked = ctx.session->lock();
        if (!locked) {
            // The mark does not keep secrets in memory: wipe, tell the windows, then report it.
            state::SessionGuard guard = std::move(locked.error()).into_guard();
            vault_session::lock_and_emit(ctx.events.get(), *guard);
            return std::unexpected(std::string(state::kSessionLockPoisoned));
        }
        vault_session::lock_and_emit(ctx.events.get(), **locked);
        return nullptr;
    });
}

CommandResult is_unlocked_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        return (*guard)->is_unlocked();
    });
}

CommandResult has_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        return (*guard)->has_cloud_session();
    });
}

CommandResult get_unlocked_vault_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        auto snapshot = vault_ui::unlocked_snapshot(**guard);
        guard->unlock();
        if (!snapshot) return nullptr;
        return vault_ui::to_json(*snapshot);
    });
}

CommandResult record_user_activity_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        auto attempt = ctx.session->try_lock();
        if (attempt && *attempt && (**attempt)->is_unlocked()) {
            (**attempt)->last_activity = state::monotonic_now();
        }
        return nullptr;
    });
}

// ---- Sign-out, account removal, restore ------------------------------------------------------

CommandResult logout_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return contained_command([&]() -> CommandResult {
        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        const std::optional<std::string> email = vault_session::logout(**guard);
        if (email) {
            // The sign-out has happened; tokens that could not be deleted are not its failure.
            (void)ctx.secrets->clear_session_token_report(*email).into_result();
            (void)ctx.secrets->clear_refresh_token_report(*email).into_result();
        }
        return nullptr;
    });
}

CommandResult remove_account_from_device_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    static constexpr std::string_view kName = "remove_account_from_device_cmd";
    return contained_command([&]() -> CommandResult {
        auto email = text_argument(args, "email", kName);
        if (!email) return std::unexpected(std::move(email.error()));

        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        vault_session::auth::clear_account_from_session(**guard, *email);
        auto cleared = ctx.secrets->clear_account_secrets(*email).into_result();
        if (!cleared) return std::unexpected(std::move(cleared.error()));
        return nullptr;
    });
}

CommandResult restore_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    static constexpr std::string_view kName = "restore_cloud_session_cmd";
    return contained_command([&]() -> CommandResult {
        auto email = text_argument(args, "email", kName);
        if (!email) return std::unexpected(std::move(email.error()));
        auto server_url = text_argument(args, "serverUrl", kName);
        if (!server_url) return std::unexpected(std::move(server_url.error()));

        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        state::SessionState& s = **guard;
        if (s.access_token && s.email && state::same_email(*s.email, *email)) return true;

        auto token = ctx.secrets->load_session_token(*email);
        if (!token) return std::unexpected(std::move(token.error()));
        if (!*token || (*token)->empty()) return false;
        s.remember_cloud_session(std::move(*email), std::move(*server_url), std::string((*token)->view()));
        return true;
    });
}

}  // namespace kelvo_desktop
