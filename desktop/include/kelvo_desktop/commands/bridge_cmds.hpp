#pragma once
// The front end's commands of the local bridge.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/bridge/state.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::bridge_cmds {

// The running bridge's token as a JSON string; the token file is written again when it no
// longer holds it. Never fails.
CommandResult get_bridge_token_cmd(const CommandContext& context, const nlohmann::json& args);

// The user accepted the pairing request {"pairingId"}: the extension's next poll collects the
// running bridge's token. Null, or "Pairing request not found" / "Pairing request expired".
CommandResult approve_bridge_pairing_cmd(bridge::PairingTable& pairings, const nlohmann::json& args);

}  // namespace kelvo_desktop::bridge_cmds
