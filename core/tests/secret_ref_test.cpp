#include "kelvo_core/secret_ref.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>

using kelvo_core::models::Vault;
using kelvo_core::models::VaultEntry;
using kelvo_core::models::VaultInfo;
using kelvo_core::secret_ref::decode_component;
using kelvo_core::secret_ref::Field;
using kelvo_core::secret_ref::SecretRef;

namespace {

struct ParseCase {
    std::string_view text;
    std::optional<SecretRef> want;
};

SecretRef ref(std::string vault, std::string item, std::optional<Field> field = std::nullopt) {
    return SecretRef{std::move(vault), std::move(item), field};
}

}  // namespace

TEST(SecretRefParse, Table) {
    const ParseCase cases[] = {
        {"kelvo://personal/GitHub", ref("personal", "GitHub")},
        {"kelvo://personal/GitHub/password", ref("personal", "GitHub", Field::Password)},
        {"kelvo://personal/GitHub/pwd", ref("personal", "GitHub", Field::Password)},
        {"kelvo://personal/GitHub/pass", ref("personal", "GitHub", Field::Password)},
        {"kelvo://Work/GitHub/user", ref("Work", "GitHub", Field::Username)},
        {"kelvo://Work/GitHub/login", ref("Work", "GitHub", Field::Username)},
        {"kelvo://Work/GitHub/username", ref("Work", "GitHub", Field::Username)},
        {"kelvo://Work/GitHub/site", ref("Work", "GitHub", Field::Url)},
        {"kelvo://Work/GitHub/website", ref("Work", "GitHub", Field::Url)},
        {"kelvo://Work/GitHub/url", ref("Work", "GitHub", Field::Url)},
        {"kelvo://Work/GitHub/totp", ref("Work", "GitHub", Field::Totp)},
        {"kelvo://Work/GitHub/TOTP_SECRET", ref("Work", "GitHub", Field::Totp)},
        {"kelvo://Work/GitHub/%20USER%20", std::nullopt},  // field names are not percent-decoded
        {"kelvo://Work/GitHub/ USER\t", ref("Work", "GitHub", Field::Username)},
        {"kelvo://personal%20vault/a%2Fb", ref("personal vault", "a/b")},
        {"kelvo://%20personal%20/%C3%A9t%C3%A9", ref("personal", "\xC3\xA9t\xC3\xA9")},
        {"kelvo://personal/a+b", ref("personal", "a+b")},
        {"kelvo://personal/GitHub?x=1/2/3", ref("personal", "GitHub")},
        {"kelvo://personal/GitHub/user#frag/x", ref("personal", "GitHub", Field::Username)},
        {"kelvo://personal/GitHub/password?", ref("personal", "GitHub", Field::Password)},
        // Malformed.
        {"kelvo://personal", std::nullopt},
        {"kelvo://personal/", std::nullopt},
        {"kelvo://personal/%20", std::nullopt},
        {"kelvo:///GitHub", std::nullopt},
        {"kelvo://personal/GitHub/", std::nullopt},
        {"kelvo://personal/GitHub/password/", std::nullopt},
        {"kelvo://personal/GitHub/password/extra", std::nullopt},
        {"kelvo://personal/GitHub/secret", std::nullopt},
        {"KELVO://personal/GitHub", std::nullopt},
        {"kelvo:/personal/GitHub", std::nullopt},
        {"https://personal/GitHub", std::nullopt},
        {"kelvo://personal/Git%ZZHub", std::nullopt},
        {"kelvo://personal/GitHub%", std::nullopt},
        {"kelvo://personal/GitHub%4", std::nullopt},
        {"kelvo://personal/Git%0AHub", std::nullopt},
        {"kelvo://personal/GitHub%09", std::nullopt},     // control characters are refused before trimming
        {"kelvo://personal/Git%C2%85Hub", std::nullopt},  // U+0085 is a C1 control
        {"kelvo://personal/%FF", std::nullopt},
        {"kelvo://personal/%C0%AF", std::nullopt},  // overlong UTF-8
        {"kelvo://", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SecretRef::parse(c.text), c.want) << c.text;
    }
}

TEST(SecretRefParse, DecodeComponent) {
    EXPECT_EQ(decode_component(""), std::string());
    EXPECT_EQ(decode_component("%41%62"), "Ab");
    EXPECT_EQ(decode_component("\xC2\xA0 x \xE3\x80\x80"), "x");  // Unicode white space trimmed
    EXPECT_EQ(decode_component("%7F"), std::nullopt);
    EXPECT_EQ(decode_component("%"), std::nullopt);
}

namespace {

VaultInfo vault_info(std::string id, std::string name, bool deleted = false) {
    VaultInfo v = VaultInfo::personal();
    v.id = std::move(id);
    v.name = std::move(name);
    if (deleted) v.deleted_at = v.updated_at;
    return v;
}

VaultEntry entry(std::string id, std::string vault_id, std::string name, std::optional<std::string> url,
                 std::string password, bool deleted = false) {
    VaultEntry e = VaultEntry::new_(std::move(name), std::string("user-" + id), std::move(password),
                                    std::move(url), std::nullopt, "Login");
    e.id = std::move(id);
    if (vault_id.empty())
        e.vault_id.reset();
    else
        e.vault_id = std::move(vault_id);
    if (deleted) e.deleted_at = e.updated_at;
    return e;
}

Vault fixture() {
    Vault v;
    v.vaults = {
        vault_info("personal", "Personal vault"),
        vault_info("w1", "Work"),
        vault_info("d1", "Dup"),
        vault_info("d2", "dup"),
        vault_info("gone", "Old", true),
        vault_info("Work", "named like another vault's name"),
    };
    v.entries = {
        entry("p-github", "", "GitHub", "https://www.github.com/login", "pw-github"),  // vault_id absent
        entry("p-mail", "personal", "Mail", "mail.example.org/inbox", "pw-mail"),
        entry("p-bank", "personal", "Bank", "http://WWW.Bank.EXAMPLE:8443/x?y#z", "pw-bank"),
        entry("p-twin1", "personal", "Twin", "https://twin.example", "pw-twin1"),
        entry("p-twin2", "personal", "twin", "https://other.example", "pw-twin2"),
        entry("p-dead", "personal", "Dead", "https://dead.example", "pw-dead", true),
        entry("p-live", "personal", "p-dead", "https://live.example", "pw-live"),
        entry("p-www", "personal", "WWW", "https://www.www.example", "pw-www"),
        entry("p-host1", "personal", "Host one", "https://shared.example/a", "pw-h1"),
        entry("p-host2", "personal", "Host two", "shared.example/b", "pw-h2"),
        entry("p-bad-url", "personal", "Broken", "https://exa mple.com:99999", "pw-broken"),
        entry("w-github", "w1", "GitHub", "https://github.com", "pw-work-github"),
        entry("x-orphan", "Work", "Orphan", std::nullopt, "pw-orphan"),
    };
    v.entries[0].totp_secret = "JBSWY3DPEHPK3PXP";
    return v;
}

}  // namespace

TEST(SecretRefResolve, Table) {
    const Vault doc = fixture();
    struct Case {
        std::string_view text;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        // The built-in vault by its id and its display names; items by name in any case.
        {"kelvo://personal/github", "pw-github"},
        {"kelvo://PERSONAL/GITHUB", "pw-github"},
        {"kelvo://Personal%20Vault/GitHub", "pw-github"},
        {"kelvo://personal vault/GitHub", "pw-github"},
        {"kelvo://COFRE%20pessoal/GitHub", "pw-github"},
        {"kelvo://personal/GitHub/user", "user-p-github"},
        {"kelvo://personal/GitHub/totp", "JBSWY3DPEHPK3PXP"},
        {"kelvo://personal/GitHub/url", "https://www.github.com/login"},
        {"kelvo://personal/Mail/totp", ""},  // field absent: empty text
        // An exact id of a vault decides before names: "Work" is an id here.
        {"kelvo://Work/Orphan", "pw-orphan"},
        {"kelvo://w1/GitHub", "pw-work-github"},
        {"kelvo://work/GitHub", "pw-work-github"},  // no id "work": the name "Work" finds w1
        {"kelvo://dup/x", std::nullopt},            // two vaults named alike
        {"kelvo://gone/x", std::nullopt},           // id of a deleted vault
        {"kelvo://Old/x", std::nullopt},            // name of a deleted vault
        {"kelvo://nope/GitHub", std::nullopt},
        // Items by id; an id of a deleted entry decides (the live entry named like it is not used).
        {"kelvo://personal/p-mail", "pw-mail"},
        {"kelvo://personal/p-dead", std::nullopt},
        {"kelvo://personal/Dead", std::nullopt},
        // Two entries named alike: nothing, even though only one has that host.
        {"kelvo://personal/twin", std::nullopt},
        {"kelvo://personal/twin.example", "pw-twin1"},
        // By host: any case, with or without www., with or without a scheme, any path or port.
        {"kelvo://personal/GITHUB.com", "pw-github"},
        {"kelvo://personal/mail.example.org", "pw-mail"},
        {"kelvo://personal/bank.example", "pw-bank"},
        {"kelvo://personal/www.github.com", std::nullopt},  // the key keeps its "www."
        {"kelvo://personal/www.example", "pw-www"},         // only one leading "www." is removed
        {"kelvo://personal/shared.example", std::nullopt},  // two entries with that host
        {"kelvo://personal/dead.example", std::nullopt},
        {"kelvo://personal/exa mple.com", std::nullopt},
        // An entry of another vault is not seen.
        {"kelvo://personal/Orphan", std::nullopt},
    };
    for (const auto& c : cases) {
        auto parsed = SecretRef::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        auto got = parsed->resolve(doc);
        if (!c.want) {
            EXPECT_FALSE(got.has_value()) << c.text;
        } else {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(got->view(), *c.want) << c.text;
        }
    }
}

TEST(SecretRefResolve, EdgeDocuments) {
    Vault empty;
    EXPECT_FALSE(ref("personal", "x").resolve(empty).has_value());

    // The built-in vault deleted: its display names find nothing.
    Vault doc = fixture();
    doc.vaults[0].deleted_at = doc.vaults[0].updated_at;
    EXPECT_FALSE(ref("personal vault", "GitHub").resolve(doc).has_value());

    // A reference built by hand with blank components resolves to nothing.
    EXPECT_FALSE(ref(" ", "GitHub").resolve(fixture()).has_value());
    EXPECT_FALSE(ref("personal", "\t").resolve(fixture()).has_value());
}

namespace {

// Whether a vault holding one entry with address `url` resolves `key` to it by host.
bool host_matches(std::string url, std::string_view key) {
    Vault doc;
    doc.vaults = {vault_info("personal", "Personal vault")};
    doc.entries = {entry("e-1", "personal", "Entry", std::move(url), "pw")};
    return ref("personal", std::string(key)).resolve(doc).has_value();
}

struct HostCase {
    std::string_view url;
    std::string_view key;
    bool match;
};

void expect_hosts(std::span<const HostCase> cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(host_matches(std::string(c.url), c.key), c.match) << c.url << " vs key " << c.key;
    }
}

}  // namespace

TEST(SecretRefHost, InternationalNamesAreMappedToAscii) {
    const HostCase cases[] = {
        {"https://B\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", true},
        {"https://B\xC3\x9C"
         "CHER.example/x",
         "xn--bcher-kva.example", true},  // upper-case non-ASCII
        {"https://B\xC3\xBC"
         "cher.example",
         "b\xC3\xBC"
         "cher.example",
         false},  // the key is not mapped
        {"https://www.b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", true},
        {"https://b%C3%BC"
         "cher.example",
         "xn--bcher-kva.example", true},                                // percent-decoded first
        {"XN--BCHER-KVA.example/path", "xn--bcher-kva.example", true},  // punycode round trip
        {"https://xn--a.example", "xn--a.example", false},              // invalid punycode
        {"https://xn--.example", "xn--.example", false},
        {"https://fa\xC3\x9F.de", "xn--fa-hia.de", true},  // non-transitional: "ß" is kept
        {"https://fa\xC3\x9F.de", "fass.de", false},
        // Full-width letters and full stop, the ideographic full stop.
        {"https://\xEF\xBC\xA5\xEF\xBC\xB8\xEF\xBC\xA1\xEF\xBC\xAD\xEF\xBC\xB0\xEF\xBC\xAC\xEF\xBC\xA5"
         "\xEF\xBC\x8E"
         "com/",
         "example.com", true},
        {"https://\xE4\xBE\x8B\xE3\x81\x88\xE3\x80\x82\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
         "xn--r8jz45g.xn--zckzah", true},
        {"https://ex\xC2\xAD"
         "ample.com",
         "example.com", true},                     // soft hyphen mapped away
        {"https://\xC2\xAD/", "\xC2\xAD", false},  // nothing left of the name
        {"https://a\xE2\x80\x8D"
         "b.example",
         "ab.example", false},  // joiner outside its context
        {"https://\xEF\xBC\x85"
         "41.example",
         "%41.example", false},  // full-width "%" maps to a forbidden one
        {"https://a\xEF\xBC\x8F"
         "b.example",
         "a", false},                                         // full-width "/" likewise
        {"https://ex%ffample.com", "ex%ffample.com", false},  // decoded bytes are not UTF-8
    };
    expect_hosts(cases);
}

TEST(SecretRefHost, AsciiNamesKeepWhatBrowsersAllow) {
    const HostCase cases[] = {
        {"https://a!$&'()*+,;={}b.example/", "a!$&'()*+,;={}b.example", true},
        {"https://A_B.example", "a_b.example", true},
        {"https://a--b.example", "a--b.example", true},
        {"https://-a-.example", "-a-.example", true},
        {"https://ex%61mple.com", "example.com", true},
        {"https://EXAMPLE.com", "Example.COM", true},  // the key is lower-cased too
        {"https://ex\tam\nple.com", "example.com", true},
        {"  https://x.example  ", "x.example", true},
        {"https://user:p@ss@example.com:443/x", "example.com", true},  // the last "@" ends the credentials
        {"https://example.com@", "example.com", false},
        {"https:///example.com", "example.com", true},
        {"https://\\example.com\\path", "example.com", true},
        {"https://example.com:", "example.com", true},
        {"https://example.com:65535", "example.com", true},
        {"https://example.com:65536", "example.com", false},
        {"https://example.com:8a", "example.com", false},
        {"https://:8080", ":8080", false},
        {"example.com:8080/x", "example.com", true},
        {"ftp://files.example", "files.example", true},
        {"file://server.example/share", "server.example", true},
        {"file://localhost/etc", "localhost", false},
        {"https://ex ample.com", "ex ample.com", false},
        {"https://ex%zzample.com", "ex%zzample.com", false},
        // Schemes without host rules keep the host as written, non-ASCII percent-encoded.
        {"sc://\xC3\xB1.Example/", "%c3%b1.example", true},
        {"sc://a%zz", "a%zz", true},
        {"sc://a^b", "a^b", false},
    };
    expect_hosts(cases);
}

TEST(SecretRefHost, ForbiddenCodePointsFailTheAddress) {
    // Refused whether written plainly or percent-encoded; the plain "#", "/", "?" and "\" end the host
    // instead.
    for (const char c : std::string_view(" #%/:<>?@[\\]^|\x7F\x01")) {
        const std::string name = std::string("a") + c + "b.example";
        static constexpr char kHex[] = "0123456789ABCDEF";
        const std::string encoded = std::string("a%") + kHex[(c >> 4) & 0xF] + kHex[c & 0xF] + "b.example";
        EXPECT_FALSE(host_matches("https://" + encoded, name)) << encoded;
        EXPECT_FALSE(host_matches("https://" + encoded, "a")) << encoded;
        EXPECT_FALSE(host_matches("https://" + encoded, "b.example")) << encoded;
        if (std::string_view("#/?\\@:").find(c) == std::string_view::npos) {
            EXPECT_FALSE(host_matches("https://" + name, name)) << name;
        }
    }
    EXPECT_TRUE(host_matches("https://a#b.example", "a"));
    EXPECT_TRUE(host_matches("https://a?b.example", "a"));
    EXPECT_TRUE(host_matches("https://a\\b.example", "a"));
    EXPECT_TRUE(host_matches("https://a@b.example", "b.example"));
    EXPECT_FALSE(host_matches("https://a:b.example", "a"));  // a port that is not a number
}

TEST(SecretRefHost, Ipv4Forms) {
    const HostCase cases[] = {
        {"http://0x7f.1/", "127.0.0.1", true},
        {"http://0x7f.1/", "0x7f.1", false},
        {"http://256.256.256.256", "256.256.256.256", false},
        {"http://1.2.3.09", "1.2.3.09", false},  // "09" is octal with a bad digit
        {"http://1.2.3.09", "1.2.3.9", false},
        {"http://0300.0250.01.01", "192.168.1.1", true},
        {"http://3232235777", "192.168.1.1", true},
        {"http://192.168.257", "192.168.1.1", true},  // the last part fills the remaining bytes
        {"http://192.0x00A80001", "192.168.0.1", true},
        {"http://192.168.1.256", "192.168.1.256", false},
        {"http://192.168.65536", "192.168.65536", false},
        {"http://4294967295", "255.255.255.255", true},
        {"http://4294967296", "0.0.0.0", false},
        {"http://18446744073709551617", "0.0.0.1", false},  // no wrap-around
        {"http://1.2.3.4.", "1.2.3.4", true},
        {"http://1.2.3.4.5", "1.2.3.4.5", false},
        {"http://1..2.3", "1..2.3", false},
        {"http://example.1", "example.1", false},  // ends in a number, so it must be an address
        {"http://example.0x", "example.0x", false},
        {"http://0x", "0.0.0.0", true},
        {"http://1.2.3.0x", "1.2.3.0", true},
        {"http://example.0xg", "example.0xg", true},
        {"http://09.example", "09.example", true},
        {"http://"
         "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x97\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E\xEF\xBC\x90\xEF\xBC\x8E"
         "\xEF\xBC\x91",
         "127.0.0.1", true},  // full-width digits and stops
        {"1.2.3.4:80/x", "1.2.3.4", true},
    };
    expect_hosts(cases);
}

TEST(SecretRefHost, Ipv6Forms) {
    const HostCase cases[] = {
        {"http://[0:0:0:0:0:0:0:1]/", "[::1]", true},
        {"http://[::1]:8080", "[::1]", true},
        {"http://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]", true},  // first longest zero run
        {"http://[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", true},
        {"http://[1:0::]", "[1::]", true},
        {"http://[::ffff:192.168.0.1]", "[::ffff:c0a8:1]", true},
        {"http://[1:2:3:4:5:6:7:8]", "[1:2:3:4:5:6:7:8]", true},
        {"http://[::1", "[::1", false},
        {"http://[::1]x", "[::1]x", false},
        {"http://[]", "[]", false},
        {"http://[1:2:3]", "[1:2:3]", false},
        {"http://[1::2::3]", "[1::2::3]", false},
        {"http://[1:2:3:4:5:6:7:8:9]", "[1:2:3:4:5:6:7:8:9]", false},
        {"http://[::1.2.3]", "[::1.2.3]", false},
        {"http://[::1.2.3.04]", "[::102:304]", false},
        {"http://[::1.2.3.256]", "[::102:400]", false},
        {"http://[12345::]", "[12345::]", false},
        {"http://[::1]:99999", "[::1]", false},
    };
    expect_hosts(cases);
}
