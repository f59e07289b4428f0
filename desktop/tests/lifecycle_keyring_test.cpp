// Registration and sign-in against the development cloud service with a real Secret Service that
// has no keyring yet and asks the user to create one (gnome-keyring on a private bus, a prompter
// the tests answer). The commands go through the dispatch, as the page sends them.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "support/dev_cloud_fixture.hpp"
#include "support/secrets_private_bus.hpp"
#include "support/session_fixture.hpp"
#include "support/test_prompter.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace flow = kelvo_core::account_flow;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
namespace sync = kelvo_desktop::vault_session::sync;
using secrets::testing::TestPrompter;

secrets::testing::PrivateBus* g_bus = nullptr;

class PromptingKeyringEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        g_bus = &bus_;
        ASSERT_EQ(bus_.start(/*with_keyring=*/false), "");
        const std::string prompter = TestPrompter::start();
        ASSERT_FALSE(prompter.empty());
        bus_.configure_keyring(/*with_login=*/false, prompter);
        ASSERT_EQ(bus_.start_keyring(), "");
    }
    void TearDown() override {
        TestPrompter::stop();
        bus_.stop();
    }

   private:
    secrets::testing::PrivateBus bus_;
};

[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new PromptingKeyringEnvironment);

constexpr const char* kKeyringPassword = "keyring-password-typed-by-the-user";

// One desktop installation whose device secrets live in the real Secret Service.
struct Device {
    TempDir dir;
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
    kd::dispatch::AppContext app{kd::CommandContext{
        state::make_shared_session(), events,
        std::make_shared<secrets::DeviceSecrets>(
            std::make_shared<secrets::LibsecretStore>(),
            secrets::DeviceSecretsConfig{.e2e_data_dir = {}, .secret_key_file_base = dir.path()})}};

    const kd::CommandContext& ctx() const { return app.commands; }
    std::filesystem::path vault() const { return dir.path() / "vault.db"; }
    std::expected<std::string, std::string> command(std::string_view name, const json& args) const {
        return kd::dispatch::invoke_command(app, "main", name, args);
    }
};

// The UI thread's stand-in: iterates the process's default main context until stopped and counts
// what it dispatched.
class UiLoop {
   public:
    UiLoop() {
        thread_ = std::thread([this] {
            GMainContext* context = g_main_context_default();
            if (!g_main_context_acquire(context)) return;
            while (true) {
                const bool dispatched = g_main_context_iteration(context, TRUE);
                if (stop_.load()) break;
                if (dispatched) ++dispatches_;
            }
            g_main_context_release(context);
        });
    }
    ~UiLoop() { stop(); }
    int stop() {
        if (thread_.joinable()) {
            stop_ = true;
            g_main_context_wakeup(g_main_context_default());
            thread_.join();
        }
        return dispatches_.load();
    }

   private:
    std::atomic<bool> stop_{false};
    std::atomic<int> dispatches_{0};
    std::thread thread_;
};

class KeyringLifecycle : public DevCloudTest {
   protected:
    void SetUp() override {
        DevCloudTest::SetUp();
        ASSERT_EQ(g_bus->reset_keyring(), "");
        // The first sync after a sign-in is the test's own business here.
        lifecycle::set_post_unlock_sync_trigger_for_testing([](const kd::CommandContext&) {});
    }
    void TearDown() override {
        lifecycle::set_post_unlock_sync_trigger_for_testing(nullptr);
        EXPECT_FALSE(TestPrompter::answers_left()) << "a scripted answer was never asked for";
        DevCloudTest::TearDown();
    }

    static std::string new_email() {
        return "keyring-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) + "@example.com";
    }

    static json register_args(const Device& d, const std::string& email) {
        return {{"email", email},
                {"password", std::string(kPassword)},
                {"secretKey", std::string(kSecretKey)},
                {"serverUrl", url()},
                {"vaultPath", d.vault().string()},
                {"saveRecoveryKit", false},
                {"includeMasterPasswordInRecovery", false}};
    }

    static json sign_in_args(const Device& d, const std::string& email) {
        return {{"email", email},
                {"password", std::string(kPassword)},
                {"secretKey", std::string(kSecretKey)},
                {"serverUrl", url()},
                {"path", d.vault().string()}};
    }

    // The device holds a finished account: unlocked, signed in, its secrets in the keyring.
    static void expect_finished(const Device& d, const std::string& email) {
        auto s = inspect(*d.ctx().session);
        EXPECT_TRUE(s->is_unlocked());
        EXPECT_TRUE(s->has_cloud_session());
        EXPECT_EQ(s->email, email);
        EXPECT_TRUE(std::filesystem::exists(d.vault()));
        auto token = d.ctx().secrets->load_session_token(email);
        ASSERT_TRUE(token.has_value() && token->has_value());
        EXPECT_EQ(std::string((*token)->view()), s->access_token);
        auto key = d.ctx().secrets->load_secret_key(email);
        ASSERT_TRUE(key.has_value() && key->has_value());
        EXPECT_EQ((*key)->view(), kSecretKey);
    }
};

TEST_F(KeyringLifecycle, ADismissedKeyringPromptCreatesNoAccountAndARetryFinishesTheRegistration) {
    Device d;
    const std::string email = new_email();
    const std::uint64_t registrations = requests("POST", "/api/auth/register");

    TestPrompter::cancel_next();
    auto refused = d.command("register_user_cmd", register_args(d, email));
    ASSERT_FALSE(refused.has_value());
    // Plain words the page maps, not the service's D-Bus text.
    EXPECT_EQ(refused.error(),
              "Secret store write failed: " + std::string(secrets::kKeyringPromptCancelledText));
    // Nothing half made: no account on the service, no local file, a locked session.
    EXPECT_EQ(requests("POST", "/api/auth/register"), registrations);
    EXPECT_FALSE(std::filesystem::exists(d.vault()));
    EXPECT_FALSE(inspect(*d.ctx().session)->is_unlocked());

    auto made = TestPrompter::answered(
        *g_bus, kKeyringPassword, [&] { return d.command("register_user_cmd", register_args(d, email)); });
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(made.value(), json(std::string(kSecretKey)).dump());
    EXPECT_EQ(requests("POST", "/api/auth/register"), registrations + 1);
    expect_finished(d, email);
}

// An account that exists on the service with its first vault, which this device never finished
// (as a registration that failed after creating it left it): "Sign in" finishes it, with the
// keyring asked for on the way, while background syncs run and the UI thread iterates its loop;
// a retry of "Create account" on another installation finishes it as well.
TEST_F(KeyringLifecycle, AnUnfinishedAccountIsFinishedBySignInOrByRetryingTheRegistration) {
    const std::string email = new_email();
    {
        flow::RegisterCloudAccountRequest r;
        r.email = email;
        r.password.assign(kPassword);
        r.secret_key.assign(kSecretKey);
        r.server_url = url();
        r.device_id = kelvo_core::ids::new_uuid_v4();
        r.device_name = "KelvoVault Desktop";
        auto made = flow::register_cloud_account(std::move(r));
        ASSERT_TRUE(made.has_value()) << made.error();
    }

    Device d;
    UiLoop ui;
    std::atomic<bool> syncing{true};
    std::atomic<int> ticks_after_sign_in{0};
    std::atomic<bool> signed_in{false};
    std::thread background([&] {
        while (syncing.load()) {
            const bool counted = signed_in.load();
            (void)sync::background_sync_tick(d.ctx());
            if (counted) ++ticks_after_sign_in;
            std::this_thread::yield();
        }
    });

    // The user dismisses the new-keyring question once, then answers it.
    TestPrompter::cancel_next();
    auto refused = d.command("login_and_sync_vault_cmd", sign_in_args(d, email));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              "Secret store write failed: " + std::string(secrets::kKeyringPromptCancelledText));
    EXPECT_FALSE(inspect(*d.ctx().session)->is_unlocked());

    auto vault = TestPrompter::answered(*g_bus, kKeyringPassword, [&] {
        return d.command("login_and_sync_vault_cmd", sign_in_args(d, email));
    });
    ASSERT_TRUE(vault.has_value()) << vault.error();
    signed_in = true;
    while (ticks_after_sign_in.load() < 2) std::this_thread::yield();
    syncing = false;
    background.join();
    expect_finished(d, email);
    EXPECT_EQ(ui.stop(), 0) << "store work was dispatched on the UI thread's main context";

    // Another installation (the keyring is there now): "Create account" with the same data signs
    // in to the existing account and finishes it.
    Device other;
    auto retried = other.command("register_user_cmd", register_args(other, email));
    ASSERT_TRUE(retried.has_value()) << retried.error();
    expect_finished(other, email);
}

}  // namespace
