// Key-derivation costs come from a vault file or from the service: costs no
// real container has are refused before any derivation starts.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/storage.hpp"
#include "storage_test_util.hpp"

namespace {

namespace account = kelvo_core::account;
namespace crypto = kelvo_core::crypto;
namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;

constexpr std::uint32_t kU32Max = 0xFFFFFFFFu;

TEST(KdfCeilings, EachCostAtAndAboveItsCeiling) {
    struct Case {
        models::KdfParams params;
        std::string_view problem;  // empty: usable
    };
    const Case cases[] = {
        {{crypto::kMaxKdfMemoryKib, crypto::kMaxKdfPasses, crypto::kMaxKdfLanes}, ""},
        {{crypto::kMaxKdfMemoryKib + 1, 1, 1}, "memory cost is too large"},
        {{kU32Max, 1, 1}, "memory cost is too large"},
        {{8, crypto::kMaxKdfPasses + 1, 1}, "time cost is too large"},
        {{65536, kU32Max, 4}, "time cost is too large"},
        {{8 * 65, 1, crypto::kMaxKdfLanes + 1}, "too many threads"},
        // Argon2's own limits keep their order and come before the ceilings.
        {{0, 0, 0}, "memory cost is too small"},
        {{kU32Max, kU32Max, kU32Max}, "memory cost is too small"},
        {{kU32Max, 0, 1}, "time cost is too small"},
        {{kU32Max, kU32Max, 0}, "not enough threads"},
        {{kU32Max, 1, 16777216}, "too many threads"},
        {{65536, 3, 4}, ""},
        {{8, 1, 1}, ""},
    };
    EXPECT_EQ(crypto::kMaxKdfMemoryKib, 4u * 1024 * 1024);  // 4 GiB in KiB
    for (const auto& c : cases) {
        const auto problem = crypto::kdf_params_problem(c.params);
        SCOPED_TRACE(std::to_string(c.params.m_cost) + "/" + std::to_string(c.params.t_cost) + "/" +
                     std::to_string(c.params.p_cost));
        if (c.problem.empty()) {
            EXPECT_FALSE(problem.has_value()) << *problem;
        } else {
            ASSERT_TRUE(problem.has_value());
            EXPECT_EQ(*problem, c.problem);
        }
    }
}

// A container that opens with its own cheap costs, then the same container
// with hostile costs read back from a real vault file: every refusal comes
// before Argon2 runs, so the lot takes well under a second.
TEST(KdfCeilings, HostileContainerFromAFileIsRefusedAtOnce) {
    const std::string email = "alice@example.com";
    const std::string password = "Correct horse 9 battery!";
    const std::string sk(kelvo_core::secret_key::generate_secret_key().view());

    models::EncryptedVaultContainer container = storage_test::make_container(1);
    container.muk_salt = crypto::random_salt_b64();
    container.kdf_params = {256, 1, 1};
    auto salt = crypto::decode_salt_b64(container.muk_salt, "muk_salt");
    ASSERT_TRUE(salt) << salt.error();
    auto muk = crypto::derive_muk(email, password, sk, *salt, container.kdf_params);
    ASSERT_TRUE(muk) << muk.error();
    const kelvo_core::secret::SecretBytes account_key = crypto::generate_account_key();
    auto wrapped = crypto::wrap_account_key(account_key.span(), muk->span());
    ASSERT_TRUE(wrapped) << wrapped.error();
    container.wrap_nonce = wrapped->nonce;
    container.wrapped_account_key = wrapped->ciphertext;
    auto opened = account::unlock_account_key(email, password, sk, container);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, account_key);

    struct Case {
        models::KdfParams params;
        std::string_view error;
    };
    const Case cases[] = {
        {{256, kU32Max, 1}, "Failed to create KDF parameters: time cost is too large"},
        {{kU32Max, 1, 1}, "Failed to create KDF parameters: memory cost is too large"},
        {{1024, 1, 65}, "Failed to create KDF parameters: too many threads"},
        {{0, 0, 0}, "Failed to create KDF parameters: memory cost is too small"},
    };
    storage_test::TempDir dir;
    int n = 0;
    // Processor time, not wall time: a derivation at these costs would spend it, while waiting for
    // the disk or for a machine busy with other work does not.
    const std::clock_t cpu_start = std::clock();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        models::EncryptedVaultContainer hostile = container;
        hostile.kdf_params = c.params;
        const auto path = dir.path() / ("vault-" + std::to_string(n++) + ".db");
        ASSERT_TRUE(storage::save_local_vault_if_absent(path, hostile));
        auto loaded = storage::load_local_vault(path);
        ASSERT_TRUE(loaded) << loaded.error();
        ASSERT_EQ(loaded->kdf_params, c.params);

        auto key = account::unlock_account_key(email, password, sk, *loaded);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), c.error);
        auto direct = crypto::derive_muk(email, password, sk, *salt, c.params);
        ASSERT_FALSE(direct);
        EXPECT_EQ(direct.error(), c.error);
    }
    EXPECT_LT(static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC, 0.5);
}

}  // namespace
