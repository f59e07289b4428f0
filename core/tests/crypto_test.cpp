#include "kelvo_core/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
Bytes filled(std::size_t n, std::uint8_t v) {
    return Bytes(n, v);
}

// ---- Base64 --------------------------------------------------------------------

TEST(Base64, EncodesRfc4648VectorsAndRoundTrips) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(bytes(plain)), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded) << encoded << ": " << decoded.error();
        EXPECT_EQ(*decoded, bytes(plain));
    }
    // Every length across several 8-symbol blocks, every byte value.
    for (std::size_t n = 0; n < 70; ++n) {
        Bytes data(n);
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + n);
        for (auto [enc, dec] :
             {std::pair{&base64_encode, &base64_decode}, std::pair{&base64_url_encode, &base64_url_decode},
              std::pair{&base64url_nopad_encode, &base64url_nopad_decode}}) {
            auto back = dec(enc(data));
            ASSERT_TRUE(back) << n << ": " << back.error();
            EXPECT_EQ(*back, data);
        }
        auto secret = base64_decode_secret(base64_encode(data));
        ASSERT_TRUE(secret);
        EXPECT_EQ(Bytes(secret->span().begin(), secret->span().end()), data);
        EXPECT_EQ(base64_encode_secret(data).view(), base64_encode(data));
    }
}

TEST(Base64, StrictDecoderErrorsInCheckOrder) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        // missing or partial padding
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        // a 1- or 5-symbol remainder is refused before the bytes are looked at,
        // unless the last character itself is foreign
        {"Z", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
        {"Z!9vY", "Encoded text cannot have a 6-bit remainder."},
        {"Zm9v\n", "Invalid byte 10, offset 4."},
        {"Zm9vYmFyZ", "Encoded text cannot have a 6-bit remainder."},
        // bits beyond the data in the last symbol
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9vYmFyZh==", "Invalid last symbol 104, offset 9."},
        // foreign characters, first one wins
        {"Zm9v Zm9", "Invalid byte 32, offset 4."},
        {"Zm-v", "Invalid byte 45, offset 2."},
        {"Zm_v", "Invalid byte 95, offset 2."},
        {"Zm9v\r\n", "Invalid byte 13, offset 4."},
        {"Zm9v\xc3\xa9", "Invalid byte 195, offset 4."},
        {"Zm!vZm9vZm9v!m9v", "Invalid byte 33, offset 2."},
        // misplaced padding
        {"====", "Invalid byte 61, offset 0."},
        {"Z===", "Invalid byte 61, offset 1."},
        {"Zm9v====", "Invalid byte 61, offset 4."},
        {"Zg==Zg==", "Invalid byte 61, offset 2."},
        {"Zg==Zm9vYmFy", "Invalid byte 61, offset 2."},
        {"Zm9vYmFyZg==Zg==", "Invalid byte 61, offset 10."},
        {"Zm=v", "Invalid byte 61, offset 2."},
    };
    for (const auto& c : cases) {
        auto r = base64_decode(c.text);
        ASSERT_FALSE(r) << "accepted: " << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
        auto s = base64_decode_secret(c.text);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST(Base64, UrlSafeVariants) {
    const Bytes data = {0xfb, 0xff};
    EXPECT_EQ(base64_encode(data), "+/8=");
    EXPECT_EQ(base64_url_encode(data), "-_8=");
    EXPECT_EQ(base64url_nopad_encode(data), "-_8");
    EXPECT_EQ(base64_url_decode("-_8=").value(), data);
    EXPECT_EQ(base64url_nopad_decode("-_8").value(), data);
    EXPECT_EQ(base64_url_decode("+/8=").error(), "Invalid byte 43, offset 0.");
    EXPECT_EQ(base64_url_decode("-_8").error(), "Invalid padding");
    EXPECT_EQ(base64url_nopad_decode("-_8=").error(), "Invalid padding");
    EXPECT_EQ(base64url_nopad_decode("Zh").error(), "Invalid last symbol 104, offset 1.");
    EXPECT_EQ(base64url_nopad_decode("Zg==").error(), "Invalid padding");
}

// ---- Primitives with published vectors -----------------------------------------------

TEST(ChaCha20Poly1305, Rfc8439AeadVector) {
    const Bytes key = hex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    const Bytes nonce = hex("070000004041424344454647");
    const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
    const Bytes plain = bytes(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
        "sunscreen "
        "would be it.");
    const std::string expected =
        "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71"
        "de0a9e"
        "060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a"
        "9de576"
        "d26586cec64b6116"
        "1ae10b594f09e26a7e902ecbd0600691";
    auto sealed = detail::chacha20_poly1305_seal(key, nonce, aad, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(to_hex(*sealed), expected);
    auto opened = detail::chacha20_poly1305_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->view(), std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));

    // Any flipped bit in ciphertext, tag or associated data fails authentication.
    for (std::size_t i : {std::size_t{0}, sealed->size() - 1}) {
        Bytes bad = *sealed;
        bad[i] ^= 1;
        EXPECT_FALSE(detail::chacha20_poly1305_open(key, nonce, aad, bad));
    }
    Bytes bad_aad = aad;
    bad_aad[0] ^= 1;
    EXPECT_FALSE(detail::chacha20_poly1305_open(key, nonce, bad_aad, *sealed));
}

TEST(X25519, Rfc7748Section5_2Vectors) {
    struct Case {
        std::string_view scalar, u, out;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        // the u-coordinate has its top bit set, which must be ignored
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    };
    for (const auto& c : cases) {
        auto r = detail::x25519(hex(c.scalar), hex(c.u));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(to_hex(r->span()), c.out);
    }

    // Iterated: k, u <- X25519(k, u), k
    Bytes k = hex("0900000000000000000000000000000000000000000000000000000000000000");
    Bytes u = k;
    for (int i = 1; i <= 1000; ++i) {
        auto r = detail::x25519(k, u);
        ASSERT_TRUE(r);
        u = k;
        k.assign(r->span().begin(), r->span().end());
        if (i == 1) {
            EXPECT_EQ(to_hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(to_hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, Rfc7748Section6_1DiffieHellman) {
    const Bytes a = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const Bytes b = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    const Bytes base = hex("0900000000000000000000000000000000000000000000000000000000000000");
    auto pa = detail::x25519(a, base);
    auto pb = detail::x25519(b, base);
    ASSERT_TRUE(pa && pb);
    EXPECT_EQ(to_hex(pa->span()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(to_hex(pb->span()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto ka = detail::x25519(a, pb->span());
    auto kb = detail::x25519(b, pa->span());
    ASSERT_TRUE(ka && kb);
    EXPECT_EQ(to_hex(ka->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*ka, *kb);
}

TEST(X25519, LowOrderPointsGiveTheNonContributoryText) {
    const Bytes scalar = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string_view low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",  // u = 0
        "0100000000000000000000000000000000000000000000000000000000000000",  // u = 1 (order 4)
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // u = p, i.e. 0
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
    };
    for (auto u : low_order) {
        auto r = detail::x25519(scalar, hex(u));
        ASSERT_FALSE(r) << u;
        EXPECT_EQ(r.error(), kNonContributory);
    }
    EXPECT_EQ(ensure_contributory_shared_secret(filled(32, 0)).error(), kNonContributory);
    Bytes one_bit = filled(32, 0);
    one_bit[31] = 0x80;
    EXPECT_TRUE(ensure_contributory_shared_secret(one_bit));
}

TEST(Argon2, Rfc9106Argon2idVector) {
    auto tag = detail::argon2id_keyed(filled(32, 0x01), filled(16, 0x02), filled(8, 0x03), filled(12, 0x04),
                                      32, 3, 4, 32);
    ASSERT_TRUE(tag) << tag.error();
    EXPECT_EQ(to_hex(tag->span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
    // Without secret and associated data the result differs, and the public entry is that variant.
    auto plain = argon2id_raw(filled(32, 0x01), filled(16, 0x02), 32, 3, 4, 32);
    auto keyed_empty = detail::argon2id_keyed(filled(32, 0x01), filled(16, 0x02), {}, {}, 32, 3, 4, 32);
    ASSERT_TRUE(plain && keyed_empty);
    EXPECT_EQ(*plain, *keyed_empty);
    EXPECT_NE(*plain, *tag);
}

TEST(Argon2, ParameterChecksInOrder) {
    struct Case {
        std::uint32_t m, t, p;
        std::size_t salt_len;
        std::size_t out_len;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0, "memory cost is too small"},
        {7, 1, 0, 16, 32, "memory cost is too small"},
        {31, 1, 4, 16, 32, "memory cost is too small"},
        {8, 0, 0, 0, 0, "time cost is too small"},
        {8, 1, 0, 0, 0, "not enough threads"},
        {0xFFFFFFFFu, 1, 16777216, 0, 0, "too many threads"},
        {8, 1, 1, 16, 3, "output is too short"},
        {8, 1, 1, 7, 32, "salt is too short"},
        {8, 1, 1, 8, 4, ""},
        {32, 1, 4, 8, 32, ""},
    };
    for (const auto& c : cases) {
        auto r = argon2id_raw(bytes("pw"), filled(c.salt_len, 7), c.m, c.t, c.p, c.out_len);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.m << "/" << c.t << "/" << c.p << ": " << r.error();
            EXPECT_EQ(r->size(), c.out_len);
        } else {
            ASSERT_FALSE(r) << c.m << "/" << c.t << "/" << c.p;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(Hmac, Rfc4231AndRfc2202Vectors) {
    const Bytes big_key = filled(131, 0xaa);
    struct Case {
        HmacAlgorithm alg;
        Bytes key;
        Bytes data;
        std::string_view tag;
    };
    const Case cases[] = {
        // RFC 4231 (SHA-256, SHA-512)
        {HmacAlgorithm::Sha256, filled(20, 0x0b), bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {HmacAlgorithm::Sha256, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {HmacAlgorithm::Sha256, filled(20, 0xaa), filled(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {HmacAlgorithm::Sha256, hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), filled(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {HmacAlgorithm::Sha256, big_key, bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {HmacAlgorithm::Sha256, big_key,
         bytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
        {HmacAlgorithm::Sha512, filled(20, 0x0b), bytes("Hi There"),
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9"
         "d914eeb6"
         "1f1702e696c203a126854"},
        {HmacAlgorithm::Sha512, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcae"
         "ab1a34d4"
         "a6b4b636e070a38bce737"},
        // RFC 2202 (SHA-1)
        {HmacAlgorithm::Sha1, filled(20, 0x0b), bytes("Hi There"),
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {HmacAlgorithm::Sha1, bytes("Jefe"), bytes("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {HmacAlgorithm::Sha1, filled(20, 0xaa), filled(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {HmacAlgorithm::Sha1, filled(80, 0xaa),
         bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        auto tag = hmac(c.alg, c.key, c.data);
        ASSERT_TRUE(tag);
        EXPECT_EQ(to_hex(tag->span()), c.tag);
    }
    // Empty key and empty message are legal.
    auto empty = hmac(HmacAlgorithm::Sha256, {}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_hex(empty->span()), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// ---- Key derivation -----------------------------------------------------------------

const models::KdfParams kSmall{64, 1, 2};
const Bytes kSalt = filled(16, 0x5a);

TEST(DeriveMuk, PasswordTextIsEmailPasswordAndNormalizedKey) {
    const std::string key_display = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
    auto muk = derive_muk("  Alice@Example.COM \t", "pa:ss word ", key_display, kSalt, kSmall);
    ASSERT_TRUE(muk) << muk.error();
    EXPECT_EQ(muk->size(), 32u);
    auto expected = argon2id_raw(
        bytes("alice@example.com:pa:ss word :ABCDEFGHJKLMNPQRSTUVWXYZ23456789ABCDEFGH"), kSalt, 64, 1, 2, 32);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*muk, *expected);

    // Same MUK for the trimmed lower-case e-mail and a key typed any normalizable way.
    auto same = derive_muk("alice@example.com", "pa:ss word ", "abcdefghjklmnpqrstuvwxyz23456789abcdefgh\n",
                           kSalt, kSmall);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *muk);
    // The master password is not trimmed; Unicode white space (no-break space) is trimmed from the e-mail.
    auto nbsp = derive_muk(
        "\xc2\xa0"
        "alice@example.com\xe3\x80\x80",
        "pa:ss word ", key_display, kSalt, kSmall);
    ASSERT_TRUE(nbsp);
    EXPECT_EQ(*nbsp, *muk);
    auto trimmed_pw = derive_muk("alice@example.com", "pa:ss word", key_display, kSalt, kSmall);
    ASSERT_TRUE(trimmed_pw);
    EXPECT_NE(*trimmed_pw, *muk);
}

TEST(DeriveMuk, OnlyAsciiIsLowerCased) {
    auto upper = derive_muk("\xc3\x89lise@example.com", "pw", "K", kSalt, kSmall);  // É
    auto lower = derive_muk("\xc3\xa9lise@example.com", "pw", "K", kSalt, kSmall);  // é
    auto direct = argon2id_raw(bytes("\xc3\x89lise@example.com:pw:K"), kSalt, 64, 1, 2, 32);
    ASSERT_TRUE(upper && lower && direct);
    EXPECT_NE(*upper, *lower);
    EXPECT_EQ(*upper, *direct);
}

TEST(DeriveMuk, EmptyPasswordGivesAdjacentColons) {
    auto muk = derive_muk("a@b.c", "", "KEY", kSalt, kSmall);
    auto direct = argon2id_raw(bytes("a@b.c::KEY"), kSalt, 64, 1, 2, 32);
    ASSERT_TRUE(muk && direct);
    EXPECT_EQ(*muk, *direct);
}

TEST(DeriveMuk, ErrorsAndTheirOrder) {
    struct Case {
        models::KdfParams params;
        std::size_t salt_len;
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {{31, 1, 4}, 16, "Failed to create KDF parameters: memory cost is too small"},
        {{32, 1, 4}, 16, ""},
        {{7, 1, 1}, 16, "Failed to create KDF parameters: memory cost is too small"},
        {{8, 0, 1}, 16, "Failed to create KDF parameters: time cost is too small"},
        {{8, 1, 0}, 16, "Failed to create KDF parameters: not enough threads"},
        {{0xFFFFFFFFu, 1, 16777216}, 16, "Failed to create KDF parameters: too many threads"},
        // parameters are checked before the salt
        {{0, 1, 1}, 7, "Failed to create KDF parameters: memory cost is too small"},
        {{8, 1, 1}, 7, "Failed to derive key: salt is too short"},
        {{8, 1, 1}, 0, "Failed to derive key: salt is too short"},
        {{8, 1, 1}, 8, ""},
    };
    for (const auto& c : cases) {
        auto r = derive_muk("a@b.c", "pw", "KEY", filled(c.salt_len, 1), c.params);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r) << c.params.m_cost << "/" << c.params.t_cost << "/" << c.params.p_cost;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(DeriveMuk, DefaultCostsRun) {
    // The cost of new accounts: 64 MiB, 3 passes, 4 lanes.
    auto muk = derive_muk("a@b.c", "correct horse battery staple", "KEY", kSalt, {65536, 3, 4});
    ASSERT_TRUE(muk) << muk.error();
    EXPECT_EQ(muk->size(), 32u);
}

TEST(Salt, RandomSaltAndDecoding) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string salt = random_salt_b64();
        EXPECT_EQ(salt.size(), 24u);
        EXPECT_TRUE(salt.ends_with("=="));
        auto decoded = decode_salt_b64(salt, "muk_salt");
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 16u);
        seen.insert(salt);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(decode_salt_b64("abc", "muk_salt").error(), "Invalid muk_salt encoding: Invalid padding");
    auto k1 = generate_account_key();
    auto k2 = generate_account_key();
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_NE(k1, k2);
}

// ---- Sealing and opening -------------------------------------------------------------

secret::SecretBytes key_of(std::uint8_t v) {
    return secret::SecretBytes(filled(32, v));
}

TEST(AccountKey, WrapAndUnwrap) {
    const auto account_key = generate_account_key();
    const auto muk = key_of(1);
    auto wrapped = wrap_account_key(account_key.span(), muk.span());
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->nonce.size(), 16u);
    EXPECT_EQ(wrapped->ciphertext.size(), 64u);
    auto back = unwrap_account_key(wrapped->ciphertext, wrapped->nonce, muk.span());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, account_key);

    auto wrong = unwrap_account_key(wrapped->ciphertext, wrapped->nonce, key_of(2).span());
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Failed to unwrap account key (wrong password?): AEAD operation failed");
    EXPECT_NE(wrong.error().find(kUnwrapAccountKeyFailed), std::string::npos);

    // A sealed value of the wrong plaintext length is refused after it opens.
    auto short_key = wrap_account_key(filled(31, 9), muk.span());
    ASSERT_TRUE(short_key);
    EXPECT_EQ(unwrap_account_key(short_key->ciphertext, short_key->nonce, muk.span()).error(),
              "Invalid unwrapped key length");

    EXPECT_EQ(unwrap_account_key(wrapped->ciphertext, "!", muk.span()).error(),
              "Invalid wrap nonce: Invalid byte 33, offset 0.");
    EXPECT_EQ(unwrap_account_key(wrapped->ciphertext, "QUFBQ", muk.span()).error(),
              "Invalid wrap nonce: Encoded text cannot have a 6-bit remainder.");
    EXPECT_EQ(unwrap_account_key("Zg", wrapped->nonce, muk.span()).error(),
              "Invalid wrapped key: Invalid padding");
    EXPECT_EQ(unwrap_account_key("", wrapped->nonce, muk.span()).error(), "Wrapped account key is empty");
}

TEST(AccountKey, WrongCredentialsGiveTheCredentialText) {
    // The whole hierarchy: MUK from the credentials, account key under the MUK.
    const std::string key_text = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
    const auto salt = decode_salt_b64(random_salt_b64(), "muk_salt").value();
    const auto muk = derive_muk("user@example.com", "Correct-Horse-9", key_text, salt, kSmall).value();
    const auto account_key = generate_account_key();
    const auto wrapped = wrap_account_key(account_key.span(), muk.span()).value();

    struct Attempt {
        std::string_view email, password, secret_key;
        bool opens;
    };
    const Attempt attempts[] = {
        {" USER@example.com ", "Correct-Horse-9", "abcdefghjklmnpqrstuvwxyz23456789abcdefgh", true},
        {"user@example.com", "Correct-Horse-8", key_text, false},
        {"user@example.com", "Correct-Horse-9", "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGJ", false},
        {"other@example.com", "Correct-Horse-9", key_text, false},
    };
    for (const auto& a : attempts) {
        const auto candidate = derive_muk(a.email, a.password, a.secret_key, salt, kSmall).value();
        auto r = unwrap_account_key(wrapped.ciphertext, wrapped.nonce, candidate.span());
        if (a.opens) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, account_key);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(kUnwrapAccountKeyFailed)) << r.error();
        }
    }
}

TEST(VaultSealing, OpeningChecksInOrder) {
    const auto key = key_of(3);
    const std::string nonce12 = base64_encode(filled(12, 0));
    const std::string nonce11 = base64_encode(filled(11, 0));
    struct Case {
        std::string ciphertext;
        std::string nonce;
        std::string error;
    };
    const std::vector<Case> cases = {
        // nonce decoding is reported before the ciphertext's
        {"@@@@", "Zg=", "Invalid nonce encoding: Invalid padding"},
        {"@@@@", nonce12, "Invalid ciphertext encoding: Invalid byte 64, offset 0."},
        // ciphertext length before nonce length
        {"", nonce11, "Vault ciphertext is empty"},
        {base64_encode(filled(15, 0)), nonce11,
         "Vault ciphertext is truncated (got 15 bytes, need at least 16 for AEAD tag)"},
        {base64_encode(filled(kMaxCiphertextLen + 1, 0)), nonce11,
         "Vault ciphertext exceeds maximum size of 16777216 bytes"},
        {base64_encode(filled(16, 0)), nonce11, "Invalid nonce length: expected 12, got 11"},
        {base64_encode(filled(16, 0)), base64_encode(filled(13, 0)),
         "Invalid nonce length: expected 12, got 13"},
        // lengths at the bounds pass through to authentication
        {base64_encode(filled(16, 0)), nonce12,
         "Decryption failed (likely incorrect credentials): AEAD operation failed"},
        {base64_encode(filled(kMaxCiphertextLen, 0)), nonce12,
         "Decryption failed (likely incorrect credentials): AEAD operation failed"},
    };
    for (const auto& c : cases) {
        auto r = decrypt_vault(c.ciphertext, c.nonce, key.span());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
}

// Normalizing fills in records stamped with the clock and fresh ids; fix both
// so that two normalizations of one document compare equal.
class FixedClockAndIds : public ::testing::Test {
   protected:
    void SetUp() override {
        time::set_clock_for_testing([] { return time::UtcInstant{1767225600, 0}; });
        ids::set_uuid_source_for_testing([] { return std::string("0f8b6c2e-7c1a-4e57-9d2b-3b1f2c4d5e6f"); });
    }
    void TearDown() override {
        time::set_clock_for_testing(nullptr);
        ids::set_uuid_source_for_testing(nullptr);
    }
};

TEST_F(FixedClockAndIds, VaultRoundTripNormalizesAndUsesFreshNonces) {
    models::Vault vault;  // not normalized: lacks the built-in vault
    vault.entries.push_back(models::VaultEntry::new_("Mail", "alice", "hunter2-\"quoted\"", std::nullopt,
                                                     "line1\nline2", "login"));
    const models::Vault before = vault;
    const auto key = generate_account_key();
    auto a = encrypt_vault(vault, key.span());
    auto b = encrypt_vault(vault, key.span());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(vault, before);  // caller's copy untouched
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);

    auto opened = decrypt_vault(a->ciphertext, a->nonce, key.span());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(*opened, vault.normalized());
    EXPECT_NE(*opened, vault);

    auto other = decrypt_vault(a->ciphertext, a->nonce, key_of(4).span());
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find(kVaultDecryptionFailed), std::string::npos);

    // A damaged ciphertext is a decryption failure, not garbage.
    auto damaged = base64_decode(a->ciphertext).value();
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_EQ(decrypt_vault(base64_encode(damaged), a->nonce, key.span()).error(),
              "Decryption failed (likely incorrect credentials): AEAD operation failed");
}

TEST(VaultSealing, UnreadablePlaintextIsAParseFailure) {
    const auto key = key_of(5);
    auto sealed = encrypt_share_payload(bytes("{\"vaults\":"), key.span());  // same sealing convention
    ASSERT_TRUE(sealed);
    auto r = decrypt_vault(sealed->ciphertext, sealed->nonce, key.span());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse decrypted vault data: ")) << r.error();
}

TEST(VaultSealing, SealingRefusesWhatOpeningWouldRefuse) {
    const auto key = key_of(6);
    // The largest plaintext seals to exactly the opening limit and opens again.
    Bytes largest(kMaxPlaintextLen, 0x41);
    auto sealed = encrypt_share_payload(largest, key.span());
    ASSERT_TRUE(sealed) << sealed.error();
    auto opened = decrypt_share_payload(sealed->ciphertext, sealed->nonce, key.span());
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(opened->size(), kMaxPlaintextLen);

    largest.push_back(0x41);
    auto too_big = encrypt_share_payload(largest, key.span());
    ASSERT_FALSE(too_big);
    EXPECT_EQ(
        too_big.error(),
        "Share payload encrypt failed: plaintext of 16777201 bytes exceeds the maximum of 16777200 bytes");

    models::Vault vault = models::new_cloud_account_vault();
    vault.entries.push_back(models::VaultEntry::new_("Big", std::nullopt, std::nullopt, std::nullopt,
                                                     std::string(kMaxCiphertextLen, 'n'), "note"));
    auto huge = encrypt_vault(vault, key.span());
    ASSERT_FALSE(huge);
    EXPECT_TRUE(huge.error().starts_with("Encryption failed: plaintext of ")) << huge.error();
}

TEST(VaultSealing, ChachaNonceLength) {
    EXPECT_TRUE(chacha_nonce(filled(12, 1)));
    EXPECT_EQ(chacha_nonce(filled(0, 1)).error(), "Invalid nonce length: expected 12, got 0");
    EXPECT_EQ(chacha_nonce(filled(24, 1)).error(), "Invalid nonce length: expected 12, got 24");
}

// ---- Sharing ----------------------------------------------------------------------------

Bytes account_key_0_31() {
    Bytes k(32);
    for (std::size_t i = 0; i < 32; ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
}

TEST(Sharing, KeypairIsDeterministicAndClamped) {
    const auto pair = derive_share_keypair(account_key_0_31());
    // clamp(HMAC-SHA256(00..1f, label)) and its public key, computed independently.
    EXPECT_EQ(pair.private_key.view(), "wMatfb9sHN/wEEGOje8vLSf3laCGOclhHrdL9qCXnkc=");
    EXPECT_EQ(pair.public_key, "GMQQWjDokKPgzVivu+tVOHcFnRaN3GQvkJNyzOn5dEc=");

    for (std::uint8_t seed = 0; seed < 8; ++seed) {
        const auto k = key_of(seed);
        const auto p1 = derive_share_keypair(k.span());
        const auto p2 = derive_share_keypair(k.span());
        EXPECT_EQ(p1.private_key, p2.private_key);
        EXPECT_EQ(p1.public_key, p2.public_key);
        auto priv = base64_decode(p1.private_key.view()).value();
        ASSERT_EQ(priv.size(), 32u);
        EXPECT_EQ(priv[0] & 0x07, 0);
        EXPECT_EQ(priv[31] & 0xC0, 0x40);
        EXPECT_EQ(p1.public_key.size(), 44u);
    }
}

TEST(Sharing, WrapAndUnwrapShareKey) {
    const auto alice = derive_share_keypair(key_of(10).span());
    const auto bob = derive_share_keypair(key_of(11).span());
    const auto share_key = generate_account_key();

    auto w1 = wrap_share_key(alice.public_key, share_key.span());
    auto w2 = wrap_share_key(alice.public_key, share_key.span());
    ASSERT_TRUE(w1 && w2) << (w1 ? w2.error() : w1.error());
    EXPECT_EQ(w1->ephemeral_public_key.size(), 44u);
    EXPECT_EQ(w1->ciphertext.size(), 64u);
    EXPECT_EQ(w1->nonce.size(), 16u);
    EXPECT_NE(w1->ephemeral_public_key, w2->ephemeral_public_key);
    EXPECT_NE(w1->ciphertext, w2->ciphertext);
    EXPECT_NE(w1->nonce, w2->nonce);

    auto back =
        unwrap_share_key(alice.private_key.view(), w1->ephemeral_public_key, w1->ciphertext, w1->nonce);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, share_key);

    auto wrong =
        unwrap_share_key(bob.private_key.view(), w1->ephemeral_public_key, w1->ciphertext, w1->nonce);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "Share key unwrap failed: AEAD operation failed");
}

TEST(Sharing, WrapRefusesBadRecipientKeys) {
    const auto share_key = key_of(1);
    EXPECT_EQ(wrap_share_key("AAA", share_key.span()).error(),
              "Invalid recipient public key: Invalid padding");
    EXPECT_EQ(wrap_share_key(base64_encode(filled(31, 9)), share_key.span()).error(),
              "Invalid public key length");
    EXPECT_EQ(wrap_share_key(base64_encode(filled(32, 0)), share_key.span()).error(), kNonContributory);
    EXPECT_EQ(
        wrap_share_key(base64_encode(hex("0100000000000000000000000000000000000000000000000000000000000000")),
                       share_key.span())
            .error(),
        kNonContributory);
}

TEST(Sharing, UnwrapChecksInOrder) {
    const auto pair = derive_share_keypair(key_of(12).span());
    auto w = wrap_share_key(pair.public_key, key_of(13).span()).value();
    const std::string priv(pair.private_key.view());
    const std::string bad = "*";
    struct Case {
        std::string priv, eph, ct, nonce, error;
    };
    const std::vector<Case> cases = {
        {bad, bad, bad, bad, "Invalid private key: Invalid byte 42, offset 0."},
        {"A", "", "", "", "Invalid private key: Encoded text cannot have a 6-bit remainder."},
        {base64_encode(filled(31, 1)), bad, bad, bad, "Invalid private key length"},
        {priv, "Zg", bad, bad, "Invalid ephemeral pub: Invalid padding"},
        {priv, base64_encode(filled(33, 1)), bad, bad, "Invalid ephemeral pub length"},
        {priv, w.ephemeral_public_key, bad, "A",
         "Invalid nonce: Encoded text cannot have a 6-bit remainder."},
        {priv, w.ephemeral_public_key, bad, bad, "Invalid nonce: Invalid byte 42, offset 0."},
        {priv, w.ephemeral_public_key, "A", w.nonce,
         "Invalid ciphertext: Encoded text cannot have a 6-bit remainder."},
        {priv, w.ephemeral_public_key, "", base64_encode(filled(11, 0)), "Share key ciphertext is empty"},
        {priv, w.ephemeral_public_key, base64_encode(filled(15, 0)), w.nonce,
         "Share key ciphertext is truncated (got 15 bytes, need at least 16 for AEAD tag)"},
        {priv, w.ephemeral_public_key, w.ciphertext, base64_encode(filled(11, 0)),
         "Invalid nonce length: expected 12, got 11"},
        {priv, base64_encode(filled(32, 0)), w.ciphertext, w.nonce, std::string(kNonContributory)},
    };
    for (const auto& c : cases) {
        auto r = unwrap_share_key(c.priv, c.eph, c.ct, c.nonce);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(Sharing, UnwrappedShareKeyMustBe32Bytes) {
    // Build a wrap of 31 bytes by hand: KEK = SHA-256(X25519(e, recipient) || "kelvo-share-v1").
    const auto pair = derive_share_keypair(key_of(14).span());
    const Bytes recipient = base64_decode(pair.public_key).value();
    const Bytes ephemeral = filled(32, 0x33);
    const Bytes base = hex("0900000000000000000000000000000000000000000000000000000000000000");
    auto eph_pub = detail::x25519(ephemeral, base).value();
    auto shared = detail::x25519(ephemeral, recipient).value();
    Bytes kek_input(shared.span().begin(), shared.span().end());
    for (char c : std::string_view("kelvo-share-v1")) kek_input.push_back(static_cast<std::uint8_t>(c));
    const auto kek = sha256(kek_input);
    const Bytes nonce = filled(12, 0x44);

    for (std::size_t len : {31u, 32u}) {
        auto ct = detail::chacha20_poly1305_seal(kek, nonce, {}, filled(len, 0x55)).value();
        auto r = unwrap_share_key(pair.private_key.view(), base64_encode(eph_pub.span()), base64_encode(ct),
                                  base64_encode(nonce));
        if (len == 31) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Invalid unwrapped share key length");
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, secret::SecretBytes(filled(32, 0x55)));
        }
    }
}

TEST(Sharing, SharePayloads) {
    const auto key = key_of(20);
    const Bytes payload = bytes("{\"name\":\"shared entry\"}");
    auto sealed = encrypt_share_payload(payload, key.span());
    ASSERT_TRUE(sealed);
    auto opened = decrypt_share_payload(sealed->ciphertext, sealed->nonce, key.span());
    ASSERT_TRUE(opened);
    EXPECT_EQ(Bytes(opened->span().begin(), opened->span().end()), payload);

    EXPECT_EQ(decrypt_share_payload(sealed->ciphertext, sealed->nonce, key_of(21).span()).error(),
              "Share payload decrypt failed: AEAD operation failed");
    EXPECT_EQ(decrypt_share_payload("x", "y", key.span()).error(),
              "Invalid nonce: Encoded text cannot have a 6-bit remainder.");
    EXPECT_EQ(decrypt_share_payload("x", sealed->nonce, key.span()).error(),
              "Invalid ciphertext: Encoded text cannot have a 6-bit remainder.");
    EXPECT_EQ(
        decrypt_share_payload(base64_encode(filled(kMaxCiphertextLen + 1, 0)), sealed->nonce, key.span())
            .error(),
        "Share payload ciphertext exceeds maximum size of 16777216 bytes");
    // An empty payload is a valid seal of just the tag.
    auto empty = encrypt_share_payload({}, key.span());
    ASSERT_TRUE(empty);
    auto empty_back = decrypt_share_payload(empty->ciphertext, empty->nonce, key.span());
    ASSERT_TRUE(empty_back);
    EXPECT_TRUE(empty_back->empty());
}

}  // namespace
}  // namespace kelvo_core::crypto
