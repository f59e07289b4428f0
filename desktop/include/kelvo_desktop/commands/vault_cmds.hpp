#pragma once
// The adapters of the vault document's commands (sync, save, master password change, backups
// and exports): each reads its arguments record and calls the session's operation.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop {

// "email": text; "password", "secretKey": optional text; "serverUrl": text; "path": optional text
// (blank counts as absent); "force": optional flag. The synced vault as a UiVault.
CommandResult sync_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "vault": the whole edited document. Commits it (environments kept from the session) and
// schedules the debounced push. The committed vault as a UiVault, stamps and times included.
CommandResult save_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// The same with the argument read straight from its text; none when the text needs the value
// path (it then gives the same record or the exact error).
std::optional<CommandResult> save_vault_cmd_text(const CommandContext& ctx, std::string_view args_json);

// "email", "currentPassword", "newPassword": text; "secretKey": optional text; "serverUrl": text.
// null.
CommandResult change_master_password_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop

namespace kelvo_desktop::vault_session::open {

// "email", "password", "serverUrl": text; "path": optional text. The backup path, or null.
CommandResult replace_local_vault_from_remote_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "path": text. null.
CommandResult export_backup_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "backupPath", "destinationPath", "email", "password": text; "secretKey": optional text. The UiVault.
CommandResult import_backup_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "sourcePath": optional text; "destinationPath": text. null. Takes no session.
CommandResult export_local_encrypted_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop::vault_session::open
