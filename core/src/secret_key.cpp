#include "kelvo_core/secret_key.hpp"

#include <cstdint>

#include "kelvo_core/crypto.hpp"

namespace kelvo_core::secret_key {

namespace detail {

std::size_t char_length(std::string_view text, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    std::uint32_t cp = 0;
    if (b0 < 0x80) return 1;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        min = 0x80;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        min = 0x800;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        min = 0x10000;
        cp = b0 & 0x07;
    } else {
        return 1;
    }
    if (text.size() - pos < len) return 1;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xC0) != 0x80) return 1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 1;
    return len;
}

std::size_t white_space_length(std::string_view text, std::size_t pos) noexcept {
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    const std::size_t len = char_length(text, pos);
    if (len == 1) return 0;
    std::uint32_t cp = 0;
    switch (len) {
        case 2:
            cp = b0 & 0x1F;
            break;
        case 3:
            cp = b0 & 0x0F;
            break;
        default:
            cp = b0 & 0x07;
            break;
    }
    for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
    const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                    cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    return ws ? len : 0;
}

}  // namespace detail

secret::SecretString generate_secret_key() {
    secret::SecretBytes raw(kSymbols);
    crypto::random_bytes(raw.span());
    secret::SecretString out;
    for (std::size_t i = 0; i < kSymbols; ++i) {
        if (i != 0 && i % kGroupLen == 0) out.append("-");
        // 256 is a multiple of 32, so the low five bits pick every symbol equally often.
        const char symbol = kAlphabet[raw[i] & 0x1F];
        out.append(std::string_view(&symbol, 1));
    }
    return out;
}

secret::SecretString normalize_secret_key(std::string_view text) {
    secret::SecretBytes out;
    out.resize(text.size());
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        if (const std::size_t ws = detail::white_space_length(text, pos); ws != 0) {
            pos += ws;
            continue;
        }
        char c = text[pos];
        if (c == '-') {
            ++pos;
            continue;
        }
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        out[n++] = static_cast<std::uint8_t>(c);
        ++pos;
    }
    out.resize(n);
    return secret::SecretString(out.view());
}

std::expected<void, std::string> validate_secret_key(std::string_view text) {
    const secret::SecretString normalized = normalize_secret_key(text);
    if (normalized.size() != kSymbols) {
        return std::unexpected("Secret Key deve ter " + std::to_string(kSymbols) + " caracteres (" +
                               std::to_string(kGroups) + " grupos de " + std::to_string(kGroupLen) + ")");
    }
    for (const char c : normalized.view()) {
        if (kAlphabet.find(c) == std::string_view::npos) {
            return std::unexpected(std::string("Secret Key contém caracteres inválidos"));
        }
    }
    return {};
}

}  // namespace kelvo_core::secret_key
