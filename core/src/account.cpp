#include "kelvo_core/account.hpp"

#include <mutex>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/secret_key.hpp"

namespace kelvo_core::account {
namespace {

#ifdef KELVO_TEST_BUILD
std::mutex g_test_kdf_mutex;
std::optional<models::KdfParams> g_test_kdf_params;
#endif

models::KdfParams new_container_kdf_params() {
#ifdef KELVO_TEST_BUILD
    std::lock_guard lock(g_test_kdf_mutex);
    return g_test_kdf_params.value_or(kDefaultKdfParams);
#else
    return kDefaultKdfParams;
#endif
}

std::expected<NewAccountContainer, std::string> create_container(std::string_view email,
                                                                 std::string_view master_password,
                                                                 std::string_view secret_key) {
    // A malformed Secret Key fails before any Argon2 work is spent.
    if (auto valid = secret_key::validate_secret_key(secret_key); !valid)
        return std::unexpected(valid.error());

    models::EncryptedVaultContainer container;
    container.account_id = ids::new_uuid_v4();
    container.muk_salt = crypto::random_salt_b64();
    auto salt = crypto::decode_salt_b64(container.muk_salt, "muk_salt");
    if (!salt) return std::unexpected(salt.error());
    container.kdf_params = new_container_kdf_params();

    // Every secret below sits in a wiping buffer, so each early return leaves
    // no key material behind.
    auto muk = crypto::derive_muk(email, master_password, secret_key, *salt, container.kdf_params);
    if (!muk) return std::unexpected(muk.error());
    secret::SecretBytes account_key = crypto::generate_account_key();

    auto wrapped = crypto::wrap_account_key(account_key.span(), muk->span());
    if (!wrapped) return std::unexpected(wrapped.error());
    container.wrap_nonce = std::move(wrapped->nonce);
    container.wrapped_account_key = std::move(wrapped->ciphertext);

    models::Vault vault = models::new_cloud_account_vault();
    auto sealed = crypto::encrypt_vault(vault, account_key.span());
    if (!sealed) return std::unexpected(sealed.error());
    container.nonce = std::move(sealed->nonce);
    container.ciphertext = std::move(sealed->ciphertext);
    container.server_revision = 0;

    return NewAccountContainer{std::move(container), std::move(account_key), std::move(vault)};
}

}  // namespace

std::expected<NewAccountContainer, std::string> create_cloud_container(std::string_view email,
                                                                       std::string_view master_password,
                                                                       std::string_view secret_key) {
    return create_container(email, master_password, secret_key);
}

std::expected<NewAccountContainer, std::string> create_local_container(std::string_view email,
                                                                       std::string_view master_password,
                                                                       std::string_view secret_key) {
    return create_container(email, master_password, secret_key);
}

std::expected<secret::SecretBytes, std::string> unlock_account_key(
    std::string_view email, std::string_view master_password, std::string_view secret_key,
    const models::EncryptedVaultContainer& container) {
    if (auto valid = secret_key::validate_secret_key(secret_key); !valid)
        return std::unexpected(valid.error());
    auto salt = crypto::decode_salt_b64(container.muk_salt, "muk_salt");
    if (!salt) return std::unexpected(salt.error());
    auto muk = crypto::derive_muk(email, master_password, secret_key, *salt, container.kdf_params);
    if (!muk) return std::unexpected(muk.error());
    return crypto::unwrap_account_key(container.wrapped_account_key, container.wrap_nonce, muk->span());
}

#ifdef KELVO_TEST_BUILD
void set_kdf_params_for_testing(std::optional<models::KdfParams> params) {
    std::lock_guard lock(g_test_kdf_mutex);
    g_test_kdf_params = params;
}
#endif

std::vector<std::uint8_t> generate_srp_salt() {
    std::vector<std::uint8_t> salt(kSrpSaltLen);
    crypto::random_bytes(salt);
    return salt;
}

}  // namespace kelvo_core::account
