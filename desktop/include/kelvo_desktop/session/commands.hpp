#pragma once
// The session's small commands: lock and state queries, the activity ping,
// sign-out, account removal and session restore. Each takes the runtime's
// context and the invocation's JSON argument object, and answers a JSON value
// or the operation's message text.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// ---- Commands ---------------------------------------------------------------------------

// null; "vault-locked" is emitted before the session lock is released. On a poisoned
// session the key and vault are still wiped (and the event sent), then the poisoned text.
CommandResult lock_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// true/false
CommandResult is_unlocked_cmd(const CommandContext& ctx, const nlohmann::json& args);
// true/false
CommandResult has_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args);
// The vault view, or null while locked.
CommandResult get_unlocked_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// null, always: never waits for the session lock.
CommandResult record_user_activity_cmd(const CommandContext& ctx, const nlohmann::json& args);

// null; signs out, then deletes the stored tokens of the account that was signed in.
CommandResult logout_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email": text. null, or the partial-clear message naming every failed step.
CommandResult remove_account_from_device_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "serverUrl": text. true when a cloud session for the account is now held.
CommandResult restore_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
