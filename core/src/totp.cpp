#include "kelvo_core/totp.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdio>
#include <limits>

namespace kelvo_core::totp {
namespace {

std::unexpected<std::string> invalid() {
    return std::unexpected(std::string(kErrInvalidSecret));
}

int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}

}  // namespace

const json::RecordSpec& json_spec(const TotpCode*) {
    static const json::RecordSpec spec = json::record<TotpCode>(
        "TotpCode", {
                        json::required<&TotpCode::code>("code"),
                        json::required<&TotpCode::period>("period"),
                        json::required<&TotpCode::seconds_remaining>("seconds_remaining"),
                    });
    return spec;
}

std::expected<secret::SecretBytes, std::string> decode_base32_secret(std::string_view secret) {
    // Only these ASCII separators are dropped; a vertical tab or a non-ASCII
    // space stays and then fails as an invalid character.
    secret::SecretBytes cleaned;
    for (char c : secret) {
        if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        cleaned.append(std::string_view(&c, 1));
    }
    if (cleaned.empty()) return invalid();

    secret::SecretBytes key;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : cleaned.view()) {
        if (c == '=') break;
        const int v = base32_value(c);
        if (v < 0) return invalid();
        buffer = ((buffer << 5) | static_cast<std::uint32_t>(v)) & 0xFFFu;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            const auto byte = static_cast<std::uint8_t>((buffer >> bits) & 0xFFu);
            key.append(std::span<const std::uint8_t>(&byte, 1));
        }
    }
    buffer = 0;
    // A key no HMAC call can take is no usable secret either.
    if (key.empty() || key.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return invalid();
    return key;
}

std::expected<TotpCode, std::string> generate_totp_code(std::string_view secret, std::uint64_t unix_seconds) {
    auto key = decode_base32_secret(secret);
    if (!key) return std::unexpected(key.error());

    const std::uint64_t counter = unix_seconds / kPeriod;
    std::array<unsigned char, 8> msg{};
    for (int i = 7, shift = 0; i >= 0; --i, shift += 8)
        msg[static_cast<std::size_t>(i)] = (counter >> shift) & 0xFF;

    std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
    unsigned int mac_len = 0;
    // HMAC hashes a key longer than the SHA-1 block itself.
    if (HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), msg.data(), msg.size(), mac.data(),
             &mac_len) == nullptr ||
        mac_len != 20) {
        return std::unexpected(std::string("HMAC-SHA1 failed"));
    }
    const std::size_t offset = mac[19] & 0x0F;
    const std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(mac[offset + 3]);
    secret::wipe(mac.data(), mac.size());

    char digits[8];
    std::snprintf(digits, sizeof digits, "%06u", static_cast<unsigned>(value % 1000000u));
    TotpCode out;
    out.code = digits;
    out.period = kPeriod;
    out.seconds_remaining = kPeriod - unix_seconds % kPeriod;
    return out;
}

}  // namespace kelvo_core::totp
