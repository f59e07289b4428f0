/*
 * Decides how a launch proceeds: whether the process runs as a test, where its data lives, whether
 * start at login is switched on the first time, and which window a second launch brings up. The
 * first-run step works inside the directory it is given, so the caller resolves that path
 * beforehand. A second launch is routed by its arguments and by whether a session exists.
 */
#include "kelvo_desktop/startup.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kelvo_desktop/app_config.hpp"

namespace kelvo_desktop::startup {

bool is_test_mode() noexcept {
    const char* value = std::getenv(std::string(kTestModeEnv).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

std::filesystem::path app_data_dir() {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return ".";
    return std::filesystem::path(base) / std::string(app_config::kIdentifier);
}

// The marker is written whether or not enabling succeeded, so a user who later turns start at
// login off does not find it on again at the next launch.
void first_run_autostart(const std::filesystem::path& data_dir, const tray::StartAtLogin& facility) {
    const std::filesystem::path marker = data_dir / std::string(kAutostartMarker);
    struct stat st {};
    // lstat looks at the name itself, so even a dangling link counts as a finished first run.
    if (::lstat(marker.c_str(), &st) == 0) return;
    auto enabled = facility.is_enabled ? facility.is_enabled() : std::expected<bool, std::string>(false);
    if (!(enabled && *enabled) && facility.enable) (void)facility.enable();
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    // A link planted at the marker's name is not followed.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, "1", 1);
    ::close(fd);
}

void on_second_launch(std::span<const std::string> args, windows::WindowControl& windows,
                      const vault_session::state::SharedSession& session) {
    const bool wake = std::ranges::any_of(args, [](const std::string& a) { return a == kExtensionWakeArg; });
    if (!wake) {
        windows.present_main_window();
    } else if (session) {
        // focus_for_extension locks the session through the pointer, so a null one must take the
        // branch below.
        windows::focus_for_extension(windows, session);
    } else {
        windows.present_unlock_window();
    }
}

}  // namespace kelvo_desktop::startup
