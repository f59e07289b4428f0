#include "kelvo_core/text.hpp"

#include <cstdint>
#include <cstring>

namespace kelvo_core::text {

std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& pos) noexcept {
    if (pos >= s.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return std::nullopt;  // a continuation byte, or 0xF8 and above
    }
    if (s.size() - pos < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    pos += len;
    return cp;
}

bool is_valid_utf8(std::string_view s) noexcept {
    for (std::size_t pos = 0; pos < s.size();) {
        // ASCII, most of any text and all of Base64, is checked eight bytes at a time: a vault
        // file's ciphertext is megabytes long and is read on every save.
        if (s.size() - pos >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, s.data() + pos, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                pos += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(s[pos]) < 0x80) {
            ++pos;
            continue;
        }
        if (!decode_utf8(s, pos)) return false;
    }
    return true;
}

bool is_unicode_whitespace(char32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
    // Decoding from the front keeps the scan in step with the characters: a
    // white-space sequence starts with a lead byte, so it is never read as
    // the tail of a malformed one.
    std::size_t begin = s.size();
    std::size_t end = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        const std::size_t at = pos;
        const auto cp = decode_utf8(s, pos);
        if (!cp) {
            ++pos;  // a malformed byte counts as a character of its own
        } else if (is_unicode_whitespace(*cp)) {
            continue;
        }
        if (begin == s.size()) begin = at;
        end = pos;
    }
    return begin < end ? s.substr(begin, end - begin) : std::string_view{};
}

char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string normalize_email(std::string_view email) {
    return ascii_lowercase(trim_unicode_whitespace(email));
}

}  // namespace kelvo_core::text
