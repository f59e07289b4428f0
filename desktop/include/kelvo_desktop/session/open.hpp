#pragma once
// Turning credentials into an open vault in the session, and the copies of the
// local vault file: replacement by the cloud copy (after a backup), backup
// export and import, and the plain export of the encrypted file.
//
// `open_vault` is the one road from a typed master password to an unlocked
// session. It reads the container under the session lock, then derives the key
// and decrypts outside it while an authentication thread signs in to the cloud
// service beside it; without a local file it signs in first, downloads the
// cloud copy and writes it as the new local file. Nothing is installed unless
// `auth_generation` and `plaintext_generation` are still the captured ones, so
// a lock or sign-out during the unlock wins.
//
// Lock order: the session lock is always taken before the vault file's own
// advisory lock (inside the storage operations); the cloud-sync lock is never
// taken here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop::vault_session::open {

using Path = std::filesystem::path;
using SecretsHandle = std::shared_ptr<const secrets::DeviceSecrets>;

// ---- Messages (the front end matches several of them) -------------------------------------

inline constexpr std::string_view kErrMasterPasswordRequired = "Master password required";
// Marks a local vault that exists but cannot be opened although the credentials may be right;
// the front end strips it and offers the file export and the replacement from the cloud.
inline constexpr std::string_view kLocalVaultBlockedPrefix = "LOCAL_VAULT_BLOCKED:";
inline constexpr std::string_view kErrLocalVaultUnreadable =
    "Local vault file exists but could not be read or parsed";
inline constexpr std::string_view kErrNoLocalVaultNoPull = "No local vault and remote pull not requested";
inline constexpr std::string_view kErrSessionChangedBeforeRemote =
    "Session changed before remote unlock started";
inline constexpr std::string_view kErrCloudSessionExpired = "Cloud session expired; login again";
inline constexpr std::string_view kErrSessionChangedDuringUnlock =
    "Vault session changed while remote unlock was in flight";
inline constexpr std::string_view kErrSecretKeyRequired = "Secret Key required";
inline constexpr std::string_view kErrSessionChangedDuringReplacement =
    "Session changed while remote replacement was in flight";
inline constexpr std::string_view kErrDownloadRemotePrefix = "Failed to download remote vault: ";
inline constexpr std::string_view kErrNoFileToBackUp = "No local vault file to back up";
inline constexpr std::string_view kErrOpenForBackupPrefix = "Failed to open local vault for backup: ";
inline constexpr std::string_view kErrCreateBackupPrefix = "Failed to create local vault backup: ";
inline constexpr std::string_view kErrBackUpPrefix = "Failed to back up local vault: ";
inline constexpr std::string_view kErrNoUniqueBackupPath =
    "Failed to allocate a unique local vault backup path";
inline constexpr std::string_view kErrVaultIsLocked = "Vault is locked";
inline constexpr std::string_view kErrNoFileToExport = "No local vault file to export";
inline constexpr std::string_view kErrExportPrefix = "Failed to export vault: ";
// Follows kErrExportPrefix: copying a file onto itself would truncate it.
inline constexpr std::string_view kExportOntoSource = "the destination is the vault file itself";

// Attempts at a fresh backup name before giving up.
inline constexpr int kBackupNameAttempts = 8;

// ---- Values of one operation ---------------------------------------------------------------

// What `open_vault` takes from its arguments and, in its first locked step, from the session.
struct OpenCapture {
    std::string email;
    kelvo_core::secret::SecretString master_password;
    kelvo_core::secret::SecretString secret_key;  // resolved by `auth::resolve_secret_key_parts`
    std::string server_url;
    Path vault_path;
    // The session's own container (only when the session works on this same path), else the
    // container read from the vault file; absent when neither is there or the file did not load.
    std::optional<kelvo_core::models::EncryptedVaultContainer> container;
    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    bool pending = false;     // `state::effective_sync_pending` of the session's flag and the path
    bool fresh_auth = false;  // `has_fresh_cloud_auth_for(email)` at capture time
    bool has_token = false;   // the session held an access token at capture time
    bool copy_vault = true;   // the result carries a copy of the vault installed
};

// A copy of what the session holds when a remote pull starts; every field optional.
struct SeedSession {
    std::optional<kelvo_core::models::EncryptedVaultContainer> container;
    std::optional<kelvo_core::models::Vault> vault;
    std::optional<std::string> email;
    std::optional<kelvo_core::secret::SecretString> secret_key;
    std::optional<kelvo_core::secret::SecretBytes> key;  // the 32-byte account key
};

// An opened vault ready to be installed.
struct SyncSeed {
    kelvo_core::models::EncryptedVaultContainer container;
    kelvo_core::models::Vault vault;  // decrypted and normalized
    kelvo_core::secret::SecretBytes key;
    bool from_remote = false;  // downloaded from the cloud service by this operation
};

// How the first sync after an unlock starts.
struct SyncNow {};  // authentication is already fresh: sync at once
struct AwaitAuth {  // sync once the unlock's authentication thread has succeeded
    auth::AuthThread thread;

    AwaitAuth() = default;
    explicit AwaitAuth(auth::AuthThread t) noexcept : thread(std::move(t)) {}
    AwaitAuth(AwaitAuth&&) noexcept = default;
    AwaitAuth& operator=(AwaitAuth&& other) noexcept;
    // A thread nobody joined is released, never waited for: it runs to its end on its own and
    // its result is dropped by the session's generation guard.
    ~AwaitAuth();
};
struct NoSync {};
using CloudHandoff = std::variant<SyncNow, AwaitAuth, NoSync>;

// The successful result of `open_vault`.
struct LocalUnlockResult {
    CloudHandoff handoff;
    kelvo_core::models::Vault vault;  // as installed; empty when the caller asked for no copy
    bool from_remote = false;
};

// Called with the new access token (and refresh token, when one came) after a refresh.
using TokenHook = std::function<void(std::string_view token, std::optional<std::string_view> refresh_token)>;

// ---- The unlock road -------------------------------------------------------------------------

// Opens the vault for `email` and installs it in the session. `allow_remote_pull` lets an unlock
// without a local file sign in, download the cloud copy and write it as the local file.
// Credential failures ("Failed to unwrap account key", "Decryption failed (likely incorrect
// credentials)") come back unchanged; any other failure to open a local file that exists comes
// back behind kLocalVaultBlockedPrefix. The session's container is reused only when the session
// works on this same path. When the session belongs to another account (another e-mail), it is
// signed out first: a vault is never installed under another account's cloud session. With
// `copy_vault` false the result's vault is left empty: a caller that answers from the session
// spares copying megabytes.
std::expected<LocalUnlockResult, std::string> open_vault(const state::SharedSession& session,
                                                         const SecretsHandle& secrets, std::string_view email,
                                                         std::optional<std::string_view> master_password,
                                                         std::optional<std::string_view> secret_key,
                                                         std::string_view server_url, const Path& vault_path,
                                                         bool allow_remote_pull, bool copy_vault = true);

// The cloud-session check on the calling thread: forced (an SRP login at once) exactly when the
// session held neither a fresh authentication nor an access token at capture time.
std::expected<void, std::string> ensure_session_blocking(const OpenCapture& capture,
                                                         const state::SharedSession& session,
                                                         const SecretsHandle& secrets);

// Starts the authentication thread (not forced, expecting the captured `auth_generation`).
auth::AuthThread spawn_ensure_session(const OpenCapture& capture, const state::SharedSession& session,
                                      const SecretsHandle& secrets);

// Waits for the thread and hands over its result; a thread that ended abnormally gives
// auth::kErrAuthThreadPanicked.
std::expected<void, std::string> join_auth(auth::AuthThread& thread);

// Releases the thread without waiting for it: it runs to its end on its own, its result dropped.
void release_auth(auth::AuthThread thread) noexcept;

// The unlock without a local file: checks that the session did not change since the capture,
// downloads (one refresh on an authentication error), opens and installs the cloud copy.
std::expected<LocalUnlockResult, std::string> pull_remote_and_finish(const state::SharedSession& session,
                                                                     const SecretsHandle& secrets,
                                                                     const OpenCapture& capture);

// Opens the seed's container (a local one behind kLocalVaultBlockedPrefix on any failure, with the
// seed's key when it holds one) or else downloads the cloud container and opens that.
std::expected<SyncSeed, std::string> open_sync_seed(
    const secrets::DeviceSecrets& secrets, std::string_view email,
    std::optional<std::string_view> master_password, std::optional<std::string_view> secret_key,
    const SeedSession& seed, kelvo_core::api::ApiClient& client, const TokenHook& on_refreshed);

// Installs the seed when both generations are still the given ones (else
// kErrSessionChangedDuringUnlock); a seed from the cloud is first written as the local file, which
// must not exist yet. Sets `vault_path`, `container`, `account_key` (the old one wiped), `vault`,
// `email` (only when the session has none), `sync_pending` (= pending and not from the cloud) and
// `last_activity`. On failure the handoff's thread is released unjoined. The result carries the
// vault installed only with `copy_vault`.
std::expected<LocalUnlockResult, std::string> finish_unlock_from_seed_guarded(
    const state::SharedSession& session, const Path& vault_path, SyncSeed seed, bool pending,
    CloudHandoff handoff, std::optional<std::string_view> email, std::uint64_t expected_auth_generation,
    std::uint64_t expected_plaintext_generation, bool copy_vault = true);

// ---- File operations ---------------------------------------------------------------------------

// A byte-for-byte copy of the vault file beside it, "{stem}.backup-{pid}-{utc ns}-{sequence}.kelvo",
// created new (never over an existing file or through a link) with mode 0600 and flushed.
// Returns the backup's path.
std::expected<Path, std::string> backup_local_vault_file(const Path& vault_path);

// Replaces the local vault file with the cloud copy after signing in; the old file, when there is
// one, is first kept as a backup. Answers the backup's path, or nothing when there was no file.
// The session's vault, container and key are not changed.
std::expected<std::optional<std::string>, std::string> replace_local_vault_from_remote(
    const state::SharedSession& session, const SecretsHandle& secrets, std::string_view email,
    std::string_view master_password, std::string_view server_url, const std::optional<Path>& vault_path);

// Writes the session's container to a new file at `destination` (never over an existing one).
std::expected<void, std::string> export_backup(const state::SharedSession& session, const Path& destination);

// Opens a backup file with the account's credentials, writes it as the vault file at
// `destination` (which must not exist) and makes it the session's open vault, normalized, with the
// activity time set. A session of another account is signed out first. A file that does not open
// changes nothing.
std::expected<vault_ui::UiVault, std::string> import_backup(const state::SharedSession& session,
                                                            const secrets::DeviceSecrets& secrets,
                                                            const Path& backup_path, const Path& destination,
                                                            std::string_view email,
                                                            std::string_view master_password,
                                                            std::optional<std::string_view> secret_key);

// Copies the encrypted vault file (the default vault path when no source is given) to
// `destination`, replacing what is there through a temporary file and a rename (mode 0600, a link
// at the destination is replaced, not followed). Refuses a destination that is the source itself.
std::expected<void, std::string> export_local_encrypted_vault(const std::optional<Path>& source,
                                                              const Path& destination);

}  // namespace kelvo_desktop::vault_session::open
