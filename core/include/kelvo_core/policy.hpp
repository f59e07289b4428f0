#pragma once
// Strength policy for a new master password.

#include <expected>
#include <ostream>
#include <string>
#include <string_view>

namespace kelvo_core::policy {

inline constexpr std::string_view kTooShort = "Master password must be at least 12 characters.";
inline constexpr std::string_view kComposition =
    "Master password must include uppercase, lowercase, number, and symbol, or be a 20+ character "
    "passphrase.";

// Why a master password was refused; its display form is exactly the message.
struct PasswordPolicyError {
    std::string message;

    const std::string& to_string() const noexcept { return message; }
    bool operator==(const PasswordPolicyError&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PasswordPolicyError& e) {
    return os << e.message;
}

// At least 12 characters; below 20 also a lower-case and an upper-case ASCII
// letter, an ASCII digit and a symbol (anything else, non-ASCII included).
std::expected<void, PasswordPolicyError> validate_master_password(std::string_view password);

}  // namespace kelvo_core::policy
