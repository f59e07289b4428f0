/*
 * Registers the program's native messaging host with Chromium-based browsers, so that paired
 * extensions may start it. The master manifest and two files with program paths live in the
 * program's configuration directory, and the manifest is copied from there into the directory of
 * each supported browser. Startup registration refreshes the paths and keeps the origins already
 * paired; pairing an extension adds one origin. Changes run under a lock that covers threads and
 * processes, because each one reads the manifest, alters it and writes it back.
 */
#include "kelvo_desktop/shell/native_messaging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"

#ifndef KELVO_EXTENSION_ID
#error "KELVO_EXTENSION_ID (the companion extension's identifier) must be set by the build"
#endif

namespace kelvo_desktop::native_messaging {

namespace {

using files::Fd;
using files::os_error;

constexpr std::string_view kBuiltinExtensionId = KELVO_EXTENSION_ID;
// The file only carries the lock. It stays in place after use, as processes exclude each other
// only by opening the same file.
constexpr std::string_view kLockFile = "native-host-manifest.lock";
// The origin list only grows, one short line per paired extension; anything near this size is not
// a manifest we wrote.
constexpr std::size_t kMaxManifestSize = 4u << 20;
// 64 KiB, far more than a single path needs.
constexpr std::size_t kMaxPathFileSize = 64u << 10;

// Chromium extension identifiers have this form: 32 letters from a to p. It is constexpr so that
// the build's identifier is checked at compile time by the same rule as one supplied at run time.
constexpr bool is_extension_id_form(std::string_view id) {
    if (id.size() != 32) return false;
    for (char c : id) {
        if (c < 'a' || c > 'p') return false;
    }
    return true;
}
static_assert(is_extension_id_form(kBuiltinExtensionId),
              "KELVO_EXTENSION_ID must be 32 lower-case letters from a to p");

// All origins are built here, trailing slash included, since the searches for duplicates compare
// whole strings.
std::string origin_of(std::string_view id) {
    std::string origin(kOriginPrefix);
    origin += id;
    origin += '/';
    return origin;
}

// Replaces each maximal ill-formed subsequence by one U+FFFD, as the Unicode standard recommends.
std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // decode_utf8 moves pos past a well-formed character, which is then copied unchanged; i
        // itself moves only once the outcome is known.
        std::size_t pos = i;
        if (kelvo_core::text::decode_utf8(s, pos)) {
            out.append(s.substr(i, pos - i));
            i = pos;
            continue;
        }
        const auto lead = static_cast<unsigned char>(s[i]);
        // Stays 0 for bytes that cannot begin a character (80 to C1, F5 to FF), so each of those
        // is replaced on its own.
        std::size_t need = 0;
        // The range allowed for the second byte. The narrower limits below exclude overlong forms
        // (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            need = 1;
        } else if (lead == 0xE0) {
            need = 2;
            lo = 0xA0;
        } else if (lead == 0xED) {
            need = 2;
            hi = 0x9F;
        } else if (lead >= 0xE1 && lead <= 0xEF) {
            need = 2;
        } else if (lead == 0xF0) {
            need = 3;
            lo = 0x90;
        } else if (lead == 0xF4) {
            need = 3;
            hi = 0x8F;
        } else if (lead >= 0xF1 && lead <= 0xF3) {
            need = 3;
        }
        std::size_t j = i + 1;
        // Takes in the bytes that could still continue the character. E2 82 41 gives one
        // replacement for E2 82 and then "A"; E0 80 gives two, because 80 is below the A0 required
        // after E0.
        for (std::size_t k = 0; k < need && j < s.size(); ++k, ++j) {
            const auto c = static_cast<unsigned char>(s[j]);
            const unsigned char min = k == 0 ? lo : 0x80;
            const unsigned char max = k == 0 ? hi : 0xBF;
            if (c < min || c > max) break;
        }
        out += "\xEF\xBF\xBD";
        // j is at least i + 1, so the loop always advances.
        i = j;
    }
    return out;
}

std::mutex& registration_mutex() {
    static std::mutex m;
    return m;
}

// Held around every read-change-write of the manifest and its copies: the process-wide mutex for
// our own threads, then an advisory lock on a file of the configuration directory for another
// process of ours (flock alone would also order threads, but a mutex keeps the order obvious).
class RegistrationLock {
   public:
    // Waits without a time limit for both locks. An error on the way releases the mutex again, as
    // guard is a local until the end.
    static std::expected<RegistrationLock, std::string> take() {
        std::unique_lock<std::mutex> guard(registration_mutex());
        const Path dir = kelvovault_config_dir();
        // The lock file lives in this directory, so the directory has to exist before the open.
        if (auto r = files::create_private_dirs(dir); !r) return std::unexpected(r.error());
        const Path lock_path = dir / kLockFile;
        // O_NOFOLLOW refuses a symbolic link in place of the lock file. O_CLOEXEC keeps the
        // descriptor out of programs started later, which would otherwise hold the lock for as
        // long as they run.
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
        if (!fd.ok()) return std::unexpected(os_error(errno));
        // A signal can interrupt the wait, which is then simply resumed.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return std::unexpected(os_error(errno));
        }
        return RegistrationLock(std::move(guard), std::move(fd));
    }

   private:
    RegistrationLock(std::unique_lock<std::mutex> guard, Fd fd)
        : guard_(std::move(guard)), fd_(std::move(fd)) {}
    // The mutex is declared first so that it is released last, after the file lock.
    std::unique_lock<std::mutex> guard_;
    Fd fd_;
};

// The functions ending in _locked expect the caller to hold a RegistrationLock and take none
// themselves. The mutex is not recursive, so they must not call the public variants.
std::expected<void, std::string> write_install_paths_locked(const Path& desktop_exe, const Path& host_exe) {
    const Path dir = kelvovault_config_dir();
    if (auto r = files::create_private_dirs(dir); !r) return r;
    // The two files are replaced one after the other, not as a unit: if this one fails, the host
    // path stays as it was.
    if (auto r = files::replace_private_file(dir / kDesktopExePathFile, path_to_text(desktop_exe)); !r)
        return r;
    return files::replace_private_file(dir / kHostExePathFile, path_to_text(host_exe));
}

std::expected<void, std::string> write_native_manifest_locked(const NativeManifest& manifest) {
    const Path dir = kelvovault_config_dir();
    if (auto r = files::create_private_dirs(dir); !r) return r;
    return files::replace_private_file(native_manifest_path(), manifest_text(manifest));
}

// Copies the manifest as it stands on disk, so it has to be written first. A failure stops the
// loop and leaves the copies already made in place.
std::expected<void, std::string> registry_locked(const Path& manifest_path) {
    auto text = files::read_file(manifest_path, kMaxManifestSize);
    if (!text) return std::unexpected(text.error());
    if (!kelvo_core::text::is_valid_utf8(*text)) return std::unexpected(os_error(EILSEQ));
    // Without a base there are no browser directories to address, so this is an error, whereas
    // kelvovault_config_dir falls back to a relative directory.
    auto base = dirs_config_base();
    if (!base) return std::unexpected(std::string(kErrNoConfigDir));
    for (const Path& copy : linux_native_host_registration_paths(*base)) {
        // The directories are created for each listed browser, whether or not it is installed, so
        // a browser installed later finds the manifest.
        if (auto r = files::create_private_dirs(copy.parent_path()); !r) return r;
        if (auto r = files::replace_private_file(copy, *text); !r) return r;
    }
    return {};
}

// Tells whether something is at the path, without following a link there, so a dangling link
// counts as present. Any failure of lstat counts as absent.
bool metadata_readable(const Path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<NativeManifest, std::string> read_manifest(const Path& path) {
    auto text = files::read_file(path, kMaxManifestSize);
    if (!text) return std::unexpected(text.error());
    return kelvo_core::json::from_text<NativeManifest>(*text);
}

}  // namespace

// The pointer parameter carries no value and only selects the type. The keys match those that
// manifest_text writes, so a new field has to be added in both places.
const kelvo_core::json::RecordSpec& json_spec(const NativeManifest*) {
    namespace json = kelvo_core::json;
    using R = NativeManifest;
    static const json::RecordSpec spec =
        json::record<R>("NativeManifest", {
                                              json::required<&R::name>("name"),
                                              json::required<&R::description>("description"),
                                              json::required<&R::path>("path"),
                                              json::required<&R::type>("type"),
                                              json::required<&R::allowed_origins>("allowed_origins"),
                                          });
    return spec;
}

std::string_view builtin_extension_id() {
    return kBuiltinExtensionId;
}

std::string builtin_extension_origin() {
    return origin_of(kBuiltinExtensionId);
}

std::optional<Path> dirs_config_base() {
    // A relative base would put the files under whatever directory the process started in.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return Path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr) return Path(home) / ".config";
    return std::nullopt;
}

// Without a usable base the directory is relative to the current one, so the location then depends
// on where the process was started.
Path kelvovault_config_dir() {
    if (auto base = dirs_config_base()) return *base / "kelvovault";
    return Path(".kelvovault");
}

Path native_manifest_path() {
    return kelvovault_config_dir() / kManifestFile;
}

// Chromium-based browsers look a host up by its name, so each copy is called after the host with
// ".json" added.
std::array<Path, 4> linux_native_host_registration_paths(const Path& base) {
    std::string copy_name(kHostName);
    copy_name += ".json";
    return {
        base / "google-chrome" / "NativeMessagingHosts" / copy_name,
        base / "chromium" / "NativeMessagingHosts" / copy_name,
        base / "BraveSoftware" / "Brave-Browser" / "NativeMessagingHosts" / copy_name,
        base / "microsoft-edge" / "NativeMessagingHosts" / copy_name,
    };
}

// A path may hold any bytes but JSON text must be UTF-8. A well-formed path comes out unchanged;
// in others the ill-formed bytes are replaced.
std::string path_to_text(const Path& path) {
    return lossy_utf8(path.native());
}

std::string manifest_text(const NativeManifest& manifest) {
    namespace json = kelvo_core::json;
    std::string out = "{\n";
    // Ends each field with a comma, which is right only because allowed_origins always follows as
    // the last key.
    auto field = [&](std::string_view key, const std::string& value) {
        out += "  ";
        json::write_string(out, key);
        out += ": ";
        json::write_string(out, value);
        out += ",\n";
    };
    field("name", manifest.name);
    field("description", manifest.description);
    field("path", manifest.path);
    field("type", manifest.type);
    out += "  ";
    json::write_string(out, "allowed_origins");
    out += ": ";
    if (manifest.allowed_origins.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t k = 0; k < manifest.allowed_origins.size(); ++k) {
            out += "    ";
            json::write_string(out, manifest.allowed_origins[k]);
            // A comma goes after each origin but the last. With two origins, k = 0 gives 1 < 2 and
            // a comma, k = 1 gives 2 < 2 and none.
            out += k + 1 < manifest.allowed_origins.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += "\n}";
    return out;
}

// Surrounding whitespace is tolerated but not removed for the caller, who has to trim again before
// using the identifier.
std::expected<void, std::string> validate_extension_id(std::string_view id) {
    if (!is_extension_id_form(kelvo_core::text::trim_unicode_whitespace(id))) {
        return std::unexpected(std::string(kErrInvalidExtensionId));
    }
    return {};
}

// A missing, oversized, ill-formed or blank file all give nullopt; callers learn only that there
// is no usable path.
std::optional<std::string> read_path_file(const Path& path) {
    auto text = files::read_file(path, kMaxPathFileSize);
    if (!text || !kelvo_core::text::is_valid_utf8(*text)) return std::nullopt;
    const std::string_view trimmed = kelvo_core::text::trim_unicode_whitespace(*text);
    if (trimmed.empty()) return std::nullopt;
    // trimmed points into the local text, so the result has to be a copy.
    return std::string(trimmed);
}

std::expected<void, std::string> write_install_paths(const Path& desktop_exe, const Path& host_exe) {
    auto lock = RegistrationLock::take();
    if (!lock) return std::unexpected(lock.error());
    return write_install_paths_locked(desktop_exe, host_exe);
}

std::expected<void, std::string> write_native_manifest(const NativeManifest& manifest) {
    auto lock = RegistrationLock::take();
    if (!lock) return std::unexpected(lock.error());
    return write_native_manifest_locked(manifest);
}

std::expected<void, std::string> register_native_host_registry(const Path& manifest_path) {
    auto lock = RegistrationLock::take();
    if (!lock) return std::unexpected(lock.error());
    return registry_locked(manifest_path);
}

// Works in a fixed order under one lock: path files, master manifest, browser copies. Running it
// again with the same paths gives the same result.
std::expected<void, std::string> register_native_host(const Path& desktop_exe, const Path& host_exe) {
    auto lock = RegistrationLock::take();
    if (!lock) return std::unexpected(lock.error());
    if (auto r = write_install_paths_locked(desktop_exe, host_exe); !r) return r;

    // All fields but the origins are built anew, so a moved host or a changed description replaces
    // what the old manifest said.
    NativeManifest manifest{std::string(kHostName),
                            std::string(kHostDescription),
                            path_to_text(host_exe),
                            std::string(kHostType),
                            {}};
    const Path manifest_path = native_manifest_path();
    // An unreadable or malformed manifest counts as one without origins; only its list is kept.
    if (metadata_readable(manifest_path)) {
        if (auto old = read_manifest(manifest_path))
            manifest.allowed_origins = std::move(old->allowed_origins);
    }
    const std::string builtin = builtin_extension_origin();
    // The built-in origin is added only when it is absent, so repeated starts do not lengthen the
    // list.
    if (std::find(manifest.allowed_origins.begin(), manifest.allowed_origins.end(), builtin) ==
        manifest.allowed_origins.end()) {
        manifest.allowed_origins.push_back(builtin);
    }
    // Must come before registry_locked, which reads the manifest back from disk.
    if (auto r = write_native_manifest_locked(manifest); !r) return r;
    return registry_locked(manifest_path);
}

// Adds one origin to the manifest and renews the browser copies. An origin already listed is not
// added twice, but the files are still written again.
std::expected<void, std::string> register_extension_origin(std::string_view extension_id) {
    if (auto r = validate_extension_id(extension_id); !r) return r;
    const std::string origin = origin_of(kelvo_core::text::trim_unicode_whitespace(extension_id));

    const Path host_path_file = kelvovault_config_dir() / kHostExePathFile;
    // An early refusal, before taking the lock would create the configuration directory and the
    // lock file.
    if (!read_path_file(host_path_file)) return std::unexpected(std::string(kErrHostPathNotRegistered));

    auto lock = RegistrationLock::take();
    if (!lock) return std::unexpected(lock.error());
    const Path manifest_path = native_manifest_path();
    NativeManifest manifest;
    if (!metadata_readable(manifest_path)) {
        // The path is left empty here, as it is filled in below from the path file in either case.
        manifest = NativeManifest{
            std::string(kHostName), std::string(kHostDescription), {}, std::string(kHostType), {}};
    } else {
        auto old = read_manifest(manifest_path);
        // A manifest that cannot be read ends the call here, whereas startup registration starts
        // over with an empty list; the existing file is left as it is.
        if (!old) return std::unexpected(old.error());
        manifest = std::move(*old);
    }
    if (std::find(manifest.allowed_origins.begin(), manifest.allowed_origins.end(), origin) ==
        manifest.allowed_origins.end()) {
        manifest.allowed_origins.push_back(origin);
    }
    // Read under the lock: a start-up registration may just have moved the host.
    auto host_path = read_path_file(host_path_file);
    if (!host_path) return std::unexpected(std::string(kErrHostPathNotRegistered));
    manifest.path = std::move(*host_path);
    if (auto r = write_native_manifest_locked(manifest); !r) return r;
    return registry_locked(manifest_path);
}

// Failures do not reach the caller: they are printed to stderr, or end the call silently when the
// executable's own path cannot be read.
void register_at_startup(const std::optional<Path>& desktop_exe) {
    Path exe;
    if (desktop_exe) {
        exe = *desktop_exe;
    } else {
        std::error_code ec;
        // On Linux this link names the running executable, whatever the working directory or the
        // way it was called.
        exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || exe.empty()) return;
    }
    const Path host = exe.parent_path() / kHostExecutableName;
    struct stat st{};
    // stat follows links, so a host installed as a symbolic link is accepted as long as its target
    // exists.
    if (::stat(host.c_str(), &st) != 0) {
        std::fprintf(
            stderr,
            "native host not found at %s (build the native host program \"%s\" and install it beside "
            "the desktop executable)\n",
            host.c_str(), std::string(kHostExecutableName).c_str());
        return;
    }
    if (auto r = register_native_host(exe, host); !r) {
        std::fprintf(stderr, "native host registration failed: %s\n", r.error().c_str());
    }
}

}  // namespace kelvo_desktop::native_messaging
