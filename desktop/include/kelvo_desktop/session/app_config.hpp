#pragma once
// The application's fixed configuration record: identity, the one declared window
// (unlock), the content security policy, the icon set and the updater settings.
// Nothing here can be changed by a file, the environment or the command line; the
// updater's host and public key are settings of the build (unset: no updates).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_desktop::app_config {

// ---- Identity ----------------------------------------------------------------------------------

inline constexpr std::string_view kProductName = "KelvoVault";
inline constexpr std::string_view kMainBinaryName = "kelvovault";
inline constexpr std::string_view kVersion = "0.1.86";
inline constexpr std::string_view kIdentifier = "com.kelvovault.app";

struct SemVer {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    constexpr bool operator==(const SemVer&) const = default;
};
inline constexpr SemVer kVersionParsed{0, 1, 86};

// ---- The declared window ---------------------------------------------------------------------------

struct Rgba {
    std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
    constexpr bool operator==(const Rgba&) const = default;
};

struct WindowConfig {
    std::string_view label;
    bool create;
    std::string_view url;  // a page path of the built-in assets
    std::string_view title;
    int width, height;  // initial inner size, logical pixels
    int min_width, min_height;
    int max_width, max_height;
    bool center;
    bool visible;
    bool resizable;
    bool maximizable, minimizable, closable;
    bool decorations;
    bool shadow;
    bool focus;
    bool devtools;
    Rgba background_color;
    bool incognito;
    bool fullscreen, maximized;
    bool always_on_top, always_on_bottom;
    bool skip_taskbar;
    bool transparent;
    bool drag_drop_enabled;
    bool zoom_hotkeys_enabled;
    bool javascript_disabled;
    bool focusable;
    bool visible_on_all_workspaces;
    bool content_protected;
};

inline constexpr WindowConfig kUnlockWindow{
    .label = "unlock",
    .create = true,
    .url = "unlock/index.html",
    .title = "Brennmark",
    .width = 420,
    .height = 520,
    .min_width = 380,
    .min_height = 460,
    .max_width = 480,
    .max_height = 640,
    .center = true,
    .visible = false,
    .resizable = false,
    .maximizable = true,
    .minimizable = true,
    .closable = true,
    .decorations = true,
    .shadow = true,
    .focus = true,
    .devtools = false,
    .background_color = {248, 250, 251, 255},
    .incognito = false,
    .fullscreen = false,
    .maximized = false,
    .always_on_top = false,
    .always_on_bottom = false,
    .skip_taskbar = false,
    .transparent = false,
    .drag_drop_enabled = true,
    .zoom_hotkeys_enabled = false,
    .javascript_disabled = false,
    .focusable = true,
    .visible_on_all_workspaces = false,
    .content_protected = false,
};

// The record declares only this window; the main window is made by the program.
inline constexpr std::array<WindowConfig, 1> kDeclaredWindows = {kUnlockWindow};

// ---- Security ----------------------------------------------------------------------------------------

// Scheme names the policy admits for the runtime's asset and IPC channels. The pages' calls
// travel over the IPC scheme; the asset scheme is not registered (pages load no local files by
// path), so its sources admit nothing in practice.
inline constexpr std::string_view kAssetScheme = "kelvo-asset:";
inline constexpr std::string_view kAssetOrigin = "kelvo-asset://localhost";
inline constexpr std::string_view kIpcScheme = "kelvo-ipc:";
inline constexpr std::string_view kIpcOrigin = "kelvo-ipc://localhost";

struct CspDirective {
    std::string_view name;
    std::span<const std::string_view> sources;
};

// The nine directives, in order.
std::span<const CspDirective> csp_directives() noexcept;
// The directives as the policy text: each directive's name, a blank and its sources
// separated by blanks, the directives joined by "; ".
std::string csp_text();
// The same text as a constant (the tests hold it equal to `csp_text()`).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' kelvo-asset: kelvo-asset://localhost; "
    "connect-src kelvo-ipc: kelvo-ipc://localhost https: http://127.0.0.1:* http://localhost:*; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

// The runtime adds each served page's script hashes and nonces to every directive.
inline constexpr bool kCspExtendedByRuntime = true;
inline constexpr bool kFreezePrototype = false;
inline constexpr bool kAssetProtocolEnabled = false;
inline constexpr bool kGlobalPageInterface = true;

// ---- Icons -------------------------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 5> kIcons = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};
// The default window icon decoded from the set: 32 x 32 pixels, RGBA, 8 bits a channel.
inline constexpr int kWindowIconSize = 32;
inline constexpr std::size_t kWindowIconBytes = 32 * 32 * 4;

// ---- Updater --------------------------------------------------------------------------------------------

inline constexpr std::string_view kUpdatePathTemplate = "/updates/{{target}}/{{arch}}/{{current_version}}";
inline constexpr std::string_view kWindowsInstallMode = "passive";

struct UpdaterSettings {
    std::string endpoint;  // "https://" + host + kUpdatePathTemplate
    std::string pubkey;    // Base64 of the two-line minisign public-key file
    std::string_view windows_install_mode = kWindowsInstallMode;
};

// The build's settings: none when the host or the public key was not set (no updates); an
// error when either is malformed.
std::expected<std::optional<UpdaterSettings>, std::string> updater_settings();
// From explicit values (what `updater_settings` applies to the build's values).
std::expected<std::optional<UpdaterSettings>, std::string> make_updater_settings(std::string_view host,
                                                                                 std::string_view pubkey);
// Checks the public key's form: 152 characters of standard Base64 without a trailing "=",
// decoding to two 56-character lines (a comment ending with the 16-hex-digit key id, then the
// Base64 of "Ed", the same 8-byte key id and a 32-byte Ed25519 key), each ending in a line feed.
std::expected<void, std::string> check_update_pubkey(std::string_view pubkey);
// The endpoint with the operating system, the architecture and the running version in place.
std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version);

}  // namespace kelvo_desktop::app_config
