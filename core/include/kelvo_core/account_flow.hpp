#pragma once
// The two flows that turn an e-mail address, master password and Secret Key
// into a working cloud account on this device: registration and sign-in with
// hydration of the vault. Both block on the network and run key derivations:
// call them outside the session and sync locks.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::account_flow {

// The local container opens with the credentials but belongs to another
// account than the one signed in: sign-in neither merges nor uploads it.
inline constexpr std::string_view kLocalVaultOfAnotherAccount =
    "O cofre local deste dispositivo pertence a outra conta: nada foi enviado nem alterado.";

// "Conta criada mas o login automático falhou: {}. Entre de novo com o mesmo email, senha e Secret Key."
std::string auto_login_failed_text(std::string_view sign_in_error);

struct LoginAndHydrateRequest {
    std::string email;
    secret::SecretString password;
    secret::SecretString secret_key;
    std::string server_url;
    std::string device_id;
    std::string device_name;
    // The container of the local vault file, when the device has one.
    std::optional<models::EncryptedVaultContainer> local_container;
};

struct RegisterCloudAccountRequest {
    std::string email;
    secret::SecretString password;
    secret::SecretString secret_key;
    std::string server_url;
    std::string device_id;
    std::string device_name;
    // Absent: no Recovery Kit entry; true: the entry keeps the master password; false: it does not.
    std::optional<bool> recovery_kit;
};

// Everything a signed-in, unlocked session needs.
struct HydratedAccount {
    std::string email;
    std::string server_url;
    secret::SecretString secret_key;
    std::string device_id;
    secret::SecretString token;
    models::EncryptedVaultContainer container;  // holds `vault`, with the service's revision
    models::Vault vault;
    std::optional<secret::SecretString> refresh_token;
    secret::SecretBytes account_key;
    // The local container given to the sign-in was merged into `vault` (and pushed when it
    // contributed); false when it was left out, as one that no key of this account opens.
    bool local_merged = false;
};

// The cloud copy alone: the container as downloaded, its account key and its vault.
struct RemoteAccount {
    models::EncryptedVaultContainer container;
    secret::SecretBytes account_key;
    models::Vault vault;
};

std::expected<HydratedAccount, std::string> register_cloud_account(RegisterCloudAccountRequest request);

// Signs in and gives the cloud vault, merged with the local one when the local
// container opens with these credentials (a local container that does not is
// ignored: the cloud copy wins). A local container that opens but whose
// account id is not the signed-in account's fails with
// kLocalVaultOfAnotherAccount before anything is uploaded.
std::expected<HydratedAccount, std::string> login_and_hydrate(LoginAndHydrateRequest request);

// An empty cloud copy gives the built-in vault alone.
std::expected<RemoteAccount, std::string> hydrate_remote_only(api::ApiClient& client, std::string_view email,
                                                              std::string_view password,
                                                              std::string_view secret_key);

// Uploads a first vault without a share public key; the copy returned carries the new revision.
std::expected<models::EncryptedVaultContainer, std::string> upload_initial_vault(
    api::ApiClient& client, const models::EncryptedVaultContainer& container);

}  // namespace kelvo_core::account_flow
