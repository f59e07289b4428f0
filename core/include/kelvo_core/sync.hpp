#pragma once
// Keeps the local vault and the cloud copy of one account in step: plan, pull
// and merge, push under the service's revision check with conflict retries.
// Plain functions over values: no state, no threads, no locks, no clock.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/api.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::sync {

// `VaultSyncTransport`, the two operations through which syncing reaches the
// cloud service, is declared in api.hpp beside `ApiClient`, its one implementation.

// A push whose container names another account than the cloud copy it would
// replace; nothing is uploaded.
inline constexpr std::string_view kAccountMismatch =
    "Account mismatch: the vault being pushed belongs to another account than the cloud copy; nothing was "
    "uploaded";

enum class SyncPlan { Idle, Pull, Push };

SyncPlan plan_sync(bool has_pending_local_changes, std::expected<bool, std::string> remote_changed);
bool should_skip_sync(bool has_pending_local_changes, std::expected<bool, std::string> remote_changed);
// True when the remote revision differs from the one the caller knows.
std::expected<bool, std::string> remote_changed(api::ApiClient& client, std::uint64_t known_revision);
bool is_sync_conflict(std::string_view error);

struct PullResult {
    models::EncryptedVaultContainer container;
    models::Vault vault;
    // The merged vault holds something only the local side had: it still has to be pushed.
    bool has_local_contributions = false;
};

struct PushResult {
    models::EncryptedVaultContainer container;  // its server_revision is the one the service returned
    models::Vault vault;
};

std::expected<PullResult, std::string> pull_and_merge_with_status(VaultSyncTransport& transport,
                                                                  models::Vault local,
                                                                  std::span<const std::uint8_t> account_key);

// Uploads the vault; a revision conflict is answered by download, merge and
// another upload, at most three uploads in all. A downloaded cloud copy that
// names another account than the template ends the push with kAccountMismatch.
std::expected<PushResult, std::string> sync_vault_with_cloud(
    VaultSyncTransport& transport, models::Vault vault,
    const models::EncryptedVaultContainer& template_container, std::span<const std::uint8_t> account_key);
// The same push through the client's own methods.
std::expected<PushResult, std::string> push_vault(api::ApiClient& client, const models::Vault& vault,
                                                  const models::EncryptedVaultContainer& template_container,
                                                  std::span<const std::uint8_t> account_key);

std::expected<models::Vault, std::string> merge_with_remote(models::Vault local,
                                                            const models::EncryptedVaultContainer& remote,
                                                            std::span<const std::uint8_t> account_key);
std::expected<models::EncryptedVaultContainer, std::string> encrypt_with_template(
    const models::Vault& vault, const models::EncryptedVaultContainer& template_container,
    std::span<const std::uint8_t> account_key);
std::expected<models::EncryptedVaultContainer, std::string> encrypt_outbound(
    const models::Vault& vault, const models::EncryptedVaultContainer& local,
    const models::EncryptedVaultContainer& remote, std::span<const std::uint8_t> account_key);

bool has_local_contributions(const models::Vault& local, const models::Vault& remote,
                             const models::Vault& merged);

}  // namespace kelvo_core::sync
