#pragma once
// The two windows ("main" and "unlock"), their fixed settings, the launch modes
// and the presentation rules: presenting one window hides the other.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_desktop/session/app_config.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::windows {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kUnlockLabel = "unlock";
inline constexpr std::string_view kUnlockFocusEvent = "unlock-focus";
inline constexpr std::string_view kMainCreateFailed = "main window create failed: ";

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

// Sizes are inner sizes in logical pixels.
struct WindowSpec {
    std::string_view label;
    std::string_view page;  // a path of the built-in assets, without the leading "/"
    std::string_view title;
    Size size;
    Size min_size;
    std::optional<Size> max_size;
    bool resizable = true;
    bool center_on_create = false;
    // The colour shown before the page paints (red, green, blue; opaque), when set.
    std::optional<unsigned> background_rgb;
};

inline constexpr WindowSpec kMainWindow{
    .label = kMainLabel,
    .page = "index.html",
    .title = "Brennmark",
    .size = {1274, 832},
    .min_size = {980, 640},
};

// The declared window of the application configuration.
inline constexpr WindowSpec kUnlockWindow{
    .label = app_config::kUnlockWindow.label,
    .page = app_config::kUnlockWindow.url,
    .title = app_config::kUnlockWindow.title,
    .size = {app_config::kUnlockWindow.width, app_config::kUnlockWindow.height},
    .min_size = {app_config::kUnlockWindow.min_width, app_config::kUnlockWindow.min_height},
    .max_size = Size{app_config::kUnlockWindow.max_width, app_config::kUnlockWindow.max_height},
    .resizable = app_config::kUnlockWindow.resizable,
    .center_on_create = app_config::kUnlockWindow.center,
    .background_rgb = (unsigned{app_config::kUnlockWindow.background_color.red} << 16) |
                      (unsigned{app_config::kUnlockWindow.background_color.green} << 8) |
                      unsigned{app_config::kUnlockWindow.background_color.blue},
};

enum class LaunchMode {
    tray_only,      // "--autostart": no window; the main window is not created
    unlock_window,  // "--extension-wake": the unlock window, no "unlock-focus" event
    main_window,    // anything else
};

// The arguments as launched, the program path first. "--autostart" wins over
// "--extension-wake"; only exact matches count.
LaunchMode launch_mode(std::span<const std::string> args) noexcept;

// What commands, background threads and the tray use to reach the windows. Every
// function may be called from any thread: it posts a task to the UI thread and
// returns at once; tasks run in the order posted. A task posted after the event
// loop has ended is dropped.
class WindowControl {
   public:
    virtual ~WindowControl() = default;
    // Creates the main window if needed, hides the unlock window, shows and focuses main.
    virtual void present_main_window() noexcept = 0;
    // Hides main, shows, centres and focuses the unlock window, then emits "unlock-focus".
    virtual void present_unlock_window() noexcept = 0;
    virtual void hide_unlock_window() noexcept = 0;
};

// The two window commands of the pages, `hide_unlock_window_cmd` and `open_main_window_cmd`:
// the compact JSON answer "null" as soon as the task is posted (before the window changes);
// they never fail. Nothing for any other name.
std::optional<std::string> run_window_command(WindowControl& windows, std::string_view name) noexcept;

// A window gained the focus: for "main" and "unlock" that is user activity, recorded as the
// session's last activity. Never waits: a busy or poisoned session records nothing.
void record_focus_activity(const vault_session::state::SharedSession& session,
                           std::string_view label) noexcept;

// The unlocked vault gets the main window, a locked (or poisoned) session the unlock
// window. Waits for the session lock: the caller must not hold it.
void focus_for_extension(WindowControl& windows, const vault_session::state::SharedSession& session) noexcept;

}  // namespace kelvo_desktop::windows
