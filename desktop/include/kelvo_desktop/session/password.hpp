#pragma once
// The master-password change of the unlocked account. The account key stays: it is wrapped
// again under a key derived from the new password (old salt and costs), the vault is sealed
// again under it, and the cloud service gets the new wrapping, vault and SRP verifier in one
// request after a step-up proof with the current password. Then the local file and the session
// take the new container.
//
// The session lock is held only to copy the session at the start, to install the new access
// token and to install the result; key derivation, requests and file saves run without it. A
// local edit committed meanwhile is found by the file's compare-and-swap and kept; a lock,
// sign-out or re-unlock meanwhile is found by `plaintext_generation` and the vault path. The
// cloud-sync lock is not taken.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::vault_session::password {

// ---- Messages --------------------------------------------------------------------------------

inline constexpr std::string_view kErrVaultLocked = "Vault locked";
inline constexpr std::string_view kErrNoContainer = "No container";
inline constexpr std::string_view kErrSecretKeyRequired = "Secret Key required";
inline constexpr std::string_view kErrStatusUnknownPrefix =
    "Password update status unknown; unable to revalidate: ";
inline constexpr std::string_view kErrStatusUnknownAfterRetryPrefix =
    "Password update status unknown after retry; unable to revalidate: ";
inline constexpr std::string_view kErrResultUnknownAfterRetryPrefix =
    "Password update result unknown after retry: ";
inline constexpr std::string_view kErrMissingAccessToken = "Missing access token after password change";
// Once the service holds the new password, these tell the user that device and service differ.
inline constexpr std::string_view kErrLocalNeedsRecoveryPrefix =
    "Password changed on server, but local vault needs recovery: ";
inline constexpr std::string_view kErrOtherAccountAtPath =
    "Password changed on server, but a different local account now occupies this path; restore this device "
    "before continuing.";
inline constexpr std::string_view kErrLatestLocalUnreadable =
    "Password changed on server, but the latest local vault cannot be opened with this Account Key; restore "
    "this device before continuing.";
inline constexpr std::string_view kErrLocalKeptChanging =
    "Password changed on server, but the local vault kept changing; lock and unlock to recover its latest "
    "edits.";
inline constexpr std::string_view kErrSessionChanged =
    "Password changed on server, but this vault session changed; unlock again to load the latest local "
    "vault.";

// Saves tried against a file that keeps changing under a local edit.
inline constexpr int kPersistAttempts = 3;

// ---- Pieces ------------------------------------------------------------------------------------

// A change the cloud service accepted.
struct AcceptedChange {
    std::uint64_t revision = 0;
    kelvo_core::secret::SecretString access_token;
    // Absent when the change was confirmed by download: the reply that carried the new pair was
    // lost, and the service keeps only the access token the change was sent with.
    std::optional<kelvo_core::secret::SecretString> refresh_token;
};

// Step-up with the current password, then the update. An outcome lost on the way ("result
// unknown", "response unknown") is settled by downloading the cloud vault: when it holds
// `new_container`'s nonce, ciphertext, wrapped key and wrap nonce the change was applied and is
// finished with the client's own access token; otherwise step-up and update run once more.
// Every other failure comes back unchanged.
std::expected<AcceptedChange, std::string> commit_password_change_with_revalidation(
    kelvo_core::api::ApiClient& client, std::string_view email, std::string_view current_password,
    std::string_view secret_key, kelvo_core::api::UpdatePasswordRequest request,
    const kelvo_core::models::EncryptedVaultContainer& new_container);

// What the vault file holds after the change.
struct PersistedChange {
    kelvo_core::models::EncryptedVaultContainer container;
    kelvo_core::models::Vault vault;
    // The file holds a local edit the cloud service has not seen.
    bool pending = false;
};

// Saves `new_container` over `old_container` (compare-and-swap). When a local edit changed the
// file meanwhile, the file's own vault (the edit) is kept under the new key wrapping and counts
// as pending. `sync_pending` is the sync intent of the plain save: true keeps an earlier
// unpushed change pending (the change did not reach the cloud service).
std::expected<PersistedChange, std::string> persist_password_change_preserving_local_edit(
    const std::filesystem::path& vault_path, const kelvo_core::models::EncryptedVaultContainer& old_container,
    const kelvo_core::models::EncryptedVaultContainer& new_container,
    std::span<const std::uint8_t> account_key, const kelvo_core::models::Vault& vault,
    bool sync_pending = false);

#ifdef KELVO_TEST_BUILD
// Test builds only: replaces the debounced push (`sync::schedule_debounced_push`) that follows a
// change whose file keeps a pending local edit; null restores it.
using PushScheduler = std::function<void(const CommandContext&)>;
void set_debounced_push_scheduler_for_testing(PushScheduler scheduler);
#endif

// ---- The operation -------------------------------------------------------------------------------

// Changes the master password of the unlocked session's account. A session without an access
// token or server URL changes it in the local file only. A missing or blank `secret_key` is read
// from the device. Emits no event.
std::expected<void, std::string> change_master_password(const CommandContext& ctx, std::string_view email,
                                                        std::string_view current_password,
                                                        std::string_view new_password,
                                                        std::optional<std::string_view> secret_key,
                                                        std::string_view server_url);

}  // namespace kelvo_desktop::vault_session::password
