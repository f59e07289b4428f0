#include "kelvo_desktop/shell/autostart.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvo_core/text.hpp"
#include "kelvo_desktop/shell/updater.hpp"

namespace kelvo_desktop::autostart {

namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string os_error(int err) {
    return std::strerror(err);
}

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

std::string random_suffix() {
    std::array<unsigned char, 8> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // Only the name's uniqueness depends on it; O_EXCL still guards the file.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::memcpy(raw.data(), &now, sizeof now);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

// Missing levels are created owner-only, as the XDG rules ask for configuration directories.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) == 0 || errno == EEXIST) continue;
        return std::unexpected("start at login: cannot create " + partial.string() + ": " + os_error(errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected("start at login: " + dir.string() + " is not a directory");
    }
    return {};
}

bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
    if (auto ok = check_text(argument, "program path or argument"); !ok) return std::unexpected(ok.error());
    const bool quote = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
    std::string out;
    if (quote) out += '"';
    for (char c : argument) {
        if (c == '%') {
            out += "%%";  // a lone "%" would start a field code
        } else if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) {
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
        if (!joined.empty()) joined += ' ';
        joined += *quoted;
    }
    return escape_value(joined);
}

std::expected<std::string, std::string> desktop_entry(std::string_view name,
                                                      std::span<const std::string> argv) {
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

Autostart::Autostart(std::string name, std::vector<std::string> argv)
    : name_(std::move(name)), argv_(std::move(argv)) {}

std::expected<Autostart, std::string> Autostart::for_this_program() {
    auto exe = updater::current_executable();
    if (!exe) return std::unexpected("start at login: " + exe.error());
    return Autostart(std::string(kEntryName), {exe->string(), std::string(kLaunchArgument)});
}

std::expected<std::filesystem::path, std::string> Autostart::entry_path() const {
    if (name_.empty() || name_ == "." || name_ == ".." || name_.find('/') != std::string::npos ||
        name_.find('\0') != std::string::npos) {
        return std::unexpected(std::string("start at login: the entry name is not a file name"));
    }
    auto dir = autostart_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / (name_ + ".desktop");
}

std::expected<bool, std::string> Autostart::is_enabled() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    // What sits there is not followed: a link or anything but a regular file is not our entry.
    struct stat st {};
    if (::lstat(path->c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return false;
        return std::unexpected("start at login: " + path->string() + ": " + os_error(errno));
    }
    return S_ISREG(st.st_mode);
}

std::expected<void, std::string> Autostart::enable() const {
    auto path = entry_path();
    if (!path) return std::unexpected(path.error());
    auto text = desktop_entry(name_, argv_);
    if (!text) return std::unexpected(text.error());
    const std::filesystem::path dir = path->parent_path();
    if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return std::unexpected("start at login: " + dir.string() + ": " + os_error(errno));
    struct DirClose {
        int fd;
        ~DirClose() { ::close(fd); }
    } dir_close{dir_fd};

    const std::string name = path->filename().string();
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temp = "." + name + "." + random_suffix();
        fd = ::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0)
        return std::unexpected("start at login: cannot create a file in " + dir.string() + ": " +
                               os_error(errno));
    auto abandon = [&](std::string_view step) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlinkat(dir_fd, temp.c_str(), 0);
        return std::unexpected("start at login: " + std::string(step) + " " + path->string() + ": " +
                               os_error(err));
    };
    // A desktop entry holds nothing secret; the usual mode, whatever the umask.
    if (!write_all(fd, *text) || ::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) return abandon("cannot write");
    const int closing = fd;
    fd = -1;
    if (::close(closing) != 0) return abandon("cannot write");
    // The rename replaces whatever name sits at the path, a link included, never its target.
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return abandon("cannot write");
    ::fsync(dir_fd);
    return {};
}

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
    auto shared = std::make_shared<const Autostart>(std::move(facility));
    return StartAtLogin{
        .is_enabled = [shared] { return shared->is_enabled(); },
        .enable = [shared] { return shared->enable(); },
        .disable = [shared] { return shared->disable(); },
    };
}

StartAtLogin StartAtLogin::for_this_program() {
    auto facility = Autostart::for_this_program();
    if (facility) return from(std::move(*facility));
    const std::string error = facility.error();
    return StartAtLogin{
        .is_enabled = [error]() -> std::expected<bool, std::string> { return std::unexpected(error); },
        .enable = [error]() -> std::expected<void, std::string> { return std::unexpected(error); },
        .disable = [error]() -> std::expected<void, std::string> { return std::unexpected(error); },
    };
}

namespace {

std::atomic<void (*)()> g_switch_listener{nullptr};

}  // namespace

void set_switch_listener(void (*listener)()) noexcept {
    g_switch_listener.store(listener);
}

}  // namespace kelvo_desktop::autostart

namespace kelvo_desktop {

namespace {

void notify_switched() {
    if (auto* listener = autostart::g_switch_listener.load()) listener();
}

}  // namespace

std::expected<bool, std::string> is_autostart_enabled_cmd(const autostart::StartAtLogin& facility) {
    return facility.is_enabled();
}

std::expected<bool, std::string> toggle_autostart_cmd(const autostart::StartAtLogin& facility) {
    auto enabled = facility.is_enabled();
    if (!enabled) return std::unexpected(enabled.error());
    auto switched = *enabled ? facility.disable() : facility.enable();
    if (!switched) return std::unexpected(switched.error());
    notify_switched();
    return !*enabled;
}

}  // namespace kelvo_desktop
