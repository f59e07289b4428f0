// The access table of the runtime's built-in services and its decision, and the
// application's fixed configuration record.

#include "kelvo_desktop/shell/access.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_desktop/session/app_config.hpp"

namespace {

namespace access = kelvo_desktop::access;
namespace config = kelvo_desktop::app_config;

// Builds the whole refusal, wording included, so a test can compare it with a decision in one step
// and catch a changed message as well as a changed verdict.
std::expected<void, std::string> refused(std::string_view key) {
    return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
}

// ---- The table ---------------------------------------------------------------------------------------

TEST(AccessTable, HoldsThe101AllowedKeysByService) {
    const auto rules = access::allowed_rules();
    ASSERT_EQ(rules.size(), 101u);

    // Counted by service name, so a key moved from one service to another shows up even though the
    // total stays at 101.
    std::map<std::string, int> per_service;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const std::string_view key = rules[i].key;
        // A strict comparison of neighbours proves order and uniqueness at once: two equal keys
        // side by side fail just as two swapped ones do.
        if (i > 0) {
            EXPECT_LT(rules[i - 1].key, key) << "not sorted or not unique at " << key;
        }
        // These two checks stop the test instead of letting it go on, because the substr below
        // relies on both the seven-character prefix and the bar.
        ASSERT_TRUE(key.starts_with("plugin:")) << key;
        const auto bar = key.find('|');
        ASSERT_NE(bar, std::string_view::npos) << key;
        // For "plugin:event|listen" the bar is at 12, so five characters from position 7 give
        // "event".
        ++per_service[std::string(key.substr(7, bar - 7))];
    }
    // Comparing whole maps also fails on a service that is missing or one that was added, which
    // separate lookups would let through. The counts add up to the 101 checked above, so adding a
    // rule means changing both places.
    EXPECT_EQ(per_service, (std::map<std::string, int>{{"app", 8},
                                                       {"dialog", 2},
                                                       {"event", 4},
                                                       {"image", 5},
                                                       {"menu", 22},
                                                       {"opener", 2},
                                                       {"path", 8},
                                                       {"process", 1},
                                                       {"resources", 1},
                                                       {"tray", 12},
                                                       {"updater", 4},
                                                       {"webview", 4},
                                                       {"window", 28}}));
}

// Walks the real table instead of a copied list, so a new rule is tested for both windows without
// an edit here. If the new key is meant for the unlock window too, this test fails until the
// condition below names it.
TEST(AccessTable, MainGetsEveryKeyAndUnlockOnlyListening) {
    for (const auto& rule : access::allowed_rules()) {
        // The same web URL goes with every key because the opener's key is refused without one; an
        // https address satisfies its scope.
        EXPECT_TRUE(access::decide("main", rule.key, "https://example.com")) << rule.key;
        const bool unlock_may = rule.key == "plugin:event|listen" || rule.key == "plugin:event|unlisten";
        // Compares the verdict with the expectation in both directions, so a key wrongly granted
        // to the unlock window fails as surely as a listening key wrongly withheld.
        EXPECT_EQ(access::decide("unlock", rule.key, "https://example.com").has_value(), unlock_may)
            << rule.key;
    }
}

// Single decisions written out by hand, as a counterweight to the test above: that one follows
// whatever the table holds, while these rows fail when a key is added to or dropped from it by
// mistake.
TEST(AccessTable, Decisions) {
    struct Case {
        std::string_view window;
        std::string_view key;
        bool allowed;
    };
    // A refused row may be a known service with an ungranted key, an unknown service, or a
    // spelling that is off by one letter's case or a trailing space. Keys and window labels are
    // compared exactly, without trimming or case folding.
    const Case cases[] = {
        // The pages' own uses.
        {"main", "plugin:app|version", true},
        {"main", "plugin:dialog|open", true},
        {"main", "plugin:dialog|save", true},
        {"main", "plugin:resources|close", true},
        {"main", "plugin:updater|download_and_install", true},
        {"main", "plugin:process|restart", true},
        {"unlock", "plugin:event|listen", true},
        {"unlock", "plugin:event|unlisten", true},
        {"main", "plugin:event|emit", true},
        {"unlock", "plugin:event|emit", false},
        {"unlock", "plugin:event|emit_to", false},
        // Window state is readable from main only; no window may be changed.
        {"main", "plugin:window|title", true},
        {"unlock", "plugin:window|title", false},
        {"main", "plugin:window|internal_toggle_maximize", true},
        {"main", "plugin:window|close", false},
        {"main", "plugin:window|show", false},
        {"main", "plugin:window|hide", false},
        {"main", "plugin:window|set_title", false},
        {"main", "plugin:window|set_size", false},
        {"main", "plugin:webview|create_webview", false},
        {"main", "plugin:webview|set_webview_zoom", false},
        // Start at login only through the program's commands; no exit, no message boxes.
        {"main", "plugin:autostart|enable", false},
        {"unlock", "plugin:autostart|enable", false},
        {"main", "plugin:autostart|is_enabled", false},
        {"main", "plugin:process|exit", false},
        {"main", "plugin:dialog|message", false},
        {"main", "plugin:opener|open_path", false},
        {"main", "plugin:app|app_hide", false},
        // Services the runtime lacks, and near-miss keys.
        {"main", "plugin:shell|execute", false},
        {"main", "plugin:clipboard-manager|read_text", false},
        {"main", "plugin:fs|read_file", false},
        {"main", "plugin:window|Title", false},
        {"main", "plugin:window|title ", false},
        {"main", "Plugin:window|title", true},  // no prefix: an own command, for the dispatch to find or not
        {"main", "plugin:", false},
        // Labels match exactly.
        {"Main", "plugin:app|version", false},
        {"main2", "plugin:app|version", false},
        {"", "plugin:app|version", false},
        {"", "plugin:event|listen", false},
        {"other", "plugin:event|listen", false},
        // The program's own commands are open to both windows.
        {"main", "is_unlocked_cmd", true},
        {"unlock", "is_unlocked_cmd", true},
        {"unlock", "execute_approved_agent_request_cmd", true},
    };
    for (const auto& c : cases) {
        // URL and origin are left at their defaults, so a row here cannot cover the opener's scope
        // or remote pages; the tests below do that.
        const auto decision = access::decide(c.window, c.key);
        if (c.allowed) {
            EXPECT_TRUE(decision) << c.window << " " << c.key;
        } else {
            // The message repeats the key exactly as it was asked for, including a trailing space
            // or the bare "plugin:".
            EXPECT_EQ(decision, refused(c.key)) << c.window << " " << c.key;
        }
    }
}

// The origin outranks the window label: all three keys are allowed to a local page in main, as the
// tables above show, and become refusals only because the origin is Remote. That covers the
// program's own commands too, which otherwise need no rule.
TEST(AccessTable, PagesFromElsewhereAreRefusedEverything) {
    for (std::string_view key : {"plugin:event|listen", "plugin:app|version", "is_unlocked_cmd"}) {
        EXPECT_EQ(access::decide("main", key, std::nullopt, access::Origin::Remote), refused(key)) << key;
    }
}

// ---- The opener's scope ------------------------------------------------------------------------------

TEST(OpenerScope, OnlyMailTelephoneAndWebUrlsOpen) {
    for (std::string_view url : {"https://example.com/a?b=c#d", "http://127.0.0.1:8787/", "http://",
                                 "mailto:ana@example.com", "tel:+5511999999999", "https://x/y/z/../*"}) {
        EXPECT_TRUE(access::decide("main", access::kOpenerOpenUrl, url)) << url;
    }
    // Near misses are refused as firmly as foreign schemes: an upper-case scheme, a leading space,
    // a single slash, and "mailto" without its colon. The comparison is case-sensitive and starts
    // at the first character.
    for (std::string_view url :
         {"file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi", "HTTPS://example.com",
          " https://example.com", "https:/example.com", "ftp://example.com", "smb://host/share", "mailto", "",
          "kelvovault://localhost/"}) {
        // A URL outside the scope gives a different message from a refused key: it names the URL,
        // so the caller can tell which of the two rules stopped it.
        EXPECT_EQ(access::decide("main", access::kOpenerOpenUrl, url),
                  std::unexpected("Not allowed to open url " + std::string(url)))
            << url;
    }
    // Without a URL nothing opens.
    EXPECT_EQ(access::decide("main", access::kOpenerOpenUrl),
              std::unexpected(std::string("Not allowed to open url ")));
    // The window's rule is checked first.
    EXPECT_EQ(access::decide("unlock", access::kOpenerOpenUrl, "https://example.com"),
              refused(access::kOpenerOpenUrl));
}

// The matcher is tested apart from the access table. A pattern has to cover the whole text, so
// "main" does not match "mainx", and an empty pattern matches nothing but empty text.
TEST(OpenerScope, GlobPatterns) {
    struct Case {
        std::string_view pattern, text;
        bool match;
    };
    // "a*b" against "abab" needs the star to take "ba": stopping at the first b would leave "ab"
    // over and wrongly fail. "a*a" against "a" fails because the two letters of the pattern cannot
    // share one character of the text. In "**x" the second star simply matches nothing.
    const Case cases[] = {
        {"https://*", "https://", true},
        {"https://*", "https://a/b", true},
        {"https://*", "http://a", false},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "axxbyyc", true},
        {"a*b*c", "axxbyy", false},
        {"a*b", "abab", true},
        {"a*a", "a", false},
        {"main", "main", true},
        {"main", "mainx", false},
        {"**x", "yx", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(access::glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
}

// ---- Configuration record ----------------------------------------------------------------------------

TEST(AppConfig, IdentityAndTheDeclaredUnlockWindow) {
    // These values are pinned as literals on purpose: the identifier names the data directory, so
    // changing it would make an installed program look for its files somewhere else.
    EXPECT_EQ(config::kProductName, "KelvoVault");
    EXPECT_EQ(config::kMainBinaryName, "kelvovault");
    EXPECT_EQ(config::kIdentifier, "com.kelvovault.app");
    EXPECT_EQ(config::kVersion, "0.1.86");
    // The version is held twice, as text and as numbers, and a release has to change both
    // together; checking the two against literals catches one left behind.
    EXPECT_EQ(config::kVersionParsed, (config::SemVer{0, 1, 86}));

    // Has to hold before the first element is taken below.
    ASSERT_EQ(config::kDeclaredWindows.size(), 1u);
    const auto& w = config::kDeclaredWindows[0];
    // Access decisions go by window label, so the declared window must carry the very label the
    // access rules use; otherwise its pages would be treated as an unknown window and lose the
    // listening keys.
    EXPECT_EQ(w.label, access::kWindowUnlock);
    EXPECT_EQ(w.url, "unlock/index.html");
    EXPECT_EQ(w.title, "Brennmark");
    EXPECT_TRUE(w.create);
    // Created but not visible: the window exists from the start and stays hidden until something
    // presents it.
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.center);
    EXPECT_FALSE(w.resizable);
    EXPECT_FALSE(w.devtools);
    EXPECT_FALSE(w.incognito);
    // The order is width, height, minimum width and height, then maximum width and height. The
    // starting size lies within the limits: 420 between 380 and 480, and 520 between 460 and 640.
    EXPECT_EQ(std::vector<int>({w.width, w.height, w.min_width, w.min_height, w.max_width, w.max_height}),
              std::vector<int>({420, 520, 380, 460, 480, 640}));
    EXPECT_EQ(w.background_color, (config::Rgba{248, 250, 251, 255}));
}

TEST(AppConfig, ContentSecurityPolicyText) {
    // The policy exists both as one string and as a list of directives; the text joined from the
    // list must equal the string, so an edit to one of them alone fails here.
    EXPECT_EQ(config::csp_text(), config::kContentSecurityPolicy);
    std::vector<std::string_view> names;
    for (const auto& d : config::csp_directives()) names.push_back(d.name);
    // The vector comparison fixes the order of the directives as well as their names.
    EXPECT_EQ(names, (std::vector<std::string_view>{"default-src", "script-src", "style-src", "img-src",
                                                    "connect-src", "object-src", "frame-ancestors",
                                                    "base-uri", "form-action"}));
    const std::string csp = config::csp_text();
    // The two text checks pin the start and the end of the policy. What lies between them is
    // covered by the comparison with the constant above.
    EXPECT_THAT(csp, ::testing::StartsWith("default-src 'self'; script-src 'self'; "
                                           "style-src 'self' 'unsafe-inline'; img-src 'self' "));
    EXPECT_THAT(csp, ::testing::HasSubstr(" https: http://127.0.0.1:* http://localhost:*; object-src 'none'; "
                                          "frame-ancestors 'none'; base-uri 'self'; form-action 'self'"));
    // Directives are joined by separators, not each closed by one, so the last has no semicolon
    // after it.
    EXPECT_FALSE(csp.ends_with(";"));
}

// A well-formed key file: a 56-character comment ending with the key id, then the key line.
std::string pubkey_text(std::string_view comment_tail = "0123456789ABCDEF", char tag0 = 'E') {
    // Two tag bytes and forty more make 42, which encode to 56 characters without padding. With
    // the 56-character comment and two line ends the file has 114 bytes, and encoding those gives
    // 152 characters. The parameters change one part at a time without changing these lengths, as
    // long as the replacement comment tail also has sixteen characters.
    std::vector<std::uint8_t> key = {static_cast<std::uint8_t>(tag0), 'd'};
    // The cast keeps the low eight bits: at i = 37 the product is 259 and the byte becomes 3.
    for (int i = 0; i < 40; ++i) key.push_back(static_cast<std::uint8_t>(i * 7));
    std::string file = "untrusted comment: minisign public key: ";
    file += comment_tail;
    file += '\n';
    file += kelvo_core::crypto::base64_encode(key);
    file += '\n';
    return kelvo_core::crypto::base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

TEST(AppConfig, UpdaterSettingsComeFromTheBuild) {
    // The malformed keys further down cut the text at 151 or fill 152 characters, so they test
    // what they mean to only while this length holds.
    ASSERT_EQ(pubkey_text().size(), 152u);
    EXPECT_TRUE(config::check_update_pubkey(pubkey_text()));

    // Unset host or key: no updates, and no error.
    EXPECT_EQ(config::make_updater_settings("", pubkey_text()).value(), std::nullopt);
    // value() throws when it meets an error, so comparing its content with nullopt proves that the
    // call succeeded and had nothing to offer, which is a different outcome from a refusal.
    EXPECT_EQ(config::make_updater_settings("updates.example.com", "").value(), std::nullopt);

    auto settings = config::make_updater_settings("updates.example.com", pubkey_text());
    // There are two layers to pass before the settings can be read: the call must not have failed,
    // and it must hold settings at all.
    ASSERT_TRUE(settings && *settings);
    EXPECT_EQ((*settings)->endpoint,
              "https://updates.example.com/updates/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ((*settings)->windows_install_mode, "passive");
    // The endpoint keeps its placeholders until a check is made; update_url then fills in the
    // target, architecture and current version.
    EXPECT_EQ(config::update_url((*settings)->endpoint, "linux", "x86_64", config::kVersion),
              "https://updates.example.com/updates/linux/x86_64/0.1.86");

    // A host that would change the URL's path or authority is not a host.
    for (std::string_view host : {"evil.com/x", "a@b.com", "host?q", "ho st", "h#"}) {
        // The outer result tests true even when it holds no settings, so this passes on a real
        // error only, not on updates being quietly switched off.
        EXPECT_FALSE(config::make_updater_settings(host, pubkey_text())) << host;
    }
    // Malformed keys are reported, not silently accepted.
    const std::string good = pubkey_text();
    // Each key breaks one thing: a missing first character, a last character replaced by padding
    // (which costs the file its final line end), a Z where the key id needs a hexadecimal digit, a
    // wrong first tag byte, and text of the right length outside the base64 alphabet.
    for (const std::string& key : {good.substr(1), good.substr(0, 151) + "=", pubkey_text("0123456789ABCDEZ"),
                                   pubkey_text("0123456789ABCDEF", 'X'), std::string(152, '!')}) {
        EXPECT_FALSE(config::check_update_pubkey(key)) << key;
        // The settings must apply the same check, so that a bad key becomes an error and not a
        // build without updates.
        EXPECT_FALSE(config::make_updater_settings("updates.example.com", key)) << key;
    }
    // This build sets none of them.
    EXPECT_EQ(config::updater_settings().value(), std::nullopt);
}

}  // namespace
