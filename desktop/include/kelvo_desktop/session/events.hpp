#pragma once
// Events from the native side to the pages of every window. The runtime
// provides the real sink; callers go through `emit_ignoring_failure`, since no
// operation fails because an event could not go out.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kelvo_desktop {

inline constexpr std::string_view kEventVaultLocked = "vault-locked";

class EventSink {
   public:
    virtual ~EventSink() = default;
    // Sends the event with its payload (JSON null for none) to all windows.
    virtual std::expected<void, std::string> emit(std::string_view event,
                                                  const nlohmann::json& payload) noexcept = 0;
    // Sends a payload given as compact JSON text whose key order is fixed. This default
    // sends its value form (keys sorted); a sink that sends text sends it as it is.
    virtual std::expected<void, std::string> emit_text(std::string_view event,
                                                       std::string_view payload_json) noexcept {
        nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
        if (payload.is_discarded()) return std::unexpected(std::string("invalid event payload"));
        return emit(event, payload);
    }
};

inline void emit_ignoring_failure(EventSink* sink, std::string_view event,
                                  const nlohmann::json& payload = nullptr) noexcept {
    if (sink != nullptr) (void)sink->emit(event, payload);
}

}  // namespace kelvo_desktop
