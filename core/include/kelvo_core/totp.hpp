#pragma once
// Time-based one-time codes (RFC 6238 with the RFC 4226 truncation):
// HMAC-SHA1, 30-second steps, six digits. Pure: the caller passes the time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"

namespace kelvo_core::totp {

inline constexpr std::string_view kErrInvalidSecret = "Invalid TOTP secret";
inline constexpr std::uint64_t kPeriod = 30;

struct TotpCode {
    std::string code;  // six decimal digits, leading zeros kept
    std::uint64_t period = kPeriod;
    std::uint64_t seconds_remaining = 0;  // 1 to 30

    bool operator==(const TotpCode&) const = default;
};
// Compact form {"code":..,"period":..,"seconds_remaining":..}.
const json::RecordSpec& json_spec(const TotpCode*);

// The key bytes of a Base32 secret as users paste it: any case, spaces, line
// breaks and dashes anywhere, optional "=" padding (anything after the first
// "=" is ignored).
std::expected<secret::SecretBytes, std::string> decode_base32_secret(std::string_view secret);

// The code valid at `unix_seconds`.
std::expected<TotpCode, std::string> generate_totp_code(std::string_view secret, std::uint64_t unix_seconds);

}  // namespace kelvo_core::totp
