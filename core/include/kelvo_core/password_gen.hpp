#pragma once
// The one random password generator of the system (desktop command and both
// bridge routes fill the options from their own arguments).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"

namespace kelvo_core::password_gen {

inline constexpr std::string_view kLowerChars = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kUpperChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kDigitChars = "0123456789";
inline constexpr std::string_view kSymbolChars = "!@#$%^&*()_+-=[]{}|;:,.<>?";

inline constexpr std::uint64_t kMinLength = 4;
inline constexpr std::uint64_t kMaxLength = 128;

inline constexpr std::string_view kErrLength = "Password length must be between 4 and 128 characters";
inline constexpr std::string_view kErrTooShort = "Password length is too short for the selected options";
inline constexpr std::string_view kErrNoClass = "At least one character class must be enabled";

struct PasswordGenOptions {
    std::uint64_t length = 0;
    bool upper = false;
    bool lower = false;
    bool num = false;
    bool sym = false;
    // Minimum number of symbols; only read when `sym` is on, where 0 counts as 1.
    std::uint64_t min_sym = 0;
};

// A password of exactly `length` characters holding at least one character of
// every enabled class and, with symbols on, at least max(min_sym, 1) symbols.
std::expected<secret::SecretString, std::string> generate_password(const PasswordGenOptions& options);

}  // namespace kelvo_core::password_gen
