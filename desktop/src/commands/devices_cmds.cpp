/*
 * Decodes the arguments of the device and pairing commands and calls the session's device
 * functions, whose results are turned into command answers. Each argument struct has a json_spec
 * overload that ties its fields to the camelCase keys the page sends. Listing devices reads no
 * arguments; the other commands return the decoding error before the session is touched. Creating,
 * approving, polling and accepting a pairing are separate calls, with no pairing state kept here
 * between them.
 */
#include "kelvo_desktop/commands/devices_cmds.hpp"

#include <string>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/devices.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace devices = vault_session::devices;
using dispatch::answer;
using dispatch::read_args;
using kelvo_core::secret::SecretString;

struct DeviceIdArgs {
    std::string device_id;
};
// The pointer parameter has no name because its type alone picks the overload. The spec is a
// function-local static, built on the first call and shared by later ones, so the returned
// reference stays valid.
const json::RecordSpec& json_spec(const DeviceIdArgs*) {
    static const json::RecordSpec spec =
        json::record<DeviceIdArgs>("DeviceIdArgs", {json::required<&DeviceIdArgs::device_id>("deviceId")});
    return spec;
}

struct DeviceNameArgs {
    std::string device_name;
};
const json::RecordSpec& json_spec(const DeviceNameArgs*) {
    static const json::RecordSpec spec = json::record<DeviceNameArgs>(
        "DeviceNameArgs", {json::required<&DeviceNameArgs::device_name>("deviceName")});
    return spec;
}

struct PairingIdArgs {
    std::string pairing_id;
};
const json::RecordSpec& json_spec(const PairingIdArgs*) {
    static const json::RecordSpec spec = json::record<PairingIdArgs>(
        "PairingIdArgs", {json::required<&PairingIdArgs::pairing_id>("pairingId")});
    return spec;
}

struct PairingStatusArgs {
    std::string pairing_id;
    // Held as a SecretString, unlike the id and the address beside it, and handed on as a view so
    // that no plain string copy is made here.
    SecretString pairing_secret;
    std::string server_url;
};
const json::RecordSpec& json_spec(const PairingStatusArgs*) {
    using A = PairingStatusArgs;
    static const json::RecordSpec spec =
        json::record<A>("PairingStatusArgs", {json::required<&A::pairing_id>("pairingId"),
                                              json::required<&A::pairing_secret>("pairingSecret"),
                                              json::required<&A::server_url>("serverUrl")});
    return spec;
}

struct AcceptPairingArgs {
    std::string email;
    std::string pairing_id;
    SecretString pairing_secret;
    std::string server_url;
};
const json::RecordSpec& json_spec(const AcceptPairingArgs*) {
    using A = AcceptPairingArgs;
    static const json::RecordSpec spec = json::record<A>(
        "AcceptPairingArgs",
        {json::required<&A::email>("email"), json::required<&A::pairing_id>("pairingId"),
         json::required<&A::pairing_secret>("pairingSecret"), json::required<&A::server_url>("serverUrl")});
    return spec;
}

}  // namespace

// The command table pairs this command with a record writer for a list of DeviceInfo, so a change
// of the result type has to be made there too.
CommandResult list_devices_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return answer(devices::list_devices(ctx.session));
}

CommandResult revoke_device_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<DeviceIdArgs>(args, "revoke_device_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(devices::revoke_device(ctx.session, a->device_id));
}

CommandResult create_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<DeviceNameArgs>(args, "create_pairing_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(devices::create_pairing(ctx.session, a->device_name));
}

CommandResult approve_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<PairingIdArgs>(args, "approve_pairing_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return answer(devices::approve_pairing(ctx.session, a->pairing_id));
}

CommandResult pairing_status_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<PairingStatusArgs>(args, "pairing_status_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The server address comes from the page's arguments and is passed along with the session, not
    // looked up here.
    return answer(
        devices::pairing_status(ctx.session, a->pairing_id, a->pairing_secret.view(), a->server_url));
}

CommandResult accept_pairing_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<AcceptPairingArgs>(args, "accept_pairing_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // Unlike the other commands here, this one also needs the secrets store. The pointer is
    // dereferenced directly, so the context must carry one.
    return answer(devices::accept_pairing(ctx.session, *ctx.secrets, a->email, a->pairing_id,
                                          a->pairing_secret.view(), a->server_url));
}

}  // namespace kelvo_desktop
