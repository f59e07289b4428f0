#pragma once
// An event sink that records what was emitted, in order, from any thread, and
// can be told to fail (emitters must carry on regardless).

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kelvo_desktop/session/events.hpp"

namespace desktop_test {

class RecordingEventSink : public kelvo_desktop::EventSink {
   public:
    struct Event {
        std::string name;
        nlohmann::json payload;
        bool operator==(const Event&) const = default;
    };

    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::json& payload) noexcept override {
        std::function<void(std::string_view)> hook;
        {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event), payload});
            hook = on_emit_;
        }
        if (hook) hook(event);
        std::lock_guard lock(mutex_);
        if (fail_) return std::unexpected(std::string("window gone"));
        return {};
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::size_t count(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& e : events_) n += e.name == name ? 1u : 0u;
        return n;
    }
    // Runs on the emitting thread, inside `emit` (to see what the emitter still holds).
    void set_on_emit(std::function<void(std::string_view)> hook) {
        std::lock_guard lock(mutex_);
        on_emit_ = std::move(hook);
    }
    void set_failing(bool fail) {
        std::lock_guard lock(mutex_);
        fail_ = fail;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    bool fail_ = false;
    std::function<void(std::string_view)> on_emit_;
};

}  // namespace desktop_test
