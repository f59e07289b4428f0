#pragma once
// The pieces of start-up that need no toolkit: test mode, the first-run switch of start at
// login and the running instance's answer to a second launch.

#include <sys/types.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/shell/autostart.hpp"
#include "kelvo_desktop/shell/windows.hpp"

namespace kelvo_desktop::startup {

inline constexpr std::string_view kTestModeEnv = "KELVOVAULT_E2E";
inline constexpr std::string_view kAutostartMarker = ".autostart_configured";
inline constexpr std::string_view kExtensionWakeArg = "--extension-wake";

// Test mode: the variable holds exactly "1". It runs several instances side by side, registers
// no native-messaging host and leaves start at login alone.
bool is_test_mode() noexcept;

// The per-user data directory of the program ("." when the user's data directory is unknown).
std::filesystem::path app_data_dir();

// Everything the program creates is owner-only whatever the user's umask, also the files that
// the web view's helper processes write: sets the process umask to 077 and keeps the user's
// for the programs started on the user's behalf (`user_umask`). Call first, before any thread.
void restrict_file_modes() noexcept;
// The umask the program was started with (the current one before `restrict_file_modes`).
mode_t user_umask() noexcept;

// Makes the data directory owner-only: missing levels are created 0700, and the directory and
// everything in it that others could read (left by an older version, or by the web view before)
// become 0700 (folders) or 0600 (files). Links are not followed. Failures are ignored: the
// program runs on with what it has.
void secure_data_dir(const std::filesystem::path& data_dir);

// At the very first run (no marker in `data_dir`) start at login is switched on unless it
// already is; the marker is written either way, so a user who later switches it off keeps it
// off. Every failure is ignored: the next start tries again while the marker is missing.
void first_run_autostart(const std::filesystem::path& data_dir, const autostart::StartAtLogin& facility);

// A second launch's arguments in the running instance: "--extension-wake" anywhere chooses the
// window by the session's state; anything else presents the main window. UI thread; waits for
// the session lock.
void on_second_launch(std::span<const std::string> args, windows::WindowControl& windows,
                      const vault_session::state::SharedSession& session);

}  // namespace kelvo_desktop::startup
