#include "kelvo_desktop/session/auth.hpp"

#include <exception>
#include <system_error>
#include <utility>

#include "kelvo_core/account.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"

namespace kelvo_desktop::vault_session::auth {

void clear_account_from_session(state::SessionState& session, std::string_view email) noexcept {
    if (!session.email || !state::same_email(*session.email, email)) return;
    session.auth_generation = state::saturating_increment(session.auth_generation);
    session.lock_vault_only();
    session.clear_cloud_fields();
}

std::expected<kelvo_core::models::EncryptedVaultContainer, std::string> encrypt_with_existing_params(
    const kelvo_core::models::Vault& vault,
    const kelvo_core::models::EncryptedVaultContainer& template_container,
    std::span<const std::uint8_t> account_key) {
    auto sealed = kelvo_core::crypto::encrypt_vault(vault, account_key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Field by field: copying the template whole would duplicate its multi-megabyte old ciphertext.
    return kelvo_core::models::EncryptedVaultContainer{
        .account_id = template_container.account_id,
        .muk_salt = template_container.muk_salt,
        .wrapped_account_key = template_container.wrapped_account_key,
        .wrap_nonce = template_container.wrap_nonce,
        .nonce = std::move(sealed->nonce),
        .kdf_params = template_container.kdf_params,
        .ciphertext = std::move(sealed->ciphertext),
        .server_revision = template_container.server_revision,
    };
}

// ---- Cloud sign-in ---------------------------------------------------------------------

namespace {

using kelvo_core::api::ApiClient;
using kelvo_core::secret::SecretString;

std::optional<SecretString> copy_of(const std::optional<SecretString>& token) {
    if (!token) return std::nullopt;
    return SecretString(token->view());
}

bool has_text(const std::optional<SecretString>& token) {
    return token.has_value() && !token->empty();
}

// The stored refresh token, tried alone: a new token pair, or nothing when there is no stored
// token or the service turned it down (the caller goes on with the next way).
std::expected<std::optional<AuthSuccess>, std::string> try_stored_refresh(
    const secrets::DeviceSecrets& secrets, std::string_view email, std::string_view server_url) {
    auto stored = secrets.load_refresh_token(email);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (!has_text(*stored)) return std::optional<AuthSuccess>();
    ApiClient client = ApiClient::new_(server_url);
    client.set_refresh_token((*stored)->view());
    if (!client.refresh_access_token()) return std::optional<AuthSuccess>();
    // An empty token from the service is no token: it would authenticate nothing.
    if (!has_text(client.token())) return std::unexpected(std::string(kErrRefreshReturnedNoToken));
    return std::optional<AuthSuccess>(
        AuthSuccess{std::nullopt, SecretString(client.token()->view()), copy_of(client.refresh_token())});
}

// An access token already held, asked for the cloud vault's revision (one refresh and retry on
// an authentication failure when a refresh token is stored). Any failure: nothing.
std::optional<AuthSuccess> try_access_token(const secrets::DeviceSecrets& secrets, std::string_view email,
                                            std::string_view server_url, const SecretString& candidate) {
    ApiClient client = ApiClient::new_(server_url);
    client.set_token(candidate.view());
    if (auto stored = secrets.load_refresh_token(email); stored && has_text(*stored)) {
        client.set_refresh_token((*stored)->view());
    }
    auto revision = client.call_with_retry(ApiClient::TokenCallback{},
                                           [](ApiClient& c) { return c.get_vault_revision(); });
    if (!revision || !has_text(client.token())) return std::nullopt;
    return AuthSuccess{*revision, SecretString(client.token()->view()), copy_of(client.refresh_token())};
}

struct LoginTokens {
    SecretString access_token;
    std::optional<SecretString> refresh_token;
};

// The SRP-6a login with this device's id; its failure text unchanged.
std::expected<LoginTokens, std::string> srp_login(const secrets::DeviceSecrets& secrets,
                                                  std::string_view email, std::string_view master_password,
                                                  std::string_view secret_key, std::string_view server_url) {
    auto device_id = secrets.load_or_create_device_id(email);
    if (!device_id) return std::unexpected(std::move(device_id.error()));
    ApiClient client = ApiClient::new_(server_url);
    auto login = client.srp_login(email, master_password, secret_key, *device_id, kDesktopDeviceName);
    if (!login) return std::unexpected(std::move(login.error()));
    return LoginTokens{std::move(login->token), std::move(login->refresh_token)};
}

// The session may take a result for `email`: no other account is signed in.
bool session_open_to(const state::SessionState& session, std::string_view email) {
    return !session.email || state::same_email(*session.email, email);
}

}  // namespace

std::expected<void, std::string> ensure_cloud_session_unlocked_at_generation(
    const state::SharedSession& session, const secrets::DeviceSecrets& secrets, std::string_view email,
    std::string_view master_password, std::string_view secret_key, std::string_view server_url, bool force,
    std::optional<std::uint64_t> expected_auth_generation, bool reuse_fresh) {
    std::uint64_t generation = 0;
    std::optional<SecretString> candidate;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        if (expected_auth_generation && *expected_auth_generation != s.auth_generation) {
            return std::unexpected(std::string(kErrSessionInvalidatedBeforeAuth));
        }
        generation = expected_auth_generation.value_or(s.auth_generation);
        if (!force) {
            if (reuse_fresh && s.has_fresh_cloud_auth_for(email)) return {};
            // The session's token is tried only for its own account: another account's token
            // would pass the check and end up remembered (or pushed to) under this e-mail.
            if (s.access_token && !s.access_token->empty() && s.email && state::same_email(*s.email, email)) {
                candidate.emplace(*s.access_token);
            }
            auto stored = secrets.load_session_token(email);
            if (!stored) return std::unexpected(std::move(stored.error()));
            if (!candidate && has_text(*stored)) candidate = std::move(*stored);
        }
    }

    std::optional<AuthSuccess> success;
    if (!force) {
        auto refreshed = try_stored_refresh(secrets, email, server_url);
        if (!refreshed) return std::unexpected(std::move(refreshed.error()));
        success = std::move(*refreshed);
        if (!success && candidate) success = try_access_token(secrets, email, server_url, *candidate);
        if (!success) {
            // The tokens of a recent sign-in did not work (a password change elsewhere ends them):
            // no later step may take that sign-in as recent.
            auto locked = session->lock();
            if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
            state::SessionState& s = **locked;
            if (s.auth_generation == generation && s.has_fresh_cloud_auth_for(email))
                s.last_cloud_auth.reset();
        }
    }
    if (!success) {
        auto login = srp_login(secrets, email, master_password, secret_key, server_url);
        if (!login) return std::unexpected(std::move(login.error()));
        success = AuthSuccess{std::nullopt, std::move(login->access_token), std::move(login->refresh_token)};
    }

    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    // Signed out or switched to another account meanwhile: the result belongs to nobody now.
    if (s.auth_generation != generation || !session_open_to(s, email)) return {};
    if (success->refresh_token) (void)secrets.store_refresh_token(email, success->refresh_token->view());
    (void)secrets.store_session_token(email, success->access_token.view());
    s.remember_cloud_session(std::string(email), std::string(server_url),
                             std::string(success->access_token.view()));
    const state::Instant now = state::monotonic_now();
    if (success->remote_revision) {
        s.remote_revision = success->remote_revision;
        s.remote_revision_at = now;
    }
    s.last_cloud_auth = now;
    return {};
}

// ---- The authentication thread ----

AuthThread AuthThread::start(state::SharedSession session,
                             std::shared_ptr<const secrets::DeviceSecrets> secrets, std::string_view email,
                             std::string_view master_password, std::string_view secret_key,
                             std::string_view server_url, std::uint64_t expected_auth_generation,
                             bool reuse_fresh) {
    AuthThread handle;
    // Set beforehand: a body that ends by an exception leaves exactly this behind, with nothing
    // left to allocate on the way out.
    handle.result_ = std::make_shared<Result>(std::unexpected(std::string(kErrAuthThreadPanicked)));
    auto body = [result = handle.result_, session = std::move(session), secrets = std::move(secrets),
                 email = std::string(email), password = SecretString(master_password),
                 key = SecretString(secret_key), url = std::string(server_url), expected_auth_generation,
                 reuse_fresh]() noexcept {
        try {
            *result = ensure_cloud_session_unlocked_at_generation(session, *secrets, email, password.view(),
                                                                  key.view(), url, false,
                                                                  expected_auth_generation, reuse_fresh);
        } catch (...) {
            // Dropped on purpose: only a fault below gets here (resource exhaustion); a held session lock was
            // marked poisoned on the way.
        }
    };
    try {
        handle.thread_ = std::thread(std::move(body));
    } catch (const std::system_error&) {
        *handle.result_ = std::unexpected(std::string(kErrSpawnThread));
    }
    return handle;
}

AuthThread& AuthThread::operator=(AuthThread&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.join();
        thread_ = std::move(other.thread_);
        result_ = std::move(other.result_);
    }
    return *this;
}

AuthThread::~AuthThread() {
    if (thread_.joinable()) thread_.join();
}

AuthThread::Result AuthThread::join() {
    if (!result_) return std::unexpected(std::string(kErrAuthThreadJoined));
    if (thread_.joinable()) {
        try {
            thread_.join();
        } catch (const std::system_error&) {
            // Not joinable from here (the thread itself): its result cannot be had safely.
            detach();
            return std::unexpected(std::string(kErrAuthThreadPanicked));
        }
    }
    Result out = std::move(*result_);
    result_.reset();
    return out;
}

void AuthThread::detach() noexcept {
    if (thread_.joinable()) {
        try {
            thread_.detach();
        } catch (const std::system_error&) {
            // Dropped on purpose: detaching fails only for a thread that is not joinable, checked above.
        }
    }
    result_.reset();
}

// ---- The sign-in command's login ----

std::expected<void, std::string> srp_login_and_commit(
    const state::SharedSession& session, const secrets::DeviceSecrets& secrets, std::string_view email,
    std::string_view master_password, std::string_view secret_key, std::string_view server_url) {
    std::uint64_t generation = 0;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        generation = (*locked)->auth_generation;
    }
    auto login = srp_login(secrets, email, master_password, secret_key, server_url);
    if (!login) return std::unexpected(std::move(login.error()));

    auto locked = session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    if (s.auth_generation != generation || !session_open_to(s, email)) {
        return std::unexpected(std::string(kErrSessionInvalidatedDuringLogin));
    }
    std::optional<std::string_view> refresh;
    if (login->refresh_token) refresh = login->refresh_token->view();
    commit_srp_login(s, secrets, email, server_url, login->access_token.view(), refresh, secret_key);
    return {};
}

void commit_srp_login(state::SessionState& session, const secrets::DeviceSecrets& secrets,
                      std::string_view email, std::string_view server_url, std::string_view access_token,
                      std::optional<std::string_view> refresh_token, std::string_view secret_key) {
    session.remember_cloud_session(std::string(email), std::string(server_url), std::string(access_token));
    if (session.secret_key) session.secret_key->clear();
    session.secret_key.emplace(secret_key);
    session.last_cloud_auth = state::monotonic_now();
    if (refresh_token) (void)secrets.store_refresh_token(email, *refresh_token);
    (void)secrets.store_session_token(email, access_token);
    (void)secrets.store_secret_key(email, secret_key);
}

// ---- A password the service no longer takes ----

bool is_password_refusal(std::string_view error) {
    // The service answers a wrong SRP proof at the second step of the login; an unknown account
    // is refused at the first.
    static const std::string refused = kelvo_core::api::status_failure("Login finish", 401);
    return error.find(refused) != std::string_view::npos;
}

std::string explain_password_refusal(
    std::string error, std::string_view email, std::string_view master_password, std::string_view secret_key,
    const std::optional<kelvo_core::models::EncryptedVaultContainer>& local) {
    if (!local || !is_password_refusal(error)) return error;
    if (!kelvo_core::account::unlock_account_key(email, master_password, secret_key, *local)) return error;
    return std::string(kErrPasswordChangedElsewhere);
}

// ---- The Secret Key of an unlock or sign-in ----

std::expected<SecretString, std::string> resolve_secret_key_parts(
    const secrets::DeviceSecrets& secrets, std::string_view email, std::optional<std::string_view> requested,
    std::optional<std::string_view> session_email, std::optional<std::string_view> session_secret_key) {
    if (requested && !state::trim_unicode_space(*requested).empty()) return SecretString(*requested);
    auto stored = secrets.load_secret_key(email);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (has_text(*stored)) return std::move(**stored);
    if (session_email && state::same_email(*session_email, email) && session_secret_key &&
        !state::trim_unicode_space(*session_secret_key).empty()) {
        (void)secrets.store_secret_key(email, *session_secret_key);
        return SecretString(*session_secret_key);
    }
    return std::unexpected(std::string(kErrNoSecretKeyOnDevice));
}

}  // namespace kelvo_desktop::vault_session::auth
