#include "kelvo_core/sync.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "kelvo_core/json.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/session/threads.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop::vault_session::sync {

namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;
namespace api = kelvo_core::api;
namespace core_sync = kelvo_core::sync;
using kelvo_core::secret::SecretBytes;
using Path = std::filesystem::path;
using Unexpected = std::unexpected<std::string>;

// ---- Timings ---------------------------------------------------------------------------------

namespace {

std::mutex& timings_mutex() {
    static std::mutex m;
    return m;
}
SyncTimings& timings_slot() {
    static SyncTimings t;
    return t;
}

void write_stderr_line(std::string_view prefix, std::string_view message) {
    std::string line(prefix);
    line += message;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

SyncTimings sync_timings() {
    std::lock_guard lock(timings_mutex());
    return timings_slot();
}

#ifdef KELVO_TEST_BUILD
void set_sync_timings_for_testing(SyncTimings timings) {
    std::lock_guard lock(timings_mutex());
    timings_slot() = timings;
}

namespace {
std::function<void(std::chrono::milliseconds)>& push_delay_observer() {
    static std::function<void(std::chrono::milliseconds)> observer;
    return observer;
}
}  // namespace

void set_push_delay_observer_for_testing(std::function<void(std::chrono::milliseconds)> observer) {
    std::lock_guard lock(timings_mutex());
    push_delay_observer() = std::move(observer);
}
#endif

namespace {
// Test builds tell the observer each delay the scheduler chose, so that tests check the back-off
// itself rather than wall-clock gaps that a loaded machine stretches.
void observe_push_delay([[maybe_unused]] std::chrono::milliseconds delay) {
#ifdef KELVO_TEST_BUILD
    std::function<void(std::chrono::milliseconds)> observer;
    {
        std::lock_guard lock(timings_mutex());
        observer = push_delay_observer();
    }
    if (observer) observer(delay);
#endif
}
}  // namespace

// ---- Stopping network work on lock -----------------------------------------------------------

namespace {

// Per session, a count of the locks asked for; a token remembers the count it started at.
struct CancelRegistry {
    std::mutex mutex;
    std::map<std::weak_ptr<state::SessionMutex>, std::shared_ptr<std::atomic<std::uint64_t>>,
             std::owner_less<>>
        locks_asked;

    std::shared_ptr<std::atomic<std::uint64_t>> counter_of(const state::SharedSession& session) {
        std::erase_if(locks_asked, [](const auto& entry) { return entry.first.expired(); });
        auto& counter = locks_asked[session];
        if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
        return counter;
    }
};

CancelRegistry& cancel_registry() {
    // Never destroyed: detached sync threads may still poll their tokens while the process exits.
    static CancelRegistry* registry = new CancelRegistry();
    return *registry;
}

}  // namespace

api::CancelCheck network_work_token(const state::SharedSession& session) {
    if (!session) return {};
    CancelRegistry& registry = cancel_registry();
    std::lock_guard lock(registry.mutex);
    std::shared_ptr<std::atomic<std::uint64_t>> counter = registry.counter_of(session);
    const std::uint64_t started_at = counter->load();
    return [counter, started_at] { return counter->load() != started_at; };
}

void cancel_network_work(const state::SharedSession& session) {
    if (!session) return;
    CancelRegistry& registry = cancel_registry();
    std::lock_guard lock(registry.mutex);
    registry.counter_of(session)->fetch_add(1);
}

CloudSyncMutex& cloud_sync_lock() {
    // Never destroyed: detached sync threads may still take it while the process exits.
    static CloudSyncMutex* lock = new CloudSyncMutex();
    return *lock;
}

// ---- Events ------------------------------------------------------------------------------------

namespace {

void emit_status(const CommandContext& ctx, std::string_view status) {
    emit_ignoring_failure(ctx.events.get(), kEventSyncStatus, std::string(status));
}

void emit_offline(const CommandContext& ctx, std::string_view message) {
    emit_ignoring_failure(ctx.events.get(), kEventSyncError, std::string(message));
    emit_status(ctx, kStatusOffline);
}

}  // namespace

// ---- The debounced push and its retries ------------------------------------------------------------

namespace {

// Serves every debounced push and every retry of a failed one on a single worker thread, which
// ends when nothing is queued. Per session: at most one queued push (a newer request replaces
// it) and the delay of the next retry, which doubles on each failure.
class PushScheduler {
   public:
    using RealClock = std::chrono::steady_clock;

    // A new local change: (re)queue the push `push_debounce` from now and restart the back-off.
    void request(const CommandContext& ctx) {
        const SyncTimings t = sync_timings();
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[ctx.session];
        slot.queued = ctx;
        slot.due = RealClock::now() + t.push_debounce;
        slot.next_retry = t.push_debounce;
        start_worker_locked();
        wake_.notify_all();
        lock.unlock();
        observe_push_delay(t.push_debounce);
    }

    // A failed sync with changes still pending: queue a retry after the session's current delay
    // and double it, unless a push is already queued (a newer request wins).
    void retry(const CommandContext& ctx) {
        const SyncTimings t = sync_timings();
        std::unique_lock lock(mutex_);
        Slot& slot = slots_[ctx.session];
        if (slot.queued) return;
        if (slot.next_retry.count() <= 0) slot.next_retry = t.push_debounce;
        const std::chrono::milliseconds delay = slot.next_retry;
        slot.queued = ctx;
        slot.due = RealClock::now() + delay;
        slot.next_retry = std::min(slot.next_retry * 2, std::max(t.retry_max, t.push_debounce));
        start_worker_locked();
        wake_.notify_all();
        lock.unlock();
        observe_push_delay(delay);
    }

    void reset_backoff(const state::SharedSession& session) {
        const SyncTimings t = sync_timings();
        std::lock_guard lock(mutex_);
        auto it = slots_.find(session);
        if (it != slots_.end()) it->second.next_retry = t.push_debounce;
    }

    bool wait_idle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, limit, [&] { return !worker_running_; });
    }

   private:
    struct Slot {
        std::optional<CommandContext> queued;
        RealClock::time_point due{};
        std::chrono::milliseconds next_retry{0};
    };

    void start_worker_locked() {
        if (worker_running_) return;
        worker_running_ = true;
        spawn_detached([this] { work(); });
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Slots of sessions that are gone and have nothing queued carry no state worth keeping.
            std::erase_if(slots_,
                          [](const auto& entry) { return entry.first.expired() && !entry.second.queued; });
            Slot* next = nullptr;
            for (auto& [session, slot] : slots_) {
                if (slot.queued && (next == nullptr || slot.due < next->due)) next = &slot;
            }
            if (next == nullptr) {
                worker_running_ = false;
                idle_.notify_all();
                return;
            }
            if (next->due > RealClock::now()) {
                wake_.wait_until(lock, next->due);
                continue;
            }
            CommandContext ctx = std::move(*next->queued);
            next->queued.reset();
            lock.unlock();
            try {
                run_push(ctx);
            } catch (...) {
                // Ends this push only; later requests are served as usual.
                std::fputs("debounced push ended abnormally\n", stderr);
            }
            ctx = CommandContext{};
            lock.lock();
        }
    }

    static void run_push(const CommandContext& ctx);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<std::weak_ptr<state::SessionMutex>, Slot, std::owner_less<>> slots_;
    bool worker_running_ = false;
};

PushScheduler& scheduler() {
    // Never destroyed: its detached worker may still run while the process exits.
    static PushScheduler* s = new PushScheduler();
    return *s;
}

void PushScheduler::run_push(const CommandContext& ctx) {
    std::optional<SyncSnapshot> snapshot = take_sync_snapshot(ctx.session);
    if (!snapshot) return;
    if (!snapshot->pending) {
        scheduler().reset_backoff(ctx.session);
        emit_status(ctx, kStatusSynced);
        return;
    }
    (void)run_sync_from_snapshot(ctx, std::move(*snapshot));
}

}  // namespace

void schedule_debounced_push(const CommandContext& ctx) {
    if (!ctx.session) return;
    scheduler().request(ctx);
}

#ifdef KELVO_TEST_BUILD
bool wait_for_push_idle(std::chrono::milliseconds limit) {
    return scheduler().wait_idle(limit);
}
#endif

// ---- Snapshot ----------------------------------------------------------------------------------

std::optional<SyncSnapshot> take_sync_snapshot(const state::SharedSession& session) {
    auto locked = session->lock();
    if (!locked) return std::nullopt;
    const state::SessionState& s = **locked;
    if (!s.account_key || !s.vault || !s.access_token || !s.email || !s.server_url || !s.vault_path ||
        !s.container) {
        return std::nullopt;
    }
    SyncSnapshot snap;
    snap.email = *s.email;
    snap.access_token = *s.access_token;
    snap.server_url = *s.server_url;
    snap.vault_path = *s.vault_path;
    snap.container = *s.container;
    snap.vault = *s.vault;
    snap.account_key = *s.account_key;
    snap.local_edit_generation = s.local_edit_generation;
    snap.plaintext_generation = s.plaintext_generation;
    snap.auth_generation = s.auth_generation;
    snap.pending = state::effective_sync_pending(s.sync_pending, *s.vault_path);
    snap.cancelled = network_work_token(session);
    return snap;
}

// ---- Apply plan ----------------------------------------------------------------------------------

SyncApplyPlan plan_apply_sync_result(std::uint64_t snapshot_local_edit_generation,
                                     std::uint64_t current_local_edit_generation,
                                     const models::Vault* current_vault,
                                     const models::EncryptedVaultContainer* session_container,
                                     const SecretBytes* account_key,
                                     const models::EncryptedVaultContainer& outcome_container,
                                     const models::Vault& outcome_vault) {
    if (snapshot_local_edit_generation == current_local_edit_generation) {
        return plan::Adopt{outcome_container, outcome_vault};
    }
    models::Vault local = current_vault != nullptr ? *current_vault : outcome_vault;
    models::Vault merged = models::merge_vaults(std::move(local), outcome_vault).normalized();
    if (session_container != nullptr && account_key != nullptr) {
        auto sealed = auth::encrypt_with_existing_params(merged, *session_container, account_key->span());
        if (!sealed) return plan::Failed{std::move(sealed.error())};
        sealed->server_revision = outcome_container.server_revision;
        return plan::Merged{std::move(*sealed), std::move(merged)};
    }
    models::EncryptedVaultContainer container =
        session_container != nullptr ? *session_container : outcome_container;
    container.server_revision = outcome_container.server_revision;
    return plan::Merged{std::move(container), std::move(merged)};
}

models::Vault recover_plan_failure_to_session(state::SessionState& session, const Path& vault_path,
                                              const models::EncryptedVaultContainer& outcome_container,
                                              const models::Vault& outcome_vault) {
    // Installing the outcome here would throw away whatever was committed while the sync ran.
    // The session's own vault stays; marked pending, it is merged and uploaded by the next push.
    if (!session.vault) return outcome_vault;
    session.sync_pending = true;
    session.remote_revision = outcome_container.server_revision;
    session.remote_revision_at = state::monotonic_now();
    (void)state::mark_sync_pending(vault_path);
    return *session.vault;
}

// ---- Revision cache --------------------------------------------------------------------------------

std::expected<bool, std::string> remote_changed_with_revision_cache(api::ApiClient& client,
                                                                    const state::SharedSession& session,
                                                                    const SyncSnapshot& snapshot) {
    std::optional<std::uint64_t> cached;
    std::optional<state::Instant> cached_at;
    {
        auto locked = session->lock();
        if (locked) {
            cached = (*locked)->remote_revision;
            cached_at = (*locked)->remote_revision_at;
        }
    }
    if (!snapshot.pending && cached && cached_at &&
        state::monotonic_now() - *cached_at <= sync_timings().revision_cache_max_age) {
        return *cached != snapshot.container.server_revision;
    }
    auto revision = client.get_vault_revision();
    if (!revision) return Unexpected(std::move(revision.error()));
    {
        auto locked = session->lock();
        if (locked) {
            (*locked)->remote_revision = *revision;
            (*locked)->remote_revision_at = state::monotonic_now();
        }
    }
    return *revision != snapshot.container.server_revision;
}

// ---- The sync routine ---------------------------------------------------------------------------------

namespace {

api::ApiClient client_for(const CommandContext& ctx, std::string_view server_url, std::string_view token,
                          std::string_view email, api::CancelCheck cancelled) {
    api::ApiClient client = api::ApiClient::new_(server_url);
    client.set_token(token);
    client.set_cancel_check(std::move(cancelled));
    if (ctx.secrets) {
        auto refresh = ctx.secrets->load_refresh_token(email);
        if (refresh && *refresh && !(*refresh)->view().empty()) client.set_refresh_token((*refresh)->view());
    }
    return client;
}

std::expected<SyncOutcome, std::string> push_snapshot(api::ApiClient& client, const SyncSnapshot& snap) {
    auto pushed =
        core_sync::sync_vault_with_cloud(client, snap.vault, snap.container, snap.account_key.span());
    if (!pushed) return Unexpected(std::move(pushed.error()));
    return SyncOutcome{std::move(pushed->container), std::move(pushed->vault), false};
}

// The cloud work of one sync, run inside `call_with_retry` (so possibly twice).
std::expected<SyncOutcome, std::string> sync_call(api::ApiClient& client, const state::SharedSession& session,
                                                  const SyncSnapshot& snap) {
    if (snap.pending) return push_snapshot(client, snap);
    auto changed = remote_changed_with_revision_cache(client, session, snap);
    switch (core_sync::plan_sync(false, std::move(changed))) {
        case core_sync::SyncPlan::Idle:
            return SyncOutcome{.unchanged = true};
        case core_sync::SyncPlan::Pull: {
            auto pulled = core_sync::pull_and_merge_with_status(client, snap.vault, snap.account_key.span());
            if (!pulled) return Unexpected(std::move(pulled.error()));
            return SyncOutcome{std::move(pulled->container), std::move(pulled->vault),
                               pulled->has_local_contributions};
        }
        case core_sync::SyncPlan::Push:
            break;
    }
    return push_snapshot(client, snap);
}

// Whether the vault file holds what the program itself last put there. Its own writes (a commit,
// another sync's install) change the file and the session's container together under the session
// lock, so under that lock the file is compared with the session's container: a write of ours
// after the snapshot is not a change from outside. The snapshot's container stands in when the
// session holds none for this file.
std::expected<bool, std::string> file_holds_own_write(
    const state::SessionState& s, const Path& vault_path,
    const models::EncryptedVaultContainer& snapshot_container) {
    const bool session_file = s.container && s.vault_path && *s.vault_path == vault_path;
    return storage::local_vault_matches(vault_path, session_file ? *s.container : snapshot_container);
}

bool same_session(const state::SessionState& s, const SyncSnapshot& snap) {
    return s.email && *s.email == snap.email && s.server_url && *s.server_url == snap.server_url &&
           s.vault_path && *s.vault_path == snap.vault_path;
}

}  // namespace

// The run owns its snapshot, so the keys in it are wiped when the run ends.
// NOLINTNEXTLINE(performance-unnecessary-value-param): taken by value to own it, see above.
SyncRunEnd run_sync_from_snapshot(const CommandContext& ctx, SyncSnapshot snapshot) {
    const SyncSnapshot& snap = snapshot;
    std::expected<bool, std::string> matches;
    {
        auto locked = ctx.session->lock();
        matches = locked ? file_holds_own_write(**locked, snap.vault_path, snap.container)
                         : storage::local_vault_matches(snap.vault_path, snap.container);
    }
    if (!matches || !*matches) {
        emit_offline(ctx, kErrLocalVaultChangedOnDisk);
        return SyncRunEnd::local_changed;
    }
    emit_status(ctx, kStatusSyncing);

    api::ApiClient client = client_for(ctx, snap.server_url, snap.access_token, snap.email, snap.cancelled);
    // New tokens from a refresh belong to the session only while it is still this sign-in.
    auto on_refreshed = [&](std::string_view token, std::optional<std::string_view> refresh) {
        auto locked = ctx.session->lock();
        if (!locked) return;
        state::SessionState& s = **locked;
        if (s.auth_generation != snap.auth_generation || !same_session(s, snap)) return;
        if (ctx.secrets) {
            (void)ctx.secrets->store_session_token(snap.email, token);
            if (refresh) (void)ctx.secrets->store_refresh_token(snap.email, *refresh);
        }
        s.set_cloud_token(std::string(token));
    };
    std::expected<SyncOutcome, std::string> outcome = with_cloud_sync_lock([&] {
        return client.call_with_retry(on_refreshed,
                                      [&](api::ApiClient& c) { return sync_call(c, ctx.session, snap); });
    });

    if (!outcome) {
        // Stopped because the vault is being locked: nothing failed, and nothing is left to push.
        if (snap.cancelled && snap.cancelled()) return SyncRunEnd::dropped;
        emit_offline(ctx, outcome.error());
        // A refused sign-in stays refused until someone signs in again: retrying it would only
        // hammer the service. Anything else is retried, later each time, while changes wait.
        if (api::is_auth_error_text(outcome.error())) return SyncRunEnd::auth_failed;
        if (auto again = take_sync_snapshot(ctx.session); again && again->pending) scheduler().retry(ctx);
        return SyncRunEnd::cloud_failed;
    }
    scheduler().reset_backoff(ctx.session);

    bool follow_up = false;
    bool retry_later = false;
    {
        auto locked = ctx.session->lock();
        if (!locked) {
            emit_offline(ctx, state::kSessionStateUnavailable);
            return SyncRunEnd::session_poisoned;
        }
        state::SessionState& s = **locked;
        if (!s.account_key || !s.vault || s.plaintext_generation != snap.plaintext_generation ||
            s.auth_generation != snap.auth_generation || !same_session(s, snap)) {
            return SyncRunEnd::dropped;
        }
        if (outcome->unchanged) {
            // Nothing new in the cloud: the session's vault and file stay as they are, and an edit
            // committed meanwhile goes up with the push its commit scheduled.
            s.remote_revision = snap.container.server_revision;
            s.remote_revision_at = state::monotonic_now();
        } else {
            SyncApplyPlan plan = plan_apply_sync_result(snap.local_edit_generation, s.local_edit_generation,
                                                        &*s.vault, s.container ? &*s.container : nullptr,
                                                        &*s.account_key, outcome->container, outcome->vault);
            if (auto* adopt = std::get_if<plan::Adopt>(&plan)) {
                auto saved = storage::save_local_vault_with_sync_intent(
                    snap.vault_path, snap.container, adopt->container, outcome->needs_push);
                if (!saved) {
                    s.sync_pending = true;
                    emit_offline(ctx, saved.error());
                    return SyncRunEnd::apply_failed;
                }
                s.remote_revision = adopt->container.server_revision;
                s.remote_revision_at = state::monotonic_now();
                s.container = std::move(adopt->container);
                s.set_vault(std::move(outcome->vault));
                s.sync_pending = outcome->needs_push;
                follow_up = outcome->needs_push;
            } else if (auto* merged = std::get_if<plan::Merged>(&plan)) {
                if (!s.container) return SyncRunEnd::dropped;
                auto saved = storage::save_local_vault_with_sync_intent(snap.vault_path, *s.container,
                                                                        merged->container, true);
                if (!saved) {
                    s.sync_pending = true;
                    emit_offline(ctx, saved.error());
                    return SyncRunEnd::apply_failed;
                }
                s.container = std::move(merged->container);
                s.set_vault(std::move(merged->vault));
                s.sync_pending = true;
                s.remote_revision = outcome->container.server_revision;
                s.remote_revision_at = state::monotonic_now();
                follow_up = true;
            } else {
                const auto& failed = std::get<plan::Failed>(plan);
                write_stderr_line(kApplyPlanFailedPrefix, failed.message);
                (void)recover_plan_failure_to_session(s, snap.vault_path, outcome->container, outcome->vault);
                emit_offline(ctx, failed.message);
                retry_later = true;
            }
        }
    }
    if (retry_later) {
        scheduler().retry(ctx);
        return SyncRunEnd::apply_failed;
    }
    emit_ignoring_failure(ctx.events.get(), kEventVaultSynced);
    emit_status(ctx, kStatusSynced);
    if (follow_up) schedule_debounced_push(ctx);
    return SyncRunEnd::applied;
}

// ---- Post-unlock and background triggers ------------------------------------------------------------

void trigger_post_unlock_sync(const CommandContext& ctx) {
    std::optional<SyncSnapshot> snapshot = take_sync_snapshot(ctx.session);
    if (!snapshot) return;
    spawn_detached([ctx, snap = std::move(*snapshot)]() mutable {
        try {
            (void)run_sync_from_snapshot(ctx, std::move(snap));
        } catch (...) {
            std::fputs("post-unlock sync ended abnormally\n", stderr);
        }
    });
}

std::optional<SyncRunEnd> background_sync_tick(const CommandContext& ctx) {
    std::optional<SyncSnapshot> snapshot = take_sync_snapshot(ctx.session);
    if (!snapshot) return std::nullopt;
    return run_sync_from_snapshot(ctx, std::move(*snapshot));
}

std::jthread run_background_sync(CommandContext ctx) {
    try {
        return std::jthread([ctx = std::move(ctx)](const std::stop_token& stop) {
            std::mutex sleep_mutex;
            std::condition_variable_any wake;
            while (!stop.stop_requested()) {
                {
                    std::unique_lock lock(sleep_mutex);
                    wake.wait_for(lock, stop, sync_timings().background_interval, [] { return false; });
                }
                if (stop.stop_requested()) break;
                try {
                    (void)background_sync_tick(ctx);
                } catch (...) {
                    std::fputs("background sync ended abnormally\n", stderr);
                }
            }
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// ---- Foreground sync ----------------------------------------------------------------------------------

namespace {

// Whether a foreground sync's result may still go into the session: the same unlock, sign-in and
// file as when it started.
std::expected<void, std::string> still_applicable(const state::SessionState& s, const Path& vault_path,
                                                  std::uint64_t auth_generation,
                                                  std::uint64_t plaintext_generation) {
    if (!s.account_key || !s.vault) return Unexpected(std::string(kErrLockedDuringCloudSync));
    if (s.plaintext_generation != plaintext_generation || s.auth_generation != auth_generation ||
        !s.vault_path || *s.vault_path != vault_path) {
        return Unexpected(std::string(kErrChangedDuringCloudSync));
    }
    return {};
}

}  // namespace

std::expected<bool, std::string> apply_completed_sync_result(
    state::SessionState& s, const Path& vault_path, std::uint64_t local_edit_generation,
    std::uint64_t auth_generation, std::uint64_t plaintext_generation,
    const models::EncryptedVaultContainer& synced_container, const models::Vault& synced_vault) {
    if (auto applicable = still_applicable(s, vault_path, auth_generation, plaintext_generation); !applicable)
        return Unexpected(std::move(applicable.error()));
    SyncApplyPlan plan = plan_apply_sync_result(local_edit_generation, s.local_edit_generation, &*s.vault,
                                                s.container ? &*s.container : nullptr, &*s.account_key,
                                                synced_container, synced_vault);
    if (auto* failed = std::get_if<plan::Failed>(&plan)) {
        write_stderr_line(kForegroundApplyPlanFailedPrefix, failed->message);
        (void)recover_plan_failure_to_session(s, vault_path, synced_container, synced_vault);
        return true;
    }
    const bool merged = std::holds_alternative<plan::Merged>(plan);
    models::EncryptedVaultContainer container;
    models::Vault vault;
    if (merged) {
        container = std::move(std::get<plan::Merged>(plan).container);
        vault = std::move(std::get<plan::Merged>(plan).vault);
    } else {
        container = std::move(std::get<plan::Adopt>(plan).container);
        vault = std::move(std::get<plan::Adopt>(plan).vault);
    }
    if (!s.container) return Unexpected(std::string(commit::kErrNoContainer));
    auto saved = storage::save_local_vault_with_sync_intent(vault_path, *s.container, container, merged);
    if (!saved) return Unexpected(std::move(saved.error()));
    s.remote_revision = container.server_revision;
    s.remote_revision_at = state::monotonic_now();
    s.container = std::move(container);
    s.set_vault(std::move(vault));
    s.sync_pending = merged;
    return merged;
}

std::expected<void, std::string> run_cloud_sync(const CommandContext& ctx, std::string_view email,
                                                std::string_view server_url, const Path& vault_path,
                                                ForegroundSnapshot snap) {
    // Does the session still hold what the sync began on, for this account, server and file?
    auto still_ours = [&](const state::SessionState& s) {
        return s.account_key && s.vault && s.container && s.auth_generation == snap.auth_generation &&
               s.plaintext_generation == snap.plaintext_generation && s.email && *s.email == email &&
               s.server_url && *s.server_url == server_url && s.vault_path && *s.vault_path == vault_path;
    };
    std::string token;
    {
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        const state::SessionState& s = **locked;
        if (s.container && s.vault_path && *s.vault_path == vault_path) {
            auto matches = storage::local_vault_matches(vault_path, *s.container);
            if (!matches) return Unexpected(std::move(matches.error()));
            if (!*matches) return Unexpected(std::string(kErrLocalVaultChangedOnDisk));
        }
        if (!still_ours(s)) return Unexpected(std::string(kErrChangedBeforeCloudSync));
        if (!s.access_token) return Unexpected(std::string(open::kErrCloudSessionExpired));
        token = *s.access_token;
    }

    const api::CancelCheck cancelled = snap.cancelled ? snap.cancelled : network_work_token(ctx.session);
    api::ApiClient client = client_for(ctx, server_url, token, email, cancelled);
    auto on_refreshed = [&](std::string_view new_token, std::optional<std::string_view> refresh) {
        auto locked = ctx.session->lock();
        if (!locked) return;
        state::SessionState& s = **locked;
        if (!still_ours(s)) return;
        if (ctx.secrets) {
            (void)ctx.secrets->store_session_token(email, new_token);
            if (refresh) (void)ctx.secrets->store_refresh_token(email, *refresh);
        }
        s.set_cloud_token(std::string(new_token));
    };
    // What goes up: the session's vault as it is when the sync turns out to be needed (a commit
    // since the start is in it), with the edit generation it had then.
    struct Copy {
        models::EncryptedVaultContainer container;
        models::Vault vault;
        SecretBytes account_key;
        std::uint64_t local_edit_generation = 0;
    };
    std::optional<Copy> copy;
    auto take_copy = [&]() -> std::expected<void, std::string> {
        if (copy) return {};
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        const state::SessionState& s = **locked;
        if (!s.vault || !s.account_key) return Unexpected(std::string(kErrLockedDuringCloudSync));
        if (!still_ours(s)) return Unexpected(std::string(kErrChangedDuringCloudSync));
        copy.emplace(Copy{*s.container, *s.vault, *s.account_key, s.local_edit_generation});
        return {};
    };
    // Nothing (rather than a copy of the session) when the cloud holds what the session holds.
    using Synced =
        std::expected<std::optional<std::pair<models::EncryptedVaultContainer, models::Vault>>, std::string>;
    Synced synced = with_cloud_sync_lock([&] {
        return client.call_with_retry(on_refreshed, [&](api::ApiClient& c) -> Synced {
            auto changed = core_sync::remote_changed(c, snap.server_revision);
            if (core_sync::should_skip_sync(snap.pending, std::move(changed))) return std::nullopt;
            if (auto taken = take_copy(); !taken) return Unexpected(std::move(taken.error()));
            auto pushed =
                core_sync::sync_vault_with_cloud(c, copy->vault, copy->container, copy->account_key.span());
            if (!pushed) return Unexpected(std::move(pushed.error()));
            return std::optional{std::pair{std::move(pushed->container), std::move(pushed->vault)}};
        });
    });
    if (!synced) {
        // Stopped because the vault is being locked: the lock, not the network, ended it.
        if (cancelled()) return Unexpected(std::string(kErrLockedDuringCloudSync));
        return Unexpected(std::move(synced.error()));
    }

    bool push_follows = false;
    {
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        if (!*synced) {
            // Nothing new in the cloud: the session's vault and file stay as they are, and an edit
            // committed meanwhile goes up with the push its commit scheduled.
            auto applicable =
                still_applicable(s, vault_path, snap.auth_generation, snap.plaintext_generation);
            if (!applicable) return Unexpected(std::move(applicable.error()));
            s.remote_revision = snap.server_revision;
            s.remote_revision_at = state::monotonic_now();
            s.last_activity = state::monotonic_now();
            return {};
        }
        auto result =
            apply_completed_sync_result(s, vault_path, copy->local_edit_generation, snap.auth_generation,
                                        snap.plaintext_generation, (*synced)->first, (*synced)->second);
        if (!result) return Unexpected(std::move(result.error()));
        push_follows = *result;
        s.last_activity = state::monotonic_now();
    }
    if (push_follows) schedule_debounced_push(ctx);
    return {};
}

}  // namespace kelvo_desktop::vault_session::sync

namespace kelvo_desktop {

namespace {

namespace state = vault_session::state;
using Unexpected = std::unexpected<std::string>;

}  // namespace

std::expected<kelvo_core::models::Vault, std::string> save_vault(const CommandContext& ctx,
                                                                 kelvo_core::models::Vault vault) {
    // The answer is what was committed: the page takes its stamps and times from it, so that
    // its next save does not send back the versions this one replaced.
    kelvo_core::models::Vault committed;
    {
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        // The page sees environments reduced to id and time: their variables always come
        // from the session.
        if (!s.vault) return Unexpected(std::string(vault_session::open::kErrVaultIsLocked));
        vault.environments = s.vault->environments;
        auto saved = vault_session::commit::commit_vault(
            s, *ctx.secrets, std::move(vault),
            vault_session::commit::CommitOptions{.prepare_view_text = true});
        if (!saved) return Unexpected(std::move(saved.error()));
        committed = *s.vault;
    }
    vault_session::sync::schedule_debounced_push(ctx);
    return committed;
}

}  // namespace kelvo_desktop
