#pragma once
// The adapters of the project-environment commands.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// No arguments. {"session_context", "environments": [{"id", "name", "updated_at", "variables"}]}.
CommandResult list_project_environments_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "input": EnvironmentMutation, "expectedSession": SessionContext. {"environment_id"}.
CommandResult mutate_project_environment_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "id", "name": text, "expectedSession": SessionContext. The value as a JSON string.
CommandResult reveal_environment_variable_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
