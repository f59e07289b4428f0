// The breached-password range route: GET "/range/" and five hexadecimal digits answers the
// suffixes of the known SHA-1 digests that begin with them, one "SUFFIX:COUNT" line each, mixed
// with padding lines of count 0. The known passwords are a small built-in list of common ones,
// so the program's breached-password check works against this service without the internet.

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "exchange.hpp"
#include "kelvo_core/crypto.hpp"

namespace kelvo_cloud {

namespace {

struct KnownPassword {
    std::string_view password;
    std::uint64_t count;
};

constexpr std::array<KnownPassword, 12> kKnownPasswords = {{
    {"password", 9659365},
    {"123456", 37359195},
    {"123456789", 16629796},
    {"qwerty", 10556095},
    {"12345678", 4928620},
    {"111111", 4807406},
    {"abc123", 1124678},
    {"password1", 2413945},
    {"iloveyou", 2153736},
    {"letmein", 682537},
    {"admin", 1159201},
    {"Password123", 123773},
}};

// Padding lines per answer, on top of the real ones.
constexpr std::size_t kPaddingLines = 120;

std::string upper_hex_sha1(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    (void)EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha1(), nullptr);
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0F]);
    }
    return out;
}

std::string random_suffix() {
    std::array<std::uint8_t, 18> bytes{};
    kelvo_core::crypto::random_bytes(bytes);
    static constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    out.resize(35);
    return out;
}

void answer_range(State&, const httplib::Request& req, httplib::Response& res) {
    std::string prefix = req.matches[1];
    std::ranges::transform(prefix, prefix.begin(), [](char c) {
        return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    std::vector<std::string> lines;
    for (const KnownPassword& known : kKnownPasswords) {
        const std::string hex = upper_hex_sha1(known.password);
        if (hex.starts_with(prefix)) lines.push_back(hex.substr(5) + ":" + std::to_string(known.count));
    }
    for (std::size_t i = 0; i < kPaddingLines; ++i) lines.push_back(random_suffix() + ":0");
    std::ranges::sort(lines);
    std::string body;
    for (const std::string& line : lines) {
        body += line;
        body += "\r\n";
    }
    res.status = 200;
    res.set_content(body, "text/plain");
}

}  // namespace

void register_range_routes(State& state) {
    add_route(state, Verb::Get, R"(/range/([0-9A-Fa-f]{5}))", answer_range);
}

}  // namespace kelvo_cloud
