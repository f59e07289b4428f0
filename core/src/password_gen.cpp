#include "kelvo_core/password_gen.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

namespace kelvo_core::password_gen {
namespace {

constexpr std::string_view kErrRandom = "Secure random generator failed";

// Uniform choice in [0, bound) from the thread's OS-seeded generator: values in
// the incomplete top block of 2^64 are redrawn so no result is favoured.
bool uniform_below(std::uint64_t bound, std::uint64_t& out) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t limit = max - (max % bound + 1) % bound;  // last accepted value
    for (;;) {
        std::uint64_t v = 0;
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) return false;
        if (v <= limit) {
            out = v % bound;
            return true;
        }
    }
}

bool pick(std::string_view from, secret::SecretBytes& out, std::size_t& at) {
    std::uint64_t i = 0;
    if (!uniform_below(from.size(), i)) return false;
    out[at++] = static_cast<std::uint8_t>(from[i]);
    return true;
}

}  // namespace

std::expected<secret::SecretString, std::string> generate_password(const PasswordGenOptions& o) {
    if (o.length < kMinLength || o.length > kMaxLength) return std::unexpected(std::string(kErrLength));

    std::vector<std::string_view> classes;
    if (o.lower) classes.push_back(kLowerChars);
    if (o.upper) classes.push_back(kUpperChars);
    if (o.num) classes.push_back(kDigitChars);
    if (o.sym) classes.push_back(kSymbolChars);

    // At most 88 characters; the buffer is wiped with the rest of the secret.
    secret::SecretBytes pool;
    for (auto c : classes) pool.append(c);

    if (o.sym) {
        // Compared without adding, so a huge min_sym cannot wrap around.
        const std::uint64_t others = classes.size() - 1;
        const std::uint64_t symbols = std::max<std::uint64_t>(o.min_sym, 1);
        if (o.length < others || o.length - others < symbols)
            return std::unexpected(std::string(kErrTooShort));
    } else if (classes.empty()) {
        return std::unexpected(std::string(kErrNoClass));
    }

    secret::SecretBytes out(o.length);
    std::size_t at = 0;
    for (auto c : classes) {
        if (!pick(c, out, at)) return std::unexpected(std::string(kErrRandom));
    }
    if (o.sym) {
        for (std::uint64_t k = 1; k < o.min_sym; ++k) {
            if (!pick(kSymbolChars, out, at)) return std::unexpected(std::string(kErrRandom));
        }
    }
    while (at < o.length) {
        if (!pick(pool.view(), out, at)) return std::unexpected(std::string(kErrRandom));
    }

    // Fisher-Yates, so the guaranteed characters can land anywhere.
    for (std::size_t i = out.size() - 1; i > 0; --i) {
        std::uint64_t j = 0;
        if (!uniform_below(i + 1, j)) return std::unexpected(std::string(kErrRandom));
        std::swap(out[i], out[static_cast<std::size_t>(j)]);
    }

    secret::SecretString result;
    result.append(out.view());
    return result;
}

}  // namespace kelvo_core::password_gen
