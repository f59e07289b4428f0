#pragma once
// Password health of a vault: the scan that turns its logins into findings (weak, reused, stale,
// no one-time code), the breached-password check against the k-anonymity range service, and the
// scored audit built from one scan. The scan and the audit are pure; the range client is the only
// I/O here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/api.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::security {

// ---- Password-health scan -----------------------------------------------------------------------

// The category of the entries that are scanned, compared byte for byte.
inline constexpr std::string_view kLoginCategory = "Login";
// A password unchanged for longer than this is stale.
inline constexpr std::int64_t kStaleAfterSeconds = 31536000;

inline constexpr std::string_view kWeakReason = "Senha de '{}' e muito curta ou nao tem variedade suficiente";
inline constexpr std::string_view kWeakAction =
    "Use uma senha mais longa (minimo 12 caracteres) com letras maiusculas, minusculas, numeros e simbolos.";
inline constexpr std::string_view kReusedReason = "Senha de '{}' e igual a de {} outro(s) login(s)";
inline constexpr std::string_view kReusedAction =
    "Use uma senha unica para cada login. Uma violacao em um servico nao deve comprometer os outros.";
inline constexpr std::string_view kStaleReason = "Senha de '{}' nao e atualizada ha mais de 1 ano";
inline constexpr std::string_view kStaleAction =
    "Considere trocar a senha periodicamente para reduzir o risco de violacoes nao detectadas.";
inline constexpr std::string_view kMissingTotpReason =
    "'{}' nao tem autenticacao de dois fatores (TOTP) configurada";
inline constexpr std::string_view kMissingTotpAction =
    "Configure TOTP nas configuracoes do servico e adicione a chave secreta ao KelvoVault.";
inline constexpr std::string_view kBreachedReason =
    "Senha de '{}' encontrada em vazamentos de dados conhecidos";
inline constexpr std::string_view kBreachedAction =
    "Troque esta senha imediatamente. Nao reuse esta senha em outros servicos.";

// Shorter than 12 bytes once trimmed, or fewer than two of the classes a-z, A-Z, 0-9.
bool is_weak_password(std::string_view password);

// The findings of the four rules for the vault's live logins: weak ones first, then reused,
// stale and missing one-time code. New ids, one creation time, unstamped, not dismissed.
std::vector<models::SecurityFinding> scan_vault(const models::Vault& vault);

// ---- Breached-password check ----------------------------------------------------------------------

inline constexpr std::string_view kRangePath = "/range/";
inline constexpr std::chrono::milliseconds kRangeRequestTimeout{10000};
inline constexpr std::string_view kErrRangeClientPrefix = "Falha ao criar cliente HTTP: ";
inline constexpr std::string_view kErrRangeRequestPrefix = "Falha ao consultar Have I Been Pwned: ";
inline constexpr std::string_view kErrRangeStatusPrefix = "HIBP retornou erro HTTP: ";
inline constexpr std::string_view kErrRangeReadPrefix = "Falha ao ler resposta: ";

// Where and how the range requests go.
struct RangeService {
    // Base address without the "/range/" path: https, or http to a loopback host.
    std::string base_url;
    std::chrono::milliseconds timeout = kRangeRequestTimeout;
    // Polled while a request is in flight; true stops it (empty: never).
    api::CancelCheck cancelled;
};

// A password's SHA-1 in upper-case hexadecimal, split where the k-anonymity request splits it: the
// 5-character prefix is sent, the 35-character suffix is only compared locally.
struct RangeKey {
    std::string prefix;
    secret::SecretString suffix;

    bool operator==(const RangeKey&) const = default;
};
RangeKey range_key(std::string_view password);

// Whether a range answer lists the suffix with a count above zero. Lines end at "\n" (a "\r"
// before it is dropped); a line must be exactly "SUFFIX:COUNT", matched case-sensitively.
bool range_body_lists(std::string_view body, std::string_view suffix);

// One range request: true when the service knows the key's password.
std::expected<bool, std::string> check_range(const RangeService& service, const RangeKey& key);
// The password as given (callers trim it first).
std::expected<bool, std::string> check_password_hibp(const RangeService& service, std::string_view password);

// One login that a check asks about, with the key of its trimmed password.
struct RangeQuery {
    std::string entry_id;
    RangeKey key;
};
// The logins a check asks about, in document order: live, category "Login", not the Recovery Kit
// entry, not in `skip`, with a password that is not blank. Logins that share a password are each
// asked about.
std::vector<RangeQuery> breached_check_queries(const models::Vault& vault, std::span<const std::string> skip);

// The ids found breached, in document order. `failure` is set when a request failed after at
// least one breach was found: the check stopped there and is incomplete. A failure before any
// breach was found is the error.
struct BreachedCheck {
    std::vector<std::string> breached_ids;
    std::optional<std::string> failure;
};
std::expected<BreachedCheck, std::string> check_passwords_hibp(const RangeService& service,
                                                               const models::Vault& vault,
                                                               std::span<const std::string> skip);

// The entry ids of the dismissed breached findings: their logins are not checked again.
std::vector<std::string> dismissed_breached_ids(std::span<const models::SecurityFinding> findings);

// Appends one breached finding per id that names a "Login" entry of `entries` (the last entry of
// an id gives the name), unless `findings` already holds a breached finding of that entry that
// is not dismissed. Answers how many were appended.
std::size_t add_breached_findings(std::vector<models::SecurityFinding>& findings,
                                  std::span<const models::VaultEntry> entries,
                                  std::span<const std::string> breached_ids);

// ---- Advanced audit --------------------------------------------------------------------------------

struct AdvancedAuditPriority {
    std::uint64_t priority_rank = 0;
    std::string entry_id;
    models::FindingType finding_type = models::FindingType::WeakPassword;
    models::FindingSeverity severity = models::FindingSeverity::Low;
    std::uint8_t risk_score = 0;
    std::string group_key;
    std::string reason;
    std::string recommended_action;

    bool operator==(const AdvancedAuditPriority&) const = default;
};
const json::RecordSpec& json_spec(const AdvancedAuditPriority*);

struct AdvancedAuditGroup {
    std::string key;
    std::string label;
    std::uint64_t finding_count = 0;
    models::FindingSeverity highest_severity = models::FindingSeverity::Low;
    std::uint8_t risk_score = 0;

    bool operator==(const AdvancedAuditGroup&) const = default;
};
const json::RecordSpec& json_spec(const AdvancedAuditGroup*);

struct PasswordReuseCluster {
    std::string cluster_id;
    std::string cluster_label;
    std::vector<std::string> entry_ids;
    std::vector<std::string> entry_names;
    std::uint64_t exposure_count = 0;
    std::uint8_t risk_score = 0;

    bool operator==(const PasswordReuseCluster&) const = default;
};
const json::RecordSpec& json_spec(const PasswordReuseCluster*);

struct AdvancedSecurityAudit {
    std::uint8_t score = 100;
    std::uint64_t total_active_logins = 0;
    std::vector<AdvancedAuditPriority> priorities;
    std::vector<AdvancedAuditGroup> groups;
    std::vector<PasswordReuseCluster> reuse_clusters;
    bool passkey_opportunities_available = false;

    bool operator==(const AdvancedSecurityAudit&) const = default;
};
const json::RecordSpec& json_spec(const AdvancedSecurityAudit*);

// The live logins that share one trimmed password, two or more per cluster, riskiest first.
std::vector<PasswordReuseCluster> password_reuse_clusters(const models::Vault& vault);

// Scores one fresh scan of the vault; stored findings take no part. Never fails.
AdvancedSecurityAudit advanced_security_audit(const models::Vault& vault);

}  // namespace kelvo_core::security
