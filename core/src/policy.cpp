#include "kelvo_core/policy.hpp"

#include <cstddef>

#include "kelvo_core/text.hpp"

namespace kelvo_core::policy {

std::expected<void, PasswordPolicyError> validate_master_password(std::string_view password) {
    // Characters, not bytes: an accented letter is one character.
    std::size_t chars = 0;
    bool lower = false;
    bool upper = false;
    bool digit = false;
    bool symbol = false;
    for (std::size_t pos = 0; pos < password.size(); ++chars) {
        const char c = password[pos];
        if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else if (c >= '0' && c <= '9') {
            digit = true;
        } else {
            symbol = true;
        }
        // A byte that starts no well-formed sequence counts as one character.
        if (!text::decode_utf8(password, pos)) ++pos;
    }
    if (chars < 12) return std::unexpected(PasswordPolicyError{std::string(kTooShort)});
    if (chars >= 20) return {};
    if (!(lower && upper && digit && symbol))
        return std::unexpected(PasswordPolicyError{std::string(kComposition)});
    return {};
}

}  // namespace kelvo_core::policy
