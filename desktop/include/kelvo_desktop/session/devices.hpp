#pragma once
// The account's devices and the pairing of a new device.
//
// On a signed-in device the four requests (list, revoke, open an offer, approve it) run with the
// session lock held for their one request and the session's access token as it is: no refresh,
// no retry, and the session is never changed. On the new device the pairing's state is asked
// without any token, and an approved pairing is taken over: its tokens and device id go to the
// device's secret storage and the session records the cloud sign-in.
//
// The new device's tokens never leave the native side: the status that the front end can ask for
// carries them as null. The service releases them only once, so a status question that received
// them keeps them in the session for the take-over of that pairing; otherwise the take-over
// fetches them itself.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/api.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_session::devices {

inline constexpr std::string_view kErrNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kErrNoCloudSession = "No cloud session";
// The status text goes in place of the braces, exactly as the service sent it.
inline constexpr std::string_view kErrPairingNotApprovedPrefix = "Pairing not approved yet (";
inline constexpr std::string_view kErrMissingPairingToken = "Missing pairing token";
inline constexpr std::string_view kErrMissingDeviceId = "Missing device id";

// The one status at which a pairing is taken over (compared byte for byte).
inline constexpr std::string_view kPairingApproved = "approved";

// ---- On a signed-in device (session lock held for the request) ----------------------------------

std::expected<std::vector<kelvo_core::api::DeviceInfo>, std::string> list_devices(
    const state::SharedSession& session);
std::expected<void, std::string> revoke_device(const state::SharedSession& session,
                                               std::string_view device_id);
std::expected<kelvo_core::api::PairingCreateResponse, std::string> create_pairing(
    const state::SharedSession& session, std::string_view device_name);
std::expected<void, std::string> approve_pairing(const state::SharedSession& session,
                                                 std::string_view pairing_id);

// ---- On the new device (no session lock during requests) ------------------------------------------

// The pairing's state as the service reports it, with `token` and `refresh_token` always absent.
// Tokens it received are held in the session (replacing any held before) for `accept_pairing` of
// the same pairing id, secret and server; a poisoned session drops them.
std::expected<kelvo_core::api::PairingStatusResponse, std::string> pairing_status(
    const state::SharedSession& session, std::string_view pairing_id, std::string_view pairing_secret,
    std::string_view server_url);

// Takes over an approved pairing, from the tokens a status question held for it (the held ones
// are dropped either way) or else from a status question of its own: checks status, token and
// device id before storing anything,
// stores the refresh token (a failure ignored), the access token and the device id for `email`,
// then records the cloud session. A session that belongs to another account is signed out first.
std::expected<void, std::string> accept_pairing(const state::SharedSession& session,
                                                const secrets::DeviceSecrets& secrets, std::string_view email,
                                                std::string_view pairing_id, std::string_view pairing_secret,
                                                std::string_view server_url);

}  // namespace kelvo_desktop::vault_session::devices
