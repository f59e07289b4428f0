#pragma once
// Small services the pages cannot perform themselves: opening a web link in the
// desktop's browser, the current one-time code of a TOTP secret, the default
// location of the local vault file and a random password. None touches the
// vault or keeps state.

#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

inline constexpr std::string_view kErrOnlyHttpsUrls = "Only HTTPS URLs can be opened externally";
inline constexpr std::string_view kErrClockInvalid = "System clock is invalid";

// ---- External links -----------------------------------------------------------------------------

// Hands a URL to the desktop's default handler and returns once the handler has
// started (never waits for the browser). Failure: the description of why none started.
using UrlLauncher = std::function<std::expected<void, std::string>(const std::string& url)>;

// The desktop's launcher: "xdg-open" found on PATH, started directly with the URL as its
// only argument (no shell), detached into its own session; its exit is collected
// in the background.
std::expected<void, std::string> launch_with_desktop_handler(const std::string& url);

// The launcher the command uses, set by start-up; an empty one restores the desktop's.
void set_url_launcher(UrlLauncher launcher);
UrlLauncher current_url_launcher();

// The standard serialised form of `text` parsed as an absolute URL (the web's URL
// rules) when it is an "https" URL, or an "http" URL whose host is exactly
// "localhost"; every other text, unparsable ones included, is refused with
// kErrOnlyHttpsUrls.
std::expected<std::string, std::string> allowed_external_url(std::string_view text);

// Checks the URL and hands its serialised form to `launcher`; a refused URL starts nothing.
std::expected<void, std::string> open_external_url(std::string_view text, const UrlLauncher& launcher);

// The runtime's opener, for a URL that the access table's opener scope allowed: a web address
// ("http" or "https", any host) goes to `launcher` (the desktop's when empty) in its standard
// form, a "mailto:" or "tel:" link unchanged when it is one word of printable ASCII; anything
// else starts nothing and is refused with access::opener_refusal_text.
std::expected<void, std::string> open_with_opener(std::string_view text, const UrlLauncher& launcher);

// "url": text. null.
CommandResult open_external_url_cmd(const CommandContext& ctx, const nlohmann::json& args);

// ---- One-time codes, vault path ----------------------------------------------------------------------

// "secret": text. {"code","period","seconds_remaining"} for the current time.
CommandResult generate_totp_code_cmd(const CommandContext& ctx, const nlohmann::json& args);

// No arguments. The default vault file path as text (bytes that are not UTF-8 become U+FFFD).
CommandResult get_default_vault_path_cmd(const CommandContext& ctx, const nlohmann::json& args);

// Bytes as UTF-8 text: every maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kelvo_desktop

namespace kelvo_desktop::password_gen {

// "length": unsigned 64-bit, "upper", "lower", "num", "sym": flags, "minSym": unsigned
// 64-bit. The password text, or the generator's message.
CommandResult generate_password_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop::password_gen
