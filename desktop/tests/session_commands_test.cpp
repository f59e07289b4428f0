// The session's commands: lock and queries, the activity ping, sign-out,
// account removal and session restore, each also on a poisoned session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "kelvo_desktop/commands/clipboard_cmds.hpp"
#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "support/fake_clipboard.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::HasSubstr;
namespace kd = kelvo_desktop;
using Op = secrets::testing::MemorySecretStore::Op;

// Runs the command functions directly against one in-memory session. GoogleTest builds a new
// fixture for each test, so the session, recorded events, stored secrets and vault file never
// carry over between tests, though they do between rows of a table inside one test.
class Commands : public ::testing::Test {
   protected:
    // Built anew on each call from the current members, so after a table row replaces session_ or
    // secrets_ the next command already works on the replacement.
    kd::CommandContext ctx() const { return {session_, events_, secrets_.device}; }
    // The returned guard holds the session lock for as long as it lives. Used as a temporary it is
    // gone by the end of the statement; a named one has to be released before this thread calls a
    // command that needs the lock. It also works on a poisoned session, which the poison table
    // relies on.
    state::SessionGuard guard() { return inspect(*session_); }
    // Does both steps under one guard and releases it on return, so a command can follow at once.
    // Neither step moves plaintext_generation or auth_generation, which is why tests can expect
    // plain 0 or 1 afterwards.
    void unlock_and_sign_in() {
        auto g = guard();
        install_unlocked(*g, vault_);
        sign_in(*g);
    }

    FakeMonotonicClock clock_;
    // Must stay declared before vault_ and secrets_: members are initialized in declaration order
    // and both build their paths from this directory.
    TempDir dir_;
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    MemorySecrets secrets_{dir_.path() / "home"};
};

// ---- Lock and queries -------------------------------------------------------------------

TEST_F(Commands, LockKeepsCloudSessionAndEmitsWhileHoldingTheLock) {
    unlock_and_sign_in();
    EXPECT_EQ(kd::is_unlocked_cmd(ctx(), json::object()), json(true));
    ASSERT_TRUE(kd::answer_value(kd::get_unlocked_vault_cmd(ctx(), json::object()))->is_object());

    std::atomic<bool> held_during_emit{false};
    // The callback runs inside lock_vault_cmd, so the attempt to lock comes from a second thread:
    // a thread trying a mutex it already owns gives no dependable answer. An empty result from
    // try_lock means the session is held, and the join keeps the attempt within the emit.
    events_->set_on_emit([&](std::string_view) {
        std::thread probe([&] { held_during_emit = !session_->try_lock().has_value(); });
        probe.join();
    });
    EXPECT_EQ(kd::lock_vault_cmd(ctx(), json::object()), json(nullptr));
    EXPECT_TRUE(held_during_emit);
    // The callback refers to a local of this test, and the second lock below emits again.
    events_->set_on_emit(nullptr);

    EXPECT_EQ(kd::is_unlocked_cmd(ctx(), json::object()), json(false));
    EXPECT_EQ(kd::has_cloud_session_cmd(ctx(), json::object()), json(true));
    EXPECT_EQ(kd::get_unlocked_vault_cmd(ctx(), json::object()), json(nullptr));

    // Locking again still counts and still tells the windows.
    const auto gen = guard()->plaintext_generation;
    // A sink that reports failure must not change the command's answer or stop the counter. The
    // sink still records the event, hence two entries in the list below.
    events_->set_failing(true);
    EXPECT_EQ(kd::lock_vault_cmd(ctx(), json::object()), json(nullptr));
    EXPECT_EQ(guard()->plaintext_generation, gen + 1);
    EXPECT_EQ(events_->events(),
              (std::vector<RecordingEventSink::Event>{{"vault-locked", nullptr}, {"vault-locked", nullptr}}));
}

TEST_F(Commands, UnlockedVaultViewIsTheNormalizedVault) {
    unlock_and_sign_in();
    auto r = kd::answer_value(kd::get_unlocked_vault_cmd(ctx(), json::object()));
    ASSERT_TRUE(r) << r.error();
    // Counts the top-level keys, so adding or dropping a field of the view shows up here. It comes
    // before the lookups because operator[] on a non-const json object inserts a missing key as
    // null and would change the count.
    EXPECT_EQ(r->size(), 8u);
    EXPECT_EQ((*r)["vaults"][0]["id"], "personal");
    EXPECT_EQ((*r)["environment_revisions"], json::array());
    EXPECT_TRUE((*r)["sharing_keypair"].is_null());
}

TEST_F(Commands, ActivityPingOnlyWhenUnlockedAndFree) {
    unlock_and_sign_in();
    // Moves the stamp away from the current time, so that the ping's update can be told from the
    // value set at unlock.
    guard()->last_activity = clock_.now() - 10min;
    EXPECT_EQ(kd::record_user_activity_cmd(ctx(), json::object()), json(nullptr));
    EXPECT_EQ(guard()->last_activity, clock_.now());

    // Another thread holds the session: the ping neither waits nor records.
    clock_.advance(5s);
    {
        auto held = guard();
        std::atomic<bool> answered{false};
        // The ping has to come from another thread, since this one owns the lock. The join is the
        // proof that it does not wait: held is released only after the join, so a blocking ping
        // would hang the test here.
        std::thread ui([&] {
            EXPECT_EQ(kd::record_user_activity_cmd(ctx(), json::object()), json(nullptr));
            answered = true;
        });
        ui.join();
        EXPECT_TRUE(answered);
        // The first ping stamped time T and the clock then moved to T + 5s, so now minus 5s is T:
        // the skipped ping left the old stamp in place.
        EXPECT_EQ(held->last_activity, clock_.now() - 5s);
    }

    // Locked: nothing to record.
    guard()->lock_vault_only();
    EXPECT_EQ(kd::record_user_activity_cmd(ctx(), json::object()), json(nullptr));
    // Locking cleared the stamp, and a ping on a locked vault must not bring it back.
    EXPECT_FALSE(guard()->last_activity);
}

// ---- Poisoned session ------------------------------------------------------------------------

TEST_F(Commands, PoisonedSessionTable) {
    // fails means the command answers with the poison error; wipes means it drops the plaintext
    // all the same. They are separate because lock_vault_cmd does both, the other failing commands
    // leave the session as it was, and the activity ping does neither and just answers null.
    struct Row {
        const char* name;
        kd::CommandResult (*cmd)(const kd::CommandContext&, const json&);
        json args;
        bool fails;
        bool wipes;
    };
    // Serves both commands that take an account. Removal needs only the email, and the extra
    // serverUrl is ignored.
    const json account = {{"email", std::string(kEmail)}, {"serverUrl", std::string(kServerUrl)}};
    const std::vector<Row> table = {
        {"lock_vault_cmd", kd::lock_vault_cmd, json::object(), true, true},
        {"is_unlocked_cmd", kd::is_unlocked_cmd, json::object(), true, false},
        {"has_cloud_session_cmd", kd::has_cloud_session_cmd, json::object(), true, false},
        {"get_unlocked_vault_cmd", kd::get_unlocked_vault_cmd, json::object(), true, false},
        {"record_user_activity_cmd", kd::record_user_activity_cmd, json::object(), false, false},
        {"logout_cmd", kd::logout_cmd, json::object(), true, false},
        {"remove_account_from_device_cmd", kd::remove_account_from_device_cmd, account, true, false},
        {"restore_cloud_session_cmd", kd::restore_cloud_session_cmd, account, true, false},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // A fresh session per row, since poison and counters would otherwise carry over. The event
        // sink and the store are shared by the rows, so those are compared with values taken just
        // before the command.
        session_ = state::make_shared_session();
        unlock_and_sign_in();
        secrets_.store->set("token:ana@example.com", "stored-token");
        clock_.advance(1s);  // an activity ping would move last_activity
        // Comes after the setup, so the session is unlocked and signed in at the moment it is
        // poisoned.
        poison(*session_);
        const auto before_counts = secrets_.store->counts();
        const auto emitted = events_->count("vault-locked");

        auto r = row.cmd(ctx(), row.args);
        if (row.fails) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Session lock poisoned");
        } else {
            EXPECT_EQ(r, json(nullptr));
        }
        auto g = guard();  // also shows the command released the lock
        EXPECT_EQ(g->is_unlocked(), !row.wipes);
        EXPECT_EQ(g->plaintext_generation, row.wipes ? 1u : 0u);
        EXPECT_EQ(g->auth_generation, 0u);
        // Holds for logout_cmd and remove_account_from_device_cmd too: on a poisoned session they
        // stop before signing out.
        EXPECT_TRUE(g->has_cloud_session());
        EXPECT_EQ(g->last_activity.has_value(), !row.wipes);
        // The stamp was set at unlock and the clock then advanced by 1s, so an untouched stamp
        // equals now minus 1s. A recorded ping would have made it equal to now.
        if (!row.wipes) {
            EXPECT_EQ(g->last_activity, clock_.now() - 1s);
        }
        EXPECT_EQ(events_->count("vault-locked"), emitted + (row.wipes ? 1 : 0));
        // No secret storage was touched.
        EXPECT_EQ(secrets_.store->counts().open, before_counts.open);
        EXPECT_EQ(secrets_.store->get("token:ana@example.com"), "stored-token");
    }
}

// ---- Sign-out ---------------------------------------------------------------------------------

TEST_F(Commands, LogoutSignsOutLocksAndDeletesThatAccountsTokens) {
    unlock_and_sign_in();
    guard()->email = "  Ana@Example.COM ";
    // Set to show that sign-out leaves it alone, as it does the vault path.
    guard()->sync_pending = true;
    auto* store = secrets_.store.get();
    store->set("token:ana@example.com", "t");
    store->set("refresh:ana@example.com", "r");
    store->set("secret:ana@example.com", "sk");
    store->set("device:ana@example.com", "dev");
    store->set("token:bob@example.com", "bt");

    EXPECT_EQ(kd::logout_cmd(ctx(), json::object()), json(nullptr));
    auto g = guard();
    EXPECT_FALSE(g->is_unlocked());
    EXPECT_FALSE(g->has_cloud_session());
    EXPECT_FALSE(g->secret_key);
    EXPECT_EQ(g->auth_generation, 1u);
    EXPECT_EQ(g->plaintext_generation, 1u);
    EXPECT_EQ(g->vault_path, vault_.path);
    EXPECT_TRUE(g->sync_pending);
    // The commands at the end of this test take the session lock on this same thread, so the guard
    // has to go first.
    g.unlock();

    EXPECT_FALSE(store->get("token:ana@example.com"));
    EXPECT_FALSE(store->get("refresh:ana@example.com"));
    // Sign-out deletes only the token and refresh entries. The secret and device entries stay in
    // the store, although the session's own secret_key is dropped.
    EXPECT_EQ(store->get("secret:ana@example.com"), "sk");
    EXPECT_EQ(store->get("device:ana@example.com"), "dev");
    EXPECT_EQ(store->get("token:bob@example.com"), "bt");
    EXPECT_EQ(events_->events().size(), 0u) << "sign-out emits nothing";

    EXPECT_EQ(kd::is_unlocked_cmd(ctx(), json::object()), json(false));
    EXPECT_EQ(kd::has_cloud_session_cmd(ctx(), json::object()), json(false));
}

TEST_F(Commands, LogoutOfASignedOutSessionTouchesNoStorage) {
    {
        auto g = guard();
        // Without an e-mail in the session there is no account whose tokens could be looked up, so
        // the store is not even opened. The vault is still locked and auth_generation still moves
        // from 0 to 1.
        install_unlocked(*g, vault_);  // local unlock, no e-mail
    }
    EXPECT_EQ(kd::logout_cmd(ctx(), json::object()), json(nullptr));
    EXPECT_EQ(secrets_.store->counts().open, 0u);
    EXPECT_FALSE(guard()->is_unlocked());
    EXPECT_EQ(guard()->auth_generation, 1u);
}

TEST_F(Commands, LogoutSucceedsWhenTokensCannotBeDeleted) {
    unlock_and_sign_in();
    secrets_.store->set("token:ana@example.com", "t");
    // Only removal fails here. The error is not passed on: sign-out answers null as usual, unlike
    // account removal, which reports what it could not delete.
    secrets_.store->fail(Op::remove, "permission denied by the keyring");
    EXPECT_EQ(kd::logout_cmd(ctx(), json::object()), json(nullptr));
    EXPECT_FALSE(guard()->has_cloud_session());
}

// ---- Account removal ------------------------------------------------------------------------------

TEST_F(Commands, RemoveAccountClearsEverySecretAndSignsOutItsSession) {
    unlock_and_sign_in();
    auto* store = secrets_.store.get();
    for (const char* kind : {"secret", "token", "refresh", "device"}) {
        store->set(std::string(kind) + ":ana@example.com", "v");
        store->set(std::string(kind) + ":bob@example.com", "v");
    }
    // The secret key can also sit in a file outside the store, so removal has to delete that as
    // well. The test writes it by hand; the temporary stream closes at the end of its statement,
    // so the file is complete before the command runs.
    const auto sk_file = secrets_.device->secret_key_file_path(kEmail);
    std::filesystem::create_directories(sk_file.parent_path());
    std::ofstream(sk_file) << "secret key file";

    auto r = kd::remove_account_from_device_cmd(ctx(), {{"email", " ANA@example.com "}});
    EXPECT_EQ(r, json(nullptr));
    for (const char* kind : {"secret", "token", "refresh", "device"}) {
        EXPECT_FALSE(store->get(std::string(kind) + ":ana@example.com")) << kind;
        EXPECT_TRUE(store->get(std::string(kind) + ":bob@example.com")) << kind;
    }
    EXPECT_FALSE(std::filesystem::exists(sk_file));
    auto g = guard();
    EXPECT_FALSE(g->is_unlocked());
    EXPECT_FALSE(g->has_cloud_session());
    EXPECT_EQ(g->auth_generation, 1u);
    // The encrypted vault stays on the device.
    EXPECT_TRUE(std::filesystem::exists(vault_.path));
}

// The page drops its pending clipboard clear when it removes the account, which locks the vault
// without reloading the page: the removal clears a secret copied just before, and only that.
TEST_F(Commands, RemoveAccountClearsASecretCopiedJustBefore) {
    auto clipboard = std::make_shared<FakeClipboard>();
    // The clipboard is process-wide and not part of the context, so it is reset at the end to keep
    // this fake out of later tests.
    kd::clipboard::set_clipboard(clipboard);
    for (const bool user_copied_since : {false, true}) {
        SCOPED_TRACE(user_copied_since ? "something else copied since" : "the secret still there");
        // Needed on each pass, because the removal in the previous pass locked and signed out the
        // session.
        unlock_and_sign_in();
        ASSERT_EQ(kd::clipboard::write_clipboard_cmd(ctx(), {{"text", "pw-123"}, {"protect", true}}),
                  json(nullptr));
        // Stands for the user copying something else after the secret. Removal may clear the
        // clipboard only while it still holds the copied secret: "pw-123" becomes empty, "copied
        // elsewhere" stays.
        if (user_copied_since) clipboard->text = "copied elsewhere";
        EXPECT_EQ(kd::remove_account_from_device_cmd(ctx(), {{"email", std::string(kEmail)}}), json(nullptr));
        EXPECT_EQ(clipboard->text, user_copied_since ? "copied elsewhere" : "");
    }
    kd::clipboard::set_clipboard(nullptr);
}

TEST_F(Commands, RemoveOtherAccountLeavesTheSessionButClearsItsSecrets) {
    unlock_and_sign_in();
    secrets_.store->set("token:bob@example.com", "v");
    EXPECT_EQ(kd::remove_account_from_device_cmd(ctx(), {{"email", "bob@example.com"}}), json(nullptr));
    EXPECT_FALSE(secrets_.store->get("token:bob@example.com"));
    auto g = guard();
    EXPECT_TRUE(g->is_unlocked());
    EXPECT_TRUE(g->has_cloud_session());
    // Removing an account other than the signed-in one moves neither counter, so nothing tied to
    // the running session is invalidated.
    EXPECT_EQ(g->auth_generation, 0u);
    EXPECT_EQ(g->plaintext_generation, 0u);
}

TEST_F(Commands, RemoveAccountWithFailingStoreReportsEveryStepInOrder) {
    unlock_and_sign_in();
    secrets_.store->fail_all("dbus error: connection closed");
    auto r = kd::remove_account_from_device_cmd(ctx(), {{"email", std::string(kEmail)}});
    ASSERT_FALSE(r);
    // A failing step does not stop the ones after it: all four entries are tried and listed in the
    // fixed order secret, token, refresh, device, each with its own error.
    EXPECT_EQ(
        r.error(),
        "Limpeza parcial de segredos neste dispositivo (alguns backends falharam): "
        "secret.keyring: dbus error: connection closed; token.keyring: dbus error: connection closed; "
        "refresh.keyring: dbus error: connection closed; device.keyring: dbus error: connection closed. "
        "Remova a conta de novo ou limpe o cofre local se o problema continuar.");
    // Signed out all the same.
    EXPECT_FALSE(guard()->has_cloud_session());
    EXPECT_FALSE(guard()->is_unlocked());
}

// ---- Restore ----------------------------------------------------------------------------------

TEST_F(Commands, RestoreTable) {
    // want is the exact answer, reads_store tells whether the store may be opened at all, and
    // token_after is the session's access token afterwards, with nullopt for a session that has
    // none.
    struct Row {
        const char* name;
        std::function<void(state::SessionState&, secrets::testing::MemorySecretStore&)> setup;
        kd::CommandResult want;
        bool reads_store;
        std::optional<std::string> token_after;
    };
    // An absent token, an empty one and a store that is unavailable all answer false, so the
    // caller sees simply nothing to restore. Only a failure while reading the entry comes back as
    // an error.
    const std::vector<Row> table = {
        {"already signed in to the account",
         [](state::SessionState& s, auto&) {
             // The match is by account alone, ignoring case: the server differs from the one
             // requested, yet the live token is kept and the store is not opened.
             s.remember_cloud_session("Ana@Example.com", "https://other.example", "live");
         },
         json(true), false, "live"},
        {"stored token", [](auto&, auto& store) { store.set("token:ana@example.com", "stored"); }, json(true),
         true, "stored"},
        {"nothing stored", [](auto&, auto&) {}, json(false), true, std::nullopt},
        {"empty stored value", [](auto&, auto& store) { store.set("token:ana@example.com", ""); },
         json(false), true, std::nullopt},
        {"store unavailable", [](auto&, auto& store) { store.fail_all("Secret Service: no such name"); },
         json(false), true, std::nullopt},
        {"store fails", [](auto&, auto& store) { store.fail(Op::read, "item is locked"); },
         std::unexpected(std::string("item is locked")), true, std::nullopt},
        {"other account signed in",
         [](state::SessionState& s, auto& store) {
             // A session of another account does not count as signed in: its token is replaced by
             // the stored one of the requested account.
             s.remember_cloud_session("bob@example.com", "https://b", "bob-token");
             store.set("token:ana@example.com", "stored");
         },
         json(true), true, "stored"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        session_ = state::make_shared_session();
        // A new store drops the previous row's tokens and injected failures and restarts the open
        // count, so the check for more than zero below speaks for this row alone.
        secrets_ = MemorySecrets(dir_.path() / "home");
        // The temporary guard lives until the setup call returns and is then released, so the
        // command that follows can take the lock.
        row.setup(*guard(), *secrets_.store);
        auto r =
            kd::restore_cloud_session_cmd(ctx(), {{"email", " ana@EXAMPLE.com"}, {"serverUrl", "http://s/"}});
        EXPECT_EQ(r, row.want);
        EXPECT_EQ(secrets_.store->counts().open > 0, row.reads_store);
        auto g = guard();
        EXPECT_EQ(g->access_token, row.token_after);
        // Applies only to rows where a stored token was restored; the row that was already signed
        // in keeps the details it had. The lookup used the normalized address, but the session
        // stores the caller's spelling.
        if (row.reads_store && row.token_after) {
            // The arguments are kept as given.
            EXPECT_EQ(g->email, " ana@EXAMPLE.com");
            EXPECT_EQ(g->server_url, "http://s/");
        }
        EXPECT_FALSE(g->last_cloud_auth) << "a restored token is not a fresh authentication";
        // Restoring does not count as an authentication change, even in the row where it replaces
        // another account.
        EXPECT_EQ(g->auth_generation, 0u);
        EXPECT_EQ(g->plaintext_generation, 0u);
    }
}

// ---- Arguments ------------------------------------------------------------------------------------

TEST_F(Commands, MalformedArgumentsAreRejectedBeforeAnythingRuns) {
    unlock_and_sign_in();
    struct Row {
        kd::CommandResult (*cmd)(const kd::CommandContext&, const json&);
        json args;
        std::string error;
    };
    // A null value is reported like a missing key. Arguments are checked in order and the first
    // bad one ends the check: in the last row both are wrong, but only email is named.
    const std::vector<Row> table = {
        {kd::remove_account_from_device_cmd, json::object(),
         "invalid args `email` for command `remove_account_from_device_cmd`: missing required key email"},
        {kd::remove_account_from_device_cmd,
         {{"email", nullptr}},
         "invalid args `email` for command `remove_account_from_device_cmd`: missing required key email"},
        {kd::remove_account_from_device_cmd,
         {{"email", 5}},
         "invalid args `email` for command `remove_account_from_device_cmd`: invalid type: integer `5`, "
         "expected a string"},
        {kd::restore_cloud_session_cmd,
         {{"email", "ana@example.com"}},
         "invalid args `serverUrl` for command `restore_cloud_session_cmd`: missing required key serverUrl"},
        {kd::restore_cloud_session_cmd,
         {{"email", true}, {"serverUrl", 1}},
         "invalid args `email` for command `restore_cloud_session_cmd`: invalid type: boolean `true`, "
         "expected "
         "a string"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.args.dump());
        auto r = row.cmd(ctx(), row.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.error);
    }
    // The session is still unlocked and the store was never opened, so no rejected call got as far
    // as its work.
    EXPECT_TRUE(guard()->is_unlocked());
    EXPECT_EQ(secrets_.store->counts().open, 0u);

    // Keys a command does not declare are ignored.
    EXPECT_EQ(kd::is_unlocked_cmd(ctx(), {{"extra", 1}}), json(true));
}

}  // namespace
