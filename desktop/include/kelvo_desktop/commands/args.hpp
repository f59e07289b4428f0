#pragma once
// The argument readers of the command adapters. Each reads `key` of the argument object. A
// required value that is missing or null, or any value of the wrong JSON type or out of range,
// gives
//   "invalid args `<key>` for command `<command>`: <reason>".

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kelvo_core/json.hpp"

namespace kelvo_desktop::dispatch {

// "invalid args `<key>` for command `<command>`: <reason>"
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason);

// Required: any type with a JSON reader (text, flag, integers of their width, records, lists).
template <class T>
std::expected<T, std::string> read_argument(const nlohmann::json& args, std::string_view key,
                                            std::string_view command) {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (it == args.end() || it->is_null()) {
        return std::unexpected(argument_error(key, command, "missing required key " + std::string(key)));
    }
    kelvo_core::json::ValueSource src(*it);
    T out{};
    if (auto r = kelvo_core::json::Codec<T>::read(src, out); !r) {
        return std::unexpected(argument_error(key, command, r.error().to_string()));
    }
    return out;
}

// Absent or null: not given.
template <class T>
std::expected<std::optional<T>, std::string> read_optional_argument(const nlohmann::json& args,
                                                                    std::string_view key,
                                                                    std::string_view command) {
    const auto it = args.is_object() ? args.find(std::string(key)) : args.end();
    if (it == args.end() || it->is_null()) return std::optional<T>();
    auto value = read_argument<T>(args, key, command);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<T>(std::move(*value));
}

}  // namespace kelvo_desktop::dispatch
