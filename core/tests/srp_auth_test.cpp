/*
 * Checks the SRP-6a code against fixed numbers at two levels: the group arithmetic by itself, and
 * the client functions that turn an email, password and secret key into a verifier and login
 * proofs. The client tests share the inputs defined at the top, with a block of expected values
 * for version 1 and another for version 2. Values flow from the password text to the verifier,
 * from verifier and server secret to B, and from B back into the client, which yields the session
 * key, M1 and M2. Ephemeral secrets are passed in for repeatable results, except where the login
 * start test draws random ones.
 */
#include "kelvo_core/srp_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/crypto.hpp"

namespace srp = kelvo_core::srp_auth;
namespace srp6a = kelvo_core::srp_auth::srp6a;
using kelvo_core::crypto::base64_decode;
using kelvo_core::crypto::base64_encode;

namespace {

// Pairs up hex digits, skipping spaces and newlines, so vectors can be pasted in groups of eight.
// The input must be valid hex with an even digit count: other characters are not rejected, and a
// lone last digit is dropped.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        // Whatever is neither a digit nor a lower-case letter is taken as A to F, so 'B' gives 11.
        return c - 'A' + 10;
    };
    // Holds the pending high half of a byte; -1 means none is waiting, since 0 is a valid digit
    // value.
    int hi = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        if (hi < 0) {
            hi = nib(c);
        } else {
            // "BE" arrives here with hi = 11 and a low digit of 14: 11 << 4 | 14 = 190 = 0xBE.
            out.push_back(static_cast<std::uint8_t>(hi << 4 | nib(c)));
            hi = -1;
        }
    }
    return out;
}

// Decodes a constant that is expected to be valid. A failure marks the test as failed and yields
// an empty vector, so the caller carries on; the fatal ASSERT macros cannot be used in a function
// that returns a value.
std::vector<std::uint8_t> b64(std::string_view text) {
    auto r = base64_decode(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r.value_or(std::vector<std::uint8_t>{});
}

// Copies a secret into an ordinary vector so that it can be compared with the output of hex().
std::vector<std::uint8_t> bytes(const kelvo_core::secret::SecretBytes& s) {
    return {s.span().begin(), s.span().end()};
}

// Inputs of the product-group vectors below; expected values were computed
// independently with arbitrary-precision arithmetic and SHA-256.
constexpr std::string_view kEmail = "  Alice@Example.COM\t";
// Goes into the derivation exactly as typed, unlike the email and the secret key: one added space
// or one changed capital must give another verifier.
constexpr std::string_view kPassword = "correct horse battery staple";
// The hyphens, the space and the lower case are there on purpose, since the derivation has to
// remove the separators and raise the letters before use.
constexpr std::string_view kSecretKey = "a3b4c-5d6e7-f8g9h-2j3k4 l5m6n-7p8q9-r2s3t-4u5v6";
// 24 characters with two padding signs, so 16 bytes. Some calls take the salt as this text and
// others as decoded bytes; the tests use b64() for the latter.
constexpr std::string_view kSaltB64 = "EBESExQVFhcYGRobHB0eHw==";
constexpr std::string_view kClientSecretB64 =
    "AwoRGB8mLTQ7QklQV15lbHN6gYiPlp2kq7K5wMfO1dzj6vH4/wYNFBsiKTA3PkVM";
// The server's ephemeral secret b. The client never receives it; it serves to recompute B and the
// premaster secret from the server's side.
constexpr std::string_view kServerSecretB64 = "BRAiIZvWF6OofyfVob54rYTd2/iAWkWyVNkZFVM+i2c=";
// The value A belonging to the client secret above. The client calls derive A themselves, so this
// copy is needed just for the server half of the version 1 check.
constexpr std::string_view kClientPublicB64 =
    "YJo0aMEASlIo8CkC2uW1+/xncAZgNZ/"
    "YnfciF28jdPtTo8CMfLWPkGiCHOh4GX96imuf2aWMCLrukwmd040BjrNVzVc8QSIUSbmc98niOycSaErj"
    "SUHBROjE5ADz4ktfvB+VTYFJ3dwr3mVCwCnbquV+m/7KcXRNRWZoCi73JQn/"
    "lWSeXCEwBErrbjkk4fiZwMxdEP5RDvvYe5+3CTG6+CKt7P9dahXh"
    "MiuM/BVPVTcrAI4Yd9zO6/"
    "dmuachDYeq74oHl7VrtX2qdvrQttH2B4LXXutM9Lcq7NTbrwnd+KV1ILXkd2aQqOyxgLTBkvEafA41vFKc05zMuDI8"
    "lvgUvA==";

// Expected results for one password version. The server public value belongs in here because B is
// computed from the verifier: another version gives another verifier, hence another B, session key
// and pair of proofs, even with the same secrets and salt.
struct VersionVector {
    std::uint32_t version;
    std::string_view verifier_b64;
    std::string_view server_public_b64;
    std::string_view key_hex;
    std::string_view m1_hex;
    std::string_view m2_hex;
};

const VersionVector kV1{
    1,
    "hkZcc4OfYzBN9thyOZuQg2Q2htYazGrxbHQcjgPdM9bhtb8LwrXZfZTJP/ajytEISpz6TGcfVAOp8/puJwzzade/"
    "OCQNKimgsxSc01uxMiMz/"
    "Y+9HfraXea5BqaaaozLVmsscAtUm2xXnkK8UknhLU7RSd6DhwdwqTC+1478r/BI8Eev5lchOYz/"
    "75QQxkhYyUuOtiOwkrAkjcpZP+9oV7bSPwPaAQj/"
    "iP7NacPsm16OkxyX7qI9Dg0gRUCs40VQY0DvHlcHeZCFknjVPUOEZ8h8T8rwOauikU2ipCmU5YoZ9kYyok2topoYQX6HQKQw0wEM7mRu"
    "ipzba1nvDn"
    "NUcw==",
    "bcqlkDL353MmVHTjpA2xpUasIW7vV69HUsKhJS3VSFFC5wUUV+s9T2sfGyMZzQFMZygtYchTItCt1BdPfyC3T+"
    "9kroLoLAAwZOTIp9SPvWYl0w6Xf"
    "vwFSuaInAlZdPQyWfsp0YjBiPZuA+QrEHFhtrTqwUuifab3AwfwDtoMF22PdNm9u7EHRuC0mxLtKZTQJQ1pghYy6V6nVJvNGbSsaAO+"
    "b+THwuZZD9n"
    "UG5+rAmJDK84upn9Jv3v9uEHxNFVGHMYxmgXqEgGNDMixxkxwfgFA3P4KUsi+V1WkJLx7llBK6I9ajbRJoSFYlpS2XqGW3oY+"
    "DXrVID5O1RV7jq8Aqw"
    "==",
    "dbe96acc47800783cd4df3eff4e3a3512c73b072b6ab13022f4c270bc00d9c95",
    "56719558b780c1894810a002b47a491f85c73199a52994d9d843a559c09ce0f0",
    "4f24123d00b609bebbfb955e3ce7446feba60700af6fcc6d802ee8a3dba67c52",
};

const VersionVector kV2{
    2,
    "aqbaIyReVxULKJ51psQ2fohTM1wGT0+7oatl48FoieE71j4DXluOPWGUNgCJLk/"
    "akRCW1HUCAQmvbpGHm2FUd17zBFbGu5MTfZ7Vfvx1G/gSuD06Y"
    "VovzLo5hx3LNkLdDHCnW7C2+QcIbIqmtz2rsjw4YP5uFW6Wzc/Em4AWgsJjBH/EDjYgC1TpD8vakq3MtNYc10phZmbXpGHzbhEK2/"
    "AKY+0uNwWqinn"
    "2o+pJJrXGMVTin089JM9MgcEBSaURZ7d3t8M8PNgFFdRUcY0zH5YX83kT8X1bV/dQXM0H/"
    "F9m69oG920mVB+TZKCZXOrXX0QbXDsB1cRn7DSj+PqS/g"
    "==",
    "jF92CSEVo7C7Y77B/"
    "Uh0yOrFKarpUNKBN3Dj4GjhKLhz8mU+1cADBtA3ahslxvNSdq2qdXBHry7BAWIhN70jV+d4GUD0HcQo3ZcNdKErPH+FOyN25"
    "w9/f2VrQu9j1E3/D0wy4WlLE0AjqA7ti54XiteCr/a1YGErqKk0ZnCA3ungWY5ksJxqPeTu/"
    "GmoyAzeLWNforUB3MvqmCmdXA3nqOnG3mGXJeYIJ2B"
    "G+rn/"
    "yH4InVCbvfYXJiXwQ0BBp27BPUn1ZJbodqoSERNv148UYesSZDylv4ux0VwDJ0NZu2wGSZNXWwTwrw+B+"
    "hnRdnkojOO4cPXqk1qMiPRl87f1lQ"
    "==",
    "599d51ddb627b12ac434cf92950e7d28a11f69b6241535c5918a3aba6e30af63",
    "30fece6a18bb5b7f72fca02c90af657ecfd617f14f6aaabebbcb917a9a174625",
    "2f97397be808f9eb98a1cc6cdd929167173b16b2a9d09a0e5aeed4967b140c36",
};

// Compared as text, not decoded: the version 2 derivation hands on these 64 hex characters
// themselves as the password.
constexpr std::string_view kV2PasswordText =
    "cfdaec717bbc57e368bed5ba36019d48c37132b47d55fc892743d8129efe36ce";

// Version 1 verifier in base64, with a salt that can be overridden. The error is streamed only
// when the check fails, which matters because error() may not be called on a result that holds a
// value. After a failure it returns an empty string.
std::string verifier_v1(std::string_view email, std::string_view password, std::string_view secret_key,
                        std::string_view salt_b64 = kSaltB64) {
    auto v = srp::compute_verifier_versioned(email, password, secret_key, b64(salt_b64), 1);
    EXPECT_TRUE(v.has_value()) << v.error();
    return v.value_or("");
}

// Runs the finish step with the shared identity and returns its error text. An unexpected success
// fails the test here and returns an empty string, so the caller's comparison with a message fails
// too.
std::string finish_error(std::string_view client_secret, std::string_view server_public,
                         std::string_view salt, std::uint32_t version) {
    auto r = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, client_secret, server_public,
                                                  salt, version);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error();
}

}  // namespace

// ---- The generic core against RFC 5054 Appendix B ------------------------------------

TEST(Srp6aCore, Rfc5054AppendixBVectors) {
    // Each step takes the result of an earlier one: x gives v, v gives B, and A with B gives u.
    // Comparing every intermediate value shows the first step that goes wrong, where a check on
    // the final secret alone would only show that something did.
    const auto& g = srp6a::rfc5054_1024_sha1();
    const auto salt = hex("BEB25379 D1A8581E B5A72767 3A2441EE");
    const auto a = hex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
    const auto b = hex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
    const auto expected_v = hex(
        "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53 0E379BA4 "
        "729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681 52E08AB5 EA53D15C "
        "1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245 DB2BE315 E2099AFB");
    const auto expected_a_pub = hex(
        "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B 2D1A5358 "
        "A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03 E1327F44 BE087EF0 "
        "6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36 72FAC47B 0769447B");
    const auto expected_b_pub = hex(
        "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9 5A981652 "
        "236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE 7BD4FBAA 37089E6F "
        "9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238 A8E3FB00 4B117B58");
    const auto expected_s = hex(
        "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C 9AE12B0A "
        "6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB 2AFAFA8F 3499B200 "
        "210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE 8A469FFE CA686E5A");

    EXPECT_EQ(srp6a::multiplier_k(g), hex("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F"));
    // x is a SHA-1 digest here, hence 20 bytes, while v, A, B and S are numbers modulo a 1024-bit
    // N and take 128 bytes.
    const auto x = srp6a::private_key_x(g, salt, "alice", "password123");
    EXPECT_EQ(bytes(x), hex("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124"));
    auto v = srp6a::verifier(g, x.span());
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, expected_v);
    auto a_pub = srp6a::client_public(g, a);
    ASSERT_TRUE(a_pub.has_value());
    EXPECT_EQ(*a_pub, expected_a_pub);
    auto b_pub = srp6a::server_public(g, b, *v);
    ASSERT_TRUE(b_pub.has_value());
    EXPECT_EQ(*b_pub, expected_b_pub);
    const auto u = srp6a::scrambler_u(g, *a_pub, *b_pub);
    EXPECT_EQ(u, hex("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019"));

    // The two sides start from different knowledge: the client has a and x, the server has b and
    // v. Both must arrive at the same S, and comparing each with the published value also catches
    // an error they might share.
    auto client_s = srp6a::client_premaster(g, a, *b_pub, x.span(), u);
    auto server_s = srp6a::server_premaster(g, b, *a_pub, *v, u);
    ASSERT_TRUE(client_s.has_value());
    ASSERT_TRUE(server_s.has_value());
    EXPECT_EQ(bytes(*client_s), expected_s);
    EXPECT_EQ(bytes(*server_s), expected_s);
}

TEST(Srp6aCore, ProductGroupIsRfc5054TwoThousandFortyEightBit) {
    const auto& g = srp6a::rfc5054_2048_sha256();
    // Fatal on purpose, because front() and back() below are undefined on an empty vector. 2048
    // bits are 256 bytes.
    ASSERT_EQ(g.n.size(), 256u);
    EXPECT_EQ(g.n.front(), 0xAC);
    EXPECT_EQ(g.n.back(), 0x73);
    EXPECT_EQ(g.g, std::vector<std::uint8_t>{2});
    // k hashes N together with g padded to the length of N, so hashing the single byte 2 unpadded
    // would give a different value.
    EXPECT_EQ(srp6a::multiplier_k(g),
              hex("05b9e8ef059c6b32ea59fc1d322d37f04aa30bae5aa9003b8321e21ddb04e300"));
}

TEST(Srp6aCore, ScramblerPadsBothPublicValues) {
    const auto& g = srp6a::rfc5054_2048_sha256();
    const std::vector<std::uint8_t> short_form{0x01, 0x02, 0x03};
    const std::vector<std::uint8_t> with_zeros{0x00, 0x00, 0x01, 0x02, 0x03};
    // Both vectors are the number 0x010203, written in 3 and in 5 bytes. Padding to 256 adds 253
    // zeros to one and 251 to the other, giving identical hash input; without it the same number
    // would lead to two values of u.
    EXPECT_EQ(srp6a::scrambler_u(g, short_form, short_form), srp6a::scrambler_u(g, with_zeros, with_zeros));
    EXPECT_EQ(srp6a::pad(g, short_form).size(), 256u);
}

// ---- The client over the product group --------------------------------------------------

TEST(SrpClient, IdentityTrimsUnicodeWhiteSpaceAndLowersAsciiOnly) {
    EXPECT_EQ(srp::srp_identity("  Alice@Example.COM\t\n"), "alice@example.com");
    // The literal is split because a hex escape takes as many hex digits as follow: "\x80Bob"
    // would be read as the escape \x80B. The text after \x89 below needs no split, since 'l' is
    // not a hex digit.
    EXPECT_EQ(srp::srp_identity("\xC2\xA0\xE3\x80\x80"
                                "Bob@X.io\xE2\x80\xA8"),
              "bob@x.io");                                                   // NBSP, ideographic, LS
    EXPECT_EQ(srp::srp_identity("\xC3\x89lise@x.io"), "\xC3\x89lise@x.io");  // É keeps its case
    EXPECT_EQ(srp::srp_identity("a b@x.io"), "a b@x.io");                    // inner space stays
}

// Runs version 1 from both ends: the client against the stored numbers, then the server from the
// verifier. Agreement on B and S shows that a server holding only the verifier can complete the
// exchange with this client.
TEST(SrpClient, VersionOneVectorsMatchIndependentComputation) {
    EXPECT_EQ(verifier_v1(kEmail, kPassword, kSecretKey), kV1.verifier_b64);

    // Takes the secret, B and salt as base64 text and decodes them itself, whereas the verifier
    // function takes the salt as bytes.
    auto proof = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, kClientSecretB64,
                                                      kV1.server_public_b64, kSaltB64, 1);
    ASSERT_TRUE(proof.has_value()) << proof.error();
    EXPECT_EQ(bytes(proof->session_key), hex(kV1.key_hex));
    EXPECT_EQ(proof->client_proof_m1, hex(kV1.m1_hex));
    EXPECT_EQ(proof->server_proof_m2, hex(kV1.m2_hex));
    EXPECT_TRUE(proof->verify_server_m2_b64(base64_encode(hex(kV1.m2_hex))).has_value());

    // The server side of the core reaches the same B and S from the verifier alone.
    const auto& g = srp6a::rfc5054_2048_sha256();
    auto b_pub = srp6a::server_public(g, b64(kServerSecretB64), b64(kV1.verifier_b64));
    ASSERT_TRUE(b_pub.has_value());
    EXPECT_EQ(base64_encode(*b_pub), kV1.server_public_b64);
    // u is rebuilt from the stored A, so the equality of S below also confirms that the client
    // derived the same A from its secret.
    const auto u = srp6a::scrambler_u(g, b64(kClientPublicB64), *b_pub);
    auto s =
        srp6a::server_premaster(g, b64(kServerSecretB64), b64(kClientPublicB64), b64(kV1.verifier_b64), u);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, proof->premaster_secret);
}

TEST(SrpClient, VersionTwoVectorsMatchIndependentComputation) {
    const auto salt = b64(kSaltB64);
    // Checks the derived password text before the values built on it, so a fault in the key
    // derivation can be told apart from one in the group arithmetic.
    auto text = srp::srp_password_for_version(kEmail, kPassword, kSecretKey, salt, 2);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(text->view(), kV2PasswordText);

    // One Argon2id run per call: the verifier and the proof each pay it.
    auto v = srp::compute_verifier_versioned(kEmail, kPassword, kSecretKey, salt, 2);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(*v, kV2.verifier_b64);
    // Guards against a version argument that is accepted but has no effect.
    EXPECT_NE(*v, kV1.verifier_b64);

    auto proof = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, kClientSecretB64,
                                                      kV2.server_public_b64, kSaltB64, 2);
    ASSERT_TRUE(proof.has_value()) << proof.error();
    EXPECT_EQ(bytes(proof->session_key), hex(kV2.key_hex));
    EXPECT_EQ(proof->client_proof_m1, hex(kV2.m1_hex));
    EXPECT_EQ(proof->server_proof_m2, hex(kV2.m2_hex));
}

TEST(SrpClient, InputSpellingsThatMustAndMustNotMatter) {
    // Expected to be equal or different relative to this one value, so the cases below need no
    // stored numbers of their own.
    const std::string reference = verifier_v1(kEmail, kPassword, kSecretKey);
    // Same identity and Secret Key, spelled differently.
    EXPECT_EQ(verifier_v1("alice@example.com", kPassword, kSecretKey), reference);
    EXPECT_EQ(verifier_v1("\xE3\x80\x80"
                          "ALICE@EXAMPLE.COM ",
                          kPassword, kSecretKey),
              reference);
    // The same key in its normal form: upper case, with the hyphens and the space gone.
    EXPECT_EQ(verifier_v1(kEmail, kPassword, "A3N4E6O7I4Y5W3Y3R1L3P7R5M2X9L9L3Y1X9I9G1"), reference);
    // Different inputs.
    EXPECT_NE(verifier_v1(kEmail, std::string(kPassword) + " ", kSecretKey), reference);
    EXPECT_NE(verifier_v1(kEmail, "Correct horse battery staple", kSecretKey), reference);
    // É and é must stay distinct because only ASCII letters are lowered. Full Unicode lowering
    // would make these two verifiers equal and shut out accounts enrolled with the upper-case
    // form.
    EXPECT_NE(verifier_v1("\xC3\x89lise@x.io", kPassword, kSecretKey),
              verifier_v1("\xC3\xA9lise@x.io", kPassword, kSecretKey));
    EXPECT_NE(verifier_v1(kEmail, kPassword, kSecretKey, "AAAAAAAAAAAAAAAAAAAAAA=="), reference);
    // Deterministic.
    EXPECT_EQ(verifier_v1(kEmail, kPassword, kSecretKey), reference);

    // Equal verifiers do not show that the proof ignores the email's spelling, so M1 is checked
    // separately. The lambda uses EXPECT because it returns a value, and gives back an empty
    // vector on failure.
    auto m1 = [](std::string_view email) {
        auto p = srp::client_prepare_finish_versioned(email, kPassword, kSecretKey, kClientSecretB64,
                                                      kV1.server_public_b64, kSaltB64, 1);
        EXPECT_TRUE(p.has_value());
        return p ? p->client_proof_m1 : std::vector<std::uint8_t>{};
    };
    EXPECT_EQ(m1("ALICE@example.com"), hex(kV1.m1_hex));
}

TEST(SrpClient, PasswordVersions) {
    // Version 1 joins the normalised email, the raw password and the normalised key with colons.
    // The salt plays no part in this text, so an empty one is accepted.
    auto v1 = srp::srp_password_for_version("Bob@X.io ", "pw", "abcde", {}, 1);
    ASSERT_TRUE(v1.has_value());
    EXPECT_EQ(v1->view(), "bob@x.io:pw:ABCDE");
    EXPECT_EQ(srp::srp_password("Bob@X.io ", "pw", "abcde").view(), "bob@x.io:pw:ABCDE");

    // The values on either side of the supported 1 and 2, and the largest 32-bit one, which must
    // be printed as 4294967295 and not as -1.
    for (std::uint32_t version : {0u, 3u, 4294967295u}) {
        auto r = srp::srp_password_for_version(kEmail, kPassword, kSecretKey, b64(kSaltB64), version);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "Unsupported SRP KDF version: " + std::to_string(version));
        // The verifier function has to pass the error on unchanged, with no prefix of its own.
        auto v = srp::compute_verifier_versioned(kEmail, kPassword, kSecretKey, b64(kSaltB64), version);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), "Unsupported SRP KDF version: " + std::to_string(version));
    }

    // Argon2 needs a salt of at least 8 bytes, so 7 is the longest that must be refused.
    const std::vector<std::uint8_t> seven(7, 0x42);
    auto short_salt = srp::compute_verifier_versioned(kEmail, kPassword, kSecretKey, seven, 2);
    ASSERT_FALSE(short_salt.has_value());
    EXPECT_EQ(short_salt.error(), "SRP KDF failed: salt is too short");

    // The length limit belongs to version 2 alone; applying it to version 1 would reject input
    // that is accepted today.
    EXPECT_TRUE(srp::compute_verifier_versioned(kEmail, kPassword, kSecretKey, {}, 1).has_value());
}

TEST(SrpClient, LoginStartDrawsFreshSecrets) {
    // Returns A in base64 first and the secret a second. The same credentials are used twice, so
    // any difference between the results comes from the random draw.
    auto first = srp::client_login_start(kEmail, kPassword, kSecretKey);
    auto second = srp::client_login_start(kEmail, kPassword, kSecretKey);
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(first->first, second->first);
    EXPECT_NE(first->second, second->second);
    // 48 random bytes encode to 48 / 3 * 4 = 64 characters, without padding.
    EXPECT_EQ(first->second.size(), 64u);
    auto secret = kelvo_core::crypto::base64_decode_secret(first->second.view());
    ASSERT_TRUE(secret.has_value());
    ASSERT_EQ(secret->size(), 48u);
    // A is g^a for the secret handed back.
    auto a_pub = srp6a::client_public(srp6a::rfc5054_2048_sha256(), secret->span());
    ASSERT_TRUE(a_pub.has_value());
    EXPECT_EQ(base64_encode(*a_pub), first->first);
}

TEST(SrpClient, FinishRefusesBadInputsInOrder) {
    const auto& n = srp6a::rfc5054_2048_sha256().n;
    const std::vector<std::uint8_t> full_b = b64(kV1.server_public_b64);
    // The same number as the valid B with a zero byte in front, making 257 bytes. It must be
    // refused for its length even though its value is in range.
    std::vector<std::uint8_t> wide(1, 0x00);
    wide.insert(wide.end(), full_b.begin(), full_b.end());
    ASSERT_EQ(wide.size(), 257u);

    // Owns its strings because several are built from temporaries such as base64_encode(wide);
    // views of those would dangle once the table is initialised.
    struct Case {
        std::string name;
        std::string client_secret;
        std::string server_public;
        std::string salt;
        std::uint32_t version;
        std::string error;
    };
    // Rows spoil one input and keep the rest valid, except the one that spoils two to fix which
    // error wins. N itself and an empty B share a message, as both are zero modulo N, which would
    // make the premaster secret independent of the password.
    const std::vector<Case> cases = {
        {"secret not base64", "@@@", std::string(kV1.server_public_b64), std::string(kSaltB64), 1,
         "Invalid ephemeral secret: Invalid byte 64, offset 0."},
        {"server public not base64", std::string(kClientSecretB64), "AAA", std::string(kSaltB64), 1,
         "Invalid server public: Invalid padding"},
        {"salt not base64", std::string(kClientSecretB64), std::string(kV1.server_public_b64), "A", 1,
         "Invalid SRP salt: Encoded text cannot have a 6-bit remainder."},
        // The decoding errors come before the version check.
        {"bad B and bad version", std::string(kClientSecretB64), "AAA", std::string(kSaltB64), 7,
         "Invalid server public: Invalid padding"},
        {"bad version", std::string(kClientSecretB64), std::string(kV1.server_public_b64),
         std::string(kSaltB64), 3, "Unsupported SRP KDF version: 3"},
        {"B equal to N", std::string(kClientSecretB64), base64_encode(n), std::string(kSaltB64), 1,
         "SRP reply processing failed: illegal server public value"},
        {"empty B", std::string(kClientSecretB64), "", std::string(kSaltB64), 1,
         "SRP reply processing failed: illegal server public value"},
        {"B wider than N", std::string(kClientSecretB64), base64_encode(wide), std::string(kSaltB64), 1,
         "SRP reply processing failed: server public value out of bounds"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(finish_error(c.client_secret, c.server_public, c.salt, c.version), c.error) << c.name;
    }
}

TEST(SrpClient, ShortServerPublicKeepsItsBytesInTheProof) {
    // A B whose minimal form is one byte shorter than N, sent as is and padded.
    std::vector<std::uint8_t> short_b = b64(kV1.server_public_b64);
    // Dropping the leading byte makes B a different number, so the stored session key and proofs
    // no longer apply and the two runs are compared with each other instead.
    short_b.erase(short_b.begin());
    std::vector<std::uint8_t> padded_b(1, 0x00);
    padded_b.insert(padded_b.end(), short_b.begin(), short_b.end());
    ASSERT_EQ(padded_b.size(), 256u);

    auto with_short = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, kClientSecretB64,
                                                           base64_encode(short_b), kSaltB64, 1);
    auto with_padded = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, kClientSecretB64,
                                                            base64_encode(padded_b), kSaltB64, 1);
    ASSERT_TRUE(with_short.has_value());
    ASSERT_TRUE(with_padded.has_value());
    // Same u, hence same S and K; M1 hashes B as received.
    EXPECT_EQ(with_short->session_key, with_padded->session_key);
    // 255 bytes are hashed in one run and 256 in the other. Padding or trimming B before M1 would
    // make these equal and break agreement with a server that hashes the bytes it sent.
    EXPECT_NE(with_short->client_proof_m1, with_padded->client_proof_m1);
}

TEST(SrpClient, ServerProofCheck) {
    auto proof = srp::client_prepare_finish_versioned(kEmail, kPassword, kSecretKey, kClientSecretB64,
                                                      kV1.server_public_b64, kSaltB64, 1);
    ASSERT_TRUE(proof.has_value());
    const auto m2 = proof->server_proof_m2;

    auto flipped = m2;
    // Changes one bit in the last of the 32 bytes, which a comparison that stops early would miss.
    flipped[31] ^= 0x01;
    auto shorter = std::vector<std::uint8_t>(m2.begin(), m2.end() - 1);
    auto longer = m2;
    // The first 32 bytes still match, so only a length check can refuse this one.
    longer.push_back(0);
    // 32 bytes encode to 44 characters ending in one padding sign; removing it leaves text that
    // must fail in decoding, before any comparison.
    std::string unpadded = base64_encode(m2);
    unpadded.pop_back();

    // Only the start of the message is fixed, enough to tell a decoding error from a proof that
    // decoded but did not match. Empty text counts as the second kind.
    struct Case {
        std::string text;
        std::string prefix;
    };
    const Case cases[] = {
        {base64_encode(flipped), "Server proof invalid: "},
        {base64_encode(shorter), "Server proof invalid: "},
        {base64_encode(longer), "Server proof invalid: "},
        {unpadded, "Invalid M2: Invalid padding"},
        {"", "Server proof invalid: "},
    };
    for (const auto& c : cases) {
        auto r = proof->verify_server_m2_b64(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().substr(0, c.prefix.size()), c.prefix) << c.text;
    }
    // The right proof is still accepted after the failed attempts, so checking must not use up or
    // alter the stored value.
    EXPECT_TRUE(proof->verify_server_m2_b64(base64_encode(m2)).has_value());
}

TEST(Srp6aCore, ProofComparison) {
    const std::vector<std::uint8_t> a(32, 0x5A);
    auto b = a;
    EXPECT_TRUE(srp6a::proofs_equal(a, b));
    // First, middle and last byte, so that a comparison covering only part of the proof is caught.
    for (std::size_t i : {0u, 15u, 31u}) {
        // Starts again from a, so exactly one byte differs in each round: 0x5A ^ 0x80 = 0xDA.
        b = a;
        b[i] ^= 0x80;
        EXPECT_FALSE(srp6a::proofs_equal(a, b)) << i;
    }
    // All 31 bytes match the start of a, so the result rests on the length alone.
    EXPECT_FALSE(srp6a::proofs_equal(a, std::vector<std::uint8_t>(31, 0x5A)));
}
