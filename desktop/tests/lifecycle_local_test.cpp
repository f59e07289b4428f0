// The entries into the session that need no cloud service: the local-only unlock, the creation of
// a local vault, device readiness, the bridge unlock's refusals, argument checks, and how the first
// sync after an unlock is started from the unlock's handoff.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kelvo_core/policy.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/commands/lifecycle_cmds.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace open = kelvo_desktop::vault_session::open;
namespace auth = kelvo_desktop::vault_session::auth;
using secrets::testing::MemorySecretStore;

// Counts the post-unlock syncs that were started, and lets a test wait for one.
class SyncStarts {
   public:
    // The hook is process-wide and captures this, so the object has to stay at one address while
    // it is installed. The callback may run on another thread than the test's, hence the mutex,
    // and since it only counts, a started sync does no work here.
    SyncStarts() {
        lifecycle::set_post_unlock_sync_trigger_for_testing([this](const kd::CommandContext&) {
            std::lock_guard lock(mutex_);
            ++count_;
            cv_.notify_all();
        });
    }
    // Clearing the hook before the members go away keeps a later unlock from calling into a
    // destroyed counter.
    ~SyncStarts() { lifecycle::set_post_unlock_sync_trigger_for_testing(nullptr); }

    // A snapshot without waiting: it suits starts that happen before the tested call returns. For
    // starts that follow an authentication thread, use wait_for.
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // True as soon as the total since construction reaches n, at once if it already has; false
    // when the limit passes first. The total is not reset between calls, so a second sync is
    // awaited with n = 2. A false result with a short limit serves as the check that nothing more
    // was started.
    bool wait_for(int n, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// Member order matters: secrets_ is built from dir_'s path, so dir_ comes first, and syncs_ comes
// last so that its hook is removed before the context, events and secrets are destroyed.
class LocalLifecycle : public ::testing::Test {
   protected:
    void SetUp() override {
        ctx_.session = state::make_shared_session();
        ctx_.events = events_;
        ctx_.secrets = secrets_.device;
        // This override is global and would carry over into later tests of the same process, so
        // TearDown takes it back with nullopt.
        kelvo_core::account::set_kdf_params_for_testing(models::KdfParams{8, 1, 1});
    }
    void TearDown() override { kelvo_core::account::set_kdf_params_for_testing(std::nullopt); }

    // The guard holds the session until it leaves its scope. Tests therefore close a block around
    // it before they call a command, which needs the session itself.
    state::SessionGuard session() { return inspect(*ctx_.session); }
    // Writes straight to the memory store under the entry key that the device secrets look up, as
    // if an earlier sign-in had left the key on this device.
    void store_secret_key(std::string_view email, std::string_view key) {
        secrets_.store->set(secrets::entry_key(secrets::SecretKind::secret_key, email), key);
    }
    // There is no secretKey here, so an unlock with these arguments depends on the key stored for
    // the email.
    json unlock_args(const std::filesystem::path& path) const {
        return {
            {"path", path.string()}, {"email", std::string(kEmail)}, {"password", std::string(kPassword)}};
    }

    TempDir dir_;
    MemorySecrets secrets_{dir_.path()};
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    kd::CommandContext ctx_;
    SyncStarts syncs_;
};

// ---- Local-only unlock ----

TEST_F(LocalLifecycle, LocalUnlockInstallsTheFileAndNothingElse) {
    auto file = make_vault_file(dir_.path() / "vault.db");
    store_secret_key(kEmail, kSecretKey);
    {
        auto s = session();
        s->remember_cloud_session(std::string(kEmail), std::string(kServerUrl), "token-1");
    }
    // Taken after the key was stored, so the comparison at the end sees just the writes made by
    // the unlock.
    const auto writes_before = secrets_.store->counts().write;

    auto answer = kd::answer_value(kd::unlock_vault_cmd(ctx_, unlock_args(file.path)));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["vaults"][0]["id"], "personal");

    auto s = session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_EQ(s->vault_path, file.path);
    EXPECT_EQ(s->container, file.container);
    EXPECT_EQ(s->email, std::string(kEmail));
    EXPECT_TRUE(s->last_activity.has_value());
    // Same account: its cloud sign-in, Secret Key and counters stay as they were.
    EXPECT_EQ(s->access_token, std::string("token-1"));
    // The unlock read the key from the store to open the file, yet it does not leave a copy in the
    // session.
    EXPECT_FALSE(s->secret_key.has_value());
    EXPECT_EQ(s->auth_generation, 0u);
    EXPECT_EQ(s->plaintext_generation, 0u);
    EXPECT_TRUE(events_->events().empty());
    EXPECT_EQ(syncs_.count(), 0);
    EXPECT_EQ(secrets_.store->counts().write, writes_before);
}

TEST_F(LocalLifecycle, LocalUnlockForAnotherAccountSignsTheOldSessionOut) {
    auto file = make_vault_file(dir_.path() / "vault.db");
    store_secret_key(kEmail, kSecretKey);
    {
        auto s = session();
        sign_in(*s, "other@example.com");
    }
    auto answer = kd::unlock_vault_cmd(ctx_, unlock_args(file.path));
    ASSERT_TRUE(answer.has_value()) << answer.error();

    auto s = session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_EQ(s->email, std::string(kEmail));
    // Without this the next sync would push this vault with the other account's token.
    EXPECT_FALSE(s->access_token.has_value());
    EXPECT_FALSE(s->server_url.has_value());
    EXPECT_FALSE(s->secret_key.has_value());
    EXPECT_FALSE(s->remote_revision.has_value());
    // Signing out moves the generation from 0 to 1, while the same-account unlock leaves it at 0.
    // An authentication started under generation 0 is thereby recognised as stale.
    EXPECT_EQ(s->auth_generation, 1u);
}

TEST_F(LocalLifecycle, LocalUnlockFailures) {
    auto file = make_vault_file(dir_.path() / "vault.db");
    struct Case {
        const char* name;
        json args;
        bool store_key;
        // Only the start of the message is compared, because some errors go on with details after
        // it.
        std::string expected_prefix;
    };
    const std::string path = file.path.string();
    const std::string email(kEmail);
    const std::vector<Case> cases = {
        {"no key anywhere",
         {{"path", path}, {"email", email}, {"password", std::string(kPassword)}},
         false,
         std::string(lifecycle::kErrSecretKeyRequiredToUnlock)},
        {"wrong password",
         {{"path", path}, {"email", email}, {"password", "Wrong horse 9 battery!"}},
         true,
         "Failed to unwrap account key"},
        // A blank key is used as given, never replaced by the stored one.
        {"blank key given",
         {{"path", path}, {"email", email}, {"password", std::string(kPassword)}, {"secretKey", "  "}},
         true,
         "Secret Key deve ter"},
        {"no file",
         {{"path", (dir_.path() / "missing.db").string()},
          {"email", email},
          {"password", std::string(kPassword)}},
         true,
         std::string(kelvo_core::storage::kErrNotFoundPrefix)},
        {"path missing",
         {{"email", email}, {"password", std::string(kPassword)}},
         true,
         "invalid args `path` for command `unlock_vault_cmd`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives a single case, so the key is put in or removed before every unlock
        // instead of relying on what the previous case left.
        if (c.store_key) {
            store_secret_key(kEmail, kSecretKey);
        } else {
            (void)secrets_.store
                ->open(secrets::kService, secrets::entry_key(secrets::SecretKind::secret_key, kEmail))
                .value()
                ->remove();
        }
        auto answer = kd::unlock_vault_cmd(ctx_, c.args);
        ASSERT_FALSE(answer.has_value());
        // rfind with position 0 can match only at the very start, so a result of 0 means "starts
        // with" and npos means it does not.
        EXPECT_EQ(answer.error().rfind(c.expected_prefix, 0), 0u) << answer.error();
        // A refused unlock must not even record the email. This also lets the cases share one
        // context, since the next one again starts from a locked session without an account.
        auto s = session();
        EXPECT_FALSE(s->is_unlocked());
        EXPECT_FALSE(s->email.has_value());
    }
}

// ---- Local vault creation ----

TEST_F(LocalLifecycle, InitializeCreatesAnOwnerOnlyFileAndOpensIt) {
    // The directory "sub" does not exist yet, so the command has to create the parent as well as
    // the file.
    const auto path = dir_.path() / "sub" / "vault.db";
    auto answer = kd::initialize_vault_cmd(ctx_, {{"path", path.string()},
                                                  {"password", std::string(kPassword)},
                                                  {"secretKey", std::string(kSecretKey)}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->is_null());

    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask 0777 drops the file type bits that st_mode also carries; what remains must be read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    {
        auto s = session();
        EXPECT_TRUE(s->is_unlocked());
        EXPECT_EQ(s->vault_path, path);
        EXPECT_FALSE(s->email.has_value());
    }
    // The vault opens locally with the placeholder account and nothing else.
    store_secret_key(lifecycle::kLocalPlaceholderAccount, kSecretKey);
    // unlock_args fills in kEmail, but the key was stored under the placeholder, and the lookup
    // goes by the email given, so the email is replaced. The session is still unlocked from the
    // creation, which shows that unlocking again over an open vault works.
    json args = unlock_args(path);
    args["email"] = std::string(lifecycle::kLocalPlaceholderAccount);
    auto reopened = kd::unlock_vault_cmd(ctx_, args);
    ASSERT_TRUE(reopened.has_value()) << reopened.error();
}

TEST_F(LocalLifecycle, InitializeRefusals) {
    const auto existing = dir_.path() / "existing.db";
    {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the command meets the file.
        std::ofstream(existing) << "not mine";
    }
    struct Case {
        const char* name;
        std::filesystem::path path;
        std::string password;
        std::string key;
        std::string expected;
    };
    // One input is bad in each case and the other two are good, so the expected error does not
    // depend on the order in which the command checks them.
    const std::vector<Case> cases = {
        {"weak password", dir_.path() / "a.db", "short", std::string(kSecretKey),
         std::string(kelvo_core::policy::kTooShort)},
        {"bad Secret Key", dir_.path() / "b.db", std::string(kPassword), "ABCDE", "Secret Key deve ter"},
        {"existing file", existing, std::string(kPassword), std::string(kSecretKey),
         std::string(kelvo_core::storage::kErrAlreadyExists)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = kd::initialize_vault_cmd(
            ctx_, {{"path", c.path.string()}, {"password", c.password}, {"secretKey", c.key}});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().rfind(c.expected, 0), 0u) << answer.error();
        EXPECT_FALSE(session()->is_unlocked());
    }
    // Refusing an existing path must leave its content untouched, whatever the file is.
    EXPECT_EQ(read_file(existing), "not mine");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "a.db"));
}

TEST_F(LocalLifecycle, InitializeUnderASignedInSessionSignsItOut) {
    {
        auto s = session();
        sign_in(*s);
    }
    auto answer = kd::initialize_vault_cmd(ctx_, {{"path", (dir_.path() / "v.db").string()},
                                                  {"password", std::string(kPassword)},
                                                  {"secretKey", std::string(kSecretKey)}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    auto s = session();
    EXPECT_TRUE(s->is_unlocked());
    // A local-only vault is never pushed to the account that happened to be signed in.
    EXPECT_FALSE(s->has_cloud_session());
    EXPECT_FALSE(s->secret_key.has_value());
}

// ---- Device readiness ----

TEST_F(LocalLifecycle, DeviceReadiness) {
    // Comparing the returned result with a JSON value holds only if the command succeeded, so an
    // error cannot pass for "not ready".
    auto ready = [&](std::string_view email) {
        return kd::is_device_ready_cmd(ctx_, {{"email", std::string(email)}});
    };
    // A blank email is answered with false and not with an error. The next line gives false too,
    // because neither the session nor the store has a key yet.
    EXPECT_EQ(ready("  "), json(false));
    EXPECT_EQ(ready(kEmail), json(false));

    // The session's own copy counts for the session's account, matched as an account.
    {
        auto s = session();
        sign_in(*s);
    }
    EXPECT_EQ(ready("  ANA@Example.COM \t"), json(true));
    EXPECT_EQ(ready("bob@example.com"), json(false));

    store_secret_key("bob@example.com", kSecretKey);
    // The key was stored under the lower-case address, so the store lookup ignores case just as
    // the session match does.
    EXPECT_EQ(ready("Bob@Example.com"), json(true));

    // The session's key belongs to another account, so the question about bob has to reach the
    // store. A failed read must surface as an error: answering false would make a locked keyring
    // look like a device without the key.
    secrets_.store->fail(MemorySecretStore::Op::read, "item locked");
    auto failed = ready("bob@example.com");
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(failed.error().find("item locked"), std::string::npos);
}

// ---- Argument checks of the commands ----

TEST_F(LocalLifecycle, MalformedInvocationsAreRejectedBeforeAnythingRuns) {
    const json full = {{"email", std::string(kEmail)},
                       {"password", std::string(kPassword)},
                       {"secretKey", std::string(kSecretKey)},
                       {"serverUrl", std::string(kServerUrl)},
                       {"saveRecoveryKit", true},
                       {"includeMasterPasswordInRecovery", false}};
    struct Case {
        const char* key;
        json value;  // null: removed
        std::string reason;
    };
    // A nullptr value becomes JSON null and means that the key is erased. vaultPath is not among
    // the full arguments, so its case adds the key with a wrong type instead of changing one.
    for (const Case& c :
         std::vector<Case>{{"saveRecoveryKit", nullptr, "missing required key saveRecoveryKit"},
                           {"includeMasterPasswordInRecovery", "yes", "a boolean"},
                           {"secretKey", nullptr, "missing required key secretKey"},
                           {"vaultPath", 7, "a string"}}) {
        SCOPED_TRACE(c.key);
        json args = full;
        if (c.value.is_null()) {
            args.erase(c.key);
        } else {
            args[c.key] = c.value;
        }
        auto answer = kd::register_user_cmd(ctx_, args);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().rfind(
                      std::string("invalid args `") + c.key + "` for command `register_user_cmd`: ", 0),
                  0u)
            << answer.error();
        EXPECT_NE(answer.error().find(c.reason), std::string::npos) << answer.error();
    }
    auto login = kd::login_user_cmd(ctx_, {{"email", std::string(kEmail)}, {"password", 5}});
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().rfind("invalid args `password` for command `login_user_cmd`", 0), 0u);
    // The count covers all the rejected calls above: argument checks come before the first access
    // to the secret store.
    EXPECT_EQ(secrets_.store->counts().open, 0u);
}

// ---- Bridge unlock refusals ----

TEST_F(LocalLifecycle, BridgeUnlockNeedsASignedInSessionBeforeTouchingTheStore) {
    // The bridge unlock is given just a password and takes the account and server address from the
    // session. With an empty session the missing email is reported first.
    auto no_email = lifecycle::unlock_bridge(ctx_, kPassword);
    ASSERT_FALSE(no_email.has_value());
    EXPECT_EQ(no_email.error(), lifecycle::kErrBridgeNotSignedIn);

    {
        auto s = session();
        // Setting the email alone passes the first check and leaves the server address as the next
        // thing missing.
        s->email = std::string(kEmail);
    }
    auto no_url = lifecycle::unlock_bridge(ctx_, kPassword);
    ASSERT_FALSE(no_url.has_value());
    EXPECT_EQ(no_url.error(), lifecycle::kErrBridgeNoServerUrl);
    EXPECT_EQ(secrets_.store->counts().open, 0u);
}

TEST_F(LocalLifecycle, PoisonedSessionFailsEveryEntry) {
    // The poisoning lasts for the rest of the test, so one call is enough for the entries below.
    // They must hand back the lock's error as a normal result. Readiness shows the difference:
    // with a usable session and an empty store it would answer false.
    poison(*ctx_.session);
    const std::string poisoned(state::kSessionLockPoisoned);
    EXPECT_EQ(lifecycle::unlock(ctx_, kEmail, kPassword, kServerUrl, std::nullopt).error(), poisoned);
    EXPECT_EQ(lifecycle::login(ctx_, kEmail, kPassword, kSecretKey, kServerUrl).error(), poisoned);
    EXPECT_EQ(
        lifecycle::login_and_sync(ctx_, kEmail, kPassword, kSecretKey, kServerUrl, std::nullopt).error(),
        poisoned);
    EXPECT_EQ(
        lifecycle::register_(ctx_, kEmail, kPassword, kSecretKey, kServerUrl, std::nullopt, false, false)
            .error(),
        poisoned);
    EXPECT_EQ(lifecycle::unlock_bridge(ctx_, kPassword).error(), poisoned);
    EXPECT_EQ(kd::is_device_ready_cmd(ctx_, {{"email", std::string(kEmail)}}).error(), poisoned);
}

// ---- The first sync after an unlock ----

open::LocalUnlockResult result_with(open::CloudHandoff handoff, bool from_remote) {
    // The handoff is moved in because it may own a running authentication thread.
    open::LocalUnlockResult r{std::move(handoff), models::Vault{}, from_remote};
    // One vault entry lets a caller check that finish_local_unlock passes the vault through.
    r.vault.vaults.push_back(models::VaultInfo::personal());
    return r;
}

TEST_F(LocalLifecycle, HandoffDecidesTheFirstSync) {
    struct Case {
        const char* name;
        bool sync_now;  // else NoSync
        bool from_remote;
        int syncs;
    };
    // The counter runs on across the cases, so the expected total is accumulated: 1 after the
    // first case, and still 1 after the other three. A sync starts only for SyncNow with a vault
    // that was not pulled from the cloud, since a pulled one has just come from there.
    int expected = 0;
    for (const Case& c : std::vector<Case>{{"local, fresh sign-in", true, false, 1},
                                           {"local, no sync", false, false, 0},
                                           {"pulled from the cloud", true, true, 0},
                                           {"pulled, no sync", false, true, 0}}) {
        SCOPED_TRACE(c.name);
        open::CloudHandoff handoff =
            c.sync_now ? open::CloudHandoff(open::SyncNow{}) : open::CloudHandoff(open::NoSync{});
        models::Vault vault =
            lifecycle::finish_local_unlock(ctx_, result_with(std::move(handoff), c.from_remote));
        EXPECT_EQ(vault.vaults.size(), 1u);
        expected += c.syncs;
        // Read without waiting, so for these handoffs the sync must have been started by the time
        // finish_local_unlock returns.
        EXPECT_EQ(syncs_.count(), expected);
    }
}

TEST_F(LocalLifecycle, AwaitedAuthenticationStartsTheSyncOnlyWhenItSucceeded) {
    // A fresh sign-in makes the authentication thread succeed without a request.
    {
        auto s = session();
        sign_in(*s);
    }
    // The last argument is the generation the caller saw. The session's is still 0 after the
    // sign-in, so 0 matches and the thread may succeed, while 41 further down does not.
    auto ok =
        auth::AuthThread::start(ctx_.session, ctx_.secrets, kEmail, kPassword, kSecretKey, kServerUrl, 0);
    (void)lifecycle::finish_local_unlock(ctx_, result_with(open::AwaitAuth(std::move(ok)), false));
    // The start depends on the authentication thread's outcome, so it can come after
    // finish_local_unlock has returned and has to be waited for.
    EXPECT_TRUE(syncs_.wait_for(1));

    // A stale generation fails at once: no sync.
    auto stale =
        auth::AuthThread::start(ctx_.session, ctx_.secrets, kEmail, kPassword, kSecretKey, kServerUrl, 41);
    (void)lifecycle::finish_local_unlock(ctx_, result_with(open::AwaitAuth(std::move(stale)), false));
    // And one that succeeds for a pulled vault starts none either.
    auto pulled =
        auth::AuthThread::start(ctx_.session, ctx_.secrets, kEmail, kPassword, kSecretKey, kServerUrl, 0);
    (void)lifecycle::finish_local_unlock(ctx_, result_with(open::AwaitAuth(std::move(pulled)), true));
    // The count already stands at 1, so a sync from either the stale or the pulled handoff would
    // bring it to 2. One wait covers both, and a passing run spends the full 500 ms here.
    EXPECT_FALSE(syncs_.wait_for(2, 500ms));
}

}  // namespace
