/*
 * Decides whether a page may run a command, and which addresses the opener command may open. A
 * request passes the checks in decide one after another: where the page comes from, whether the
 * command is the application's own, whether the table has a rule for it, whether that rule names
 * the window, and for the opener also the address. A command that is neither the application's own
 * nor in the table is refused. All data is constant, and the order of the table is checked at
 * compile time because the lookup is a binary search.
 */
#include "kelvo_desktop/shell/access.hpp"

#include <algorithm>
#include <array>

namespace kelvo_desktop::access {

namespace {

// The rules hold only spans, so the labels need arrays that live as long as the program.
constexpr std::array<std::string_view, 1> kMainOnlyLabels = {kWindowMain};
constexpr std::array<std::string_view, 2> kMainAndUnlockLabels = {kWindowMain, kWindowUnlock};
// Two ready-made window lists shared by all the rules, so a changed label list affects each rule
// that uses it.
constexpr std::span<const std::string_view> kMainOnly = kMainOnlyLabels;
constexpr std::span<const std::string_view> kMainAndUnlock = kMainAndUnlockLabels;

// Every rule admits the application's local pages only; no rule has webview patterns or an
// operation scope, and there are no refusal rules.
constexpr std::array kAllowed = std::to_array<AllowedRule>({
    AllowedRule{"plugin:app|bundle_type", kMainOnly},
    AllowedRule{"plugin:app|identifier", kMainOnly},
    AllowedRule{"plugin:app|name", kMainOnly},
    AllowedRule{"plugin:app|register_listener", kMainOnly},
    AllowedRule{"plugin:app|remove_listener", kMainOnly},
    AllowedRule{"plugin:app|runtime_version", kMainOnly},
    AllowedRule{"plugin:app|supports_multiple_windows", kMainOnly},
    AllowedRule{"plugin:app|version", kMainOnly},
    AllowedRule{"plugin:dialog|open", kMainOnly},
    AllowedRule{"plugin:dialog|save", kMainOnly},
    AllowedRule{"plugin:event|emit", kMainOnly},
    AllowedRule{"plugin:event|emit_to", kMainOnly},
    AllowedRule{"plugin:event|listen", kMainAndUnlock},
    AllowedRule{"plugin:event|unlisten", kMainAndUnlock},
    AllowedRule{"plugin:image|from_bytes", kMainOnly},
    AllowedRule{"plugin:image|from_path", kMainOnly},
    AllowedRule{"plugin:image|new", kMainOnly},
    AllowedRule{"plugin:image|rgba", kMainOnly},
    AllowedRule{"plugin:image|size", kMainOnly},
    AllowedRule{"plugin:menu|append", kMainOnly},
    AllowedRule{"plugin:menu|create_default", kMainOnly},
    AllowedRule{"plugin:menu|get", kMainOnly},
    AllowedRule{"plugin:menu|insert", kMainOnly},
    AllowedRule{"plugin:menu|is_checked", kMainOnly},
    AllowedRule{"plugin:menu|is_enabled", kMainOnly},
    AllowedRule{"plugin:menu|items", kMainOnly},
    AllowedRule{"plugin:menu|new", kMainOnly},
    AllowedRule{"plugin:menu|popup", kMainOnly},
    AllowedRule{"plugin:menu|prepend", kMainOnly},
    AllowedRule{"plugin:menu|remove", kMainOnly},
    AllowedRule{"plugin:menu|remove_at", kMainOnly},
    AllowedRule{"plugin:menu|set_accelerator", kMainOnly},
    AllowedRule{"plugin:menu|set_as_app_menu", kMainOnly},
    AllowedRule{"plugin:menu|set_as_help_menu_for_nsapp", kMainOnly},
    AllowedRule{"plugin:menu|set_as_window_menu", kMainOnly},
    AllowedRule{"plugin:menu|set_as_windows_menu_for_nsapp", kMainOnly},
    AllowedRule{"plugin:menu|set_checked", kMainOnly},
    AllowedRule{"plugin:menu|set_enabled", kMainOnly},
    AllowedRule{"plugin:menu|set_icon", kMainOnly},
    AllowedRule{"plugin:menu|set_text", kMainOnly},
    AllowedRule{"plugin:menu|text", kMainOnly},
    AllowedRule{"plugin:opener|open_url", kMainOnly},
    AllowedRule{"plugin:opener|reveal_item_in_dir", kMainOnly},
    AllowedRule{"plugin:path|basename", kMainOnly},
    AllowedRule{"plugin:path|dirname", kMainOnly},
    AllowedRule{"plugin:path|extname", kMainOnly},
    AllowedRule{"plugin:path|is_absolute", kMainOnly},
    AllowedRule{"plugin:path|join", kMainOnly},
    AllowedRule{"plugin:path|normalize", kMainOnly},
    AllowedRule{"plugin:path|resolve", kMainOnly},
    AllowedRule{"plugin:path|resolve_directory", kMainOnly},
    AllowedRule{"plugin:process|restart", kMainOnly},
    AllowedRule{"plugin:resources|close", kMainOnly},
    AllowedRule{"plugin:tray|get_by_id", kMainOnly},
    AllowedRule{"plugin:tray|new", kMainOnly},
    AllowedRule{"plugin:tray|remove_by_id", kMainOnly},
    AllowedRule{"plugin:tray|set_icon", kMainOnly},
    AllowedRule{"plugin:tray|set_icon_as_template", kMainOnly},
    AllowedRule{"plugin:tray|set_icon_with_as_template", kMainOnly},
    AllowedRule{"plugin:tray|set_menu", kMainOnly},
    AllowedRule{"plugin:tray|set_show_menu_on_left_click", kMainOnly},
    AllowedRule{"plugin:tray|set_temp_dir_path", kMainOnly},
    AllowedRule{"plugin:tray|set_title", kMainOnly},
    AllowedRule{"plugin:tray|set_tooltip", kMainOnly},
    AllowedRule{"plugin:tray|set_visible", kMainOnly},
    AllowedRule{"plugin:updater|check", kMainOnly},
    AllowedRule{"plugin:updater|download", kMainOnly},
    AllowedRule{"plugin:updater|download_and_install", kMainOnly},
    AllowedRule{"plugin:updater|install", kMainOnly},
    AllowedRule{"plugin:webview|get_all_webviews", kMainOnly},
    AllowedRule{"plugin:webview|internal_toggle_devtools", kMainOnly},
    AllowedRule{"plugin:webview|webview_position", kMainOnly},
    AllowedRule{"plugin:webview|webview_size", kMainOnly},
    AllowedRule{"plugin:window|activity_name", kMainOnly},
    AllowedRule{"plugin:window|available_monitors", kMainOnly},
    AllowedRule{"plugin:window|current_monitor", kMainOnly},
    AllowedRule{"plugin:window|cursor_position", kMainOnly},
    AllowedRule{"plugin:window|get_all_windows", kMainOnly},
    AllowedRule{"plugin:window|inner_position", kMainOnly},
    AllowedRule{"plugin:window|inner_size", kMainOnly},
    AllowedRule{"plugin:window|internal_toggle_maximize", kMainOnly},
    AllowedRule{"plugin:window|is_always_on_top", kMainOnly},
    AllowedRule{"plugin:window|is_closable", kMainOnly},
    AllowedRule{"plugin:window|is_decorated", kMainOnly},
    AllowedRule{"plugin:window|is_enabled", kMainOnly},
    AllowedRule{"plugin:window|is_focused", kMainOnly},
    AllowedRule{"plugin:window|is_fullscreen", kMainOnly},
    AllowedRule{"plugin:window|is_maximizable", kMainOnly},
    AllowedRule{"plugin:window|is_maximized", kMainOnly},
    AllowedRule{"plugin:window|is_minimizable", kMainOnly},
    AllowedRule{"plugin:window|is_minimized", kMainOnly},
    AllowedRule{"plugin:window|is_resizable", kMainOnly},
    AllowedRule{"plugin:window|is_visible", kMainOnly},
    AllowedRule{"plugin:window|monitor_from_point", kMainOnly},
    AllowedRule{"plugin:window|outer_position", kMainOnly},
    AllowedRule{"plugin:window|outer_size", kMainOnly},
    AllowedRule{"plugin:window|primary_monitor", kMainOnly},
    AllowedRule{"plugin:window|scale_factor", kMainOnly},
    AllowedRule{"plugin:window|scene_identifier", kMainOnly},
    AllowedRule{"plugin:window|theme", kMainOnly},
    AllowedRule{"plugin:window|title", kMainOnly},
});

// Adding or removing a rule means changing this number too, so the table cannot grow or shrink
// unnoticed.
static_assert(kAllowed.size() == 101);
// find_rule relies on this order. It goes by character value, with "_" before the small letters:
// "set_as_window_menu" stands before "set_as_windows_menu_for_nsapp". A shorter key comes before a
// longer one that begins with it, as "emit" before "emit_to".
static_assert(std::ranges::is_sorted(kAllowed, {}, &AllowedRule::key));
// In a sorted table equal keys are neighbours, so comparing neighbours finds every duplicate. Of
// two rules with the same key, the search would only ever reach the first.
static_assert(std::ranges::adjacent_find(kAllowed, {}, &AllowedRule::key) == kAllowed.end());

// A pattern must cover the whole address, so each one fixes how the address begins. Letter case
// counts: "MAILTO:x" matches none of them.
constexpr std::array<std::string_view, 4> kOpenerUrlPatterns = {"mailto:*", "tel:*", "http://*", "https://*"};

const AllowedRule* find_rule(std::string_view key) noexcept {
    // The search stops at the first key not below the wanted one, which may be a different key:
    // "plugin:app|nam" lands on "plugin:app|name". Hence the comparison on the next line.
    const auto it = std::ranges::lower_bound(kAllowed, key, {}, &AllowedRule::key);
    if (it == kAllowed.end() || it->key != key) return nullptr;
    return &*it;
}

}  // namespace

// The span refers to constant data and stays valid for the whole run.
std::span<const AllowedRule> allowed_rules() noexcept {
    return kAllowed;
}

std::span<const std::string_view> opener_url_patterns() noexcept {
    return kOpenerUrlPatterns;
}

// True when the pattern covers the text from its first to its last character. "*" stands for any
// run of characters, also an empty one, and every other character stands for itself.
bool glob_match(std::string_view pattern, std::string_view text) noexcept {
    // Greedy with one backtrack point: the last "*" seen absorbs one more character on a mismatch.
    std::size_t p = 0, t = 0;
    // star is the place of the last "*" in the pattern, or npos before there is one; resume is
    // where in the text the part after that "*" was last tried.
    std::size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // The "*" first takes nothing, and the match goes on with the character after it.
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // With "a*bc" and "abbc", the first "b" matches but "c" then meets the second "b". The
            // match returns to just after the "*", which now covers the first "b", and "bc" fits
            // the rest. resume grows each time, so the loop ends.
            p = star + 1;
            t = ++resume;
        } else {
            // Without a "*" to fall back on, one wrong character settles it.
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so whatever is left of the pattern may only be "*": "main*" matches
    // "main", but "main" does not match "mai".
    return p == pattern.size();
}

// decide gives this same text for a foreign page, an unknown command and a window without
// permission, so it does not tell which check failed.
std::string refusal_text(std::string_view key) {
    std::string out = "Command ";
    out += key;
    out += " not allowed by ACL";
    return out;
}

std::string opener_refusal_text(std::string_view url) {
    std::string out = "Not allowed to open url ";
    out += url;
    return out;
}

// One matching pattern is enough. An empty address matches none of them and is refused.
std::expected<void, std::string> check_opener_url(std::string_view url) {
    for (std::string_view pattern : kOpenerUrlPatterns) {
        if (glob_match(pattern, url)) return {};
    }
    return std::unexpected(opener_refusal_text(url));
}

// Success carries no value; a refusal carries the text to report. The checks run in a fixed order
// and the first refusal ends them.
std::expected<void, std::string> decide(std::string_view window_label, std::string_view key,
                                        std::optional<std::string_view> url, Origin origin) {
    // Only the built-in pages reach the command channel at all: a page from anywhere else
    // would otherwise get the whole command surface.
    if (origin != Origin::Local) return std::unexpected(refusal_text(key));
    // The application's own commands need no rule in the table, and the window label plays no part
    // for them here.
    if (is_own_command(key)) return {};
    const AllowedRule* rule = find_rule(key);
    const bool admitted =
        rule != nullptr && std::ranges::any_of(rule->windows, [&](std::string_view pattern) {
            // Labels go through glob_match, so a rule's window list may hold patterns as well as
            // plain names.
            return glob_match(pattern, window_label);
        });
    if (!admitted) return std::unexpected(refusal_text(key));
    // The address is looked at only after the window has been admitted. A missing address counts
    // as an empty one and is refused, with the opener's own text.
    if (key == kOpenerOpenUrl) return check_opener_url(url.value_or(std::string_view()));
    return {};
}

}  // namespace kelvo_desktop::access
