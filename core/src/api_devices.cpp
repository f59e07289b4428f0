// Devices of the account and the pairing of a further device.

#include <nlohmann/json.hpp>

#include "api_internal.hpp"
#include "kelvo_core/api.hpp"

namespace kelvo_core::api {

// ---- Records ---------------------------------------------------------------------------

const json::RecordSpec& json_spec(const DeviceInfo*) {
    using R = DeviceInfo;
    // revoked_at is the one optional field, so an entry without it is still read.
    static const json::RecordSpec spec = json::record<R>("DeviceInfo",
                                                         {
                                                             json::required<&R::id>("id"),
                                                             json::required<&R::name>("name"),
                                                             json::required<&R::trusted_at>("trusted_at"),
                                                             json::optional<&R::revoked_at>("revoked_at"),
                                                         },
                                                         false);
    return spec;
}

const json::RecordSpec& json_spec(const PairingCreateResponse*) {
    using R = PairingCreateResponse;
    // pairing_secret is defaulted, so its absence does not fail the parse. create_pairing tests
    // for an empty one itself and can then answer with its own message.
    static const json::RecordSpec spec =
        json::record<R>("PairingCreateResponse",
                        {
                            json::required<&R::pairing_id>("pairing_id"),
                            json::required<&R::qr_payload>("qr_payload"),
                            json::required<&R::expires_at>("expires_at"),
                            json::defaulted<&R::pairing_secret>("pairing_secret"),
                        },
                        false);
    return spec;
}

const json::RecordSpec& json_spec(const PairingStatusResponse*) {
    using R = PairingStatusResponse;
    // Only status is required: a reply may report how the pairing stands without carrying tokens
    // or a device id, and callers have to test those fields before use.
    static const json::RecordSpec spec =
        json::record<R>("PairingStatusResponse",
                        {
                            json::required<&R::status>("status"),
                            json::optional<&R::token>("token"),
                            json::optional<&R::refresh_token>("refresh_token"),
                            json::optional<&R::device_id>("device_id"),
                        },
                        false);
    return spec;
}

const json::RecordSpec& json_spec(const PairingApproveRequest*) {
    using R = PairingApproveRequest;
    // This record goes the other way: approve_pairing hands it to json::to_text, so the spec names
    // the key of an outgoing body.
    static const json::RecordSpec spec =
        json::record<R>("PairingApproveRequest", {json::required<&R::pairing_id>("pairing_id")}, false);
    return spec;
}

// ---- Endpoints -------------------------------------------------------------------------

namespace {

using detail::is_success;

template <class T>
std::expected<T, std::string> read_record(const HttpReply& reply) {
    // Passes no prefix, so the reader's message reaches the caller unchanged.
    return detail::read_reply<T>(reply);
}

}  // namespace

std::expected<std::vector<DeviceInfo>, std::string> ApiClient::list_devices() {
    auto reply = send(HttpMethod::Get, "/api/devices", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("List devices", reply->status));
    // The vector itself is the type being read, with no wrapping record around it, unlike the
    // share links, which sit under a key of their own.
    return read_record<std::vector<DeviceInfo>>(*reply);
}

std::expected<void, std::string> ApiClient::revoke_device(std::string_view device_id) {
    const std::string body = json::dump(nlohmann::json{{"device_id", std::string(device_id)}});
    auto reply = send(HttpMethod::Post, "/api/devices/revoke", true, body);
    if (!reply) return std::unexpected(reply.error());
    // Any 2xx status means the device was revoked; the body of the reply is ignored, and other
    // statuses are reported without it.
    if (!is_success(reply->status)) return std::unexpected(status_failure("Revoke device", reply->status));
    return {};
}

std::expected<PairingCreateResponse, std::string> ApiClient::create_pairing(std::string_view device_name) {
    const std::string body = json::dump(nlohmann::json{{"device_name", std::string(device_name)}});
    auto reply = send(HttpMethod::Post, "/api/devices/pair/create", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Pairing create", reply->status));
    // The offer is a success only after two checks: the reply must parse, and the secret in it
    // must not be empty. A parse error is returned as it stands.
    auto offer = read_record<PairingCreateResponse>(*reply);
    if (!offer) return offer;
    // The new device's tokens are handed over to whoever shows the pairing id
    // and this secret: an offer without one would hand them to anyone who
    // learns the id.
    if (offer->pairing_secret.empty()) return std::unexpected(std::string(kPairingSecretMissing));
    return offer;
}

std::expected<void, std::string> ApiClient::approve_pairing(std::string_view pairing_id) {
    // The body holds the pairing id alone, so the secret from create_pairing plays no part in the
    // approval.
    const std::string body = json::to_text(PairingApproveRequest{std::string(pairing_id)});
    auto reply = send(HttpMethod::Post, "/api/devices/pair/approve", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Pairing approve", reply->status));
    return {};
}

std::expected<PairingStatusResponse, std::string> ApiClient::pairing_status_with_secret(
    std::string_view pairing_id, std::string_view pairing_secret) {
    // Built by hand into a wiped buffer: the body carries the secret.
    secret::SecretString body;
    {
        // The plain string lives only in this inner block, so no code after it can use the wiped
        // text by mistake.
        std::string text;
        // Escaping grows a character to at most six: no reallocation leaves a copy behind.
        text.reserve(40 + 6 * (pairing_id.size() + pairing_secret.size()));
        // The fixed text takes 14 characters before the id, 18 between the values and 1 at the
        // end, and the quotes around both values add 4: 37 of the 40 reserved. A longer key name
        // or a further field needs a larger reserve, or the string may move and leave the secret
        // in freed memory.
        text = "{\"pairing_id\":";
        json::write_string(text, pairing_id);
        text += ",\"pairing_secret\":";
        json::write_string(text, pairing_secret);
        text += "}";
        // The copy has to come before the wipe. As the string has not moved since the reserve,
        // wiping its full size covers the one buffer that held the secret.
        body.assign(text);
        secret::wipe(text.data(), text.size());
    }
    // The only call among these device endpoints that passes false here. The id and secret in the
    // body are what entitles the asker to the reply.
    auto reply = send(HttpMethod::Post, "/api/devices/pair/status", false, body.view());
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Pairing status", reply->status));
    // A successful parse does not mean the pairing is complete; the status field and the optional
    // tokens have to be looked at.
    return read_record<PairingStatusResponse>(*reply);
}

}  // namespace kelvo_core::api
