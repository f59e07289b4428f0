// Launch modes and the extension's choice of window; the window operations
// themselves live in the runtime, which owns the toolkit.

#include "kelvo_desktop/shell/windows.hpp"

#include <algorithm>

namespace kelvo_desktop::windows {

LaunchMode launch_mode(std::span<const std::string> args) noexcept {
    const auto has = [&](std::string_view flag) {
        return std::ranges::any_of(args, [&](const std::string& a) { return a == flag; });
    };
    if (has("--autostart")) return LaunchMode::tray_only;
    if (has("--extension-wake")) return LaunchMode::unlock_window;
    return LaunchMode::main_window;
}

std::optional<std::string> run_window_command(WindowControl& windows, std::string_view name) noexcept {
    if (name == "hide_unlock_window_cmd") {
        windows.hide_unlock_window();
        return std::string("null");
    }
    if (name == "open_main_window_cmd") {
        windows.present_main_window();
        return std::string("null");
    }
    return std::nullopt;
}

void record_focus_activity(const vault_session::state::SharedSession& session,
                           std::string_view label) noexcept {
    if (label != kMainLabel && label != kUnlockLabel) return;
    try {
        auto attempt = session->try_lock();
        if (attempt && *attempt) (**attempt)->last_activity = vault_session::state::monotonic_now();
    } catch (...) {
        // Dropped on purpose: a lock that cannot be taken is a mark missed, nothing more.
    }
}

void focus_for_extension(WindowControl& windows,
                         const vault_session::state::SharedSession& session) noexcept {
    bool unlocked = false;
    {
        auto guard = session->lock();
        // A poisoned session cannot tell; the unlock window is the safe answer.
        if (guard) unlocked = (**guard).is_unlocked();
    }
    if (unlocked) {
        windows.present_main_window();
    } else {
        windows.present_unlock_window();
    }
}

}  // namespace kelvo_desktop::windows
