// The session record: its mutex with the poisoned mark, the effects of lock,
// sign-out and account-scoped sign-out, the fresh-authentication window, the
// sync-pending marker helpers and the choice of vault path.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using kelvo_desktop::vault_session::logout;
using kelvo_desktop::vault_session::auth::clear_account_from_session;
using state::SessionState;

// ---- Mutex ---------------------------------------------------------------------------

TEST(SessionMutex, HolderUnwoundByExceptionPoisonsForGood) {
    state::SessionMutex mutex;
    EXPECT_FALSE(mutex.is_poisoned());
    {
        auto g = mutex.lock();
        ASSERT_TRUE(g);
        (*g)->sync_pending = true;
    }
    EXPECT_FALSE(mutex.is_poisoned()) << "a normal release must not poison";

    poison(mutex);
    EXPECT_TRUE(mutex.is_poisoned());
    for (int i = 0; i < 3; ++i) {
        auto again = mutex.lock();
        ASSERT_FALSE(again) << "the mark lasts";
        // The failed result still carries the guard: the record is reachable and unchanged.
        EXPECT_TRUE(again.error().guard().owns_lock());
        EXPECT_TRUE(again.error().guard()->sync_pending);
    }
}

TEST(SessionMutex, ReleaseDuringAnUnwindThatBeganBeforeTheLockDoesNotPoison) {
    // A guard taken and released inside a destructor that runs during unwinding
    // saw no fault of its own.
    state::SessionMutex mutex;
    struct LocksOnDestruction {
        state::SessionMutex& m;
        ~LocksOnDestruction() {
            auto g = m.lock();
            (void)g;
        }
    };
    try {
        LocksOnDestruction l{mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
}

TEST(SessionMutex, PoisonedErrorReleasesTheGuard) {
    state::SessionMutex mutex;
    poison(mutex);
    auto r = mutex.lock();
    ASSERT_FALSE(r);
    EXPECT_EQ(state::poisoned_session_error(std::move(r.error())), "Session lock poisoned");
    EXPECT_EQ(state::kSessionLockPoisoned.size(), 21u);
    // Released: another thread gets the lock at once.
    std::thread other([&] { EXPECT_TRUE(mutex.try_lock().has_value()); });
    other.join();
}

TEST(SessionMutex, TryLockGivesUpWhileHeld) {
    state::SessionMutex mutex;
    auto held = mutex.lock();
    ASSERT_TRUE(held);
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock().has_value()); });
    other.join();
    held->unlock();
    std::thread after([&] {
        auto t = mutex.try_lock();
        ASSERT_TRUE(t.has_value());
        EXPECT_TRUE(*t);
    });
    after.join();
}

TEST(Counters, SaturateAtTheLargestValue) {
    EXPECT_EQ(state::saturating_increment(0), 1u);
    EXPECT_EQ(state::saturating_increment(UINT64_MAX - 1), UINT64_MAX);
    EXPECT_EQ(state::saturating_increment(UINT64_MAX), UINT64_MAX);

    SessionState s;
    s.plaintext_generation = UINT64_MAX;
    s.auth_generation = UINT64_MAX;
    logout(s);
    EXPECT_EQ(s.plaintext_generation, UINT64_MAX);
    EXPECT_EQ(s.auth_generation, UINT64_MAX);
}

// ---- Lock, sign-out, account-scoped sign-out ---------------------------------------------

SessionState full_session(state::Instant t) {
    SessionState s;
    s.vault_path = "/data/vault.db";
    s.container = models::EncryptedVaultContainer{.account_id = "acc", .server_revision = 9};
    s.account_key = kelvo_core::secret::SecretBytes(32);
    s.vault = models::new_cloud_account_vault();
    s.access_token = "token";
    s.email = "Ana@Example.com";
    s.server_url = std::string(kServerUrl);
    s.secret_key = kelvo_core::secret::SecretString(kSecretKey);
    s.last_activity = t;
    s.remote_revision = 7;
    s.remote_revision_at = t;
    s.last_cloud_auth = t;
    s.local_edit_generation = 5;
    s.auth_generation = 6;
    s.plaintext_generation = 7;
    s.sync_pending = true;
    return s;
}

struct Effect {
    const char* name;
    std::function<std::optional<std::string>(SessionState&)> op;
    bool vault_withdrawn;
    bool signin_withdrawn;
    std::uint64_t auth_delta;
    std::uint64_t plaintext_delta;
    std::optional<std::string> returned;
};

TEST(SessionTransitions, EffectsOnFieldsAndCounters) {
    const std::vector<Effect> table = {
        {"lock",
         [](SessionState& s) {
             s.lock_vault_only();
             return std::optional<std::string>();
         },
         true, false, 0, 1, std::nullopt},
        {"logout", [](SessionState& s) { return logout(s); }, true, true, 1, 1, "Ana@Example.com"},
        {"clear same account",
         [](SessionState& s) {
             clear_account_from_session(s, " \u00a0ana@EXAMPLE.com\t");
             return std::optional<std::string>();
         },
         true, true, 1, 1, std::nullopt},
        {"clear other account",
         [](SessionState& s) {
             clear_account_from_session(s, "bob@example.com");
             return std::optional<std::string>();
         },
         false, false, 0, 0, std::nullopt},
        {"clear non-ASCII case differs",
         [](SessionState& s) {
             s.email = "\xC3\x89lise@example.com";  // "Élise": only ASCII letters fold
             clear_account_from_session(s, "\xC3\xA9lise@example.com");
             return std::optional<std::string>();
         },
         false, false, 0, 0, std::nullopt},
    };
    const state::Instant t = state::Instant{} + std::chrono::hours(5);
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        SessionState s = full_session(t);
        const auto email_before = s.email;
        EXPECT_EQ(row.op(s), row.returned);

        EXPECT_EQ(s.account_key.has_value(), !row.vault_withdrawn);
        EXPECT_EQ(s.vault.has_value(), !row.vault_withdrawn);
        EXPECT_EQ(s.container.has_value(), !row.vault_withdrawn);
        EXPECT_EQ(s.last_activity.has_value(), !row.vault_withdrawn);
        EXPECT_FALSE(s.is_unlocked() && row.vault_withdrawn);

        EXPECT_EQ(s.access_token.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.email.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.server_url.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.secret_key.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.remote_revision.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.remote_revision_at.has_value(), !row.signin_withdrawn);
        EXPECT_EQ(s.last_cloud_auth.has_value(), !row.signin_withdrawn);
        if (!row.signin_withdrawn) {
            EXPECT_TRUE(s.has_cloud_session());
            EXPECT_EQ(s.access_token, "token");
        }

        EXPECT_EQ(s.auth_generation, 6 + row.auth_delta);
        EXPECT_EQ(s.plaintext_generation, 7 + row.plaintext_delta);
        // Never touched by any of them.
        EXPECT_EQ(s.vault_path, std::filesystem::path("/data/vault.db"));
        EXPECT_EQ(s.local_edit_generation, 5u);
        EXPECT_TRUE(s.sync_pending);
    }
}

TEST(SessionTransitions, RepeatedOnAnEmptySessionStillCount) {
    SessionState s;
    s.lock_vault_only();
    s.lock_vault_only();
    EXPECT_EQ(s.plaintext_generation, 2u);
    EXPECT_EQ(logout(s), std::nullopt);
    EXPECT_EQ(s.auth_generation, 1u);
    EXPECT_EQ(s.plaintext_generation, 3u);
    clear_account_from_session(s, "ana@example.com");  // no e-mail in the session: nothing
    EXPECT_EQ(s.auth_generation, 1u);
    EXPECT_EQ(s.plaintext_generation, 3u);
}

TEST(SessionTransitions, RememberAndSetTokenTouchNothingElse) {
    SessionState s;
    s.remember_cloud_session("  Ana@Example.com ", "http://x/", "t1");
    EXPECT_EQ(s.email, "  Ana@Example.com ");
    EXPECT_EQ(s.server_url, "http://x/");
    EXPECT_EQ(s.access_token, "t1");
    EXPECT_TRUE(s.has_cloud_session());
    EXPECT_FALSE(s.is_unlocked());
    s.set_cloud_token("t2");
    EXPECT_EQ(s.access_token, "t2");
    EXPECT_EQ(s.auth_generation, 0u);
    EXPECT_EQ(s.plaintext_generation, 0u);
    EXPECT_FALSE(s.last_cloud_auth);
    EXPECT_FALSE(s.secret_key);
}

// ---- Freshness -------------------------------------------------------------------------

TEST(FreshCloudAuth, WindowAndAccountMatch) {
    using std::chrono::milliseconds;
    const state::Instant t0 = state::Instant{} + std::chrono::hours(3);
    struct Row {
        const char* name;
        milliseconds elapsed;
        bool token;
        std::string asked;
        bool fresh;
    };
    const std::vector<Row> table = {
        {"just now", milliseconds(0), true, "ana@example.com", true},
        {"119.9 s", milliseconds(119'900), true, "ana@example.com", true},
        {"120.0 s", milliseconds(120'000), true, "ana@example.com", false},
        {"an hour", std::chrono::hours(1), true, "ana@example.com", false},
        {"white space and case", milliseconds(1000), true, "\u2003 ANA@example.COM \n", true},
        {"other account", milliseconds(1000), true, "bob@example.com", false},
        {"prefix of the account", milliseconds(1000), true, "ana@example.co", false},
        {"no token", milliseconds(0), false, "ana@example.com", false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        SessionState s;
        s.email = "Ana@Example.com";
        if (row.token) s.access_token = "t";
        s.last_cloud_auth = t0;
        EXPECT_EQ(s.has_fresh_cloud_auth_for(row.asked, t0 + row.elapsed), row.fresh);
    }
    SessionState never;
    never.email = "ana@example.com";
    never.access_token = "t";
    EXPECT_FALSE(never.has_fresh_cloud_auth_for("ana@example.com", t0));
}

TEST(FreshCloudAuth, UsesTheInjectedClock) {
    FakeMonotonicClock clock;
    SessionState s;
    sign_in(s);
    clock.advance(std::chrono::milliseconds(119'999));
    EXPECT_TRUE(s.has_fresh_cloud_auth_for(kEmail));
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_FALSE(s.has_fresh_cloud_auth_for(kEmail));
}

// ---- Marker and path ------------------------------------------------------------------

TEST(SyncPendingMarker, PathWriteAndDetection) {
    TempDir dir;
    const auto vault = dir.path() / "nested" / "deeper" / "vault.db";
    EXPECT_EQ(state::sync_pending_marker_path(vault).string(), vault.string() + ".sync-pending");

    EXPECT_FALSE(state::effective_sync_pending(false, vault));
    EXPECT_TRUE(state::effective_sync_pending(true, vault));

    ASSERT_TRUE(state::mark_sync_pending(vault));  // creates the missing directories
    EXPECT_EQ(read_file(state::sync_pending_marker_path(vault)), "pending");
    EXPECT_TRUE(state::effective_sync_pending(false, vault));

    // Replaces earlier content.
    {
        std::ofstream out(state::sync_pending_marker_path(vault), std::ios::trunc);
        out << "something much longer than pending";
    }
    ASSERT_TRUE(state::mark_sync_pending(vault));
    EXPECT_EQ(read_file(state::sync_pending_marker_path(vault)), "pending");
}

TEST(SyncPendingMarker, AnythingAtTheMarkerPathCounts) {
    TempDir dir;
    const auto vault = dir.path() / "vault.db";
    std::filesystem::create_directory(state::sync_pending_marker_path(vault));
    EXPECT_TRUE(state::effective_sync_pending(false, vault));
}

TEST(SyncPendingMarker, FailuresCarryTheSystemText) {
    TempDir dir;
    // A regular file where a directory must be created.
    std::ofstream(dir.path() / "blocker") << "x";
    auto r = state::mark_sync_pending(dir.path() / "blocker" / "vault.db");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::HasSubstr("Not a directory"));
    // A directory standing where the marker file goes.
    const auto vault = dir.path() / "v.db";
    std::filesystem::create_directory(state::sync_pending_marker_path(vault));
    auto w = state::mark_sync_pending(vault);
    ASSERT_FALSE(w);
    EXPECT_THAT(w.error(), ::testing::HasSubstr("Is a directory"));
}

TEST(ResolveVaultPath, RequestedThenSessionThenDefault) {
    TempDir dir;
    ::setenv("KELVOVAULT_TEST_DATA_DIR", dir.path().c_str(), 1);
    SessionState s;
    const auto def = kelvo_core::storage::default_vault_path();
    EXPECT_EQ(state::resolve_selected_vault_path(std::nullopt, s), def);
    EXPECT_EQ(state::resolve_selected_vault_path(" \t\u3000", s), def);
    s.vault_path = "/session/vault.db";
    EXPECT_EQ(state::resolve_selected_vault_path(std::nullopt, s), "/session/vault.db");
    EXPECT_EQ(state::resolve_selected_vault_path("", s), "/session/vault.db");
    EXPECT_EQ(state::resolve_selected_vault_path("  \n", s), "/session/vault.db");
    // Given paths are returned untrimmed.
    EXPECT_EQ(state::resolve_selected_vault_path(" /other/v.db ", s), " /other/v.db ");
    ::unsetenv("KELVOVAULT_TEST_DATA_DIR");
}

}  // namespace
