#pragma once
// The adapters of the session's small commands: each reads its arguments record and
// calls the session's operation. They take the runtime's context and the invocation's
// JSON argument object, and answer a JSON value or the operation's message text.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop {

// null; on a poisoned session the key and vault are still wiped, then the poisoned text.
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
