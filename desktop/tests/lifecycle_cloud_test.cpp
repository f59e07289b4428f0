// Unlock, sign-in and registration against the development cloud service on loopback: what each
// entry leaves in the session, on disk and in the secret store, which events go out and when the
// first sync starts.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/commands/lifecycle_cmds.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "support/dev_cloud_fixture.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kelvo_core::api;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace auth = kelvo_desktop::vault_session::auth;
namespace storage = kelvo_core::storage;
using kelvo_cloud::testing::CloudProcess;
using secrets::SecretKind;

// Counts the post-unlock syncs that were started, and lets a test wait for one.
class SyncStarts {
   public:
    // The trigger is set through a free function, so one hook serves every Device in a test,
    // whichever context starts the sync. The callback can arrive on a thread other than the
    // test's, which is why it takes the mutex before counting and wakes waiters.
    SyncStarts() {
        lifecycle::set_post_unlock_sync_trigger_for_testing([this](const kd::CommandContext&) {
            std::lock_guard lock(mutex_);
            ++count_;
            cv_.notify_all();
        });
    }
    // The installed callback captures this, so it has to be removed before the counter's members
    // go away.
    ~SyncStarts() { lifecycle::set_post_unlock_sync_trigger_for_testing(nullptr); }

    // A snapshot of the starts so far. A zero read straight after a call says nothing about work
    // still running beside it, so tests of an unlock wait or sleep before they read it.
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    // Waits for a total since the fixture was built, not for n further starts: the second unlock
    // in a test waits for 2. The predicate is checked before sleeping, so a start that came before
    // the call is not missed. Returns false once the limit has passed.
    bool wait_for(int n, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
    }

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

// One desktop installation: its directory, secret store, session and windows.
struct Device {
    // Member order matters here, since members are initialised in the order they are declared:
    // device_secrets takes its path from dir, and ctx takes events and device_secrets.device.
    // Moving ctx up would read members that are not built yet.
    TempDir dir;
    MemorySecrets device_secrets{dir.path()};
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    kd::CommandContext ctx{state::make_shared_session(), events, device_secrets.device};

    std::filesystem::path vault() const { return dir.path() / "vault.db"; }
    // The result is a guard on the session, not a copy. Used as a temporary it is released at the
    // end of the statement; a named one is kept in its own block, or unlocked, before a test calls
    // or waits for code that needs the same session.
    state::SessionGuard session() const { return inspect(*ctx.session); }
    // Puts a value straight into the device's store with no sign-in, so a test can set up what an
    // earlier run would have left behind.
    void store(SecretKind kind, std::string_view email, std::string_view value) {
        device_secrets.store->set(secrets::entry_key(kind, email), value);
    }
    std::optional<std::string> stored(SecretKind kind, std::string_view email) const {
        return device_secrets.store->get(secrets::entry_key(kind, email));
    }
};

// For vault.db the stem is "vault", so a match looks like vault.backup-X.kelvo in the same
// directory. The iterator promises no order, so callers check the size before they take the first
// element. The directory itself must exist, or the iterator throws.
std::vector<std::filesystem::path> backups_beside(const std::filesystem::path& vault) {
    std::vector<std::filesystem::path> out;
    const std::string prefix = vault.stem().string() + ".backup-";
    for (const auto& e : std::filesystem::directory_iterator(vault.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".kelvo") out.push_back(e.path());
    }
    return out;
}

// Keeps only the permission bits: a regular file's 0100600 becomes 0600. A file that cannot be
// examined gives 0, which can't be mistaken for the expected 0600.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class CloudLifecycle : public DevCloudTest {
   protected:
    static std::string new_email() {
        static std::atomic<int> n{0};
        return "life-" + std::to_string(n++) + "-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) +
               "@Example.com";
    }

    // Registers through the entry under test; the device ends up unlocked and signed in.
    static std::string register_on(Device& d, std::string_view secret_key = kSecretKey) {
        const std::string email = new_email();
        auto made = lifecycle::register_(d.ctx, email, kPassword, secret_key, url(), d.vault().string(),
                                         false, false);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and can't be
        // used in a function that returns a string. The error text is evaluated only when the
        // check fails, so error() is not called on a result that holds a value.
        EXPECT_TRUE(made.has_value()) << made.error();
        return email;
    }

    // gtest builds a new fixture for each test, so the hook is in place before the body runs and
    // the count starts at zero. Devices are locals of the body and are gone before the hook is
    // removed.
    SyncStarts syncs_;
};

// ---- Registration ----

TEST_F(CloudLifecycle, RegisterAnswersTheSecretKeyAsGivenAndInstallsTheNewAccount) {
    struct Case {
        const char* name;
        bool save_kit;
        bool include_password;
        std::size_t entries;  // a Recovery Kit entry only when the kit is saved
    };
    for (const Case& c : std::vector<Case>{{"kit with password", true, true, 1},
                                           {"no kit, whatever the password flag says", false, true, 0}}) {
        SCOPED_TRACE(c.name);
        // A new device for each case, since a vault file left by the first would make the second
        // registration fail as already existing.
        Device d;
        const std::string email = new_email();
        // The blanks around the key show that the text is handed back untrimmed: both the answer
        // and the session's copy are compared with this padded string, not with kSecretKey.
        const std::string given = "  " + std::string(kSecretKey) + " ";
        auto answer = kd::register_user_cmd(d.ctx, {{"email", email},
                                                    {"password", std::string(kPassword)},
                                                    {"secretKey", given},
                                                    {"serverUrl", url()},
                                                    {"vaultPath", d.vault().string()},
                                                    {"saveRecoveryKit", c.save_kit},
                                                    {"includeMasterPasswordInRecovery", c.include_password}});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, json(given));

        EXPECT_EQ(mode_of(d.vault()), 0600u);
        auto file = storage::load_local_vault(d.vault());
        ASSERT_TRUE(file.has_value()) << file.error();
        auto s = d.session();
        EXPECT_TRUE(s->is_unlocked());
        EXPECT_TRUE(s->has_cloud_session());
        EXPECT_EQ(s->email, email);
        // The file was read back from disk, so equality here shows that memory and disk hold the
        // same container after registration.
        EXPECT_EQ(s->container, *file);
        EXPECT_EQ(s->vault_path, d.vault());
        ASSERT_TRUE(s->secret_key.has_value());
        EXPECT_EQ(s->secret_key->view(), given);
        EXPECT_TRUE(s->last_activity.has_value());
        EXPECT_EQ(s->vault->entries.size(), c.entries);
        EXPECT_TRUE(d.stored(SecretKind::device_id, email).has_value());
        EXPECT_EQ(d.stored(SecretKind::session_token, email), s->access_token);
        // Registration announces nothing and starts no sync: the front end syncs next.
        EXPECT_TRUE(d.events->events().empty());
        EXPECT_EQ(syncs_.count(), 0);
    }
}

TEST_F(CloudLifecycle, RegisterRefusesAnExistingLocalFileBeforeCreatingTheAccount) {
    Device d;
    const std::filesystem::path link = d.dir.path() / "dangling.db";
    // The link's target does not exist, so a check that follows links would report no file at this
    // path. Registration must refuse it all the same.
    std::filesystem::create_symlink(d.dir.path() / "nowhere", link);
    {
        std::ofstream(d.vault()) << "unpushed edits";
    }
    for (const auto& path : {d.vault(), link}) {
        SCOPED_TRACE(path.string());
        // Counted anew for each path. An unchanged count after the call shows that the refusal
        // came before the service was asked, so no account exists that has no vault here.
        const std::uint64_t before = requests("POST", "/api/auth/register");
        auto made = lifecycle::register_(d.ctx, new_email(), kPassword, kSecretKey, url(), path.string(),
                                         false, false);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), storage::kErrAlreadyExists);
        EXPECT_EQ(requests("POST", "/api/auth/register"), before);
    }
    EXPECT_EQ(read_file(d.vault()), "unpushed edits");
    EXPECT_FALSE(d.session()->is_unlocked());
    EXPECT_FALSE(d.session()->has_cloud_session());
}

// The account already exists on the service when the device id cannot be stored at the end: the
// device keeps no file of it, so that retrying the registration (which then signs in to the
// account) finishes it here.
TEST_F(CloudLifecycle, RegisterThatCannotStoreTheDeviceIdLeavesNothingARetryCannotFinish) {
    Device d;
    const std::string email = new_email();
    // From here each write to the store fails with this text, and registration must hand the same
    // text back unchanged. Reads are not affected.
    d.device_secrets.store->fail(secrets::testing::MemorySecretStore::Op::write,
                                 "dbus error: the keyring went away");
    auto failed =
        lifecycle::register_(d.ctx, email, kPassword, kSecretKey, url(), d.vault().string(), false, false);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "dbus error: the keyring went away");
    // A leftover file would block the retry: registration refuses an existing path with
    // kErrAlreadyExists, so the same call could not succeed a second time.
    EXPECT_FALSE(std::filesystem::exists(d.vault()));
    EXPECT_FALSE(d.session()->is_unlocked());

    d.device_secrets.store->clear_failures();
    auto retried =
        lifecycle::register_(d.ctx, email, kPassword, kSecretKey, url(), d.vault().string(), false, false);
    ASSERT_TRUE(retried.has_value()) << retried.error();
    auto s = d.session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_TRUE(s->has_cloud_session());
    EXPECT_TRUE(std::filesystem::exists(d.vault()));
    EXPECT_TRUE(d.stored(SecretKind::device_id, email).has_value());
}

TEST_F(CloudLifecycle, RegisterDropsItsResultWhenTheSessionWasLockedMeanwhile) {
    Device d;
    // The service holds its next registration answer for 1500 ms, and the other thread locks the
    // session after about 500 ms. The lock therefore lands about a second before the registration
    // can complete. With a count of 1 the delay is used up by this request.
    arm({{"path", "/api/auth/register"}, {"delay_ms", 1500}, {"count", 1}});
    std::thread locker([&] {
        std::this_thread::sleep_for(500ms);
        auto s = d.ctx.session->lock();
        (*s)->lock_vault_only();
    });
    auto made = lifecycle::register_(d.ctx, new_email(), kPassword, kSecretKey, url(), d.vault().string(),
                                     false, false);
    // Joined before the first ASSERT, because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process.
    locker.join();
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), lifecycle::kErrRegistrationChanged);
    EXPECT_FALSE(std::filesystem::exists(d.vault()));
    EXPECT_FALSE(d.session()->is_unlocked());
}

// ---- Sign-in with sync ----

TEST_F(CloudLifecycle, LoginAndSyncKeepsTheOldFileAndAnnouncesTheUnlockOnce) {
    Device first;
    const std::string email = register_on(first);
    const auto cloud = first.session()->container;

    // The second device holds a vault these credentials do not open: the cloud copy wins.
    Device second;
    make_vault_file(second.vault());
    // Read before the sign-in replaces the file, so that the backup can be compared with it byte
    // for byte.
    const std::string old_bytes = read_file(second.vault());
    {
        auto s = second.session();
        // Set by hand so that the later check means something: with the flag already false, it
        // would pass even if installing the cloud copy never cleared it.
        s->sync_pending = true;
    }
    auto answer =
        kd::answer_value(kd::login_and_sync_vault_cmd(second.ctx, {{"email", email},
                                                                   {"password", std::string(kPassword)},
                                                                   {"secretKey", std::string(kSecretKey)},
                                                                   {"serverUrl", url()},
                                                                   {"path", second.vault().string()}}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE((*answer)["entries"].is_array());

    EXPECT_EQ(second.events->count(lifecycle::kEventVaultUnlocked), 1u);
    // Together with the count above this rules out any other event, not just a second unlock.
    EXPECT_EQ(second.events->events().size(), 1u);
    // Read without waiting, since this entry starts its sync before it returns. A plain unlock may
    // start it later, and there the tests use wait_for.
    EXPECT_EQ(syncs_.count(), 1);

    auto backups = backups_beside(second.vault());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_file(backups[0]), old_bytes);
    EXPECT_EQ(mode_of(backups[0]), 0600u);

    auto file = storage::load_local_vault(second.vault());
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(cloud.has_value());
    // The account id tells the two vaults apart: it matches the first device's container, so the
    // file on disk is now the cloud copy and not the one made above.
    EXPECT_EQ(file->account_id, cloud->account_id);
    auto s = second.session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_EQ(s->container, *file);
    EXPECT_FALSE(s->sync_pending);
    EXPECT_EQ(s->email, email);
    EXPECT_TRUE(s->has_cloud_session());
    ASSERT_TRUE(s->secret_key.has_value());
    EXPECT_EQ(s->secret_key->view(), kSecretKey);
}

TEST_F(CloudLifecycle, LoginAndSyncWithoutLocalFileSavesTheCloudCopy) {
    Device first;
    const std::string email = register_on(first);
    Device second;
    auto vault =
        lifecycle::login_and_sync(second.ctx, email, kPassword, kSecretKey, url(), second.vault().string());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    // There was no earlier file to keep, so no backup may appear.
    EXPECT_TRUE(backups_beside(second.vault()).empty());
    EXPECT_EQ(mode_of(second.vault()), 0600u);
    EXPECT_EQ(second.events->count(lifecycle::kEventVaultUnlocked), 1u);
    EXPECT_TRUE(second.session()->is_unlocked());
}

TEST_F(CloudLifecycle, LoginAndSyncInstallsNothingAfterALockOrOverAnUnreadableFile) {
    Device first;
    const std::string email = register_on(first);

    // A lock while the sign-in is on the wire: the result is dropped and the file stays untouched.
    Device d;
    make_vault_file(d.vault());
    const std::string old_bytes = read_file(d.vault());
    // The same timing as in the registration race: the last step of the sign-in is held for 1500
    // ms and the lock comes after about 500 ms, so the answer arrives for a session that has
    // changed.
    arm({{"path", "/api/auth/login/finish"}, {"delay_ms", 1500}, {"count", 1}});
    std::thread locker([&] {
        std::this_thread::sleep_for(500ms);
        auto s = d.ctx.session->lock();
        (*s)->lock_vault_only();
    });
    auto raced = lifecycle::login_and_sync(d.ctx, email, kPassword, kSecretKey, url(), d.vault().string());
    locker.join();
    ASSERT_FALSE(raced.has_value());
    EXPECT_EQ(raced.error(), lifecycle::kErrLoginAndSyncChanged);
    EXPECT_EQ(read_file(d.vault()), old_bytes);
    // No backup either: a dropped sign-in leaves the directory as it was, not just the vault file.
    EXPECT_TRUE(backups_beside(d.vault()).empty());

    // A file that does not parse counts as no local vault, and is never overwritten.
    {
        // Replaces the good vault from the first half with text that does not parse. The delay
        // armed above has been spent, so this second sign-in runs without a race.
        std::ofstream(d.vault(), std::ios::trunc) << "{ not a vault";
    }
    auto unreadable =
        lifecycle::login_and_sync(d.ctx, email, kPassword, kSecretKey, url(), d.vault().string());
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), storage::kErrAlreadyExists);
    EXPECT_EQ(read_file(d.vault()), "{ not a vault");
    EXPECT_FALSE(d.session()->is_unlocked());
    EXPECT_EQ(d.events->count(lifecycle::kEventVaultUnlocked), 0u);
}

// ---- Cloud unlock ----

TEST_F(CloudLifecycle, UnlockOfALocalVaultStartsTheSync) {
    Device d;
    const std::string email = register_on(d);
    {
        auto s = d.session();
        // Locks the vault but keeps the cloud session and the vault path. The unlock below depends
        // on both: it passes no path, and it is expected to refresh the tokens instead of logging
        // in.
        s->lock_vault_only();
    }
    // Signed in moments ago: the sign-in is still checked beside the unlock (its tokens may have
    // been ended by a password change elsewhere), with one refresh and no SRP login; then the
    // sync starts.
    const std::uint64_t logins = requests("POST", "/api/auth/login/start");
    std::uint64_t refreshes = requests("POST", "/api/auth/refresh");
    auto first = lifecycle::unlock(d.ctx, email, kPassword, url(), std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    // This wait has to come before the request counts are read. The refresh runs beside the unlock
    // and may be unfinished when unlock returns; once the sync has started, the refresh is done.
    EXPECT_TRUE(syncs_.wait_for(1));
    EXPECT_EQ(requests("POST", "/api/auth/refresh"), refreshes + 1);
    EXPECT_EQ(requests("POST", "/api/auth/login/start"), logins);
    EXPECT_EQ(d.events->count(lifecycle::kEventVaultUnlocked), 1u);

    // An older sign-in: the sync waits for the authentication beside the unlock.
    {
        auto s = d.session();
        s->lock_vault_only();
        // Forgetting the time of the last authentication makes the session look like one that
        // signed in long ago, without having to wait.
        s->last_cloud_auth.reset();
    }
    refreshes = requests("POST", "/api/auth/refresh");
    auto second = lifecycle::unlock(d.ctx, email, kPassword, url(), "  ");  // blank: the session's path
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(syncs_.wait_for(2));
    EXPECT_EQ(requests("POST", "/api/auth/refresh"), refreshes + 1);
    EXPECT_EQ(d.events->count(lifecycle::kEventVaultUnlocked), 2u);
    auto s = d.session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_TRUE(s->last_cloud_auth.has_value());
}

TEST_F(CloudLifecycle, UnlockWithoutLocalFilePullsTheCloudCopyAndStartsNoSync) {
    Device first;
    const std::string email = register_on(first);
    Device second;
    // unlock takes no Secret Key argument, so a device with a fresh session must find it in its
    // store. Without this line the call would end in kErrNoSecretKeyOnDevice.
    second.store(SecretKind::secret_key, email, kSecretKey);

    auto vault = lifecycle::unlock(second.ctx, email, kPassword, url(), second.vault().string());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    EXPECT_EQ(mode_of(second.vault()), 0600u);
    auto file = storage::load_local_vault(second.vault());
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(file->account_id, first.session()->container->account_id);
    EXPECT_EQ(second.events->count(lifecycle::kEventVaultUnlocked), 1u);
    // There is no event to wait for when nothing should happen, so a sync started late by another
    // thread gets 200 ms to show up before the count is read.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(syncs_.count(), 0);

    auto s = second.session();
    EXPECT_TRUE(s->is_unlocked());
    EXPECT_FALSE(s->sync_pending);
    EXPECT_EQ(s->email, email);
    ASSERT_TRUE(s->secret_key.has_value());
    EXPECT_EQ(s->secret_key->view(), kSecretKey);
}

TEST_F(CloudLifecycle, UnlockForAnotherAccountSignsTheOldSessionOutFirst) {
    Device d;
    const std::string first_email = register_on(d);
    // Copied out of the session, because the guard is released at the end of this statement and
    // the unlock below changes the token.
    const std::string first_token = *d.session()->access_token;

    // The other account's vault file lands on this device, its Secret Key in the store.
    Device elsewhere;
    // A key different from kSecretKey, so the session's key later shows which account it belongs
    // to. The text is copied into a string because the view points into a temporary.
    const std::string other_key(kelvo_core::secret_key::generate_secret_key().view());
    const std::string other_email = register_on(elsewhere, other_key);
    const auto other_path = d.dir.path() / "other.db";
    std::filesystem::copy_file(elsewhere.vault(), other_path);
    d.store(SecretKind::secret_key, other_email, other_key);
    const std::uint64_t generation = d.session()->auth_generation;

    auto vault = lifecycle::unlock(d.ctx, other_email, kPassword, url(), other_path.string());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    {
        auto s = d.session();
        // Only growth is checked, not its size: a changed generation is what marks the old sign-in
        // as no longer current.
        EXPECT_GT(s->auth_generation, generation);
        EXPECT_EQ(s->email, other_email);
        EXPECT_EQ(s->vault_path, other_path);
        // This also holds while the session has no token yet, as an empty optional differs from
        // any string. The checks after the wait then require a token to be there.
        EXPECT_NE(s->access_token, first_token);
        ASSERT_TRUE(s->secret_key.has_value());
        EXPECT_EQ(s->secret_key->view(), other_key);
    }
    // The sync starts only under the other account's own sign-in.
    ASSERT_TRUE(syncs_.wait_for(1));
    auto s = d.session();
    ASSERT_TRUE(s->access_token.has_value());
    EXPECT_NE(*s->access_token, first_token);
    EXPECT_EQ(d.stored(SecretKind::session_token, other_email), s->access_token);
    // Only the session was signed out. The first account's token stays in the device's store.
    EXPECT_EQ(d.stored(SecretKind::session_token, first_email), first_token);
}

TEST_F(CloudLifecycle, WrongPasswordLeavesNoSecretKeyInTheSession) {
    Device d;
    const std::string email = register_on(d);
    {
        auto s = d.session();
        (void)kd::vault_session::logout(*s);
    }
    auto wrong = lifecycle::unlock(d.ctx, email, "Wrong horse 9 battery!", url(), std::nullopt);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().rfind("Failed to unwrap account key", 0), 0u) << wrong.error();
    {
        auto s = d.session();
        EXPECT_FALSE(s->is_unlocked());
        // The key is still on the device, since the correct unlock below finds it again with no
        // key passed in. The failed attempt must not leave it behind in the session.
        EXPECT_FALSE(s->secret_key.has_value());
    }
    EXPECT_TRUE(d.events->events().empty());

    auto right = lifecycle::unlock(d.ctx, email, kPassword, url(), std::nullopt);
    ASSERT_TRUE(right.has_value()) << right.error();
    auto s = d.session();
    ASSERT_TRUE(s->secret_key.has_value());
    EXPECT_EQ(s->secret_key->view(), kSecretKey);
    // Released before the wait, because the sign-in beside the unlock works on this same session.
    // Holding the guard could keep the sync from starting until the wait runs out.
    s.unlock();
    ASSERT_TRUE(syncs_.wait_for(1));
}

TEST_F(CloudLifecycle, UnlockWithoutAnySecretKeyAsksForIt) {
    Device d;
    const std::uint64_t before = requests("POST", "/api/auth/login/start");
    auto result = lifecycle::unlock(d.ctx, new_email(), kPassword, url(), d.vault().string());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), auth::kErrNoSecretKeyOnDevice);
    // The missing key is noticed on the device itself, before a login request goes out.
    EXPECT_EQ(requests("POST", "/api/auth/login/start"), before);
}

// ---- A device that joined with a pairing code ----

// Runs a command by name through the dispatch table, as the page's call reaches it.
json call(const kd::CommandContext& ctx, std::string_view name, const json& args) {
    const kd::dispatch::AppContext app{ctx};
    // Kept in a named variable because invoke_command receives only a view of the text, which must
    // stay valid during the call.
    const std::string text = args.dump();
    auto answer = kd::dispatch::invoke_command(app, "main", name, std::string_view(text));
    EXPECT_TRUE(answer.has_value()) << name << ": " << answer.error();
    // A failed command yields a null value, for which contains() is false. The caller's next
    // ASSERT then fails with a message instead of the parse reading an absent answer.
    if (!answer) return json();
    return json::parse(*answer);
}

// The joined device signs in with the tokens the pairing handed over, so no login stores the
// Secret Key typed on the pair form; the first sync must keep it, or after a lock the device
// would ask for the whole sign-in again.
TEST_F(CloudLifecycle, DeviceJoinedWithAPairingCodeUnlocksWithTheMasterPasswordAlone) {
    Device trusted;
    const std::string email = register_on(trusted);

    const json offer = call(trusted.ctx, "create_pairing_cmd", {{"deviceName", "New device"}});
    ASSERT_TRUE(offer.contains("qr_payload")) << offer.dump();
    // The payload is a string that itself holds JSON, so it is parsed a second time after call()
    // has parsed the answer around it. The check above comes first because reading a missing key
    // of a const object is undefined.
    const json payload = json::parse(offer["qr_payload"].get<std::string>());
    const std::string pairing_id = payload.at("pairing_id");
    const std::string pairing_secret = payload.at("pairing_secret");
    // The trusted device approves before the new one accepts, so the acceptance can hand over
    // tokens at once.
    call(trusted.ctx, "approve_pairing_cmd", {{"pairingId", pairing_id}});

    Device joined;
    // Taken after the trusted device has registered, so its own requests are not counted against
    // the joined one.
    const std::uint64_t logins = requests("POST", "/api/auth/login/start");
    call(joined.ctx, "accept_pairing_cmd",
         {{"email", email},
          {"pairingId", pairing_id},
          {"pairingSecret", pairing_secret},
          {"serverUrl", url()}});
    const json synced = call(joined.ctx, "sync_vault_cmd",
                             {{"email", email},
                              {"password", std::string(kPassword)},
                              {"secretKey", std::string(kSecretKey)},
                              {"serverUrl", url()},
                              {"path", joined.vault().string()},
                              {"force", true}});
    ASSERT_TRUE(synced.contains("entries")) << synced.dump();
    EXPECT_EQ(requests("POST", "/api/auth/login/start"), logins);  // the pairing's tokens signed in
    EXPECT_EQ(joined.stored(SecretKind::secret_key, email), std::string(kSecretKey));

    // No Secret Key among the arguments: both unlocks have to find it on the device.
    const json unlock_args = {{"email", email},
                              {"password", std::string(kPassword)},
                              {"serverUrl", url()},
                              {"path", joined.vault().string()}};
    call(joined.ctx, "lock_vault_cmd", json::object());
    EXPECT_EQ(call(joined.ctx, "is_device_ready_cmd", {{"email", email}}), json(true));
    const json unlocked = call(joined.ctx, "unlock_cloud_vault_cmd", unlock_args);
    EXPECT_TRUE(unlocked.contains("entries")) << unlocked.dump();
    EXPECT_TRUE(joined.session()->is_unlocked());
    EXPECT_EQ(unlocked, call(joined.ctx, "get_unlocked_vault_cmd", json::object()));  // the session's own
    EXPECT_TRUE(syncs_.wait_for(1));  // the unlock's sign-in went through, then its sync started

    // After a restart only the secret store remembers the key.
    const kd::CommandContext restarted{state::make_shared_session(), joined.events,
                                       joined.device_secrets.device};
    EXPECT_EQ(call(restarted, "is_device_ready_cmd", {{"email", email}}), json(true));
    const json reopened = call(restarted, "unlock_cloud_vault_cmd", unlock_args);
    EXPECT_TRUE(reopened.contains("entries")) << reopened.dump();
    EXPECT_TRUE(inspect(*restarted.session)->is_unlocked());
    // The total is 2 because the hook counts starts from both contexts: one before the restart and
    // one after it.
    EXPECT_TRUE(syncs_.wait_for(2));
}

// ---- Sign-in alone ----

TEST_F(CloudLifecycle, LoginSignsInWithoutOpeningAnything) {
    Device first;
    const std::string email = register_on(first);
    Device d;
    // Leftovers of an earlier sign-in under the same address, there to show that even a failed
    // login removes them.
    d.store(SecretKind::session_token, email, "stale-token");
    d.store(SecretKind::refresh_token, email, "stale-refresh");

    auto wrong = kd::login_user_cmd(d.ctx, {{"email", email},
                                            {"password", "Wrong horse 9 battery!"},
                                            {"secretKey", std::string(kSecretKey)},
                                            {"serverUrl", url()}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().find("401"), std::string::npos) << wrong.error();
    // The old tokens went before the attempt; the session stays signed out.
    EXPECT_FALSE(d.stored(SecretKind::session_token, email).has_value());
    EXPECT_FALSE(d.stored(SecretKind::refresh_token, email).has_value());
    EXPECT_FALSE(d.session()->has_cloud_session());

    auto bad_key = lifecycle::login(d.ctx, email, kPassword, "ABCDE", url());
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().rfind("Secret Key deve ter", 0), 0u) << bad_key.error();

    auto ok = kd::login_user_cmd(d.ctx, {{"email", email},
                                         {"password", std::string(kPassword)},
                                         {"secretKey", std::string(kSecretKey)},
                                         {"serverUrl", url()}});
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // Success is a JSON null: the page gets no vault from signing in alone.
    EXPECT_TRUE(ok->is_null());
    auto s = d.session();
    EXPECT_TRUE(s->has_cloud_session());
    EXPECT_FALSE(s->is_unlocked());
    // A login saves the Secret Key by itself, unlike joining by pairing, where the first sync has
    // to do it.
    EXPECT_EQ(d.stored(SecretKind::secret_key, email), std::string(kSecretKey));
    EXPECT_TRUE(d.events->events().empty());
    EXPECT_EQ(syncs_.count(), 0);
}

// ---- Bridge unlock ----

TEST_F(CloudLifecycle, BridgeUnlockOpensTheSignedInAccountsVault) {
    Device d;
    const std::string email = register_on(d);
    {
        auto s = d.session();
        s->lock_vault_only();
        s->last_cloud_auth.reset();
    }
    // Without an application handle: no event, no sync, and the authentication is waited for.
    kd::CommandContext bridge = d.ctx;
    // The copied context shares the session, so the result is visible through d. Only the copy
    // loses its event sink; d.events keeps recording and would show an event sent by another
    // route.
    bridge.events = nullptr;
    auto opened = lifecycle::unlock_bridge(bridge, kPassword);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, email);
    auto s = d.session();
    EXPECT_TRUE(s->is_unlocked());
    // The time was cleared above and nothing is waited for here, so a value shows that
    // authentication had finished before unlock_bridge returned.
    EXPECT_TRUE(s->last_cloud_auth.has_value());
    EXPECT_TRUE(d.events->events().empty());
    EXPECT_EQ(syncs_.count(), 0);
}

}  // namespace
