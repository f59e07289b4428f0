#pragma once
// The adapters of the sign-in, unlock and vault creation commands: each reads its arguments
// record and calls the session's lifecycle operation.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop {

// ---- Commands (argument keys as the front end sends them) ----------------------------------------

// "email", "password", "serverUrl": text; "path": optional text. The UiVault.
CommandResult unlock_cloud_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "password": text; "secretKey": optional text; "serverUrl": text. null.
CommandResult login_user_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "password", "secretKey", "serverUrl": text; "vaultPath": optional text;
// "saveRecoveryKit", "includeMasterPasswordInRecovery": flags. The Secret Key text as given.
CommandResult register_user_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "password": text; "secretKey": optional text; "serverUrl": text; "path": optional
// text. The UiVault.
CommandResult login_and_sync_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "path", "email", "password": text; "secretKey": optional text. The UiVault. Purely local: no
// event, no sync, nothing written to the secret store.
CommandResult unlock_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "path", "password", "secretKey": text. null. Never overwrites an existing file.
CommandResult initialize_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email": text. true/false.
CommandResult is_device_ready_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
