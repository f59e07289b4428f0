#pragma once
// Password health on the desktop: the scan whose findings are kept in the vault, their listing and
// dismissal, the breached-password check and the scored audit, each over the whole vault or the
// entries of one vault id.
//
// Every change reaches the vault through the session's commit and is followed by the debounced
// push. The breached-password check takes the session lock for each of its steps only, never
// across a range request: a lock asked for meanwhile goes through at once and ends the run.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kelvo_core/models.hpp"
#include "kelvo_core/security.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::security {

inline constexpr std::string_view kErrVaultIsLocked = "Vault is locked";
inline constexpr std::string_view kErrFindingNotFound = "Finding not found";
inline constexpr std::string_view kErrLockedDuringCheck =
    "Vault was locked during the breached-password check; nothing was stored";
// Begins the answer of a check that stored what it found before a range request failed; the
// count and the failure's text follow.
inline constexpr std::string_view kIncompleteCheckPrefix = "Verificacao incompleta: ";

// Where the range service's address comes from when it is not the built-in one (the run script
// points it at the development service).
inline constexpr std::string_view kRangeServiceUrlEnv = "KELVOVAULT_BREACHED_PASSWORDS_URL";
// The built-in range service.
inline constexpr std::string_view kDefaultRangeServiceUrl = "https://api.pwnedpasswords.com";

// The range service's base address for every later check (set once at start-up).
void set_range_service_url(std::string url);
std::string range_service_url();

// A copy of the vault narrowed to one vault id, and the ids of its live entries in scope.
struct ScopedVault {
    kelvo_core::models::Vault vault;
    std::unordered_set<std::string> entry_ids;
};
// Without a vault id: an unchanged copy, every live entry in scope. With one: the entries of that
// vault (deleted ones included) and the findings of its live entries.
ScopedVault scoped_security_vault(const kelvo_core::models::Vault& vault,
                                  const std::optional<std::string>& vault_id);

// The stored findings a scan keeps (breached or dismissed ones in scope, everything outside it),
// followed by the fresh findings whose (entry, type) no kept finding or earlier fresh one has.
std::vector<kelvo_core::models::SecurityFinding> merge_scan_findings(
    const std::vector<kelvo_core::models::SecurityFinding>& stored,
    std::vector<kelvo_core::models::SecurityFinding> fresh, const std::optional<std::string>& vault_id,
    const std::unordered_set<std::string>& in_scope);

// ---- Operations of the commands ----------------------------------------------------------------

// Scans the scope, merges, commits; answers every finding of the vault as committed.
std::expected<std::vector<kelvo_core::models::SecurityFinding>, std::string> run_security_scan(
    const CommandContext& ctx, const std::optional<std::string>& vault_id);
// The findings not dismissed, in stored order; with a vault id only those of its live entries.
std::expected<std::vector<kelvo_core::models::SecurityFinding>, std::string> get_active_security_findings(
    const CommandContext& ctx, const std::optional<std::string>& vault_id);
std::expected<void, std::string> dismiss_security_finding(const CommandContext& ctx,
                                                          std::string_view finding_id);
// Checks the scope's logins against the range service at `range_url` and stores a finding per
// breached login; answers the ids found. A failure after some were found stores them and answers
// "Verificacao incompleta: " with their count and the failure's text.
std::expected<std::vector<std::string>, std::string> check_breached_passwords(
    const CommandContext& ctx, const std::optional<std::string>& vault_id, std::string_view range_url);
std::expected<kelvo_core::security::AdvancedSecurityAudit, std::string> run_advanced_security_audit(
    const CommandContext& ctx, const std::optional<std::string>& vault_id);

}  // namespace kelvo_desktop::security
