#include "kelvo_core/secret_key.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kelvo_core::secret_key {
namespace {

constexpr std::string_view kLengthMessage = "Secret Key deve ter 40 caracteres (8 grupos de 5)";
constexpr std::string_view kCharsMessage = "Secret Key contém caracteres inválidos";
constexpr std::string_view kKey = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH";

TEST(SecretKey, GeneratedKeysHaveTheDisplayForm) {
    std::array<std::size_t, 32> counts{};
    constexpr int kKeys = 2000;
    for (int i = 0; i < kKeys; ++i) {
        const auto key = generate_secret_key();
        const std::string_view s = key.view();
        ASSERT_EQ(s.size(), 47u);
        for (std::size_t pos = 0; pos < s.size(); ++pos) {
            if ((pos + 1) % 6 == 0) {
                EXPECT_EQ(s[pos], '-') << s;  // positions 6, 12, ..., 42 counting from 1
            } else {
                const auto idx = kAlphabet.find(s[pos]);
                ASSERT_NE(idx, std::string_view::npos) << s;
                ++counts[idx];
            }
        }
        ASSERT_TRUE(validate_secret_key(s));
    }
    // Each symbol is expected 2500 times out of 80000; a chi-square over 31 degrees
    // of freedom stays under 70 except with probability about 1e-4.
    const double expected = kKeys * 40.0 / 32.0;
    double chi2 = 0;
    for (auto c : counts) {
        const double d = static_cast<double>(c) - expected;
        chi2 += d * d / expected;
    }
    EXPECT_LT(chi2, 70.0);
}

TEST(SecretKey, NormalizationTable) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH", kKey},
        {"abcde-fghjk-lmnpq-rstuv-wxyz2-34567-89abc-defgh", kKey},
        {"ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH", kKey},
        {"ABCDE FGHJK\tLMNPQ RSTUV WXYZ2 34567 89ABC DEFGH\n", kKey},
        {"ABCDE\xc2\xa0"
         "FGHJK\xe2\x80\x83LMNPQ\xe3\x80\x80RSTUV\xe2\x80\xa8WXYZ2\r34567\x0b"
         "89ABC\x0c"
         "DEFGH",
         kKey},
        {"", ""},
        {" - \t", ""},
        // only ASCII letters change case; other dashes and underscores stay
        {"ab_c\xe2\x80\x93"
         "d.\xc3\xa9",
         "AB_C\xe2\x80\x93"
         "D.\xc3\xa9"},
        // malformed UTF-8 passes through untouched
        {"a\xc2"
         "b\xff",
         "A\xc2"
         "B\xff"},
    };
    for (const auto& [input, normalized] : cases) {
        EXPECT_EQ(normalize_secret_key(input).view(), normalized) << input;
    }
}

TEST(SecretKey, ValidationTable) {
    struct Case {
        std::string input;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {"ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH", ""},
        {"abcde fghjk lmnpq rstuv wxyz2 34567 89abc defgh\xc2\xa0", ""},
        {"", kLengthMessage},
        {std::string(kKey.substr(0, 39)), kLengthMessage},
        {std::string(kKey) + "A", kLengthMessage},
        // length is tested before the characters
        {std::string(39, 'I'), kLengthMessage},
        {std::string(41, '0'), kLengthMessage},
        {"I" + std::string(kKey.substr(1)), kCharsMessage},
        {"O" + std::string(kKey.substr(1)), kCharsMessage},
        {"0" + std::string(kKey.substr(1)), kCharsMessage},
        {"1" + std::string(kKey.substr(1)), kCharsMessage},
        // 40 bytes holding a two-byte character: right length, wrong symbols
        {"\xc3\x89" + std::string(kKey.substr(2)), kCharsMessage},
        // separators other than "-" and white space are kept and break the key
        {"ABCDE_FGHJK_LMNPQ_RSTUV_WXYZ2_34567_89ABC_DEFGH", kLengthMessage},
        {"ABCDE.FGHJK.LMNPQ.RSTUV.WXYZ2.34567.89ABC.DEFGH", kLengthMessage},
        {"ABCDE\xe2\x80\x93"
         "FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH",
         kLengthMessage},
        {"ABCDE_FGHJKLMNPQRSTUVWXYZ23456789ABCDEFG", kCharsMessage},
    };
    for (const auto& c : cases) {
        auto r = validate_secret_key(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.input << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.input;
            EXPECT_EQ(r.error(), c.error) << c.input;
        }
    }
}

}  // namespace
}  // namespace kelvo_core::secret_key
