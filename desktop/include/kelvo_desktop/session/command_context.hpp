#pragma once
// What the runtime hands every command (the shared session, the event sink of all windows and
// the device's secret storage) and what a command answers.

#include <exception>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop {

struct CommandContext {
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<secrets::DeviceSecrets> secrets;
};

// A command's answer: a JSON value that the dispatch writes, or text written already (the vault
// view, whose text is made once and shared; it is wiped when the last holder releases it).
struct CommandAnswer : nlohmann::json {
    using nlohmann::json::basic_json;
    CommandAnswer() = default;
    CommandAnswer(const nlohmann::json& value)
        : nlohmann::json(value) {}                  // NOLINT(google-explicit-constructor)
    CommandAnswer(nlohmann::json&& value) noexcept  // NOLINT(google-explicit-constructor)
        : nlohmann::json(std::move(value)) {}

    static CommandAnswer written(kelvo_core::secret::SharedSecretString text) {
        CommandAnswer answer;
        answer.text = std::move(text);
        return answer;
    }

    // Set: the answer's compact JSON text, written once; the value is not used then.
    kelvo_core::secret::SharedSecretString text;
    // Optionally set beside `text`: the same answer written as its changes to the call's own
    // argument, which a page that sent that argument rebuilds without the whole text crossing.
    kelvo_core::secret::SharedSecretString changes;
};

using CommandResult = std::expected<CommandAnswer, std::string>;

// The result with its answer as a JSON value (written text read back), for callers that look
// inside an answer rather than pass it on.
inline std::expected<nlohmann::json, std::string> answer_value(CommandResult result) {
    if (!result) return std::unexpected(std::move(result.error()));
    if (!result->text) return nlohmann::json(std::move(*result));
    return nlohmann::json::parse(result->text->view());
}

// Commands report failures as values: the dispatch runs every command inside this one guard, so
// an exception from below (allocation) ends the command with its text. A session guard it
// unwound has marked the lock poisoned. `body` returns a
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

}  // namespace kelvo_desktop
