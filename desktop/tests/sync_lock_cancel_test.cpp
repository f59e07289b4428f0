// A lock asked for while a sync's request hangs at the service: the sync's network work stops
// within about a second, so the lock (queued behind a foreground sync) takes effect at once, and
// nothing of the stopped sync is installed or reported as a sync failure.

#include <gtest/gtest.h>

#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
using Clock = std::chrono::steady_clock;

// Twice the bound below: a lock that waited for the held request would miss the bound.
constexpr auto kHang = 10s;
// A stopped request ends within about a second; the bound leaves room for a loaded machine and
// stays well under the 15 s request time-out.
constexpr auto kLockBound = 5s;

class LockDuringSync : public SyncCloudTest {
   protected:
    void TearDown() override {
        // The service holds the request for its full time whatever the client did; it stops
        // cleanly only once no handler is left holding one.
        std::this_thread::sleep_until(hold_over_);
        SyncCloudTest::TearDown();
    }

    // Starts `run` on a thread once the vault upload is held at the service, then asks for the
    // lock as the runtime does when the lock command arrives: stop the network work, and (after
    // the command ahead of it) lock. How long the lock took, from its arrival.
    Clock::duration lock_during_upload(Device& d, const std::function<void()>& run) {
        const auto before = requests("PUT", "/api/vault");
        arm({{"path", "/api/vault"},
             {"delay_ms", std::chrono::duration_cast<std::chrono::milliseconds>(kHang).count()},
             {"count", 1}});
        std::thread worker(run);
        const bool held = eventually([&] { return requests("PUT", "/api/vault") > before; }, 30s);
        EXPECT_TRUE(held) << "the upload never reached the service";
        const auto asked = Clock::now();
        hold_over_ = asked + kHang;
        vsync::cancel_network_work(d.ctx.session);
        worker.join();
        EXPECT_TRUE(kd::lock_vault_cmd(d.ctx, nlohmann::json::object()).has_value());
        return Clock::now() - asked;
    }

    Clock::time_point hold_over_{};
};

TEST_F(LockDuringSync, TheForegroundSyncStopsAndTheLockTakesEffectAtOnce) {
    Device d;
    register_on(d);
    d.add_entry("Pending", /*push=*/false);
    const std::string file_before = read_file(d.vault());

    std::expected<models::Vault, std::string> synced;
    const auto took = lock_during_upload(d, [&] {
        synced = lifecycle::sync(d.ctx, d.email, std::nullopt, std::nullopt, d.server_url, d.vault(), false);
    });
    EXPECT_LT(took, kLockBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
    ASSERT_FALSE(synced.has_value());
    EXPECT_EQ(synced.error(), vsync::kErrLockedDuringCloudSync);

    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    EXPECT_EQ(read_file(d.vault()), file_before);
    auto s = d.session();
    EXPECT_FALSE(s->is_unlocked());
    EXPECT_FALSE(s->container.has_value());
    EXPECT_TRUE(state::effective_sync_pending(s->sync_pending, d.vault()));
}

TEST_F(LockDuringSync, TheBackgroundSyncStopsWithoutReportingAFailure) {
    Device d;
    register_on(d);
    d.add_entry("Pending", /*push=*/false);
    const std::string file_before = read_file(d.vault());

    std::optional<vsync::SyncRunEnd> end;
    const auto took = lock_during_upload(d, [&] { end = vsync::background_sync_tick(d.ctx); });
    EXPECT_LT(took, kLockBound) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                << " ms";
    EXPECT_EQ(end, std::optional(vsync::SyncRunEnd::dropped));
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    EXPECT_EQ(d.sync_events(), (std::vector<std::string>{"sync-status:syncing", "vault-locked"}));
    EXPECT_EQ(read_file(d.vault()), file_before);
}

TEST_F(LockDuringSync, OnlyWorkStartedBeforeTheLockIsStopped) {
    Device d;
    register_on(d);
    const api::CancelCheck earlier = vsync::network_work_token(d.ctx.session);
    vsync::cancel_network_work(d.ctx.session);
    const api::CancelCheck later = vsync::network_work_token(d.ctx.session);
    EXPECT_TRUE(earlier());
    EXPECT_FALSE(later());
    // Another session's work goes on.
    Device other;
    register_on(other);
    const api::CancelCheck others = vsync::network_work_token(other.ctx.session);
    vsync::cancel_network_work(d.ctx.session);
    EXPECT_FALSE(others());
    EXPECT_TRUE(later());

    // A sync started after the lock was asked for runs as usual.
    other.add_entry("After", /*push=*/false);
    auto synced = lifecycle::sync(other.ctx, other.email, std::nullopt, std::nullopt, other.server_url,
                                  other.vault(), false);
    EXPECT_TRUE(synced.has_value()) << synced.error();
}

}  // namespace
