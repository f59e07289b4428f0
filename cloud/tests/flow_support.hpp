#pragma once
// A shared `kelvo-cloud` process for the tests of one program, requests of the
// account flows, and comparisons of vaults as sets of records keyed by id.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cloud_process.hpp"
#include "kelvo_core/account.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/sync.hpp"
#include "test_support.hpp"

namespace kelvo_cloud::testing {

namespace flow = kelvo_core::account_flow;
namespace models = kelvo_core::models;

// New containers in these tests derive their key with this cost: their
// subject is not the cost. (The SRP version-2 derivation keeps its fixed cost.)
inline constexpr models::KdfParams kSmallKdf{256, 1, 1};

class ServiceTest : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        kelvo_core::account::set_kdf_params_for_testing(kSmallKdf);
        std::string error;
        auto proc = CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        // A clean exit also means no leak or sanitizer report in the service.
        if (process_) {
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        process_.reset();
        kelvo_core::account::set_kdf_params_for_testing(std::nullopt);
    }
    void SetUp() override { ASSERT_TRUE(process_ && process_->alive()); }

    static std::string url() { return process_->base_url(); }
    static int port() { return process_->port(); }

    inline static std::unique_ptr<CloudProcess> process_;
};

inline flow::RegisterCloudAccountRequest registration(const Account& a, const std::string& url,
                                                      std::optional<bool> recovery_kit = std::nullopt,
                                                      std::string device_id = "device-a") {
    flow::RegisterCloudAccountRequest r;
    r.email = a.email;
    r.password.assign(a.password);
    r.secret_key.assign(a.secret_key);
    r.server_url = url;
    r.device_id = std::move(device_id);
    r.device_name = "Laptop";
    r.recovery_kit = recovery_kit;
    return r;
}

inline flow::LoginAndHydrateRequest sign_in(
    const Account& a, const std::string& url, std::string device_id,
    std::optional<models::EncryptedVaultContainer> local = std::nullopt) {
    flow::LoginAndHydrateRequest r;
    r.email = a.email;
    r.password.assign(a.password);
    r.secret_key.assign(a.secret_key);
    r.server_url = url;
    r.device_id = std::move(device_id);
    r.device_name = "Desktop";
    r.local_container = std::move(local);
    return r;
}

// A client holding the tokens of a flow's result.
inline api::ApiClient client_of(const flow::HydratedAccount& account) {
    auto client = api::ApiClient::new_(account.server_url);
    client.set_token(account.token.view());
    if (account.refresh_token) client.set_refresh_token(account.refresh_token->view());
    return client;
}

inline models::Vault open_vault(const models::EncryptedVaultContainer& c, std::span<const std::uint8_t> key) {
    auto v = kelvo_core::crypto::decrypt_vault(c.ciphertext, c.nonce, key);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v ? std::move(*v).normalized() : models::Vault{};
}

// Records by id, each as its compact JSON: list order does not matter after a merge.
template <class T>
std::map<std::string, std::string> by_id(const std::vector<T>& records) {
    std::map<std::string, std::string> out;
    for (const T& r : records) out[r.id] = kelvo_core::json::to_text(r);
    return out;
}

inline void expect_same_vault(const models::Vault& a, const models::Vault& b) {
    EXPECT_EQ(by_id(a.vaults), by_id(b.vaults));
    EXPECT_EQ(by_id(a.entries), by_id(b.entries));
    EXPECT_EQ(by_id(a.environments), by_id(b.environments));
    EXPECT_EQ(by_id(a.stored_passkeys), by_id(b.stored_passkeys));
    EXPECT_EQ(by_id(a.attachment_refs), by_id(b.attachment_refs));
    EXPECT_EQ(a.sharing_keypair, b.sharing_keypair);
}

// What `new_cloud_account_vault` makes (its instant aside): the built-in vault and nothing else.
inline void expect_built_in_vault_only(const models::Vault& v) {
    ASSERT_EQ(v.vaults.size(), 1u);
    EXPECT_EQ(v.vaults[0].id, models::kPersonalVaultId);
    EXPECT_EQ(v.vaults[0].name, models::kPersonalVaultName);
    EXPECT_TRUE(v.entries.empty());
    EXPECT_TRUE(v.environments.empty());
    EXPECT_TRUE(v.stored_passkeys.empty());
    EXPECT_TRUE(v.attachment_refs.empty());
    EXPECT_FALSE(v.sharing_keypair.has_value());
}

template <class T>
const T* find_by_id(const std::vector<T>& records, std::string_view id) {
    for (const T& r : records)
        if (r.id == id) return &r;
    return nullptr;
}

}  // namespace kelvo_cloud::testing
