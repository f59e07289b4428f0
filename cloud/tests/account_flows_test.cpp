// Registration and sign-in flows against the real `kelvo-cloud`: a new
// account, an account that already exists with a full and with an empty cloud
// copy, the Recovery Kit choices, a sign-in that fails after registration, and
// sign-in with and without a local container.

#include <gtest/gtest.h>

#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
using kelvo_core::models::EncryptedVaultContainer;

namespace {

class AccountFlows : public ServiceTest {
   protected:
    // The cloud copy as the service holds it, read with the account's own token.
    static EncryptedVaultContainer cloud_copy(const flow::HydratedAccount& account) {
        ApiClient client = client_of(account);
        auto remote = client.download_vault();
        EXPECT_TRUE(remote.has_value()) << remote.error();
        return remote.value_or(EncryptedVaultContainer{});
    }

    // An account registered on the service with a real container but no vault,
    // as a registration that failed after its first request leaves it.
    static kelvo_core::account::NewAccountContainer register_without_vault(const Account& a) {
        auto made = kelvo_core::account::create_cloud_container(a.email, a.password, a.secret_key);
        EXPECT_TRUE(made.has_value()) << made.error();
        auto request = register_request(a, 2);
        EXPECT_TRUE(request.has_value()) << request.error();
        request->account_id = made->container.account_id;
        request->muk_salt = made->container.muk_salt;
        request->kdf_params = made->container.kdf_params;
        request->wrapped_account_key = made->container.wrapped_account_key;
        request->wrap_nonce = made->container.wrap_nonce;
        auto registered = ApiClient::new_(url()).register_(*request);
        EXPECT_TRUE(registered.has_value()) << registered.error();
        return std::move(*made);
    }

    static const models::VaultEntry* recovery_kit(const models::Vault& v) {
        return find_by_id(v.entries, models::kRecoveryKitEntryId);
    }
};

}  // namespace

TEST_F(AccountFlows, NewAccountThenRegisteringAgainTakesTheCloudVault) {
    const Account account = new_account("new");
    auto created = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(created.has_value()) << created.error();

    EXPECT_EQ(created->email, account.email);
    EXPECT_EQ(created->server_url, url());
    EXPECT_EQ(created->secret_key.view(), account.secret_key);
    EXPECT_EQ(created->device_id, "device-a");
    EXPECT_FALSE(created->token.empty());
    ASSERT_TRUE(created->refresh_token.has_value());
    EXPECT_EQ(created->account_key.size(), 32u);
    // The built-in vault alone, uploaded as the first revision.
    expect_built_in_vault_only(created->vault);
    EXPECT_EQ(created->container.server_revision, 1u);
    EXPECT_EQ(created->container.kdf_params, kSmallKdf);
    EXPECT_EQ(cloud_copy(*created), created->container);
    expect_same_vault(open_vault(created->container, created->account_key.span()), created->vault);

    // Registering the same address again: the account exists, the cloud copy
    // wins, and the Recovery Kit made on the way is not in it.
    auto again = flow::register_cloud_account(registration(account, url(), true, "device-b"));
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->container, created->container);
    EXPECT_EQ(again->account_key, created->account_key);
    EXPECT_EQ(recovery_kit(again->vault), nullptr);
    EXPECT_EQ(again->device_id, "device-b");
    EXPECT_EQ(cloud_copy(*again).server_revision, 1u);
}

TEST_F(AccountFlows, RecoveryKitKeepsThePasswordOnlyWhenAsked) {
    for (const bool with_password : {true, false}) {
        SCOPED_TRACE(with_password);
        const Account account = new_account("kit");
        auto created = flow::register_cloud_account(registration(account, url(), with_password));
        ASSERT_TRUE(created.has_value()) << created.error();
        // In the result and in the cloud copy alike.
        for (const models::Vault& v :
             {created->vault, open_vault(cloud_copy(*created), created->account_key.span())}) {
            const models::VaultEntry* kit = recovery_kit(v);
            ASSERT_NE(kit, nullptr);
            EXPECT_EQ(kit->secret_key, account.secret_key);
            EXPECT_EQ(kit->url, url());
            EXPECT_EQ(kit->username, account.email);
            EXPECT_EQ(kit->password,
                      with_password ? std::optional<std::string>(account.password) : std::nullopt);
        }
    }
}

TEST_F(AccountFlows, ExistingAccountWithoutVaultReceivesTheNewOne) {
    const Account account = new_account("empty");
    auto existing = register_without_vault(account);

    auto result = flow::register_cloud_account(registration(account, url(), true));
    ASSERT_TRUE(result.has_value()) << result.error();
    // Sealed under the account key that was already there, with its key material.
    EXPECT_EQ(result->account_key, existing.account_key);
    EXPECT_EQ(result->container.account_id, existing.container.account_id);
    EXPECT_EQ(result->container.wrapped_account_key, existing.container.wrapped_account_key);
    EXPECT_EQ(result->container.server_revision, 1u);
    EXPECT_NE(recovery_kit(result->vault), nullptr);
    EXPECT_EQ(cloud_copy(*result), result->container);
    EXPECT_NE(recovery_kit(open_vault(result->container, existing.account_key.span())), nullptr);
}

TEST_F(AccountFlows, ExistingAccountWhoseFirstUploadConflictsTakesTheCloudCopy) {
    const Account account = new_account("race");
    auto existing = register_without_vault(account);
    // The download claims a revision the service does not have: the first
    // upload then meets a real 409, and the flow reads the cloud copy again.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/vault"}, {"set_keys", {{"revision", 5}}}}).has_value());

    auto result = flow::register_cloud_account(registration(account, url(), true));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->container.server_revision, 0u);
    EXPECT_EQ(result->container.ciphertext, "");
    EXPECT_EQ(result->account_key, existing.account_key);
    expect_built_in_vault_only(result->vault);
    EXPECT_EQ(recovery_kit(result->vault), nullptr);
}

TEST_F(AccountFlows, NewAccountReportedProvisionedIsStillGivenItsVault) {
    const Account account = new_account("provisioned");
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/auth/login/finish"}, {"set_keys", {{"vault_provisioned", true}}}})
            .has_value());
    auto result = flow::register_cloud_account(registration(account, url(), false));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->container.server_revision, 1u);
    EXPECT_NE(recovery_kit(result->vault), nullptr);
    EXPECT_EQ(cloud_copy(*result), result->container);
}

TEST_F(AccountFlows, RegistrationErrors) {
    const Account account = new_account("fails");

    // Refused for another reason than an existing account: the client's text unchanged.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/capabilities"}, {"status", 404}}).has_value());
    auto refused = flow::register_cloud_account(registration(account, url()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), api::kSrpV2NotAdvertised);

    // The account is created, the automatic sign-in fails.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"status", 503}}).has_value());
    auto unsigned_in = flow::register_cloud_account(registration(account, url(), true));
    ASSERT_FALSE(unsigned_in.has_value());
    EXPECT_EQ(unsigned_in.error(),
              "Conta criada mas o login automático falhou: Login start failed (503 Service Unavailable): "
              R"({"error":"forced by test hook"}. Entre de novo com o mesmo email, senha e Secret Key.)");

    // The account stayed, without a vault: signing in gives the built-in vault and uploads nothing.
    auto later = flow::login_and_hydrate(sign_in(account, url(), "device-a"));
    ASSERT_TRUE(later.has_value()) << later.error();
    expect_built_in_vault_only(later->vault);
    EXPECT_EQ(later->container.server_revision, 0u);
    EXPECT_EQ(later->container.ciphertext, "");
    EXPECT_EQ(cloud_copy(*later).ciphertext, "");
}

TEST_F(AccountFlows, SignInWithAndWithoutALocalContainer) {
    const Account account = new_account("signin");
    auto created = flow::register_cloud_account(registration(account, url(), true));
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::uint64_t revision = created->container.server_revision;

    // No local container: the cloud vault, nothing uploaded.
    auto plain = flow::login_and_hydrate(sign_in(account, url(), "device-b"));
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ(plain->container, created->container);
    expect_same_vault(plain->vault, created->vault);
    EXPECT_EQ(plain->account_key, created->account_key);

    // A local container these credentials cannot open: ignored, the cloud copy wins.
    auto foreign =
        kelvo_core::account::create_local_container(account.email, "An0ther password!", account.secret_key);
    ASSERT_TRUE(foreign.has_value()) << foreign.error();
    auto ignored = flow::login_and_hydrate(sign_in(account, url(), "device-b", foreign->container));
    ASSERT_TRUE(ignored.has_value()) << ignored.error();
    EXPECT_EQ(ignored->container, created->container);
    EXPECT_EQ(ignored->account_key, created->account_key);
    expect_same_vault(ignored->vault, created->vault);

    // A local vault with nothing the cloud lacks: merged, not uploaded.
    auto same = flow::login_and_hydrate(sign_in(account, url(), "device-a", created->container));
    ASSERT_TRUE(same.has_value()) << same.error();
    EXPECT_EQ(same->container.server_revision, revision);
    expect_same_vault(same->vault, created->vault);
    EXPECT_EQ(cloud_copy(*same).server_revision, revision);

    // A local vault with an entry of its own: merged and pushed.
    models::Vault local = created->vault;
    local.entries.push_back(
        models::VaultEntry::new_("offline", "me", "pw", std::nullopt, std::nullopt, "Login"));
    local.stamp_local_mutations("replica-a", &created->vault);
    EncryptedVaultContainer local_container = created->container;
    auto sealed = kelvo_core::crypto::encrypt_vault(local, created->account_key.span());
    local_container.nonce = sealed->nonce;
    local_container.ciphertext = sealed->ciphertext;
    auto pushed = flow::login_and_hydrate(sign_in(account, url(), "device-a", local_container));
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(pushed->container.server_revision, revision + 1);
    expect_same_vault(pushed->vault, local.normalized());
    expect_same_vault(open_vault(cloud_copy(*pushed), pushed->account_key.span()), local.normalized());
}

TEST_F(AccountFlows, SignInPushesALocalVaultToAnEmptyCloudCopy) {
    const Account account = new_account("local-first");
    auto existing = register_without_vault(account);
    models::Vault local = existing.vault;
    local.entries.push_back(
        models::VaultEntry::new_("kept", "me", "pw", std::nullopt, std::nullopt, "Login"));
    EncryptedVaultContainer local_container = existing.container;
    auto sealed = kelvo_core::crypto::encrypt_vault(local, existing.account_key.span());
    local_container.nonce = sealed->nonce;
    local_container.ciphertext = sealed->ciphertext;

    auto result = flow::login_and_hydrate(sign_in(account, url(), "device-a", local_container));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->container.server_revision, 1u);  // the revision the upload returned
    expect_same_vault(result->vault, local.normalized());
    EXPECT_EQ(cloud_copy(*result), result->container);
}
