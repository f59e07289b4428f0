#pragma once
// The adapters of the password-health commands.

#include <nlohmann/json.hpp>
#include <string_view>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// "vaultId": optional text. Every finding of the vault after the scan, as committed.
CommandResult run_security_scan_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "vaultId": optional text. The findings not dismissed, within the scope.
CommandResult get_active_security_findings_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "findingId": text. null.
CommandResult dismiss_security_finding_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "vaultId": optional text. The ids of the logins found breached, against the range service set at
// start-up.
CommandResult check_breached_passwords_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "vaultId": optional text. The audit record.
CommandResult run_advanced_security_audit_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
