#pragma once
// Native-messaging host registration: lets the companion browser extension reach the host
// program "kelvovault-native-host" installed beside the desktop executable.
//
// Files, all in the configuration directory: "desktop-exe.path" and "native-host-exe.path"
// (the two executables' paths, no line end), "native-host-manifest.json" (the host manifest,
// indented JSON), plus a byte-for-byte copy of the manifest in the "NativeMessagingHosts"
// directory of four Chromium-family browsers.
//
// Start-up (`register_native_host`) and the bridge (`register_extension_origin`) both read,
// change and rewrite the manifest; every operation here runs under one process-wide mutex and an
// advisory lock on "native-host-manifest.lock" (another process of ours), and every file is
// replaced through a temporary file and a rename, so that no origin is lost and no reader sees a
// torn manifest. Files are created 0600, directories 0700; a link planted at a file's name is
// replaced, never followed.

#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/json.hpp"

namespace kelvo_desktop::native_messaging {

using Path = std::filesystem::path;

inline constexpr std::string_view kHostName = "com.kelvovault.bridge";
inline constexpr std::string_view kHostDescription = "KelvoVault bridge for browser extensions";
inline constexpr std::string_view kHostType = "stdio";
inline constexpr std::string_view kHostExecutableName = "kelvovault-native-host";
inline constexpr std::string_view kDesktopExePathFile = "desktop-exe.path";
inline constexpr std::string_view kHostExePathFile = "native-host-exe.path";
inline constexpr std::string_view kManifestFile = "native-host-manifest.json";
inline constexpr std::string_view kOriginPrefix = "chrome-extension://";

// The bridge matches this text to tell its client that the identifier was bad.
inline constexpr std::string_view kErrInvalidExtensionId = "Invalid Chromium extension id";
inline constexpr std::string_view kErrHostPathNotRegistered = "Native host path is not registered yet";
inline constexpr std::string_view kErrNoConfigDir = "Could not resolve config dir";

struct NativeManifest {
    std::string name;
    std::string description;
    std::string path;
    std::string type;
    std::vector<std::string> allowed_origins;
    bool operator==(const NativeManifest&) const = default;
};
const kelvo_core::json::RecordSpec& json_spec(const NativeManifest*);

// The companion extension's identifier (a build setting) and its origin, which every start-up
// registration puts into the manifest.
std::string_view builtin_extension_id();
std::string builtin_extension_origin();

// `XDG_CONFIG_HOME` (raw bytes) when it is an absolute path; an empty or relative value is
// ignored, as the XDG rules say. Otherwise `HOME` (raw) joined with ".config"; otherwise none.
std::optional<Path> dirs_config_base();
// The base joined with "kelvovault"; without a base the relative path ".kelvovault". Not created.
Path kelvovault_config_dir();
Path native_manifest_path();
// The manifest copies of Google Chrome, Chromium, Brave and Microsoft Edge, in that order.
std::array<Path, 4> linux_native_host_registration_paths(const Path& base);

// A path as text; bytes that are not UTF-8 become U+FFFD.
std::string path_to_text(const Path& path);
// The manifest's file form: indented by two spaces per level, keys in declaration order, no
// line end after the closing brace.
std::string manifest_text(const NativeManifest& manifest);

// Unicode white space trimmed at both ends, then exactly 32 letters "a" to "p".
std::expected<void, std::string> validate_extension_id(std::string_view id);

// Trimmed content of a path file; none when absent, unreadable, not UTF-8 or blank.
std::optional<std::string> read_path_file(const Path& path);

std::expected<void, std::string> write_install_paths(const Path& desktop_exe, const Path& host_exe);
std::expected<void, std::string> write_native_manifest(const NativeManifest& manifest);
// Copies the manifest file into the four browser directories, stopping at the first failure.
std::expected<void, std::string> register_native_host_registry(const Path& manifest_path);

// Start-up: the path files, the manifest (origins kept, the built-in one added when missing,
// everything else rewritten) and its copies.
std::expected<void, std::string> register_native_host(const Path& desktop_exe, const Path& host_exe);
// The bridge: adds "chrome-extension://<id>/" and rewrites the manifest and its copies.
std::expected<void, std::string> register_extension_origin(std::string_view extension_id);

// Start-up's registration (run it on a thread of its own): the host is "kelvovault-native-host"
// beside `desktop_exe`, by default the running executable (none found: nothing happens). A
// missing host gives one "native host not found at " line on standard error, a failure one
// "native host registration failed: " line; neither stops the program.
void register_at_startup(const std::optional<Path>& desktop_exe = std::nullopt);

}  // namespace kelvo_desktop::native_messaging
