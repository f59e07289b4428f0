// The master-password change against the real `kelvo-cloud`: step-up, update
// with the new SRP credentials, wrapped key and vault, new tokens, the old
// password refused afterwards, and the outcomes the client cannot see
// ("result unknown" when the service commits and the connection is cut,
// "response unknown" when the reply does not read).

#include <gtest/gtest.h>

#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
using kelvo_core::models::EncryptedVaultContainer;
namespace crypto = kelvo_core::crypto;
namespace srp = kelvo_core::srp_auth;

namespace {

class PasswordChange : public ServiceTest {};

// The update that moves `account` to `new_password`: new SRP salt and
// version-2 verifier, the account key wrapped under the new password's key
// (same salt and costs), and `vault` sealed again.
api::UpdatePasswordRequest change_request(const flow::HydratedAccount& account,
                                          const EncryptedVaultContainer& base, std::string_view new_password,
                                          const models::Vault& vault,
                                          const api::PasswordStepUpFinishResponse& step_up,
                                          std::uint64_t expected_revision) {
    api::UpdatePasswordRequest r;
    r.step_up_proof = step_up.step_up_proof;
    const auto salt = kelvo_core::account::generate_srp_salt();
    auto verifier =
        srp::compute_verifier_versioned(account.email, new_password, account.secret_key.view(), salt, 2);
    EXPECT_TRUE(verifier.has_value()) << verifier.error();
    r.srp_salt = crypto::base64_encode(salt);
    r.srp_verifier = verifier.value_or("");
    r.srp_version = 2;
    auto muk_salt = crypto::decode_salt_b64(base.muk_salt, "muk_salt");
    auto muk = crypto::derive_muk(account.email, new_password, account.secret_key.view(), *muk_salt,
                                  base.kdf_params);
    EXPECT_TRUE(muk.has_value()) << muk.error();
    auto wrapped = crypto::wrap_account_key(account.account_key.span(), muk->span());
    r.wrapped_account_key = wrapped->ciphertext;
    r.wrap_nonce = wrapped->nonce;
    auto sealed = crypto::encrypt_vault(vault, account.account_key.span());
    r.nonce = sealed->nonce;
    r.ciphertext = sealed->ciphertext;
    r.expected_revision = expected_revision;
    return r;
}

// A version-1 account signed in without the move to version 2: step-ups over it cost no Argon2 run.
ApiClient cheap_client(const std::string& url, const Account& account) {
    EXPECT_TRUE(register_account(url, account, 1).has_value());
    auto client = ApiClient::new_(url);
    EXPECT_TRUE(sign_in_v1_without_upgrade(client, account).has_value());
    return client;
}

}  // namespace

TEST_F(PasswordChange, EndToEnd) {
    Account account = new_account("change");
    auto registered = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    const std::uint64_t revision = registered->container.server_revision;
    ApiClient client = client_of(*registered);
    const std::string old_token(client.token()->view());
    const std::string old_refresh(client.refresh_token()->view());

    auto step_up = client.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    EXPECT_EQ(client.token()->view(), old_token);  // the step-up leaves the tokens alone

    const std::string new_password = "N3w master pass!";
    models::Vault edited = registered->vault;
    edited.entries.push_back(
        models::VaultEntry::new_("after change", "me", "s3cret", std::nullopt, std::nullopt, "Login"));
    const api::UpdatePasswordRequest update =
        change_request(*registered, registered->container, new_password, edited, *step_up, revision);
    auto changed = client.update_password(update);
    ASSERT_TRUE(changed.has_value()) << changed.error();
    EXPECT_EQ(changed->revision, revision + 1);
    EXPECT_EQ(client.token()->view(), changed->access_token.view());
    EXPECT_EQ(client.refresh_token()->view(), changed->refresh_token.view());
    EXPECT_NE(changed->access_token.view(), old_token);
    EXPECT_NE(changed->refresh_token.view(), old_refresh);
    EXPECT_EQ(client.get_vault_revision(), revision + 1);

    // The step-up proof is used up.
    auto replay = client.update_password(update);
    ASSERT_FALSE(replay.has_value());
    EXPECT_TRUE(replay.error().starts_with("Password update failed (403 Forbidden): ")) << replay.error();

    // The old password no longer signs in.
    auto old_login =
        ApiClient::new_(url()).srp_login(account.email, account.password, account.secret_key, "d", "D");
    ASSERT_FALSE(old_login.has_value());
    EXPECT_TRUE(old_login.error().starts_with("Login finish failed (401 Unauthorized)")) << old_login.error();

    // The new one does, and opens the re-encrypted vault. The local container,
    // still wrapped under the old password, does not open with it: the cloud copy wins.
    account.password = new_password;
    auto fresh = flow::login_and_hydrate(sign_in(account, url(), "device-a", registered->container));
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->container.server_revision, revision + 1);
    EXPECT_EQ(fresh->account_key, registered->account_key);
    expect_same_vault(fresh->vault, edited.normalized());
}

TEST_F(PasswordChange, OutcomesTheClientCannotSee) {
    Account account = new_account("unknown");
    auto registered = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(registered.has_value()) << registered.error();
    ApiClient client = client_of(*registered);
    std::uint64_t revision = registered->container.server_revision;

    // The service commits the change and the connection is cut before the reply.
    auto step_up = client.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    const std::string second_password = "Sec0nd master pass!";
    const api::UpdatePasswordRequest sent = change_request(
        *registered, registered->container, second_password, registered->vault, *step_up, revision);
    const std::string token_before(client.token()->view());
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/password"}, {"drop_after", true}}).has_value());
    auto cut = client.update_password(sent);
    ASSERT_FALSE(cut.has_value());
    EXPECT_TRUE(cut.error().starts_with("Network error (result unknown): ")) << cut.error();
    EXPECT_EQ(client.token()->view(), token_before);

    // What the caller does: download and compare with what it sent.
    auto after = client.download_vault();
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_EQ(after->server_revision, revision + 1);
    EXPECT_EQ(after->ciphertext, sent.ciphertext);
    EXPECT_EQ(after->wrapped_account_key, sent.wrapped_account_key);
    revision = after->server_revision;
    account.password = second_password;
    auto unlocked =
        kelvo_core::account::unlock_account_key(account.email, account.password, account.secret_key, *after);
    ASSERT_TRUE(unlocked.has_value()) << unlocked.error();

    // A stale revision is a conflict and keeps the proof usable; the retry then
    // commits but its reply does not read.
    step_up = client.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    api::UpdatePasswordRequest again =
        change_request(*registered, *after, second_password, registered->vault, *step_up, revision - 1);
    auto conflict = client.update_password(again);
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(), api::sync_conflict_text(revision));
    EXPECT_TRUE(kelvo_core::sync::is_sync_conflict(conflict.error()));

    again.expected_revision = revision;
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/auth/password"}, {"remove_keys", {"refresh_token"}}}).has_value());
    const std::string refresh_before(client.refresh_token()->view());
    auto unread = client.update_password(again);
    ASSERT_FALSE(unread.has_value());
    EXPECT_TRUE(unread.error().starts_with("Network response unknown: failed to parse password update: "))
        << unread.error();
    EXPECT_NE(unread.error().find(api::kResponseUnknown), std::string::npos);
    EXPECT_EQ(client.token()->view(), token_before);
    EXPECT_EQ(client.refresh_token()->view(), refresh_before);
    EXPECT_EQ(client.get_vault_revision(), revision + 1);
}

TEST_F(PasswordChange, StepUpChecksBothSides) {
    const Account account = new_account("stepup");
    ApiClient client = cheap_client(url(), account);

    // A version-1 account is proven with a version-1 proof, also when the reply names no version.
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/auth/password/step-up/start"}, {"remove_keys", {"srp_version"}}})
            .has_value());
    auto proven = client.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(proven.has_value()) << proven.error();
    EXPECT_FALSE(proven->step_up_proof.empty());
    EXPECT_GT(proven->expires_at, 0);

    auto wrong = client.password_step_up(account.email, "not the password", account.secret_key);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(),
              R"(Password step-up finish failed (403 Forbidden): {"error":"invalid credentials"})");

    struct Case {
        const char* name;
        nlohmann::json fault;
        std::string prefix;
    };
    const Case cases[] = {
        {"forged server proof",
         {{"path", "/api/auth/password/step-up/finish"},
          {"set_keys", {{"server_proof_m2", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}}},
         "Server proof invalid: "},
        {"version null",
         {{"path", "/api/auth/password/step-up/start"}, {"set_keys", {{"srp_version", nullptr}}}},
         "Failed to parse password step-up start response: "},
        {"no expiry",
         {{"path", "/api/auth/password/step-up/finish"}, {"remove_keys", {"expires_at"}}},
         "Failed to parse password step-up finish response: "},
        {"start refused",
         {{"path", "/api/auth/password/step-up/start"}, {"status", 500}},
         R"(Password step-up start failed (500 Internal Server Error): {"error":"forced by test hook"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(arm_fault(port(), c.fault).has_value());
        auto result = client.password_step_up(account.email, account.password, account.secret_key);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error().starts_with(c.prefix)) << result.error();
    }
}

TEST_F(PasswordChange, ProofsAndExchangesBelongToOneAccount) {
    const Account owner = new_account("owner");
    const Account other = new_account("other");
    ApiClient owner_client = cheap_client(url(), owner);
    ApiClient other_client = cheap_client(url(), other);

    // Another account's token cannot finish this account's exchange...
    auto exchange = srp::client_login_start(owner.email, owner.password, owner.secret_key);
    auto start = owner_client.password_step_up_start({exchange->first});
    ASSERT_TRUE(start.has_value()) << start.error();
    auto proof = srp::client_prepare_finish_versioned(owner.email, owner.password, owner.secret_key,
                                                      exchange->second.view(), start->server_public_b,
                                                      start->srp_salt, start->srp_version);
    ASSERT_TRUE(proof.has_value()) << proof.error();
    auto stolen = other_client.password_step_up_finish(
        {start->session_id, crypto::base64_encode(proof->client_proof_m1)});
    ASSERT_FALSE(stolen.has_value());
    EXPECT_TRUE(stolen.error().starts_with("Password step-up finish failed (401 Unauthorized)"))
        << stolen.error();

    // ...nor use its proof.
    auto step_up = owner_client.password_step_up(owner.email, owner.password, owner.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    api::UpdatePasswordRequest update;
    update.step_up_proof = step_up->step_up_proof;
    update.srp_salt = crypto::base64_encode(kelvo_core::account::generate_srp_salt());
    update.srp_verifier = "Ag==";  // g: a group element, enough for the service's checks
    update.nonce = "n";
    update.ciphertext = "c";
    update.wrapped_account_key = "w";
    update.wrap_nonce = "wn";
    auto refused = other_client.update_password(update);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("Password update failed (403 Forbidden): ")) << refused.error();

    // A forced failure has the long shape with the whole body.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/password"}, {"status", 500}}).has_value());
    EXPECT_EQ(owner_client.update_password(update).error(),
              R"(Password update failed (500 Internal Server Error): {"error":"forced by test hook"})");
}
