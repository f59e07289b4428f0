#include "kelvo_core/password_gen.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <map>
#include <string>

using kelvo_core::password_gen::generate_password;
using kelvo_core::password_gen::PasswordGenOptions;
namespace pg = kelvo_core::password_gen;

namespace {

PasswordGenOptions all(std::uint64_t length, std::uint64_t min_sym = 0) {
    return PasswordGenOptions{length, true, true, true, true, min_sym};
}

std::size_t count_in(std::string_view text, std::string_view set) {
    std::size_t n = 0;
    for (char c : text) n += set.find(c) != std::string_view::npos;
    return n;
}

}  // namespace

TEST(PasswordGen, ErrorsInCheckOrder) {
    const auto max64 = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        PasswordGenOptions options;
        std::string_view error;
    };
    const Case cases[] = {
        {all(3), pg::kErrLength},
        {all(129), pg::kErrLength},
        {all(0), pg::kErrLength},
        {all(max64), pg::kErrLength},
        {{3, false, false, false, false, 0}, pg::kErrLength},  // length is tested before the classes
        {{8, false, false, false, false, 0}, pg::kErrNoClass},
        {{128, false, false, false, false, 5}, pg::kErrNoClass},
        {all(4, 2), pg::kErrTooShort},
        {all(128, 126), pg::kErrTooShort},
        {all(128, max64), pg::kErrTooShort},  // never wraps around
        {all(128, max64 - 2), pg::kErrTooShort},
        {{4, false, false, false, true, 5}, pg::kErrTooShort},
    };
    for (const auto& c : cases) {
        auto r = generate_password(c.options);
        ASSERT_FALSE(r.has_value()) << "length " << c.options.length << " min_sym " << c.options.min_sym;
        EXPECT_EQ(r.error(), c.error) << "length " << c.options.length << " min_sym " << c.options.min_sym;
    }
}

TEST(PasswordGen, LengthBoundsAndGuaranteedClasses) {
    struct Case {
        PasswordGenOptions options;
        std::size_t lower, upper, digits, symbols;  // exact counts; npos: at least one
    };
    constexpr auto any = std::string::npos;
    const Case cases[] = {
        {all(4), 1, 1, 1, 1},
        {all(5, 2), 1, 1, 1, 2},
        {all(128, 125), 1, 1, 1, 125},
        {{6, false, false, false, true, 0}, 0, 0, 0, 6},
        {{8, false, false, true, false, 10}, 0, 0, 8, 0},  // min_sym is ignored without symbols
        {{4, true, true, false, false, 0}, any, any, 0, 0},
        {{128, true, true, true, true, 1}, any, any, any, any},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 200; ++round) {
            auto r = generate_password(c.options);
            ASSERT_TRUE(r.has_value()) << r.error();
            const auto text = r->view();
            ASSERT_EQ(text.size(), c.options.length);
            const std::array<std::pair<std::string_view, std::size_t>, 4> want{{
                {pg::kLowerChars, c.lower},
                {pg::kUpperChars, c.upper},
                {pg::kDigitChars, c.digits},
                {pg::kSymbolChars, c.symbols},
            }};
            std::size_t total = 0;
            for (auto [set, n] : want) {
                const auto got = count_in(text, set);
                total += got;
                if (n == any)
                    EXPECT_GE(got, 1u) << set;
                else
                    EXPECT_EQ(got, n) << set;
            }
            EXPECT_EQ(total, text.size()) << "a character outside the enabled classes";
        }
    }
}

TEST(PasswordGen, MinSymZeroAndOneAlike) {
    for (std::uint64_t min_sym : {0u, 1u}) {
        for (int round = 0; round < 100; ++round) {
            auto r = generate_password(all(4, min_sym));
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(count_in(r->view(), pg::kSymbolChars), 1u);
        }
    }
}

namespace {

double chi_square(const std::map<char, int>& counts, std::string_view chars) {
    int total = 0;
    for (char c : chars) {
        auto it = counts.find(c);
        total += it == counts.end() ? 0 : it->second;
    }
    const double expected = static_cast<double>(total) / static_cast<double>(chars.size());
    double chi2 = 0;
    for (char c : chars) {
        auto it = counts.find(c);
        const double diff = (it == counts.end() ? 0 : it->second) - expected;
        chi2 += diff * diff / expected;
    }
    return chi2;
}

}  // namespace

// Chi-square tests per position. The bounds sit far above the 1-in-a-million
// quantiles (about 151 for 77 degrees of freedom, 75 for 25, 46 for 9), so
// the test does not flake, while a real bias (modulo bias from small random
// values, a missing shuffle) lands far beyond them.
//
// With classes of equal size (26 each) every pool character is equally likely
// at every position. With the 10 digits in the mix the one guaranteed digit
// makes each digit more likely than each letter, so there only the characters
// within each class are compared with each other.
TEST(PasswordGen, CharactersAreUnbiasedAtEveryPosition) {
    constexpr std::size_t kLength = 16;
    struct Case {
        PasswordGenOptions options;
        std::vector<std::pair<std::string, double>> groups;  // characters compared together, bound
    };
    const std::string letters_and_symbols =
        std::string(pg::kLowerChars) + std::string(pg::kUpperChars) + std::string(pg::kSymbolChars);
    const Case cases[] = {
        {{kLength, true, true, false, true, 1}, {{letters_and_symbols, 200.0}}},
        {{kLength, true, true, true, true, 3},
         {{std::string(pg::kLowerChars), 100.0},
          {std::string(pg::kUpperChars), 100.0},
          {std::string(pg::kDigitChars), 60.0},
          {std::string(pg::kSymbolChars), 100.0}}},
    };
    constexpr int kDraws = 20000;
    for (const auto& c : cases) {
        std::vector<std::map<char, int>> counts(kLength);
        for (int d = 0; d < kDraws; ++d) {
            auto r = generate_password(c.options);
            ASSERT_TRUE(r.has_value());
            for (std::size_t i = 0; i < kLength; ++i) ++counts[i][r->view()[i]];
        }
        for (std::size_t i = 0; i < kLength; ++i) {
            for (const auto& [chars, bound] : c.groups) {
                EXPECT_LT(chi_square(counts[i], chars), bound) << "position " << i << " over " << chars;
            }
        }
    }
}

// The guaranteed characters must not sit at fixed places: with all four classes
// and length 4, each position holds each class about a quarter of the time.
TEST(PasswordGen, ShuffleSpreadsGuaranteedCharacters) {
    constexpr int kDraws = 20000;
    std::array<std::array<int, 4>, 4> by_position{};
    const std::array<std::string_view, 4> sets{pg::kLowerChars, pg::kUpperChars, pg::kDigitChars,
                                               pg::kSymbolChars};
    for (int d = 0; d < kDraws; ++d) {
        auto r = generate_password(all(4));
        ASSERT_TRUE(r.has_value());
        for (std::size_t i = 0; i < 4; ++i)
            for (std::size_t s = 0; s < 4; ++s)
                if (sets[s].find(r->view()[i]) != std::string_view::npos) ++by_position[i][s];
    }
    // 9 degrees of freedom; 40 is far beyond any honest outcome.
    double chi2 = 0;
    const double expected = kDraws / 4.0;
    for (const auto& row : by_position)
        for (int n : row) chi2 += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi2, 40.0);
}
