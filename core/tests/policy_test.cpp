#include "kelvo_core/policy.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace kelvo_core::policy {
namespace {

std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST(MasterPasswordPolicy, Table) {
    struct Case {
        std::string password;
        std::string_view error;  // empty: accepted
    };
    const std::string accented = "\xc3\xa9";  // é, two bytes, one character
    const Case cases[] = {
        {"", kTooShort},
        {"Ab1!Ab1!Ab1", kTooShort},  // 11 characters with all four classes
        {"Abcdefghij1 ", ""},        // 12: upper, lower, digit, space as the symbol
        {"Abcdefghij1!", ""},
        {"abcdefghij1!", kComposition},  // no upper case
        {"ABCDEFGHIJ1!", kComposition},  // no lower case
        {"Abcdefghijk!", kComposition},  // no digit
        {"Abcdefghijk1", kComposition},  // no symbol
        {std::string(19, 'a'), kComposition},
        {std::string(20, 'a'), ""},            // a passphrase
        {repeat(accented, 11), kTooShort},     // 22 bytes, 11 characters
        {repeat(accented, 12), kComposition},  // counted as characters, none a letter
        {repeat(accented, 20), ""},
        {"Abcdefghij1" + accented, ""},  // the accented letter is the symbol
        {"Abcdefghij" + accented + "1", ""},
        {"Abc1" + repeat("\xf0\x9f\x94\x91", 8), ""},  // emoji: 4 bytes each, 12 characters
        {"Abc1" + repeat("\xf0\x9f\x94\x91", 7), kTooShort},
    };
    for (const auto& c : cases) {
        auto r = validate_master_password(c.password);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.password << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.password;
            EXPECT_EQ(r.error().to_string(), c.error) << c.password;
        }
    }
}

TEST(MasterPasswordPolicy, ErrorDisplaysAsItsText) {
    auto r = validate_master_password("short");
    ASSERT_FALSE(r);
    std::ostringstream os;
    os << r.error();
    EXPECT_EQ(os.str(), "Master password must be at least 12 characters.");
}

}  // namespace
}  // namespace kelvo_core::policy
