/*
 * Holds what a session knows about its open vault and cloud sign-in, and decides what is wiped
 * when either ends. Generation counters step when the plaintext is dropped or replaced, so work
 * that copied the state earlier can tell that its result no longer belongs. SessionState does no
 * locking itself; callers reach it through the guard of SessionMutex. Beside it, a marker file
 * next to the session's own flag records edits not yet pushed.
 */
#include "kelvo_desktop/session/state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "kelvo_core/storage.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::vault_session::state {

namespace {

#ifdef KELVO_TEST_BUILD
std::mutex g_clock_mutex;
std::function<Instant()> g_clock;
#endif

}  // namespace

Instant monotonic_now() {
#ifdef KELVO_TEST_BUILD
    std::function<Instant()> source;
    {
        // Copied under the lock and called after its release, so the source may itself replace the
        // clock without a deadlock.
        std::lock_guard lock(g_clock_mutex);
        source = g_clock;
    }
    if (source) return source();
#endif
    return MonotonicClock::now();
}

#ifdef KELVO_TEST_BUILD
void set_monotonic_clock_for_testing(std::function<Instant()> source) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(source);
}
#endif

std::int64_t whole_seconds_between(Instant since, Instant now) {
    // Rounds down, also below zero: 299.9 seconds give 299, and a now half a second before since
    // gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(now - since).count();
}

std::string_view trim_unicode_space(std::string_view s) noexcept {
    return kelvo_core::text::trim_unicode_whitespace(s);
}

bool same_email(std::string_view a, std::string_view b) noexcept {
    // Equal normalized forms without building them: the comparison cannot fail.
    return kelvo_core::text::ascii_iequals(trim_unicode_space(a), trim_unicode_space(b));
}

// ---- SessionState -------------------------------------------------------------------------

void SessionState::set_vault(std::optional<kelvo_core::models::Vault> next) {
    // A sync that found nothing new installs the same document: its text still stands.
    if (next == vault) return;
    drop_ui_vault_text();
    // plaintext_generation stays as it is, so work under way still sees the same unlock after a
    // new document is installed.
    vault_generation = saturating_increment(vault_generation);
    vault = std::move(next);
}

void SessionState::drop_ui_vault_text() noexcept {
    ui_vault_text.reset();
}

// The sign-in, vault_path and sync_pending stay, so the vault can be unlocked and synced again.
// The step of plaintext_generation is what makes a running sync or password change refuse to
// install its result.
void SessionState::lock_vault_only() noexcept {
    plaintext_generation = saturating_increment(plaintext_generation);
    vault_generation = saturating_increment(vault_generation);
    drop_ui_vault_text();
    if (account_key) account_key->clear();  // wipes the bytes before they go
    account_key.reset();
    vault.reset();
    container.reset();
    last_activity.reset();
    held_pairing.reset();  // its buffers wipe themselves
}

// Does not touch the vault or the account key; logout calls lock_vault_only first for those.
void SessionState::clear_cloud_fields() noexcept {
    drop_ui_vault_text();
    access_token.reset();
    email.reset();
    server_url.reset();
    if (secret_key) secret_key->clear();
    secret_key.reset();
    remote_revision.reset();
    remote_revision_at.reset();
    last_cloud_auth.reset();
}

void SessionState::set_cloud_token(std::string token) {
    access_token = std::move(token);
}

void SessionState::remember_cloud_session(std::string email_value, std::string server_url_value,
                                          std::string token) {
    // last_cloud_auth is not set here, so remembering a sign-in does not by itself make it fresh.
    email = std::move(email_value);
    server_url = std::move(server_url_value);
    access_token = std::move(token);
}

bool SessionState::has_fresh_cloud_auth_for(std::string_view requested_email) const {
    return has_fresh_cloud_auth_for(requested_email, monotonic_now());
}

bool SessionState::has_fresh_cloud_auth_for(std::string_view requested_email, Instant now) const {
    if (!last_cloud_auth) return false;
    // The limit itself is already too old. If it were 300, 299.9 seconds would round down to 299
    // and pass, while 300.0 would fail.
    if (whole_seconds_between(*last_cloud_auth, now) > kFreshCloudAuthSeconds - 1) return false;
    if (!access_token || !email) return false;
    return same_email(*email, requested_email);
}

// ---- Shared handle ------------------------------------------------------------------------

SharedSession make_shared_session() {
    return std::make_shared<SessionMutex>();
}

std::string poisoned_session_error(SessionMutex::Poisoned poisoned) {
    // The error carries the guard, so the mutex is still held on arrival. It is released before
    // the text is returned.
    poisoned.guard().unlock();
    return std::string(kSessionLockPoisoned);
}

// ---- Marker and path ------------------------------------------------------------------------

std::filesystem::path sync_pending_marker_path(const std::filesystem::path& vault_path) {
    return kelvo_core::storage::sync_marker_path(vault_path);
}

std::expected<void, std::string> mark_sync_pending(const std::filesystem::path& vault_path) {
    const auto marker = sync_pending_marker_path(vault_path);
    if (marker.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(marker.parent_path(), ec);
        if (ec) return std::unexpected(ec.message());
    }
    // Non-blocking and without following a link: a named pipe at the marker path would otherwise
    // stall the sync thread forever, and a link would redirect the write. Only a regular file is
    // written; it is truncated only after that check.
    files::Fd fd(
        ::open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
    // A link at the marker path ends here with an error, and so does a named pipe that nobody
    // reads.
    if (!fd.ok()) return std::unexpected(files::os_error(errno));
    struct stat st{};
    // Asks about the open descriptor, not the path, so the file checked is the one written even if
    // the path is replaced in between.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(files::os_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(files::os_error(errno));
    if (!files::write_all(fd.get(), kelvo_core::storage::kSyncMarkerContent))
        return std::unexpected(files::os_error(errno));
    // Some write errors surface only on close, so its result counts too.
    if (const int err = fd.close(); err != 0) return std::unexpected(files::os_error(err));
    return {};
}

bool effective_sync_pending(bool flag, const std::filesystem::path& vault_path) {
    // The marker outlives the process, so an unpushed edit is still found when the flag in memory
    // is false. If stat fails for whatever reason, nothing counts as pending.
    if (flag) return true;
    // Anything whose metadata can be read counts, a directory included.
    struct stat st{};
    return ::stat(sync_pending_marker_path(vault_path).c_str(), &st) == 0;
}

std::filesystem::path resolve_selected_vault_path(const std::optional<std::string>& requested,
                                                  const SessionState& session) {
    // A blank request falls through to the session's path, then to the default. A path that is not
    // blank is used untrimmed.
    if (requested && !trim_unicode_space(*requested).empty()) return std::filesystem::path(*requested);
    if (session.vault_path) return *session.vault_path;
    return kelvo_core::storage::default_vault_path();
}

}  // namespace kelvo_desktop::vault_session::state
