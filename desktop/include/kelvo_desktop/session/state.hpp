#pragma once
// The one vault session of the desktop process: its record, the mutex that
// guards it, the generation counters that stale-result guards compare, and the
// small helpers around the sync-pending marker and the choice of vault path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/poison_mutex.hpp"

namespace kelvo_desktop::vault_session::state {

inline constexpr std::string_view kSessionLockPoisoned = "Session lock poisoned";
inline constexpr std::string_view kSessionStateUnavailable = "Session state unavailable";

// A cloud sign-in counts as fresh while fewer than this many whole seconds have passed.
inline constexpr std::int64_t kFreshCloudAuthSeconds = 120;

// ---- Monotonic clock ---------------------------------------------------------------

using MonotonicClock = std::chrono::steady_clock;
using Instant = MonotonicClock::time_point;

// The process's monotonic clock.
Instant monotonic_now();
#ifdef KELVO_TEST_BUILD
// Test builds only: replaces the clock; `nullptr` restores the real one.
void set_monotonic_clock_for_testing(std::function<Instant()> source);
#endif

// Whole seconds from `since` to `now`, rounded down.
std::int64_t whole_seconds_between(Instant since, Instant now);

// ---- Counters and e-mail comparison --------------------------------------------------

// +1, staying at the largest value: counters are compared for equality only.
constexpr std::uint64_t saturating_increment(std::uint64_t v) noexcept {
    return v == UINT64_MAX ? v : v + 1;
}

// Unicode white space trimmed from both ends.
std::string_view trim_unicode_space(std::string_view s) noexcept;

// Same account: equal after trimming Unicode white space, ASCII letters without regard to case.
bool same_email(std::string_view a, std::string_view b) noexcept;

// ---- The record ------------------------------------------------------------------------

// The tokens of an approved pairing that a status question received: the service hands them out
// once, so they wait here (never shown to the page) for the take-over of that same pairing.
struct HeldPairing {
    std::string pairing_id;
    std::string server_url;
    kelvo_core::secret::SecretString pairing_secret;
    kelvo_core::secret::SecretString token;
    std::optional<kelvo_core::secret::SecretString> refresh_token;
    std::optional<std::string> device_id;
};

// The vault view's JSON text for one state of the vault, made once and shared by every answer
// that carries it (an answer still on its way keeps its copy alive). It is plaintext: the
// buffer wipes itself when the last holder lets it go.
struct UiVaultText {
    std::uint64_t vault_generation = 0;
    std::uint64_t plaintext_generation = 0;
    std::uint64_t auth_generation = 0;
    std::uint64_t local_edit_generation = 0;
    // The session's vault was already in its normalized form: the text answers it as it is too.
    bool source_normalized = false;
    std::shared_ptr<const kelvo_core::secret::SecretString> text;
};

struct SessionState {
    std::optional<std::filesystem::path> vault_path;
    std::optional<kelvo_core::models::EncryptedVaultContainer> container;
    std::optional<kelvo_core::secret::SecretBytes> account_key;
    std::optional<kelvo_core::models::Vault> vault;
    std::optional<std::string> access_token;
    std::optional<std::string> email;
    std::optional<std::string> server_url;
    std::optional<kelvo_core::secret::SecretString> secret_key;
    std::optional<Instant> last_activity;
    std::optional<std::uint64_t> remote_revision;
    std::optional<Instant> remote_revision_at;
    std::optional<Instant> last_cloud_auth;
    // Dropped by the take-over, by a lock and by the next pairing status that carries tokens.
    std::optional<HeldPairing> held_pairing;
    std::uint64_t local_edit_generation = 0;
    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    // Grows with every replacement of `vault`; the cached view text is valid for one value.
    std::uint64_t vault_generation = 0;
    std::optional<UiVaultText> ui_vault_text;
    bool sync_pending = false;

    // Account key and vault both present.
    bool is_unlocked() const noexcept { return account_key.has_value() && vault.has_value(); }
    // Access token, e-mail and server URL all present.
    bool has_cloud_session() const noexcept {
        return access_token.has_value() && email.has_value() && server_url.has_value();
    }

    // Replaces the decrypted vault: the cached view text of the old one goes.
    void set_vault(std::optional<kelvo_core::models::Vault> next);
    // The cached view text goes (its buffer is wiped once no answer holds it).
    void drop_ui_vault_text() noexcept;

    // Withdraws the decrypted vault: the key is wiped, vault, container,
    // activity, a held pairing and the cached view text go, `plaintext_generation`
    // grows. Runs on a locked session too.
    void lock_vault_only() noexcept;

    // Withdraws the cloud sign-in (tokens, account, Secret Key, revision cache)
    // after a lock; the counters are the callers'.
    void clear_cloud_fields() noexcept;

    void set_cloud_token(std::string token);
    void remember_cloud_session(std::string email, std::string server_url, std::string token);

    // Signed in as `email` (see `same_email`) with an authentication younger than 120 s.
    bool has_fresh_cloud_auth_for(std::string_view email) const;
    bool has_fresh_cloud_auth_for(std::string_view email, Instant now) const;
};

// ---- The shared handle ------------------------------------------------------------------

using SessionMutex = PoisonMutex<SessionState>;
using SessionGuard = SessionMutex::Guard;
using SharedSession = std::shared_ptr<SessionMutex>;

// A new session in its initial state: locked, signed out.
SharedSession make_shared_session();

// Releases the guard of a failed lock (the mark stays) and gives "Session lock poisoned".
std::string poisoned_session_error(SessionMutex::Poisoned poisoned);

// ---- Sync-pending marker and vault path ----------------------------------------------------

// The vault path with ".sync-pending" appended.
std::filesystem::path sync_pending_marker_path(const std::filesystem::path& vault_path);

// Writes "pending" to the marker, creating its directories; the operating system's text on failure.
std::expected<void, std::string> mark_sync_pending(const std::filesystem::path& vault_path);

// The flag, or anything at all standing at the marker path.
bool effective_sync_pending(bool flag, const std::filesystem::path& vault_path);

// The requested path unless absent or blank, else the session's, else the default vault path.
std::filesystem::path resolve_selected_vault_path(const std::optional<std::string>& requested,
                                                  const SessionState& session);

}  // namespace kelvo_desktop::vault_session::state
