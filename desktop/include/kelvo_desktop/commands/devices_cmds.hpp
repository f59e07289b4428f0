#pragma once
// The adapters of the device commands: each reads its arguments record and calls the
// session's device operation.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop {

// ---- Commands (argument keys as the front end sends them) ----------------------------------------

// No arguments. An array of {"id", "name", "trusted_at", "revoked_at"}.
CommandResult list_devices_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "deviceId": text. null.
CommandResult revoke_device_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "deviceName": text. {"pairing_id", "qr_payload", "expires_at", "pairing_secret"}.
CommandResult create_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "pairingId": text. null.
CommandResult approve_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "pairingId", "pairingSecret", "serverUrl": text. {"status", "token", "refresh_token",
// "device_id"} with both tokens null; tokens received are held in the session for the take-over.
CommandResult pairing_status_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "pairingId", "pairingSecret", "serverUrl": text. null.
CommandResult accept_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
