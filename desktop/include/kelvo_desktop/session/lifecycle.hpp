#pragma once
// The user-facing ways into the session: the cloud unlock, sign-in, registration, sign-in with
// sync, the bridge's unlock, and the local-only unlock, vault creation and device readiness.
//
// Each entry fixes the order in which the pieces of the session run: Secret Key resolution,
// `open::open_vault` (key derivation beside the authentication thread), the events to the windows
// and the first sync. Key derivation and network requests never run under the session lock; the
// entries that do cloud work first and install afterwards compare what they captured (generation
// counters, path, e-mail, server URL) before installing anything.
//
// The session's Secret Key is only ever set for the session's own account (or when it has none),
// and only once an unlock has succeeded; a vault is never installed under another account's cloud
// session: an entry for another e-mail signs the old session out first.

#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/open.hpp"

namespace kelvo_desktop::vault_session::lifecycle {

inline constexpr std::string_view kEventVaultUnlocked = "vault-unlocked";

// The e-mail input of the key derivation of a vault that lives only on this device; the same on
// every installation, so such a vault opens anywhere with `unlock_vault_cmd` and this text.
inline constexpr std::string_view kLocalPlaceholderAccount = "local-vault@kelvovault.local";

inline constexpr std::string_view kErrRegistrationChanged =
    "Session changed while registration was in flight";
inline constexpr std::string_view kErrLoginAndSyncChanged =
    "Session changed while login and sync was in flight";
inline constexpr std::string_view kErrBridgeNotSignedIn = "desktop is not signed in";
inline constexpr std::string_view kErrBridgeNoServerUrl = "desktop cloud session is missing server url";
inline constexpr std::string_view kErrSecretKeyRequiredToUnlock = "Secret Key required to unlock";

// ---- The first sync after an unlock ------------------------------------------------------------

#ifdef KELVO_TEST_BUILD
// Test builds only: replaces the first sync after an unlock (`sync::trigger_post_unlock_sync`);
// null restores it.
using PostUnlockSyncTrigger = std::function<void(const CommandContext&)>;
void set_post_unlock_sync_trigger_for_testing(PostUnlockSyncTrigger trigger);
#endif

// Starts the first sync as the unlock's handoff says and gives back its vault at once: a local
// unlock with fresh authentication syncs now; one that started an authentication thread syncs once
// that thread has succeeded (on a waiting thread); a vault pulled from the cloud starts none.
kelvo_core::models::Vault finish_local_unlock(const CommandContext& ctx, open::LocalUnlockResult result);

// ---- Entries ---------------------------------------------------------------------------------------

// The cloud unlock: Secret Key from the device (or the session's copy for this account), the vault
// opened (a missing local file is pulled from the cloud), "vault-unlocked", the first sync.
std::expected<kelvo_core::models::Vault, std::string> unlock(const CommandContext& ctx,
                                                             std::string_view email,
                                                             std::string_view password,
                                                             std::string_view server_url,
                                                             const std::optional<std::string>& vault_path);

// The same unlock for a caller that answers from the session's vault: no copy of it comes back.
std::expected<void, std::string> unlock_in_session(const CommandContext& ctx, std::string_view email,
                                                   std::string_view password, std::string_view server_url,
                                                   const std::optional<std::string>& vault_path);

// SRP sign-in alone: opens no vault, emits nothing, starts no sync.
std::expected<void, std::string> login(const CommandContext& ctx, std::string_view email,
                                       std::string_view password, std::optional<std::string_view> secret_key,
                                       std::string_view server_url);

// Creates the cloud account with its first vault, saves it as the local file and installs it.
// Refuses before any request when a file already stands at the vault path. Answers `secret_key`
// exactly as given.
std::expected<std::string, std::string> register_(const CommandContext& ctx, std::string_view email,
                                                  std::string_view password, std::string_view secret_key,
                                                  std::string_view server_url,
                                                  const std::optional<std::string>& vault_path,
                                                  bool save_recovery_kit, bool include_master_password);

// A fresh sign-in that pulls the cloud vault, merges the local file into it, keeps the old local
// file as a backup, saves and installs the result; then "vault-unlocked" and the first sync.
std::expected<kelvo_core::models::Vault, std::string> login_and_sync(
    const CommandContext& ctx, std::string_view email, std::string_view password,
    std::optional<std::string_view> secret_key, std::string_view server_url,
    const std::optional<std::string>& vault_path);

// The bridge's unlock with the master password alone, for the account the desktop is signed in
// to. `ctx.events` null means no application handle: no event and no sync, and the authentication
// thread is waited for (its failure is the result). Answers the account's e-mail.
std::expected<std::string, std::string> unlock_bridge(const CommandContext& ctx, std::string_view password);

// Opens the local vault file at `path` with the master password and the given Secret Key (used as
// it is, even blank), or else the one stored for `email`. Purely local: no event, no sync, nothing
// written to the secret store. A session of another account is signed out first.
std::expected<kelvo_core::models::Vault, std::string> unlock_local(const CommandContext& ctx,
                                                                   std::string_view path,
                                                                   std::string_view email,
                                                                   std::string_view password,
                                                                   std::optional<std::string_view> given_key);

// Creates a local-only vault at `path` and installs it. Never overwrites an existing file.
std::expected<void, std::string> initialize_local(const CommandContext& ctx, std::string_view path,
                                                  std::string_view password, std::string_view secret_key);

// A Secret Key for `email` is stored on the device or held by its session; false for a blank e-mail.
std::expected<bool, std::string> is_device_ready(const CommandContext& ctx, std::string_view email);

}  // namespace kelvo_desktop::vault_session::lifecycle

namespace kelvo_desktop::bridge {

// The fields the session reads of the bridge's request to save a captured login.
struct SaveEntryRequest {
    std::string name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> url;
};

}  // namespace kelvo_desktop::bridge

namespace kelvo_desktop::vault_session::lifecycle {

// The foreground sync. With a master password the vault is first opened as an unlock opens it
// (`force` lets a missing local file be pulled from the cloud). Without one, a session that is
// unlocked on `vault_path` for `email` at `server_url` is synced as it stands; any other session
// gets "Master password required". A non-blank `secret_key` that opened the vault is stored for
// `email` and kept in the session, as a sign-in keeps it. Answers the session's vault after it.
std::expected<kelvo_core::models::Vault, std::string> sync(const CommandContext& ctx, std::string_view email,
                                                           std::optional<std::string_view> password,
                                                           std::optional<std::string_view> secret_key,
                                                           std::string_view server_url,
                                                           const std::filesystem::path& vault_path,
                                                           bool force);

// `sync` with its result left in the session (no copy of the vault).
std::expected<void, std::string> sync_in_session(const CommandContext& ctx, std::string_view email,
                                                 std::optional<std::string_view> password,
                                                 std::optional<std::string_view> secret_key,
                                                 std::string_view server_url,
                                                 const std::filesystem::path& vault_path, bool force);

// `sync_in_session` of the vault at `path` (blank or absent: the session's vault, else the
// default path).
std::expected<void, std::string> sync_selected_vault(const CommandContext& ctx, std::string_view email,
                                                     std::optional<std::string_view> password,
                                                     std::optional<std::string_view> secret_key,
                                                     std::string_view server_url,
                                                     const std::optional<std::string>& path, bool force);

// The bridge's save: commits a new login entry at once, then pushes it (best effort). Answers the
// new entry's id. `ctx.events` null: no application handle, so no follow-up push is scheduled.
std::expected<std::string, std::string> save_entry(const CommandContext& ctx,
                                                   const bridge::SaveEntryRequest& request);

}  // namespace kelvo_desktop::vault_session::lifecycle
