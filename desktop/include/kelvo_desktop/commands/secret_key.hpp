#pragma once
// Two session commands that only the dispatch serves.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// No arguments, no state, no failure: a new random Secret Key in display form.
CommandResult generate_secret_key_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email": text. Whether the device's secret storage holds a Secret Key for the account (the key
// itself never leaves the native side); a failure of the storage is the answer's error.
CommandResult has_stored_secret_key_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
