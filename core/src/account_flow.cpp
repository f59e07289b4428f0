#include "kelvo_core/account_flow.hpp"

#include <utility>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/policy.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/srp_auth.hpp"
#include "kelvo_core/sync.hpp"

namespace kelvo_core::account_flow {

namespace {

constexpr std::string_view kAutoLoginFailedHead = "Conta criada mas o login automático falhou: ";
constexpr std::string_view kAutoLoginFailedTail = ". Entre de novo com o mesmo email, senha e Secret Key.";
// Registration refusals that mean the account is already there.
constexpr std::string_view kAccountAlreadyExists = "Account already exists";

bool account_already_exists(std::string_view error) {
    return error.find(api::kConflictMarker) != std::string_view::npos ||
           error.find(kAccountAlreadyExists) != std::string_view::npos ||
           error.find(api::kAlreadyExists) != std::string_view::npos;
}

HydratedAccount hydrated(std::string email, std::string server_url, secret::SecretString secret_key,
                         std::string device_id, api::LoginFinishResponse login,
                         models::EncryptedVaultContainer container, models::Vault vault,
                         secret::SecretBytes account_key) {
    return HydratedAccount{std::move(email),     std::move(server_url),          std::move(secret_key),
                           std::move(device_id), std::move(login.token),         std::move(container),
                           std::move(vault),     std::move(login.refresh_token), std::move(account_key)};
}

// Seals `vault` under `account_key` into `container`, keeping its key material.
std::expected<void, std::string> reseal(models::EncryptedVaultContainer& container,
                                        const models::Vault& vault,
                                        std::span<const std::uint8_t> account_key) {
    auto sealed = crypto::encrypt_vault(vault, account_key);
    if (!sealed) return std::unexpected(sealed.error());
    container.nonce = std::move(sealed->nonce);
    container.ciphertext = std::move(sealed->ciphertext);
    return {};
}

// The signed-in client, refusing the cloud copy of any other account than
// the local container's. Merging that copy, or pushing into it when empty,
// would seal the vault under a key its key material does not open: no device
// could read the cloud copy again.
class SameAccountTransport final : public sync::VaultSyncTransport {
   public:
    SameAccountTransport(api::ApiClient& client, std::string_view account_id)
        : client_(client), account_id_(account_id) {}

    std::expected<models::EncryptedVaultContainer, std::string> download_vault() override {
        auto remote = client_.download_vault();
        if (remote && remote->account_id != account_id_)
            return std::unexpected(std::string(kLocalVaultOfAnotherAccount));
        return remote;
    }

    std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const models::EncryptedVaultContainer& container,
        const std::optional<std::string>& share_public_key) override {
        return client_.upload_vault_with_share_key(container, share_public_key);
    }

   private:
    api::ApiClient& client_;
    std::string_view account_id_;
};

}  // namespace

std::string auto_login_failed_text(std::string_view sign_in_error) {
    std::string text(kAutoLoginFailedHead);
    text += sign_in_error;
    text += kAutoLoginFailedTail;
    return text;
}

std::expected<RemoteAccount, std::string> hydrate_remote_only(api::ApiClient& client, std::string_view email,
                                                              std::string_view password,
                                                              std::string_view secret_key) {
    auto remote = client.download_vault();
    if (!remote) return std::unexpected(remote.error());
    auto account_key = account::unlock_account_key(email, password, secret_key, *remote);
    if (!account_key) return std::unexpected(account_key.error());
    models::Vault vault;
    if (remote->ciphertext.empty()) {
        vault = models::new_cloud_account_vault();
    } else {
        auto decrypted = crypto::decrypt_vault(remote->ciphertext, remote->nonce, account_key->span());
        if (!decrypted) return std::unexpected(decrypted.error());
        vault = std::move(*decrypted).normalized();
    }
    return RemoteAccount{std::move(*remote), std::move(*account_key), std::move(vault)};
}

std::expected<models::EncryptedVaultContainer, std::string> upload_initial_vault(
    api::ApiClient& client, const models::EncryptedVaultContainer& container) {
    auto revision = client.upload_vault_with_share_key(container, std::nullopt);
    if (!revision) return std::unexpected(revision.error());
    models::EncryptedVaultContainer uploaded = container;
    uploaded.server_revision = *revision;
    return uploaded;
}

std::expected<HydratedAccount, std::string> login_and_hydrate(LoginAndHydrateRequest request) {
    if (auto valid = secret_key::validate_secret_key(request.secret_key.view()); !valid) {
        return std::unexpected(valid.error());
    }
    const std::string_view email = request.email;
    const std::string_view password = request.password.view();
    const std::string_view secret_key = request.secret_key.view();

    auto client = api::ApiClient::new_(request.server_url);
    auto login = client.srp_login(email, password, secret_key, request.device_id, request.device_name);
    if (!login) return std::unexpected(login.error());

    // A local container whose wrapping no longer opens with these credentials
    // may still hold this account's key: a password changed on another device
    // rewraps the key there and leaves it as it was. The cloud copy's wrapping
    // then opens it, and its edits are merged like any others. A container that
    // neither opens (another account's file) is not used at all. One that opens
    // is still checked against the signed-in account below.
    std::optional<secret::SecretBytes> local_key;
    std::optional<RemoteAccount> remote;
    if (request.local_container) {
        auto unlocked = account::unlock_account_key(email, password, secret_key, *request.local_container);
        if (unlocked) local_key = std::move(*unlocked);
    }
    if (!local_key) {
        auto hydrated_remote = hydrate_remote_only(client, email, password, secret_key);
        if (!hydrated_remote) return std::unexpected(hydrated_remote.error());
        remote = std::move(*hydrated_remote);
        const models::EncryptedVaultContainer* local =
            request.local_container ? &*request.local_container : nullptr;
        if (local && local->account_id == remote->container.account_id && !local->ciphertext.empty() &&
            crypto::decrypt_vault(local->ciphertext, local->nonce, remote->account_key.span())) {
            local_key = std::move(remote->account_key);
            remote.reset();
        }
    }

    models::EncryptedVaultContainer container;
    models::Vault vault;
    secret::SecretBytes account_key;
    bool local_merged = false;
    if (remote) {
        container = std::move(remote->container);
        vault = std::move(remote->vault);
        account_key = std::move(remote->account_key);
    } else {
        const models::EncryptedVaultContainer& local = *request.local_container;
        models::Vault local_vault;
        if (local.ciphertext.empty()) {
            local_vault = models::new_cloud_account_vault();
        } else {
            auto decrypted = crypto::decrypt_vault(local.ciphertext, local.nonce, local_key->span());
            if (!decrypted) return std::unexpected(decrypted.error());
            local_vault = std::move(*decrypted).normalized();
        }
        SameAccountTransport same_account(client, local.account_id);
        auto pulled =
            sync::pull_and_merge_with_status(same_account, std::move(local_vault), local_key->span());
        if (!pulled) return std::unexpected(pulled.error());
        if (pulled->has_local_contributions) {
            auto pushed = sync::push_vault(client, pulled->vault, pulled->container, local_key->span());
            if (!pushed) return std::unexpected(pushed.error());
            container = std::move(pushed->container);
            vault = std::move(pushed->vault);
        } else {
            container = std::move(pulled->container);
            vault = std::move(pulled->vault);
        }
        account_key = std::move(*local_key);
        local_merged = true;
    }

    HydratedAccount account =
        hydrated(std::move(request.email), std::move(request.server_url), std::move(request.secret_key),
                 std::move(request.device_id), std::move(*login), std::move(container), std::move(vault),
                 std::move(account_key));
    account.local_merged = local_merged;
    return account;
}

std::expected<HydratedAccount, std::string> register_cloud_account(RegisterCloudAccountRequest request) {
    const std::string_view email = request.email;
    const std::string_view password = request.password.view();
    const std::string_view secret_key = request.secret_key.view();

    if (auto strong = policy::validate_master_password(password); !strong) {
        return std::unexpected(strong.error().to_string());
    }
    if (auto valid = secret_key::validate_secret_key(secret_key); !valid)
        return std::unexpected(valid.error());

    auto created = account::create_cloud_container(email, password, secret_key);
    if (!created) return std::unexpected(created.error());
    models::EncryptedVaultContainer container = std::move(created->container);
    models::Vault vault = std::move(created->vault);
    secret::SecretBytes account_key = std::move(created->account_key);

    if (request.recovery_kit) {
        std::optional<std::string_view> kept_password;
        if (*request.recovery_kit) kept_password = password;
        vault.entries.push_back(
            models::recovery_kit_entry(email, secret_key, request.server_url, kept_password));
        if (auto sealed = reseal(container, vault, account_key.span()); !sealed) {
            return std::unexpected(sealed.error());
        }
    }

    const std::vector<std::uint8_t> srp_salt = account::generate_srp_salt();
    auto verifier = srp_auth::compute_verifier_versioned(email, password, secret_key, srp_salt, 2);
    if (!verifier) return std::unexpected(verifier.error());

    api::RegisterRequest registration;
    registration.email = request.email;
    registration.account_id = container.account_id;
    registration.muk_salt = container.muk_salt;
    registration.kdf_params = container.kdf_params;
    registration.srp_salt = crypto::base64_encode(srp_salt);
    registration.srp_verifier = std::move(*verifier);
    registration.srp_version = 2;
    registration.wrapped_account_key = container.wrapped_account_key;
    registration.wrap_nonce = container.wrap_nonce;
    registration.device_id = request.device_id;
    registration.device_name = request.device_name;

    bool account_created = true;
    {
        auto registrar = api::ApiClient::new_(request.server_url);
        if (auto registered = registrar.register_(registration); !registered) {
            // An earlier attempt may have created the account before failing later on.
            if (!account_already_exists(registered.error())) return std::unexpected(registered.error());
            account_created = false;
        }
    }

    auto client = api::ApiClient::new_(request.server_url);
    auto login = client.srp_login(email, password, secret_key, request.device_id, request.device_name);
    if (!login) return std::unexpected(auto_login_failed_text(login.error()));

    if (account_created && !login->vault_provisioned) {
        auto uploaded = upload_initial_vault(client, container);
        if (!uploaded) return std::unexpected(uploaded.error());
        container = std::move(*uploaded);
    } else {
        auto remote = hydrate_remote_only(client, email, password, secret_key);
        if (!remote) return std::unexpected(remote.error());
        if (!remote->container.ciphertext.empty()) {
            // The cloud copy wins; what was made here is dropped.
            container = std::move(remote->container);
            vault = std::move(remote->vault);
            account_key = std::move(remote->account_key);
        } else {
            // The account has no vault yet: give it this one, under its own key.
            models::EncryptedVaultContainer first = std::move(remote->container);
            if (auto sealed = reseal(first, vault, remote->account_key.span()); !sealed) {
                return std::unexpected(sealed.error());
            }
            auto uploaded = upload_initial_vault(client, first);
            if (uploaded) {
                container = std::move(*uploaded);
                account_key = std::move(remote->account_key);
            } else if (sync::is_sync_conflict(uploaded.error())) {
                // Another device got there first: take what it stored.
                auto again = hydrate_remote_only(client, email, password, secret_key);
                if (!again) return std::unexpected(again.error());
                container = std::move(again->container);
                vault = std::move(again->vault);
                account_key = std::move(again->account_key);
            } else {
                return std::unexpected(uploaded.error());
            }
        }
    }

    return hydrated(std::move(request.email), std::move(request.server_url), std::move(request.secret_key),
                    std::move(request.device_id), std::move(*login), std::move(container), std::move(vault),
                    std::move(account_key));
}

}  // namespace kelvo_core::account_flow
