/*
 * Lists, changes and reveals project environments by decoding the arguments and calling the
 * environments module. Unlike commands that answer a JSON value, these write their answer text
 * themselves and hand it over in a shared, wiped holder. An error from decoding or from the module
 * is returned unchanged, and nothing is written then.
 */
#include "kelvo_desktop/commands/environments_cmds.hpp"

#include <string>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/environments/environments.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace envs = environments;
using dispatch::read_args;
using session_context::SessionContext;

struct MutateArgs {
    envs::EnvironmentMutation input;
    // Sent by the page and passed on with the change, so the module can tell which session the
    // request was meant for.
    SessionContext expected_session;
};
const json::RecordSpec& json_spec(const MutateArgs*) {
    static const json::RecordSpec spec = json::record<MutateArgs>(
        "MutateArgs", {json::required<&MutateArgs::input>("input"),
                       json::required<&MutateArgs::expected_session>("expectedSession")});
    return spec;
}

struct RevealArgs {
    std::string id;
    std::string name;
    SessionContext expected_session;
};
const json::RecordSpec& json_spec(const RevealArgs*) {
    static const json::RecordSpec spec = json::record<RevealArgs>(
        "RevealArgs", {json::required<&RevealArgs::id>("id"), json::required<&RevealArgs::name>("name"),
                       json::required<&RevealArgs::expected_session>("expectedSession")});
    return spec;
}

// A record's compact text in its declared key order.
template <class T>
CommandResult written(const T& record) {
    std::string text = json::to_text(record);
    // An answer marked as written carries its text, so the dispatch sends it as it is and asks no
    // row writer. That is how the declared key order survives.
    return CommandAnswer::written(kelvo_core::secret::share_and_wipe(text));
}

}  // namespace

CommandResult list_project_environments_cmd(const CommandContext& ctx, const nlohmann::json&) {
    auto list = envs::list_project_environments(ctx);
    if (!list) return std::unexpected(std::move(list.error()));
    return written(*list);
}

CommandResult mutate_project_environment_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<MutateArgs>(args, "mutate_project_environment_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    auto done = envs::mutate_project_environment(ctx, a->input, a->expected_session);
    if (!done) return std::unexpected(std::move(done.error()));
    return written(*done);
}

CommandResult reveal_environment_variable_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<RevealArgs>(args, "reveal_environment_variable_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    auto value = envs::reveal_environment_variable(ctx, a->id, a->name, a->expected_session);
    if (!value) return std::unexpected(std::move(value.error()));
    std::string text;
    // The answer must be JSON, so a value abc is written as "abc" with its quotes. Writing
    // straight from the view avoids a JSON value in between, which would hold one more copy of the
    // secret.
    json::write_string(text, value->view());
    return CommandAnswer::written(kelvo_core::secret::share_and_wipe(text));
}

}  // namespace kelvo_desktop
