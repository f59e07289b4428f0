/*
 * Switches start at login on and off by writing or removing one desktop entry file in the user's
 * autostart directory. An entry name and an argument list are checked, quoted for the Exec line,
 * escaped as desktop entry strings and then written with a file replacement. The file system holds
 * the state: whether the entry exists as a regular file is the answer to "is it enabled".
 * StartAtLogin wraps those operations as three callables, and the toggle command reads the state
 * through them, switches it and then tells the registered listener.
 */
#include "kelvo_desktop/shell/autostart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/shell/updater.hpp"

namespace kelvo_desktop::autostart {

namespace {

// An argument holding one of these has to be double-quoted in an Exec line. "%" is not among them
// because it is doubled whether or not the argument is quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

using files::os_error;

// Tab, line feed and carriage return pass because escape_value can write them as escapes. Other
// control characters have no escape there and are refused, including an embedded NUL.
std::expected<void, std::string> check_text(std::string_view text, std::string_view what) {
    if (!kelvo_core::text::is_valid_utf8(text)) {
        return std::unexpected("start at login: the " + std::string(what) + " is not valid UTF-8");
    }
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
            return std::unexpected("start at login: the " + std::string(what) + " holds a control character");
        }
    }
    return {};
}

// The escapes of a desktop entry's string values.
std::string escape_value(std::string_view text) {
    // This is the outer of two layers: quote_exec_argument may already have added backslashes, and
    // each of those is doubled here.
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Missing levels are created owner-only, as the XDG rules ask for configuration directories.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    // On failure the error carries the directory level that stopped the work and its errno, which
    // the messages below turn into the path worth showing.
    auto made = files::make_private_dirs(dir);
    if (made) return {};
    const auto& [level, err] = made.error();
    if (err != EEXIST) {
        return std::unexpected("start at login: cannot create " + level.string() + ": " + os_error(err));
    }
    if (level == dir) return std::unexpected("start at login: " + dir.string() + " is not a directory");
    // Something other than a directory on the way: the level below it is the one that cannot be made.
    std::filesystem::path below;
    // The length test relies on the failing level being a leading part of dir. With dir
    // /home/u/.config/autostart and level /home/u/.config, the loop stops at the first longer
    // prefix, /home/u/.config/autostart, and reports that one.
    for (const auto& part : dir) {
        below /= part;
        if (below.native().size() > level.native().size()) break;
    }
    return std::unexpected("start at login: cannot create " + below.string() + ": " + os_error(ENOTDIR));
}

}  // namespace

// Yields one argument in Exec syntax, not yet escaped as a string value. For example, /opt/my
// app/100% becomes "/opt/my app/100%%" with the quotes, while /opt/app stays as it is.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
    if (auto ok = check_text(argument, "program path or argument"); !ok) return std::unexpected(ok.error());
    // An empty argument needs the quotes too, otherwise it would vanish between two spaces.
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";  // a lone "%" would start a field code
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
            // These four keep a special meaning inside double quotes. All of them are in
            // kReserved, so an argument that holds one is always quoted.
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    if (quote) out += '"';
    return out;
}

std::expected<std::string, std::string> exec_value(std::span<const std::string> argv) {
    if (argv.empty()) return std::unexpected(std::string("start at login: no program to start"));
    std::string joined;
    for (const std::string& arg : argv) {
        auto quoted = quote_exec_argument(arg);
        if (!quoted) return std::unexpected(quoted.error());
        // A quoted argument is never empty, since an empty one becomes two quote characters, so an
        // empty joined string really means that this is the first argument.
        if (!joined.empty()) joined += ' ';
        joined += *quoted;
    }
    // A reader undoes the string escapes first and the Exec quoting second, so the escaping comes
    // last here. The argument a$b becomes "a\$b" when quoted and "a\\$b" in the file.
    return escape_value(joined);
}

std::expected<std::string, std::string> desktop_entry(std::string_view name,
                                                      std::span<const std::string> argv) {
    // Only the name is checked here, as exec_value checks the arguments. A line feed in the name
    // is written as \n, so it cannot begin a line of its own in the entry.
    if (auto ok = check_text(name, "name"); !ok) return std::unexpected(ok.error());
    auto exec = exec_value(argv);
    if (!exec) return std::unexpected(exec.error());
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.5\nName=";
    text += escape_value(name);
    text += "\nExec=";
    text += *exec;
    text += "\nTerminal=false\n";
    return text;
}

// XDG_CONFIG_HOME wins over HOME. An empty value fails the test for a leading slash as well,
// because its first character is the terminator.
std::expected<std::filesystem::path, std::string> autostart_dir() {
    // Empty or relative values are ignored, as the XDG rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
        return std::filesystem::path(config) / "autostart";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        return std::filesystem::path(home) / ".config" / "autostart";
    }
    return std::unexpected(
        std::string("start at login: cannot find the configuration directory (HOME is not set)"));
}

// Nothing is checked at construction; entry_path and desktop_entry report a bad name or argument
// when an operation needs them.
Autostart::Autostart(std::string name, std::vector<std::string> argv)
    : name_(std::move(name)), argv_(std::move(argv)) {}

std::expected<Autostart, std::string> Autostart::for_this_program() {
    auto exe = updater::current_executable();
    if (!exe) return std::unexpected("start at login: " + exe.error());
    return Autostart(std::string(kEntryName), {exe->string(), std::string(kLaunchArgument)});
}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const {
    // The name has to stay a single path component: a slash would lead to another directory, and a
    // NUL would cut the path short in the system calls.
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos ||
        name_.find('\0') != std::string::npos) {
        return std::unexpected(std::string("start at login: the entry name is not a file name"));
    }
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / (name_ + ".desktop");
}

// Only the kind of file counts, its contents are not read. An error means that the state could not
// be determined, which callers must not take for "off".
std::expected<bool, std::string> Autostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // What sits there is not followed: a link or anything but a regular file is not our entry.
    struct stat st{};
    if (::lstat(path->c_str(), &st) != 0) {
        // ENOTDIR means that a level above the entry is not a directory, so no entry can exist
        // there.
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected("start at login: " + path->string() + ": " + os_error(errno));
    }
    return S_ISREG(st.st_mode);
}

std::expected<void, std::string> Autostart::enable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // The path and the whole text are prepared before the disk is touched, so a bad name or
    // argument leaves no new directories behind.
    auto text = desktop_entry(name_, argv_);
    if (!text) return std::unexpected(text.error());
    const std::filesystem::path dir = path->parent_path();
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    // A desktop entry holds nothing secret; the usual mode, whatever the umask.
    auto written = files::replace_file(*path, *text, 0644);
    if (written) return {};
    const files::ReplaceError& failure = written.error();
    // The step that failed decides which path the message names: the directory for the first two,
    // the entry itself for the rest.
    switch (failure.step) {
        case files::Step::directory:
            return std::unexpected("start at login: " + dir.string() + ": " + failure.text());
        case files::Step::create:
            return std::unexpected("start at login: cannot create a file in " + dir.string() + ": " +
                                   failure.text());
        default:
            return std::unexpected("start at login: cannot write " + path->string() + ": " + failure.text());
    }
}

// Removing an entry that does not exist counts as success, so the call may be repeated.
std::expected<void, std::string> Autostart::disable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // unlink removes a link itself, never what it points to.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected("start at login: cannot remove " + path->string() + ": " + os_error(errno));
    }
    return {};
}

StartAtLogin StartAtLogin::from(Autostart facility) {
    // The three callables share one immutable Autostart, which lives as long as any copy of any of
    // them.
    auto shared = std::make_shared<const Autostart>(std::move(facility));
    return StartAtLogin{
        .is_enabled = [shared] { return shared->is_enabled(); },
        .enable = [shared] { return shared->enable(); },
        .disable = [shared] { return shared->disable(); },
    };
}

// Never fails itself: when the executable cannot be found, each callable returns that error on
// use.
StartAtLogin StartAtLogin::for_this_program() {
    auto facility = Autostart::for_this_program();
    if (facility) return from(std::move(*facility));
    // Each callable captures its own copy of the text, as facility is gone once this function
    // returns.
    const std::string error = facility.error();
    return StartAtLogin{
        .is_enabled = [error]() -> std::expected<bool, std::string> { return std::unexpected(error); },
        .enable = [error]() -> std::expected<void, std::string> { return std::unexpected(error); },
        .disable = [error]() -> std::expected<void, std::string> { return std::unexpected(error); },
    };
}

namespace {

// Null means that nobody listens. It is atomic so that setting and calling may happen on different
// threads.
std::atomic<void (*)()> g_switch_listener{nullptr};

}  // namespace

void set_switch_listener(void (*listener)()) noexcept {
    g_switch_listener.store(listener);
}

}  // namespace kelvo_desktop::autostart

namespace kelvo_desktop {

namespace {

void notify_switched() {
    // Loaded once, so the pointer tested is the pointer called even if another thread replaces it
    // in between.
    if (auto* listener = autostart::g_switch_listener.load()) listener();
}

}  // namespace

std::expected<bool, std::string> is_autostart_enabled_cmd(const autostart::StartAtLogin& facility) {
    return facility.is_enabled();
}

// Returns the new state, derived from the one read at the start rather than read again. The
// listener runs only after a successful switch.
std::expected<bool, std::string> toggle_autostart_cmd(const autostart::StartAtLogin& facility) {
    auto enabled = facility.is_enabled();
    if (!enabled) return std::unexpected(enabled.error());
    auto switched = *enabled ? facility.disable() : facility.enable();
    if (!switched) return std::unexpected(switched.error());
    notify_switched();
    return !*enabled;
}

}  // namespace kelvo_desktop
