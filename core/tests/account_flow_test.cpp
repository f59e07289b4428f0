// The account flows' checks that come before any request. (The flows against
// the development service are tested under cloud/tests.)

#include "kelvo_core/account_flow.hpp"

#include <gtest/gtest.h>

#include "kelvo_core/policy.hpp"
#include "kelvo_core/secret_key.hpp"

using namespace kelvo_core::account_flow;

namespace {

// Nothing listens on port 1: a flow that got as far as a request would fail
// with "Network error: ..." instead of the texts below.
constexpr std::string_view kDeadUrl = "http://127.0.0.1:1";
constexpr std::string_view kGoodKey = "A3B4C-5D6E7-F8G9H-2J3K4-L5M6N-7P8Q9-R2S3T-4U5V6";
constexpr std::string_view kGoodPassword = "Tr0ub4dor&3 horse";

RegisterCloudAccountRequest registration(std::string_view password, std::string_view secret_key) {
    RegisterCloudAccountRequest r;
    r.email = "a@example.com";
    r.password.assign(password);
    r.secret_key.assign(secret_key);
    r.server_url = std::string(kDeadUrl);
    r.device_id = "d";
    r.device_name = "D";
    return r;
}

}  // namespace

TEST(AccountFlow, RefusalsComeBeforeAnyRequest) {
    const std::string bad_key = "A3B4C-5D6E7";
    const std::string key_refusal = kelvo_core::secret_key::validate_secret_key(bad_key).error();

    LoginAndHydrateRequest login;
    login.email = "a@example.com";
    login.password.assign(kGoodPassword);
    login.secret_key.assign(bad_key);
    login.server_url = std::string(kDeadUrl);
    EXPECT_EQ(login_and_hydrate(std::move(login)).error(), key_refusal);

    EXPECT_EQ(register_cloud_account(registration(kGoodPassword, bad_key)).error(), key_refusal);
    // The policy is checked first, with its own message.
    EXPECT_EQ(register_cloud_account(registration("short", bad_key)).error(), kelvo_core::policy::kTooShort);
    EXPECT_EQ(register_cloud_account(registration("alllowercaseletters", kGoodKey)).error(),
              kelvo_core::policy::kComposition);
}

TEST(AccountFlow, AutoLoginFailureText) {
    EXPECT_EQ(
        auto_login_failed_text("Network error: x"),
        "Conta criada mas o login automático falhou: Network error: x. Entre de novo com o mesmo email, "
        "senha e Secret Key.");
}
