// Entry names, test-mode file names, the unavailable-store phrases and the partial-clear text.

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <string>

#include "kelvo_desktop/secrets/secrets.hpp"

namespace kelvo_desktop::secrets {
namespace {

// SipHash-1-3 with a zero key through OpenSSL 3's SIPHASH MAC; its 8 output bytes are the
// little-endian form of the 64-bit hash.
std::uint64_t openssl_siphash13(std::string_view data) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EXPECT_NE(mac, nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // OpenSSL's SipHash defaults to 2 compression and 4 finalization rounds, so the 1-3 variant
    // has to be requested explicitly.
    unsigned int c_rounds = 1, d_rounds = 3;
    std::size_t size = 8;
    std::array<unsigned char, 16> key{};
    // The parameters hold pointers to the locals above, which must therefore outlive the init
    // call. The end marker terminates the array.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint("c-rounds", &c_rounds),
        OSSL_PARAM_construct_uint("d-rounds", &d_rounds),
        OSSL_PARAM_construct_size_t("size", &size),
        OSSL_PARAM_construct_end(),
    };
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), params), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &written, out.size()), 1);
    EXPECT_EQ(written, 8u);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    std::uint64_t h = 0;
    // Starts at the last byte, so out[0] ends up lowest: bytes 01 02 followed by six zeros give
    // 0x0201.
    for (int i = 7; i >= 0; --i) h = (h << 8) | out[static_cast<std::size_t>(i)];
    return h;
}

TEST(SecretNames, HashMatchesOpenSslSipHash13OverTextAndTerminator) {
    // Lengths around the 8-byte block size matter: the terminator and length byte land differently.
    std::vector<std::string> inputs = {"",
                                       "a",
                                       "1234567",
                                       "12345678",
                                       "123456789",
                                       "token:ana@example.com",
                                       "device:élise@example.com",
                                       std::string(200, 'x'),
                                       std::string("nul\0inside", 10)};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // The expected hash covers the text plus one 0xff byte. So "a" is hashed as 61 ff,
        // "1234567" fills exactly one 8-byte block, and "12345678" spills one byte into a second.
        std::string with_terminator = input + '\xff';
        std::uint64_t expected = openssl_siphash13(with_terminator);
        EXPECT_EQ(stable_name_hash(input), expected);
        // Room for 16 hex digits and the terminating null.
        char hex[17];
        // %016llx pads with zeros on the left, so a hash of 0x2a would print as 000000000000002a.
        // The cast matches the format, because uint64_t is unsigned long on some platforms.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(expected));
        EXPECT_EQ(stable_name_hex(input), hex);
    }
}

TEST(SecretNames, FileNamesAreFixedAcrossRuns) {
    // Pinned values (from OpenSSL's SIPHASH with c-rounds 1, d-rounds 3, zero key): a file written
    // by one run or process is found by the next.
    EXPECT_EQ(stable_name_hex("token:ana@example.com"), "abebc33f8f9ad98e");
    EXPECT_EQ(stable_name_hex("secret:ana@example.com"), "b32f8c772877ac2e");
    EXPECT_EQ(stable_name_hex("ana@example.com"), "fd355bc89f79a8a5");
    // Even empty text has a defined name, since the terminator byte is still hashed.
    EXPECT_EQ(stable_name_hex(""), "30406ea523c53def");
    // Leading zeros are kept: the text is always 16 digits.
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(stable_name_hex(std::to_string(i)).size(), 16u);
}

TEST(SecretNames, EntryKeyNormalizesTheEmail) {
    struct Case {
        SecretKind kind;
        std::string email;
        std::string expected;
    };
    // The expected key is a prefix for the kind, a colon and the normalized address. Trimming
    // works only at the two ends, so a blank address leaves just the prefix and the colon.
    const Case cases[] = {
        {SecretKind::secret_key, "ana@example.com", "secret:ana@example.com"},
        {SecretKind::device_id, "  Ana@Example.COM \t\n", "device:ana@example.com"},
        {SecretKind::session_token, "\u00a0\u3000ANA@X.IO\u2003", "token:ana@x.io"},    // Unicode white space
        {SecretKind::refresh_token, "ÉLISE@Example.com", "refresh:Élise@example.com"},  // only ASCII lowered
        {SecretKind::refresh_token, "a b@x", "refresh:a b@x"},                          // inner space stays
        {SecretKind::session_token, "   ", "token:"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_key(c.kind, c.email), c.expected) << c.email;
    }
    // Called directly, without a kind prefix. The line separator U+2028 and the next-line
    // character U+0085 count as white space too.
    EXPECT_EQ(normalize_email(" \u2028Bob@Y.Z\u0085"), "bob@y.z");
}

TEST(SecretNames, UnavailableStorePhrases) {
    struct Case {
        std::string message;
        bool unavailable;
    };
    // Matching ignores case and accepts the phrase in the middle of a message, so an error wrapped
    // in "Secret store write failed: " is still recognized. The hyphenated spellings and the empty
    // message must not match, and neither may a plain permission error, which is a real failure of
    // a store that is present.
    const Case cases[] = {
        {"The name org.freedesktop.secrets was not provided by any .service files", true},
        {"Couldn't access Platform Secure Storage: locked", true},
        {"SECRET SERVICE is gone", true},
        {"No collection that can be decrypted was found", true},
        {"DBus Error: connection closed", true},
        {"Secret store write failed: dbus error: Could not connect", true},
        {"Permission denied", false},
        {"dbus-error", false},
        {"secret-service", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_keyring_platform_unavailable(c.message), c.unavailable) << c.message;
    }
}

TEST(ClearReportText, ExactPartialClearMessageInRecordOrder) {
    // A report with nothing recorded converts to success.
    EXPECT_TRUE(ClearReport{}.into_result().has_value());

    // Each pair is a step's label and its outcome. Only failures leave a line, so these four steps
    // give two.
    ClearReport report = clear_with_backends({
        {"secret.e2e", {}},
        {"secret.keyring", std::unexpected(std::string("dbus error: gone"))},
        {"secret.file", {}},
        {"token.keyring", std::unexpected(std::string("Permission denied"))},
    });
    ClearReport more;
    more.record_err("device.e2e", "Is a directory");
    // Appended lines go after the existing ones: two from above and one from the second report
    // make the three checked next.
    report.append(more);

    ASSERT_EQ(report.lines().size(), 3u);
    auto result = report.into_result();
    ASSERT_FALSE(result.has_value());
    // The whole text is compared, which pins the wording, the "label: error" form, the "; "
    // between failures and their order. A change to any of these has to be made here too.
    EXPECT_EQ(
        result.error(),
        "Limpeza parcial de segredos neste dispositivo (alguns backends falharam): "
        "secret.keyring: dbus error: gone; token.keyring: Permission denied; device.e2e: Is a directory. "
        "Remova a conta de novo ou limpe o cofre local se o problema continuar.");
}

TEST(TestModeSwitch, OnlyExactlyOneWithADataDirectory) {
    struct Case {
        // A null pointer stands for a variable that is not set, which differs from one set to an
        // empty string.
        const char* e2e;
        const char* dir;
        bool on;
    };
    // The switch is compared exactly, with no trimming and no number parsing, so "01" and " 1"
    // leave test mode off. The last row has the right switch but a directory whose bytes are not
    // valid UTF-8, which also leaves it off.
    const Case cases[] = {
        {"1", "/tmp/e2e", true},      {"01", "/tmp/e2e", false},   {" 1", "/tmp/e2e", false},
        {"1 ", "/tmp/e2e", false},    {"true", "/tmp/e2e", false}, {"", "/tmp/e2e", false},
        {nullptr, "/tmp/e2e", false}, {"1", nullptr, false},       {"1", "/tmp/\xff\xfe", false},
    };
    for (const auto& c : cases) {
        auto dir = e2e_data_dir_from(c.e2e, c.dir);
        // Null pointers are replaced before streaming, because writing a null char pointer to a
        // stream is undefined.
        EXPECT_EQ(dir.has_value(), c.on)
            << (c.e2e ? c.e2e : "<unset>") << " / " << (c.dir ? c.dir : "<unset>");
        if (dir) {
            EXPECT_EQ(*dir, std::filesystem::path(c.dir));
        }
    }
}

}  // namespace
}  // namespace kelvo_desktop::secrets
