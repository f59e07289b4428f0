/*
 * Reads typed arguments out of a command's JSON and words the errors when they don't fit. Each
 * type has a required and an optional reader, and one is built on the other: the required flag
 * reader calls the optional one, while the optional text reader calls the required one. An absent
 * key, a null value and arguments that are not an object all count as missing. A value of the
 * wrong type is an error in both kinds of reader, and nothing is converted.
 */
#include "kelvo_desktop/session/command_context.hpp"

#include <utility>

namespace kelvo_desktop {

// For key "path" and command "open" this gives: invalid args `path` for command `open`: followed
// by the reason.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

std::expected<bool, std::string> flag_argument(const nlohmann::json& args, std::string_view key,
                                               std::string_view command) {
    auto flag = optional_flag_argument(args, key, command);
    if (!flag) return std::unexpected(std::move(flag.error()));
    // The outer value holds success and the inner optional holds presence, so a flag sent as false
    // passes this test and is returned as false.
    if (!*flag)
        return std::unexpected(invalid_args_text(key, command, "missing required key " + std::string(key)));
    return **flag;
}

std::expected<std::optional<bool>, std::string> optional_flag_argument(const nlohmann::json& args,
                                                                       std::string_view key,
                                                                       std::string_view command) {
    const std::string k(key);
    // The order matters: at() throws for a non-object or a missing key, so both are ruled out
    // before the null test.
    if (!args.is_object() || !args.contains(k) || args.at(k).is_null()) return std::optional<bool>();
    const auto& value = args.at(k);
    // Only JSON true and false pass; 0, 1 and "true" are refused.
    if (!value.is_boolean()) {
        return std::unexpected(invalid_args_text(
            key, command,
            kelvo_core::json::invalid_type(kelvo_core::json::describe(value), "a boolean").message));
    }
    return std::optional<bool>(value.get<bool>());
}

std::expected<std::string, std::string> text_argument(const nlohmann::json& args, std::string_view key,
                                                      std::string_view command) {
    const std::string k(key);
    if (!args.is_object() || !args.contains(k) || args.at(k).is_null()) {
        return std::unexpected(invalid_args_text(key, command, "missing required key " + k));
    }
    const auto& value = args.at(k);
    // An empty string is accepted here, so a caller that needs some text must test for it.
    if (!value.is_string()) {
        return std::unexpected(invalid_args_text(
            key, command,
            kelvo_core::json::invalid_type(kelvo_core::json::describe(value), "a string").message));
    }
    return value.get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text_argument(const nlohmann::json& args,
                                                                              std::string_view key,
                                                                              std::string_view command) {
    const std::string k(key);
    // Missing values are settled before the call below, so text_argument can then fail only on a
    // wrong type, and its error is passed on as it is.
    if (!args.is_object() || !args.contains(k) || args.at(k).is_null()) return std::optional<std::string>();
    auto text = text_argument(args, key, command);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

}  // namespace kelvo_desktop
