#pragma once
// Encrypted containers of new accounts and the opening of an existing
// container's account key. Each maker and each unlock runs one Argon2id
// derivation (64 MiB with the defaults): call them outside any session lock.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::account {

// Cost parameters of every new container.
inline constexpr models::KdfParams kDefaultKdfParams{65536, 3, 4};
inline constexpr std::size_t kSrpSaltLen = 16;

struct NewAccountContainer {
    models::EncryptedVaultContainer container;
    secret::SecretBytes account_key;  // 32 bytes, in clear: the caller keeps it secret
    models::Vault vault;              // the document the container holds
};

// The container of a new cloud account: fresh account id, salt and account
// key, the built-in vault alone, server_revision 0.
std::expected<NewAccountContainer, std::string> create_cloud_container(std::string_view email,
                                                                       std::string_view master_password,
                                                                       std::string_view secret_key);

// The same for a vault that lives only on this device.
std::expected<NewAccountContainer, std::string> create_local_container(std::string_view email,
                                                                       std::string_view master_password,
                                                                       std::string_view secret_key);

// The 32-byte account key of `container`. Wrong credentials show as
// "Failed to unwrap account key (wrong password?): ...".
std::expected<secret::SecretBytes, std::string> unlock_account_key(
    std::string_view email, std::string_view master_password, std::string_view secret_key,
    const models::EncryptedVaultContainer& container);

// 16 random bytes.
std::vector<std::uint8_t> generate_srp_salt();

#ifdef KELVO_TEST_BUILD
// Test builds only: tests whose subject is not the derivation cost may give new
// containers smaller costs; `std::nullopt` restores kDefaultKdfParams.
void set_kdf_params_for_testing(std::optional<models::KdfParams> params);
#endif

}  // namespace kelvo_core::account
