#pragma once
// The session's small commands: lock and state queries, the activity ping,
// sign-out, account removal and session restore. Each takes the runtime's
// context and the invocation's JSON argument object, and answers a JSON value
// or the operation's message text.

#include <exception>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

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

// ---- Commands ---------------------------------------------------------------------------

// null; "vault-locked" is emitted before the session lock is released. On a poisoned
// session the key and vault are still wiped (and the event sent), then the poisoned text.
CommandResult lock_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// true/false
CommandResult is_unlocked_cmd(const CommandContext& ctx, const nlohmann::json& args);
// true/false
CommandResult has_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args);
// The vault view, or null while locked.
CommandResult get_unlocked_vault_cmd(const CommandContext& ctx, const nlohmann::json& args);
// null, always: never waits for the session lock.
CommandResult record_user_activity_cmd(const CommandContext& ctx, const nlohmann::json& args);

// null; signs out, then deletes the stored tokens of the account that was signed in.
CommandResult logout_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email": text. null, or the partial-clear message naming every failed step.
CommandResult remove_account_from_device_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "serverUrl": text. true when a cloud session for the account is now held.
CommandResult restore_cloud_session_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
