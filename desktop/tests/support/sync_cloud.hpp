/*
 * Tests drive one or more Device objects against a cloud process that SyncCloudTest starts once
 * and shares through a static pointer. register_on creates an account and sign_in_on opens an
 * existing one; both pass the hydrated result to Device::install, which writes the vault file and
 * fills the session. Edits are committed under the session lock, and a push is scheduled only
 * after that lock is released. Results can then be read from the device with entries_by_id and
 * sync_events, or from the service with cloud_vault and the request counts.
 */
#pragma once
// The sync tests against the development cloud service: one service per test program, desktop
// "devices" (directory, secret store, session, windows) signed in and unlocked on a real account,
// the service's test hooks, and a look at what the cloud copy holds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/account.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "session_fixture.hpp"

namespace desktop_test {

namespace api = kelvo_core::api;
namespace flow = kelvo_core::account_flow;
namespace vsync = kelvo_desktop::vault_session::sync;
namespace commit = kelvo_desktop::vault_session::commit;
using kelvo_cloud::testing::CloudProcess;
using namespace std::chrono_literals;

// One desktop installation: its directory, secret store, session and windows.
struct Device {
    TempDir dir;
    // Members are initialised in declaration order, and this one reads dir while ctx reads events
    // and device_secrets. Moving them around would use an object before it exists. Destruction
    // runs in reverse, so the folder is removed last.
    MemorySecrets device_secrets{dir.path()};
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    kelvo_desktop::CommandContext ctx{state::make_shared_session(), events, device_secrets.device};

    std::string email;
    std::string server_url;

    std::filesystem::path vault() const { return dir.path() / "vault.db"; }
    // The guard holds the session for as long as it lives, even if the lock was poisoned. End its
    // scope before calling another method here that takes the session itself.
    state::SessionGuard session() const { return inspect(*ctx.session); }

    // The sync events so far, as "name" or "name:payload".
    std::vector<std::string> sync_events() const {
        std::vector<std::string> out;
        for (const auto& e : events->events()) {
            std::string line = e.name;
            // A payload that is not a string is left out: "done" as payload gives "name:done", an
            // object gives just "name".
            if (e.payload.is_string()) line += ":" + e.payload.get<std::string>();
            out.push_back(line);
        }
        return out;
    }

    // Installs a hydrated account as an unlocked, signed-in session on a new local file.
    void install(flow::HydratedAccount account, bool store_refresh_token) {
        // ASSERT_TRUE returns from install only. After a failed save the session is left as it was
        // and the calling test carries on.
        auto saved = kelvo_core::storage::save_local_vault_if_absent(vault(), account.container);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        email = account.email;
        server_url = account.server_url;
        // With the flag off, or no token in the account, the store gets no refresh token and the
        // session has just its access token.
        if (store_refresh_token && account.refresh_token) {
            device_secrets.store->set(secrets::entry_key(secrets::SecretKind::refresh_token, email),
                                      account.refresh_token->view());
        }
        device_secrets.store->set(secrets::entry_key(secrets::SecretKind::device_id, email),
                                  account.device_id);
        auto s = session();
        s->vault_path = vault();
        s->container = account.container;
        s->account_key = account.account_key;
        s->set_vault(account.vault);
        s->remember_cloud_session(account.email, account.server_url, std::string(account.token.view()));
        s->secret_key = account.secret_key;
        // Both stamps come from the session's clock, so a fake clock has to be in place before
        // install if a test wants to advance time from here.
        s->last_cloud_auth = state::monotonic_now();
        s->last_activity = state::monotonic_now();
    }

    // Commits a new entry as the page's edits do, then asks for the debounced push.
    std::string add_entry(std::string name, bool push = true) {
        // Filled by the callback below, so it stays empty when the commit fails without running
        // it.
        std::string id;
        {
            auto s = session();
            auto done = commit::commit_vault_in_place(
                *s, *device_secrets.device,
                [&](models::Vault& v) -> std::expected<void, std::string> {
                    // The name is moved out, so the callback can serve one run only; rename_entry
                    // copies its name instead.
                    auto e = models::VaultEntry::new_(std::move(name), "user", "pw", std::nullopt,
                                                      std::nullopt, "Login");
                    id = e.id;
                    v.entries.push_back(std::move(e));
                    return {};
                },
                commit::CommitOptions{});
            EXPECT_TRUE(done.has_value()) << done.error();
        }
        // Passing false keeps the edit local with no push scheduled, for tests that start the sync
        // themselves.
        if (push) vsync::schedule_debounced_push(ctx);
        return id;
    }

    // Renames an entry as the page does: a changed record carries a new `updated_at`.
    void rename_entry(const std::string& id, std::string name) {
        {
            auto s = session();
            auto done = commit::commit_vault_in_place(
                *s, *device_secrets.device,
                [&](models::Vault& v) -> std::expected<void, std::string> {
                    // An id that matches nothing leaves the entries alone and still reports
                    // success, so the commit and the push go ahead.
                    for (auto& e : v.entries)
                        if (e.id == id) {
                            e.name = name;
                            e.updated_at = kelvo_core::time::now();
                        }
                    return {};
                },
                commit::CommitOptions{});
            EXPECT_TRUE(done.has_value()) << done.error();
        }
        vsync::schedule_debounced_push(ctx);
    }

    // Maps id to name, so two devices compare equal whatever the order of their entries. A locked
    // session gives an empty map, just like a vault without entries.
    std::map<std::string, std::string> entries_by_id() const {
        std::map<std::string, std::string> out;
        auto s = session();
        if (!s->vault) return out;
        for (const auto& e : s->vault->entries) out[e.id] = e.name;
        return out;
    }
};

// Maps each id to the record's whole JSON text, so equal maps mean equal contents and not just
// equal ids. If an id occurs twice, the later record wins.
template <class T>
std::map<std::string, std::string> ids_of(const std::vector<T>& records) {
    std::map<std::string, std::string> out;
    for (const T& r : records) out[r.id] = kelvo_core::json::to_text(r);
    return out;
}

// The pointer leads into the given vector, so keep that vector alive and unchanged while using it.
// Passing the entries of a temporary vault leaves it dangling after the statement. Null means no
// match.
template <class T>
const T* find_by_id(const std::vector<T>& records, std::string_view id) {
    for (const T& r : records)
        if (r.id == id) return &r;
    return nullptr;
}

class SyncCloudTest : public ::testing::Test {
   protected:
    // process_ stays null when the start fails, which SetUp and TearDownTestSuite both check.
    static void SetUpTestSuite() {
        std::string error;
        auto proc = CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        if (process_) {
            // A missing exit code fails here just as a nonzero one does.
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        process_.reset();
    }
    void SetUp() override {
        ASSERT_TRUE(process_ && process_->alive());
        // The process outlives each test, so a fault armed earlier and never used up could
        // otherwise hit this one.
        ASSERT_EQ(hook(api::HttpMethod::Delete, "/api/test/faults").status, 200);
        kelvo_core::account::set_kdf_params_for_testing(models::KdfParams{256, 1, 1});
        vsync::set_sync_timings_for_testing(vsync::SyncTimings{});
    }
    void TearDown() override {
        // Nothing of this test may still be talking to the service when the next one starts.
        EXPECT_TRUE(vsync::wait_for_push_idle(30s));
        {
            // Taking the lock and dropping it at once blocks until a sync that holds it has
            // finished. The settings below are put back only after both waits, so work from this
            // test does not see them change midway.
            auto guard = vsync::cloud_sync_lock().lock();
        }
        vsync::set_push_delay_observer_for_testing(nullptr);
        vsync::set_sync_timings_for_testing(vsync::SyncTimings{});
        kelvo_core::account::set_kdf_params_for_testing(std::nullopt);
    }

    static std::string url() { return process_->base_url(); }
    // A transport error is recorded as a test failure and yields a default reply, so callers can
    // read the status without a check.
    static api::HttpReply hook(api::HttpMethod method, const std::string& path,
                               std::optional<std::string> body = std::nullopt) {
        api::HttpClient http(5s);
        auto reply = http.send(method, url() + path, nullptr, body);
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? std::move(*reply) : api::HttpReply{};
    }
    static void arm(const nlohmann::json& fault) {
        auto reply = hook(api::HttpMethod::Post, "/api/test/faults", fault.dump());
        ASSERT_EQ(reply.status, 200) << reply.body.view();
    }
    static std::uint64_t requests(std::string_view method, std::string_view path) {
        auto reply = hook(api::HttpMethod::Get,
                          "/api/test/requests?method=" + std::string(method) + "&path=" + std::string(path));
        auto body = nlohmann::json::parse(reply.body.view(), nullptr, false);
        // Parsing is done without exceptions, and a body that is not an object counts as 0. A
        // failed reading therefore looks like no requests.
        return body.is_object() ? body.value("count", std::uint64_t{0}) : 0;
    }
    static std::uint64_t puts() { return requests("PUT", "/api/vault"); }
    static std::uint64_t revision_gets() { return requests("GET", "/api/vault/revision"); }

    // The counter separates calls within the program and the random part separates runs, as in
    // "sync-0-" followed by eight characters of a UUID.
    static std::string new_email() {
        static std::atomic<int> n{0};
        return "sync-" + std::to_string(n++) + "-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) +
               "@example.com";
    }

    // A new account, registered from the first device, which ends up unlocked and signed in.
    static void register_on(Device& d, bool store_refresh_token = true) {
        flow::RegisterCloudAccountRequest r;
        r.email = new_email();
        r.password.assign(kPassword);
        r.secret_key.assign(kSecretKey);
        r.server_url = url();
        r.device_id = kelvo_core::ids::new_uuid_v4();
        r.device_name = "KelvoVault Desktop";
        auto made = flow::register_cloud_account(std::move(r));
        ASSERT_TRUE(made.has_value()) << made.error();
        d.install(std::move(*made), store_refresh_token);
    }

    // The same account signed in on another device.
    static void sign_in_on(Device& d, const std::string& email, bool store_refresh_token = true) {
        // Uses the same password and Secret Key constants as register_on, so the email alone picks
        // the account. The new device id makes the service see a separate device.
        flow::LoginAndHydrateRequest r;
        r.email = email;
        r.password.assign(kPassword);
        r.secret_key.assign(kSecretKey);
        r.server_url = url();
        r.device_id = kelvo_core::ids::new_uuid_v4();
        r.device_name = "KelvoVault Desktop";
        auto made = flow::login_and_hydrate(std::move(r));
        ASSERT_TRUE(made.has_value()) << made.error();
        d.install(std::move(*made), store_refresh_token);
    }

    // What the cloud copy of the device's account holds, read with the device's own token and key.
    static models::Vault cloud_vault(const Device& d) {
        // The guard is held through the download and decryption, so other work on this device's
        // session waits until the function returns.
        auto s = d.session();
        if (!s->account_key || !s->access_token) {
            ADD_FAILURE() << "device is locked or signed out";
            return {};
        }
        auto client = api::ApiClient::new_(url());
        client.set_token(*s->access_token);
        auto container = client.download_vault();
        EXPECT_TRUE(container.has_value()) << container.error();
        if (!container) return {};
        auto v = kelvo_core::crypto::decrypt_vault(container->ciphertext, container->nonce,
                                                   s->account_key->span());
        EXPECT_TRUE(v.has_value()) << v.error();
        return v ? std::move(*v) : models::Vault{};
    }

    // Waits until `pred` holds (polling), at most `limit`.
    template <class Pred>
    static bool eventually(Pred pred, std::chrono::milliseconds limit = 20s) {
        // Uses the real steady clock, so a fake session clock does not affect the limit. The
        // predicate runs at least once, even with a limit of zero.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    inline static std::unique_ptr<CloudProcess> process_;
};

}  // namespace desktop_test
