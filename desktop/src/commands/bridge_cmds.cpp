/*
 * Answers two bridge commands. The approval decodes a pairing id and hands it, with the pairing
 * table and the token loader, to the bridge module; a decoding or approval error goes back as it
 * is, and success answers JSON null. The token command takes no input from its arguments and
 * answers the token as a JSON string.
 */
#include "kelvo_desktop/commands/bridge_cmds.hpp"

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/bridge/pairing.hpp"
#include "kelvo_desktop/bridge/token.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop::bridge_cmds {

namespace {

struct BridgePairingArgs {
    std::string pairing_id;
};
const kelvo_core::json::RecordSpec& json_spec(const BridgePairingArgs*) {
    static const kelvo_core::json::RecordSpec spec = kelvo_core::json::record<BridgePairingArgs>(
        "BridgePairingArgs", {kelvo_core::json::required<&BridgePairingArgs::pairing_id>("pairingId")});
    return spec;
}

}  // namespace

CommandResult approve_bridge_pairing_cmd(bridge::PairingTable& pairings, const nlohmann::json& args) {
    auto a = dispatch::read_args<BridgePairingArgs>(args, "approve_bridge_pairing_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The loader is passed as a function and not called here, so a bad argument returns before any
    // token is loaded.
    auto approved = bridge::approve_bridge_pairing(pairings, a->pairing_id, &bridge::load_or_create_token);
    if (!approved) return std::unexpected(std::move(approved.error()));
    return CommandAnswer(nullptr);
}

CommandResult get_bridge_token_cmd(const CommandContext&, const nlohmann::json&) {
    std::string token = bridge::load_or_create_token();
    CommandAnswer answer = nlohmann::json(token);
    // The JSON value holds its own copy by now, so wiping the local string leaves the answer
    // intact. Wiping one line earlier would answer the wiped text.
    kelvo_core::secret::wipe(token.data(), token.size());
    return answer;
}

}  // namespace kelvo_desktop::bridge_cmds
