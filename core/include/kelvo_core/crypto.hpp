#pragma once
// Key hierarchy and sealing of the vault (master unlock key -> account key ->
// vault document), the account's X25519 sharing key pair with share-key
// wrapping, and the primitives under them: strict Base64, Argon2id, HMAC,
// ChaCha20-Poly1305 and secure random bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::crypto {

inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// Largest ciphertext (tag included) that opening accepts; sealing refuses
// anything that would exceed it, so every sealed value can be opened again.
inline constexpr std::size_t kMaxCiphertextLen = 16777216;
inline constexpr std::size_t kMaxPlaintextLen = kMaxCiphertextLen - kTagLen;

// Substrings by which callers tell a credential failure from other failures.
inline constexpr std::string_view kUnwrapAccountKeyFailed = "Failed to unwrap account key";
inline constexpr std::string_view kVaultDecryptionFailed = "Decryption failed (likely incorrect credentials)";
inline constexpr std::string_view kNonContributory =
    "Invalid X25519 shared secret: non-contributory public key";

// ---- Base64 ------------------------------------------------------------------
// Decoders are strict: canonical padding (or none, for the unpadded variant),
// zero trailing bits, no white space. Errors are the decoder's description:
// "Invalid byte {}, offset {}.", "Encoded text cannot have a 6-bit remainder.",
// "Invalid last symbol {}, offset {}." or "Invalid padding".

// Standard alphabet, "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
std::expected<secret::SecretBytes, std::string> base64_decode_secret(std::string_view text);
// Encodes into a wiped buffer (for keys handed out as text).
secret::SecretString base64_encode_secret(std::span<const std::uint8_t> bytes);

// URL-safe alphabet ("-" and "_"), "=" padding.
std::string base64_url_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64_url_decode(std::string_view text);
std::expected<secret::SecretBytes, std::string> base64_url_decode_secret(std::string_view text);

// URL-safe alphabet without padding; decoding refuses any "=".
std::string base64url_nopad_encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, std::string> base64url_nopad_decode(std::string_view text);

// ---- Primitives ----------------------------------------------------------------

// Fills the buffer from the thread's CSPRNG (seeded from the operating system).
// Aborts the process if no secure randomness can be had: weak keys are worse.
void random_bytes(std::span<std::uint8_t> out);

enum class HmacAlgorithm { Sha1, Sha256, Sha512 };
// RFC 2104 HMAC; the tag is returned in a wiped buffer because it may be key material.
std::expected<secret::SecretBytes, std::string> hmac(HmacAlgorithm algorithm,
                                                     std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> data);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

// Argon2id v0x13 without secret or associated data. Parameters are checked in
// this order: memory ("memory cost is too small": below 8 or 8 x lanes), time
// ("time cost is too small"), lanes ("not enough threads", "too many threads"),
// output length, password ("password is too long"), salt ("salt is too short",
// "salt is too long"). Runs min(lanes, hardware threads) threads.
std::expected<secret::SecretBytes, std::string> argon2id_raw(std::span<const std::uint8_t> password,
                                                             std::span<const std::uint8_t> salt,
                                                             std::uint32_t m_cost_kib, std::uint32_t t_cost,
                                                             std::uint32_t p_cost, std::size_t out_len);

// ---- Key derivation and vault encryption ----------------------------------------

// A sealed value: Base64 of the 12-byte nonce and of the ciphertext with its tag.
struct Sealed {
    std::string nonce;
    std::string ciphertext;
};

// Ceilings on the costs of a container's key derivation. The costs come from
// a file or from the service, so a damaged or hostile value must not buy
// hours of work or an allocation beyond any real device; these sit far above
// the defaults of new containers. The service refuses registrations above them.
inline constexpr std::uint32_t kMaxKdfMemoryKib = 4194304;  // 4 GiB
inline constexpr std::uint32_t kMaxKdfPasses = 64;
inline constexpr std::uint32_t kMaxKdfLanes = 64;

// The first reason why `params` cannot be derived with, or nothing when they
// can. In this order: "memory cost is too small" (below 8 or 8 x lanes), "time
// cost is too small", "not enough threads", "too many threads" (16777216 lanes
// or more); then the ceilings: "memory cost is too large", "time cost is too
// large", "too many threads".
std::optional<std::string_view> kdf_params_problem(const models::KdfParams& params);

// MUK = Argon2id over "{email}:{master password}:{normalized Secret Key}".
// Costs that kdf_params_problem refuses fail with "Failed to create KDF
// parameters: {problem}" before any work.
std::expected<secret::SecretBytes, std::string> derive_muk(std::string_view email,
                                                           std::string_view master_password,
                                                           std::string_view secret_key,
                                                           std::span<const std::uint8_t> salt,
                                                           const models::KdfParams& params);

std::string random_salt_b64();
// "Invalid {label} encoding: {decoder description}" on bad Base64.
std::expected<std::vector<std::uint8_t>, std::string> decode_salt_b64(std::string_view text,
                                                                      std::string_view label);
secret::SecretBytes generate_account_key();

std::expected<Sealed, std::string> wrap_account_key(std::span<const std::uint8_t> account_key,
                                                    std::span<const std::uint8_t> muk);
std::expected<secret::SecretBytes, std::string> unwrap_account_key(std::string_view wrapped_account_key,
                                                                   std::string_view wrap_nonce,
                                                                   std::span<const std::uint8_t> muk);

std::expected<Sealed, std::string> encrypt_vault(const models::Vault& vault,
                                                 std::span<const std::uint8_t> account_key);
std::expected<models::Vault, std::string> decrypt_vault(std::string_view ciphertext, std::string_view nonce,
                                                        std::span<const std::uint8_t> account_key);

// `decrypt_vault` in two halves, so that the Base64 decoding of a large vault can run while its
// key is still being derived: the same checks, texts and result.
struct SealedVault {
    secret::SecretBytes bytes;  // ciphertext and tag; decrypted in place by `open_sealed_vault`
    std::array<std::uint8_t, kNonceLen> nonce{};
};
std::expected<SealedVault, std::string> decode_sealed_vault(std::string_view ciphertext,
                                                            std::string_view nonce);
std::expected<models::Vault, std::string> open_sealed_vault(SealedVault sealed,
                                                            std::span<const std::uint8_t> account_key);

std::expected<std::array<std::uint8_t, kNonceLen>, std::string> chacha_nonce(
    std::span<const std::uint8_t> bytes);

// ---- Sharing ---------------------------------------------------------------------

struct ShareKeypair {
    secret::SecretString private_key;  // Base64 of the clamped scalar
    std::string public_key;            // Base64 of the X25519 public key
};

struct WrappedShareKey {
    std::string ephemeral_public_key;
    std::string ciphertext;
    std::string nonce;
};

ShareKeypair derive_share_keypair(std::span<const std::uint8_t> account_key);
std::expected<WrappedShareKey, std::string> wrap_share_key(std::string_view recipient_public_key,
                                                           std::span<const std::uint8_t> share_key);
std::expected<secret::SecretBytes, std::string> unwrap_share_key(std::string_view private_key,
                                                                 std::string_view ephemeral_public_key,
                                                                 std::string_view ciphertext,
                                                                 std::string_view nonce);
std::expected<Sealed, std::string> encrypt_share_payload(std::span<const std::uint8_t> payload,
                                                         std::span<const std::uint8_t> share_key);
std::expected<secret::SecretBytes, std::string> decrypt_share_payload(
    std::string_view ciphertext, std::string_view nonce, std::span<const std::uint8_t> share_key);
std::expected<void, std::string> ensure_contributory_shared_secret(std::span<const std::uint8_t> shared);

namespace detail {
// Argon2id with a secret value and associated data (both may be empty); the
// public variants are this with both empty.
std::expected<secret::SecretBytes, std::string> argon2id_keyed(std::span<const std::uint8_t> password,
                                                               std::span<const std::uint8_t> salt,
                                                               std::span<const std::uint8_t> secret_value,
                                                               std::span<const std::uint8_t> associated_data,
                                                               std::uint32_t m_cost_kib, std::uint32_t t_cost,
                                                               std::uint32_t p_cost, std::size_t out_len);

// X25519(scalar, u) of RFC 7748; an all-zero result fails with kNonContributory.
std::expected<secret::SecretBytes, std::string> x25519(std::span<const std::uint8_t> scalar,
                                                       std::span<const std::uint8_t> u_coordinate);

// ChaCha20-Poly1305 with explicit nonce and associated data; result is ciphertext || tag.
std::expected<std::vector<std::uint8_t>, std::string> chacha20_poly1305_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext);
std::expected<secret::SecretBytes, std::string> chacha20_poly1305_open(std::span<const std::uint8_t> key,
                                                                       std::span<const std::uint8_t> nonce,
                                                                       std::span<const std::uint8_t> aad,
                                                                       std::span<const std::uint8_t> sealed);
}  // namespace detail

}  // namespace kelvo_core::crypto
