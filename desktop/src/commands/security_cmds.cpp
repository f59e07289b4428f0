/*
 * Connects JSON commands to the security module: scans, stored findings, dismissal, breach checks
 * and the advanced audit. Each command parses its arguments, stops with the parse error if that
 * fails, and otherwise makes one call with ctx. The report-style results go through written and
 * the dismissal through answer; both take the whole result, so a failure needs no branch here.
 */
#include "kelvo_desktop/commands/security_cmds.hpp"

#include <optional>
#include <string>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/security/security.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace sec = security;
using dispatch::read_args;
using dispatch::written;

// An absent vaultId reaches the security module as an empty optional, so the meaning of an
// unscoped request is decided there, not here.
struct VaultScopeArgs {
    std::optional<std::string> vault_id;
};
const json::RecordSpec& json_spec(const VaultScopeArgs*) {
    static const json::RecordSpec spec = json::record<VaultScopeArgs>(
        "VaultScopeArgs", {json::optional<&VaultScopeArgs::vault_id>("vaultId")});
    return spec;
}

// The id is required because a dismissal targets one finding; there is no unscoped form as there
// is for scans.
struct FindingIdArgs {
    std::string finding_id;
};
const json::RecordSpec& json_spec(const FindingIdArgs*) {
    static const json::RecordSpec spec = json::record<FindingIdArgs>(
        "FindingIdArgs", {json::required<&FindingIdArgs::finding_id>("findingId")});
    return spec;
}

}  // namespace

CommandResult run_security_scan_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<VaultScopeArgs>(args, "run_security_scan_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return written(sec::run_security_scan(ctx, a->vault_id));
}

CommandResult get_active_security_findings_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<VaultScopeArgs>(args, "get_active_security_findings_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return written(sec::get_active_security_findings(ctx, a->vault_id));
}

CommandResult dismiss_security_finding_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<FindingIdArgs>(args, "dismiss_security_finding_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(sec::dismiss_security_finding(ctx, a->finding_id));
}

CommandResult check_breached_passwords_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<VaultScopeArgs>(args, "check_breached_passwords_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The service address is supplied at this call instead of being read from the arguments, so
    // the JSON caller cannot choose where the check is sent.
    return written(sec::check_breached_passwords(ctx, a->vault_id, sec::range_service_url()));
}

CommandResult run_advanced_security_audit_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<VaultScopeArgs>(args, "run_advanced_security_audit_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return written(sec::run_advanced_security_audit(ctx, a->vault_id));
}

}  // namespace kelvo_desktop
