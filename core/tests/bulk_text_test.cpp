// Large texts take the fast paths of the UTF-8 check and the Base64 encoder (whole words and
// whole groups at a time); every position of a fault and every tail length must still count.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/text.hpp"

namespace {

using kelvo_core::text::is_valid_utf8;

TEST(BulkUtf8, AFaultIsFoundAtEveryPositionOfALongAsciiText) {
    const std::string ascii(40, 'a');
    ASSERT_TRUE(is_valid_utf8(ascii));
    for (const std::string& bad : {std::string("\xC3"), std::string("\x80"), std::string("\xED\xA0\x80"),
                                   std::string("\xF8\x88\x80\x80\x80")}) {
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            std::string s = ascii;
            s.insert(at, bad);
            EXPECT_FALSE(is_valid_utf8(s)) << "at " << at;
        }
    }
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        std::string s = ascii;
        s.insert(at, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91");  // é € 🔑
        EXPECT_TRUE(is_valid_utf8(s)) << "at " << at;
    }
}

TEST(BulkBase64, LongInputsOfEveryTailLengthRoundTrip) {
    for (std::size_t n = 3000; n < 3006; ++n) {
        std::vector<std::uint8_t> data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
        const std::string encoded = kelvo_core::crypto::base64_encode(data);
        EXPECT_EQ(encoded.size(), (n + 2) / 3 * 4);
        auto decoded = kelvo_core::crypto::base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << decoded.error();
        EXPECT_EQ(*decoded, data);
        const std::string url = kelvo_core::crypto::base64url_nopad_encode(data);
        EXPECT_EQ(url.find('='), std::string::npos);
        EXPECT_EQ(url.size(), (n * 4 + 2) / 3);
    }
    EXPECT_EQ(kelvo_core::crypto::base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b', 'a'}),
              "Zm9vYmE=");
}

}  // namespace
