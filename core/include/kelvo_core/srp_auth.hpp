#pragma once
// SRP-6a password-authenticated key exchange.
//
// `srp6a` is the arithmetic, generic over group and hash so that published
// vectors can check it; the cloud service's side uses it too. The free
// functions below it are the client of the sign-in: RFC 5054's 2048-bit group
// with SHA-256, and the two SRP password versions (version 1: a joined text;
// version 2: that input hardened with Argon2id). Every value that crosses the
// network is fixed to the byte because the service must compute the same.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_core/secret.hpp"

namespace kelvo_core::srp_auth {

namespace srp6a {

enum class Hash { Sha1, Sha256 };

// A group (safe prime N, generator g, both big-endian) and the hash H.
// PAD() widens to the byte length of `n`, which is always used whole.
struct Group {
    std::vector<std::uint8_t> n;
    std::vector<std::uint8_t> g;
    Hash hash = Hash::Sha256;
};

// RFC 5054 Appendix A, 1024-bit group with SHA-1 (the group of its test vectors).
const Group& rfc5054_1024_sha1();
// RFC 5054 Appendix A, 2048-bit group with SHA-256: the group of the sign-in.
const Group& rfc5054_2048_sha256();

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// H over the concatenation of the parts.
Bytes hash(const Group& group, std::initializer_list<ByteSpan> parts);
// The integer's big-endian bytes left-padded with zeros to the byte length of N.
// The input may carry leading zeros; a value wider than N is returned minimal.
Bytes pad(const Group& group, ByteSpan value);
// Bytes without leading zero bytes.
Bytes minimal(ByteSpan value);

// k = H(N || PAD(g))
Bytes multiplier_k(const Group& group);
// x = H(salt || H(I || ":" || P))
secret::SecretBytes private_key_x(const Group& group, ByteSpan salt, std::string_view identity,
                                  std::string_view password);
// v = g^x mod N, minimal form.
std::expected<Bytes, std::string> verifier(const Group& group, ByteSpan x);
// A = g^a mod N, minimal form.
std::expected<Bytes, std::string> client_public(const Group& group, ByteSpan a);
// B = (k*v + g^b) mod N, minimal form.
std::expected<Bytes, std::string> server_public(const Group& group, ByteSpan b, ByteSpan v);
// u = H(PAD(A) || PAD(B))
Bytes scrambler_u(const Group& group, ByteSpan a_pub, ByteSpan b_pub);
// S = (B - k*g^x)^(a + u*x) mod N (subtraction mod N, exponent unreduced), minimal form.
std::expected<secret::SecretBytes, std::string> client_premaster(const Group& group, ByteSpan a,
                                                                 ByteSpan b_pub, ByteSpan x, ByteSpan u);
// S = (A * v^u)^b mod N, minimal form.
std::expected<secret::SecretBytes, std::string> server_premaster(const Group& group, ByteSpan b,
                                                                 ByteSpan a_pub, ByteSpan v, ByteSpan u);
// K = H(S)
secret::SecretBytes session_key(const Group& group, ByteSpan premaster);
// M1 = H((H(N) XOR H(PAD(g))) || H(I) || salt || A || B || K), A and B as given.
Bytes client_proof_m1(const Group& group, std::string_view identity, ByteSpan salt, ByteSpan a_pub,
                      ByteSpan b_pub, ByteSpan key);
// M2 = H(A || M1 || K)
Bytes server_proof_m2(const Group& group, ByteSpan a_pub, ByteSpan m1, ByteSpan key);

// A peer's public value is usable when it is at most as wide as N and not 0 mod N.
bool public_value_acceptable(const Group& group, ByteSpan value);
// Equal-length comparison that looks at every byte; unequal lengths give false.
bool proofs_equal(ByteSpan a, ByteSpan b) noexcept;

}  // namespace srp6a

// ---- The sign-in client -------------------------------------------------------

inline constexpr std::string_view kSrpV2Context = "kelvovault/srp-auth/v2";
inline constexpr std::uint32_t kSrpV2MemoryKib = 65536;
inline constexpr std::uint32_t kSrpV2Passes = 3;
inline constexpr std::uint32_t kSrpV2Lanes = 4;
inline constexpr std::size_t kSrpV2OutputLen = 32;
inline constexpr std::size_t kClientSecretLen = 48;

// The identity I: Unicode white space trimmed from both ends, ASCII letters lower-cased.
std::string srp_identity(std::string_view email);

// Version-1 password text "I:password:normalized Secret Key".
secret::SecretString srp_password(std::string_view email, std::string_view password,
                                  std::string_view secret_key);

// The password text of a version; the salt is used by version 2 only.
std::expected<secret::SecretString, std::string> srp_password_for_version(std::string_view email,
                                                                          std::string_view password,
                                                                          std::string_view secret_key,
                                                                          std::span<const std::uint8_t> salt,
                                                                          std::uint32_t version);

// Base64 of the minimal form of v = g^x mod N over the version's password text.
std::expected<std::string, std::string> compute_verifier_versioned(std::string_view email,
                                                                   std::string_view password,
                                                                   std::string_view secret_key,
                                                                   std::span<const std::uint8_t> salt,
                                                                   std::uint32_t version);

// Starts an exchange: (Base64 of A, Base64 of the 48-byte client secret a).
// The inputs do not enter the result; a is fresh from the operating system.
std::expected<std::pair<std::string, secret::SecretString>, std::string> client_login_start(
    std::string_view email, std::string_view password, std::string_view secret_key);

struct ClientSrpProof {
    secret::SecretBytes premaster_secret;  // S, minimal form
    secret::SecretBytes session_key;       // K = H(S)
    std::vector<std::uint8_t> client_proof_m1;
    std::vector<std::uint8_t> server_proof_m2;  // what the server must answer

    // Nothing when the server's Base64 proof equals M2 (compared in constant time).
    std::expected<void, std::string> verify_server_m2_b64(std::string_view server_proof_m2_b64) const;
};

std::expected<ClientSrpProof, std::string> client_prepare_finish_versioned(
    std::string_view email, std::string_view password, std::string_view secret_key,
    std::string_view client_secret, std::string_view server_public_b, std::string_view srp_salt,
    std::uint32_t srp_version);

}  // namespace kelvo_core::srp_auth
