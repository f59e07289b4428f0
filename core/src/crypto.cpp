/*
 * Turns key material and vault documents into Base64 text fields and back, on top of OpenSSL and
 * libargon2. A password, e-mail and secret key go through Argon2id to give the key that wraps an
 * account key; the account key encrypts the vault and also yields, through HMAC, an X25519 keypair
 * for sharing. Sealing draws a fresh nonce, runs ChaCha20-Poly1305 and encodes nonce and
 * ciphertext; opening decodes, checks lengths and then authenticates, in a fixed order that
 * decides which error text is returned. Bad input comes back as an error string, while a failing
 * random source or digest aborts the process. No state is shared between calls.
 */
#include "kelvo_core/crypto.hpp"

#include <argon2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/proverr.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_core::crypto {

namespace {

// The cipher's failure description carries no detail on purpose: a failed tag
// must not tell a wrong key from a damaged ciphertext.
constexpr std::string_view kCipherFailure = "AEAD operation failed";

// ---- Base64 ------------------------------------------------------------------

constexpr char kStandardChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Differs from the standard alphabet only at values 62 and 63, so text without those two symbols
// reads the same in both.
constexpr char kUrlChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a decoded symbol, since those stay within 0 to 63.
constexpr std::uint8_t kInvalid = 0xFF;
// Not part of either alphabet: both decode tables map it to kInvalid, so the decoder has to test
// for it before the lookup where padding is allowed.
constexpr std::uint8_t kPad = '=';

// Holds both directions of one Base64 alphabet: chars for value to symbol, table for byte to
// value, and pairs as the faster encoding route.
struct Alphabet {
    const char* chars;
    std::array<std::uint8_t, 256> table;
    // The two symbols of every 12-bit value: a group of three bytes is written with two lookups.
    std::array<std::array<char, 2>, 4096> pairs;
};

// Runs at compile time for the two constants below. In pairs, the upper six bits of the index
// choose the first symbol and the lower six the second: index 0x4D6 (1238) gives values 19 and 22,
// "TW" in the standard alphabet.
constexpr Alphabet make_alphabet(const char* chars) {
    Alphabet a{chars, {}, {}};
    for (auto& v : a.table) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) a.table[static_cast<unsigned char>(chars[i])] = i;
    for (std::size_t v = 0; v < a.pairs.size(); ++v) a.pairs[v] = {chars[v >> 6], chars[v & 63]};
    return a;
}

constexpr Alphabet kStandard = make_alphabet(kStandardChars);
constexpr Alphabet kUrl = make_alphabet(kUrlChars);

// Canonical demands padding up to a multiple of four when decoding and writes it when encoding;
// None writes no padding and refuses it on input.
enum class Padding { Canonical, None };

// Appends the encoding to whatever Out already holds, so it serves both a plain string's last
// group and a whole secret string. Out only needs an append that takes a string_view.
template <class Out>
void encode_into(std::span<const std::uint8_t> in, const Alphabet& a, Padding padding, Out& out) {
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        const char quad[4] = {a.chars[(v >> 18) & 63], a.chars[(v >> 12) & 63], a.chars[(v >> 6) & 63],
                              a.chars[v & 63]};
        out.append(std::string_view(quad, 4));
    }
    // One or two bytes are left over here. They are placed at the top of a 24-bit group with zeros
    // below, which is why the unused bits of the last symbol come out as zero, as the strict
    // decoder demands.
    const std::size_t rest = in.size() - i;
    if (rest == 0) return;
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    char quad[4] = {a.chars[(v >> 18) & 63], a.chars[(v >> 12) & 63], '=', '='};
    if (rest == 2) quad[2] = a.chars[(v >> 6) & 63];
    // One leftover byte needs two symbols and two bytes need three. The single byte 0x4D gives
    // "TQ==" with padding and "TQ" without; 0x4D 0x61 gives "TWE=" or "TWE".
    const std::size_t symbols = rest + 1;
    out.append(std::string_view(quad, padding == Padding::Canonical ? 4 : symbols));
}

// The byte is printed as a decimal number, not as a character, so unprintable input stays
// readable: a newline at offset 4 gives "Invalid byte 10, offset 4."
std::string invalid_byte(std::size_t offset, std::uint8_t byte) {
    return "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// A lone symbol after full quads carries only 6 bits, too few for a byte, so no valid text has
// such a length.
constexpr std::string_view kInvalidLength = "Encoded text cannot have a 6-bit remainder.";
constexpr std::string_view kInvalidPadding = "Invalid padding";

// Strict decoder. The order of checks (length remainder, then bytes in order,
// then the final block's padding and trailing bits) fixes which description a
// bad text gets. The input is looked at in blocks of 8 symbols; the last
// block, which may carry padding, is handled on its own.
template <class Out>
std::optional<std::string> decode_into(std::string_view text, const Alphabet& a, Padding padding, Out& out) {
    // Read as unsigned bytes so that characters above 127 index the 256-entry table instead of
    // turning into negative offsets.
    const auto* in = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    // Out is emptied first and again on the failures below, so a caller never sees half-decoded
    // data next to an error.
    out.resize(0);
    if (n == 0) return std::nullopt;

    // Remainders 1 and 5 modulo 8 are together the lengths that leave one symbol over after full
    // quads. "TWFuT" gets the length message, while "TWFu" followed by a newline gets the
    // newline's byte value and offset.
    const std::size_t rem = n % 8;
    if (rem == 1 || rem == 5) {
        const std::uint8_t last = in[n - 1];
        // A stray trailing character (a newline, say) is the likelier fault: name it.
        if (last != kPad && a.table[last] == kInvalid) return invalid_byte(n - 1, last);
        return std::string(kInvalidLength);
    }

    // An upper bound, trimmed at the end once the true length is known. Sizing it here lets the
    // loops below write by index: 6 symbols reserve 6 bytes although only 4 are produced.
    out.resize((n + 3) / 4 * 3);
    std::size_t o = 0;
    // Subtracting one before rounding keeps the final block non-empty: 8 symbols start it at 0, 12
    // symbols at 8 and 16 symbols also at 8. Everything before this offset must be plain symbols.
    const std::size_t suffix_start = (n - 1) / 8 * 8;
    for (std::size_t i = 0; i < suffix_start; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            // The table has no entry for '=', so padding before the final block is reported here
            // as an ordinary invalid byte.
            const std::uint8_t m = a.table[in[i + j]];
            if (m == kInvalid) {
                out.resize(0);
                return invalid_byte(i + j, in[i + j]);
            }
            // Four 6-bit values build up 24 bits, the first symbol ending highest, which are then
            // cut into three bytes.
            v = (v << 6) | m;
        }
        out[o++] = static_cast<std::uint8_t>(v >> 16);
        out[o++] = static_cast<std::uint8_t>(v >> 8);
        out[o++] = static_cast<std::uint8_t>(v);
    }

    // The final block's symbols are collected from the top of this word downwards. At most 8
    // symbols use 48 bits, so they fit with the low 16 bits left zero.
    std::uint64_t bits = 0;
    std::size_t morsels = 0;
    std::size_t pads = 0;
    // Relative to suffix_start, like i; it is added back wherever an offset is reported.
    std::size_t first_pad = 0;
    std::uint8_t last_symbol = 0;
    // The shared exit for errors in the final block: it empties the output before handing the
    // message back.
    auto fail = [&out](std::string message) {
        out.resize(0);
        return std::optional<std::string>(std::move(message));
    };
    for (std::size_t i = 0; suffix_start + i < n; ++i) {
        const std::uint8_t b = in[suffix_start + i];
        // Handled before the table lookup, which would reject it. Padding symbols are only counted
        // here; whether they are allowed at all depends on the mode and is settled after the loop.
        if (b == kPad) {
            // Padding may only follow the second or third symbol of a quad.
            if (i % 4 < 2) return fail(invalid_byte(suffix_start + (pads > 0 ? first_pad : i), b));
            // The first padding symbol is remembered because later errors blame it. In "TQ======"
            // the fault shows up at offset 4, where a new quad begins with '=', but offset 2 is
            // reported.
            if (pads == 0) first_pad = i;
            ++pads;
            continue;
        }
        // A symbol after padding means the padding came too early, so the padding is named and not
        // the symbol: "TQ=A" reports byte 61 at offset 2.
        if (pads > 0) return fail(invalid_byte(suffix_start + first_pad, kPad));
        last_symbol = b;
        const std::uint8_t m = a.table[b];
        if (m == kInvalid) return fail(invalid_byte(suffix_start + i, b));
        // Symbol 0 lands in bits 63 to 58, symbol 1 in bits 57 to 52, and the eighth is shifted by
        // 16, so the shift stays in range.
        bits |= std::uint64_t{m} << (64 - (morsels + 1) * 6);
        ++morsels;
    }
    // Checked before the trailing bits, so "TWE" in canonical mode is reported as bad padding (3
    // symbols, no '='), whereas "TWE=" adds up to 4 and passes.
    if (padding == Padding::Canonical && (pads + morsels) % 4 != 0) return fail(std::string(kInvalidPadding));
    if (padding == Padding::None && pads > 0) return fail(std::string(kInvalidPadding));

    std::size_t ready_bits = 0;
    // Rounds the collected bits down to whole bytes: 2 symbols hold 12 bits and give 8, 3 hold 18
    // and give 16, 7 hold 42 and give 40.
    switch (morsels) {
        case 0:
            ready_bits = 0;
            break;
        case 2:
            ready_bits = 8;
            break;
        case 3:
            ready_bits = 16;
            break;
        case 4:
            ready_bits = 24;
            break;
        case 6:
            ready_bits = 32;
            break;
        case 7:
            ready_bits = 40;
            break;
        case 8:
            ready_bits = 48;
            break;
        default:
            return fail(std::string(kInvalidLength));  // excluded by the checks above
    }
    // Covers all bits below the complete bytes. For "TR==" the top 8 bits are 0x4D and the next
    // four are 0001, so the text is refused with symbol 82 at offset 1; "TQ==" has zeros there and
    // is the one accepted form of that byte.
    const std::uint64_t mask = ~std::uint64_t{0} >> ready_bits;
    if ((bits & mask) != 0) {
        // Bits of the last symbol beyond the data must be zero (one text, one encoding).
        return fail("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                    std::to_string(suffix_start + morsels - 1) + ".");
    }
    // Takes bytes from the top of the word: shift 56 for the first, 48 for the second, and so on.
    for (std::size_t k = 0; k < ready_bits / 8; ++k)
        out[o++] = static_cast<std::uint8_t>(bits >> (56 - 8 * k));
    // Cuts the estimate down to what was written: "TWE=" was sized for 3 bytes and keeps 2.
    out.resize(o);
    return std::nullopt;
}

// Uses two 12-bit lookups per group where encode_into uses four 6-bit ones. The bytes 4D 61 6E
// form 0x4D616E, whose halves 0x4D6 and 0x16E give "TW" and "Fu".
std::string encode(std::span<const std::uint8_t> bytes, const Alphabet& a, Padding padding) {
    // Whole groups are written in place: appending four symbols at a time costs more than the
    // encoding itself on the megabytes of a vault's ciphertext.
    const std::size_t groups = bytes.size() / 3;
    std::string s;
    // Reserves room for the padded tail too, so the append after the loop does not move the
    // string.
    s.reserve((bytes.size() + 2) / 3 * 4);
    s.resize(groups * 4);
    char* p = s.data();
    for (std::size_t g = 0; g < groups; ++g, p += 4) {
        const std::uint8_t* b = bytes.data() + g * 3;
        const std::uint32_t v = (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
        std::memcpy(p, a.pairs[v >> 12].data(), 2);
        std::memcpy(p + 2, a.pairs[v & 0xFFF].data(), 2);
    }
    // Only 0 to 2 bytes remain, so encode_into goes straight to its tail handling; with none left
    // it appends nothing.
    encode_into(bytes.subspan(groups * 3), a, padding, s);
    return s;
}

// Turns decode_into's convention, where a value means failure, into an expected whose value is the
// data.
std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text, const Alphabet& a,
                                                             Padding padding) {
    std::vector<std::uint8_t> out;
    if (auto err = decode_into(text, a, padding, out)) return std::unexpected(std::move(*err));
    return out;
}

// The same as decode but writing directly into a SecretBytes, so decoded key material never passes
// through an ordinary vector.
std::expected<secret::SecretBytes, std::string> decode_secret(std::string_view text, const Alphabet& a,
                                                              Padding padding) {
    secret::SecretBytes out;
    if (auto err = decode_into(text, a, padding, out)) return std::unexpected(std::move(*err));
    return out;
}

// ---- OpenSSL helpers -----------------------------------------------------------

struct CipherCtxFree {
    // This deleter and the two below let the many early returns in the OpenSSL functions release
    // their contexts and keys without explicit calls.
    void operator()(EVP_CIPHER_CTX* c) const noexcept { EVP_CIPHER_CTX_free(c); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const noexcept { EVP_PKEY_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Leaves no stale entries in this thread's OpenSSL error queue.
template <class T>
T clear_errors(T value) {
    // Passing the value through allows clearing and returning in one statement. Code that wants to
    // inspect the queue has to do so before calling this.
    ERR_clear_error();
    return value;
}

// The EVP update calls take their length as int; sizes are tested with this before the casts,
// which would otherwise turn a large size into a wrong or negative one.
bool fits_int(std::size_t n) {
    return n <= static_cast<std::size_t>(INT_MAX);
}

// ---- Argon2 ----------------------------------------------------------------------

std::string argon2_description(int code) {
    // Gives library failures the same words as the checks made before the library is called. Lane
    // and thread codes share a text because both stem from the one parallelism parameter; codes
    // not listed fall back to libargon2's own message.
    switch (code) {
        case ARGON2_MEMORY_TOO_LITTLE:
            return "memory cost is too small";
        case ARGON2_MEMORY_TOO_MUCH:
            return "memory cost is too large";
        case ARGON2_TIME_TOO_SMALL:
            return "time cost is too small";
        case ARGON2_TIME_TOO_LARGE:
            return "time cost is too large";
        case ARGON2_LANES_TOO_FEW:
        case ARGON2_THREADS_TOO_FEW:
            return "not enough threads";
        case ARGON2_LANES_TOO_MANY:
        case ARGON2_THREADS_TOO_MANY:
            return "too many threads";
        case ARGON2_SALT_TOO_SHORT:
            return "salt is too short";
        case ARGON2_SALT_TOO_LONG:
            return "salt is too long";
        case ARGON2_PWD_TOO_LONG:
            return "password is too long";
        case ARGON2_OUTPUT_TOO_SHORT:
            return "output is too short";
        case ARGON2_OUTPUT_TOO_LONG:
            return "output is too long";
        case ARGON2_SECRET_TOO_LONG:
            return "secret is too long";
        case ARGON2_AD_TOO_LONG:
            return "associated data is too long";
        case ARGON2_MEMORY_ALLOCATION_ERROR:
            return "memory allocation failed";
        default:
            return argon2_error_message(code);
    }
}

// The cost checks, in the order whose first failure is reported.
std::optional<std::string_view> check_kdf_costs(std::uint32_t m_cost, std::uint32_t t_cost,
                                                std::uint32_t p_cost) {
    // Argon2 needs at least 8 KiB per lane, so 31 KiB with 4 lanes fails against 32. The separate
    // test for 8 still catches low memory when p_cost is 0. The product is formed in 64 bits
    // because p_cost 0x20000000 times 8 would wrap to 0 in 32 bits.
    if (m_cost < 8 || std::uint64_t{m_cost} < 8 * std::uint64_t{p_cost}) return "memory cost is too small";
    if (t_cost == 0) return "time cost is too small";
    // Reported only after memory and time, so costs that are all zero produce the memory message.
    if (p_cost == 0) return "not enough threads";
    // The highest accepted value is 16777215, that is 2^24 - 1.
    if (p_cost >= 16777216) return "too many threads";
    return std::nullopt;
}

// The length fields of argon2_context are 32 bits wide. Sizes are compared with this limit before
// being narrowed, so the casts below lose nothing.
constexpr std::uint64_t kMaxArgon2Len = 0xFFFFFFFFu;

// ---- Sealing and opening ------------------------------------------------------------

std::expected<Sealed, std::string> seal(std::span<const std::uint8_t> plaintext,
                                        std::span<const std::uint8_t> key, std::string_view failure_prefix) {
    // Opening refuses ciphertexts over the limit; sealing one would make data
    // that could never be read back.
    if (plaintext.size() > kMaxPlaintextLen) {
        // The prefix names the operation in the caller's terms; seal itself is shared by vaults,
        // account keys, share keys and share payloads.
        return std::unexpected(std::string(failure_prefix) + "plaintext of " +
                               std::to_string(plaintext.size()) + " bytes exceeds the maximum of " +
                               std::to_string(kMaxPlaintextLen) + " bytes");
    }
    // A new random nonce is drawn for each call because the same key seals many messages.
    // ChaCha20-Poly1305 loses its confidentiality and its tag protection when a nonce repeats
    // under one key.
    std::array<std::uint8_t, kNonceLen> nonce{};
    random_bytes(nonce);
    // The associated data is empty, and the opening side must pass the same; adding some here
    // would make existing ciphertexts fail their tag check.
    auto sealed = detail::chacha20_poly1305_seal(key, nonce, {}, plaintext);
    if (!sealed) return std::unexpected(std::string(failure_prefix) + sealed.error());
    // The nonce goes first in this positional initialiser. The second value is the ciphertext with
    // its tag already appended.
    return Sealed{base64_encode(nonce), base64_encode(*sealed)};
}

// Wording for one kind of sealed data. The label starts the length errors, and the other three are
// prefixes to which the underlying error is added.
struct OpenLabels {
    std::string_view label;
    std::string_view nonce_message;
    std::string_view ciphertext_message;
    std::string_view failure_prefix;
};

// Applied to decoded bytes, not to Base64 text. A length of exactly kTagLen passes, since that is
// what sealing an empty plaintext produces.
std::optional<std::string> check_ciphertext_length(std::size_t n, std::string_view label) {
    if (n == 0) return std::string(label) + " is empty";
    if (n < kTagLen) {
        return std::string(label) + " is truncated (got " + std::to_string(n) + " bytes, need at least " +
               std::to_string(kTagLen) + " for AEAD tag)";
    }
    if (n > kMaxCiphertextLen) {
        return std::string(label) + " exceeds maximum size of " + std::to_string(kMaxCiphertextLen) +
               " bytes";
    }
    return std::nullopt;
}

// Checks run in this order: nonce encoding, ciphertext encoding, ciphertext length, nonce length,
// then the tag. With several faults in the input, the earliest in that order decides the message.
std::expected<secret::SecretBytes, std::string> open(std::string_view ciphertext_b64,
                                                     std::string_view nonce_b64,
                                                     std::span<const std::uint8_t> key,
                                                     const OpenLabels& labels) {
    auto nonce = base64_decode(nonce_b64);
    if (!nonce) return std::unexpected(std::string(labels.nonce_message) + nonce.error());
    auto ciphertext = base64_decode(ciphertext_b64);
    if (!ciphertext) return std::unexpected(std::string(labels.ciphertext_message) + ciphertext.error());
    if (auto err = check_ciphertext_length(ciphertext->size(), labels.label)) return std::unexpected(*err);
    auto checked_nonce = chacha_nonce(*nonce);
    if (!checked_nonce) return std::unexpected(checked_nonce.error());
    auto plain = detail::chacha20_poly1305_open(key, *checked_nonce, {}, *ciphertext);
    if (!plain) return std::unexpected(std::string(labels.failure_prefix) + plain.error());
    return plain;
}

// Used by the two-step vault path (decode_sealed_vault and open_sealed_vault), which does not go
// through open but keeps its order and style of messages.
constexpr OpenLabels kVaultLabels{"Vault ciphertext",
                                  "Invalid nonce encoding: ", "Invalid ciphertext encoding: ",
                                  "Decryption failed (likely incorrect credentials): "};
constexpr OpenLabels kAccountKeyLabels{"Wrapped account key", "Invalid wrap nonce: ", "Invalid wrapped key: ",
                                       "Failed to unwrap account key (wrong password?): "};
constexpr OpenLabels kSharePayloadLabels{
    "Share payload ciphertext", "Invalid nonce: ", "Invalid ciphertext: ", "Share payload decrypt failed: "};

// ---- Sharing helpers ---------------------------------------------------------------

constexpr std::string_view kSharingKeyLabel = "KelvoVault sharing X25519 private key v1";
// This label and the one above are input to key derivation. Changing a byte of either gives
// different keys, and share keys wrapped before the change could no longer be unwrapped.
constexpr std::string_view kShareKekLabel = "kelvo-share-v1";

// Needs 32 bytes, little-endian. The low three bits are cleared, making the scalar a multiple of
// 8, the top bit is cleared and bit 254 is set: a first byte of 0xFF becomes 0xF8, a last byte of
// 0xFF becomes 0x3F and then 0x7F.
void clamp(std::span<std::uint8_t> scalar) {
    scalar[0] &= 0xF8;
    scalar[31] &= 0x3F;
    scalar[31] |= 0x40;
}

// A view without a copy: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The public key is the scalar times the standard base point, whose u-coordinate is 9, written
// little-endian with 31 zero bytes after it.
std::expected<secret::SecretBytes, std::string> x25519_public(std::span<const std::uint8_t> scalar) {
    static constexpr std::array<std::uint8_t, 32> kBasePoint = {9};
    return detail::x25519(scalar, kBasePoint);
}

// KEK = SHA-256(shared secret || "kelvo-share-v1").
secret::SecretBytes share_kek(const secret::SecretBytes& shared) {
    // Both sides of a share build this same input, so they arrive at the same key without sending
    // it. The digest comes back as a plain array, so it is wiped by hand after being copied into
    // kek.
    secret::SecretBytes input(shared.span());
    input.append(kShareKekLabel);
    auto digest = sha256(input.span());
    secret::SecretBytes kek(digest.data(), digest.size());
    secret::wipe(digest.data(), digest.size());
    return kek;
}

[[noreturn]] void fatal_crypto_failure() {
    // Only reachable when OpenSSL cannot allocate or has no entropy source;
    // carrying on would hand out keys that are not what they claim to be.
    std::abort();
}

}  // namespace

// ---- Base64 ----------------------------------------------------------------------

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    // The four wrappers from here on use the standard alphabet with padding; this is the form in
    // which keys, nonces and ciphertexts are stored by the functions below.
    return encode(bytes, kStandard, Padding::Canonical);
}
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
    return decode(text, kStandard, Padding::Canonical);
}
std::expected<secret::SecretBytes, std::string> base64_decode_secret(std::string_view text) {
    return decode_secret(text, kStandard, Padding::Canonical);
}
secret::SecretString base64_encode_secret(std::span<const std::uint8_t> bytes) {
    // Goes through encode_into instead of encode, since encode builds an ordinary std::string and
    // would leave the secret's text there.
    secret::SecretString s;
    encode_into(bytes, kStandard, Padding::Canonical, s);
    return s;
}

// URL alphabet, but still padded; the nopad pair further down uses the same symbols without '='.
// The two decoders do not accept each other's text unless its length is a multiple of four
// symbols, where no padding arises.
std::string base64_url_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kUrl, Padding::Canonical);
}
std::expected<std::vector<std::uint8_t>, std::string> base64_url_decode(std::string_view text) {
    return decode(text, kUrl, Padding::Canonical);
}
std::expected<secret::SecretBytes, std::string> base64_url_decode_secret(std::string_view text) {
    return decode_secret(text, kUrl, Padding::Canonical);
}

std::string base64url_nopad_encode(std::span<const std::uint8_t> bytes) {
    return encode(bytes, kUrl, Padding::None);
}
std::expected<std::vector<std::uint8_t>, std::string> base64url_nopad_decode(std::string_view text) {
    return decode(text, kUrl, Padding::None);
}

// ---- Primitives -------------------------------------------------------------------

void random_bytes(std::span<std::uint8_t> out) {
    // RAND_bytes takes an int length, so larger requests are filled in pieces; an empty span does
    // nothing. There is no error to return: a failure ends the process, so callers may use the
    // buffer straight away.
    while (!out.empty()) {
        const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
        if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) fatal_crypto_failure();
        out = out.subspan(chunk);
    }
}

std::expected<secret::SecretBytes, std::string> hmac(HmacAlgorithm algorithm,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data) {
    const EVP_MD* md = nullptr;
    switch (algorithm) {
        case HmacAlgorithm::Sha1:
            md = EVP_sha1();
            break;
        case HmacAlgorithm::Sha256:
            md = EVP_sha256();
            break;
        case HmacAlgorithm::Sha512:
            md = EVP_sha512();
            break;
    }
    // Only the key length is narrowed to int in the HMAC call; the data length is passed as size_t
    // and needs no such test.
    if (!fits_int(key.size())) return std::unexpected(std::string("HMAC key is too long"));
    // Sized for the largest digest OpenSSL has, then cut to the real one: 20 bytes for SHA-1, 32
    // for SHA-256 and 64 for SHA-512.
    secret::SecretBytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    // A zero-length key still needs a non-null pointer for OpenSSL.
    static constexpr std::uint8_t kEmpty = 0;
    const std::uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    const std::uint8_t* data_ptr = data.empty() ? &kEmpty : data.data();
    if (HMAC(md, key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(), &len) == nullptr) {
        return clear_errors(std::unexpected(std::string("HMAC computation failed")));
    }
    out.resize(len);
    return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
    std::array<std::uint8_t, 32> out{};
    unsigned int len = 0;
    // Returning an error would burden each caller with a case that bad input cannot cause, so a
    // digest failure or an unexpected length ends the process.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 ||
        len != out.size()) {
        fatal_crypto_failure();
    }
    return out;
}

std::expected<secret::SecretBytes, std::string> detail::argon2id_keyed(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> secret_value, std::span<const std::uint8_t> associated_data,
    std::uint32_t m_cost_kib, std::uint32_t t_cost, std::uint32_t p_cost, std::size_t out_len) {
    // libargon2 checks in another order and words its errors differently;
    // checking here first keeps one fixed order and one wording.
    if (auto err = check_kdf_costs(m_cost_kib, t_cost, p_cost)) return std::unexpected(std::string(*err));
    if (secret_value.size() > kMaxArgon2Len) return std::unexpected(std::string("secret is too long"));
    if (associated_data.size() > kMaxArgon2Len)
        return std::unexpected(std::string("associated data is too long"));
    // From here the lengths are checked in the order output, password, salt. An output too short
    // is therefore reported even when the salt is too short as well.
    if (out_len < ARGON2_MIN_OUTLEN) return std::unexpected(std::string("output is too short"));
    if (out_len > kMaxArgon2Len) return std::unexpected(std::string("output is too long"));
    if (password.size() > kMaxArgon2Len) return std::unexpected(std::string("password is too long"));
    if (salt.size() < ARGON2_MIN_SALT_LENGTH) return std::unexpected(std::string("salt is too short"));
    if (salt.size() > kMaxArgon2Len) return std::unexpected(std::string("salt is too long"));

    // hardware_concurrency may return 0 when it cannot tell, and libargon2 refuses zero threads.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    secret::SecretBytes out(out_len);
    // Zero-initialised, so fields that are not set below do not hold stray values.
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out_len);
    // libargon2 only writes through these pointers when asked to clear them,
    // which the flags below do not ask.
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    // An absent secret or associated data is passed as null with length 0, which is how
    // argon2id_raw gets plain Argon2id out of this function.
    ctx.secret = secret_value.empty() ? nullptr : const_cast<std::uint8_t*>(secret_value.data());
    ctx.secretlen = static_cast<std::uint32_t>(secret_value.size());
    ctx.ad = associated_data.empty() ? nullptr : const_cast<std::uint8_t*>(associated_data.data());
    ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
    ctx.t_cost = t_cost;
    ctx.m_cost = m_cost_kib;
    // Lanes are part of the hash, threads are not. With p_cost 4 on a two-core machine, 4 lanes
    // are computed by 2 threads, and the key equals the one from an eight-core machine.
    ctx.lanes = p_cost;
    ctx.threads = std::min<std::uint32_t>(p_cost, hw);
    // The version number goes into the hash, so another value would derive different keys from the
    // same password.
    ctx.version = ARGON2_VERSION_13;
    // Null callbacks leave the allocation of the working memory to libargon2.
    ctx.allocate_cbk = nullptr;
    ctx.free_cbk = nullptr;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    // An empty password is legal; libargon2 wants a non-null pointer only when the length is non-zero.
    if (password.empty()) ctx.pwd = nullptr;
    // The context interface is used because the library's simpler raw-hash functions have no
    // parameters for a secret or associated data.
    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) return std::unexpected(argon2_description(rc));
    return out;
}

std::expected<secret::SecretBytes, std::string> argon2id_raw(std::span<const std::uint8_t> password,
                                                             std::span<const std::uint8_t> salt,
                                                             std::uint32_t m_cost_kib, std::uint32_t t_cost,
                                                             std::uint32_t p_cost, std::size_t out_len) {
    return detail::argon2id_keyed(password, salt, {}, {}, m_cost_kib, t_cost, p_cost, out_len);
}

std::expected<std::vector<std::uint8_t>, std::string> detail::chacha20_poly1305_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext) {
    // Wrong sizes get the same text as a failing cipher. The two int checks guard the casts
    // further down.
    if (key.size() != kKeyLen || nonce.size() != kNonceLen || !fits_int(aad.size()) ||
        !fits_int(plaintext.size())) {
        return std::unexpected(std::string(kCipherFailure));
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    // Ciphertext and tag share one buffer: a 100-byte plaintext yields 116 bytes, with the 16-byte
    // tag starting at 100.
    std::vector<std::uint8_t> out(plaintext.size() + kTagLen);
    int len = 0;
    int total = 0;
    // The order matters: the cipher is chosen first, then its nonce length, and only then are key
    // and nonce loaded. The chain stops at the first failing call, including a context that could
    // not be allocated.
    bool ok =
        ctx != nullptr &&
        EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    // A null output pointer tells OpenSSL that the data is only authenticated. It has to be fed in
    // before the plaintext.
    if (ok && !aad.empty())
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    // An empty plaintext skips the call and leaves total at 0, so the result is the tag alone.
    if (ok && !plaintext.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(),
                               static_cast<int>(plaintext.size())) == 1;
        total = len;
    }
    // The tag exists only after the final call, so it is fetched in the step after this one.
    if (ok) {
        ok = EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
        total += len;
    }
    if (ok) {
        ok = static_cast<std::size_t>(total) == plaintext.size() &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                                 out.data() + total) == 1;
    }
    if (!ok) return clear_errors(std::unexpected(std::string(kCipherFailure)));
    return out;
}

std::expected<secret::SecretBytes, std::string> detail::chacha20_poly1305_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed) {
    // An input shorter than the tag is refused here, which keeps the subtraction below from
    // wrapping around.
    if (key.size() != kKeyLen || nonce.size() != kNonceLen || sealed.size() < kTagLen ||
        !fits_int(aad.size()) || !fits_int(sealed.size())) {
        return std::unexpected(std::string(kCipherFailure));
    }
    const std::size_t body = sealed.size() - kTagLen;
    // The control call that sets the tag takes a non-const pointer, while sealed is read-only, so
    // the tag is copied out.
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    secret::SecretBytes out(body);
    int len = 0;
    int total = 0;
    bool ok =
        ctx != nullptr &&
        EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
    // What this writes to out is not yet authenticated; it must not be used before the final call
    // has accepted the tag.
    if (ok && body != 0) {
        ok = EVP_DecryptUpdate(ctx.get(), out.data(), &len, sealed.data(), static_cast<int>(body)) == 1;
        total = len;
    }
    // The expected tag has to be in place before the final call, which compares it with the
    // computed one.
    if (ok)
        ok =
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    if (ok) {
        ok = EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) == 1;
        total += len;
    }
    // Bad tags, allocation failures and length mismatches end in one message, so the caller cannot
    // tell them apart.
    if (!ok || static_cast<std::size_t>(total) != body) {
        out.clear();  // nothing of an unauthenticated plaintext leaves here
        return clear_errors(std::unexpected(std::string(kCipherFailure)));
    }
    return out;
}

std::expected<secret::SecretBytes, std::string> detail::x25519(std::span<const std::uint8_t> scalar,
                                                               std::span<const std::uint8_t> u_coordinate) {
    // Both values must be raw 32-byte strings. Callers with better wording check their lengths
    // first, so users normally see that text.
    if (scalar.size() != 32 || u_coordinate.size() != 32)
        return std::unexpected(std::string("X25519 failed"));
    Pkey priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()));
    Pkey peer(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u_coordinate.data(), u_coordinate.size()));
    if (!priv || !peer) return clear_errors(std::unexpected(std::string("X25519 failed")));
    PkeyCtx ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
    // The final 0 switches off OpenSSL's validation of the peer key. Points that lead to an
    // all-zero secret are caught at the derivation and by the check after it.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
        EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
        return clear_errors(std::unexpected(std::string("X25519 failed")));
    }
    secret::SecretBytes shared(32);
    // In and out: the buffer's capacity going in, the number of bytes written coming out.
    std::size_t len = shared.size();
    if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1) {
        // OpenSSL refuses an all-zero result itself, with this reason; it is
        // the low-order-point case and gets the same text as our own check.
        const bool zero_result = ERR_GET_REASON(ERR_peek_last_error()) == PROV_R_FAILED_DURING_DERIVATION;
        // The reason was read from the queue just above, because clear_errors empties it.
        return clear_errors(std::unexpected(std::string(zero_result ? kNonContributory : "X25519 failed")));
    }
    if (len != 32) return std::unexpected(std::string("X25519 failed"));
    // Covers a derivation that reports success with an all-zero result, so the rule does not
    // depend on the OpenSSL provider enforcing it.
    if (auto ok = ensure_contributory_shared_secret(shared.span()); !ok) return std::unexpected(ok.error());
    return shared;
}

// ---- Key derivation and vault encryption -------------------------------------------------

std::optional<std::string_view> kdf_params_problem(const models::KdfParams& params) {
    // Argon2's own limits first, in their usual order; the ceilings only come
    // into play for costs Argon2 itself would accept.
    if (auto problem = check_kdf_costs(params.m_cost, params.t_cost, params.p_cost)) return problem;
    // A cost equal to its ceiling still passes. These limits apply only to callers of this
    // function such as derive_muk; argon2id_raw checks Argon2's own limits alone.
    if (params.m_cost > kMaxKdfMemoryKib) return "memory cost is too large";
    if (params.t_cost > kMaxKdfPasses) return "time cost is too large";
    if (params.p_cost > kMaxKdfLanes) return "too many threads";
    return std::nullopt;
}

std::expected<secret::SecretBytes, std::string> derive_muk(std::string_view email,
                                                           std::string_view master_password,
                                                           std::string_view secret_key,
                                                           std::span<const std::uint8_t> salt,
                                                           const models::KdfParams& params) {
    // The same e-mail form as the SRP identity: both must agree on every device.
    const std::string normalized_email = text::normalize_email(email);
    // E-mail and secret key are normalised so that differences in how they were typed give the
    // same key. The master password is taken byte for byte.
    const secret::SecretString normalized_key = secret_key::normalize_secret_key(secret_key);
    secret::SecretBytes password;
    password.resize(normalized_email.size() + 1 + master_password.size() + 1 + normalized_key.size());
    std::size_t o = 0;
    for (const char c : normalized_email) password[o++] = static_cast<std::uint8_t>(c);
    password[o++] = ':';
    for (const char c : master_password) password[o++] = static_cast<std::uint8_t>(c);
    password[o++] = ':';
    for (const char c : normalized_key.view()) password[o++] = static_cast<std::uint8_t>(c);

    // Runs before the expensive hash and adds the ceilings that argon2id_raw does not know, so
    // excessive costs are turned down without allocating their memory.
    if (auto problem = kdf_params_problem(params)) {
        return std::unexpected("Failed to create KDF parameters: " + std::string(*problem));
    }
    // The output length is kKeyLen, so the result can be used directly as the cipher key in
    // wrap_account_key.
    auto muk = argon2id_raw(password.span(), salt, params.m_cost, params.t_cost, params.p_cost, kKeyLen);
    if (!muk) return std::unexpected("Failed to derive key: " + muk.error());
    return muk;
}

std::string random_salt_b64() {
    // 16 random bytes become 24 characters of Base64, the last two being padding.
    std::array<std::uint8_t, 16> salt{};
    random_bytes(salt);
    return base64_encode(salt);
}

std::expected<std::vector<std::uint8_t>, std::string> decode_salt_b64(std::string_view text,
                                                                      std::string_view label) {
    // Only the encoding is checked here; a salt that is too short is refused later by the Argon2
    // function.
    auto bytes = base64_decode(text);
    if (!bytes) return std::unexpected("Invalid " + std::string(label) + " encoding: " + bytes.error());
    return bytes;
}

secret::SecretBytes generate_account_key() {
    // Random and independent of the password, so wrapping the same key under a new MUK leaves the
    // vault encrypted with it readable.
    secret::SecretBytes key(kKeyLen);
    random_bytes(key.span());
    return key;
}

std::expected<Sealed, std::string> wrap_account_key(std::span<const std::uint8_t> account_key,
                                                    std::span<const std::uint8_t> muk) {
    // The key should be kKeyLen bytes long, since unwrap_account_key refuses other lengths.
    return seal(account_key, muk, "Failed to wrap account key: ");
}

std::expected<secret::SecretBytes, std::string> unwrap_account_key(std::string_view wrapped_account_key,
                                                                   std::string_view wrap_nonce,
                                                                   std::span<const std::uint8_t> muk) {
    auto plain = open(wrapped_account_key, wrap_nonce, muk, kAccountKeyLabels);
    if (!plain) return plain;
    // A valid tag proves that the MUK matches, not that the content has the right size, so the
    // length is checked separately.
    if (plain->size() != kKeyLen) return std::unexpected(std::string("Invalid unwrapped key length"));
    return plain;
}

std::expected<Sealed, std::string> encrypt_vault(const models::Vault& vault,
                                                 std::span<const std::uint8_t> account_key) {
    // A vault already in its canonical shape (every commit's) is written without a copy.
    std::optional<models::Vault> normalized;
    // The copy is made only for a vault not yet in canonical shape; otherwise normalized stays
    // empty and the original is serialised.
    if (!vault.is_normalized()) normalized = vault.normalized();
    std::string json = json::to_text(normalized ? *normalized : vault);
    auto sealed = seal(bytes_of(json), account_key, "Encryption failed: ");
    // The JSON holds the whole vault in clear text in a plain string, so it is wiped once seal has
    // read it, whether sealing succeeded or not.
    secret::wipe(json.data(), json.size());
    return sealed;
}

std::expected<models::Vault, std::string> decrypt_vault(std::string_view ciphertext, std::string_view nonce,
                                                        std::span<const std::uint8_t> account_key) {
    // Split in two so that decoding and length checks, which need no key, can be done apart from
    // decryption.
    auto sealed = decode_sealed_vault(ciphertext, nonce);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return open_sealed_vault(std::move(*sealed), account_key);
}

// The Base64 is decoded straight into one wiped buffer of its size, which is then decrypted in
// place and parsed: the document never exists twice in memory. Checks and texts as `open`.
std::expected<SealedVault, std::string> decode_sealed_vault(std::string_view ciphertext,
                                                            std::string_view nonce) {
    const OpenLabels& labels = kVaultLabels;
    auto nonce_bytes = base64_decode(nonce);
    if (!nonce_bytes) return std::unexpected(std::string(labels.nonce_message) + nonce_bytes.error());
    SealedVault sealed;
    if (auto err = decode_into(ciphertext, kStandard, Padding::Canonical, sealed.bytes)) {
        return std::unexpected(std::string(labels.ciphertext_message) + *err);
    }
    // Must precede the hand-over: open_sealed_vault splits the tag off the end and counts on at
    // least kTagLen bytes.
    if (auto err = check_ciphertext_length(sealed.bytes.size(), labels.label)) return std::unexpected(*err);
    auto checked_nonce = chacha_nonce(*nonce_bytes);
    if (!checked_nonce) return std::unexpected(checked_nonce.error());
    sealed.nonce = *checked_nonce;
    return sealed;
}

// Takes the sealed vault by value because its buffer is overwritten with the plaintext; callers
// move it in and cannot use it again.
std::expected<models::Vault, std::string> open_sealed_vault(SealedVault sealed,
                                                            std::span<const std::uint8_t> account_key) {
    secret::SecretBytes& buffer = sealed.bytes;
    const std::size_t body = buffer.size() - kTagLen;
    std::array<std::uint8_t, kTagLen> tag{};
    std::copy(buffer.data() + body, buffer.data() + buffer.size(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    int total = 0;
    bool ok =
        account_key.size() == kKeyLen && buffer.size() >= kTagLen && fits_int(body) && ctx != nullptr &&
        EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, account_key.data(), sealed.nonce.data()) == 1;
    if (ok && body != 0) {
        // A stream cipher may write over its own input.
        ok = EVP_DecryptUpdate(ctx.get(), buffer.data(), &len, buffer.data(), static_cast<int>(body)) == 1;
        // Counts the bytes decrypted so far; the final call appends after them, and the sum is
        // compared with body.
        total = len;
    }
    // The tag was copied out of the buffer earlier and is given to OpenSSL before the final call,
    // which does the comparison.
    if (ok)
        ok =
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), tag.data()) == 1;
    if (ok) {
        ok = EVP_DecryptFinal_ex(ctx.get(), buffer.data() + total, &len) == 1;
        total += len;
    }
    if (!ok || static_cast<std::size_t>(total) != body) {
        buffer.clear();  // nothing of an unauthenticated plaintext leaves here
        return clear_errors(
            std::unexpected(std::string(kVaultLabels.failure_prefix) + std::string(kCipherFailure)));
    }
    buffer.resize(body);  // wipes the tag
    // Parsing starts only after the tag has been accepted, so the JSON reader never sees altered
    // data. A failure here therefore points to the document's content and not to the key.
    auto vault = json::from_text<models::Vault>(buffer.view());
    if (!vault) return std::unexpected("Failed to parse decrypted vault data: " + vault.error());
    // Normalised again on reading, so callers get the canonical shape even if the stored document
    // was not in it.
    return std::move(*vault).normalized();
}

std::expected<std::array<std::uint8_t, kNonceLen>, std::string> chacha_nonce(
    std::span<const std::uint8_t> bytes) {
    // Turns decoded bytes of unknown length into a fixed array, so code that receives the array
    // needs no further length check.
    if (bytes.size() != kNonceLen) {
        return std::unexpected("Invalid nonce length: expected " + std::to_string(kNonceLen) + ", got " +
                               std::to_string(bytes.size()));
    }
    std::array<std::uint8_t, kNonceLen> nonce{};
    std::copy(bytes.begin(), bytes.end(), nonce.begin());
    return nonce;
}

// ---- Sharing ---------------------------------------------------------------------------------

ShareKeypair derive_share_keypair(std::span<const std::uint8_t> account_key) {
    // Deterministic: the same account key always gives the same keypair. HMAC-SHA-256 with a fixed
    // label yields exactly the 32 bytes an X25519 scalar needs and keeps them separate from the
    // account key's use as cipher key.
    auto scalar = hmac(HmacAlgorithm::Sha256, account_key, bytes_of(kSharingKeyLabel));
    if (!scalar || scalar->size() != 32) fatal_crypto_failure();
    // Clamped before both uses, so the private key that is returned is the same scalar the public
    // key was computed from.
    clamp(scalar->span());
    auto pub = x25519_public(scalar->span());
    // The base point never yields a zero result; only an OpenSSL fault lands here.
    if (!pub) fatal_crypto_failure();
    return ShareKeypair{base64_encode_secret(scalar->span()), base64_encode(pub->span())};
}

std::expected<void, std::string> ensure_contributory_shared_secret(std::span<const std::uint8_t> shared) {
    // The OR of all bytes is zero only if each of them is zero; an empty span counts as zero too.
    // The loop has no early exit, so its duration does not reveal where the first non-zero byte
    // is.
    std::uint8_t acc = 0;
    for (const std::uint8_t b : shared) acc |= b;
    if (acc == 0) return std::unexpected(std::string(kNonContributory));
    return {};
}

std::expected<WrappedShareKey, std::string> wrap_share_key(std::string_view recipient_public_key,
                                                           std::span<const std::uint8_t> share_key) {
    auto recipient = base64_decode(recipient_public_key);
    if (!recipient) return std::unexpected("Invalid recipient public key: " + recipient.error());
    if (recipient->size() != 32) return std::unexpected(std::string("Invalid public key length"));

    // A new ephemeral keypair for each wrap gives a different KEK each time, even for the same
    // recipient and share key.
    secret::SecretBytes ephemeral(32);
    random_bytes(ephemeral.span());
    clamp(ephemeral.span());
    // Computed before the private half is cleared; the recipient needs it to reach the same shared
    // secret.
    auto ephemeral_public = x25519_public(ephemeral.span());
    if (!ephemeral_public) return std::unexpected(ephemeral_public.error());
    auto shared = detail::x25519(ephemeral.span(), *recipient);
    // Cleared before the result is examined, so the failure returns below are covered as well.
    ephemeral.clear();
    if (!shared) return std::unexpected(shared.error());
    if (auto ok = ensure_contributory_shared_secret(shared->span()); !ok) return std::unexpected(ok.error());
    secret::SecretBytes kek = share_kek(*shared);
    shared->clear();

    auto sealed = seal(share_key, kek.span(), "Share key wrap failed: ");
    if (!sealed) return std::unexpected(sealed.error());
    // The ephemeral public key travels with the ciphertext, because without it the recipient's
    // private key alone cannot rebuild the KEK.
    return WrappedShareKey{base64_encode(ephemeral_public->span()), std::move(sealed->ciphertext),
                           std::move(sealed->nonce)};
}

std::expected<secret::SecretBytes, std::string> unwrap_share_key(std::string_view private_key,
                                                                 std::string_view ephemeral_public_key,
                                                                 std::string_view ciphertext,
                                                                 std::string_view nonce) {
    // Expects the private key in the form derive_share_keypair returns: padded standard Base64 of
    // 32 bytes. All inputs are decoded and measured before the key agreement starts, and the first
    // fault in that order is reported.
    auto priv = base64_decode_secret(private_key);
    if (!priv) return std::unexpected("Invalid private key: " + priv.error());
    if (priv->size() != 32) return std::unexpected(std::string("Invalid private key length"));
    auto ephemeral = base64_decode(ephemeral_public_key);
    if (!ephemeral) return std::unexpected("Invalid ephemeral pub: " + ephemeral.error());
    if (ephemeral->size() != 32) return std::unexpected(std::string("Invalid ephemeral pub length"));
    auto nonce_bytes = base64_decode(nonce);
    if (!nonce_bytes) return std::unexpected("Invalid nonce: " + nonce_bytes.error());
    auto ct = base64_decode(ciphertext);
    if (!ct) return std::unexpected("Invalid ciphertext: " + ct.error());
    if (auto err = check_ciphertext_length(ct->size(), "Share key ciphertext")) return std::unexpected(*err);
    auto checked_nonce = chacha_nonce(*nonce_bytes);
    if (!checked_nonce) return std::unexpected(checked_nonce.error());

    // The mirror image of wrap_share_key: the recipient's scalar times the ephemeral public key
    // equals the ephemeral scalar times the recipient's public key, so share_kek gives the same
    // key on both sides.
    auto shared = detail::x25519(priv->span(), *ephemeral);
    priv->clear();
    if (!shared) return std::unexpected(shared.error());
    if (auto ok = ensure_contributory_shared_secret(shared->span()); !ok) return std::unexpected(ok.error());
    secret::SecretBytes kek = share_kek(*shared);
    shared->clear();

    // Calls the cipher directly instead of open, as the ciphertext and nonce have already been
    // decoded and checked above.
    auto plain = detail::chacha20_poly1305_open(kek.span(), *checked_nonce, {}, *ct);
    kek.clear();
    if (!plain) return std::unexpected("Share key unwrap failed: " + plain.error());
    // Share keys are used as cipher keys for payloads, so an authentic but wrongly sized one is
    // refused here and not at its first use.
    if (plain->size() != kKeyLen) return std::unexpected(std::string("Invalid unwrapped share key length"));
    return plain;
}

std::expected<Sealed, std::string> encrypt_share_payload(std::span<const std::uint8_t> payload,
                                                         std::span<const std::uint8_t> share_key) {
    // The payload is sealed under the share key itself; wrap_share_key then delivers that key to a
    // recipient, so one payload can serve several recipients.
    return seal(payload, share_key, "Share payload encrypt failed: ");
}

std::expected<secret::SecretBytes, std::string> decrypt_share_payload(
    std::string_view ciphertext, std::string_view nonce, std::span<const std::uint8_t> share_key) {
    // Returned as SecretBytes without being interpreted; a wrong share key and a damaged payload
    // give the same error.
    return open(ciphertext, nonce, share_key, kSharePayloadLabels);
}

}  // namespace kelvo_core::crypto
