#include "kelvo_core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_core::text {
namespace {

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Every character with the Unicode White_Space property.
constexpr char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

// Look like spaces or separators but lack the property, so they stay.
constexpr char32_t kNotWhiteSpace[] = {
    0x00, 0x08, 0x1C, 0x1F, 0x7F, 0x84, 0x86, 0x9F, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 0x3001,
};

TEST(UnicodeWhiteSpace, EachPropertyCharacterIsTrimmedAtBothEndsAndKeptInside) {
    for (const char32_t cp : kWhiteSpace) {
        const std::string ws = utf8(cp);
        SCOPED_TRACE(static_cast<std::uint32_t>(cp));
        EXPECT_TRUE(is_unicode_whitespace(cp));
        EXPECT_EQ(trim_unicode_whitespace(ws + "a" + ws + "b" + ws), "a" + ws + "b");
        EXPECT_EQ(trim_unicode_whitespace(ws + ws), "");
        EXPECT_EQ(normalize_email(ws + "Bob" + ws + "@X.org" + ws + ws), "bob" + ws + "@x.org");
    }
    for (const char32_t cp : kNotWhiteSpace) {
        const std::string other = utf8(cp);
        SCOPED_TRACE(static_cast<std::uint32_t>(cp));
        EXPECT_FALSE(is_unicode_whitespace(cp));
        EXPECT_EQ(trim_unicode_whitespace(" " + other + "a" + other + " "), other + "a" + other);
    }
}

TEST(NormalizeEmail, AgreesForKeyDerivationAndTheSrpIdentity) {
    struct Case {
        std::string input;
        std::string normalized;
    };
    const std::vector<Case> cases = {
        {"alice@example.com", "alice@example.com"},
        {"  Alice@Example.COM \t", "alice@example.com"},
        {"\xE3\x80\x80\xC2\xA0"
         "Alice@EXAMPLE.com\xE2\x80\xA8\n",
         "alice@example.com"},
        // Inner white space is the user's business, not ours.
        {" Al ice\xC2\xA0@x.org ", "al ice\xC2\xA0@x.org"},
        // Only A to Z fold: "É" and the Kelvin sign stay; "é" is another address.
        {"\xC3\x89lise@Example.com", "\xC3\x89lise@example.com"},
        {"\xE2\x84\xAA@X.ORG", "\xE2\x84\xAA@x.org"},
        {"\xC3\xA9lise@example.com", "\xC3\xA9lise@example.com"},
        // A zero-width space is no white space.
        {"\xE2\x80\x8B"
         "A@b.c",
         "\xE2\x80\x8B"
         "a@b.c"},
        // Bytes that are not UTF-8 are kept as they are, never taken for white space.
        {"\xC2 A@B\xFF \xE2\x80\x80", "\xC2 a@b\xFF"},
        {" \x80\xE3\x80\x80", "\x80"},
        {"", ""},
        {" \t\xE3\x80\x80", ""},
    };
    const std::vector<std::uint8_t> salt(16, 0x5a);
    const models::KdfParams small{64, 1, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_email(c.input), c.normalized);
        EXPECT_EQ(srp_auth::srp_identity(c.input), c.normalized);
        // Key derivation hashes exactly "<normalized e-mail>:<password>:<key>".
        const std::string password_text = c.normalized + ":pw:KEY";
        const std::vector<std::uint8_t> password(password_text.begin(), password_text.end());
        auto muk = crypto::derive_muk(c.input, "pw", "KEY", salt, small);
        auto expected = crypto::argon2id_raw(password, salt, small.m_cost, small.t_cost, small.p_cost, 32);
        ASSERT_TRUE(muk && expected);
        EXPECT_EQ(*muk, *expected);
    }
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
    EXPECT_EQ(ascii_lowercase("AZaz@[`09\xC3\x89\xC3\x80"), "azaz@[`09\xC3\x89\xC3\x80");
    EXPECT_TRUE(ascii_iequals("Personal Vault", "pERSONAL vAULT"));
    EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_FALSE(ascii_iequals("@", "`"));  // 0x40 and 0x60 differ by the case bit but are no letters
}

TEST(DecodeUtf8, StrictScalarValues) {
    struct Case {
        std::string bytes;
        std::optional<char32_t> cp;  // none: malformed at the first byte
    };
    const std::vector<Case> cases = {
        {std::string(1, '\0'), U'\0'},
        {"\x7F", 0x7F},
        {"\xC2\x80", 0x80},
        {"\xDF\xBF", 0x7FF},
        {"\xE0\xA0\x80", 0x800},
        {"\xED\x9F\xBF", 0xD7FF},
        {"\xEE\x80\x80", 0xE000},
        {"\xEF\xBF\xBF", 0xFFFF},
        {"\xF0\x90\x80\x80", 0x10000},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF},
        // Overlong forms.
        {"\xC0\x80", std::nullopt},
        {"\xC1\xBF", std::nullopt},
        {"\xE0\x9F\xBF", std::nullopt},
        {"\xF0\x8F\xBF\xBF", std::nullopt},
        // Surrogates and values past U+10FFFF.
        {"\xED\xA0\x80", std::nullopt},
        {"\xED\xBF\xBF", std::nullopt},
        {"\xF4\x90\x80\x80", std::nullopt},
        {"\xF7\xBF\xBF\xBF", std::nullopt},
        {"\xF8\x88\x80\x80\x80", std::nullopt},
        {"\xFF", std::nullopt},
        // A stray continuation byte, a truncated or interrupted sequence.
        {"\x80", std::nullopt},
        {"\xE2\x82", std::nullopt},
        {"\xF0\x9F\x98", std::nullopt},
        {"\xE2\x82"
         "A",
         std::nullopt},
        {"\xC3\xC3\xA9", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Each case followed by one more character: decoding must stop exactly at its end.
        const std::string s = c.bytes + "z";
        std::size_t pos = 0;
        const auto cp = decode_utf8(s, pos);
        EXPECT_EQ(cp, c.cp);
        EXPECT_EQ(pos, c.cp ? c.bytes.size() : 0u);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.cp.has_value());
    }
    std::size_t end = 3;
    EXPECT_EQ(decode_utf8("abc", end), std::nullopt);
    EXPECT_EQ(end, 3u);
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_FALSE(is_valid_utf8("ok\xC3"));
}

TEST(DecodeUtf8, RoundTripsEveryScalarValue) {
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp == 0xD800) cp = 0xE000;
        const std::string s = utf8(cp);
        std::size_t pos = 0;
        const auto got = decode_utf8(s, pos);
        ASSERT_EQ(got, cp) << static_cast<std::uint32_t>(cp);
        ASSERT_EQ(pos, s.size());
    }
}

}  // namespace
}  // namespace kelvo_core::text
