#include "kelvo_core/secret_key.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

#include "kelvo_core/text.hpp"

namespace kelvo_core::secret_key {
namespace {

// Bytes of the white-space character at `pos`, 0 when none starts there.
std::size_t white_space_at(std::string_view s, std::size_t pos) {
    std::size_t next = pos;
    const auto cp = text::decode_utf8(s, next);
    return cp && text::is_unicode_whitespace(*cp) ? next - pos : 0;
}

}  // namespace

secret::SecretString generate_secret_key() {
    secret::SecretBytes raw(kSymbols);
    // OpenSSL's generator directly, as key derivation (which normalizes keys
    // with this module) sits above it. No key at all beats a guessable one.
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();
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
        if (const std::size_t ws = white_space_at(text, pos); ws != 0) {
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
