#pragma once
// Keeping the open vault in step with its cloud copy.
//
// Three timers start the same routine (`run_sync_from_snapshot`): the background
// sync every 45 s, the first sync after an unlock, and the debounced push 400 ms
// after the last local edit. The routine copies what it needs from the session,
// talks to the cloud service outside the session lock but inside the one
// process-wide cloud-sync lock, and installs the result only while the session
// is still the one it copied; edits committed meanwhile are merged in. Progress
// goes to the windows as "sync-status", "sync-error" and "vault-synced".
//
// The whole-vault save (`save_vault_cmd`) lives here too; the foreground sync and the
// bridge's save (lifecycle) share the lock, the snapshot and the apply plan declared here.
//
// Lock order: cloud-sync lock, then session lock. Nothing takes the cloud-sync
// lock while holding the session lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/poison_mutex.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_session::sync {

// ---- Events and texts ----------------------------------------------------------------------

inline constexpr std::string_view kEventVaultSynced = "vault-synced";
inline constexpr std::string_view kEventSyncStatus = "sync-status";
inline constexpr std::string_view kEventSyncError = "sync-error";
inline constexpr std::string_view kStatusSyncing = "syncing";
inline constexpr std::string_view kStatusSynced = "synced";
inline constexpr std::string_view kStatusOffline = "offline";

inline constexpr std::string_view kErrLocalVaultChangedOnDisk =
    "Local vault changed on disk. Lock and unlock to reload before syncing.";
inline constexpr std::string_view kErrNoVaultLoaded = "No vault loaded";
inline constexpr std::string_view kErrChangedBeforeCloudSync =
    "Vault session changed before cloud sync started";
inline constexpr std::string_view kErrLockedDuringCloudSync =
    "Vault was locked while cloud sync was in flight";
inline constexpr std::string_view kErrChangedDuringCloudSync =
    "Vault session changed while cloud sync was in flight";

// Standard-error lines of an outcome that could not be re-sealed.
inline constexpr std::string_view kApplyPlanFailedPrefix = "sync apply plan failed: ";
inline constexpr std::string_view kForegroundApplyPlanFailedPrefix = "foreground sync apply plan failed: ";

// The bridge's save.
inline constexpr std::string_view kErrBridgeVaultLocked = "vault is locked";
inline constexpr std::string_view kErrBridgeNoVaultPath = "no vault path";
inline constexpr std::string_view kErrBridgeNoContainer = "no vault container";
inline constexpr std::string_view kErrBridgeNoVault = "no vault loaded";
inline constexpr std::string_view kErrBridgeNoKey = "no encryption key";
inline constexpr std::string_view kErrBridgeEntryNotCreated = "entry was not created";

// ---- Timings ---------------------------------------------------------------------------------

// Real waits of the sync threads. The revision cache's age is measured on the session's
// monotonic clock (`state::monotonic_now`), which tests replace.
struct SyncTimings {
    std::chrono::milliseconds background_interval{std::chrono::seconds(45)};
    // Quiet time after the last push request before the push runs; also the first retry delay
    // after a failed push, which then doubles up to `retry_max`.
    std::chrono::milliseconds push_debounce{400};
    std::chrono::milliseconds retry_max{std::chrono::seconds(45)};
    // A revision learnt at most this long ago answers "did the cloud change?" without a request.
    std::chrono::milliseconds revision_cache_max_age{std::chrono::seconds(30)};
};

SyncTimings sync_timings();

// ---- Stopping network work on lock -----------------------------------------------------------

// A lock stops the network work of the syncs that started before it was asked for, within about a
// second: each sync takes a token as it starts, and `cancel_network_work` (called as soon as a lock
// is asked for, even while the lock command waits behind a running sync) trips every token of that
// session taken so far. Tokens taken afterwards are not affected.
kelvo_core::api::CancelCheck network_work_token(const state::SharedSession& session);
void cancel_network_work(const state::SharedSession& session);
#ifdef KELVO_TEST_BUILD
// Test builds only: replaces the process-wide timings (defaults: the values above).
void set_sync_timings_for_testing(SyncTimings timings);
// Test builds only: called with the delay of every push the scheduler queues (the debounce of a new
// change, or the back-off of a retry); nullptr removes it.
void set_push_delay_observer_for_testing(std::function<void(std::chrono::milliseconds)> observer);
#endif

// ---- The cloud-sync lock -----------------------------------------------------------------------

struct CloudSyncToken {};
using CloudSyncMutex = PoisonMutex<CloudSyncToken>;

// The one process-wide lock of everyone who talks to the cloud service about the vault.
CloudSyncMutex& cloud_sync_lock();

// Runs `op` while holding the cloud-sync lock. A poisoned lock is entered like a healthy one: it
// guards no data, only the order of cloud work.
template <class Op>
decltype(auto) with_cloud_sync_lock(Op&& op) {
    auto locked = cloud_sync_lock().lock();
    CloudSyncMutex::Guard guard = locked ? std::move(*locked) : std::move(locked.error()).into_guard();
    return std::forward<Op>(op)();
}

// ---- Snapshot, outcome, apply plan ---------------------------------------------------------------

// What a background sync copies of a signed-in, unlocked session.
struct SyncSnapshot {
    std::string email;
    std::string access_token;
    std::string server_url;
    std::filesystem::path vault_path;
    kelvo_core::models::EncryptedVaultContainer container;
    kelvo_core::models::Vault vault;
    kelvo_core::secret::SecretBytes account_key;
    std::uint64_t local_edit_generation = 0;
    std::uint64_t plaintext_generation = 0;
    std::uint64_t auth_generation = 0;
    bool pending = false;  // `state::effective_sync_pending` at copy time
    // The network work's token, taken with the snapshot.
    kelvo_core::api::CancelCheck cancelled;
};

struct SyncOutcome {
    kelvo_core::models::EncryptedVaultContainer container;  // now on the server
    kelvo_core::models::Vault vault;                        // what that container holds
    bool needs_push = false;  // a pull merged in local records the cloud copy lacks
    // The cloud holds what the snapshot holds: nothing to install, and container and vault are
    // left empty rather than copied.
    bool unchanged = false;
};

namespace plan {
// No local edit during the sync: install the outcome as it came.
struct Adopt {
    kelvo_core::models::EncryptedVaultContainer container;
    kelvo_core::models::Vault vault;
};
// Local edits during the sync: the session's vault merged with the outcome's, sealed under the
// session's key and parameters, carrying the outcome's server revision.
struct Merged {
    kelvo_core::models::EncryptedVaultContainer container;
    kelvo_core::models::Vault vault;
};
// The merged vault could not be sealed.
struct Failed {
    std::string message;
};
}  // namespace plan
using SyncApplyPlan = std::variant<plan::Adopt, plan::Merged, plan::Failed>;

// A copy of the session when it is unlocked, signed in and has a vault path and container;
// absent otherwise and when its lock is poisoned.
std::optional<SyncSnapshot> take_sync_snapshot(const state::SharedSession& session);

// Called with the session lock held. `current_vault`, `session_container` and `account_key` are
// the session's (null when it has none).
SyncApplyPlan plan_apply_sync_result(std::uint64_t snapshot_local_edit_generation,
                                     std::uint64_t current_local_edit_generation,
                                     const kelvo_core::models::Vault* current_vault,
                                     const kelvo_core::models::EncryptedVaultContainer* session_container,
                                     const kelvo_core::secret::SecretBytes* account_key,
                                     const kelvo_core::models::EncryptedVaultContainer& outcome_container,
                                     const kelvo_core::models::Vault& outcome_vault);

// After a `Failed` plan, with the session lock held. The session keeps its own vault and
// container (they may hold edits committed while the sync ran) and is marked pending, marker
// file included, so the next push merges and uploads them; the outcome's revision is remembered.
// A session without a vault gets nothing installed. Returns the vault the session now holds
// (the outcome's when it holds none).
kelvo_core::models::Vault recover_plan_failure_to_session(
    state::SessionState& session, const std::filesystem::path& vault_path,
    const kelvo_core::models::EncryptedVaultContainer& outcome_container,
    const kelvo_core::models::Vault& outcome_vault);

// Whether the cloud revision differs from the snapshot container's. A revision learnt at most
// `revision_cache_max_age` ago is used without a request when nothing is pending; a fresh answer
// is remembered in the session.
std::expected<bool, std::string> remote_changed_with_revision_cache(kelvo_core::api::ApiClient& client,
                                                                    const state::SharedSession& session,
                                                                    const SyncSnapshot& snapshot);

// ---- The sync routine and its triggers ------------------------------------------------------------

enum class SyncRunEnd {
    applied,          // the outcome is in the session
    dropped,          // the session was locked, signed out or switched meanwhile: nothing emitted
    local_changed,    // the vault file no longer holds the snapshot's container
    cloud_failed,     // the cloud call failed (a retry is scheduled while changes are pending)
    auth_failed,      // the service refused the sign-in and one refresh did not cure it: no retry
    apply_failed,     // the outcome could not be saved or sealed
    session_poisoned  // the session lock was poisoned at the apply step
};

// The whole routine: file check (as in `run_cloud_sync`), cloud work under the cloud-sync lock,
// guarded apply, events.
SyncRunEnd run_sync_from_snapshot(const CommandContext& ctx, SyncSnapshot snapshot);

// Asks for a push of pending changes once `push_debounce` has passed without a newer request for
// the same session ("last request wins"); resets that session's retry back-off. Returns at once.
// One worker thread serves every request; a session whose changes were already pushed just gets
// "sync-status" "synced".
void schedule_debounced_push(const CommandContext& ctx);

// A snapshot on the calling thread and, when there is one, a thread that syncs it. The unlock
// entries call it (through `lifecycle::finish_local_unlock`) once their vault is installed.
void trigger_post_unlock_sync(const CommandContext& ctx);

// One turn of the background sync: snapshot, sync. Returns how it ended (none: no snapshot).
std::optional<SyncRunEnd> background_sync_tick(const CommandContext& ctx);
// The background thread: one turn every `background_interval` until stopped. The thread runs for
// the life of the process; the handle lets tests stop it (destroying it stops and joins).
[[nodiscard]] std::jthread run_background_sync(CommandContext ctx);

#ifdef KELVO_TEST_BUILD
// Test builds only: waits until no debounced push is queued or running; false on time-out.
bool wait_for_push_idle(std::chrono::milliseconds limit);
#endif

// ---- Foreground sync and saves -------------------------------------------------------------------

// Installs a finished cloud sync in the locked session, when it is still the one synced (the
// generations and the path). Answers whether a push must follow.
std::expected<bool, std::string> apply_completed_sync_result(
    state::SessionState& session, const std::filesystem::path& vault_path,
    std::uint64_t local_edit_generation, std::uint64_t auth_generation, std::uint64_t plaintext_generation,
    const kelvo_core::models::EncryptedVaultContainer& synced_container,
    const kelvo_core::models::Vault& synced_vault);

// What the foreground sync notes of the session as it starts. The vault, its container and the
// key are copied only once the cloud turns out to have changed or an edit waits to go up: a sync
// that finds nothing new copies nothing.
struct ForegroundSnapshot {
    std::uint64_t server_revision = 0;  // of the session's container
    bool pending = false;
    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    // The network work's token, taken as the sync started; empty: `run_cloud_sync` takes one.
    kelvo_core::api::CancelCheck cancelled;
};

// One revision question, then (unless nothing is pending and the cloud is unchanged) a pull,
// merge and push of the session's vault as it stands then, under the cloud-sync lock; installed
// only while the session still matches `email`, `server_url` and `vault_path`. The vault file
// must hold what the program last wrote to it (the session's container, compared under the
// session lock): a commit or another sync's install since the snapshot is not a change on disk.
// The result is in the session.
std::expected<void, std::string> run_cloud_sync(const CommandContext& ctx, std::string_view email,
                                                std::string_view server_url,
                                                const std::filesystem::path& vault_path,
                                                ForegroundSnapshot snapshot);

}  // namespace kelvo_desktop::vault_session::sync

namespace kelvo_desktop {

// Commits the whole edited document (environments kept from the session) and schedules the
// debounced push. Answers the committed vault, stamps and times included.
std::expected<kelvo_core::models::Vault, std::string> save_vault(const CommandContext& ctx,
                                                                 kelvo_core::models::Vault vault);

}  // namespace kelvo_desktop
