// Test mode on a device without any session bus: no bus address, no per-user bus socket and no
// bus launcher on the PATH. The program's device secrets (as `from_environment` makes them) then
// live in the test-mode files alone, and sign-in with sync works against the development cloud.
// Its own program: the bus address is looked up once per process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvo_core/ids.hpp"
#include "kelvo_desktop/commands/lifecycle_cmds.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "support/dev_cloud_fixture.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
namespace kd = kelvo_desktop;
namespace lifecycle = kelvo_desktop::vault_session::lifecycle;
using secrets::SecretKind;

class TestModeWithoutBus : public DevCloudTest {
   protected:
    static void SetUpTestSuite() {
        DevCloudTest::SetUpTestSuite();  // the service starts with the normal PATH
        bare_ = std::make_unique<TempDir>();
        std::filesystem::create_directory(bare_->path() / "bin");
        std::filesystem::create_directory(bare_->path() / "runtime");
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("DISPLAY", ":4242", 1);  // a display, so the bus would be autolaunched
        ::setenv("XDG_RUNTIME_DIR", (bare_->path() / "runtime").c_str(), 1);
        ::setenv("PATH", (bare_->path() / "bin").c_str(), 1);
    }
    static void TearDownTestSuite() {
        DevCloudTest::TearDownTestSuite();
        bare_.reset();
    }

    static inline std::unique_ptr<TempDir> bare_;
};

TEST_F(TestModeWithoutBus, LoginAndSyncKeepsEverySecretInTheTestFiles) {
    if (!secrets::kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";
    TempDir home;
    ::setenv("KELVOVAULT_E2E", "1", 1);
    ::setenv("KELVOVAULT_E2E_DATA_DIR", (home.path() / "e2e").c_str(), 1);
    ::testing::internal::CaptureStderr();  // the test-mode warning
    auto device = secrets::DeviceSecrets::from_environment();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(device->test_mode());
    // The sync after the unlock is not under test here: it is not started.
    lifecycle::set_post_unlock_sync_trigger_for_testing([](const kd::CommandContext&) {});

    // An account made by another device (its secrets in memory).
    MemorySecrets other_secrets(home.path() / "other");
    kd::CommandContext other{state::make_shared_session(), std::make_shared<RecordingEventSink>(),
                             other_secrets.device};
    const std::string email = "nobus-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) + "@example.com";
    auto made = lifecycle::register_(other, email, kPassword, kSecretKey, url(),
                                     (home.path() / "other.kelvo").string(), false, false);
    ASSERT_TRUE(made.has_value()) << made.error();

    kd::CommandContext ctx{state::make_shared_session(), std::make_shared<RecordingEventSink>(), device};
    auto answer = kd::login_and_sync_vault_cmd(ctx, {{"email", email},
                                                     {"password", std::string(kPassword)},
                                                     {"secretKey", std::string(kSecretKey)},
                                                     {"serverUrl", url()},
                                                     {"path", (home.path() / "vault.kelvo").string()}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(inspect(*ctx.session)->is_unlocked());

    for (SecretKind kind : {SecretKind::secret_key, SecretKind::device_id, SecretKind::session_token}) {
        auto file = device->e2e_secret_file(kind, email);
        ASSERT_TRUE(file.has_value());
        EXPECT_TRUE(std::filesystem::exists(*file)) << secrets::entry_key(kind, email);
    }
    auto token = device->load_session_token(email);
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_TRUE(token->has_value());

    // Removing the account clears the files and reports no store failure.
    EXPECT_TRUE(device->clear_account_secrets(email).ok());
    auto gone = device->load_session_token(email);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_FALSE(gone->has_value());
    lifecycle::set_post_unlock_sync_trigger_for_testing(nullptr);
    ::unsetenv("KELVOVAULT_E2E");
    ::unsetenv("KELVOVAULT_E2E_DATA_DIR");
}

}  // namespace
