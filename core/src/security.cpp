#include "kelvo_core/security.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::security {

namespace {

using models::FindingSeverity;
using models::FindingType;
using models::SecurityFinding;
using models::Vault;
using models::VaultEntry;

// The template with each "{}" replaced, in turn, by the next argument.
std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(tmpl.size() + 32);
    auto arg = args.begin();
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t hole = tmpl.find("{}", pos);
        if (hole == std::string_view::npos || arg == args.end()) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, hole - pos));
        out.append(*arg++);
        pos = hole + 2;
    }
    return out;
}

std::string_view trimmed(std::string_view s) {
    return text::trim_unicode_whitespace(s);
}

bool is_live_login(const VaultEntry& e) {
    return !e.deleted_at && e.category == kLoginCategory;
}

SecurityFinding make_finding(const VaultEntry& entry, FindingType type, FindingSeverity severity,
                             std::string reason, std::string_view action, const time::UtcInstant& at) {
    SecurityFinding f;
    f.id = ids::new_uuid_v4();
    f.entry_id = entry.id;
    f.finding_type = type;
    f.severity = severity;
    f.reason = std::move(reason);
    f.recommended_action = std::string(action);
    f.created_at = at;
    f.updated_at = at;
    f.dismissed = false;
    return f;
}

// Hashing std::string_view keys that point into the vault being read: no copies of passwords.
struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A stable sort by `less` (the standard one needs a temporary buffer API deprecated in C++23): ties
// keep their order through the original position.
template <class T, class Less>
void stable_order(std::vector<T>& items, Less less) {
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        if (less(items[a], items[b])) return true;
        if (less(items[b], items[a])) return false;
        return a < b;
    });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

}  // namespace

// ---- Scan ------------------------------------------------------------------------------------------

bool is_weak_password(std::string_view password) {
    const std::string_view t = trimmed(password);
    if (t.size() < 12) return true;
    bool lower = false;
    bool upper = false;
    bool digit = false;
    for (char c : t) {
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        digit = digit || (c >= '0' && c <= '9');
    }
    return static_cast<int>(lower) + static_cast<int>(upper) + static_cast<int>(digit) < 2;
}

std::vector<SecurityFinding> scan_vault(const Vault& vault) {
    time::UtcInstant cutoff = time::now();
    cutoff.secs -= kStaleAfterSeconds;
    const time::UtcInstant created = time::now();

    std::vector<const VaultEntry*> logins;
    for (const VaultEntry& e : vault.entries) {
        if (is_live_login(e)) logins.push_back(&e);
    }

    // Keyed by the password exactly as stored; groups are visited in order of first appearance.
    std::unordered_map<std::string_view, std::size_t, ViewHash, std::equal_to<>> group_of;
    std::vector<std::vector<const VaultEntry*>> groups;
    for (const VaultEntry* e : logins) {
        if (!e->password || trimmed(*e->password).empty()) continue;
        auto [it, added] = group_of.try_emplace(*e->password, groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(e);
    }

    std::vector<SecurityFinding> out;
    // Each rule reports an entry id once, also when two entries share it.
    std::unordered_set<std::string_view, ViewHash, std::equal_to<>> reported;
    auto first_report = [&](const VaultEntry& e) { return reported.insert(e.id).second; };

    for (const VaultEntry* e : logins) {
        if (!is_weak_password(e->password.value_or(std::string())) || !first_report(*e)) continue;
        out.push_back(make_finding(*e, FindingType::WeakPassword, FindingSeverity::Medium,
                                   fill(kWeakReason, {e->name}), kWeakAction, created));
    }
    reported.clear();
    for (const auto& group : groups) {
        if (group.size() < 2) continue;
        const std::string others = std::to_string(group.size() - 1);
        for (const VaultEntry* e : group) {
            if (!first_report(*e)) continue;
            out.push_back(make_finding(*e, FindingType::ReusedPassword, FindingSeverity::High,
                                       fill(kReusedReason, {e->name, others}), kReusedAction, created));
        }
    }
    reported.clear();
    for (const VaultEntry* e : logins) {
        if (!(e->updated_at < cutoff) || !first_report(*e)) continue;
        out.push_back(make_finding(*e, FindingType::StalePassword, FindingSeverity::Low,
                                   fill(kStaleReason, {e->name}), kStaleAction, created));
    }
    reported.clear();
    for (const VaultEntry* e : logins) {
        const bool protected_by_totp = e->totp_secret && trimmed(*e->totp_secret).size() > 9;
        const bool has_url = e->url && !trimmed(*e->url).empty();
        if (protected_by_totp || !has_url || !first_report(*e)) continue;
        out.push_back(make_finding(*e, FindingType::MissingTotp, FindingSeverity::Medium,
                                   fill(kMissingTotpReason, {e->name}), kMissingTotpAction, created));
    }
    return out;
}

// ---- Breached-password check ---------------------------------------------------------------------

namespace {

constexpr std::array<char, 16> kUpperHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
constexpr std::array<char, 16> kLowerHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                            '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

std::array<std::uint8_t, 20> sha1(std::string_view data) {
    std::array<std::uint8_t, 20> digest{};
    unsigned int len = 0;
    // SHA-1 over a memory buffer fails only when OpenSSL cannot allocate; the digest then stays
    // zero and matches nothing a service lists.
    (void)EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha1(), nullptr);
    return digest;
}

// An unsigned decimal count within 64 bits, "+" allowed in front.
std::optional<std::uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

RangeKey range_key(std::string_view password) {
    const auto digest = sha1(password);
    std::array<char, 40> hex{};
    for (std::size_t i = 0; i < digest.size(); ++i) {
        hex[2 * i] = kUpperHex[digest[i] >> 4];
        hex[2 * i + 1] = kUpperHex[digest[i] & 0x0F];
    }
    RangeKey key;
    key.prefix.assign(hex.data(), 5);
    key.suffix.assign(std::string_view(hex.data() + 5, 35));
    secret::wipe(hex.data(), hex.size());
    return key;
}

bool range_body_lists(std::string_view body, std::string_view suffix) {
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) end = body.size();
        std::string_view line = body.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trimmed(line);
        if (line.empty()) continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || line.find(':', colon + 1) != std::string_view::npos) continue;
        if (trimmed(line.substr(0, colon)) != suffix) continue;
        const auto count = read_count(trimmed(line.substr(colon + 1)));
        if (count && *count > 0) return true;
    }
    return false;
}

std::expected<bool, std::string> check_range(const RangeService& service, const RangeKey& key) {
    std::string_view base = service.base_url;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string url(base);
    url += kRangePath;
    url += key.prefix;
    if (auto allowed = api::check_url_allowed(url); !allowed) {
        return std::unexpected(std::string(kErrRangeClientPrefix) + allowed.error());
    }
    api::HttpClient client(service.timeout);
    if (service.cancelled) client.set_cancel_check(service.cancelled);
    static constexpr std::array<std::string_view, 2> kHeaders = {"Add-Padding: true",
                                                                 "User-Agent: KelvoVault"};
    auto reply = client.send(api::HttpMethod::Get, url, nullptr, std::nullopt, kHeaders);
    if (!reply) {
        if (reply.error() == api::kReplyTooLarge) {
            return std::unexpected(std::string(kErrRangeReadPrefix) + reply.error());
        }
        return std::unexpected(std::string(kErrRangeRequestPrefix) + reply.error());
    }
    // A redirect is not followed and carries no answer: reading it as "not listed" would report a
    // check that never happened as a clean result.
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected(std::string(kErrRangeStatusPrefix) + api::status_text(reply->status));
    }
    const std::string_view body = reply->body.view();
    if (!text::is_valid_utf8(body)) {
        return std::unexpected(std::string(kErrRangeReadPrefix) + "the answer is not valid UTF-8 text");
    }
    return range_body_lists(body, key.suffix.view());
}

std::expected<bool, std::string> check_password_hibp(const RangeService& service, std::string_view password) {
    return check_range(service, range_key(password));
}

std::vector<RangeQuery> breached_check_queries(const Vault& vault, std::span<const std::string> skip) {
    const std::unordered_set<std::string_view, ViewHash, std::equal_to<>> skipped(skip.begin(), skip.end());
    std::vector<RangeQuery> out;
    for (const VaultEntry& e : vault.entries) {
        if (!is_live_login(e) || e.id == models::kRecoveryKitEntryId || skipped.contains(e.id)) continue;
        if (!e.password) continue;
        const std::string_view password = trimmed(*e.password);
        if (password.empty()) continue;
        out.push_back(RangeQuery{e.id, range_key(password)});
    }
    return out;
}

std::expected<BreachedCheck, std::string> check_passwords_hibp(const RangeService& service,
                                                               const Vault& vault,
                                                               std::span<const std::string> skip) {
    BreachedCheck out;
    for (const RangeQuery& q : breached_check_queries(vault, skip)) {
        auto known = check_range(service, q.key);
        if (!known) {
            if (out.breached_ids.empty()) return std::unexpected(std::move(known.error()));
            out.failure = std::move(known.error());
            return out;
        }
        if (*known) out.breached_ids.push_back(q.entry_id);
    }
    return out;
}

std::vector<std::string> dismissed_breached_ids(std::span<const SecurityFinding> findings) {
    std::vector<std::string> out;
    for (const SecurityFinding& f : findings) {
        if (f.finding_type == FindingType::BreachedPassword && f.dismissed) out.push_back(f.entry_id);
    }
    return out;
}

std::size_t add_breached_findings(std::vector<SecurityFinding>& findings, std::span<const VaultEntry> entries,
                                  std::span<const std::string> breached_ids) {
    const time::UtcInstant created = time::now();
    std::unordered_map<std::string_view, const VaultEntry*, ViewHash, std::equal_to<>> logins;
    for (const VaultEntry& e : entries) {
        if (e.category == kLoginCategory) logins.insert_or_assign(e.id, &e);
    }
    // Entries that already carry an open breached finding get no second one.
    std::unordered_set<std::string, ViewHash, std::equal_to<>> open;
    for (const SecurityFinding& f : findings) {
        if (f.finding_type == FindingType::BreachedPassword && !f.dismissed) open.insert(f.entry_id);
    }
    std::size_t added = 0;
    for (const std::string& id : breached_ids) {
        const auto it = logins.find(id);
        if (it == logins.end() || !open.insert(id).second) continue;
        findings.push_back(make_finding(*it->second, FindingType::BreachedPassword, FindingSeverity::Critical,
                                        fill(kBreachedReason, {it->second->name}), kBreachedAction, created));
        ++added;
    }
    return added;
}

// ---- Audit ---------------------------------------------------------------------------------------------

const json::RecordSpec& json_spec(const AdvancedAuditPriority*) {
    using R = AdvancedAuditPriority;
    static const json::RecordSpec spec = json::record<R>(
        "AdvancedAuditPriority",
        {json::required<&R::priority_rank>("priority_rank"), json::required<&R::entry_id>("entry_id"),
         json::required<&R::finding_type>("finding_type"), json::required<&R::severity>("severity"),
         json::required<&R::risk_score>("risk_score"), json::required<&R::group_key>("group_key"),
         json::required<&R::reason>("reason"), json::required<&R::recommended_action>("recommended_action")});
    return spec;
}

const json::RecordSpec& json_spec(const AdvancedAuditGroup*) {
    using R = AdvancedAuditGroup;
    static const json::RecordSpec spec = json::record<R>(
        "AdvancedAuditGroup", {json::required<&R::key>("key"), json::required<&R::label>("label"),
                               json::required<&R::finding_count>("finding_count"),
                               json::required<&R::highest_severity>("highest_severity"),
                               json::required<&R::risk_score>("risk_score")});
    return spec;
}

const json::RecordSpec& json_spec(const PasswordReuseCluster*) {
    using R = PasswordReuseCluster;
    static const json::RecordSpec spec = json::record<R>(
        "PasswordReuseCluster",
        {json::required<&R::cluster_id>("cluster_id"), json::required<&R::cluster_label>("cluster_label"),
         json::required<&R::entry_ids>("entry_ids"), json::required<&R::entry_names>("entry_names"),
         json::required<&R::exposure_count>("exposure_count"), json::required<&R::risk_score>("risk_score")});
    return spec;
}

const json::RecordSpec& json_spec(const AdvancedSecurityAudit*) {
    using R = AdvancedSecurityAudit;
    static const json::RecordSpec spec = json::record<R>(
        "AdvancedSecurityAudit",
        {json::required<&R::score>("score"), json::required<&R::total_active_logins>("total_active_logins"),
         json::required<&R::priorities>("priorities"), json::required<&R::groups>("groups"),
         json::required<&R::reuse_clusters>("reuse_clusters"),
         json::required<&R::passkey_opportunities_available>("passkey_opportunities_available")});
    return spec;
}

namespace {

struct TypeTraits {
    std::uint8_t risk;
    std::string_view group_key;
    std::string_view label;
    unsigned penalty;
    unsigned tie_rank;
};

// Indexed by FindingType.
constexpr std::array<TypeTraits, 5> kTypeTraits = {{
    {75, "password-strength", "Forca das senhas", 14, 2},
    {85, "password-reuse", "Reutilizacao de senhas", 18, 1},
    {100, "known-exposure", "Exposicao conhecida", 35, 0},
    {35, "maintenance", "Manutencao", 6, 4},
    {55, "account-hardening", "Protecao da conta", 8, 3},
}};
// Indexed by FindingSeverity.
constexpr std::array<std::uint8_t, 4> kSeverityRisk = {95, 80, 55, 25};

const TypeTraits& traits(FindingType t) {
    return kTypeTraits.at(static_cast<std::size_t>(t));
}
std::uint8_t severity_risk(FindingSeverity s) {
    return kSeverityRisk.at(static_cast<std::size_t>(s));
}
// Smaller is more severe (Critical first).
int severity_order(FindingSeverity s) {
    return static_cast<int>(s);
}

std::string cluster_id_of(const std::vector<const VaultEntry*>& members) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1;
    for (const VaultEntry* e : members) {
        ok = ok && EVP_DigestUpdate(ctx, e->id.data(), e->id.size()) == 1;
        const char zero = '\0';
        ok = ok && EVP_DigestUpdate(ctx, &zero, 1) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) digest.fill(0);  // only when OpenSSL cannot allocate
    std::string out = "reuse-";
    for (std::size_t i = 0; i < 8; ++i) {
        out.push_back(kLowerHex[digest[i] >> 4]);
        out.push_back(kLowerHex[digest[i] & 0x0F]);
    }
    return out;
}

}  // namespace

std::vector<PasswordReuseCluster> password_reuse_clusters(const Vault& vault) {
    std::unordered_map<std::string_view, std::size_t, ViewHash, std::equal_to<>> index;
    std::vector<std::vector<const VaultEntry*>> groups;
    for (const VaultEntry& e : vault.entries) {
        if (!is_live_login(e) || !e.password) continue;
        const std::string_view password = trimmed(*e.password);
        if (password.empty()) continue;
        auto [it, added] = index.try_emplace(password, groups.size());
        if (added) groups.emplace_back();
        groups[it->second].push_back(&e);
    }
    std::vector<PasswordReuseCluster> out;
    for (auto& members : groups) {
        if (members.size() < 2) continue;
        stable_order(members, [](const VaultEntry* a, const VaultEntry* b) {
            if (a->name != b->name) return a->name < b->name;
            return a->id < b->id;
        });
        PasswordReuseCluster c;
        c.cluster_id = cluster_id_of(members);
        c.exposure_count = members.size();
        c.cluster_label = std::to_string(members.size()) + " logins reutilizam a mesma senha";
        for (const VaultEntry* e : members) {
            c.entry_ids.push_back(e->id);
            c.entry_names.push_back(e->name);
        }
        c.risk_score = members.size() >= 5 ? 95 : static_cast<std::uint8_t>(70 + (5 * members.size()));
        out.push_back(std::move(c));
    }
    stable_order(out, [](const PasswordReuseCluster& a, const PasswordReuseCluster& b) {
        if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
        return a.cluster_id < b.cluster_id;
    });
    return out;
}

AdvancedSecurityAudit advanced_security_audit(const Vault& vault) {
    AdvancedSecurityAudit audit;
    const std::vector<SecurityFinding> findings = scan_vault(vault);
    audit.total_active_logins = static_cast<std::uint64_t>(
        std::ranges::count_if(vault.entries, [](const VaultEntry& e) { return is_live_login(e); }));

    audit.priorities.reserve(findings.size());
    for (const SecurityFinding& f : findings) {
        AdvancedAuditPriority p;
        p.entry_id = f.entry_id;
        p.finding_type = f.finding_type;
        p.severity = f.severity;
        p.risk_score = std::max(traits(f.finding_type).risk, severity_risk(f.severity));
        p.group_key = std::string(traits(f.finding_type).group_key);
        p.reason = f.reason;
        p.recommended_action = f.recommended_action;
        audit.priorities.push_back(std::move(p));
    }
    stable_order(audit.priorities, [](const AdvancedAuditPriority& a, const AdvancedAuditPriority& b) {
        if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
        if (a.severity != b.severity) return severity_order(a.severity) < severity_order(b.severity);
        if (a.entry_id != b.entry_id) return a.entry_id < b.entry_id;
        return traits(a.finding_type).tie_rank < traits(b.finding_type).tie_rank;
    });
    std::uint64_t rank = 0;
    for (AdvancedAuditPriority& p : audit.priorities) p.priority_rank = ++rank;

    for (const AdvancedAuditPriority& p : audit.priorities) {
        auto g = std::ranges::find(audit.groups, p.group_key, &AdvancedAuditGroup::key);
        if (g == audit.groups.end()) {
            audit.groups.push_back(
                AdvancedAuditGroup{p.group_key, std::string(traits(p.finding_type).label), 0, p.severity, 0});
            g = audit.groups.end() - 1;
        }
        ++g->finding_count;
        g->risk_score = std::max(g->risk_score, p.risk_score);
        if (severity_order(p.severity) < severity_order(g->highest_severity))
            g->highest_severity = p.severity;
    }
    stable_order(audit.groups, [](const AdvancedAuditGroup& a, const AdvancedAuditGroup& b) {
        if (a.risk_score != b.risk_score) return a.risk_score > b.risk_score;
        return a.key < b.key;
    });

    audit.reuse_clusters = password_reuse_clusters(vault);

    if (audit.total_active_logins == 0 || audit.priorities.empty()) {
        audit.score = 100;
    } else {
        std::uint64_t penalty = 0;
        for (const AdvancedAuditPriority& p : audit.priorities) {
            penalty += traits(p.finding_type).penalty;
            if (penalty >= 100) break;
        }
        audit.score = static_cast<std::uint8_t>(100 - std::min<std::uint64_t>(penalty, 100));
    }
    audit.passkey_opportunities_available = false;
    return audit;
}

}  // namespace kelvo_core::security
