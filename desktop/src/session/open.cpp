#include "kelvo_desktop/session/open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/session.hpp"

namespace kelvo_desktop::vault_session::open {

namespace {

namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;
using kelvo_core::api::ApiClient;
using kelvo_core::secret::SecretBytes;
using kelvo_core::secret::SecretString;
using Container = models::EncryptedVaultContainer;
using files::Fd;
using files::fsync_retry;
using files::os_error;
using files::sync_directory;

// Names tried for backups in this process; never reused, even across threads.
std::atomic<std::uint64_t> g_backup_sequence{0};

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<std::string> fail(std::string_view prefix, std::string_view detail) {
    std::string out(prefix);
    out += detail;
    return std::unexpected(std::move(out));
}

std::string blocked(std::string_view message) {
    std::string out(kLocalVaultBlockedPrefix);
    out += message;
    return out;
}

// ---- Files -----------------------------------------------------------------------------------

// Whether anything stands at the path (its metadata can be read, links followed).
bool metadata_readable(const Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

bool regular_file_at(const Path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Opens an existing file for reading without ever blocking (a named pipe would wait for a
// writer) and accepts only a regular file; the error is the operating system's text.
std::expected<Fd, std::string> open_regular_for_reading(const Path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Copies everything from the current offset of `in` to `out`: the kernel's copy first, a read
// and write loop where the file systems do not support it. 0 or the errno of the failure.
int copy_all(int in, int out) {
    bool kernel = true;
    for (;;) {
        if (kernel) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
            if (n > 0) continue;
            if (n == 0) return 0;
            if (errno == EINTR) continue;
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP &&
                errno != EPERM) {
                return errno;
            }
            kernel = false;  // nothing was copied by the failed call: go on by hand
        }
        char buf[65536];
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        if (!files::write_all(out, buf, static_cast<std::size_t>(n))) return errno;
    }
}

// The file's bytes, or nothing when it cannot be read as a regular file of sane size.
std::optional<std::string> read_raw_bytes(const Path& path) {
    auto fd = open_regular_for_reading(path);
    if (!fd) return std::nullopt;
    std::string out;
    struct stat st{};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > storage::kMaxVaultFileSize) return std::nullopt;
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        if (out.size() + static_cast<std::size_t>(n) > storage::kMaxVaultFileSize) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Creates the missing directories of `dir` owner-only; existing ones stay as they are.
std::expected<void, std::string> make_private_directories(const Path& dir) {
    auto made = files::make_private_dirs(dir);
    if (!made) return std::unexpected(os_error(made.error().error == EEXIST ? ENOTDIR : made.error().error));
    return {};
}

std::string backup_file_name(const Path& vault_path, std::uint64_t sequence) {
    std::string stem = vault_path.stem().native();
    // The stem goes into the name only when it is text.
    if (stem.empty() || !kelvo_core::text::is_valid_utf8(stem)) stem = "vault";
    // The system clock counts signed 64-bit nanoseconds here, so the value always fits.
    const std::int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    return stem + ".backup-" + std::to_string(::getpid()) + "-" + std::to_string(stamp) + "-" +
           std::to_string(sequence) + ".kelvo";
}

// ---- Session helpers -------------------------------------------------------------------------

bool same_account_bytes(const std::optional<std::string>& held, std::string_view wanted) {
    return held.has_value() && *held == wanted;
}

// The session works on `path` or on no path yet.
bool path_absent_or_equal(const state::SessionState& s, const Path& path) {
    return !s.vault_path || *s.vault_path == path;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

std::optional<std::string_view> view_of(const std::optional<SecretString>& text) {
    if (!text) return std::nullopt;
    return text->view();
}

bool has_text(const std::optional<SecretString>& text) {
    return text.has_value() && !text->empty();
}

// A vault is never installed under another account's cloud session: signs the session out when
// it belongs to an e-mail other than `email`.
void sign_out_other_account(state::SessionState& s, std::string_view email) {
    if (s.email && !state::same_email(*s.email, email)) (void)vault_session::logout(s);
}

// The container of `path` when the session holds that file's container, else read from the
// file (absent when there is no file or it does not load).
std::optional<Container> container_for(const state::SessionState& s, const Path& path) {
    if (s.container && s.vault_path && *s.vault_path == path) return s.container;
    if (!metadata_readable(path)) return std::nullopt;
    auto loaded = storage::load_local_vault(path);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
}

// Downloads the cloud container; one refresh and one more download after an authentication
// failure when the client holds a refresh token.
std::expected<Container, std::string> download_with_refresh(ApiClient& client,
                                                            const TokenHook& on_refreshed) {
    auto downloaded = client.download_vault();
    if (downloaded || !kelvo_core::api::is_auth_error(downloaded) || !client.refresh_token()) {
        return downloaded;
    }
    if (auto refreshed = client.refresh_access_token(); !refreshed) return std::unexpected(refreshed.error());
    if (on_refreshed) {
        std::optional<std::string_view> refresh;
        if (client.refresh_token()) refresh = client.refresh_token()->view();
        on_refreshed(client.token() ? client.token()->view() : std::string_view(), refresh);
    }
    return client.download_vault();
}

// The client for a download: the session's token and the refresh token stored for the account.
ApiClient cloud_client(const secrets::DeviceSecrets& secrets, std::string_view server_url,
                       std::string_view email, std::string_view token) {
    ApiClient client = ApiClient::new_(server_url);
    client.set_token(token);
    if (auto stored = secrets.load_refresh_token(email); stored && has_text(*stored)) {
        client.set_refresh_token((*stored)->view());
    }
    return client;
}

// Stores refreshed tokens and hands the session the new access token, when `still_current` holds
// for the locked session.
template <class Check>
TokenHook token_hook(state::SharedSession session, SecretsHandle secrets, std::string email,
                     Check still_current) {
    return [session = std::move(session), secrets = std::move(secrets), email = std::move(email),
            still_current = std::move(still_current)](std::string_view token,
                                                      std::optional<std::string_view> refresh) {
        auto locked = session->lock();
        if (!locked) return;
        state::SessionState& s = **locked;
        if (!still_current(s)) return;
        (void)secrets->store_session_token(email, token);
        if (refresh) (void)secrets->store_refresh_token(email, *refresh);
        s.set_cloud_token(std::string(token));
    };
}

// Opens one container: the given key, or the key derived from the credentials.
std::expected<SyncSeed, std::string> open_container(const secrets::DeviceSecrets& secrets,
                                                    std::string_view email,
                                                    std::optional<std::string_view> master_password,
                                                    std::optional<std::string_view> secret_key,
                                                    const SeedSession& seed, Container container,
                                                    bool remote) {
    SecretBytes key;
    if (seed.key && !remote) {
        key = *seed.key;
    } else {
        if (!master_password) return fail(kErrMasterPasswordRequired);
        auto resolved = auth::resolve_secret_key_parts(secrets, email, secret_key, view_of(seed.email),
                                                       view_of(seed.secret_key));
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        auto unlocked =
            kelvo_core::account::unlock_account_key(email, *master_password, resolved->view(), container);
        if (!unlocked) return std::unexpected(std::move(unlocked.error()));
        key = std::move(*unlocked);
    }
    auto vault = kelvo_core::crypto::decrypt_vault(container.ciphertext, container.nonce, key.span());
    if (!vault) return std::unexpected(std::move(vault.error()));
    return SyncSeed{std::move(container), std::move(*vault).normalized(), std::move(key), remote};
}

// Derives the account key (seconds of Argon2id on its own threads) while this thread decodes the
// multi-megabyte ciphertext, then decrypts in place and parses. A key failure is reported before
// a decoding failure, as if the two ran one after the other.
std::expected<std::pair<models::Vault, SecretBytes>, std::string> derive_and_decrypt(
    const OpenCapture& capture, const Container& container) {
    std::expected<SecretBytes, std::string> key = std::unexpected(std::string());
    auto derive = [&]() noexcept {
        try {
            key = kelvo_core::account::unlock_account_key(capture.email, capture.master_password.view(),
                                                          capture.secret_key.view(), container);
        } catch (const std::exception& e) {
            key = std::unexpected(std::string(e.what()));
        }
    };
    std::expected<kelvo_core::crypto::SealedVault, std::string> sealed = std::unexpected(std::string());
    {
        std::jthread deriving;
        try {
            deriving = std::jthread(derive);
        } catch (const std::system_error&) {
            derive();  // no thread to be had: one after the other
        }
        sealed = kelvo_core::crypto::decode_sealed_vault(container.ciphertext, container.nonce);
    }
    if (!key) return std::unexpected(std::move(key.error()));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    auto vault = kelvo_core::crypto::open_sealed_vault(std::move(*sealed), key->span());
    if (!vault) return std::unexpected(std::move(vault.error()));
    // decrypt_vault's result is normalized already.
    return std::pair<models::Vault, SecretBytes>(std::move(*vault), std::move(*key));
}

bool is_unwrap_failure(std::string_view message) {
    return message.find(kelvo_core::crypto::kUnwrapAccountKeyFailed) != std::string_view::npos;
}

bool is_credential_failure(std::string_view message) {
    return message.find(kelvo_core::crypto::kUnwrapAccountKeyFailed) != std::string_view::npos ||
           message.find(kelvo_core::crypto::kVaultDecryptionFailed) != std::string_view::npos;
}

}  // namespace

// ---- Handoff ---------------------------------------------------------------------------------

AwaitAuth& AwaitAuth::operator=(AwaitAuth&& other) noexcept {
    if (this != &other) {
        release_auth(std::move(thread));
        thread = std::move(other.thread);
    }
    return *this;
}

AwaitAuth::~AwaitAuth() {
    release_auth(std::move(thread));
}

void release_auth(auth::AuthThread thread) noexcept {
    thread.detach();
}

std::expected<void, std::string> join_auth(auth::AuthThread& thread) {
    return thread.join();
}

// ---- The unlock road -------------------------------------------------------------------------

std::expected<void, std::string> ensure_session_blocking(const OpenCapture& capture,
                                                         const state::SharedSession& session,
                                                         const SecretsHandle& secrets) {
    const bool force = !capture.fresh_auth && !capture.has_token;
    return auth::ensure_cloud_session_unlocked_at_generation(
        session, *secrets, capture.email, capture.master_password.view(), capture.secret_key.view(),
        capture.server_url, force, std::nullopt);
}

auth::AuthThread spawn_ensure_session(const OpenCapture& capture, const state::SharedSession& session,
                                      const SecretsHandle& secrets) {
    // A recent sign-in is not taken on trust beside an unlock: a password changed on another
    // device ends this device's sign-in, and the unlock is where that must come to light. The held
    // tokens are tried first; the SRP login with the password typed follows when they fail.
    return auth::AuthThread::start(session, secrets, capture.email, capture.master_password.view(),
                                   capture.secret_key.view(), capture.server_url, capture.auth_generation,
                                   /*reuse_fresh=*/false);
}

namespace {

// A password changed on another device rewraps the account key there; the key itself and the
// local ciphertext stay valid, only the wrapping in this device's file is stale. Once the service
// has taken this password, the cloud copy's wrapping opens the local file: the file is rewrapped
// in place (same ciphertext, so an unpushed edit is never out of reach) and unlocked, and the
// sync that follows merges and pushes what was pending. Nothing when the cloud copy does not open
// this file with this password: the caller reports the local failure as it stands.
std::expected<std::optional<LocalUnlockResult>, std::string> open_through_cloud_wrapping(
    const state::SharedSession& session, const SecretsHandle& secrets, const OpenCapture& capture,
    const Container& local, std::optional<auth::AuthThread> thread) {
    using Outcome = std::optional<LocalUnlockResult>;
    bool may_sign_in = true;
    if (thread) {
        auto joined = join_auth(*thread);
        // The service refused this password itself: it is no better than for the file.
        if (!joined && auth::is_password_refusal(joined.error())) return Outcome();
        may_sign_in = !joined;
    }
    const auto current = [&capture](const state::SessionState& s) {
        return s.auth_generation == capture.auth_generation &&
               s.plaintext_generation == capture.plaintext_generation &&
               same_account_bytes(s.email, capture.email) &&
               same_account_bytes(s.server_url, capture.server_url) &&
               path_absent_or_equal(s, capture.vault_path);
    };
    const auto download = [&]() -> std::expected<Container, std::string> {
        std::string token;
        {
            auto locked = session->lock();
            if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
            if (!current(**locked)) return fail(kErrSessionChangedBeforeRemote);
            if (!(*locked)->access_token) return fail(kErrCloudSessionExpired);
            token = *(*locked)->access_token;
        }
        ApiClient client = cloud_client(*secrets, capture.server_url, capture.email, token);
        return download_with_refresh(client, token_hook(session, secrets, capture.email, current));
    };
    auto remote = download();
    if (!remote && may_sign_in) {
        // The tokens held here may have ended with the old password; this one signs in afresh.
        if (!auth::ensure_cloud_session_unlocked_at_generation(
                session, *secrets, capture.email, capture.master_password.view(), capture.secret_key.view(),
                capture.server_url, true, capture.auth_generation)) {
            return Outcome();
        }
        remote = download();
    }
    // The same wrapping as the file's: the password is simply not this account's.
    if (!remote || remote->account_id != local.account_id ||
        remote->wrapped_account_key == local.wrapped_account_key) {
        return Outcome();
    }
    auto key = kelvo_core::account::unlock_account_key(capture.email, capture.master_password.view(),
                                                       capture.secret_key.view(), *remote);
    if (!key) return Outcome();
    auto vault = kelvo_core::crypto::decrypt_vault(local.ciphertext, local.nonce, key->span());
    if (!vault) return Outcome();

    Container rewrapped = local;
    rewrapped.muk_salt = remote->muk_salt;
    rewrapped.kdf_params = remote->kdf_params;
    rewrapped.wrapped_account_key = remote->wrapped_account_key;
    rewrapped.wrap_nonce = remote->wrap_nonce;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        const state::SessionState& s = **locked;
        if (s.auth_generation != capture.auth_generation ||
            s.plaintext_generation != capture.plaintext_generation) {
            return fail(kErrSessionChangedDuringUnlock);
        }
        // Compare-and-swap against what was opened, keeping the pending marker as it is.
        if (auto saved = storage::save_local_vault_with_sync_intent(capture.vault_path, local, rewrapped,
                                                                    capture.pending);
            !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    SyncSeed seed{std::move(rewrapped), std::move(*vault).normalized(), std::move(*key), false};
    auto finished = finish_unlock_from_seed_guarded(
        session, capture.vault_path, std::move(seed), capture.pending, SyncNow{}, capture.email,
        capture.auth_generation, capture.plaintext_generation, capture.copy_vault);
    if (!finished) return std::unexpected(std::move(finished.error()));
    return Outcome(std::move(*finished));
}

}  // namespace

std::expected<LocalUnlockResult, std::string> open_vault(const state::SharedSession& session,
                                                         const SecretsHandle& secrets, std::string_view email,
                                                         std::optional<std::string_view> master_password,
                                                         std::optional<std::string_view> secret_key,
                                                         std::string_view server_url, const Path& vault_path,
                                                         bool allow_remote_pull, bool copy_vault) {
    if (!master_password) return fail(kErrMasterPasswordRequired);

    OpenCapture capture;
    capture.copy_vault = copy_vault;
    capture.email = std::string(email);
    capture.master_password = SecretString(*master_password);
    capture.server_url = std::string(server_url);
    capture.vault_path = vault_path;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        auto resolved = auth::resolve_secret_key_parts(*secrets, email, secret_key, view_of(s.email),
                                                       view_of(s.secret_key));
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        capture.secret_key = std::move(*resolved);
        // Before anything is captured: the sign-out moves the generations and drops the other
        // account's container, token and freshness.
        sign_out_other_account(s, email);
        capture.fresh_auth = s.has_fresh_cloud_auth_for(email);
        capture.has_token = s.access_token.has_value();
        capture.container = container_for(s, vault_path);
        capture.pending = state::effective_sync_pending(s.sync_pending, vault_path);
        capture.auth_generation = s.auth_generation;
        capture.plaintext_generation = s.plaintext_generation;
    }

    if (!capture.container) {
        if (metadata_readable(vault_path)) return std::unexpected(blocked(kErrLocalVaultUnreadable));
        if (!allow_remote_pull) return fail(kErrNoLocalVaultNoPull);
        if (!(capture.fresh_auth && capture.has_token)) {
            if (auto ensured = ensure_session_blocking(capture, session, secrets); !ensured) {
                return std::unexpected(std::move(ensured.error()));
            }
        }
        return pull_remote_and_finish(session, secrets, capture);
    }

    // Key derivation here and the sign-in on the authentication thread run side by side.
    std::optional<auth::AuthThread> thread;
    thread.emplace(spawn_ensure_session(capture, session, secrets));

    Container container = std::move(*capture.container);
    capture.container.reset();
    auto vault = derive_and_decrypt(capture, container);
    if (!vault) {
        if (allow_remote_pull && is_unwrap_failure(vault.error())) {
            auto opened =
                open_through_cloud_wrapping(session, secrets, capture, container, std::move(thread));
            if (!opened) return std::unexpected(std::move(opened.error()));
            if (*opened) return std::move(**opened);
            return std::unexpected(std::move(vault.error()));
        }
        if (thread) release_auth(std::move(*thread));
        if (is_credential_failure(vault.error())) return std::unexpected(std::move(vault.error()));
        return std::unexpected(blocked(vault.error()));
    }

    SyncSeed seed{std::move(container), std::move(vault->first), std::move(vault->second), false};
    CloudHandoff handoff = SyncNow{};
    if (thread) handoff.emplace<AwaitAuth>(std::move(*thread));
    return finish_unlock_from_seed_guarded(session, vault_path, std::move(seed), capture.pending,
                                           std::move(handoff), email, capture.auth_generation,
                                           capture.plaintext_generation, capture.copy_vault);
}

std::expected<LocalUnlockResult, std::string> pull_remote_and_finish(const state::SharedSession& session,
                                                                     const SecretsHandle& secrets,
                                                                     const OpenCapture& capture) {
    SeedSession seed;
    std::string token;
    bool pending = false;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        if (s.auth_generation != capture.auth_generation ||
            s.plaintext_generation != capture.plaintext_generation ||
            !same_account_bytes(s.email, capture.email) ||
            !same_account_bytes(s.server_url, capture.server_url) ||
            !path_absent_or_equal(s, capture.vault_path)) {
            return fail(kErrSessionChangedBeforeRemote);
        }
        if (!s.access_token) return fail(kErrCloudSessionExpired);
        token = *s.access_token;
        seed.container = container_for(s, capture.vault_path);
        if (s.vault) seed.vault = *s.vault;
        seed.email = s.email;
        if (s.secret_key) seed.secret_key.emplace(s.secret_key->view());
        if (s.account_key) seed.key = *s.account_key;
        pending = state::effective_sync_pending(s.sync_pending, capture.vault_path);
    }

    ApiClient client = cloud_client(*secrets, capture.server_url, capture.email, token);
    // A refreshed token belongs to the session only while it is still this unlock's session.
    // A session that has no vault path yet (a first unlock on this device) qualifies too: the
    // service may have retired the old refresh token, so the new one must not be dropped.
    auto hook =
        token_hook(session, secrets, capture.email, [capture_ptr = &capture](const state::SessionState& s) {
            return s.auth_generation == capture_ptr->auth_generation &&
                   s.plaintext_generation == capture_ptr->plaintext_generation &&
                   same_account_bytes(s.email, capture_ptr->email) &&
                   same_account_bytes(s.server_url, capture_ptr->server_url) &&
                   path_absent_or_equal(s, capture_ptr->vault_path);
        });
    auto opened = open_sync_seed(*secrets, capture.email, capture.master_password.view(),
                                 capture.secret_key.view(), seed, client, hook);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return finish_unlock_from_seed_guarded(session, capture.vault_path, std::move(*opened), pending,
                                           SyncNow{}, capture.email, capture.auth_generation,
                                           capture.plaintext_generation, capture.copy_vault);
}

std::expected<SyncSeed, std::string> open_sync_seed(const secrets::DeviceSecrets& secrets,
                                                    std::string_view email,
                                                    std::optional<std::string_view> master_password,
                                                    std::optional<std::string_view> secret_key,
                                                    const SeedSession& seed, ApiClient& client,
                                                    const TokenHook& on_refreshed) {
    if (seed.container) {
        auto opened =
            open_container(secrets, email, master_password, secret_key, seed, *seed.container, false);
        if (!opened) return std::unexpected(blocked(opened.error()));
        return opened;
    }
    auto downloaded = download_with_refresh(client, on_refreshed);
    if (!downloaded) return std::unexpected(std::move(downloaded.error()));
    return open_container(secrets, email, master_password, secret_key, seed, std::move(*downloaded), true);
}

std::expected<LocalUnlockResult, std::string> finish_unlock_from_seed_guarded(
    const state::SharedSession& session, const Path& vault_path, SyncSeed seed, bool pending,
    CloudHandoff handoff, std::optional<std::string_view> email, std::uint64_t expected_auth_generation,
    std::uint64_t expected_plaintext_generation, bool copy_vault) {
    // A failure drops the handoff: its thread, if any, is released unjoined (~AwaitAuth).
    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    if (s.auth_generation != expected_auth_generation ||
        s.plaintext_generation != expected_plaintext_generation) {
        return fail(kErrSessionChangedDuringUnlock);
    }
    if (seed.from_remote) {
        if (auto saved = storage::save_local_vault_if_absent(vault_path, seed.container); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    s.vault_path = vault_path;
    s.container = std::move(seed.container);
    if (s.account_key) s.account_key->clear();
    s.account_key = std::move(seed.key);
    kelvo_core::models::Vault copy;
    if (copy_vault) copy = seed.vault;
    s.set_vault(std::move(seed.vault));
    if (!s.email && email) s.email = std::string(*email);
    s.sync_pending = pending && !seed.from_remote;
    s.last_activity = state::monotonic_now();
    locked->unlock();
    return LocalUnlockResult{std::move(handoff), std::move(copy), seed.from_remote};
}

// ---- File operations ---------------------------------------------------------------------------

std::expected<Path, std::string> backup_local_vault_file(const Path& vault_path) {
    if (!regular_file_at(vault_path)) return fail(kErrNoFileToBackUp);
    auto source = open_regular_for_reading(vault_path);
    if (!source) return fail(kErrOpenForBackupPrefix, source.error());
    const Path dir = vault_path.parent_path();
    for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
        const std::uint64_t sequence = g_backup_sequence.fetch_add(1);
        const Path backup = dir / backup_file_name(vault_path, sequence);
        // Create-new never follows a link that stands at the name.
        Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok()) {
            if (errno == EEXIST) continue;
            return fail(kErrCreateBackupPrefix, os_error(errno));
        }
        Fd in(::dup(source->get()));
        if (!in.ok()) return std::unexpected(os_error(errno));
        auto abandon = [&](int err) {
            (void)::unlink(backup.c_str());
            return fail(kErrBackUpPrefix, os_error(err));
        };
        if (::lseek(in.get(), 0, SEEK_SET) < 0) return abandon(errno);
        if (auto r = storage::restrict_to_owner(out.get()); !r) {
            (void)::unlink(backup.c_str());
            return fail(kErrBackUpPrefix, r.error());
        }
        if (const int err = copy_all(in.get(), out.get()); err != 0) return abandon(err);
        if (const int err = fsync_retry(out.get()); err != 0) return abandon(err);
        sync_directory(dir);
        return backup;
    }
    return fail(kErrNoUniqueBackupPath);
}

namespace {

// A backup beside the vault file, named and created as `backup_local_vault_file` does, holding
// `container` rather than the file's bytes.
std::expected<Path, std::string> backup_container(const Path& vault_path, const Container& container) {
    const std::string text = models::container_file_text(container);
    const Path dir = vault_path.parent_path();
    for (int attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
        const Path backup = dir / backup_file_name(vault_path, g_backup_sequence.fetch_add(1));
        Fd out(::open(backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out.ok()) {
            if (errno == EEXIST) continue;
            return fail(kErrCreateBackupPrefix, os_error(errno));
        }
        auto abandon = [&](const std::string& detail) {
            (void)::unlink(backup.c_str());
            return fail(kErrBackUpPrefix, detail);
        };
        if (auto r = storage::restrict_to_owner(out.get()); !r) return abandon(r.error());
        if (!files::write_all(out.get(), text)) return abandon(os_error(errno));
        if (const int err = fsync_retry(out.get()); err != 0) return abandon(os_error(err));
        sync_directory(dir);
        return backup;
    }
    return fail(kErrNoUniqueBackupPath);
}

// The local container under the cloud copy's key wrapping, when its wrapping is stale (the
// password was changed on another device) and the cloud's opens it with this password; a backup of
// the file must then open with the password that is the user's now.
std::optional<Container> rewrapped_by_cloud(const Container& local, const Container& remote,
                                            std::string_view email, std::string_view master_password,
                                            std::string_view secret_key) {
    if (local.account_id != remote.account_id || local.wrapped_account_key == remote.wrapped_account_key) {
        return std::nullopt;
    }
    auto key = kelvo_core::account::unlock_account_key(email, master_password, secret_key, remote);
    if (!key || !kelvo_core::crypto::decrypt_vault(local.ciphertext, local.nonce, key->span()))
        return std::nullopt;
    Container rewrapped = local;
    rewrapped.muk_salt = remote.muk_salt;
    rewrapped.kdf_params = remote.kdf_params;
    rewrapped.wrapped_account_key = remote.wrapped_account_key;
    rewrapped.wrap_nonce = remote.wrap_nonce;
    return rewrapped;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> replace_local_vault_from_remote(
    const state::SharedSession& session, const SecretsHandle& secrets, std::string_view email,
    std::string_view master_password, std::string_view server_url, const std::optional<Path>& vault_path) {
    Path path;
    if (vault_path) {
        path = *vault_path;
    } else {
        std::optional<Path> held;
        if (auto locked = session->lock(); locked) held = (*locked)->vault_path;
        path = held ? *held : storage::default_vault_path();
    }

    SecretString secret_key;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        // The session's Secret Key is another account's when the session belongs to another e-mail.
        if (s.secret_key && s.email && state::same_email(*s.email, email)) {
            secret_key = SecretString(s.secret_key->view());
        } else {
            auto stored = secrets->load_secret_key(email);
            if (!stored || !has_text(*stored)) return fail(kErrSecretKeyRequired);
            secret_key = std::move(**stored);
        }
    }

    std::optional<Container> recorded;
    if (auto loaded = storage::load_local_vault(path); loaded) recorded = std::move(*loaded);
    std::optional<std::string> raw = read_raw_bytes(path);

    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        auth_generation = (*locked)->auth_generation;
        plaintext_generation = (*locked)->plaintext_generation;
    }

    if (auto ensured = auth::ensure_cloud_session_unlocked_at_generation(
            session, *secrets, email, master_password, secret_key.view(), server_url, false, std::nullopt);
        !ensured) {
        return std::unexpected(auth::explain_password_refusal(std::move(ensured.error()), email,
                                                              master_password, secret_key.view(), recorded));
    }

    const auto still_current = [&, auth_generation, plaintext_generation](const state::SessionState& s) {
        return s.auth_generation == auth_generation && s.plaintext_generation == plaintext_generation &&
               path_absent_or_equal(s, path) && same_account_bytes(s.email, email) &&
               same_account_bytes(s.server_url, server_url);
    };

    std::string token;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        // The token must be this account's: another account's would download its vault.
        if (s.auth_generation != auth_generation || s.plaintext_generation != plaintext_generation ||
            !path_absent_or_equal(s, path) || (s.email && *s.email != email)) {
            return fail(kErrSessionChangedDuringReplacement);
        }
        if (!s.access_token) return fail(kErrCloudSessionExpired);
        token = *s.access_token;
    }

    ApiClient client = cloud_client(*secrets, server_url, email, token);
    auto hook = token_hook(session, secrets, std::string(email),
                           [auth_generation, plaintext_generation, path, email = std::string(email),
                            url = std::string(server_url)](const state::SessionState& s) {
                               return s.auth_generation == auth_generation &&
                                      s.plaintext_generation == plaintext_generation &&
                                      same_account_bytes(s.email, email) &&
                                      same_account_bytes(s.server_url, url) && path_absent_or_equal(s, path);
                           });
    auto downloaded = download_with_refresh(client, hook);
    if (!downloaded) return fail(kErrDownloadRemotePrefix, downloaded.error());
    std::optional<Container> backup_content;
    if (recorded)
        backup_content =
            rewrapped_by_cloud(*recorded, *downloaded, email, master_password, secret_key.view());

    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    if (!still_current(**locked)) return fail(kErrSessionChangedDuringReplacement);

    std::optional<Path> backup;
    if (regular_file_at(path)) {
        auto made = backup_content ? backup_container(path, *backup_content) : backup_local_vault_file(path);
        if (!made) return std::unexpected(std::move(made.error()));
        backup = std::move(*made);
    }
    std::expected<void, std::string> written;
    if (recorded) {
        written = storage::save_local_vault_with_sync_intent(path, *recorded, *downloaded, false);
    } else if (raw) {
        written = storage::replace_malformed_vault_if_unchanged(path, *raw, *downloaded);
    } else {
        written = storage::save_local_vault_if_absent(path, *downloaded);
    }
    if (!written) return std::unexpected(std::move(written.error()));
    locked->unlock();
    if (!backup) return std::optional<std::string>();
    return std::optional<std::string>(backup->string());
}

std::expected<void, std::string> export_backup(const state::SharedSession& session, const Path& destination) {
    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    if (!s.container) return fail(kErrVaultIsLocked);
    return storage::save_local_vault_if_absent(destination, *s.container);
}

std::expected<vault_ui::UiVault, std::string> import_backup(const state::SharedSession& session,
                                                            const secrets::DeviceSecrets& secrets,
                                                            const Path& backup_path, const Path& destination,
                                                            std::string_view email,
                                                            std::string_view master_password,
                                                            std::optional<std::string_view> secret_key) {
    auto container = storage::load_local_vault(backup_path);
    if (!container) return std::unexpected(std::move(container.error()));

    SecretString key_text;
    if (secret_key) {
        key_text = SecretString(*secret_key);
    } else {
        auto stored = secrets.load_secret_key(email);
        if (!stored || !has_text(*stored)) return fail(kErrSecretKeyRequired);
        key_text = std::move(**stored);
    }

    auto key = kelvo_core::account::unlock_account_key(email, master_password, key_text.view(), *container);
    if (!key) return std::unexpected(std::move(key.error()));
    auto vault = kelvo_core::crypto::decrypt_vault(container->ciphertext, container->nonce, key->span());
    if (!vault) return std::unexpected(std::move(vault.error()));
    // Opened like every other unlock, so the session's invariants (built-in vault first) hold.
    models::Vault opened = std::move(*vault).normalized();

    if (auto saved = storage::save_local_vault_if_absent(destination, *container); !saved) {
        return std::unexpected(std::move(saved.error()));
    }

    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    sign_out_other_account(s, email);
    s.vault_path = destination;
    s.container = std::move(*container);
    if (s.account_key) s.account_key->clear();
    s.account_key = std::move(*key);
    s.set_vault(opened);
    // Without an activity time the auto-lock would never lock this vault.
    s.last_activity = state::monotonic_now();
    locked->unlock();
    return vault_ui::from_vault(std::move(opened));
}

std::expected<void, std::string> export_local_encrypted_vault(const std::optional<Path>& source_arg,
                                                              const Path& destination) {
    const Path source = source_arg ? *source_arg : storage::default_vault_path();
    struct stat src{};
    if (::stat(source.c_str(), &src) != 0 || !S_ISREG(src.st_mode)) return fail(kErrNoFileToExport);
    const Path dir = destination.parent_path();
    if (!dir.empty()) {
        if (auto made = make_private_directories(dir); !made) return std::unexpected(std::move(made.error()));
    }
    // Whatever name leads there (a link, "..", a second hard link): copying a file onto itself
    // would truncate the vault.
    if (struct stat dst{};
        ::stat(destination.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
        return fail(kErrExportPrefix, kExportOntoSource);
    }

    auto in = open_regular_for_reading(source);
    if (!in) return fail(kErrExportPrefix, in.error());
    // The copy goes to an owner-only file beside the destination, renamed over whatever name stands
    // there (a link included) without writing through it.
    auto written = files::replace_file_with(destination, [&](int out) { return copy_all(in->get(), out); });
    if (!written) return fail(kErrExportPrefix, written.error().text());
    return {};
}

}  // namespace kelvo_desktop::vault_session::open
