// Device secrets when the session bus cannot be reached at all: the store counts as unavailable,
// loads read nothing, and only the token writes and the device id report it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_desktop/secrets/secrets.hpp"

namespace kelvo_desktop::secrets {
namespace {

namespace fs = std::filesystem;

// Points the process at a socket path that does not exist, so each keyring operation fails, and
// gives each test its own temporary directory for the files that DeviceSecrets may use. Tests
// choose through make() whether the test-mode directory is configured.
class NoBusTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // Set before libsecret first connects: the bus connection is cached per process.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelvo-test-bus/socket", 1);
        ::unsetenv("DISPLAY");
    }

    void SetUp() override {
        // A writable array is required, because mkdtemp replaces the X characters in place with
        // the name it created.
        char tmpl[] = "/tmp/kelvo-secrets-nobus-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Keeps the secret-key file base inside the temporary directory in both modes, so nothing is
    // written to the user's own data. The test-mode directory stays unset unless asked for.
    DeviceSecrets make(bool test_mode) const {
        DeviceSecretsConfig config;
        config.secret_key_file_base = dir_ / "base";
        if (test_mode) config.e2e_data_dir = dir_ / "e2e";
        return DeviceSecrets(std::make_shared<LibsecretStore>(), config);
    }

    fs::path dir_;
    const std::string email_ = "ana@example.com";
};

TEST_F(NoBusTest, EveryStoreOperationFailsAsUnavailable) {
    LibsecretStore store;
    auto entry = store.open(kService, entry_key(SecretKind::session_token, email_));
    // Opening does not need the bus, so the three operations below are where the failure has to
    // appear.
    ASSERT_TRUE(entry.has_value()) << entry.error();
    auto read = (*entry)->read();
    auto write = (*entry)->write("v");
    auto removed = (*entry)->remove();
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(write.has_value());
    ASSERT_FALSE(removed.has_value());
    for (const auto* message : {&read.error(), &write.error(), &removed.error()}) {
        EXPECT_TRUE(is_keyring_platform_unavailable(*message)) << *message;
    }
}

TEST_F(NoBusTest, FallbacksOfEachOperation) {
    auto secrets = make(/*test_mode=*/false);

    // The three loads have the same type, so one loop can check that each turns an unreachable
    // store into "no value" and not into an error.
    for (auto load : {&DeviceSecrets::load_secret_key, &DeviceSecrets::load_session_token,
                      &DeviceSecrets::load_refresh_token}) {
        auto r = (secrets.*load)(email_);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_FALSE(r->has_value());
    }

    EXPECT_TRUE(secrets.store_secret_key(email_, "sk"));  // ignored failure

    for (auto store : {&DeviceSecrets::store_session_token, &DeviceSecrets::store_refresh_token}) {
        auto r = (secrets.*store)(email_, "token");
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(kKeyringUnavailablePrefix)) << r.error();
    }

    // The device id write fails as well, but without the prefix that marks the token writes, so
    // code that looks for the prefix will not match this error.
    auto device_store = secrets.store_device_id(email_, "id");
    ASSERT_FALSE(device_store.has_value());
    EXPECT_FALSE(device_store.error().starts_with(kKeyringUnavailablePrefix));

    auto id = secrets.load_or_create_device_id(email_);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(is_keyring_platform_unavailable(id.error())) << id.error();
}

TEST_F(NoBusTest, AccountRemovalNamesEveryKeyringStepInOrder) {
    auto secrets = make(/*test_mode=*/false);
    auto result = secrets.clear_account_secrets(email_).into_result();
    ASSERT_FALSE(result.has_value());
    // Refers into result, which must stay alive as long as text is used.
    const std::string& text = result.error();
    EXPECT_TRUE(text.starts_with(kPartialClearPrefix)) << text;
    EXPECT_TRUE(text.ends_with(kPartialClearSuffix)) << text;
    // Each search starts after the previous label, so a label that is present but too early is not
    // found. If "secret.keyring: " is found at 100, the next search starts at 116.
    std::size_t pos = 0;
    for (std::string_view label :
         {"secret.keyring: ", "token.keyring: ", "refresh.keyring: ", "device.keyring: "}) {
        std::size_t at = text.find(label, pos);
        ASSERT_NE(at, std::string::npos) << label << " missing or out of order in: " << text;
        pos = at + label.size();
    }
    // Only failed steps appear in the text. Test mode is off here, and the secret-key file step
    // must not count as failed when there is no file.
    for (std::string_view absent : {".e2e", "secret.file"}) {
        EXPECT_EQ(text.find(absent), std::string::npos) << text;
    }
}

TEST_F(NoBusTest, TestModeFilesWorkWithoutBusAndMissingFilesReadAsNothing) {
    auto secrets = make(/*test_mode=*/true);
    // Without test mode in the build the configured directory has no effect, and the file checks
    // below could not pass.
    if (!kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";

    // No file: the load asks the store, which is unavailable, so nothing.
    auto none = secrets.load_session_token(email_);
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());

    // The bus is unreachable, so a successful write can only have gone to a file.
    ASSERT_TRUE(secrets.store_session_token(email_, "file-token"));
    auto token = secrets.load_session_token(email_);
    ASSERT_TRUE(token.has_value() && token->has_value());
    EXPECT_EQ((*token)->view(), "file-token");

    // The device id still needs the store unless a file holds one: an id the device cannot keep
    // is not made up.
    auto no_id = secrets.load_or_create_device_id(email_);
    ASSERT_FALSE(no_id.has_value());
    EXPECT_TRUE(is_keyring_platform_unavailable(no_id.error())) << no_id.error();
    ASSERT_TRUE(secrets.store_device_id(email_, "0b7a3c1e-1d2f-4a5b-8c9d-0e1f2a3b4c5d"));
    // value_or turns an error into an empty string, so a failure shows up as a plain mismatch. The
    // id comes back exactly as stored, which shows that the file is used before the store is
    // asked.
    EXPECT_EQ(secrets.load_or_create_device_id(email_).value_or(""), "0b7a3c1e-1d2f-4a5b-8c9d-0e1f2a3b4c5d");
}

}  // namespace
}  // namespace kelvo_desktop::secrets
