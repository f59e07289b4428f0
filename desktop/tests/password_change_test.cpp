// The master-password change against the real development service on loopback: the
// service, the local file and the session must all end on the new password, also when the
// reply is lost after the service applied the change, and a local edit committed while the
// request is in flight must survive. Lost replies, delays and dropped requests come from the
// service's test hooks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "flow_support.hpp"
#include "kelvo_core/policy.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/password.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace ct = kelvo_cloud::testing;
namespace api = kelvo_core::api;
namespace flow = kelvo_core::account_flow;
namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;
namespace kd = kelvo_desktop;
namespace vsync = kelvo_desktop::vault_session::sync;
namespace pw = kelvo_desktop::vault_session::password;
namespace state = kelvo_desktop::vault_session::state;
namespace commit = kelvo_desktop::vault_session::commit;
using kelvo_desktop::secrets::SecretKind;

// The default new password of change() and the one expect_changed_everywhere() looks for, so a
// test that changes to another password cannot use that helper.
constexpr std::string_view kNewPassword = "N3w master passphrase!";
// Used both to arm faults and to count requests, so both have to refer to the same route.
constexpr std::string_view kPasswordPath = "/api/auth/password";
// A request here shows that an attempt at the service has begun. Tests that expect nothing to be
// sent check that this count stands still.
constexpr std::string_view kStepUpStartPath = "/api/auth/password/step-up/start";

// A registered account whose vault is open in a signed-in session, as an unlock leaves it.
struct SignedIn {
    ct::Account account;
    desktop_test::TempDir dir;
    std::filesystem::path path;
    desktop_test::MemorySecrets secrets;
    kd::CommandContext ctx;
    // The service's revision at registration. It is not updated later, so tests count from it: the
    // change makes it revision + 1, and a push after that revision + 2.
    std::uint64_t revision = 0;
    // The token from registration, kept as it was so a test can tell whether the session moved on
    // to the reply's new pair.
    std::string token;
    std::string refresh_token;
    // A copy apart from the session's own. The change replaces only the wrapping around this key,
    // so it still decrypts the file and the service's vault afterwards.
    kelvo_core::secret::SecretBytes account_key;
};

// Replaces the debounced push with a counter for each test, so no background upload moves the
// revisions under the checks. The static helpers ask the service, the file and the session
// separately, because each can end on a different password.
class PasswordChange : public ct::ServiceTest {
   protected:
    void SetUp() override {
        ct::ServiceTest::SetUp();
        // Shared ownership keeps the counter alive for a scheduler call that comes late, after the
        // fixture itself is gone.
        pushes_ = std::make_shared<std::atomic<int>>(0);
        // Copied to a local first, since naming the member in the lambda would capture `this`
        // instead of the counter.
        auto pushes = pushes_;
        pw::set_debounced_push_scheduler_for_testing([pushes](const kd::CommandContext&) { ++*pushes; });
    }
    void TearDown() override {
        // The scheduler is set through a free function and would outlast the fixture, so it is put
        // back here. The delete after it drops faults that a failed test armed but never used up,
        // which could otherwise hit the next test.
        pw::set_debounced_push_scheduler_for_testing(nullptr);
        (void)hook(api::HttpMethod::Delete, "/api/test/faults");
    }

    // A request to the service's test hooks (the client under test is not involved).
    static api::HttpReply hook(api::HttpMethod method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        api::HttpClient http(5s);
        auto reply = http.send(method, url() + path, nullptr, body);
        // EXPECT rather than ASSERT, because ASSERT cannot return from a function with a result.
        // On failure the caller gets an empty reply and its own status check reports too.
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? std::move(*reply) : api::HttpReply{};
    }

    // Registers over the network, saves the container, fills the device store and then sets the
    // session's fields by hand instead of running an unlock. Returns null after recording a
    // failure, so every caller has to assert the result before using it.
    static std::unique_ptr<SignedIn> signed_in(std::string_view tag) {
        auto s = std::make_unique<SignedIn>();
        s->account = ct::new_account(tag);
        auto registered = flow::register_cloud_account(ct::registration(s->account, url()));
        if (!registered) {
            ADD_FAILURE() << registered.error();
            return nullptr;
        }
        s->path = s->dir.path() / "vault.kelvo";
        // Writes only where no file exists yet, which holds in the new temporary directory. File
        // and session thus start from the same container.
        if (auto saved = storage::save_local_vault_if_absent(s->path, registered->container); !saved) {
            ADD_FAILURE() << saved.error();
            return nullptr;
        }
        s->revision = registered->container.server_revision;
        s->token = std::string(registered->token.view());
        s->refresh_token = std::string(registered->refresh_token->view());
        s->account_key = registered->account_key;
        (void)s->secrets.device->store_secret_key(s->account.email, s->account.secret_key);
        (void)s->secrets.device->store_session_token(s->account.email, s->token);
        (void)s->secrets.device->store_refresh_token(s->account.email, s->refresh_token);

        s->ctx.session = state::make_shared_session();
        s->ctx.events = std::make_shared<desktop_test::RecordingEventSink>();
        s->ctx.secrets = s->secrets.device;
        // The first dereference takes the guard out of the lock result, the second reaches the
        // state. The lock is held until the function returns, so the session is filled in one
        // step.
        auto guard = s->ctx.session->lock();
        state::SessionState& st = **guard;
        st.vault_path = s->path;
        st.container = registered->container;
        st.account_key = registered->account_key;
        st.vault = registered->vault;
        st.remember_cloud_session(s->account.email, url(), s->token);
        st.secret_key = kelvo_core::secret::SecretString(s->account.secret_key);
        st.last_cloud_auth = state::monotonic_now();
        st.last_activity = state::monotonic_now();
        return s;
    }

    // `secretKey` is null, so the command has to find the Secret Key without the caller's help.
    // The refusal case with a failing device store depends on this.
    static json args_for(const SignedIn& s, std::string_view current, std::string_view fresh) {
        return json{{"email", s.account.email},
                    {"currentPassword", current},
                    {"newPassword", fresh},
                    {"secretKey", nullptr},
                    {"serverUrl", url()}};
    }

    // Sends the password from registration as the current one, so a second call after a successful
    // change would be refused for a wrong current password.
    static kd::CommandResult change(const SignedIn& s, std::string_view fresh = kNewPassword) {
        return kd::change_master_password_cmd(s.ctx, args_for(s, s.account.password, fresh));
    }

    // The count is a running total, not one per test. Tests therefore read it before acting and
    // compare the difference, such as sent_before + 1.
    static std::uint64_t requests_of(const std::string& method, std::string_view path) {
        auto reply =
            hook(api::HttpMethod::Get, "/api/test/requests?method=" + method + "&path=" + std::string(path));
        EXPECT_EQ(reply.status, 200) << "request counter unavailable";
        // Parsing without exceptions: a broken body gives a value that is not an object, and the
        // count then falls back to 0 instead of throwing out of the test.
        auto body = json::parse(reply.body.view(), nullptr, false);
        return body.is_object() ? body.value("count", std::uint64_t{0}) : 0;
    }

    // Without a `count` the fault hits one request, and a retry gets through. The ASSERT inside
    // leaves only this helper, so a test goes on even if arming failed.
    static void arm(const json& fault) {
        auto reply = hook(api::HttpMethod::Post, "/api/test/faults", fault.dump());
        ASSERT_EQ(reply.status, 200) << reply.body.view();
    }

    // Waits until the service has taken `count` requests of the path in all.
    static bool wait_for_requests(const std::string& method, std::string_view path, std::uint64_t count) {
        // Polls over HTTP with a short pause, up to 20 seconds. This works for a delayed request
        // because the service counts it on arrival, before it is answered.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests_of(method, path) >= count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A complete SRP login with password and Secret Key. Any failure gives false, an unreachable
    // service too, so a check for false says most next to one for true.
    static bool signs_in(const SignedIn& s, std::string_view password) {
        return api::ApiClient::new_(url())
            .srp_login(s.account.email, password, s.account.secret_key, "d", "D")
            .has_value();
    }

    // Unwraps the account key from the file alone, without the service. It tests the key wrapping,
    // not whether the vault's ciphertext decrypts.
    static bool file_opens_with(const SignedIn& s, std::string_view password) {
        auto file = storage::load_local_vault(s.path);
        EXPECT_TRUE(file.has_value()) << file.error();
        return file &&
               kelvo_core::account::unlock_account_key(s.account.email, password, s.account.secret_key, *file)
                   .has_value();
    }

    static models::EncryptedVaultContainer file_of(const SignedIn& s) {
        auto file = storage::load_local_vault(s.path);
        EXPECT_TRUE(file.has_value()) << file.error();
        // An empty container instead of a dereferenced error lets the test go on to its
        // comparisons, which then fail as well.
        return file ? *file : models::EncryptedVaultContainer{};
    }

    // Uses a client of its own with only the given token, so a successful download also shows that
    // the service still accepts that token.
    static models::EncryptedVaultContainer cloud_of(std::string_view token) {
        auto client = api::ApiClient::new_(url());
        client.set_token(token);
        auto cloud = client.download_vault();
        EXPECT_TRUE(cloud.has_value()) << cloud.error();
        return cloud ? *cloud : models::EncryptedVaultContainer{};
    }

    // The returned guard holds the session lock while it lives. Keep it out of scope while a
    // change or a push has to run, or that work will wait for it.
    static state::SessionGuard inspect(const SignedIn& s) { return desktop_test::inspect(*s.ctx.session); }

    // The service, the local file and the session are all on the new password.
    static void expect_changed_everywhere(const SignedIn& s) {
        EXPECT_TRUE(signs_in(s, kNewPassword));
        EXPECT_FALSE(signs_in(s, s.account.password));
        EXPECT_TRUE(file_opens_with(s, kNewPassword));
        EXPECT_FALSE(file_opens_with(s, s.account.password));
        const models::EncryptedVaultContainer file = file_of(s);
        // One step for the whole change, also after a lost reply or a retry: registered at
        // revision r, everything ends at r + 1.
        EXPECT_EQ(file.server_revision, s.revision + 1);
        auto guard = inspect(s);
        ASSERT_TRUE(guard->container.has_value());
        // Compares the whole container, so the session cannot keep the old wrapping or revision
        // while the file has the new one.
        EXPECT_EQ(*guard->container, file);
        ASSERT_TRUE(guard->is_unlocked());
        // The password change must not replace the account key. Data already encrypted under it
        // would no longer open.
        EXPECT_EQ(guard->account_key->view(), s.account_key.view());
        const models::EncryptedVaultContainer cloud = cloud_of(*guard->access_token);
        EXPECT_EQ(cloud.wrapped_account_key, file.wrapped_account_key);
        EXPECT_EQ(cloud.wrap_nonce, file.wrap_nonce);
        EXPECT_EQ(cloud.ciphertext, file.ciphertext);
        EXPECT_EQ(cloud.server_revision, file.server_revision);
    }

    std::shared_ptr<std::atomic<int>> pushes_;
};

TEST_F(PasswordChange, ChangesServiceFileAndSession) {
    auto s = signed_in("pw-change");
    ASSERT_TRUE(s);
    // A copy, because the guard is a temporary and gives up the lock at the end of this statement,
    // before change() needs it.
    const models::Vault before = *inspect(*s)->vault;

    auto changed = change(*s);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    // Success carries no data: the command answers with JSON null.
    EXPECT_EQ(*changed, nullptr);

    expect_changed_everywhere(*s);
    auto guard = inspect(*s);
    // The reply's new token pair is taken and kept on the device.
    ASSERT_TRUE(guard->access_token.has_value());
    EXPECT_NE(*guard->access_token, s->token);
    // The store must hold the same token as the session, or the next start would read one that
    // belongs to the time before the change.
    EXPECT_EQ(s->secrets.store->get(kd::secrets::entry_key(SecretKind::session_token, s->account.email)),
              *guard->access_token);
    auto refresh = s->secrets.store->get(kd::secrets::entry_key(SecretKind::refresh_token, s->account.email));
    ASSERT_TRUE(refresh.has_value());
    EXPECT_NE(*refresh, s->refresh_token);
    auto refreshed = api::ApiClient::new_(url());
    refreshed.set_refresh_token(*refresh);
    // Using the stored token proves that it is valid. Being different from the old one would not
    // be enough.
    EXPECT_TRUE(refreshed.refresh_access_token().has_value());
    // Nothing but the password changed; the counters stay.
    ct::expect_same_vault(*guard->vault, before);
    ct::expect_same_vault(desktop_test::decrypt_file(s->path, s->account_key), before);
    EXPECT_FALSE(guard->sync_pending);
    EXPECT_EQ(guard->plaintext_generation, 0u);
    EXPECT_EQ(guard->local_edit_generation, 0u);
    // The change has already uploaded everything itself, so a debounced push would only raise the
    // revision once more.
    EXPECT_EQ(*pushes_, 0);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(s->path)));
    // The cast is valid because signed_in() put a RecordingEventSink behind the interface pointer.
    EXPECT_TRUE(static_cast<const desktop_test::RecordingEventSink&>(*s->ctx.events).events().empty());
}

TEST_F(PasswordChange, LostReplyOfAnAppliedChangeIsFinishedWithTheSessionsToken) {
    auto s = signed_in("pw-lost");
    ASSERT_TRUE(s);
    const auto sent_before = requests_of("PUT", kPasswordPath);
    // The service carries out the update and then closes the connection, so the client cannot tell
    // this from a request that never arrived.
    arm({{"path", kPasswordPath}, {"close_after", true}});

    auto changed = change(*s);
    ASSERT_TRUE(changed.has_value()) << changed.error();

    // Recognised by the download, not sent again.
    EXPECT_EQ(requests_of("PUT", kPasswordPath), sent_before + 1);
    expect_changed_everywhere(*s);
    auto guard = inspect(*s);
    // The new pair went down with the reply; the token the change was sent with carries on.
    EXPECT_EQ(guard->access_token, s->token);
    EXPECT_EQ(s->secrets.store->get(kd::secrets::entry_key(SecretKind::session_token, s->account.email)),
              s->token);
    auto client = api::ApiClient::new_(url());
    client.set_token(s->token);
    // The session keeps a working token, so the user need not sign in again although the new pair
    // was lost.
    EXPECT_TRUE(client.get_vault_revision().has_value());
    EXPECT_FALSE(guard->sync_pending);
}

TEST_F(PasswordChange, RequestLostBeforeTheServiceIsProvedAndSentAgain) {
    auto s = signed_in("pw-dropped");
    ASSERT_TRUE(s);
    const auto sent_before = requests_of("PUT", kPasswordPath);
    const auto step_ups_before = requests_of("POST", kStepUpStartPath);
    // The connection dies before the handler runs: nothing was applied.
    arm({{"path", kPasswordPath}, {"drop", true}});

    auto changed = change(*s);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    // The dropped request is counted too: one lost and one that succeeds, so two more than before.
    EXPECT_EQ(requests_of("PUT", kPasswordPath), sent_before + 2);
    // Each attempt makes its own step-up; the proof of the lost request is not used a second time.
    EXPECT_EQ(requests_of("POST", kStepUpStartPath), step_ups_before + 2);
    expect_changed_everywhere(*s);
    // Unlike after a lost reply, the second request was answered, so its new token is taken.
    EXPECT_NE(inspect(*s)->access_token, s->token);
}

TEST_F(PasswordChange, TwoLostRequestsThatChangedNothingFailAndLeaveEverythingOld) {
    auto s = signed_in("pw-dropped-twice");
    ASSERT_TRUE(s);
    const std::string file_before = desktop_test::read_file(s->path);
    // A count of 2 covers the first request and its one retry, so no attempt gets through.
    arm({{"path", kPasswordPath}, {"drop", true}, {"count", 2}});

    auto changed = change(*s);
    ASSERT_FALSE(changed.has_value());
    // The prefix tells the user that a retry was made as well. The transport's own text follows
    // it, and either of two texts may appear, depending on how the broken connection is noticed.
    EXPECT_TRUE(changed.error().starts_with(pw::kErrResultUnknownAfterRetryPrefix)) << changed.error();
    EXPECT_TRUE(changed.error().find(api::kResultUnknown) != std::string::npos ||
                changed.error().find(api::kResponseUnknown) != std::string::npos)
        << changed.error();
    // Compared byte for byte: the file may be rewritten only once the change at the service is
    // confirmed, or it would open with a password the service refuses.
    EXPECT_EQ(desktop_test::read_file(s->path), file_before);
    EXPECT_TRUE(signs_in(*s, s->account.password));
    EXPECT_EQ(inspect(*s)->access_token, s->token);
}

TEST_F(PasswordChange, ConflictIsReturnedUnchangedAndTheFileIsUntouched) {
    auto s = signed_in("pw-conflict");
    ASSERT_TRUE(s);
    // Another device uploaded meanwhile: the session's revision is behind.
    auto other = api::ApiClient::new_(url());
    other.set_token(s->token);
    // The content is the same, but the upload raises the service's revision, and that alone makes
    // the session's revision stale.
    auto uploaded = other.upload_vault_with_share_key(file_of(*s), std::nullopt);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error();
    const std::string file_before = desktop_test::read_file(s->path);

    auto changed = change(*s);
    ASSERT_FALSE(changed.has_value());
    // Equality, not a prefix: the conflict text, built from what the other upload returned, must
    // come through without added words.
    EXPECT_EQ(changed.error(), api::sync_conflict_text(*uploaded));
    EXPECT_EQ(desktop_test::read_file(s->path), file_before);
    EXPECT_TRUE(signs_in(*s, s->account.password));
    EXPECT_FALSE(signs_in(*s, kNewPassword));
}

TEST_F(PasswordChange, LocalEditCommittedDuringTheRequestSurvives) {
    // The real debounced push this time; holding the cloud-sync lock keeps it from reaching the
    // service until the state after the change has been looked at.
    pw::set_debounced_push_scheduler_for_testing(nullptr);
    // Optional, so the lock can be released in the middle of the test with reset() instead of at
    // the end of the scope.
    std::optional<vsync::CloudSyncMutex::Guard> cloud_work_held;
    if (auto held = vsync::cloud_sync_lock().lock()) cloud_work_held.emplace(std::move(*held));
    ASSERT_TRUE(cloud_work_held.has_value());

    auto s = signed_in("pw-race");
    ASSERT_TRUE(s);
    const auto sent_before = requests_of("PUT", kPasswordPath);
    // The delay has to outlast the polling and the commit below, so that the edit lands while the
    // request is still open.
    arm({{"path", kPasswordPath}, {"delay_ms", 1500}});

    kd::CommandResult changed;
    // Writes `changed` from another thread. It may be read only after the join.
    std::thread change_thread([&] { changed = change(*s); });
    const bool in_flight = wait_for_requests("PUT", kPasswordPath, sent_before + 1);
    // Errors are kept and asserted after the join. An ASSERT that returned earlier would destroy a
    // joinable thread, which ends the whole process.
    std::string edit_error;
    if (in_flight) {
        // Works only because the change does not hold the session lock while it waits for the
        // service. Otherwise the edit would come after the change and test nothing.
        auto guard = s->ctx.session->lock();
        auto edited = commit::commit_vault_in_place(
            **guard, *s->secrets.device,
            [](models::Vault& v) -> std::expected<void, std::string> {
                v.entries.push_back(models::VaultEntry::new_("made meanwhile", "me", "s3cret", std::nullopt,
                                                             std::nullopt, "Login"));
                return {};
            },
            commit::CommitOptions{});
        if (!edited) edit_error = edited.error();
    }
    change_thread.join();
    ASSERT_TRUE(in_flight) << "the password update never reached the service";
    ASSERT_TRUE(edit_error.empty()) << edit_error;
    ASSERT_TRUE(changed.has_value()) << changed.error();

    // The file holds the edit under the new key wrapping, with the change's revision.
    EXPECT_TRUE(file_opens_with(*s, kNewPassword));
    EXPECT_FALSE(file_opens_with(*s, s->account.password));
    const models::EncryptedVaultContainer file = file_of(*s);
    // The local commit does not raise the revision; the one step comes from the password change.
    EXPECT_EQ(file.server_revision, s->revision + 1);
    const models::Vault on_disk = desktop_test::decrypt_file(s->path, s->account_key);
    ASSERT_EQ(on_disk.entries.size(), 1u);
    EXPECT_EQ(on_disk.entries[0].name, "made meanwhile");

    // The session shows it and has asked for its push: the service got the vault of before the edit.
    std::string token;
    {
        auto guard = inspect(*s);
        EXPECT_EQ(*guard->container, file);
        ct::expect_same_vault(*guard->vault, on_disk);
        EXPECT_TRUE(guard->sync_pending);
        EXPECT_TRUE(std::filesystem::exists(state::sync_pending_marker_path(s->path)));
        // Copied out so that the lock is free again before the network calls and the push that
        // follow.
        token = guard->access_token.value_or("");
    }
    EXPECT_TRUE(signs_in(*s, kNewPassword));
    const models::EncryptedVaultContainer cloud = cloud_of(token);
    EXPECT_EQ(cloud.wrapped_account_key, file.wrapped_account_key);
    // At this point the service has the new wrapping around the vault without the edit. Equal
    // ciphertexts would mean that the push had already run.
    EXPECT_NE(cloud.ciphertext, file.ciphertext);

    // Let the push go: the edit reaches the service and nothing is left pending.
    cloud_work_held.reset();
    ASSERT_TRUE(vsync::wait_for_push_idle(30s));
    auto guard = inspect(*s);
    EXPECT_FALSE(guard->sync_pending);
    EXPECT_FALSE(std::filesystem::exists(state::sync_pending_marker_path(s->path)));
    const models::EncryptedVaultContainer pushed = cloud_of(*guard->access_token);
    // The change made revision + 1 and the push of the edit + 2. A push based on the old revision
    // would have met a conflict instead.
    EXPECT_EQ(pushed.server_revision, s->revision + 2);
    // Decrypts with the key from registration, which shows that the pushed vault and the new
    // wrapping still belong to the same account key.
    auto in_cloud = kelvo_core::crypto::decrypt_vault(pushed.ciphertext, pushed.nonce, s->account_key.span());
    ASSERT_TRUE(in_cloud.has_value()) << in_cloud.error();
    ASSERT_EQ(in_cloud->entries.size(), 1u);
    EXPECT_EQ(in_cloud->entries[0].name, "made meanwhile");
}

TEST_F(PasswordChange, LockDuringTheChangeIsReportedAfterServiceAndFileChanged) {
    auto s = signed_in("pw-locked-meanwhile");
    ASSERT_TRUE(s);
    const auto sent_before = requests_of("PUT", kPasswordPath);
    arm({{"path", kPasswordPath}, {"delay_ms", 1000}});

    kd::CommandResult changed;
    std::thread change_thread([&] { changed = change(*s); });
    const bool in_flight = wait_for_requests("PUT", kPasswordPath, sent_before + 1);
    // Locks the session while the service is still delaying its answer, so the change comes back
    // to a session without a vault.
    if (in_flight) (*s->ctx.session->lock())->lock_vault_only();
    change_thread.join();
    ASSERT_TRUE(in_flight);

    ASSERT_FALSE(changed.has_value());
    // Only the session's part is refused. The file is still written, because the service has
    // already changed and the old file would need a password that no longer signs in.
    EXPECT_EQ(changed.error(), pw::kErrSessionChanged);
    EXPECT_TRUE(signs_in(*s, kNewPassword));
    EXPECT_TRUE(file_opens_with(*s, kNewPassword));
    auto guard = inspect(*s);
    EXPECT_FALSE(guard->is_unlocked());
    // The late result must not put a container back into a session that the user has locked.
    EXPECT_FALSE(guard->container.has_value());
}

TEST_F(PasswordChange, WithoutCloudSessionOnlyTheFileChangesAndPendingWorkStays) {
    auto s = signed_in("pw-local-only");
    ASSERT_TRUE(s);
    {
        auto guard = s->ctx.session->lock();
        (*guard)->access_token.reset();
        (*guard)->sync_pending = true;  // an edit made offline, not yet pushed
    }
    // The marker on disk goes with the flag set above, so both forms of the pending state exist
    // before the change.
    ASSERT_TRUE(state::mark_sync_pending(s->path).has_value());
    const auto step_ups_before = requests_of("POST", kStepUpStartPath);

    auto changed = change(*s);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(requests_of("POST", kStepUpStartPath), step_ups_before);
    EXPECT_TRUE(file_opens_with(*s, kNewPassword));
    EXPECT_FALSE(file_opens_with(*s, s->account.password));
    // Nothing was uploaded, so the revision stays. A raised one would claim a state that the
    // service never had.
    EXPECT_EQ(file_of(*s).server_revision, s->revision);
    // Service and file now differ: the service still takes the old password, the file only the new
    // one.
    EXPECT_TRUE(signs_in(*s, s->account.password));
    auto guard = inspect(*s);
    EXPECT_EQ(*guard->container, file_of(*s));
    // The change did not push the offline edit, so its success must not clear the pending state,
    // or the edit would never reach the service.
    EXPECT_TRUE(guard->sync_pending);
    EXPECT_TRUE(std::filesystem::exists(state::sync_pending_marker_path(s->path)));
}

// Refusals before anything is sent or written.
TEST_F(PasswordChange, RefusalsChangeNothing) {
    // Taken from the policy itself, so the test follows its wording. It also shows that the
    // command passes the message on unchanged.
    const std::string policy_text = kelvo_core::policy::validate_master_password("short").error().message;
    const std::string unwrap_prefix = "Failed to unwrap account key";
    struct Case {
        std::string name;
        std::function<void(SignedIn&)> prepare;
        std::function<json(const SignedIn&)> args;
        std::string expected;  // whole text, or a prefix when it ends in "..."
    };
    // The closure keeps only a view of the password. That is fine for the literals and constants
    // passed here, but not for a temporary string.
    auto standard = [](std::string_view fresh) {
        return [fresh](const SignedIn& s) { return args_for(s, s.account.password, fresh); };
    };
    // The locked session has neither container nor vault and reports the missing container, while
    // a session that lacks only the vault reports a locked one. So the container is checked first,
    // and reordering the checks would change these texts.
    const std::vector<Case> cases = {
        {"policy", [](SignedIn&) {}, standard("short"), policy_text},
        {"wrong current password", [](SignedIn&) {},
         [](const SignedIn& s) { return args_for(s, "Wr0ng current password!", kNewPassword); },
         unwrap_prefix + "..."},
        {"no Secret Key",
         [](SignedIn& s) {
             s.secrets.store->fail(kd::secrets::testing::MemorySecretStore::Op::read, "gone");
         },
         standard(kNewPassword), std::string(pw::kErrSecretKeyRequired)},
        {"locked session", [](SignedIn& s) { (*s.ctx.session->lock())->lock_vault_only(); },
         standard(kNewPassword), std::string(pw::kErrNoContainer)},
        {"no vault path", [](SignedIn& s) { (*s.ctx.session->lock())->vault_path.reset(); },
         standard(kNewPassword), std::string(pw::kErrVaultLocked)},
        {"no vault", [](SignedIn& s) { (*s.ctx.session->lock())->vault.reset(); }, standard(kNewPassword),
         std::string(pw::kErrVaultLocked)},
        {"poisoned session", [](SignedIn& s) { desktop_test::poison(*s.ctx.session); },
         standard(kNewPassword), std::string(state::kSessionLockPoisoned)},
        {"missing new password", [](SignedIn&) {},
         [](const SignedIn& s) {
             json a = args_for(s, s.account.password, kNewPassword);
             a.erase("newPassword");
             return a;
         },
         "invalid args `newPassword` for command `change_master_password_cmd`: missing required key "
         "newPassword"},
        {"Secret Key of the wrong type", [](SignedIn&) {},
         [](const SignedIn& s) {
             json a = args_for(s, s.account.password, kNewPassword);
             a["secretKey"] = 7;
             return a;
         },
         "invalid args `secretKey` for command `change_master_password_cmd`: ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new account for each case, because `prepare` leaves the session or the store damaged.
        auto s = signed_in("pw-refused");
        ASSERT_TRUE(s);
        const std::string file_before = desktop_test::read_file(s->path);
        c.prepare(*s);
        // Read after `prepare`, so that only requests of the command itself can raise the count.
        const auto step_ups_before = requests_of("POST", kStepUpStartPath);

        auto changed = kd::change_master_password_cmd(s->ctx, c.args(*s));
        ASSERT_FALSE(changed.has_value());
        if (c.expected.ends_with("...")) {
            // Cuts off the three dots, so "Failed to unwrap account key..." matches any error that
            // begins with "Failed to unwrap account key".
            EXPECT_TRUE(changed.error().starts_with(c.expected.substr(0, c.expected.size() - 3)))
                << changed.error();
        } else {
            EXPECT_EQ(changed.error(), c.expected);
        }
        EXPECT_EQ(requests_of("POST", kStepUpStartPath), step_ups_before);
        EXPECT_EQ(desktop_test::read_file(s->path), file_before);
        EXPECT_TRUE(signs_in(*s, s->account.password));
    }
}

// ---- The local file alone ----------------------------------------------------------------------

// A vault file, the same file after a local edit, and the container a change would save.
struct RaceFiles {
    desktop_test::TempDir dir;
    desktop_test::VaultOnDisk original;
    models::EncryptedVaultContainer changed;  // new wrapping of the original vault
};

// The original is written to disk, the changed container is not. It keeps the original's nonce and
// ciphertext, so a plain save can bring only the new wrapping and the revision.
std::unique_ptr<RaceFiles> race_files() {
    auto r = std::make_unique<RaceFiles>();
    r->original = desktop_test::make_vault_file(r->dir.path() / "vault.kelvo");
    r->changed = r->original.container;
    r->changed.wrapped_account_key = "bmV3IHdyYXBwaW5n";
    r->changed.wrap_nonce = "bmV3IG5vbmNl";
    r->changed.muk_salt = "bmV3IHNhbHQ=";
    r->changed.server_revision = 5;
    return r;
}

// Saves `vault` sealed under the file's own key over the file, as a local commit does.
models::EncryptedVaultContainer edit_file(const desktop_test::VaultOnDisk& v, const models::Vault& vault) {
    // Starts from what is on disk now, so the edit keeps the file's current wrapping and revision
    // and replaces only nonce and ciphertext.
    auto on_disk = storage::load_local_vault(v.path);
    EXPECT_TRUE(on_disk.has_value());
    auto sealed = kelvo_core::crypto::encrypt_vault(vault, v.account_key.span());
    EXPECT_TRUE(sealed.has_value());
    models::EncryptedVaultContainer next = *on_disk;
    next.nonce = sealed->nonce;
    next.ciphertext = sealed->ciphertext;
    // Hands over the container just read as the expected state of the file. The last argument
    // records that the edit still has to be synced.
    auto saved = storage::save_local_vault_with_sync_intent(v.path, *on_disk, next, true);
    EXPECT_TRUE(saved.has_value()) << saved.error();
    return next;
}

TEST(PersistPasswordChange, PlainSaveWhenTheFileIsUnchanged) {
    for (const bool keep_pending : {false, true}) {
        SCOPED_TRACE(keep_pending ? "earlier change pending" : "nothing pending");
        auto r = race_files();
        // The file still equals the container the session was copied from, so the new one is saved
        // as it is. Pending then depends on the caller's flag alone.
        auto persisted = pw::persist_password_change_preserving_local_edit(
            r->original.path, r->original.container, r->changed, r->original.account_key.span(),
            r->original.vault, keep_pending);
        ASSERT_TRUE(persisted.has_value()) << persisted.error();
        EXPECT_EQ(persisted->pending, keep_pending);
        EXPECT_EQ(persisted->container, r->changed);
        EXPECT_EQ(*storage::load_local_vault(r->original.path), r->changed);
        EXPECT_EQ(std::filesystem::exists(state::sync_pending_marker_path(r->original.path)), keep_pending);
    }
}

TEST(PersistPasswordChange, LocalEditKeepsItsVaultUnderTheNewWrapping) {
    auto r = race_files();
    // Differs from the revision in the edited file, so the check below can tell which side the
    // saved number came from.
    r->changed.server_revision = 7;
    models::Vault edited = r->original.vault;
    edited.entries.push_back(models::VaultEntry::new_("edit", "u", "p", std::nullopt, std::nullopt, "Login"));
    const models::EncryptedVaultContainer after_edit = edit_file(r->original, edited);

    auto persisted =
        pw::persist_password_change_preserving_local_edit(r->original.path, r->original.container, r->changed,
                                                          r->original.account_key.span(), r->original.vault);
    ASSERT_TRUE(persisted.has_value()) << persisted.error();
    EXPECT_TRUE(persisted->pending);
    // The merge takes the edit's nonce and ciphertext, and the change's salt, wrapping and
    // revision 7. Salt, wrapped key and wrap nonce have to move together, or the new password
    // would not open the file.
    models::EncryptedVaultContainer expected = after_edit;
    expected.muk_salt = r->changed.muk_salt;
    expected.wrapped_account_key = r->changed.wrapped_account_key;
    expected.wrap_nonce = r->changed.wrap_nonce;
    expected.server_revision = 7;
    EXPECT_EQ(persisted->container, expected);
    EXPECT_EQ(*storage::load_local_vault(r->original.path), expected);
    // The vault returned is the one read from the file, not the one passed in, so the session can
    // show the edit.
    ASSERT_EQ(persisted->vault.entries.size(), 1u);
    EXPECT_EQ(persisted->vault.entries[0].name, "edit");
    EXPECT_TRUE(std::filesystem::exists(state::sync_pending_marker_path(r->original.path)));
}

TEST(PersistPasswordChange, AnotherVaultAtThePathIsNotTouched) {
    struct Case {
        std::string name;
        bool same_account_id;
        std::string_view expected;
    };
    // The account id decides first. When it matches, the session's key must still decrypt the
    // file, and another vault's key makes that fail with the second error.
    for (const Case& c : {Case{"other account", false, pw::kErrOtherAccountAtPath},
                          Case{"same account id, other key", true, pw::kErrLatestLocalUnreadable}}) {
        SCOPED_TRACE(c.name);
        auto r = race_files();
        // Another vault replaced the file after the session was copied.
        desktop_test::TempDir other_dir;
        auto other = desktop_test::make_vault_file(other_dir.path() / "other.kelvo", "bob@example.com");
        if (c.same_account_id) other.container.account_id = r->original.container.account_id;
        // Needed because the save below only writes where no file exists.
        std::filesystem::remove(r->original.path);
        ASSERT_TRUE(storage::save_local_vault_if_absent(r->original.path, other.container).has_value());
        const std::string before = desktop_test::read_file(r->original.path);

        auto persisted = pw::persist_password_change_preserving_local_edit(
            r->original.path, r->original.container, r->changed, r->original.account_key.span(),
            r->original.vault);
        ASSERT_FALSE(persisted.has_value());
        EXPECT_EQ(persisted.error(), c.expected);
        // Putting the new wrapping over this vault would leave it with a wrapped key that does not
        // fit its ciphertext.
        EXPECT_EQ(desktop_test::read_file(r->original.path), before);
    }
}

}  // namespace
