// The cloud client's parts that need no service: construction, the URL rules,
// status and error texts, the authentication-failure test, the exact request
// bodies, reply reading, and failures that must happen before any I/O.
// (The client against the development service is tested under cloud/tests.)

#include "kelvo_core/api.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kelvo_core::api;
namespace json = kelvo_core::json;

namespace {

// Nothing listens on port 1: a request that gets that far fails at once.
constexpr std::string_view kDeadUrl = "http://127.0.0.1:1";

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr shortens the count when the text is shorter than the prefix, so a short text compares
    // unequal instead of reading past its end.
    return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

TEST(ApiClient, ConstructionRewritesOnlyTheRetiredAddress) {
    const std::string retired(kRetiredServerAddress);
    struct Case {
        std::string given;
        std::string expected;
    };
    // Trailing slashes are ignored when looking for the retired address, and however many there
    // are, the replacement has none. A path after the address prevents the rewrite. Other
    // addresses are kept character for character, including their case and their final slash.
    const Case cases[] = {
        {retired, std::string(kCurrentServerAddress)},
        {retired + "/", std::string(kCurrentServerAddress)},
        {retired + "///", std::string(kCurrentServerAddress)},
        {"HTTPS://SYNC.KELVOVAULT.COM", "HTTPS://SYNC.KELVOVAULT.COM"},
        {retired + "/api", retired + "/api"},
        {"https://example.org/", "https://example.org/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto client = ApiClient::new_(c.given);
        EXPECT_EQ(client.base_url(), c.expected) << c.given;
        // A new client holds neither token, which the guard tests rely on.
        EXPECT_FALSE(client.token().has_value());
        EXPECT_FALSE(client.refresh_token().has_value());
    }
}

TEST(ApiClient, StatusTexts) {
    EXPECT_EQ(status_text(409), "409 Conflict");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    // A code without a known reason phrase still keeps its number, so the text stays useful.
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_failure("List devices", 404), "List devices failed (404 Not Found)");
    EXPECT_EQ(status_failure_with_body("Registration", 409, "{\"error\":\"x\"}"),
              "Registration failed (409 Conflict): {\"error\":\"x\"}");
    EXPECT_EQ(status_failure_with_body("Login start", 502, ""), "Login start failed (502 Bad Gateway): ");
    // A body from outside is quoted in part, never cutting a character in two.
    const std::string fits(kMaxQuotedBodyBytes, 'b');
    // A body of exactly the limit is quoted whole and gets no dots; the limit itself is still
    // allowed.
    EXPECT_EQ(status_failure_with_body("Share", 500, fits),
              "Share failed (500 Internal Server Error): " + fits);
    // The euro sign takes three bytes and starts at the last byte within the limit. Only one of
    // its bytes would fit, so the whole character is left out and the quote ends after the limit
    // minus one letters, followed by dots.
    const std::string body =
        std::string(kMaxQuotedBodyBytes - 1, 'b') + "\xE2\x82\xAC" + std::string(1 << 20, 'z');
    EXPECT_EQ(
        status_failure_with_body("Share", 500, body),
        "Share failed (500 Internal Server Error): " + std::string(kMaxQuotedBodyBytes - 1, 'b') + "...");
}

TEST(ApiClient, AuthenticationFailureIsRecognisedByItsText) {
    struct Case {
        std::string text;
        bool auth;
    };
    // The test looks for parts of the text without regard to case. "401" counts wherever it
    // stands, so revision 14015 matches as well, while two spaces in "invalid  token" prevent a
    // match. The literal with the KELVIN SIGN is split because a hex escape takes in every hex
    // digit that follows: the E of "EN" would otherwise become part of it.
    const Case cases[] = {
        {"Token refresh failed (401 Unauthorized)", true},
        {"something UNAUTHORIZED happened", true},
        {"server said: INVALID TOKEN", true},
        {"INVALID TO\xE2\x84\xAA"
         "EN",
         true},  // KELVIN SIGN lower-cases to "k"
        {"Sync conflict at revision 14015: download, merge, and retry", true},
        {"List devices failed (403 Forbidden)", false},
        {"Network error: Connection refused", false},
        {"invalid  token", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // The result form and the plain text form must agree on every case.
        EXPECT_EQ(is_auth_error(std::expected<int, std::string>(std::unexpected(c.text))), c.auth) << c.text;
        EXPECT_EQ(is_auth_error_text(c.text), c.auth) << c.text;
    }
    // A successful result is never an authentication failure, even when its value happens to be
    // 401. The line below checks the same for a result without a value.
    EXPECT_FALSE(is_auth_error(std::expected<int, std::string>(401)));
    EXPECT_FALSE(is_auth_error(std::expected<void, std::string>()));
}

TEST(ApiClient, UrlRules) {
    const std::string_view allowed[] = {
        "https://api.example.com/api/x",
        "https://127.0.0.1:8443",
        "http://127.0.0.1:8080/api",
        "http://127.9.8.7/",
        "http://localhost:1/",
        "http://LOCALHOST:1/",
        "http://[::1]:9000/",
    };
    for (auto url : allowed) EXPECT_TRUE(check_url_allowed(url).has_value()) << url;

    const std::string_view refused[] = {
        "http://example.com/",
        "http://10.0.0.1/",
        "http://127.0.0.1.example.com/",
        "http://localhost.example.com/",
        "http://[::2]/",
        "ftp://127.0.0.1/",
        "file:///etc/passwd",
        "gopher://127.0.0.1/",
        "",
        "/api/auth/capabilities",
        "http://",
    };
    for (auto url : refused) EXPECT_FALSE(check_url_allowed(url).has_value()) << url;
    EXPECT_EQ(check_url_allowed("http://example.com/").error(),
              "plain http is allowed only for loopback hosts; use https");
}

TEST(ApiClient, RequestBodiesAreCompactInDeclaredOrder) {
    // The space after the address and the quotes in the device name are deliberate: the e-mail
    // must be written unchanged, and the quotes must be escaped.
    LoginStartRequest start{"Alice@Example.com ", "QQ==", "dev-1", "My \"laptop\"",
                            std::vector<std::uint32_t>{2, 1}};
    EXPECT_EQ(json::to_text(start),
              R"({"email":"Alice@Example.com ","client_public_a":"QQ==","device_id":"dev-1",)"
              R"("device_name":"My \"laptop\"","client_srp_versions":[2,1]})");
    start.client_srp_versions.reset();
    // Cutting at the last comma isolates the final key. This works only while the list is null,
    // since a list such as [2,1] has a comma of its own. An unset value is written as null, not
    // left out.
    EXPECT_EQ(json::to_text(start).substr(json::to_text(start).rfind(',')),
              R"(,"client_srp_versions":null})");

    LoginFinishRequest finish{"sid", "M1==", std::nullopt};
    EXPECT_EQ(json::to_text(finish), R"({"session_id":"sid","client_proof_m1":"M1==","srp_upgrade":null})");
    // Once set, the upgrade is written as a nested object in place of the null.
    finish.srp_upgrade = SrpUpgradeRequest{"c2FsdA==", "dg==", 2};
    EXPECT_EQ(json::to_text(finish), R"({"session_id":"sid","client_proof_m1":"M1==","srp_upgrade":)"
                                     R"({"srp_salt":"c2FsdA==","srp_verifier":"dg==","srp_version":2}})");

    // The secret type is written as an ordinary JSON string, so the body carries the real token.
    EXPECT_EQ(json::to_text(RefreshRequest{kelvo_core::secret::SecretString("r-1")}),
              R"({"refresh_token":"r-1"})");

    // The values are given by position, so this line depends on the order of the record's fields.
    // Each value is different, which makes two swapped strings show up in the text below.
    RegisterRequest reg{"e", "id", "ms", {65536, 3, 4}, "ss", "sv", 2, "wak", "wn", "did", "dn"};
    EXPECT_EQ(
        json::to_text(reg),
        R"({"email":"e","account_id":"id","muk_salt":"ms","kdf_params":{"m_cost":65536,"t_cost":3,"p_cost":4},)"
        R"("srp_salt":"ss","srp_verifier":"sv","srp_version":2,"wrapped_account_key":"wak","wrap_nonce":"wn",)"
        R"("device_id":"did","device_name":"dn"})");
}

TEST(ApiClient, ReplyRecordsAreReadByTheirRules) {
    // Every required key of the reply but not "srp_version", so that the cases can leave it out or
    // add it. The outer braces are missing for the same reason.
    const std::string start_keys =
        R"("session_id":"s","server_public_b":"Qg==","srp_salt":"c2E=","account_id":"a","muk_salt":"m",)"
        R"("kdf_params":{"m_cost":1,"t_cost":2,"p_cost":3},"wrapped_account_key":"w","wrap_nonce":"n")";

    // White space around the object is accepted, and an unknown key is skipped even when it
    // appears twice with different types.
    auto start = json::from_text<LoginStartResponse>(" {" + start_keys + R"(,"extra":[1],"extra":{}} )");
    ASSERT_TRUE(start.has_value()) << start.error();
    // A reply that does not name the version is read as version 1.
    EXPECT_EQ(start->srp_version, 1u);
    EXPECT_EQ(start->kdf_params, (kelvo_core::models::KdfParams{1, 2, 3}));

    struct Case {
        std::string name;
        std::string text;
        std::string error_start;
    };
    // A version may be left out but not be null, and a known key may appear only once. This record
    // has no positional form, unlike the inbox page or the attachment replies, so an array is
    // refused by its type.
    const Case cases[] = {
        {"null version", "{" + start_keys + R"(,"srp_version":null})", "invalid type: null, expected u32"},
        {"duplicate key", "{" + start_keys + R"(,"session_id":"t"})", "duplicate field `session_id`"},
        {"missing key", R"({"session_id":"s"})", "missing field `server_public_b`"},
        {"array form", "[]", "invalid type: sequence, expected struct LoginStartResponse"},
        {"trailing data", "{" + start_keys + "} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto r = json::from_text<LoginStartResponse>(c.text);
        ASSERT_FALSE(r.has_value()) << c.name;
        // Only the start is compared, which leaves the reader free to add details such as a
        // position after it.
        EXPECT_TRUE(starts_with(r.error(), c.error_start)) << c.name << ": " << r.error();
    }

    auto finish =
        json::from_text<LoginFinishResponse>(R"({"token":"t","refresh_token":null,"server_proof_m2":"m"})");
    ASSERT_TRUE(finish.has_value()) << finish.error();
    EXPECT_FALSE(finish->refresh_token.has_value());
    // The reply has neither of these two keys: a missing "vault_provisioned" reads as true and a
    // missing version as 1.
    EXPECT_TRUE(finish->vault_provisioned);
    EXPECT_EQ(finish->srp_version, 1u);

    // In a login reply the refresh token may be null, but a refresh reply must bring a new one as
    // a string.
    auto refresh = json::from_text<RefreshResponse>(R"({"token":"t","refresh_token":null})");
    ASSERT_FALSE(refresh.has_value());
    EXPECT_TRUE(starts_with(refresh.error(), "invalid type: null, expected a string")) << refresh.error();

    auto caps = json::from_text<SrpCapabilitiesResponse>(R"({"srp_versions":[2,1],"other":true})");
    ASSERT_TRUE(caps.has_value());
    // The service's order is kept; the versions are not sorted.
    EXPECT_EQ(caps->srp_versions, (std::vector<std::uint32_t>{2, 1}));
}

TEST(ApiClient, FailuresBeforeAnyRequest) {
    // Bearer guard first, whatever the URL.
    for (std::string_view base : {kDeadUrl, std::string_view(""), std::string_view("ftp://x")}) {
        // Two of the addresses would be refused by the URL rules. All three give the same guard
        // error, which shows that the token is checked before the address.
        auto client = ApiClient::new_(base);
        auto r = client.send(HttpMethod::Get, "/api/vault", true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), kNotAuthenticated) << base;
    }
    // No refresh token: nothing is sent.
    auto client = ApiClient::new_(kDeadUrl);
    auto refresh = client.refresh_access_token();
    ASSERT_FALSE(refresh.has_value());
    // The missing token has its own text, so a caller can tell it from a refresh that was tried
    // and failed.
    EXPECT_EQ(refresh.error(), kNoRefreshToken);

    // Refused URLs fail as network errors without a connection attempt.
    auto plain = ApiClient::new_("http://example.com");
    // A default-made request is enough, because the address is refused whatever the body holds.
    auto start = plain.login_start({});
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error(), "Network error: plain http is allowed only for loopback hosts; use https");
    auto empty = ApiClient::new_("");
    auto no_url = empty.login_start({});
    ASSERT_FALSE(no_url.has_value());
    // Only the prefix is fixed here, since the rest depends on how the URL rules describe an
    // address they cannot use.
    EXPECT_TRUE(starts_with(no_url.error(), "Network error: ")) << no_url.error();
}

TEST(ApiClient, TransportFailuresKeepTheirPrefixes) {
    auto client = ApiClient::new_(kDeadUrl);
    auto start = client.login_start({});
    ASSERT_FALSE(start.has_value());
    EXPECT_TRUE(starts_with(start.error(), "Network error: ")) << start.error();
    auto reg = client.register_({});
    ASSERT_FALSE(reg.has_value());
    // Registration reports a failed connection under a prefix constant of its own, so callers that
    // match on the text have to know both.
    EXPECT_TRUE(starts_with(reg.error(), kCapabilityNetworkErrorPrefix)) << reg.error();
    // An empty access token passes the guard and is sent.
    client.set_token("");
    // The guard asks whether a token is set, not whether it has characters. The network error
    // proves that the call got past it.
    auto bearer = client.send(HttpMethod::Get, "/api/x", true);
    ASSERT_FALSE(bearer.has_value());
    EXPECT_TRUE(starts_with(bearer.error(), "Network error: ")) << bearer.error();
}

// The wrapper runs the operation and, after an authentication failure, tries to refresh the access
// token before running it again. With no service the refresh cannot succeed, so these cases cover
// every way out that leaves the operation run just once.
TEST(ApiClient, RetryWrapperWithoutAService) {
    int runs = 0;
    int callbacks = 0;
    ApiClient::TokenCallback on_refreshed = [&](std::string_view, std::optional<std::string_view>) {
        ++callbacks;
    };
    // The text contains 401, so the wrapper takes it for an authentication failure and considers a
    // refresh. The counter shows how often it called back.
    auto failing = [&](ApiClient&) -> std::expected<int, std::string> {
        ++runs;
        return std::unexpected(std::string("Thing failed (401 Unauthorized)"));
    };

    // No refresh token: the first error, once.
    auto client = ApiClient::new_(kDeadUrl);
    auto r = client.call_with_retry(on_refreshed, failing);
    EXPECT_EQ(r.error(), "Thing failed (401 Unauthorized)");
    EXPECT_EQ(runs, 1);

    // The refresh fails: its own text, no callback, no second run.
    runs = 0;
    // With a refresh token set, the same failure now leads to a real refresh attempt, which ends
    // at the dead address. The caller then sees the refresh's error in place of the 401.
    client.set_refresh_token("r");
    r = client.call_with_retry(on_refreshed, failing);
    EXPECT_TRUE(starts_with(r.error(), "Network error: ")) << r.error();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(callbacks, 0);
    // A failed refresh must not clear the token, or a short network outage would leave nothing to
    // refresh with later.
    EXPECT_EQ(client.refresh_token()->view(), "r");

    // Not an authentication failure, or a value: returned as it is.
    runs = 0;
    // The refresh token is still set, so it is the error text alone that keeps the wrapper from
    // refreshing.
    auto other = client.call_with_retry(on_refreshed, [&](ApiClient&) -> std::expected<int, std::string> {
        ++runs;
        return std::unexpected(std::string("List devices failed (403 Forbidden)"));
    });
    EXPECT_EQ(other.error(), "List devices failed (403 Forbidden)");
    auto value = client.call_with_retry(on_refreshed, [&](ApiClient&) -> std::expected<int, std::string> {
        ++runs;
        return 7;
    });
    EXPECT_EQ(value.value(), 7);
    // Two wrapped calls with one run each; a repeat of either would make it three.
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(callbacks, 0);
}
