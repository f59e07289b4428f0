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
