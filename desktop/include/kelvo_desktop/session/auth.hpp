#pragma once
// Session-side pieces of cloud authentication.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_session::auth {

// Signs the session out and locks it when it belongs to `email` (trimmed,
// ASCII case-insensitive); otherwise changes nothing, not even the counters.
void clear_account_from_session(state::SessionState& session, std::string_view email) noexcept;

// Seals `vault` under the account key into a copy of `template_container`:
// fresh nonce and ciphertext, every other field kept. No key derivation.
std::expected<kelvo_core::models::EncryptedVaultContainer, std::string> encrypt_with_existing_params(
    const kelvo_core::models::Vault& vault,
    const kelvo_core::models::EncryptedVaultContainer& template_container,
    std::span<const std::uint8_t> account_key);

// ---- Cloud sign-in ---------------------------------------------------------------------

// The name every SRP sign-in of the desktop announces its device with.
inline constexpr std::string_view kDesktopDeviceName = "KelvoVault Desktop";

inline constexpr std::string_view kErrSessionInvalidatedBeforeAuth =
    "Sessao invalidada antes do inicio da autenticacao";
inline constexpr std::string_view kErrSessionInvalidatedDuringLogin =
    "Sessao invalidada durante o login (logout ou troca de conta). Tente novamente.";
inline constexpr std::string_view kErrRefreshReturnedNoToken = "Refresh returned no token";
inline constexpr std::string_view kErrNoSecretKeyOnDevice =
    "Este dispositivo ainda nao tem a Secret Key salva. Use \"Usar outra conta\" e entre com email, "
    "senha e Secret Key uma vez.";
// A password that still opens this device's vault file but that the service refuses: the master
// password was changed on another device, and only the new one signs in (and opens the file,
// through the cloud copy's key wrapping).
inline constexpr std::string_view kErrPasswordChangedElsewhere =
    "The master password was changed on another device. Unlock with the new master password: this "
    "device's changes are kept and synced.";
// The result of an authentication thread whose body ended by an exception.
inline constexpr std::string_view kErrAuthThreadPanicked = "Cloud auth thread panicked";
inline constexpr std::string_view kErrSpawnThread = "failed to spawn thread";
inline constexpr std::string_view kErrAuthThreadJoined = "Authentication thread already joined";

// One successful authentication.
struct AuthSuccess {
    // Only when an access token already held was tried: the cloud vault's revision it was answered with.
    std::optional<std::uint64_t> remote_revision;
    kelvo_core::secret::SecretString access_token;
    std::optional<kelvo_core::secret::SecretString> refresh_token;
};

// Makes sure the session holds a working cloud sign-in for `email` at `server_url`, cheapest way
// first: nothing when the session authenticated less than 120 s ago (unless `reuse_fresh` is
// false), then the stored refresh token, then the access token already held (session or device
// storage) tried against the service, then an SRP login. `force` goes straight to the SRP login. Network work
// runs without the session lock. The result is installed only while `auth_generation` is still the one
// captured at the start (or `expected_auth_generation`, which must already be current) and the
// session holds no other account; a result dropped for that reason is still a success.
std::expected<void, std::string> ensure_cloud_session_unlocked_at_generation(
    const state::SharedSession& session, const secrets::DeviceSecrets& secrets, std::string_view email,
    std::string_view master_password, std::string_view secret_key, std::string_view server_url, bool force,
    std::optional<std::uint64_t> expected_auth_generation, bool reuse_fresh = true);

// The authentication that runs beside a local unlock: one call of
// `ensure_cloud_session_unlocked_at_generation` (not forced) on a thread of its own, with its own
// copies of the credentials. `reuse_fresh` as there. Nothing
// cancels it; its result is collected by `join`, or dropped by `detach`. A body that ends by an exception
// leaves kErrAuthThreadPanicked as the result; a thread that cannot be started leaves kErrSpawnThread.
class AuthThread {
   public:
    using Result = std::expected<void, std::string>;

    static AuthThread start(state::SharedSession session,
                            std::shared_ptr<const secrets::DeviceSecrets> secrets, std::string_view email,
                            std::string_view master_password, std::string_view secret_key,
                            std::string_view server_url, std::uint64_t expected_auth_generation,
                            bool reuse_fresh = true);

    AuthThread() = default;
    AuthThread(AuthThread&&) noexcept = default;
    AuthThread& operator=(AuthThread&& other) noexcept;
    AuthThread(const AuthThread&) = delete;
    AuthThread& operator=(const AuthThread&) = delete;
    // Waits for a thread that was never joined; its result is dropped.
    ~AuthThread();

    // A thread was started (or failed to start) and its result not yet collected.
    bool pending() const noexcept { return result_ != nullptr; }

    // Waits for the thread and hands over its result, once.
    Result join();

    // Lets the thread run to its end on its own; its result is dropped. The body owns its copies
    // of the credentials and its share of the session, so nothing it uses goes away with the handle.
    void detach() noexcept;

   private:
    std::thread thread_;
    std::shared_ptr<Result> result_;
};

// The sign-in command's login: an SRP login, installed by `commit_srp_login` only when the
// session was neither signed out nor switched to another account meanwhile (else
// kErrSessionInvalidatedDuringLogin).
std::expected<void, std::string> srp_login_and_commit(
    const state::SharedSession& session, const secrets::DeviceSecrets& secrets, std::string_view email,
    std::string_view master_password, std::string_view secret_key, std::string_view server_url);

// Installs a login's result in the locked session (cloud fields, Secret Key, authentication
// instant) and stores the tokens and the Secret Key on the device. Store failures are ignored:
// it always succeeds. No counter changes and no revision is set.
void commit_srp_login(state::SessionState& session, const secrets::DeviceSecrets& secrets,
                      std::string_view email, std::string_view server_url, std::string_view access_token,
                      std::optional<std::string_view> refresh_token, std::string_view secret_key);

// Whether a sign-in failure is the service refusing the password itself (the SRP proof), as
// opposed to an unreachable service, an unknown account or a refused token.
bool is_password_refusal(std::string_view error);

// `error`, or kErrPasswordChangedElsewhere when the service refused the password while `local`
// (this device's vault file) still opens with it. Costs one key derivation, only on a refusal.
std::string explain_password_refusal(std::string error, std::string_view email,
                                     std::string_view master_password, std::string_view secret_key,
                                     const std::optional<kelvo_core::models::EncryptedVaultContainer>& local);

// The Secret Key for an unlock or sign-in of `email`: the requested one unless blank, else the
// one stored on the device, else the session's own (when the session is this account's; it is
// then stored), else kErrNoSecretKeyOnDevice. The caller reads the two session values.
std::expected<kelvo_core::secret::SecretString, std::string> resolve_secret_key_parts(
    const secrets::DeviceSecrets& secrets, std::string_view email, std::optional<std::string_view> requested,
    std::optional<std::string_view> session_email, std::optional<std::string_view> session_secret_key);

}  // namespace kelvo_desktop::vault_session::auth
