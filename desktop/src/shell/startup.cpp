/*
 * Process start-up helpers: they tighten file modes, locate the data directory, turn on autostart
 * once and choose the window for a repeated launch. restrict_file_modes has to run before
 * user_umask for the user's own mask to be remembered; the two share g_user_umask.
 */
#include "kelvo_desktop/shell/startup.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/app_config.hpp"

namespace kelvo_desktop::startup {

namespace {

// -1 means nothing saved yet; a real mask is never negative.
std::atomic<int> g_user_umask{-1};

}  // namespace

void restrict_file_modes() noexcept {
    const mode_t previous = ::umask(077);
    int expected = -1;
    // Only the first call stores its value. A second would see 077 as the previous mask and lose
    // the user's own, such as 022.
    g_user_umask.compare_exchange_strong(expected, static_cast<int>(previous));
}

mode_t user_umask() noexcept {
    const int saved = g_user_umask.load();
    if (saved >= 0) return static_cast<mode_t>(saved);
    // umask can only be read by setting it, so the old value is put back at once.
    const mode_t current = ::umask(022);
    ::umask(current);
    return current;
}

void secure_data_dir(const std::filesystem::path& data_dir) {
    if (!data_dir.is_absolute()) return;  // the working directory stands in: not ours to change
    (void)files::create_private_dirs(data_dir);
    (void)::chmod(data_dir.c_str(), 0700);
    std::error_code ec;
    struct stat st{};
    for (auto it = std::filesystem::recursive_directory_iterator(data_dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // lstat keeps links from being followed; they match neither branch below and stay as they
        // are.
        if (::lstat(it->path().c_str(), &st) != 0 || (st.st_mode & 077) == 0) continue;
        // Directories get full owner access, while files keep just their owner bits: 0644 becomes
        // 0600 and 0755 becomes 0700.
        if (S_ISDIR(st.st_mode)) {
            (void)::chmod(it->path().c_str(), 0700);
        } else if (S_ISREG(st.st_mode)) {
            (void)::chmod(it->path().c_str(), st.st_mode & 0700);
        }
    }
}

bool is_test_mode() noexcept {
    const char* value = std::getenv(std::string(kTestModeEnv).c_str());
    return value != nullptr && std::string_view(value) == "1";
}

std::filesystem::path app_data_dir() {
    const char* base = g_get_user_data_dir();
    // The relative result makes secure_data_dir return without changing anything.
    if (base == nullptr || *base == '\0') return ".";
    return std::filesystem::path(base) / std::string(app_config::kIdentifier);
}

void first_run_autostart(const std::filesystem::path& data_dir, const autostart::StartAtLogin& facility) {
    const std::filesystem::path marker = data_dir / std::string(kAutostartMarker);
    struct stat st{};
    if (::lstat(marker.c_str(), &st) == 0) return;
    auto enabled = facility.is_enabled ? facility.is_enabled() : std::expected<bool, std::string>(false);
    // A failed or absent query counts as not enabled. The marker is written whatever enable
    // returns, so a user who later turns autostart off is not overruled.
    if (!(enabled && *enabled) && facility.enable) (void)facility.enable();
    (void)files::create_private_dirs(data_dir);
    // A link planted at the marker's name is not followed.
    const files::Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) (void)files::write_all(fd.get(), std::string_view("1"));
}

void on_second_launch(std::span<const std::string> args, windows::WindowControl& windows,
                      const vault_session::state::SharedSession& session) {
    // The wake argument may stand anywhere in the list; without it, even an empty list brings up
    // the main window.
    const bool wake = std::ranges::any_of(args, [](const std::string& a) { return a == kExtensionWakeArg; });
    if (!wake) {
        windows.present_main_window();
    } else if (session) {
        windows::focus_for_extension(windows, session);
    } else {
        windows.present_unlock_window();
    }
}

}  // namespace kelvo_desktop::startup
