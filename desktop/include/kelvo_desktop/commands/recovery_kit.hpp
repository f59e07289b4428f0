#pragma once
// The command that writes the Recovery Kit (shell/recovery_kit.hpp) to a file the user chose.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::recovery_kit {

// "path", "email", "secretKey", "serverUrl": text, "includePassword": flag,
// "password": optional text. null.
CommandResult export_recovery_kit_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop::recovery_kit
