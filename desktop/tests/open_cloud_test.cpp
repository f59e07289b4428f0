// Unlock without a local file (sign in, download, decrypt, save), the remote pull's refresh,
// a lock racing a remote unlock, and the replacement of the local file by the cloud copy, all
// against the real development service on loopback; its request counters show what was sent and
// its delay and status hooks time the races.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "support/dev_cloud_fixture.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kelvo_core::api;
namespace flow = kelvo_core::account_flow;
namespace fs = std::filesystem;
namespace storage = kelvo_core::storage;
namespace vo = kelvo_desktop::vault_session::open;
using kelvo_cloud::testing::CloudProcess;
using secrets::SecretKind;
using ::testing::StartsWith;

// What a test needs to know about a registered account. The tokens are plain string copies, so a
// test can put them into a session or the secret store and later compare them with what the unlock
// left there. When registration fails, register_account returns it with empty strings and an empty
// container.
struct CloudAccount {
    std::string email;
    std::string access_token;
    std::string refresh_token;
    models::EncryptedVaultContainer container;  // as the service holds it
};

// The request counters keep running across calls, and registration itself downloads the vault
// once. A test therefore reads a counter after register_account and before the action, then checks
// the difference. Hooks are armed after registration for the same reason: its own download would
// use up a hook with count 1.
class OpenCloud : public DevCloudTest {
   protected:
    static std::uint64_t downloads() { return requests("GET", "/api/vault"); }
    static std::uint64_t logins() { return requests("POST", "/api/auth/login/finish"); }
    static std::uint64_t refreshes() { return requests("POST", "/api/auth/refresh"); }

    // A registered account whose first vault is in the cloud.
    static CloudAccount register_account() {
        static std::atomic<int> n{0};
        flow::RegisterCloudAccountRequest r;
        r.email = "open-" + std::to_string(n++) + "-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) +
                  "@example.com";
        r.password.assign(kPassword);
        r.secret_key.assign(kSecretKey);
        r.server_url = url();
        r.device_id = "registering-device";
        r.device_name = "Registering device";
        // The request is moved away here, so nothing below reads r again. Failures are recorded
        // with ADD_FAILURE because the ASSERT macros need a function that returns void.
        auto made = flow::register_cloud_account(std::move(r));
        if (!made) {
            ADD_FAILURE() << made.error();
            return {};
        }
        // The container is fetched back with a separate client instead of being taken from the
        // registration, so later comparisons are against what the service really hands out.
        auto client = api::ApiClient::new_(url());
        client.set_token(made->token.view());
        auto held = client.download_vault();
        if (!held) ADD_FAILURE() << held.error();
        // A missing refresh token becomes an empty string. If the download failed, the failure is
        // already recorded and an empty container stands in, so the caller goes on with valid
        // objects.
        return {made->email, std::string(made->token.view()),
                made->refresh_token ? std::string(made->refresh_token->view()) : std::string(),
                held ? *held : models::EncryptedVaultContainer{}};
    }

    std::expected<vo::LocalUnlockResult, std::string> unlock(const CloudAccount& a, const fs::path& path,
                                                             std::string_view password = kPassword) {
        // The final true allows a remote pull when there is no local file. The Secret Key is
        // passed explicitly, so these unlocks need no entry for it in the secret store.
        return vo::open_vault(session_, secrets_.device, a.email, password, kSecretKey, url(), path, true);
    }

    // Goes through the same entry_key as stored(), so a value put here is found again under its
    // kind and email.
    void store(SecretKind kind, std::string_view email, std::string_view value) {
        secrets_.store->set(secrets::entry_key(kind, email), value);
    }
    std::optional<std::string> stored(SecretKind kind, std::string_view email) const {
        return secrets_.store->get(secrets::entry_key(kind, email));
    }
    // The tests let a guard go out of scope before they call into the session again; where one is
    // held longer, it is for the final assertions.
    state::SessionGuard guard() { return inspect(*session_); }

    // Declared before secrets_ because members are initialised in this order and secrets_ takes
    // the directory's path. Destruction runs in reverse, so the directory outlives the secrets.
    TempDir dir_;
    state::SharedSession session_ = state::make_shared_session();
    MemorySecrets secrets_{dir_.path()};
};

// Uses lstat so that a link reports its own mode and not its target's. The mask drops the file
// type: a regular file with st_mode 0100600 gives 0600. If lstat fails, the zeroed struct yields 0
// beside the recorded failure.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// ---- Unlock without a local file ----------------------------------------------------------------

TEST_F(OpenCloud, UnlockWithoutALocalFileSignsInDownloadsDecryptsAndSaves) {
    const CloudAccount a = register_account();
    // The directory "device" does not exist yet, so the unlock has to create it before it can save
    // the file.
    const fs::path path = dir_.path() / "device" / "vault.db";
    const auto logins_before = logins();
    const auto refreshes_before = refreshes();
    const auto downloads_before = downloads();

    auto r = unlock(a, path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->from_remote);
    // The sign-in had to finish before the download could start, so there is no authentication
    // thread to wait for. A local unlock hands over AwaitAuth instead.
    EXPECT_TRUE(std::holds_alternative<vo::SyncNow>(r->handoff));
    EXPECT_EQ(logins() - logins_before, 1u);  // no token held: a forced SRP sign-in, nothing else
    EXPECT_EQ(refreshes(), refreshes_before);
    EXPECT_EQ(downloads() - downloads_before, 1u);

    // The downloaded container is the new local file, owner-only.
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(storage::load_local_vault(path).value(), a.container);
    EXPECT_EQ(mode_of(path), 0600u);
    // The file just written equals the cloud copy, so there is nothing to upload and no marker.
    EXPECT_FALSE(fs::exists(state::sync_pending_marker_path(path)));

    auto g = guard();
    ASSERT_TRUE(g->is_unlocked());
    EXPECT_EQ(g->vault_path, path);
    EXPECT_EQ(g->container, a.container);
    EXPECT_EQ(g->vault, r->vault);
    EXPECT_EQ(r->vault.vaults.front().id, "personal");
    EXPECT_FALSE(g->sync_pending);
    EXPECT_EQ(g->email, a.email);
    EXPECT_EQ(g->server_url, url());
    EXPECT_TRUE(g->access_token);
    EXPECT_TRUE(stored(SecretKind::session_token, a.email));
}

TEST_F(OpenCloud, WrongPasswordWithoutALocalFileIsTheSignInTextAndWritesNothing) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    auto r = unlock(a, path, "Wrong password 3!");
    ASSERT_FALSE(r);
    // Without a local file the password is judged by the service, whose refusal carries the HTTP
    // status 401. The blocked prefix belongs to an existing file that cannot be used, so it must
    // not appear here.
    EXPECT_THAT(r.error(), ::testing::HasSubstr("401"));
    EXPECT_THAT(r.error(), ::testing::Not(StartsWith(vo::kLocalVaultBlockedPrefix)));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(guard()->is_unlocked());
}

TEST_F(OpenCloud, WrongPasswordAgainstALocalFileIsTheCredentialText) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    ASSERT_TRUE(storage::save_local_vault_if_absent(path, a.container));
    const auto downloads_before = downloads();
    // With a local file the password is judged by unwrapping the account key stored in it. The
    // unchanged download counter shows that a failure there does not fall back to the cloud.
    auto r = unlock(a, path, "Wrong password 4!");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(kelvo_core::crypto::kUnwrapAccountKeyFailed));
    EXPECT_EQ(downloads(), downloads_before);

    // A corrupt file: the blocked prefix, and no download although a remote pull was allowed.
    {
        // The JSON breaks off inside its first member. The block ends before the unlock so that
        // the stream is closed and its bytes are in the file by then.
        std::ofstream out(path, std::ios::trunc);
        out << "{\"account_id\": 12";
    }
    auto blocked = unlock(a, path);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              std::string(vo::kLocalVaultBlockedPrefix) + std::string(vo::kErrLocalVaultUnreadable));
    EXPECT_EQ(downloads(), downloads_before);
}

TEST_F(OpenCloud, LocalUnlockAuthenticatesOnItsThreadAndTheJoinReportsIt) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    ASSERT_TRUE(storage::save_local_vault_if_absent(path, a.container));
    auto r = unlock(a, path);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(std::holds_alternative<vo::AwaitAuth>(r->handoff));
    // The local unlock returns before the sign-in's outcome is known. Joining before taking the
    // guard makes the assertions below see the session as the finished sign-in left it.
    auto joined = vo::join_auth(std::get<vo::AwaitAuth>(r->handoff).thread);
    ASSERT_TRUE(joined) << joined.error();
    auto g = guard();
    EXPECT_TRUE(g->is_unlocked());
    EXPECT_TRUE(g->has_cloud_session());
    EXPECT_EQ(g->email, a.email);
}

TEST_F(OpenCloud, LockDuringARemoteUnlockTripsTheGenerationGuard) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    // Holds back one download for 1.5 seconds, which is the window in which the main thread locks
    // the session.
    arm({{"path", "/api/vault"}, {"delay_ms", 1500}, {"count", 1}});
    const auto before = downloads();
    // The lambda borrows a and path. Both are declared earlier, and the future's destructor waits
    // for the task, so they stay valid even if the assertion below leaves the test early.
    auto running = std::async(std::launch::async, [&] { return unlock(a, path); });
    // The download has reached the service and waits there: lock now.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (downloads() == before && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_GT(downloads(), before);
    // Locking advances the plaintext generation. The unlock compares the generations it started
    // with before it writes or installs, so the delayed download is thrown away when it arrives.
    guard()->lock_vault_only();

    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vo::kErrSessionChangedDuringUnlock);
    EXPECT_FALSE(guard()->is_unlocked());
    EXPECT_FALSE(fs::exists(path));  // nothing written after a lost guard
}

TEST_F(OpenCloud, RemotePullRefreshesOnceAfterAnAuthenticationFailure) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    // A fresh sign-in with a token the download will see refused once.
    {
        auto g = guard();
        // Together with the timestamp on the next line this makes the sign-in count as fresh, so
        // the unlock starts with the download. The unchanged login counter proves it at the end.
        g->remember_cloud_session(a.email, url(), a.access_token);
        g->last_cloud_auth = state::monotonic_now();
    }
    store(SecretKind::refresh_token, a.email, a.refresh_token);
    // The refusal applies to one request. The first download gets 401, the refresh obtains a new
    // token and the second download succeeds, hence the counts of 2 and 1 below.
    arm({{"path", "/api/vault"}, {"status", 401}, {"count", 1}});
    const auto downloads_before = downloads();
    const auto logins_before = logins();
    const auto refreshes_before = refreshes();

    auto r = unlock(a, path);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(downloads() - downloads_before, 2u);
    EXPECT_EQ(refreshes() - refreshes_before, 1u);
    EXPECT_EQ(logins(), logins_before);  // fresh: no sign-in at all
    auto g = guard();
    ASSERT_TRUE(g->access_token);
    EXPECT_NE(*g->access_token, a.access_token);
    // The renewed token has to reach both places, the session and the secret store.
    EXPECT_EQ(stored(SecretKind::session_token, a.email), *g->access_token);
    EXPECT_NE(stored(SecretKind::refresh_token, a.email), a.refresh_token);
    EXPECT_TRUE(fs::exists(path));
}

// ---- Replacement from the cloud ------------------------------------------------------------------

TEST_F(OpenCloud, ReplacementKeepsTheOldFileAsABackupAndClearsTheMarker) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    // A local file with edits the cloud lacks, marked pending.
    const auto local = make_vault_file(path, a.email);
    ASSERT_TRUE(state::mark_sync_pending(path));
    // Read before the replacement, because afterwards these bytes survive only in the backup.
    const std::string old_bytes = read_file(path);
    // The command's arguments carry no Secret Key, so the replacement has to find it in the store.
    store(SecretKind::secret_key, a.email, kSecretKey);

    kelvo_desktop::CommandContext ctx{session_, nullptr, secrets_.device};
    auto r = vo::replace_local_vault_from_remote_cmd(
        ctx, {{"email", a.email}, {"password", kPassword}, {"serverUrl", url()}, {"path", path.string()}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->is_string());
    const fs::path backup = r->get<std::string>();
    EXPECT_EQ(backup.parent_path(), path.parent_path());
    EXPECT_THAT(backup.filename().string(), StartsWith("vault.backup-"));
    EXPECT_EQ(read_file(backup), old_bytes);
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_EQ(storage::load_local_vault(path).value(), a.container);
    // The marker stood for edits in the old file. That file is now a backup and the new one equals
    // the cloud copy, so nothing is pending.
    EXPECT_FALSE(fs::exists(state::sync_pending_marker_path(path)));
    EXPECT_FALSE(guard()->is_unlocked());  // the session's vault is not touched
    (void)local;
}

TEST_F(OpenCloud, ReplacementOfACorruptFileOrNoFile) {
    const CloudAccount a = register_account();
    store(SecretKind::secret_key, a.email, kSecretKey);
    const fs::path corrupt = dir_.path() / "corrupt.db";
    // The temporary stream is destroyed at the end of this statement, so the text is in the file
    // before the replacement reads it.
    std::ofstream(corrupt) << "garbage that is no container";
    auto r =
        vo::replace_local_vault_from_remote(session_, secrets_.device, a.email, kPassword, url(), corrupt);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(*r);
    // The first star opens the expected, the second the optional path inside it. The backup is a
    // plain copy of the bytes, so the old file need not parse.
    EXPECT_EQ(read_file(**r), "garbage that is no container");
    EXPECT_EQ(storage::load_local_vault(corrupt).value(), a.container);

    const fs::path none = dir_.path() / "fresh" / "vault.db";
    auto n = vo::replace_local_vault_from_remote(session_, secrets_.device, a.email, kPassword, url(), none);
    ASSERT_TRUE(n) << n.error();
    EXPECT_FALSE(*n);  // nothing to back up
    EXPECT_EQ(storage::load_local_vault(none).value(), a.container);
}

TEST_F(OpenCloud, ReplacementNeedsASecretKeyAndTheSameSession) {
    const CloudAccount a = register_account();
    const fs::path path = dir_.path() / "vault.db";
    // Neither the session nor the store holds a Secret Key for this account yet.
    auto no_key =
        vo::replace_local_vault_from_remote(session_, secrets_.device, a.email, kPassword, url(), path);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), vo::kErrSecretKeyRequired);

    // Another account's session (and its Secret Key) never serves this account's replacement.
    store(SecretKind::secret_key, a.email, kSecretKey);
    const CloudAccount b = register_account();
    {
        auto g = guard();
        g->remember_cloud_session(b.email, url(), b.access_token);
        // With a's own key in the store, a missing key cannot explain the refusal. It comes from
        // the session belonging to b, and before a download is sent, as the counter shows.
        g->secret_key = kelvo_core::secret::SecretString("WRONG-KEY");
        g->last_cloud_auth = state::monotonic_now();
    }
    const auto downloads_before = downloads();
    auto other =
        vo::replace_local_vault_from_remote(session_, secrets_.device, a.email, kPassword, url(), path);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), vo::kErrSessionChangedDuringReplacement);
    EXPECT_EQ(downloads(), downloads_before);
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
