/*
 * Exposes the state of the current session as commands: locking, querying, fetching the open
 * vault, noting activity, signing out, removing an account and restoring a cloud session. Most
 * need no arguments and pass ctx straight to a session function; the two that name an account
 * parse their arguments first and stop on a parse error.
 */
#include "kelvo_desktop/commands/session_cmds.hpp"

#include <string>
#include <utility>

#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/shell/clipboard.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;

using dispatch::answer;

struct EmailArgs {
    std::string email;
};
const json::RecordSpec& json_spec(const EmailArgs*) {
    static const json::RecordSpec spec =
        json::record<EmailArgs>("EmailArgs", {json::required<&EmailArgs::email>("email")});
    return spec;
}

struct RestoreCloudSessionArgs {
    std::string email;
    std::string server_url;
};
const json::RecordSpec& json_spec(const RestoreCloudSessionArgs*) {
    using A = RestoreCloudSessionArgs;
    static const json::RecordSpec spec =
        json::record<A>("RestoreCloudSessionArgs",
                        {json::required<&A::email>("email"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

}  // namespace

// The JSON parameter is left unnamed because it is ignored, so stray arguments cannot make locking
// fail.
CommandResult lock_vault_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(lock_vault(ctx));
}

CommandResult is_unlocked_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(is_unlocked(ctx));
}

CommandResult has_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(has_cloud_session(ctx));
}

CommandResult get_unlocked_vault_cmd(const CommandContext& ctx, const nlohmann::json&) {
    auto text = unlocked_vault_text(ctx);
    if (!text) return std::unexpected(std::move(text.error()));
    // Two layers are unwrapped: the outer one carries an error, the inner one may be empty. Empty
    // is a success answered with null, so callers can tell it from a failure.
    if (!*text) return nullptr;
    // The text is already serialised, so it is handed over as written text and not wrapped as a
    // JSON string.
    return CommandAnswer::written(std::move(*text));
}

CommandResult record_user_activity_cmd(const CommandContext& ctx, const nlohmann::json&) {
    // There is no result to check, so the command answers null whatever happens inside.
    record_user_activity(ctx);
    return nullptr;
}

CommandResult logout_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(sign_out(ctx));
}

CommandResult remove_account_from_device_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = dispatch::read_args<EmailArgs>(args, "remove_account_from_device_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The outcome is held back, not returned at once, so that the clipboard step below runs even
    // when the removal fails. Its own result is dropped and cannot replace the removal's.
    auto removed = remove_account_from_device(ctx, a->email);
    // The page drops its pending clipboard clears when it starts the removal, and the removal locks
    // the vault without reloading the pages: a secret copied just before is cleared here instead.
    (void)clipboard::clear_current_protected_copy();
    return answer(std::move(removed));
}

CommandResult restore_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = dispatch::read_args<RestoreCloudSessionArgs>(args, "restore_cloud_session_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Both strings are moved out, so a must not be read after this call.
    return answer(restore_cloud_session(ctx, std::move(a->email), std::move(a->server_url)));
}

}  // namespace kelvo_desktop
