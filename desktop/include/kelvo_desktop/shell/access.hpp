#pragma once
// Which window may call which built-in runtime service ("plugin:<service>|<operation>").
// The table is fixed data: the main window gets 101 operations, the unlock window only
// listening and unlistening for events; everything else is refused. The program's own
// commands are not in the table and are open to both windows.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_desktop::access {

inline constexpr std::string_view kWindowMain = "main";
inline constexpr std::string_view kWindowUnlock = "unlock";

inline constexpr std::string_view kPluginPrefix = "plugin:";
inline constexpr std::string_view kOpenerOpenUrl = "plugin:opener|open_url";

// Where the calling page came from: the application's own built-in pages, or anything else.
enum class Origin : std::uint8_t { Local, Remote };

// One allowed operation key and the window labels (glob patterns) its one rule admits.
struct AllowedRule {
    std::string_view key;
    std::span<const std::string_view> windows;
};

// The 101 allowed keys, sorted by key, each once.
std::span<const AllowedRule> allowed_rules() noexcept;
// The opener's URL patterns: "mailto:*", "tel:*", "http://*", "https://*".
std::span<const std::string_view> opener_url_patterns() noexcept;

// "*" matches any run of characters (also none); everything else matches itself, case-sensitively.
bool glob_match(std::string_view pattern, std::string_view text) noexcept;

// "Command <key> not allowed by ACL"
std::string refusal_text(std::string_view key);
// "Not allowed to open url <url>"
std::string opener_refusal_text(std::string_view url);

// True for the program's own commands, which skip the table and go to the dispatch.
constexpr bool is_own_command(std::string_view key) noexcept {
    return !key.starts_with(kPluginPrefix);
}

// The decision for one call of `key` from a page in the window `window_label`.
// A page that is not one of the built-in pages is refused everything, own commands included.
// An own command (no "plugin:" prefix) is otherwise allowed. For "plugin:opener|open_url" pass the
// URL to open: it must also match one of the opener's patterns (a missing URL is refused).
// Refused: the refusal text the calling page receives.
std::expected<void, std::string> decide(std::string_view window_label, std::string_view key,
                                        std::optional<std::string_view> url = std::nullopt,
                                        Origin origin = Origin::Local);

// The opener's scope alone: the URL matches one of its four patterns.
std::expected<void, std::string> check_opener_url(std::string_view url);

}  // namespace kelvo_desktop::access
