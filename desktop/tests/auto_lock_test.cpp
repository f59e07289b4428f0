// The auto-lock watcher: the idle boundary, what it leaves alone, that it emits
// only after releasing the session, the poisoned session, and the real thread.

#include "kelvo_desktop/session/auto_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kelvo_desktop/session/sync.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
namespace auto_lock = kelvo_desktop::auto_lock;
using namespace std::chrono_literals;

// Starts each test with an unlocked vault and a cloud login in the session, so a test can tell a
// lock from a sign-out. Most tests set or advance the fake time and call auto_lock_tick directly,
// which needs no waiting; the last two run the real watcher thread.
class AutoLock : public ::testing::Test {
   protected:
    void SetUp() override {
        auto g = session_->lock();
        install_unlocked(**g, vault_);
        sign_in(**g);
    }

    state::SessionGuard guard() { return inspect(*session_); }

    FakeMonotonicClock clock_;
    TempDir dir_;
    // Created inside dir_, so dir_ has to be declared before it: members are initialised in the
    // order of declaration.
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

TEST_F(AutoLock, IdleBoundaryIsWholeSeconds) {
    struct Row {
        std::chrono::milliseconds idle;
        bool locks;
    };
    // The limit is one hour and is included: 3599.999 seconds idle leaves the vault open, 3600
    // seconds exactly locks it.
    for (const Row& row :
         {Row{0ms, false}, Row{3599'999ms, false}, Row{3600'000ms, true}, Row{7200'000ms, true}}) {
        SCOPED_TRACE(row.idle.count());
        {
            auto g = guard();
            // Unlocks the vault again for each row, as the row before may have locked it.
            install_unlocked(*g, vault_);
            g->last_activity = clock_.now() - row.idle;
        }
        const auto before = guard()->plaintext_generation;
        const auto emitted = events_->count("vault-locked");
        EXPECT_EQ(auto_lock::auto_lock_tick(events_, session_), row.locks);
        auto g = guard();
        EXPECT_EQ(g->is_unlocked(), !row.locks);
        EXPECT_EQ(g->last_activity.has_value(), !row.locks);
        // A lock raises the generation by exactly one; a tick that does nothing must leave it, as
        // the event count, unchanged.
        EXPECT_EQ(g->plaintext_generation, before + (row.locks ? 1 : 0));
        EXPECT_EQ(events_->count("vault-locked"), emitted + (row.locks ? 1 : 0));
        // A lock, not a sign-out.
        EXPECT_TRUE(g->has_cloud_session());
    }
}

TEST_F(AutoLock, TimingsComeFromTheStruct) {
    guard()->last_activity = clock_.now() - 10s;
    // With ten seconds idle, a threshold of eleven does not lock and one of ten does, so the given
    // value is used instead of the default hour.
    EXPECT_FALSE(auto_lock::auto_lock_tick(events_, session_, {.tick = 1ms, .idle_threshold = 11s}));
    EXPECT_TRUE(auto_lock::auto_lock_tick(events_, session_, {.tick = 1ms, .idle_threshold = 10s}));
}

TEST_F(AutoLock, NoActivityOrLockedMeansNothing) {
    guard()->last_activity.reset();
    clock_.advance(24h);
    EXPECT_FALSE(auto_lock::auto_lock_tick(events_, session_));
    EXPECT_TRUE(guard()->is_unlocked()) << "a session with no recorded activity never locks by itself";

    {
        auto g = guard();
        g->lock_vault_only();
        g->last_activity = clock_.now() - 2h;  // stale activity on a locked session
    }
    // Read after the manual lock, so only a change made by the tick itself would show.
    const auto before = guard()->plaintext_generation;
    EXPECT_FALSE(auto_lock::auto_lock_tick(events_, session_));
    EXPECT_EQ(guard()->plaintext_generation, before);
    EXPECT_EQ(events_->count("vault-locked"), 0u);
}

TEST_F(AutoLock, EmitsAfterReleasingTheSessionAndIgnoresEmitFailure) {
    std::atomic<bool> session_free_during_emit{false};
    events_->set_on_emit([&](std::string_view) {
        // The attempt is made from a second thread, because a thread must not try to lock a
        // standard mutex it already holds. It succeeds only if the tick has let go of the session
        // before emitting.
        std::thread probe([&] { session_free_during_emit = session_->try_lock().has_value(); });
        probe.join();
    });
    // The sink reports failure, yet the tick must still return true and leave the vault locked.
    events_->set_failing(true);
    clock_.advance(1h);
    EXPECT_TRUE(auto_lock::auto_lock_tick(events_, session_));
    EXPECT_TRUE(session_free_during_emit);
    EXPECT_FALSE(guard()->is_unlocked());
}

// A lock by idleness stops the network work of syncs that started before it, as the lock command
// does; a tick that locks nothing leaves them running.
TEST_F(AutoLock, LockingCancelsTheNetworkWorkOfRunningSyncs) {
    // The token belongs to the moment it is taken: it answers false until a lock follows and true
    // from then on. One taken after the lock, as at the end of this test, starts out uncancelled.
    const auto before = kelvo_desktop::vault_session::sync::network_work_token(session_);
    EXPECT_FALSE(auto_lock::auto_lock_tick(events_, session_));
    EXPECT_FALSE(before());
    clock_.advance(1h);
    EXPECT_TRUE(auto_lock::auto_lock_tick(events_, session_));
    EXPECT_TRUE(before());
    EXPECT_FALSE(kelvo_desktop::vault_session::sync::network_work_token(session_)());
}

TEST_F(AutoLock, PoisonedSessionIsStillLockedWhenIdle) {
    poison(*session_);
    clock_.advance(1h);
    EXPECT_TRUE(auto_lock::auto_lock_tick(events_, session_));
    auto g = guard();
    EXPECT_FALSE(g->account_key);
    EXPECT_FALSE(g->vault);
    // Locking clears the keys but does not remove the poison mark.
    EXPECT_TRUE(session_->is_poisoned());
    EXPECT_EQ(events_->count("vault-locked"), 1u);
}

TEST_F(AutoLock, WatcherThreadLocksAndStops) {
    clock_.advance(1h);
    {
        std::jthread watcher = auto_lock::run_auto_lock(events_, session_, {.tick = 5ms});
        // Waits for the first event for about two seconds at the least before giving up, and
        // leaves early once it has come.
        for (int i = 0; i < 2000 && events_->count("vault-locked") == 0; ++i)
            std::this_thread::sleep_for(1ms);
        watcher.request_stop();
    }  // joins
    // The watcher may tick several more times before it stops, but a vault already locked gives no
    // second event.
    EXPECT_EQ(events_->count("vault-locked"), 1u);
    EXPECT_FALSE(guard()->is_unlocked());
}

TEST_F(AutoLock, WatcherStopsPromptlyDuringALongTick) {
    const auto start = std::chrono::steady_clock::now();
    {
        std::jthread watcher = auto_lock::run_auto_lock(events_, session_);  // 30 s tick
        // Gives the watcher time to enter its long wait. The destructor of jthread then requests
        // the stop and joins, so the block ends quickly only if that request interrupts the wait.
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(guard()->is_unlocked());
}

}  // namespace
