// What a device or the service must refuse before it damages an account:
// a local vault of another account that the same credentials open, and
// key-derivation costs that no client could ever derive with.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "flow_support.hpp"
#include "kelvo_core/storage.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
using kelvo_core::models::EncryptedVaultContainer;
namespace storage = kelvo_core::storage;

namespace {

std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class AccountGuards : public ServiceTest {
   protected:
    void SetUp() override {
        ServiceTest::SetUp();
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-guards-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // How many vault uploads reached the service so far.
    static std::uint64_t uploads() {
        httplib::Client http("127.0.0.1", port());
        auto res = http.Get("/api/test/requests?method=PUT&path=/api/vault");
        EXPECT_TRUE(res && res->status == 200);
        if (!res) return 0;
        return nlohmann::json::parse(res->body).at("count").get<std::uint64_t>();
    }

    // The cloud copy as another device sees it after signing in (which uploads nothing).
    static EncryptedVaultContainer cloud_copy(const Account& a) {
        auto signed_in = flow::login_and_hydrate(sign_in(a, url(), "device-observer"));
        EXPECT_TRUE(signed_in.has_value()) << signed_in.error();
        if (!signed_in) return {};
        auto remote = client_of(*signed_in).download_vault();
        EXPECT_TRUE(remote.has_value()) << remote.error();
        return remote.value_or(EncryptedVaultContainer{});
    }

    // A vault file of another account that `a`'s e-mail, password and Secret
    // Key open, holding an entry of its own, as the device keeps it on disk.
    std::filesystem::path foreign_vault_file(const Account& a) {
        auto made = kelvo_core::account::create_local_container(a.email, a.password, a.secret_key);
        EXPECT_TRUE(made.has_value()) << made.error();
        models::Vault v = made->vault;
        v.entries.push_back(
            models::VaultEntry::new_("elsewhere", "me", "pw", std::nullopt, std::nullopt, "Login"));
        auto sealed = kelvo_core::crypto::encrypt_vault(v, made->account_key.span());
        EXPECT_TRUE(sealed.has_value());
        made->container.nonce = sealed->nonce;
        made->container.ciphertext = sealed->ciphertext;
        const auto path = dir_ / "vault.db";
        auto saved = storage::save_local_vault_if_absent(path, made->container);
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return path;
    }

    // An account registered with a real container but no vault yet.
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

    std::filesystem::path dir_;
};

TEST_F(AccountGuards, ForeignLocalVaultIsNeitherMergedNorUploaded) {
    const Account account = new_account("foreign");
    // The account exists with its own key material but no vault yet.
    const auto registered = register_without_vault(account);

    const auto path = foreign_vault_file(account);
    const std::string before = file_bytes(path);
    auto local = storage::load_local_vault(path);
    ASSERT_TRUE(local.has_value()) << local.error();
    ASSERT_NE(local->account_id, registered.container.account_id);
    // The same credentials do open it: only the account id tells it apart.
    ASSERT_TRUE(
        kelvo_core::account::unlock_account_key(account.email, account.password, account.secret_key, *local)
            .has_value());

    const std::uint64_t uploads_before = uploads();
    auto refused = flow::login_and_hydrate(sign_in(account, url(), "device-a", *local));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), flow::kLocalVaultOfAnotherAccount);
    EXPECT_EQ(uploads(), uploads_before);
    EXPECT_EQ(file_bytes(path), before);

    const EncryptedVaultContainer cloud = cloud_copy(account);
    EXPECT_EQ(cloud.account_id, registered.container.account_id);
    EXPECT_EQ(cloud.ciphertext, "");
    EXPECT_EQ(cloud.server_revision, 0u);
    EXPECT_EQ(cloud.wrapped_account_key, registered.container.wrapped_account_key);
}

TEST_F(AccountGuards, ForeignLocalVaultLeavesAFullCloudCopyAlone) {
    const Account account = new_account("foreign-full");
    auto created = flow::register_cloud_account(registration(account, url(), true));
    ASSERT_TRUE(created.has_value()) << created.error();
    const EncryptedVaultContainer cloud_before = cloud_copy(account);
    ASSERT_EQ(cloud_before, created->container);

    const auto path = foreign_vault_file(account);
    const std::string before = file_bytes(path);
    auto local = storage::load_local_vault(path);
    ASSERT_TRUE(local.has_value()) << local.error();

    const std::uint64_t uploads_before = uploads();
    auto refused = flow::login_and_hydrate(sign_in(account, url(), "device-a", *local));
    ASSERT_FALSE(refused.has_value());
    // Named for what it is, not taken for a wrong password.
    EXPECT_EQ(refused.error(), flow::kLocalVaultOfAnotherAccount);
    EXPECT_EQ(uploads(), uploads_before);
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(cloud_copy(account), cloud_before);
}

TEST_F(AccountGuards, RegistrationWithUnusableCostsIsRefused) {
    const Account account = new_account("costs");
    struct Case {
        models::KdfParams params;
        std::string error;
    };
    const Case cases[] = {
        {{0, 0, 0}, "memory cost is too small"},
        {{65536, 0, 4}, "time cost is too small"},
        {{65536, 4294967295u, 4}, "time cost is too large"},
        {{crypto::kMaxKdfMemoryKib + 1, 3, 4}, "memory cost is too large"},
        {{65536, 3, crypto::kMaxKdfLanes + 1}, "too many threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto request = register_request(account, 1);
        ASSERT_TRUE(request.has_value()) << request.error();
        request->kdf_params = c.params;
        auto r = ApiClient::new_(url()).register_(*request);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Registration failed (400 Bad Request): {\"error\":\"invalid kdf_params: " +
                                 c.error + "\"}");
    }
    // Nothing was stored: the address is still free, and the highest costs a
    // client accepts are accepted here too.
    auto request = register_request(account, 1);
    ASSERT_TRUE(request.has_value()) << request.error();
    request->kdf_params = {crypto::kMaxKdfMemoryKib, crypto::kMaxKdfPasses, crypto::kMaxKdfLanes};
    auto r = ApiClient::new_(url()).register_(*request);
    ASSERT_TRUE(r.has_value()) << r.error();
}

TEST_F(AccountGuards, SignInRefusesHostileCostsFromTheService) {
    const Account account = new_account("hostile");
    auto created = flow::register_cloud_account(registration(account, url()));
    ASSERT_TRUE(created.has_value()) << created.error();

    // A broken or hostile service hands out costs that would run for hours.
    ASSERT_TRUE(
        arm_fault(port(),
                  {{"path", "/api/vault"},
                   {"set_keys", {{"kdf_params", {{"m_cost", 256}, {"t_cost", 4294967295u}, {"p_cost", 1}}}}}})
            .has_value());
    auto refused = flow::login_and_hydrate(sign_in(account, url(), "device-b"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Failed to create KDF parameters: time cost is too large");
}

}  // namespace
