#pragma once
// What the runtime hands every command (the shared session, the event sink of all windows and
// the device's secret storage), what a command answers, and the readers of its arguments.

#include <exception>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop {

struct CommandContext {
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<secrets::DeviceSecrets> secrets;
};

using CommandResult = std::expected<nlohmann::json, std::string>;

// Commands report failures as values: an exception from below (allocation) ends the command
// with its text. A session guard it unwound has marked the lock poisoned. `body` returns a
// std::expected with a text error (a command result, or a reply already encoded).
template <class F>
std::invoke_result_t<F> contained_command(F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    } catch (...) {
        return std::unexpected(std::string("unexpected failure"));
    }
}

// "invalid args `key` for command `command`: reason", the text of every refused argument.
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// ---- Arguments ----------------------------------------------------------------------

// A required text argument: present, not null, a JSON string. Otherwise
// "invalid args `key` for command `command`: <reason>".
std::expected<std::string, std::string> text_argument(const nlohmann::json& args, std::string_view key,
                                                      std::string_view command);
// Absent or null: not given; otherwise a JSON string.
std::expected<std::optional<std::string>, std::string> optional_text_argument(const nlohmann::json& args,
                                                                              std::string_view key,
                                                                              std::string_view command);

// A required flag: present, not null, a JSON boolean.
std::expected<bool, std::string> flag_argument(const nlohmann::json& args, std::string_view key,
                                               std::string_view command);
// Absent or null: not given; otherwise a JSON boolean.
std::expected<std::optional<bool>, std::string> optional_flag_argument(const nlohmann::json& args,
                                                                       std::string_view key,
                                                                       std::string_view command);

}  // namespace kelvo_desktop
