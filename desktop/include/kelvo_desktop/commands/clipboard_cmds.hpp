#pragma once
// The adapters of the clipboard commands.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop::clipboard {

// "text": text, "protect": optional boolean (a secret for the lock to clear). null.
CommandResult write_clipboard_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "expected": text. null.
CommandResult clear_clipboard_if_matches_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop::clipboard
