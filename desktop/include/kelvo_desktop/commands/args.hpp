#pragma once
// The one reader of a command's arguments: the argument object decoded into the
// command's arguments record, field by field in the order the record declares them.
//
// A required value that is missing or null, or any value of the wrong JSON type or out
// of range, gives "invalid args `<key>` for command `<command>`: <reason>" for the
// first such field. Optional and defaulted fields that are absent or null are not
// given. Keys the record does not name are ignored, and an argument that is not an
// object counts as one without keys.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/commands.hpp"

namespace kelvo_desktop::dispatch {

// "invalid args `<key>` for command `<command>`: <reason>"
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason);

// Reads every field of `spec` into `record`; the error is the full argument text.
std::expected<void, std::string> read_fields(const nlohmann::json& args, std::string_view command,
                                             void* record, const kelvo_core::json::RecordSpec& spec);

template <kelvo_core::json::JsonRecord Args>
std::expected<Args, std::string> read_args(const nlohmann::json& args, std::string_view command) {
    Args out{};
    if (auto read = read_fields(args, command, &out, json_spec(static_cast<const Args*>(nullptr))); !read) {
        return std::unexpected(std::move(read.error()));
    }
    return out;
}

// The same straight from the argument's JSON text, for arguments too large to build a value
// of first (a whole vault). False, with the record partly filled, for anything the value path
// would read differently or refuse (not an object, a repeated key, a missing or unreadable
// field): the caller then reads the value, whose error texts are the ones above.
bool read_fields_text(std::string_view args_json, void* record, const kelvo_core::json::RecordSpec& spec);

template <kelvo_core::json::JsonRecord Args>
std::optional<Args> read_args_text(std::string_view args_json) {
    Args out{};
    if (!read_fields_text(args_json, &out, json_spec(static_cast<const Args*>(nullptr)))) return std::nullopt;
    return out;
}

// An operation's outcome as a command's answer: null for a success without a value, the
// value's JSON form otherwise; a failure's text unchanged.
template <class T>
CommandResult answer(std::expected<T, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    if constexpr (std::is_void_v<T>) {
        return nullptr;
    } else {
        return kelvo_core::json::to_value(*done);
    }
}

// An operation's record (or list of records) as a command's answer, written with the record's
// declared key order. The plain copy of the text is wiped: records may name the user's entries or
// carry key material.
template <class T>
CommandResult written(std::expected<T, std::string> done) {
    if (!done) return std::unexpected(std::move(done.error()));
    std::string text = kelvo_core::json::to_text(*done);
    return CommandAnswer::written(kelvo_core::secret::share_and_wipe(text));
}

// An unlocked vault as the pages show it (its view), written once as text (the session's
// cached text when the vault is the session's as it stands), or the failure's text unchanged.
CommandResult vault_answer(const CommandContext& ctx,
                           std::expected<kelvo_core::models::Vault, std::string> vault);
// The session's vault as it stands, the same way; "Vault is locked" when it is not open.
CommandResult session_vault_answer(const CommandContext& ctx);
// The same, with the answer also written as its changes to `sent`, the vault the call carried.
CommandResult vault_answer(const CommandContext& ctx,
                           std::expected<kelvo_core::models::Vault, std::string> vault,
                           const kelvo_core::models::Vault& sent);

// A secret argument that may be absent, as the operations take it.
inline std::optional<std::string_view> view_of(const std::optional<kelvo_core::secret::SecretString>& text) {
    if (!text) return std::nullopt;
    return text->view();
}

// The arguments of a command that takes none: whatever it is given is ignored.
struct NoArgs {};
const kelvo_core::json::RecordSpec& json_spec(const NoArgs*);

}  // namespace kelvo_desktop::dispatch
