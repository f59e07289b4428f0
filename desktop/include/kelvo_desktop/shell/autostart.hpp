#pragma once
// Start at login: an XDG autostart desktop entry in "autostart" under the user's
// configuration directory ($XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config).
// The entry's presence as a regular file is the state; enabling writes it through a temporary
// file and a rename (never through a link planted at its path), disabling removes it.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop::autostart {

// The one argument the login start passes.
inline constexpr std::string_view kLaunchArgument = "--autostart";
// The entry's name: "<name>.desktop".
inline constexpr std::string_view kEntryName = "KelvoVault";

// One argument as the Exec key's quoting rules want it, before the value's own escaping:
// quoted when it is empty or holds a reserved character, with `"`, `` ` ``, `$` and `\`
// escaped inside the quotes; "%" doubled everywhere. Fails for text that is not valid UTF-8
// or that holds a control character other than tab, line feed and carriage return.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// The Exec value as written in the file: the quoted arguments joined by blanks, then escaped
// as a string value ("\\" for a backslash, "\n", "\t", "\r").
std::expected<std::string, std::string> exec_value(std::span<const std::string> argv);

// The whole desktop entry text.
std::expected<std::string, std::string> desktop_entry(std::string_view name,
                                                      std::span<const std::string> argv);

// "<configuration directory>/autostart", from the environment at the time of the call.
std::expected<std::filesystem::path, std::string> autostart_dir();

// The facility: the three operations on one entry. Calls read the environment each time, so
// they follow the user's configuration directory as it is then.
class Autostart {
   public:
    // `argv`: the program path first, then its arguments.
    Autostart(std::string name, std::vector<std::string> argv);

    // This program started with "--autostart".
    static std::expected<Autostart, std::string> for_this_program();

    std::expected<std::filesystem::path, std::string> entry_path() const;
    std::expected<bool, std::string> is_enabled() const;
    std::expected<void, std::string> enable() const;
    std::expected<void, std::string> disable() const;

   private:
    std::string name_;
    std::vector<std::string> argv_;
};

// The facility's three operations as the tray and the settings commands use them (tests put in
// a failing or recording one).
struct StartAtLogin {
    std::function<std::expected<bool, std::string>()> is_enabled;
    std::function<std::expected<void, std::string>()> enable;
    std::function<std::expected<void, std::string>()> disable;

    static StartAtLogin from(Autostart facility);
    // This program, started with "--autostart"; every operation fails when the executable
    // cannot be found.
    static StartAtLogin for_this_program();
};

// Called (on the command thread) after every successful switch of `toggle_autostart_cmd`, so
// that what shows the state follows it: the installed tray's check item. One listener; a later
// call replaces it, null removes it.
void set_switch_listener(void (*listener)()) noexcept;

}  // namespace kelvo_desktop::autostart

namespace kelvo_desktop {

// `is_autostart_enabled_cmd`: the facility's answer, or its error text.
std::expected<bool, std::string> is_autostart_enabled_cmd(const autostart::StartAtLogin& facility);
// `toggle_autostart_cmd`: the new state after a successful switch, or the facility's error text
// (nothing changed when the first query fails). On success the switch listener is called.
std::expected<bool, std::string> toggle_autostart_cmd(const autostart::StartAtLogin& facility);

}  // namespace kelvo_desktop
