/*
 * Makes account containers from an e-mail, a password and a Secret Key, then unwraps the account
 * key again and decrypts the vault with it. The fixture builds one container per suite, and its
 * tests only read that container, so they can run in any order. The tests outside the fixture
 * cover refused Secret Keys and derivation parameters, where the error text shows which step
 * stopped the call, and the random salts and device ids.
 */
#include "kelvo_core/account.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/device.hpp"
#include "kelvo_core/secret_key.hpp"

namespace account = kelvo_core::account;
namespace crypto = kelvo_core::crypto;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr std::string_view kEmail = "alice@example.com";
constexpr std::string_view kPassword = "Correct horse 9 battery!";

// One real container with the default costs, shared by the tests of this file
// (each derivation costs 64 MiB and a few hundred milliseconds).
class AccountContainer : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // The view points into a temporary key object, so its characters are copied into the
        // string before that object ends with this statement.
        secret_key_ = new std::string(kelvo_core::secret_key::generate_secret_key().view());
        auto made = account::create_cloud_container(kEmail, kPassword, *secret_key_);
        // ASSERT returns from the function on failure, so the line below never reads a value out
        // of a failed result and made_ stays null.
        ASSERT_TRUE(made) << made.error();
        made_ = new account::NewAccountContainer(std::move(*made));
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also holds when the set-up stopped before
        // made_ was assigned.
        delete made_;
        delete secret_key_;
        made_ = nullptr;
        secret_key_ = nullptr;
    }
    static std::string* secret_key_;
    static account::NewAccountContainer* made_;
};
// Static data members that are not inline need one definition outside the class, and the pointers
// stay null until the suite's set-up runs.
std::string* AccountContainer::secret_key_ = nullptr;
account::NewAccountContainer* AccountContainer::made_ = nullptr;

}  // namespace

TEST_F(AccountContainer, MadeAndUnlockedAgain) {
    const auto& c = made_->container;
    // The memory cost is counted in KiB: 65536 is the 64 MiB named above, followed by 3 passes and
    // 4 lanes.
    EXPECT_EQ(c.kdf_params, (kelvo_core::models::KdfParams{65536, 3, 4}));
    EXPECT_EQ(c.server_revision, 0u);
    // The sizes count base64 characters, four for each started group of three bytes: a 16-byte
    // salt makes six groups and so 24 characters. By the same sum 64 characters hold at most 48
    // bytes, 16 more than the 32-byte account key.
    EXPECT_EQ(c.muk_salt.size(), 24u);
    EXPECT_EQ(c.wrapped_account_key.size(), 64u);
    EXPECT_EQ(c.wrap_nonce.size(), 16u);
    EXPECT_EQ(c.nonce.size(), 16u);
    // This is the form of a random UUID: the third group starts with the version digit 4 and the
    // fourth with 8, 9, a or b. regex_match has to cover the whole string, so extra characters
    // fail too.
    EXPECT_TRUE(std::regex_match(
        c.account_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    ASSERT_EQ(made_->account_key.size(), 32u);

    auto key = account::unlock_account_key(kEmail, kPassword, *secret_key_, c);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, made_->account_key);

    // The container holds exactly the returned document: the built-in vault, no entries.
    auto vault = crypto::decrypt_vault(c.ciphertext, c.nonce, key->span());
    // The ciphertext is opened with the unwrapped key, not with the one returned at creation, so
    // this proves the whole path from the credentials to the document.
    ASSERT_TRUE(vault) << vault.error();
    EXPECT_EQ(*vault, made_->vault);
    // Fatal, because the next two lines index element 0.
    ASSERT_EQ(vault->vaults.size(), 1u);
    EXPECT_EQ(vault->vaults[0].id, "personal");
    EXPECT_EQ(vault->vaults[0].name, "Personal vault");
    EXPECT_TRUE(vault->entries.empty());
    EXPECT_FALSE(vault->sharing_keypair.has_value());
}

TEST_F(AccountContainer, SameCredentialsWrittenDifferently) {
    // E-mail case and outer white space, Secret Key case, dashes and spacing do not matter.
    std::string sk = *secret_key_;
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char& ch : sk) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string spaced;
    // Each dash becomes a space, so a key like "ab-cd" is passed as "ab cd"; the line break is
    // added at the call. The password is the one input passed unchanged.
    for (char ch : sk) spaced += ch == '-' ? std::string(" ") : std::string(1, ch);
    auto key =
        account::unlock_account_key(" ALICE@Example.COM \n", kPassword, spaced + "\n", made_->container);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(*key, made_->account_key);
}

TEST_F(AccountContainer, WrongCredentialsGiveTheCredentialText) {
    // A freshly generated key is well formed, so it passes the format check and the failure comes
    // from the unwrapping step.
    std::string other_sk = std::string(kelvo_core::secret_key::generate_secret_key().view());
    struct Case {
        std::string_view what, email, password, secret_key;
    };
    // Each case changes exactly one of the three credentials, which shows that all three enter the
    // derivation. The views point at strings that outlive the loop.
    const Case cases[] = {
        {"master password", kEmail, "Correct horse 9 battery?", *secret_key_},
        {"Secret Key", kEmail, kPassword, other_sk},
        {"e-mail", "bob@example.com", kPassword, *secret_key_},
    };
    for (const auto& c : cases) {
        auto key = account::unlock_account_key(c.email, c.password, c.secret_key, made_->container);
        ASSERT_FALSE(key) << c.what;
        // The three cases share one prefix, so the text does not tell which credential was wrong.
        EXPECT_THAT(key.error(), StartsWith("Failed to unwrap account key (wrong password?): ")) << c.what;
        EXPECT_THAT(key.error(), HasSubstr(crypto::kUnwrapAccountKeyFailed));
        EXPECT_THAT(key.error(), ::testing::Not(HasSubstr(kPassword)));
    }
}

// The inputs are the same as for the shared container, so the differences below can only come from
// values drawn afresh for each container. The costs are equal because they are fixed defaults.
TEST_F(AccountContainer, TwoContainersShareNothingButCosts) {
    auto second = account::create_local_container(kEmail, kPassword, *secret_key_);
    ASSERT_TRUE(second) << second.error();
    const auto& a = made_->container;
    const auto& b = second->container;
    EXPECT_NE(a.account_id, b.account_id);
    EXPECT_NE(a.muk_salt, b.muk_salt);
    EXPECT_NE(a.wrap_nonce, b.wrap_nonce);
    EXPECT_NE(a.wrapped_account_key, b.wrapped_account_key);
    EXPECT_NE(a.nonce, b.nonce);
    EXPECT_NE(a.ciphertext, b.ciphertext);
    EXPECT_EQ(a.kdf_params, b.kdf_params);
    EXPECT_FALSE(made_->account_key == second->account_key);
}

TEST(Account, MalformedSecretKeyFailsBeforeDerivation) {
    struct Case {
        std::string_view secret_key, error;
    };
    // The second key has seven groups of 5 and one of 4, 39 characters in all. The third has the
    // full 40, so it passes the length check and fails on the final 0.
    const Case cases[] = {
        {"", "Secret Key deve ter 40 caracteres (8 grupos de 5)"},
        {"AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAA",
         "Secret Key deve ter 40 caracteres (8 grupos de 5)"},
        {"AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAAA-AAAA0", "Secret Key contém caracteres inválidos"},
    };
    kelvo_core::models::EncryptedVaultContainer container;  // never reached: no salt, no costs
    for (const auto& c : cases) {
        auto made = account::create_cloud_container(kEmail, kPassword, c.secret_key);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), c.error);
        auto key = account::unlock_account_key(kEmail, kPassword, c.secret_key, container);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
    }
}

TEST(Account, BadContainerParametersUseTheDerivationTexts) {
    const std::string sk(kelvo_core::secret_key::generate_secret_key().view());
    kelvo_core::models::EncryptedVaultContainer c;
    // These costs are acceptable, which leaves the salt as the only bad value until the costs are
    // changed below.
    c.kdf_params = {64, 1, 1};
    c.muk_salt = "not base64!";
    auto key = account::unlock_account_key(kEmail, kPassword, sk, c);
    ASSERT_FALSE(key);
    EXPECT_THAT(key.error(), StartsWith("Invalid muk_salt encoding: "));

    // Seven bytes decode without error but are one short of Argon2's minimum of 8, so the failure
    // moves from decoding to derivation.
    c.muk_salt = crypto::base64_encode(std::vector<std::uint8_t>(7, 1));
    key = account::unlock_account_key(kEmail, kPassword, sk, c);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Failed to derive key: salt is too short");

    c.muk_salt = crypto::base64_encode(std::vector<std::uint8_t>(16, 1));
    // Argon2 wants at least 8 KiB for each lane: 4 lanes need 32, and 31 is one short. The salt
    // has been made valid first, so that it cannot be the cause.
    c.kdf_params = {31, 1, 4};
    key = account::unlock_account_key(kEmail, kPassword, sk, c);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "Failed to create KDF parameters: memory cost is too small");
}

TEST(Account, SrpSaltsAndDeviceIds) {
    std::set<std::vector<std::uint8_t>> salts;
    for (int i = 0; i < 16; ++i) {
        auto salt = account::generate_srp_salt();
        EXPECT_EQ(salt.size(), 16u);
        salts.insert(salt);
    }
    // The set drops duplicates, so 16 elements mean that all 16 salts differed.
    EXPECT_EQ(salts.size(), 16u);

    const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    const auto a = kelvo_core::device::generate_device_id();
    const auto b = kelvo_core::device::generate_device_id();
    EXPECT_TRUE(std::regex_match(a, uuid_v4)) << a;
    EXPECT_TRUE(std::regex_match(b, uuid_v4)) << b;
    EXPECT_NE(a, b);
}
