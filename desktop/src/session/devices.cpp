#include "kelvo_desktop/session/devices.hpp"

#include <openssl/crypto.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/session.hpp"

namespace kelvo_desktop::vault_session::devices {

namespace api = kelvo_core::api;

namespace {

template <class T>
using Result = std::expected<T, std::string>;

// An exception from below (allocation) ends the operation with its text; a
// session guard it unwound has marked the lock poisoned.
template <class F>
std::invoke_result_t<F> contained(F&& body) noexcept {
    using R = std::invoke_result_t<F>;
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        return R(std::unexpect, std::string(e.what()));
    } catch (...) {
        return R(std::unexpect, std::string("unexpected failure"));
    }
}

// The four requests of a signed-in device: the session lock is held for the whole request, so
// nothing signs the session out or swaps its token while the request speaks for it. The client
// gets a copy of the access token and no refresh token: an expired token is the request's failure.
template <class Op>
std::invoke_result_t<Op&, api::ApiClient&> with_session_client(const state::SharedSession& session, Op&& op) {
    using R = std::invoke_result_t<Op&, api::ApiClient&>;
    return contained([&]() -> R {
        auto locked = session->lock();
        if (!locked) return R(std::unexpect, state::poisoned_session_error(std::move(locked.error())));
        const state::SessionState& s = **locked;
        if (!s.access_token) return R(std::unexpect, std::string(kErrNotAuthenticated));
        if (!s.server_url) return R(std::unexpect, std::string(kErrNoCloudSession));
        auto client = api::ApiClient::new_(*s.server_url);
        client.set_token(*s.access_token);
        return op(client);
    });
}

}  // namespace

Result<std::vector<api::DeviceInfo>> list_devices(const state::SharedSession& session) {
    return with_session_client(session, [](api::ApiClient& client) { return client.list_devices(); });
}

Result<void> revoke_device(const state::SharedSession& session, std::string_view device_id) {
    return with_session_client(session,
                               [&](api::ApiClient& client) { return client.revoke_device(device_id); });
}

Result<api::PairingCreateResponse> create_pairing(const state::SharedSession& session,
                                                  std::string_view device_name) {
    return with_session_client(session,
                               [&](api::ApiClient& client) { return client.create_pairing(device_name); });
}

Result<void> approve_pairing(const state::SharedSession& session, std::string_view pairing_id) {
    return with_session_client(session,
                               [&](api::ApiClient& client) { return client.approve_pairing(pairing_id); });
}

Result<api::PairingStatusResponse> pairing_status(const state::SharedSession& session,
                                                  std::string_view pairing_id,
                                                  std::string_view pairing_secret,
                                                  std::string_view server_url) {
    return contained([&]() -> Result<api::PairingStatusResponse> {
        auto client = api::ApiClient::new_(server_url);
        auto status = client.pairing_status_with_secret(pairing_id, pairing_secret);
        if (!status) return status;
        // The service hands the tokens out once, so they are kept here for the take-over of this
        // pairing; whoever can call this command would otherwise receive a working sign-in.
        if (status->token) {
            auto locked = session->lock();
            // A poisoned session can take over nothing: the tokens are dropped with the reply.
            if (locked) {
                state::HeldPairing held;
                held.pairing_id = std::string(pairing_id);
                held.server_url = std::string(server_url);
                held.pairing_secret.assign(pairing_secret);
                held.token = std::move(*status->token);
                held.refresh_token = std::move(status->refresh_token);
                held.device_id = status->device_id;
                (*locked)->held_pairing = std::move(held);
            }
        }
        status->token.reset();
        status->refresh_token.reset();
        return status;
    });
}

namespace {

bool same_secret(const kelvo_core::secret::SecretString& held, std::string_view given) {
    return held.size() == given.size() &&
           (given.empty() || CRYPTO_memcmp(held.view().data(), given.data(), given.size()) == 0);
}

// The tokens a status question kept for this pairing, if any. Whatever was held is dropped either
// way: a take-over is their one use.
std::optional<api::PairingStatusResponse> take_held_pairing(const state::SharedSession& session,
                                                            std::string_view pairing_id,
                                                            std::string_view pairing_secret,
                                                            std::string_view server_url) {
    auto locked = session->lock();
    if (!locked) return std::nullopt;
    std::optional<state::HeldPairing> held = std::exchange((*locked)->held_pairing, std::nullopt);
    locked->unlock();
    if (!held || held->pairing_id != pairing_id || held->server_url != server_url ||
        !same_secret(held->pairing_secret, pairing_secret)) {
        return std::nullopt;
    }
    api::PairingStatusResponse status;
    status.status = std::string(kPairingApproved);
    status.token = std::move(held->token);
    status.refresh_token = std::move(held->refresh_token);
    status.device_id = std::move(held->device_id);
    return status;
}

}  // namespace

Result<void> accept_pairing(const state::SharedSession& session, const secrets::DeviceSecrets& secrets,
                            std::string_view email, std::string_view pairing_id,
                            std::string_view pairing_secret, std::string_view server_url) {
    return contained([&]() -> Result<void> {
        std::optional<api::PairingStatusResponse> status =
            take_held_pairing(session, pairing_id, pairing_secret, server_url);
        if (!status) {
            auto client = api::ApiClient::new_(server_url);
            auto asked = client.pairing_status_with_secret(pairing_id, pairing_secret);
            if (!asked) return std::unexpected(std::move(asked.error()));
            status = std::move(*asked);
        }

        // All three checks come before anything is stored, so a refused take-over changes nothing.
        if (status->status != kPairingApproved) {
            std::string message(kErrPairingNotApprovedPrefix);
            message += status->status;
            message += ")";
            return std::unexpected(std::move(message));
        }
        if (!status->token) return std::unexpected(std::string(kErrMissingPairingToken));
        if (!status->device_id) return std::unexpected(std::string(kErrMissingDeviceId));

        // Without a stored refresh token the device can still work until the access token ends.
        if (status->refresh_token) (void)secrets.store_refresh_token(email, status->refresh_token->view());
        if (auto stored = secrets.store_session_token(email, status->token->view()); !stored) {
            return std::unexpected(std::move(stored.error()));
        }
        if (auto stored = secrets.store_device_id(email, *status->device_id); !stored) {
            return std::unexpected(std::move(stored.error()));
        }

        auto locked = session->lock();
        if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        // The session's vault and Secret Key belong to its own account: under another account's
        // sign-in a sync would push them with that account's token, and its Secret Key would be
        // taken as this account's.
        if (s.email && !state::same_email(*s.email, email)) (void)vault_session::logout(s);
        s.remember_cloud_session(std::string(email), std::string(server_url),
                                 std::string(status->token->view()));
        return {};
    });
}

}  // namespace kelvo_desktop::vault_session::devices
