// The background, post-unlock and debounced syncs against the development cloud service: what
// reaches the service, what the session and the file hold afterwards, which events go out, and
// how failures are retried.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "kelvo_desktop/session/lifecycle.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;

using DebouncedSync = SyncCloudTest;

TEST_F(DebouncedSync, ABurstOfEditsGivesOnePushAfterTheLastOne) {
    // A quiet time well above the 100 ms between the edits: a loaded machine that stalls the
    // test thread for a moment must not split the burst.
    constexpr auto kQuiet = 1500ms;
    vsync::set_sync_timings_for_testing(vsync::SyncTimings{.push_debounce = kQuiet});
    Device d;
    register_on(d);
    const auto puts_before = puts();
    std::vector<std::string> ids;
    // Taken before the last edit asks for its push: the push is due no earlier than the quiet
    // time after this instant, however long the test thread is stalled afterwards.
    std::chrono::steady_clock::time_point last_edit;
    for (int i = 0; i < 5; ++i) {
        last_edit = std::chrono::steady_clock::now();
        ids.push_back(d.add_entry("Burst " + std::to_string(i)));
        std::this_thread::sleep_for(100ms);
    }
    // Nothing goes out while edits keep coming within the quiet time.
    EXPECT_EQ(puts(), puts_before);
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));
    EXPECT_GE(std::chrono::steady_clock::now() - last_edit, kQuiet);  // the push waited for quiet

    EXPECT_EQ(puts(), puts_before + 1);
    EXPECT_EQ(d.sync_events(),
              (std::vector<std::string>{"sync-status:syncing", "vault-synced", "sync-status:synced"}));
    auto cloud = cloud_vault(d);
    for (const auto& id : ids) EXPECT_NE(find_by_id(cloud.entries, id), nullptr) << id;
    auto s = d.session();
    EXPECT_FALSE(s->sync_pending);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(d.vault())));
    // The file holds what the session holds, and the cache knows the new revision.
    auto file = kelvo_core::storage::load_local_vault(d.vault());
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(s->container, *file);
    EXPECT_EQ(s->remote_revision, file->server_revision);
}

TEST_F(DebouncedSync, APushRequestWithNothingPendingOnlySaysSynced) {
    Device d;
    register_on(d);
    const auto puts_before = puts();
    const auto gets_before = revision_gets();
    vsync::schedule_debounced_push(d.ctx);
    ASSERT_TRUE(vsync::wait_for_push_idle(10s));
    EXPECT_EQ(d.sync_events(), (std::vector<std::string>{"sync-status:synced"}));
    EXPECT_EQ(puts(), puts_before);
    EXPECT_EQ(revision_gets(), gets_before);
}

TEST_F(DebouncedSync, AnEditCommittedDuringTheUploadIsMergedAndPushedNotLost) {
    Device d;
    register_on(d);
    arm({{"path", "/api/vault"}, {"delay_ms", 1500}, {"count", 1}});
    const auto puts_before = puts();
    const std::string first = d.add_entry("Before upload");
    // The push starts at ~400 ms and its upload waits 1.5 s at the service.
    ASSERT_TRUE(eventually([&] { return d.events->count(vsync::kEventSyncStatus) >= 1; }));
    std::this_thread::sleep_for(300ms);
    const std::string second = d.add_entry("During upload");
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));

    // The outcome of the first push was merged with the edit, and a second push carried it.
    EXPECT_EQ(puts(), puts_before + 2);
    auto local = d.entries_by_id();
    EXPECT_EQ(local.count(first), 1u);
    EXPECT_EQ(local.count(second), 1u);
    auto cloud = cloud_vault(d);
    EXPECT_NE(find_by_id(cloud.entries, first), nullptr);
    EXPECT_NE(find_by_id(cloud.entries, second), nullptr);
    EXPECT_FALSE(d.session()->sync_pending);
    EXPECT_EQ(d.events->count(vsync::kEventSyncError), 0u);
}

TEST_F(DebouncedSync, ASyncThatEndsAfterALockEmitsNothingAndChangesNothing) {
    Device d;
    register_on(d);
    arm({{"path", "/api/vault"}, {"delay_ms", 1200}, {"count", 1}});
    d.add_entry("Uploading while locked");
    ASSERT_TRUE(eventually([&] { return d.events->count(vsync::kEventSyncStatus) >= 1; }));
    const std::string file_before = read_file(d.vault());
    {
        auto s = d.session();
        s->lock_vault_only();
    }
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    EXPECT_EQ(d.sync_events(), (std::vector<std::string>{"sync-status:syncing"}));
    EXPECT_EQ(read_file(d.vault()), file_before);
    auto s = d.session();
    EXPECT_FALSE(s->vault.has_value());
    EXPECT_FALSE(s->container.has_value());
}

TEST_F(DebouncedSync, ASyncStartedBeforeALockChangesNothingAfterAFreshUnlock) {
    Device d;
    register_on(d);
    arm({{"path", "/api/vault"}, {"delay_ms", 1500}, {"count", 1}});
    d.add_entry("Uploading across a relock");
    ASSERT_TRUE(eventually([&] { return d.events->count(vsync::kEventSyncStatus) >= 1; }));
    // Lock, then unlock again at once while the old sync still waits on the service: the new
    // session holds what the file holds, as an unlock installs it.
    models::Vault vault;
    models::EncryptedVaultContainer container;
    {
        auto s = d.session();
        vault = *s->vault;
        container = *s->container;
        const auto key = *s->account_key;
        s->lock_vault_only();
        s->vault = vault;
        s->container = container;
        s->account_key = key;
    }
    const std::string file_before = read_file(d.vault());
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    // The old sync's answer is dropped: the fresh session, its file and its events are untouched.
    EXPECT_EQ(d.sync_events(), (std::vector<std::string>{"sync-status:syncing"}));
    EXPECT_EQ(read_file(d.vault()), file_before);
    auto s = d.session();
    ASSERT_TRUE(s->vault.has_value());
    EXPECT_EQ(*s->vault, vault);
    EXPECT_EQ(*s->container, container);
}

TEST_F(DebouncedSync, TheRevisionCacheAnswersForExactlyThirtySeconds) {
    FakeMonotonicClock clock;
    Device d;
    register_on(d);
    auto snapshot = vsync::take_sync_snapshot(d.ctx.session);
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_FALSE(snapshot->pending);
    {
        auto s = d.session();
        s->remote_revision = snapshot->container.server_revision + 1;  // the cloud moved on
        s->remote_revision_at = clock.now();
    }
    auto client = api::ApiClient::new_(url());
    client.set_token(snapshot->access_token);

    const auto before = revision_gets();
    clock.advance(30s);
    auto cached = vsync::remote_changed_with_revision_cache(client, d.ctx.session, *snapshot);
    ASSERT_TRUE(cached.has_value()) << cached.error();
    EXPECT_TRUE(*cached);  // the cached revision, not the service's
    EXPECT_EQ(revision_gets(), before);

    clock.advance(1ms);
    auto asked = vsync::remote_changed_with_revision_cache(client, d.ctx.session, *snapshot);
    ASSERT_TRUE(asked.has_value()) << asked.error();
    EXPECT_FALSE(*asked);  // the service's own answer: unchanged
    EXPECT_EQ(revision_gets(), before + 1);
    {
        auto s = d.session();
        EXPECT_EQ(s->remote_revision, snapshot->container.server_revision);
        EXPECT_EQ(s->remote_revision_at, clock.now());
    }

    // Pending changes never trust the cache.
    snapshot->pending = true;
    auto pending = vsync::remote_changed_with_revision_cache(client, d.ctx.session, *snapshot);
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(revision_gets(), before + 2);
}

TEST_F(DebouncedSync, AnExpiredTokenIsRefreshedOnceAndTheSyncRepeated) {
    Device d;
    register_on(d, /*store_refresh_token=*/true);
    const std::string old_token = *d.session()->access_token;
    const auto stored_refresh =
        d.device_secrets.store->get(secrets::entry_key(secrets::SecretKind::refresh_token, d.email));
    ASSERT_TRUE(hook(api::HttpMethod::Post, "/api/test/expire-access-tokens", "{}").status == 200);
    const auto refreshes_before = requests("POST", "/api/auth/refresh");

    const std::string id = d.add_entry("After expiry");
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));

    EXPECT_EQ(requests("POST", "/api/auth/refresh"), refreshes_before + 1);
    EXPECT_EQ(d.events->count(vsync::kEventSyncError), 0u) << ::testing::PrintToString(d.sync_events());
    EXPECT_EQ(d.events->count(vsync::kEventVaultSynced), 1u);
    const std::string new_token = *d.session()->access_token;
    EXPECT_NE(new_token, old_token);
    EXPECT_EQ(d.device_secrets.store->get(secrets::entry_key(secrets::SecretKind::session_token, d.email)),
              new_token);
    EXPECT_NE(d.device_secrets.store->get(secrets::entry_key(secrets::SecretKind::refresh_token, d.email)),
              stored_refresh);
    EXPECT_NE(find_by_id(cloud_vault(d).entries, id), nullptr);
    EXPECT_FALSE(d.session()->sync_pending);
}

TEST_F(DebouncedSync, ARefusedSignInIsReportedOnceAndNotRetried) {
    Device d;
    register_on(d, /*store_refresh_token=*/false);
    ASSERT_TRUE(hook(api::HttpMethod::Post, "/api/test/expire-access-tokens", "{}").status == 200);
    const auto puts_before = puts();
    d.add_entry("Refused");
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));
    std::this_thread::sleep_for(1500ms);  // a retry would have come at 400 ms
    EXPECT_TRUE(vsync::wait_for_push_idle(1s));
    EXPECT_EQ(puts(), puts_before + 1);
    auto events = d.sync_events();
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "sync-status:syncing");
    EXPECT_EQ(events[1].rfind("sync-error:", 0), 0u);
    EXPECT_EQ(events[2], "sync-status:offline");
    EXPECT_TRUE(d.session()->sync_pending);
}

// The delays the push scheduler chose, in order, and the instants of the sync errors. The delays
// are the back-off itself; the instants only bound it from below (a loaded machine may stretch a
// gap, but no retry may come before its delay has passed).
struct PushTrace {
    std::mutex m;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<std::chrono::steady_clock::time_point> errors;

    explicit PushTrace(Device& d) {
        vsync::set_push_delay_observer_for_testing([this](std::chrono::milliseconds delay) {
            std::lock_guard lock(m);
            delays.push_back(delay);
        });
        d.events->set_on_emit([this](std::string_view name) {
            if (name != vsync::kEventSyncError) return;
            std::lock_guard lock(m);
            errors.push_back(std::chrono::steady_clock::now());
        });
    }
    std::size_t error_count() {
        std::lock_guard lock(m);
        return errors.size();
    }
    void clear() {
        std::lock_guard lock(m);
        delays.clear();
        errors.clear();
    }
    std::vector<long> delays_ms() {
        std::lock_guard lock(m);
        std::vector<long> out;
        for (auto d : delays) out.push_back(static_cast<long>(d.count()));
        return out;
    }
    // Each gap between two errors is at least the delay chosen for the retry between them.
    void expect_gaps_at_least(const std::vector<long>& nominal) {
        std::lock_guard lock(m);
        for (std::size_t i = 1; i < errors.size() && i < nominal.size(); ++i) {
            const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(errors[i] - errors[i - 1]);
            EXPECT_GE(gap.count(), nominal[i] - 50) << "retry " << i;
        }
    }
};

TEST_F(DebouncedSync, FailedPushesBackOffWithABoundedNumberOfRequests) {
    Device d;
    register_on(d);
    arm({{"path", "/api/vault"}, {"status", 503}, {"count", 1000}});
    const auto puts_before = puts();
    PushTrace trace(d);
    d.add_entry("Service down");
    // The debounce, then retries at doubling delays: 0.4, 0.8, 1.6 and 3.2 s.
    ASSERT_TRUE(eventually([&] { return trace.error_count() >= 4; }, 60s));
    const std::vector<long> delays = trace.delays_ms();
    ASSERT_GE(delays.size(), 4u);
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 4),
              (std::vector<long>{400, 400, 800, 1600}));
    trace.expect_gaps_at_least({0, 400, 800, 1600});
    // One request per attempt, and one error event per request.
    ASSERT_TRUE(eventually([&] { return puts() - puts_before == trace.error_count(); }));
    d.events->set_on_emit(nullptr);

    // The service is back: the retry already queued delivers the change, and the chain ends.
    ASSERT_EQ(hook(api::HttpMethod::Delete, "/api/test/faults").status, 200);
    ASSERT_TRUE(eventually([&] { return !d.session()->sync_pending; }, 30s));
    ASSERT_TRUE(vsync::wait_for_push_idle(10s));
    const auto settled = puts();
    const auto queued = trace.delays_ms().size();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(puts(), settled);
    EXPECT_EQ(trace.delays_ms().size(), queued);  // nothing queued after the successful push
}

TEST_F(DebouncedSync, RetriesAgainstADeadServiceDoubleUpToTheCapAndANewEditRestartsThem) {
    vsync::set_sync_timings_for_testing(vsync::SyncTimings{.push_debounce = 100ms, .retry_max = 800ms});
    Device d;
    register_on(d);
    // A port that is bound but never listened on: connections are refused at once, and no other
    // test's service can take the port while this socket holds it.
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(held, 0);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{held};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
    d.session()->server_url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    PushTrace trace(d);
    d.add_entry("Nobody home");
    // The debounce, then 100, 200, 400, 800 and capped at 800 ms.
    ASSERT_TRUE(eventually([&] { return trace.error_count() >= 7; }, 60s));
    const std::vector<long> delays = trace.delays_ms();
    ASSERT_GE(delays.size(), 7u);
    EXPECT_EQ(std::vector<long>(delays.begin(), delays.begin() + 7),
              (std::vector<long>{100, 100, 200, 400, 800, 800, 800}));
    trace.expect_gaps_at_least({0, 100, 200, 400, 800, 800, 800});

    // A new edit restarts the delay: its push is queued 100 ms out, not 800, and then goes out.
    trace.clear();
    d.add_entry("Still nobody");
    ASSERT_TRUE(eventually([&] { return trace.error_count() >= 1; }));
    // (A retry that was already running may still queue its 800 ms delay just before the edit.)
    const std::vector<long> restarted = trace.delays_ms();
    EXPECT_NE(std::find(restarted.begin(), restarted.end(), 100L), restarted.end())
        << ::testing::PrintToString(restarted);
    // Locking ends the chain: no snapshot, no retry.
    d.session()->lock_vault_only();
    ASSERT_TRUE(vsync::wait_for_push_idle(5s));
    d.events->set_on_emit(nullptr);
}

TEST_F(DebouncedSync, TheBackgroundTurnPullsWhatAnotherDeviceChanged) {
    Device a;
    register_on(a);
    Device b;
    sign_in_on(b, a.email);
    const std::string id = a.add_entry("From A");
    ASSERT_TRUE(vsync::wait_for_push_idle(20s));
    ASSERT_FALSE(a.session()->sync_pending);

    // B knows no cloud revision yet: it asks, learns of A's push and pulls it.
    auto end = vsync::background_sync_tick(b.ctx);
    ASSERT_EQ(end, std::optional(vsync::SyncRunEnd::applied));
    EXPECT_EQ(b.entries_by_id().count(id), 1u);
    EXPECT_EQ(b.sync_events(),
              (std::vector<std::string>{"sync-status:syncing", "vault-synced", "sync-status:synced"}));
    EXPECT_FALSE(b.session()->sync_pending);
    EXPECT_EQ(b.session()->container, *kelvo_core::storage::load_local_vault(b.vault()));

    // A second turn within 30 s answers from the cache: no request at all.
    const auto gets = revision_gets();
    const auto downloads = requests("GET", "/api/vault");
    ASSERT_EQ(vsync::background_sync_tick(b.ctx), std::optional(vsync::SyncRunEnd::applied));
    EXPECT_EQ(revision_gets(), gets);
    EXPECT_EQ(requests("GET", "/api/vault"), downloads);
}

TEST_F(DebouncedSync, TwoDevicesEditingAtOnceConverge) {
    Device a;
    register_on(a);
    Device b;
    sign_in_on(b, a.email);
    const std::string shared = a.add_entry("Shared", /*push=*/false);
    ASSERT_EQ(vsync::background_sync_tick(a.ctx), std::optional(vsync::SyncRunEnd::applied));
    ASSERT_EQ(vsync::background_sync_tick(b.ctx), std::optional(vsync::SyncRunEnd::applied));
    ASSERT_EQ(b.entries_by_id().count(shared), 1u);

    // Both edit at the same time, each pushing through its own debounced push.
    std::vector<std::string> ids;
    std::thread ta([&] {
        for (int i = 0; i < 3; ++i) ids.push_back(a.add_entry("A" + std::to_string(i)));
    });
    std::vector<std::string> ids_b;
    std::thread tb([&] {
        for (int i = 0; i < 3; ++i) ids_b.push_back(b.add_entry("B" + std::to_string(i)));
        b.rename_entry(shared, "Renamed on B");
    });
    ta.join();
    tb.join();
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    ASSERT_FALSE(a.session()->sync_pending);
    ASSERT_FALSE(b.session()->sync_pending);
    // The one that pushed first learns of the other's push on its next turn.
    {
        auto sa = a.session();
        sa->remote_revision.reset();
    }
    {
        auto sb = b.session();
        sb->remote_revision.reset();
    }
    ASSERT_EQ(vsync::background_sync_tick(a.ctx), std::optional(vsync::SyncRunEnd::applied));
    ASSERT_EQ(vsync::background_sync_tick(b.ctx), std::optional(vsync::SyncRunEnd::applied));
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));

    auto va = *a.session()->vault;
    auto vb = *b.session()->vault;
    EXPECT_EQ(ids_of(va.entries), ids_of(vb.entries));
    EXPECT_EQ(ids_of(va.vaults), ids_of(vb.vaults));
    EXPECT_EQ(ids_of(cloud_vault(a).entries), ids_of(va.entries));
    for (const auto& id : ids) EXPECT_EQ(a.entries_by_id().count(id), 1u);
    for (const auto& id : ids_b) EXPECT_EQ(a.entries_by_id().count(id), 1u);
    EXPECT_EQ(a.entries_by_id().at(shared), "Renamed on B");
}

TEST_F(DebouncedSync, AnUnlockPushesWhatWasLeftPendingWithNothingInstalledBeforehand) {
    Device d;
    register_on(d);
    const std::string id = d.add_entry("Made before the lock", /*push=*/false);
    d.session()->lock_vault_only();
    const auto puts_before = puts();

    auto unlocked =
        kelvo_desktop::vault_session::lifecycle::unlock(d.ctx, d.email, kPassword, url(), std::nullopt);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();
    ASSERT_TRUE(eventually([&] { return d.events->count(vsync::kEventVaultSynced) == 1; }));
    ASSERT_TRUE(eventually([&] { return !d.session()->sync_pending; }));
    EXPECT_EQ(puts(), puts_before + 1);
    EXPECT_NE(find_by_id(cloud_vault(d).entries, id), nullptr);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(d.vault())));
}

TEST_F(DebouncedSync, ThePostUnlockSyncRunsOnAThreadOfItsOwn) {
    Device d;
    register_on(d);
    d.add_entry("Before unlock", /*push=*/false);
    vsync::trigger_post_unlock_sync(d.ctx);
    ASSERT_TRUE(eventually([&] { return d.events->count(vsync::kEventVaultSynced) == 1; }));
    ASSERT_TRUE(eventually([&] { return !d.session()->sync_pending; }));

    // Signed out: no snapshot, no thread, no event.
    Device local;
    {
        auto v = make_vault_file(local.vault());
        auto s = local.session();
        install_unlocked(*s, v);
    }
    vsync::trigger_post_unlock_sync(local.ctx);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(local.events->events().empty());
}

}  // namespace
