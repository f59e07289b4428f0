/*
 * Finds weak points in the open vault's logins, keeps the findings in the vault and lets the user
 * list or dismiss them. Commands take the session lock, work on a copy narrowed to one vault if
 * asked, and write changes through the in-place commit; after a successful commit they release the
 * lock and schedule a sync push. The breach check is the exception in its locking: it releases the
 * lock during network requests and checks before each one, and again before saving, that the same
 * vault is still open.
 */
#include "kelvo_desktop/security/security.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::security {

namespace models = kelvo_core::models;
namespace core = kelvo_core::security;
namespace state = vault_session::state;
namespace commit = vault_session::commit;
using models::FindingType;
using models::SecurityFinding;
using models::Vault;
using Unexpected = std::unexpected<std::string>;

// ---- Setting -----------------------------------------------------------------------------------------

namespace {

std::mutex& url_mutex() {
    static std::mutex m;
    return m;
}
// Read or write the returned reference only with url_mutex held.
std::string& url_value() {
    static std::string url(kDefaultRangeServiceUrl);
    return url;
}

}  // namespace

void set_range_service_url(std::string url) {
    std::lock_guard lock(url_mutex());
    url_value() = std::move(url);
}

// Returns a copy made under the lock, so a later change of the setting cannot touch a string
// already handed out.
std::string range_service_url() {
    std::lock_guard lock(url_mutex());
    return url_value();
}

// ---- Scope and merge ------------------------------------------------------------------------------

ScopedVault scoped_security_vault(const Vault& vault, const std::optional<std::string>& vault_id) {
    // Two different filters apply. entry_ids holds live entries only, while the vault copy keeps
    // deleted ones. With a live and a deleted entry in the chosen vault, entry_ids has one id and
    // vault.entries has both. Findings are kept for the live one alone.
    ScopedVault out;
    for (const models::VaultEntry& e : vault.entries) {
        if (e.deleted_at) continue;
        if (vault_id && e.vault_id != *vault_id) continue;
        out.entry_ids.insert(e.id);
    }
    out.vault = vault;
    // Without a vault id the copy stays whole, including findings whose entry is deleted.
    if (!vault_id) return out;
    std::erase_if(out.vault.entries, [&](const models::VaultEntry& e) { return e.vault_id != *vault_id; });
    std::erase_if(out.vault.security_findings,
                  [&](const SecurityFinding& f) { return !out.entry_ids.contains(f.entry_id); });
    return out;
}

std::vector<SecurityFinding> merge_scan_findings(const std::vector<SecurityFinding>& stored,
                                                 std::vector<SecurityFinding> fresh,
                                                 const std::optional<std::string>& vault_id,
                                                 const std::unordered_set<std::string>& in_scope) {
    std::vector<SecurityFinding> merged;
    merged.reserve(stored.size() + fresh.size());
    std::set<std::pair<std::string, FindingType>> keys;
    for (const SecurityFinding& f : stored) {
        // A scan without a vault id covers everything, so in_scope is not consulted then.
        const bool scanned_here = !vault_id || in_scope.contains(f.entry_id);
        // Open findings of the scanned part are dropped here and come back from fresh if they
        // still hold. Breach findings stay, so results saved by check_breached_passwords survive a
        // scan, and so do findings outside the scope.
        if (scanned_here && f.finding_type != FindingType::BreachedPassword && !f.dismissed) continue;
        keys.emplace(f.entry_id, f.finding_type);
        merged.push_back(f);
    }
    for (SecurityFinding& f : fresh) {
        // One finding per entry and type. If a dismissed finding for entry e1 was kept above, a
        // fresh one of the same type for e1 is skipped, so dismissing it lasts beyond the next
        // scan. Repeats within fresh also shrink to the first.
        if (!keys.emplace(f.entry_id, f.finding_type).second) continue;
        merged.push_back(std::move(f));
    }
    return merged;
}

// ---- Commands -------------------------------------------------------------------------------------------

namespace {

// Turns a failed lock into the user-facing error. The returned guard owns the lock, so the session
// state may be used as long as it lives.
std::expected<state::SessionGuard, std::string> lock_session(const CommandContext& ctx) {
    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    return std::move(*locked);
}

// The hits whose login, as the vault stands now, would still be asked about with the same key: a
// login edited, deleted or dismissed while the requests ran is not reported for a password it no
// longer holds. Ids in the order of `hits`.
std::vector<std::string> still_current(const Vault& scoped,
                                       const std::vector<const core::RangeQuery*>& hits) {
    const std::vector<core::RangeQuery> now =
        core::breached_check_queries(scoped, core::dismissed_breached_ids(scoped.security_findings));
    // The map's keys and pointers refer into now, which must outlive it and not be resized. It is
    // a multimap because one entry id may come with several queries.
    std::unordered_multimap<std::string_view, const core::RangeQuery*> by_id;
    for (const core::RangeQuery& q : now) by_id.emplace(q.entry_id, &q);
    std::vector<std::string> out;
    for (const core::RangeQuery* hit : hits) {
        const auto [first, last] = by_id.equal_range(hit->entry_id);
        // If a login was asked about with key K1 and its password has since changed, it now yields
        // K2, no key matches and the hit is dropped.
        if (std::any_of(first, last, [&](const auto& entry) { return entry.second->key == hit->key; })) {
            out.push_back(hit->entry_id);
        }
    }
    return out;
}

}  // namespace

std::expected<std::vector<SecurityFinding>, std::string> run_security_scan(
    const CommandContext& ctx, const std::optional<std::string>& vault_id) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    state::SessionState& s = **guard;
    if (!s.is_unlocked()) return Unexpected(std::string(kErrVaultIsLocked));
    ScopedVault scope = scoped_security_vault(*s.vault, vault_id);
    // The lock is held from this reading to the commit, so no edit can slip in between and be
    // overwritten by the merged list.
    std::vector<SecurityFinding> merged = merge_scan_findings(
        s.vault->security_findings, core::scan_vault(scope.vault), vault_id, scope.entry_ids);
    // Through the in-place commit: a failed save leaves the vault in memory as the file has it.
    auto committed = commit::commit_vault_in_place(
        s, *ctx.secrets,
        [&](Vault& copy) -> std::expected<void, std::string> {
            copy.security_findings = std::move(merged);
            return {};
        },
        commit::CommitOptions{});
    if (!committed) return Unexpected(std::move(committed.error()));
    // Copied while the lock is still held. The list covers the whole vault, dismissed findings
    // included, even when the scan was limited by vault_id.
    std::vector<SecurityFinding> out = s.vault->security_findings;
    // Released first, so that scheduling the push does not run under the session lock.
    guard->unlock();
    vault_session::sync::schedule_debounced_push(ctx);
    return out;
}

std::expected<std::vector<SecurityFinding>, std::string> get_active_security_findings(
    const CommandContext& ctx, const std::optional<std::string>& vault_id) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    const state::SessionState& s = **guard;
    if (!s.is_unlocked()) return Unexpected(std::string(kErrVaultIsLocked));
    std::unordered_set<std::string> ids;
    // The id set is built and consulted only for a given vault id; findings of its deleted entries
    // are then left out.
    if (vault_id) {
        for (const models::VaultEntry& e : s.vault->entries) {
            if (!e.deleted_at && e.vault_id == *vault_id) ids.insert(e.id);
        }
    }
    std::vector<SecurityFinding> out;
    for (const SecurityFinding& f : s.vault->security_findings) {
        if (f.dismissed || (vault_id && !ids.contains(f.entry_id))) continue;
        out.push_back(f);
    }
    return out;
}

std::expected<void, std::string> dismiss_security_finding(const CommandContext& ctx,
                                                          std::string_view finding_id) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    state::SessionState& s = **guard;
    auto committed = commit::commit_vault_in_place(
        s, *ctx.secrets,
        [&](Vault& copy) -> std::expected<void, std::string> {
            auto it = std::ranges::find(copy.security_findings, finding_id, &SecurityFinding::id);
            if (it == copy.security_findings.end()) return Unexpected(std::string(kErrFindingNotFound));
            // The finding is flagged, not erased: merge_scan_findings needs it in the list to hold
            // back a fresh one of the same type.
            it->dismissed = true;
            models::mark_edited(*it);
            return {};
        },
        commit::CommitOptions{});
    if (!committed) return Unexpected(std::move(committed.error()));
    guard->unlock();
    vault_session::sync::schedule_debounced_push(ctx);
    return {};
}

std::expected<std::vector<std::string>, std::string> check_breached_passwords(
    const CommandContext& ctx, const std::optional<std::string>& vault_id, std::string_view range_url) {
    // Taken before the first step: a lock asked for from here on stops a request in flight.
    const kelvo_core::api::CancelCheck cancelled = vault_session::sync::network_work_token(ctx.session);
    std::uint64_t generation = 0;
    // hits will point into this vector, so it must not change once the requests begin.
    std::vector<core::RangeQuery> queries;
    {
        auto guard = lock_session(ctx);
        if (!guard) return Unexpected(std::move(guard.error()));
        const state::SessionState& s = **guard;
        if (!s.is_unlocked()) return Unexpected(std::string(kErrVaultIsLocked));
        // Remembered so that a lock followed by a new unlock during the requests is noticed,
        // although the vault then looks open again.
        generation = s.plaintext_generation;
        const ScopedVault scope = scoped_security_vault(*s.vault, vault_id);
        queries = core::breached_check_queries(scope.vault,
                                               core::dismissed_breached_ids(scope.vault.security_findings));
    }
    // The same vault, still unlocked: a lock raises the plaintext generation.
    auto still_open = [&](const state::SessionState& s) {
        return s.is_unlocked() && s.plaintext_generation == generation;
    };

    const core::RangeService service{std::string(range_url), core::kRangeRequestTimeout, cancelled};
    std::vector<const core::RangeQuery*> hits;
    std::optional<std::string> failure;
    for (const core::RangeQuery& q : queries) {
        {
            // The lock is held just for this check and released before the request, so other
            // commands are not blocked by a slow network.
            auto guard = lock_session(ctx);
            if (!guard) return Unexpected(std::move(guard.error()));
            if (!still_open(**guard)) return Unexpected(std::string(kErrLockedDuringCheck));
        }
        auto known = core::check_range(service, q.key);
        if (!known) {
            // A failed request ends the loop but not the command: hits found so far are still
            // saved below.
            failure = std::move(known.error());
            break;
        }
        if (*known) hits.push_back(&q);
    }

    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    state::SessionState& s = **guard;
    if (!still_open(s)) return Unexpected(std::string(kErrLockedDuringCheck));
    // With no hits there is nothing to save, so the failure is returned at once.
    if (failure && hits.empty()) return Unexpected(std::move(*failure));

    std::vector<std::string> found;
    auto committed = commit::commit_vault_in_place(
        s, *ctx.secrets,
        [&](Vault& copy) -> std::expected<void, std::string> {
            // The scope is taken again from the current vault, since logins may have been edited
            // while the lock was free.
            const ScopedVault scope = scoped_security_vault(copy, vault_id);
            found = still_current(scope.vault, hits);
            core::add_breached_findings(copy.security_findings, scope.vault.entries, found);
            return {};
        },
        commit::CommitOptions{});
    if (!committed) return Unexpected(std::move(committed.error()));
    guard->unlock();
    vault_session::sync::schedule_debounced_push(ctx);
    // The caller gets an error although the hits are saved. If the third of five requests fails
    // after one hit that still holds, that finding is committed and pushed, and the message gives
    // a count of 1 and the cause.
    if (failure) {
        return Unexpected(std::string(kIncompleteCheckPrefix) + std::to_string(found.size()) +
                          " login(s) com senha vazada encontrado(s) e salvo(s) antes da falha: " + *failure);
    }
    return found;
}

std::expected<core::AdvancedSecurityAudit, std::string> run_advanced_security_audit(
    const CommandContext& ctx, const std::optional<std::string>& vault_id) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    const state::SessionState& s = **guard;
    if (!s.vault) return Unexpected(std::string(kErrVaultIsLocked));
    // Works on a scoped copy and changes nothing, so neither a commit nor a push follows.
    return core::advanced_security_audit(scoped_security_vault(*s.vault, vault_id).vault);
}

}  // namespace kelvo_desktop::security
