// External links (which addresses may leave the program and in what form), the
// desktop launcher started without a shell, one-time codes, the default vault
// path and the password generator command.

#include "kelvo_desktop/commands/utility.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/secret_ref.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/shell/startup.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_desktop::allowed_external_url;
using kelvo_desktop::CommandContext;
using kelvo_desktop::kErrOnlyHttpsUrls;

const CommandContext kNoContext{};

// ---- Which addresses may be opened -----------------------------------------------------------------

TEST(ExternalUrl, AcceptedAddressesAreHandedOverInTheirStandardForm) {
    const std::pair<std::string, std::string> cases[] = {
        {"https://example.com", "https://example.com/"},
        {"https://Example.COM/Path?q=1#frag", "https://example.com/Path?q=1#frag"},
        {"HTTPS://example.com:443/a", "https://example.com/a"},
        {"https://example.com:8443", "https://example.com:8443/"},
        {"http://localhost", "http://localhost/"},
        {"http://localhost:5173/app?x=1#top", "http://localhost:5173/app?x=1#top"},
        {"http://LOCALHOST:80/x", "http://localhost/x"},
        {"http://user:pw@localhost:3000/", "http://user:pw@localhost:3000/"},
        {"  https://example.com/a b\t\n ", "https://example.com/a%20b"},
        {"https://exam\tple.com/", "https://example.com/"},
        {"https:example.com", "https://example.com/"},
        {"https:\\\\example.com\\a\\..\\b", "https://example.com/b"},
        {"https://example.com/a/./b/../c?x='y'#<z>", "https://example.com/a/c?x=%27y%27#%3Cz%3E"},
        {"https://example.com/%2e%2E/a/.%2e", "https://example.com/"},
        {"https://user:pa ss@example.com/", "https://user:pa%20ss@example.com/"},
        {"https://b\xC3\xBC"
         "cher.example/",
         "https://xn--bcher-kva.example/"},
        {"https://[::1]:8443/", "https://[::1]:8443/"},
        {"https://0x7f.1/", "https://127.0.0.1/"},
        {"https://example.com?q", "https://example.com/?q"},
        {"https://o'neil@example.com/it's?it's#it's", "https://o'neil@example.com/it's?it%27s#it's"},
        {"https://a:b:c@example.com/{x}^", "https://a:b%3Ac@example.com/%7Bx%7D%5E"},
        // A backslash ends the host: the browser, too, goes to localhost.
        {"http://localhost\\@evil.example/", "http://localhost/@evil.example/"},
        {"https://example.com/$(touch x);`id`|y", "https://example.com/$(touch%20x);%60id%60|y"},
    };
    for (const auto& [in, out] : cases) {
        auto url = allowed_external_url(in);
        ASSERT_TRUE(url) << in << ": " << url.error();
        EXPECT_EQ(*url, out) << in;
    }
}

TEST(ExternalUrl, EverythingElseIsRefused) {
    const std::string cases[] = {
        "",
        "   ",
        "example.com",
        "localhost:8080",  // the scheme would be "localhost"
        "http://example.com/",
        "http://127.0.0.1:8080/",
        "http://[::1]/",
        "http://localhost.evil",
        "http://localhost.evil.com:8080/",
        "http://localhost./",
        "http://localhostx/",
        "http://localhost@evil.com/",
        "http://localhost:80@evil.com/",
        "http://user@localhost@evil.com/",
        "http://evil.com#@localhost",
        "http://evil.com\\@localhost",
        "http://evil.com/?localhost",
        "file:///etc/passwd",
        "mailto:someone@example.com",
        "javascript:alert(1)",
        "data:text/html,<script>alert(1)</script>",
        "ftp://example.com/",
        "ws://localhost/",
        "kelvovault://localhost/index.html",
        "httpss://example.com/",
        "https://",
        "https:///",
        "https://user@/",
        "https://exa mple.com/",
        "https://example.com:99999/",
        "https://example.com:80a/",
        "https://%00x/",
        "https://[::1/",
    };
    for (const std::string& in : cases) {
        auto url = allowed_external_url(in);
        ASSERT_FALSE(url) << in << " -> " << *url;
        EXPECT_EQ(url.error(), kErrOnlyHttpsUrls) << in;
    }
}

TEST(ExternalUrl, OpeningGoesThroughTheLauncherOnlyForAllowedAddresses) {
    std::vector<std::string> started;
    const kelvo_desktop::UrlLauncher recording =
        [&](const std::string& url) -> std::expected<void, std::string> {
        started.push_back(url);
        return {};
    };
    kelvo_desktop::set_url_launcher(recording);
    EXPECT_EQ(kelvo_desktop::open_external_url_cmd(kNoContext, {{"url", "https://Example.com"}}),
              nlohmann::json(nullptr));
    auto refused = kelvo_desktop::open_external_url_cmd(kNoContext, {{"url", "http://localhost@evil.com/"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kErrOnlyHttpsUrls);
    auto missing = kelvo_desktop::open_external_url_cmd(kNoContext, nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `url` for command `open_external_url_cmd`: "));
    EXPECT_EQ(started, std::vector<std::string>{"https://example.com/"});

    // The opener's own description comes back unchanged.
    kelvo_desktop::set_url_launcher([](const std::string&) -> std::expected<void, std::string> {
        return std::unexpected("no browser here");
    });
    auto failed = kelvo_desktop::open_external_url_cmd(kNoContext, {{"url", "https://example.com/"}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no browser here");
    kelvo_desktop::set_url_launcher(nullptr);
}

// The link opener and secret references read an address's host alike: a link goes to the host
// under which a reference finds the entry holding that address.
TEST(ExternalUrl, TheOpenerAndSecretReferencesAgreeOnTheHost) {
    struct Case {
        std::string_view address;
        std::string_view host;
        bool opens;
    };
    const Case cases[] = {
        {"https://good.example@evil.example/login", "evil.example", true},
        {"https://a@good.example@evil.example", "evil.example", true},
        {"http://evil.example\\@good.example/", "evil.example", true},
        {"https://evil.example#@good.example", "evil.example", true},
        {" HTTPS://Ex\tample.COM:8443/a ", "example.com", true},
        {"https://ex%41mple.com", "example.com", true},
        {"https://B\xC3\x9C"
         "CHER.example/",
         "xn--bcher-kva.example", true},
        {"http://0x7f.1/", "127.0.0.1", true},
        {"http://[0:0:0:0:0:0:0:1]:8080/", "[::1]", true},
        {"https://example.1/", "example.1", false},
        {"https://user@/", "user", false},
        {"https://exa mple.com/", "exa mple.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address));
        std::vector<std::string> started;
        const kelvo_desktop::UrlLauncher recording =
            [&](const std::string& url) -> std::expected<void, std::string> {
            started.push_back(url);
            return {};
        };
        const auto opened = kelvo_desktop::open_with_opener(c.address, recording);

        kelvo_core::models::Vault doc;
        doc.vaults = {kelvo_core::models::VaultInfo::personal()};
        doc.entries = {kelvo_core::models::VaultEntry::new_("Entry", "user", "pw", std::string(c.address),
                                                            std::nullopt, "Login")};
        auto ref = kelvo_core::secret_ref::SecretRef::parse("kelvo://personal/" + std::string(c.host));
        ASSERT_TRUE(ref);
        const auto found = ref->resolve(doc);

        if (!c.opens) {
            EXPECT_FALSE(opened);
            EXPECT_TRUE(started.empty());
            EXPECT_FALSE(found);
            continue;
        }
        ASSERT_TRUE(opened) << opened.error();
        ASSERT_EQ(started.size(), 1U);
        // The host of the written form: after the user information, before the port or path.
        std::string_view authority = started[0];
        authority.remove_prefix(authority.find("://") + 3);
        authority = authority.substr(0, authority.find('/'));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority.remove_prefix(at + 1);
        const std::string_view host =
            authority.substr(0, authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':'));
        EXPECT_EQ(host, c.host);
        EXPECT_TRUE(found);
    }
}

// ---- The desktop launcher, with a stand-in "xdg-open" on PATH ---------------------------------------------

class DesktopLauncherTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-open-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        if (const char* path = std::getenv("PATH")) old_path_ = path;
    }
    void TearDown() override {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
    std::optional<std::string> old_path_;
};

TEST_F(DesktopLauncherTest, StartsTheHandlerWithTheUrlAsItsOnlyArgumentAndNoShell) {
    const fs::path bin = dir_ / "bin";
    fs::create_directory(bin);
    const fs::path record = dir_ / "argv.txt";
    {
        std::ofstream script(bin / "xdg-open");
        script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" \"$(umask)\" > '" << record.string()
               << ".part'\nmv '" << record.string() << ".part' '" << record.string() << "'\n";
    }
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

    // The program runs owner-only; the browser it starts gets the user's umask back.
    ::umask(022);
    kelvo_desktop::startup::restrict_file_modes();
    ASSERT_EQ(kelvo_desktop::startup::user_umask(), 022u);

    const fs::path before = fs::current_path();
    fs::current_path(dir_);  // a shell would create "x" here
    kelvo_desktop::set_url_launcher(nullptr);
    auto opened = kelvo_desktop::open_external_url_cmd(
        kNoContext, {{"url", "https://example.com/$(touch x);`touch y`'"}});
    fs::current_path(before);
    ASSERT_EQ(opened, nlohmann::json(nullptr));

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(record) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "1\nhttps://example.com/$(touch%20x);%60touch%20y%60'\n0022\n");
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_FALSE(fs::exists(dir_ / "y"));
}

TEST_F(DesktopLauncherTest, NoHandlerToStartIsTheOpenersError) {
    ::setenv("PATH", dir_.c_str(), 1);  // no xdg-open here
    auto opened = kelvo_desktop::launch_with_desktop_handler("https://example.com/");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "Failed to start xdg-open: No such file or directory");
    kelvo_desktop::set_url_launcher(nullptr);
    auto cmd = kelvo_desktop::open_external_url_cmd(kNoContext, {{"url", "https://example.com/"}});
    ASSERT_FALSE(cmd);
    EXPECT_EQ(cmd.error(), opened.error());
}

// ---- One-time codes ----------------------------------------------------------------------------

class TotpCommandTest : public ::testing::Test {
   protected:
    void TearDown() override { kelvo_core::time::set_clock_for_testing(nullptr); }
    static void at(std::int64_t secs, std::uint32_t nanos = 0) {
        kelvo_core::time::set_clock_for_testing([=] { return kelvo_core::time::UtcInstant{secs, nanos}; });
    }
};

// RFC 6238 appendix B (SHA-1 key "12345678901234567890"), last six digits.
TEST_F(TotpCommandTest, CodesOfThePublishedVectorsWithTheirRemainingSeconds) {
    const std::string secret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    struct Case {
        std::int64_t secs;
        std::uint32_t nanos;
        const char* code;
        std::uint64_t remaining;
    };
    const Case cases[] = {
        {59, 0, "287082", 1},
        {1111111109, 0, "081804", 1},
        {1111111111, 0, "050471", 29},
        {1234567890, 999999999, "005924", 30},  // fractions dropped, leading zeros kept
        {2000000000, 0, "279037", 10},
    };
    for (const Case& c : cases) {
        at(c.secs, c.nanos);
        auto r = kelvo_desktop::generate_totp_code_cmd(kNoContext, {{"secret", secret}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->dump(), nlohmann::json::parse(std::string("{\"code\":\"") + c.code +
                                                   "\",\"period\":30,\"seconds_remaining\":" +
                                                   std::to_string(c.remaining) + "}")
                                 .dump())
            << c.secs;
    }
    // The answer the page receives, byte for byte: the keys in this order.
    at(1111111111);
    const kelvo_desktop::dispatch::AppContext app{};
    EXPECT_EQ(kelvo_desktop::dispatch::invoke_command(app, "main", "generate_totp_code_cmd",
                                                      std::string_view("{\"secret\":\"" + secret + "\"}")),
              std::string(R"({"code":"050471","period":30,"seconds_remaining":29})"));

    // Written as users paste it: lower case, groups with blanks and hyphens.
    at(59);
    auto grouped = kelvo_desktop::generate_totp_code_cmd(
        kNoContext, {{"secret", "gezd gnbv-gy3t qojq gezd-gnbvgy3tqojq"}});
    ASSERT_TRUE(grouped);
    EXPECT_EQ((*grouped)["code"], "287082");
}

TEST_F(TotpCommandTest, BadSecretsClockBeforeTheEpochAndMissingArgument) {
    at(59);
    for (const char* bad : {"", "!!!!", "18181818"}) {
        auto r = kelvo_desktop::generate_totp_code_cmd(kNoContext, {{"secret", bad}});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "Invalid TOTP secret");
    }
    at(-1, 500000000);
    auto r = kelvo_desktop::generate_totp_code_cmd(kNoContext, {{"secret", "GEZDGNBVGY3TQOJQ"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kelvo_desktop::kErrClockInvalid);
    auto missing = kelvo_desktop::generate_totp_code_cmd(kNoContext, {{"secret", nullptr}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("invalid args `secret` for command `generate_totp_code_cmd`: "));
}

// ---- Default vault path ------------------------------------------------------------------------------

TEST(DefaultVaultPath, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    const char* old = std::getenv("KELVOVAULT_TEST_DATA_DIR");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("KELVOVAULT_TEST_DATA_DIR", "/tmp/caf\xE9-\xF0\x9F\x94-ok\xC3\xA9", 1);
    auto first = kelvo_desktop::get_default_vault_path_cmd(kNoContext, nlohmann::json::object());
    auto second = kelvo_desktop::get_default_vault_path_cmd(kNoContext, nlohmann::json::object());
    if (saved)
        ::setenv("KELVOVAULT_TEST_DATA_DIR", saved->c_str(), 1);
    else
        ::unsetenv("KELVOVAULT_TEST_DATA_DIR");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->is_string());
    const std::string text = first->get<std::string>();
    EXPECT_TRUE(text.starts_with("/tmp/caf\xEF\xBF\xBD-\xEF\xBF\xBD-ok\xC3\xA9/")) << text;
    EXPECT_TRUE(kelvo_core::text::is_valid_utf8(text));
    EXPECT_EQ(*first, *second);
}

TEST(Utf8Lossy, EachMaximalBadSubsequenceIsOneReplacement) {
    const std::string R = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xF0\x9F\x94\x91", "\xC3\xA9\xF0\x9F\x94\x91"},
        {"a\xFF"
         "b",
         "a" + R + "b"},
        {"\xF0\x9F\x94", R},  // truncated four-byte sequence
        {"\xF0\x9F\x94x", R + "x"},
        {"\xE0\x80", R + R},          // overlong start
        {"\xED\xA0\x80", R + R + R},  // surrogate
        {"\xC0\xAF", R + R},
        {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
        {"\x80\x80", R + R},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(kelvo_desktop::utf8_lossy(in), out);
}

// ---- Password generator command -------------------------------------------------------------------

nlohmann::json password_args(nlohmann::json length, bool upper, bool lower, bool num, bool sym,
                             nlohmann::json min_sym) {
    return {{"length", std::move(length)}, {"upper", upper}, {"lower", lower}, {"num", num}, {"sym", sym},
            {"minSym", std::move(min_sym)}};
}

TEST(GeneratePasswordCmd, PassesTheOptionsThroughAndAnswersTheGeneratorsTexts) {
    using kelvo_desktop::password_gen::generate_password_cmd;
    struct Case {
        nlohmann::json args;
        const char* error;
    };
    const Case errors[] = {
        {password_args(3, true, true, true, true, 0), "Password length must be between 4 and 128 characters"},
        {password_args(129, true, true, true, true, 0),
         "Password length must be between 4 and 128 characters"},
        {password_args(16, false, false, false, false, 0), "At least one character class must be enabled"},
        {password_args(4, true, true, false, true, 3),
         "Password length is too short for the selected options"},
    };
    for (const Case& c : errors) {
        auto r = generate_password_cmd(kNoContext, c.args);
        ASSERT_FALSE(r) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
    }

    auto symbols = generate_password_cmd(kNoContext, password_args(12, false, false, false, true, 5));
    ASSERT_TRUE(symbols && symbols->is_string());
    EXPECT_EQ(symbols->get<std::string>().size(), 12u);
    auto digits = generate_password_cmd(kNoContext, password_args(128, false, false, true, false, 0));
    ASSERT_TRUE(digits && digits->is_string());
    const std::string d = digits->get<std::string>();
    EXPECT_EQ(d.size(), 128u);
    EXPECT_EQ(d.find_first_not_of("0123456789"), std::string::npos) << d;
}

TEST(GeneratePasswordCmd, ArgumentsOfTheWrongKindAreArgumentErrors) {
    using kelvo_desktop::password_gen::generate_password_cmd;
    const std::pair<nlohmann::json, const char*> cases[] = {
        {password_args(-1, true, true, true, true, 0), "length"},
        {password_args(16.5, true, true, true, true, 0), "length"},
        {password_args("16", true, true, true, true, 0), "length"},
        {password_args(16, true, true, true, true, -2), "minSym"},
        {password_args(16, true, true, true, true, nullptr), "minSym"},
        {{{"length", 16}, {"upper", true}, {"lower", true}, {"num", true}, {"sym", "yes"}, {"minSym", 0}},
         "sym"},
        {{{"length", 16}, {"lower", true}, {"num", true}, {"sym", true}, {"minSym", 0}}, "upper"},
    };
    for (const auto& [args, key] : cases) {
        auto r = generate_password_cmd(kNoContext, args);
        ASSERT_FALSE(r) << args.dump();
        EXPECT_TRUE(r.error().starts_with(std::string("invalid args `") + key +
                                          "` for command `generate_password_cmd`: "))
            << r.error();
    }
}

}  // namespace
