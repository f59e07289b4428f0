#pragma once
// Start at login, through this program's facility; what shows its state follows a switch.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::autostart_cmds {

// No arguments. Whether the program starts at login, or the facility's error text.
CommandResult is_autostart_enabled_cmd(const CommandContext& ctx, const nlohmann::json& args);
// No arguments. The state after switching it, or the facility's error text (nothing switched).
CommandResult toggle_autostart_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop::autostart_cmds
