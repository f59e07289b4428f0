// The pieces of the sync that need no service: the snapshot's conditions, the apply plan, the
// recovery after a plan that could not be sealed, the cloud-sync lock and the background thread.

#include <gtest/gtest.h>

#include <atomic>

#include "kelvo_desktop/session/sync.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace vsync = kelvo_desktop::vault_session::sync;
namespace kd = kelvo_desktop;

models::VaultEntry entry(std::string name) {
    return models::VaultEntry::new_(std::move(name), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    "Note");
}

// Members are built top to bottom, and the later ones use the earlier: `disk` and `secrets` need
// the directory, `ctx` needs `events` and `secrets`. Keep this order. Destruction runs the other
// way, so the directory goes last.
struct Unlocked {
    TempDir dir;
    VaultOnDisk disk = make_vault_file(dir.path() / "vault.db");
    MemorySecrets secrets{dir.path()};
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    kd::CommandContext ctx{state::make_shared_session(), events, secrets.device};

    Unlocked() {
        auto s = inspect(*ctx.session);
        install_unlocked(*s, disk);
        sign_in(*s);
        s->server_url = "http://127.0.0.1:9";  // nothing listens there
    }
};

TEST(SyncSnapshot, TakenOnlyOfAnUnlockedSignedInSessionWithAFile) {
    struct Case {
        const char* name;
        void (*change)(state::SessionState&);
    };
    const Case cases[] = {
        {"locked", [](state::SessionState& s) { s.lock_vault_only(); }},
        {"no access token", [](state::SessionState& s) { s.access_token.reset(); }},
        {"no e-mail", [](state::SessionState& s) { s.email.reset(); }},
        {"no server", [](state::SessionState& s) { s.server_url.reset(); }},
        {"no path", [](state::SessionState& s) { s.vault_path.reset(); }},
        {"no container", [](state::SessionState& s) { s.container.reset(); }},
    };
    // Every case starts from a fresh fixture with one condition broken, so a refused snapshot can
    // be put down to that condition alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Unlocked u;
        // The handle from `inspect` is a temporary that ends with this statement, before the calls
        // below go to the session themselves.
        c.change(*inspect(*u.ctx.session));
        EXPECT_FALSE(vsync::take_sync_snapshot(u.ctx.session).has_value());
        // No snapshot: a background turn does nothing and says nothing.
        EXPECT_FALSE(vsync::background_sync_tick(u.ctx).has_value());
        EXPECT_TRUE(u.events->events().empty());
    }
    Unlocked u;
    auto snap = vsync::take_sync_snapshot(u.ctx.session);
    ASSERT_TRUE(snap.has_value());
    EXPECT_FALSE(snap->pending);
    EXPECT_EQ(snap->vault_path, u.disk.path);
    EXPECT_EQ(snap->account_key, u.disk.account_key);
    // The marker file alone makes the snapshot pending.
    ASSERT_TRUE(state::mark_sync_pending(u.disk.path).has_value());
    EXPECT_TRUE(vsync::take_sync_snapshot(u.ctx.session)->pending);

    // The session is still unlocked and signed in here, so the poisoning alone is what refuses the
    // snapshot.
    poison(*u.ctx.session);
    EXPECT_FALSE(vsync::take_sync_snapshot(u.ctx.session).has_value());
}

TEST(SyncApplyPlan, AdoptsWithoutLocalEditsAndMergesWithThem) {
    Unlocked u;
    auto s = inspect(*u.ctx.session);
    models::Vault outcome = *s->vault;
    outcome.entries.push_back(entry("From the cloud"));
    models::EncryptedVaultContainer outcome_container = *s->container;
    // A revision set by hand, so the checks below can tell whether a container took its revision
    // from the sync's outcome.
    outcome_container.server_revision = 41;

    // The first two arguments are the plaintext generation at the snapshot and the one now. Equal
    // (3 and 3) means no edit came in between, and the outcome is taken as it is; 3 and 4 below
    // lead to a merge.
    auto adopt = vsync::plan_apply_sync_result(3, 3, &*s->vault, &*s->container, &*s->account_key,
                                               outcome_container, outcome);
    ASSERT_TRUE(std::holds_alternative<vsync::plan::Adopt>(adopt));
    EXPECT_EQ(std::get<vsync::plan::Adopt>(adopt).container, outcome_container);
    EXPECT_EQ(std::get<vsync::plan::Adopt>(adopt).vault, outcome);

    models::Vault current = *s->vault;
    current.entries.push_back(entry("Edited meanwhile"));
    auto merged = vsync::plan_apply_sync_result(3, 4, &current, &*s->container, &*s->account_key,
                                                outcome_container, outcome);
    ASSERT_TRUE(std::holds_alternative<vsync::plan::Merged>(merged));
    const auto& m = std::get<vsync::plan::Merged>(merged);
    // One entry from each side: "From the cloud" out of the outcome and "Edited meanwhile" out of
    // the current vault.
    EXPECT_EQ(m.vault.entries.size(), 2u);
    EXPECT_EQ(m.container.server_revision, 41u);
    EXPECT_EQ(m.container.account_id, s->container->account_id);
    // Sealed under the session's key with a fresh nonce.
    EXPECT_NE(m.container.nonce, s->container->nonce);
    // Opening the container shows that ciphertext, nonce and key belong together and that the
    // merged vault was sealed, not either side alone.
    auto opened =
        kelvo_core::crypto::decrypt_vault(m.container.ciphertext, m.container.nonce, s->account_key->span());
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(opened->entries.size(), 2u);

    // Without key or container nothing is sealed: the session's container carries the revision.
    auto unsealed =
        vsync::plan_apply_sync_result(3, 4, &current, &*s->container, nullptr, outcome_container, outcome);
    ASSERT_TRUE(std::holds_alternative<vsync::plan::Merged>(unsealed));
    // The ciphertext is still the one from before both new entries, so they exist in plaintext
    // only; the revision alone moves to 41.
    EXPECT_EQ(std::get<vsync::plan::Merged>(unsealed).container.ciphertext, s->container->ciphertext);
    EXPECT_EQ(std::get<vsync::plan::Merged>(unsealed).container.server_revision, 41u);

    // A key that cannot seal gives Failed with the sealing error.
    kelvo_core::secret::SecretBytes short_key(5);
    auto failed =
        vsync::plan_apply_sync_result(3, 4, &current, &*s->container, &short_key, outcome_container, outcome);
    ASSERT_TRUE(std::holds_alternative<vsync::plan::Failed>(failed));
    EXPECT_FALSE(std::get<vsync::plan::Failed>(failed).message.empty());
}

TEST(SyncApplyPlan, RecoveryKeepsTheSessionsEditsAndMarksThemPending) {
    Unlocked u;
    auto s = inspect(*u.ctx.session);
    // Added to the plaintext in memory only. Neither the container nor the file knows this entry,
    // so losing the session's vault here would lose it for good.
    s->vault->entries.push_back(entry("Committed while syncing"));
    const models::Vault session_vault = *s->vault;
    const auto session_container = *s->container;
    const std::string file_before = read_file(u.disk.path);
    models::EncryptedVaultContainer outcome_container = session_container;
    outcome_container.server_revision = 77;

    // The vault passed last is the outcome's and lacks the new entry. Getting the session's vault
    // back shows that the edit won over the outcome.
    auto held = vsync::recover_plan_failure_to_session(*s, u.disk.path, outcome_container, u.disk.vault);
    EXPECT_EQ(held, session_vault);
    EXPECT_EQ(*s->vault, session_vault);
    EXPECT_EQ(s->container, session_container);
    EXPECT_TRUE(s->sync_pending);
    // Revision 77 is noted beside the container, not in it: the container compared above keeps its
    // own revision, as its content was never brought up to the cloud's.
    EXPECT_EQ(s->remote_revision, 77u);
    EXPECT_TRUE(std::filesystem::exists(state::sync_pending_marker_path(u.disk.path)));
    EXPECT_EQ(read_file(u.disk.path), file_before);

    // A locked session gets nothing installed.
    s->lock_vault_only();
    // With no session vault to return, the caller gets back the one it passed in. Putting that
    // into the session would leave plaintext in a locked session.
    auto none = vsync::recover_plan_failure_to_session(*s, u.disk.path, outcome_container, u.disk.vault);
    EXPECT_EQ(none, u.disk.vault);
    EXPECT_FALSE(s->vault.has_value());
}

TEST(CloudSyncLock, APoisonedLockIsEnteredLikeAHealthyOne) {
    try {
        // The return type is spelled out because a lambda that only throws would otherwise be
        // deduced to return void.
        vsync::with_cloud_sync_lock([]() -> int { throw std::runtime_error("fault inside cloud work"); });
    } catch (const std::runtime_error&) {
    }
    // Checked before the second call, which would prove nothing about poisoning if the exception
    // had left the lock healthy.
    EXPECT_TRUE(vsync::cloud_sync_lock().is_poisoned());
    EXPECT_EQ(vsync::with_cloud_sync_lock([] { return 7; }), 7);
}

TEST(BackgroundSync, TheThreadStopsPromptlyAndSkipsSessionsWithoutACloudSignIn) {
    // The timings outlive this test's objects, so they are set before a thread starts and put back
    // at the end. At 20 ms, a 200 ms sleep leaves room for about ten turns.
    vsync::set_sync_timings_for_testing(vsync::SyncTimings{.background_interval = 20ms});
    Unlocked u;
    // Without a token no snapshot can be taken, so the turns pass silently and the event list
    // stays empty.
    inspect(*u.ctx.session)->access_token.reset();
    {
        auto thread = vsync::run_background_sync(u.ctx);
        std::this_thread::sleep_for(200ms);
        const auto stop_at = std::chrono::steady_clock::now();
        thread.request_stop();
        thread.join();
        EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 500ms);
    }
    EXPECT_TRUE(u.events->events().empty());

    // With a sign-in but a file that changed on disk, each turn says so without a request.
    {
        auto s = inspect(*u.ctx.session);
        sign_in(*s);
    }
    make_vault_file(u.dir.path() / "other.db");
    // The session still holds the container of the first file, so the replaced file no longer
    // matches it.
    std::filesystem::copy_file(u.dir.path() / "other.db", u.disk.path,
                               std::filesystem::copy_options::overwrite_existing);
    {
        // Leaving the block stops and joins the thread. The counts below are compared with each
        // other and must not be read in the middle of a turn.
        auto thread = vsync::run_background_sync(u.ctx);
        std::this_thread::sleep_for(200ms);
    }
    // Two turns are enough to show that the report repeats; asking for all ten or so would fail on
    // a slow machine.
    EXPECT_GE(u.events->count(vsync::kEventSyncError), 2u);
    EXPECT_EQ(u.events->count(vsync::kEventSyncStatus), u.events->count(vsync::kEventSyncError));
    vsync::set_sync_timings_for_testing(vsync::SyncTimings{});
}

}  // namespace
