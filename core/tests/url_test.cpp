// Addresses as a browser reads them: what a web link opens (its standard written form) and
// which host an address of any scheme names, for the inputs where a naive split and the
// browser disagree.

#include "kelvo_core/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;
using kelvo_core::url::host_of;
using kelvo_core::url::parse_web_url;

struct Case {
    std::string_view in;
    // The written form: nothing when the text is no address, "" for a scheme that is never opened.
    std::optional<std::string_view> href;
    std::optional<std::string_view> host;  // host_of: nothing when it does not parse
};

void expect_cases(std::span<const Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in));
        const auto web = parse_web_url(c.in);
        if (!c.href) {
            EXPECT_FALSE(web) << web->href;
        } else {
            ASSERT_TRUE(web);
            EXPECT_EQ(web->href, *c.href);
            // The host a link opens is the host an address names.
            if (!web->href.empty()) {
                EXPECT_EQ(std::optional(web->host), host_of(c.in));
            }
        }
        EXPECT_EQ(host_of(c.in), c.host);
    }
}

TEST(Url, TheHostIsWhereTheBrowserFindsIt) {
    const Case cases[] = {
        // The last "@" ends the user information, and only "/", "\", "?" or "#" end the authority.
        {"https://good.example@evil.example/", "https://good.example@evil.example/", "evil.example"},
        {"https://good.example:443@evil.example/", "https://good.example:443@evil.example/", "evil.example"},
        {"https://a@good.example@evil.example/x", "https://a%40good.example@evil.example/x", "evil.example"},
        {"https://evil.example\\@good.example/", "https://evil.example/@good.example/", "evil.example"},
        {"https://evil.example#@good.example", "https://evil.example/#@good.example", "evil.example"},
        {"https://evil.example?@good.example", "https://evil.example/?@good.example", "evil.example"},
        {"https:\\\\evil.example\\a\\..\\b?x\\y", "https://evil.example/b?x\\y", "evil.example"},
        {"https:////evil.example", "https://evil.example/", "evil.example"},
        {"https:evil.example", "https://evil.example/", "evil.example"},
        // Tabs and line breaks vanish anywhere, controls and spaces at the ends.
        {" \x01https://ex\tam\nple.com/a\tb \r\n", "https://example.com/ab", "example.com"},
        {"HTTPS://EXAMPLE.com:443/A", "https://example.com/A", "example.com"},
        {"hTtP://Example.COM./", "http://example.com./", "example.com."},
        // Host characters a browser allows although an RFC 3986 parser would not.
        {"https://a!$&'()*+,;={}b.example/", "https://a!$&'()*+,;={}b.example/", "a!$&'()*+,;={}b.example"},
        {"https://ex%41mple.com/%41", "https://example.com/%41", "example.com"},
        {"https://ex%2fample.com/", std::nullopt, std::nullopt},
        {"https://exa mple.com/", std::nullopt, std::nullopt},
    };
    expect_cases(cases);
}

TEST(Url, NumericAndInternationalHosts) {
    const Case cases[] = {
        {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1"},
        {"http://3232235777:80", "http://192.168.1.1/", "192.168.1.1"},
        {"http://0300.0250.01.01/", "http://192.168.1.1/", "192.168.1.1"},
        {"http://example.1/", std::nullopt, std::nullopt},
        {"http://256.0.0.1/", std::nullopt, std::nullopt},
        {"https://[0:0:0:0:0:0:0:1]:8443/x", "https://[::1]:8443/x", "[::1]"},
        {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/", "[::ffff:c0a8:1]"},
        {"https://[::1/", std::nullopt, std::nullopt},
        {"https://[::1]x/", std::nullopt, std::nullopt},
        {"https://B\xC3\x9C"
         "CHER.example/",
         "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example"},
        {"https://xn--a.example/", std::nullopt, std::nullopt},  // broken punycode
        {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/", "xn--fa-hia.de"},
    };
    expect_cases(cases);
}

TEST(Url, PortsPathsQueriesAndFragments) {
    const Case cases[] = {
        {"https://example.com:8443", "https://example.com:8443/", "example.com"},
        {"https://example.com:0443/", "https://example.com/", "example.com"},  // the default port goes
        {"http://example.com:443/", "http://example.com:443/", "example.com"},
        {"https://example.com:0/", "https://example.com:0/", "example.com"},
        {"https://example.com:/", "https://example.com/", "example.com"},
        {"https://example.com:65535/", "https://example.com:65535/", "example.com"},
        {"https://example.com:65536/", std::nullopt, std::nullopt},
        {"https://example.com:8a/", std::nullopt, std::nullopt},
        {"https://example.com:8\0/"sv, std::nullopt, std::nullopt},  // a NUL cannot cut the port short
        {"https://example.com/a/./b/../%2E%2e/c", "https://example.com/c", "example.com"},
        {"https://example.com/a b?c d'#e f'", "https://example.com/a%20b?c%20d%27#e%20f'", "example.com"},
        {"https://example.com/a\x01\x7F\xC3\xBC", "https://example.com/a%01%7F%C3%BC", "example.com"},
        {"https://example.com?", "https://example.com/?", "example.com"},
        {"https://example.com#", "https://example.com/#", "example.com"},  // an empty fragment is kept
        {"https://example.com/?a#b#c?d", "https://example.com/?a#b#c?d", "example.com"},
        {"https://a:b:c@example.com/{x}^", "https://a:b%3Ac@example.com/%7Bx%7D%5E", "example.com"},
        {"https://:@example.com/", "https://example.com/", "example.com"},
        {"https://:pw@example.com/", "https://:pw@example.com/", "example.com"},
    };
    expect_cases(cases);
}

TEST(Url, MissingHostsAndOtherSchemes) {
    const Case cases[] = {
        {"", std::nullopt, std::nullopt},
        {"example.com", std::nullopt, std::nullopt},
        {"1http://example.com/", std::nullopt, std::nullopt},
        {"https://", std::nullopt, std::nullopt},
        {"https:///", std::nullopt, std::nullopt},
        {"https://user@/", std::nullopt, std::nullopt},
        {"https://:80/", std::nullopt, std::nullopt},
        {"https://example.com@", std::nullopt, std::nullopt},
        // Never opened, whatever follows the scheme; their host is still read for matching.
        {"javascript:alert(1)", "", ""},
        {"JavaScript://example.com/%0Aalert(1)", "", "example.com"},
        {"file:///etc/passwd", "", ""},
        {"file://server.example/share", "", "server.example"},
        {"file://localhost/etc", "", ""},
        {"ftp://files.example/", "", "files.example"},
        {"ws://[::1]:99999/", "", std::nullopt},
        {"mailto:someone@example.com", "", ""},
        {"data:text/html,<script>alert(1)</script>", "", ""},
        // Schemes without host rules keep the host as written; their login options mean nothing.
        {"sc://\xC3\xB1.Example/", "", "%C3%B1.Example"},
        {"sc://a^b", "", std::nullopt},
        {"sc:///x", "", ""},
        {"imap://user;auth=x@mail.example/", "", "mail.example"},
    };
    expect_cases(cases);

    // However long the scheme.
    EXPECT_EQ(host_of(std::string(60, 's') + "://host.example/"), "host.example");
}

}  // namespace
