#include "kelvo_core/totp.hpp"

#include <gtest/gtest.h>

#include <string>

using kelvo_core::totp::decode_base32_secret;
using kelvo_core::totp::generate_totp_code;
using kelvo_core::totp::TotpCode;

namespace {

// Base32 of the RFC 6238 SHA-1 seed "12345678901234567890".
constexpr std::string_view kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

std::string code_at(std::string_view secret, std::uint64_t t) {
    auto r = generate_totp_code(secret, t);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? r->code : std::string();
}

}  // namespace

TEST(Totp, Rfc6238Sha1Vectors) {
    // The published 8-digit values, truncated to their last six digits.
    struct Row {
        std::uint64_t time;
        std::string_view eight_digits;
    };
    const Row rows[] = {
        {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
        {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(code_at(kRfcSecret, row.time), row.eight_digits.substr(2)) << row.time;
    }
}

TEST(Totp, SecretSpellingsGiveTheSameCode) {
    const std::string reference = code_at(kRfcSecret, 1111111109);
    const std::string_view spellings[] = {
        "gezdgnbvgy3tqojqgezdgnbvgy3tqojq",
        "GEZD GNBV GY3T QOJQ GEZD GNBV GY3T QOJQ",
        "gezd-gnbv-gy3t-qojq-gezd-gnbv-gy3t-qojq",
        "GEZDGNBVGY3TQOJQ\r\nGEZDGNBVGY3TQOJQ\n",
        "\tGEZDGNBVGY3TQOJQ\fGEZDGNBVGY3TQOJQ",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ======",
        "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ=!!not base32 at all 0189",
    };
    for (auto s : spellings) EXPECT_EQ(code_at(s, 1111111109), reference) << s;
}

TEST(Totp, InvalidSecrets) {
    const std::string_view bad[] = {
        "",
        "  - \t\n",
        "=GEZDGNBV",
        "A",          // 5 bits: no whole byte
        "GEZDGNBV0",  // 0, 1, 8, 9 are not in the alphabet
        "GEZDGNBV1",
        "GEZDGNBV8",
        "GEZDGNBV9",
        "GEZD_GNBV",
        "GEZD.GNBV",
        "GEZD\vGNBV",        // vertical tab is not dropped
        "GEZD\xC2\xA0GNBV",  // no-break space is not dropped
    };
    for (auto s : bad) {
        auto r = generate_totp_code(s, 59);
        ASSERT_FALSE(r.has_value()) << s;
        EXPECT_EQ(r.error(), "Invalid TOTP secret");
        EXPECT_FALSE(decode_base32_secret(s).has_value());
    }
}

TEST(Totp, DecodesBitsAndDropsTheRemainder) {
    auto one = decode_base32_secret("ME");  // 10 bits: one byte 'a', two bits dropped
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->view(), "a");
    auto rfc = decode_base32_secret(kRfcSecret);
    ASSERT_TRUE(rfc.has_value());
    EXPECT_EQ(rfc->view(), "12345678901234567890");
}

TEST(Totp, CounterAndSecondsRemaining) {
    struct Row {
        std::uint64_t time;
        std::uint64_t remaining;
    };
    for (auto row : {Row{0, 30}, Row{1, 29}, Row{29, 1}, Row{59, 1}, Row{60, 30}}) {
        auto r = generate_totp_code(kRfcSecret, row.time);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->period, 30u);
        EXPECT_EQ(r->seconds_remaining, row.remaining) << row.time;
    }
    // 59 is still in step 1 (same code as 30), 60 starts step 2.
    EXPECT_EQ(code_at(kRfcSecret, 59), code_at(kRfcSecret, 30));
    EXPECT_NE(code_at(kRfcSecret, 60), code_at(kRfcSecret, 59));
}

TEST(Totp, LeadingZerosKept) {
    // 1111111109 gives 07081804: its six-digit code starts with a zero.
    EXPECT_EQ(code_at(kRfcSecret, 1111111109), "081804");
    // Over many steps every code has six digits, and some start with 0.
    bool saw_leading_zero = false;
    for (std::uint64_t step = 0; step < 2000; ++step) {
        const auto code = code_at(kRfcSecret, step * 30);
        ASSERT_EQ(code.size(), 6u);
        saw_leading_zero |= code[0] == '0';
    }
    EXPECT_TRUE(saw_leading_zero);
}

TEST(Totp, LongKeyIsHashedFirst) {
    // 160 bytes of 0xFF: longer than the SHA-1 block, so HMAC hashes the key
    // first. Reference value computed independently (Python's hmac module).
    std::string key_b32;
    for (int i = 0; i < 16; ++i) key_b32 += "7777777777777777";
    EXPECT_EQ(code_at(key_b32, 30), "863073");
}

TEST(Totp, JsonForm) {
    TotpCode c{"012345", 30, 7};
    EXPECT_EQ(kelvo_core::json::to_text(c), R"({"code":"012345","period":30,"seconds_remaining":7})");
}
