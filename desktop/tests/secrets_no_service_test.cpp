// Device secrets on a working session bus on which no Secret Service runs.

#include <gtest/gtest.h>

#include <string>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "support/secrets_private_bus.hpp"

namespace kelvo_desktop::secrets {
namespace {

// Covers the case between a working keyring and no bus at all: the bus answers, but nobody owns
// the Secret Service name. The suite starts that bus once, and each test builds its own store on
// it.
class NoServiceTest : public ::testing::Test {
   protected:
    // One bus per process: libsecret caches its bus connection.
    static void SetUpTestSuite() {
        bus_ = new testing::PrivateBus;
        ASSERT_EQ(bus_->start(/*with_keyring=*/false), "");
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    // Static because GoogleTest creates a new fixture object for each test while the bus has to
    // last for the whole suite.
    static testing::PrivateBus* bus_;
    const std::string email_ = "ana@example.com";
};

testing::PrivateBus* NoServiceTest::bus_ = nullptr;

TEST_F(NoServiceTest, AbsentServiceIsUnavailableAndNamedInTheMessage) {
    LibsecretStore store;
    auto entry = store.open(kService, entry_key(SecretKind::refresh_token, email_));
    // Opening an entry succeeds even without a service; the absence is reported by the operations
    // on it.
    ASSERT_TRUE(entry.has_value()) << entry.error();
    auto read = (*entry)->read();
    auto write = (*entry)->write("v");
    auto removed = (*entry)->remove();
    ASSERT_FALSE(read.has_value());
    ASSERT_FALSE(write.has_value());
    ASSERT_FALSE(removed.has_value());
    for (const auto* message : {&read.error(), &write.error(), &removed.error()}) {
        EXPECT_TRUE(is_keyring_platform_unavailable(*message)) << *message;
        // The message must also carry the name of the service, so a reader can tell what is
        // absent.
        EXPECT_NE(message->find("org.freedesktop.secrets"), std::string::npos) << *message;
    }
}

TEST_F(NoServiceTest, LoadsReadNothingAndDeviceIdFails) {
    DeviceSecrets secrets(std::make_shared<LibsecretStore>(), DeviceSecretsConfig{});
    // An absent service makes a load succeed with no value, just like a missing entry; only the
    // write below tells the caller that the store is unavailable.
    auto token = secrets.load_refresh_token(email_);
    ASSERT_TRUE(token.has_value()) << token.error();
    EXPECT_FALSE(token->has_value());
    auto write = secrets.store_refresh_token(email_, "r");
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(write.error().starts_with(kKeyringUnavailablePrefix)) << write.error();
    // With nowhere to keep an id the call fails, so a caller never gets one that would differ on
    // the next run.
    auto id = secrets.load_or_create_device_id(email_);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(is_keyring_platform_unavailable(id.error())) << id.error();
}

}  // namespace
}  // namespace kelvo_desktop::secrets
