// Replies lost after the service has done the work: the service stores a
// request's effect and closes the connection without a single byte. A request
// that changes state must reach the service once and leave its outcome open to
// the caller; a read may still be sent again on a fresh connection.

#include <gtest/gtest.h>

#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;

namespace {

class LostReply : public ServiceTest {
   protected:
    // How many requests of `method` and `path` reached the service so far.
    static std::uint64_t requests_of(const std::string& method, const std::string& path) {
        httplib::Client http("127.0.0.1", port());
        auto res = http.Get("/api/test/requests", {{"method", method}, {"path", path}}, httplib::Headers{});
        EXPECT_TRUE(res && res->status == 200) << "request counter unavailable";
        if (!res || res->status != 200) return 0;
        return nlohmann::json::parse(res->body).at("count").get<std::uint64_t>();
    }

    // The service runs the next `count` requests of `path` and then hangs up
    // without answering.
    static void close_after(const std::string& path, int count = 1) {
        auto armed = arm_fault(port(), {{"path", path}, {"close_after", true}, {"count", count}});
        ASSERT_TRUE(armed.has_value()) << armed.error();
    }

    // A read leaves a kept-alive connection in the client's cache: the request
    // under test could ride on it.
    static void keep_a_connection_open(ApiClient& client) {
        auto revision = client.get_vault_revision();
        ASSERT_TRUE(revision.has_value()) << revision.error();
    }
};

TEST_F(LostReply, PasswordChangeIsResultUnknownAndTookEffect) {
    Account account = new_account("lost-password");
    auto registered = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ApiClient client = client_of(*registered);
    const std::uint64_t revision = registered->container.server_revision;

    auto step_up = client.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    const std::string new_password = "L0st reply master pass";
    api::UpdatePasswordRequest update;
    update.step_up_proof = step_up->step_up_proof;
    const auto srp_salt = kelvo_core::account::generate_srp_salt();
    auto verifier =
        srp::compute_verifier_versioned(account.email, new_password, account.secret_key, srp_salt, 2);
    ASSERT_TRUE(verifier.has_value()) << verifier.error();
    update.srp_salt = crypto::base64_encode(srp_salt);
    update.srp_verifier = *verifier;
    update.srp_version = 2;
    auto muk_salt = crypto::decode_salt_b64(registered->container.muk_salt, "muk_salt");
    ASSERT_TRUE(muk_salt.has_value()) << muk_salt.error();
    auto muk = crypto::derive_muk(account.email, new_password, account.secret_key, *muk_salt,
                                  registered->container.kdf_params);
    ASSERT_TRUE(muk.has_value()) << muk.error();
    auto wrapped = crypto::wrap_account_key(registered->account_key.span(), muk->span());
    ASSERT_TRUE(wrapped.has_value()) << wrapped.error();
    update.wrapped_account_key = wrapped->ciphertext;
    update.wrap_nonce = wrapped->nonce;
    auto sealed = crypto::encrypt_vault(registered->vault, registered->account_key.span());
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    update.nonce = sealed->nonce;
    update.ciphertext = sealed->ciphertext;
    update.expected_revision = revision;

    keep_a_connection_open(client);
    const std::string token_before(client.token()->view());
    const std::string refresh_before(client.refresh_token()->view());
    const auto sent_before = requests_of("PUT", "/api/auth/password");
    close_after("/api/auth/password");
    auto changed = client.update_password(update);

    // Sent again, the used-up step-up proof would be refused with 403 and the
    // caller would believe the change failed.
    ASSERT_FALSE(changed.has_value());
    EXPECT_TRUE(changed.error().starts_with("Network error (result unknown): ")) << changed.error();
    EXPECT_NE(changed.error().find(api::kResultUnknown), std::string::npos);
    EXPECT_EQ(requests_of("PUT", "/api/auth/password"), sent_before + 1);
    EXPECT_EQ(client.token()->view(), token_before);
    EXPECT_EQ(client.refresh_token()->view(), refresh_before);

    // The change took effect: the caller finds the new vault by downloading it,
    // and only the new password signs in.
    auto after = client.download_vault();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->server_revision, revision + 1);
    EXPECT_EQ(after->ciphertext, update.ciphertext);
    EXPECT_EQ(after->wrapped_account_key, update.wrapped_account_key);
    auto old_login =
        ApiClient::new_(url()).srp_login(account.email, account.password, account.secret_key, "d", "D");
    ASSERT_FALSE(old_login.has_value());
    auto new_login =
        ApiClient::new_(url()).srp_login(account.email, new_password, account.secret_key, "d", "D");
    EXPECT_TRUE(new_login.has_value()) << new_login.error();
}

TEST_F(LostReply, VaultUploadReachesTheServiceOnce) {
    const Account account = new_account("lost-upload");
    auto registered = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ApiClient client = client_of(*registered);

    models::Vault edited = registered->vault;
    edited.entries.push_back(
        models::VaultEntry::new_("uploaded once", "me", "s3cret", std::nullopt, std::nullopt, "Login"));
    auto sealed = crypto::encrypt_vault(edited, registered->account_key.span());
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    models::EncryptedVaultContainer container = registered->container;
    container.nonce = sealed->nonce;
    container.ciphertext = sealed->ciphertext;
    const std::uint64_t revision = container.server_revision;

    keep_a_connection_open(client);
    const auto sent_before = requests_of("PUT", "/api/vault");
    close_after("/api/vault");
    auto uploaded = client.upload_vault_with_share_key(container, std::nullopt);

    // Sent again, the second copy would meet its own first one as a conflict.
    ASSERT_FALSE(uploaded.has_value());
    EXPECT_TRUE(uploaded.error().starts_with(api::kNetworkErrorPrefix)) << uploaded.error();
    EXPECT_FALSE(kelvo_core::sync::is_sync_conflict(uploaded.error())) << uploaded.error();
    EXPECT_EQ(requests_of("PUT", "/api/vault"), sent_before + 1);

    auto after = client.download_vault();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->server_revision, revision + 1);
    EXPECT_EQ(after->ciphertext, container.ciphertext);
}

TEST_F(LostReply, TokenRefreshReachesTheServiceOnce) {
    const Account account = new_account("lost-refresh");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    ApiClient client = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(client, account).has_value());

    keep_a_connection_open(client);
    const std::string token_before(client.token()->view());
    const std::string refresh_before(client.refresh_token()->view());
    const auto sent_before = requests_of("POST", "/api/auth/refresh");
    close_after("/api/auth/refresh");
    auto refreshed = client.refresh_access_token();

    // Sent again, the refresh token it just rotated away would be refused, and
    // an authentication failure signs the user out.
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_TRUE(refreshed.error().starts_with(api::kNetworkErrorPrefix)) << refreshed.error();
    EXPECT_FALSE(api::is_auth_error_text(refreshed.error()));
    EXPECT_EQ(requests_of("POST", "/api/auth/refresh"), sent_before + 1);
    EXPECT_EQ(client.token()->view(), token_before);
    EXPECT_EQ(client.refresh_token()->view(), refresh_before);
}

TEST_F(LostReply, ReadIsSentAgainOnAFreshConnection) {
    const Account account = new_account("lost-read");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    ApiClient client = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(client, account).has_value());

    // The kept-alive connection dies under the read: it is sent once more and answered.
    keep_a_connection_open(client);
    auto sent_before = requests_of("GET", "/api/vault/revision");
    close_after("/api/vault/revision");
    auto revision = client.get_vault_revision();
    EXPECT_TRUE(revision.has_value()) << revision.error();
    EXPECT_EQ(requests_of("GET", "/api/vault/revision"), sent_before + 2);

    // A fresh connection that dies as well is a network error, not a loop.
    keep_a_connection_open(client);
    sent_before = requests_of("GET", "/api/vault/revision");
    close_after("/api/vault/revision", 2);
    revision = client.get_vault_revision();
    ASSERT_FALSE(revision.has_value());
    EXPECT_TRUE(revision.error().starts_with(api::kNetworkErrorPrefix)) << revision.error();
    EXPECT_EQ(requests_of("GET", "/api/vault/revision"), sent_before + 2);
}

}  // namespace
