// The development service in-process (real HTTP on loopback): what it answers
// to bad requests, its bearer and token rules, its storage, and a bounded
// load of concurrent sign-ins.

#include "kelvo_cloud/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/time.hpp"
#include "test_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_cloud::RunningService;
using kelvo_cloud::ServiceConfig;
using kelvo_core::api::ApiClient;
namespace srp6a = kelvo_core::srp_auth::srp6a;

namespace {

// An account driven through the generic SRP core with a chosen password text,
// so that no Argon2id run is needed whatever version the service records.
struct RawAccount {
    // Becomes the SRP identity through srp_identity, so the verifier and the client proof both
    // depend on it.
    std::string email;
    // Goes into private_key_x exactly as it stands. A test that changes it gets a different
    // verifier and a different proof.
    std::string password_text;
    // Raw bytes here, Base64 on the wire. raw_start does not read this field; it takes the salt
    // from the service's reply.
    std::vector<std::uint8_t> salt;
};

// The password text follows from the tag alone, while the 16 salt bytes are random, so two
// accounts made with the same tag share a text but not a verifier.
RawAccount raw_account(std::string_view tag) {
    RawAccount a{new_account(tag).email, "password-text-" + std::string(tag), std::vector<std::uint8_t>(16)};
    crypto::random_bytes(a.salt);
    return a;
}

// The password text is a parameter of its own so that a test can build a verifier for a text that
// the account does not have. The result is the Base64 form of the group generator raised to x,
// where x comes from the salt, the identity and the text. It must use the same group as raw_start,
// or no proof would ever match.
std::string raw_verifier(const RawAccount& a, std::string_view password_text) {
    const auto& g = srp6a::rfc5054_2048_sha256();
    auto x = srp6a::private_key_x(g, a.salt, srp::srp_identity(a.email), password_text);
    return crypto::base64_encode(srp6a::verifier(g, x.span()).value());
}

// Builds a request that the service accepts, which the validation tests then spoil one part at a
// time. The account id is new on each call. The version is only a label here: the verifier is
// computed in the same way for 1 and 2, which is what lets a version-2 account sign in without a
// key derivation run.
api::RegisterRequest raw_register_request(const RawAccount& a, std::uint32_t version) {
    api::RegisterRequest r;
    r.email = a.email;
    r.account_id = kelvo_core::ids::new_uuid_v4();
    r.muk_salt = "AAAAAAAAAAAAAAAAAAAAAA==";
    r.kdf_params = {65536, 3, 4};
    r.srp_salt = crypto::base64_encode(a.salt);
    r.srp_verifier = raw_verifier(a, a.password_text);
    r.srp_version = version;
    r.wrapped_account_key = std::string(64, 'A');
    r.wrap_nonce = "AAAAAAAAAAAAAAAA";
    r.device_id = "device-raw";
    r.device_name = "Raw device";
    return r;
}

// What a sign-in carries from its start to its finish. Keeping the two steps apart lets a test
// send a wrong proof first, or send the same finish twice.
struct RawStart {
    api::LoginStartResponse start;
    std::string m1_b64;
    // What the service must answer if it holds the verifier that fits the password text. It stays
    // on the client side and is compared in raw_sign_in.
    std::vector<std::uint8_t> expected_m2;
};

// Plays the client's half of SRP: sends A, reads B and the salt, then derives the session key, the
// proof M1 to send and the proof M2 to expect. A wrong password text does not fail here. It merely
// gives an M1 that the service refuses at the finish.
std::expected<RawStart, std::string> raw_start(ApiClient& client, const RawAccount& a,
                                               std::string_view password_text) {
    const auto& g = srp6a::rfc5054_2048_sha256();
    // A fresh secret for each attempt. The same bytes must feed client_public and
    // client_premaster, since the service computes its side from the A made here.
    kelvo_core::secret::SecretBytes secret(32);
    crypto::random_bytes(secret.span());
    auto a_pub = srp6a::client_public(g, secret.span());
    if (!a_pub) return std::unexpected(a_pub.error());
    auto start =
        client.login_start({a.email, crypto::base64_encode(*a_pub), "device-raw", "Raw", std::nullopt});
    if (!start) return std::unexpected(start.error());
    auto b_pub = crypto::base64_decode(start->server_public_b);
    auto salt = crypto::base64_decode(start->srp_salt);
    if (!b_pub || !salt) return std::unexpected(std::string("undecodable start reply"));
    const std::string identity = srp::srp_identity(a.email);
    // Uses the salt of the reply, not a.salt. After an upgrade the service sends the new salt, so
    // an outdated account fails by its password text even though the salt is current.
    auto x = srp6a::private_key_x(g, *salt, identity, password_text);
    auto s =
        srp6a::client_premaster(g, secret.span(), *b_pub, x.span(), srp6a::scrambler_u(g, *a_pub, *b_pub));
    if (!s) return std::unexpected(s.error());
    auto k = srp6a::session_key(g, s->span());
    auto m1 = srp6a::client_proof_m1(g, identity, *salt, *a_pub, *b_pub, k.span());
    // The reply can be moved away because B and the salt were already decoded into locals, and the
    // proofs read only those.
    return RawStart{std::move(*start), crypto::base64_encode(m1),
                    srp6a::server_proof_m2(g, *a_pub, m1, k.span())};
}

// A complete sign-in, with an optional verifier upgrade carried in the finish request. Success
// means that both sides proved themselves: the service accepted M1, and its M2 equals the one
// computed here.
std::expected<api::LoginFinishResponse, std::string> raw_sign_in(
    ApiClient& client, const RawAccount& a, std::optional<api::SrpUpgradeRequest> upgrade = std::nullopt) {
    auto started = raw_start(client, a, a.password_text);
    if (!started) return std::unexpected(started.error());
    auto finish = client.login_finish({started->start.session_id, started->m1_b64, std::move(upgrade)});
    // Passes the client's own error on unchanged, because tests compare its text.
    if (!finish) return finish;
    // A service that answered 200 without knowing the verifier could not produce this value, so a
    // mismatch turns the sign-in into a failure.
    if (crypto::base64_encode(started->expected_m2) != finish->server_proof_m2) {
        return std::unexpected(std::string("server proof mismatch"));
    }
    return finish;
}

// A reply reduced to status and body. Status 0 means that no HTTP reply arrived at all.
struct Raw {
    int status = 0;
    std::string body;
};

// Goes around ApiClient so that a test can send broken bodies, odd methods and hand-made headers.
// GET and DELETE ignore the body argument, and a method name other than GET, DELETE or PUT is sent
// as POST.
Raw raw_request(int port, const std::string& method, const std::string& path, const std::string& body = "",
                const httplib::Headers& headers = {}) {
    httplib::Client http("127.0.0.1", port);
    httplib::Result res = method == "GET"      ? http.Get(path, headers)
                          : method == "DELETE" ? http.Delete(path, headers)
                          : method == "PUT"    ? http.Put(path, headers, body, "application/json")
                                               : http.Post(path, headers, body, "application/json");
    // A transport failure becomes status 0, so the caller's status check fails with a readable
    // message instead of reading an empty result.
    if (!res) return {};
    return {res->status, res->body};
}

// Gives each test a running service with the default configuration. A test that needs other
// settings calls start again, which replaces that service.
class CloudService : public ::testing::Test {
   protected:
    void SetUp() override { start({}); }
    // The replaced clock is shared by the whole process, so a time jump left in place would reach
    // the tests that run afterwards.
    void TearDown() override { kelvo_core::time::set_clock_for_testing(nullptr); }

    // Test hooks are forced on whatever the caller passes, because whoami and the fault injection
    // depend on them. The function returns void because ASSERT_TRUE needs that.
    void start(ServiceConfig config) {
        config.test_hooks = true;
        // The old service goes before the new one starts, so two services never hold the same
        // database file at once.
        running_.reset();
        auto r = RunningService::start(config);
        ASSERT_TRUE(r.has_value()) << r.error();
        running_ = std::move(*r);
    }
    int port() const { return running_->port(); }
    std::string url() const { return running_->base_url(); }

    // Registers a new account and returns what is needed to sign in to it. It returns a value, so
    // it can only use EXPECT: a failed registration is recorded and the test runs on.
    RawAccount registered(std::string_view tag, std::uint32_t version = 1) {
        RawAccount a = raw_account(tag);
        auto client = ApiClient::new_(url());
        auto r = client.register_(raw_register_request(a, version));
        EXPECT_TRUE(r.has_value()) << r.error();
        return a;
    }

    // Empty after a reset, and port() and url() dereference it, so neither may be called between a
    // reset and the next start.
    std::unique_ptr<RunningService> running_;
};

}  // namespace

// Sends a table of bad requests to one service and expects the given status plus a JSON object
// with an "error" key for each. The sign-in at the end shows that the account registered before
// them still works.
TEST_F(CloudService, BadRequestsGetClientErrorsAndTheServiceKeepsRunning) {
    const RawAccount account = registered("bad");
    // 70 * 1024 is 71680 characters, which takes the login body over the default size limit.
    const std::string big(70 * 1024, 'x');
    // All other fields are well formed and the account exists, so A is the one thing to refuse.
    // With A = 0 the SRP premaster would be zero whatever the password is, so the protocol
    // requires the server to stop here.
    const std::string zero_a =
        R"({"email":")" + account.email +
        R"(","client_public_a":"AA==","device_id":"d","device_name":"n","client_srp_versions":null})";
    struct Case {
        std::string name;
        std::string method;
        std::string path;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"malformed JSON", "POST", "/api/auth/login/start", "{\"email\":", 400},
        {"not an object", "POST", "/api/auth/login/start", "[1,2", 400},
        {"missing fields", "POST", "/api/auth/login/start", R"({"email":"a@b.c"})", 400},
        {"wrong type", "POST", "/api/auth/refresh", R"({"refresh_token":5})", 400},
        {"trailing data", "POST", "/api/auth/refresh", R"({"refresh_token":"x"} x)", 400},
        {"empty body", "POST", "/api/auth/register", "", 400},
        {"A = 0", "POST", "/api/auth/login/start", zero_a, 400},
        {"oversized body", "POST", "/api/auth/login/start", "{\"email\":\"" + big + "\"}", 413},
        {"unknown route", "GET", "/api/nothing/here", "", 404},
        {"unknown method", "PUT", "/api/auth/login/start", "{}", 404},
        {"unknown session", "POST", "/api/auth/login/finish",
         R"({"session_id":"nope","client_proof_m1":"AA==","srp_upgrade":null})", 401},
        {"unknown refresh token", "POST", "/api/auth/refresh", R"({"refresh_token":"nope"})", 401},
        {"no bearer", "GET", "/api/test/whoami", "", 401},
    };
    for (const auto& c : cases) {
        const Raw r = raw_request(port(), c.method, c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        // With exceptions turned off, a body that is not JSON parses to a discarded value.
        // is_object is then false and the case fails by name instead of throwing.
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        EXPECT_TRUE(body.is_object() && body.contains("error")) << c.name << ": " << r.body;
    }
    // The request body's string contents never come back in an error.
    const Raw echoed =
        raw_request(port(), "POST", "/api/auth/refresh", R"({"refresh_token":"secret-value",})");
    // The trailing comma breaks the JSON just after the token was read, where a parser message
    // that quotes its input would be likely to repeat it.
    EXPECT_EQ(echoed.status, 400);
    EXPECT_EQ(echoed.body.find("secret-value"), std::string::npos) << echoed.body;

    const Raw caps = raw_request(port(), "GET", "/api/auth/capabilities");
    EXPECT_EQ(caps.status, 200);
    // Compared byte for byte, so the order of the versions, 2 before 1, is part of the
    // expectation.
    EXPECT_EQ(caps.body, R"({"srp_versions":[2,1]})");
    auto client = ApiClient::new_(url());
    EXPECT_TRUE(raw_sign_in(client, account).has_value());
}

// The 4096 spaces are four times the limit of 1024 and are not valid JSON either. The answer 413
// rather than 400 shows that size is judged before content.
TEST_F(CloudService, BodiesOverTheServiceLimitAreRefusedUnread) {
    ServiceConfig config;
    config.max_body_bytes = 1024;
    start(config);
    const Raw r = raw_request(port(), "POST", "/api/auth/register", std::string(4096, ' '));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(raw_request(port(), "GET", "/api/auth/capabilities").status, 200);
}

// Each case starts from a valid request and spoils one credential, so the error text shows which
// check refused it. A verifier of zero and one equal to N are the same value modulo N, and both
// must be refused.
TEST_F(CloudService, RegistrationValidatesTheCredentials) {
    struct Case {
        std::string name;
        std::function<void(api::RegisterRequest&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"version 3", [](auto& r) { r.srp_version = 3; }, "unsupported srp_version"},
        {"verifier not Base64", [](auto& r) { r.srp_verifier = "***"; }, "invalid srp_verifier"},
        {"verifier zero", [](auto& r) { r.srp_verifier = "AA=="; }, "invalid srp_verifier"},
        {"verifier equal to N",
         [](auto& r) { r.srp_verifier = crypto::base64_encode(srp6a::rfc5054_2048_sha256().n); },
         "invalid srp_verifier"},
        {"short version-2 salt",
         [](auto& r) {
             // The case is about the salt rule of version 2, so the version has to change together
             // with the salt.
             r.srp_version = 2;
             r.srp_salt = "AAAAAAAAAA==";
         },
         "invalid srp_salt"},
        {"blank email", [](auto& r) { r.email = " \t "; }, "invalid email"},
        {"empty account id", [](auto& r) { r.account_id.clear(); }, "invalid account_id"},
    };
    for (const auto& c : cases) {
        // A new account for each case keeps an address that is already registered from being the
        // reason for a refusal.
        auto request = raw_register_request(raw_account("val"), 1);
        c.change(request);
        auto r = ApiClient::new_(url()).register_(request);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), "Registration failed (400 Bad Request): {\"error\":\"" + c.error + "\"}")
            << c.name;
    }
    // A taken account id is a conflict, not an existing address.
    const RawAccount first = registered("id");
    auto request = raw_register_request(raw_account("id2"), 1);
    auto existing = ApiClient::new_(url());
    ASSERT_TRUE(raw_sign_in(existing, first).has_value());
    // registered() does not return the account id that its request drew, so the test signs in and
    // asks the service for it.
    auto who = whoami(existing);
    ASSERT_TRUE(who.has_value());
    // The request keeps its own new address, which leaves the account id as the only clash.
    request.account_id = *who;
    auto r = ApiClient::new_(url()).register_(request);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Registration failed (409 Conflict): {\"error\":\"account id is taken\"}");
}

// A login session ends with its first finish, whether the proof was right or wrong. Otherwise one
// start would allow many guesses, or a recorded finish could be replayed.
TEST_F(CloudService, LoginSessionsAreSingleUse) {
    const RawAccount account = registered("once");
    auto client = ApiClient::new_(url());
    // A wrong proof uses the attempt up: the right proof cannot follow it.
    auto started = raw_start(client, account, account.password_text);
    ASSERT_TRUE(started.has_value()) << started.error();
    // Thirty-two zero bytes have the length of a SHA-256 proof, so the refusal is about the value
    // and not the format.
    auto wrong = client.login_finish(
        {started->start.session_id, crypto::base64_encode(std::vector<std::uint8_t>(32)), {}});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "Login finish failed (401 Unauthorized): {\"error\":\"invalid credentials\"}");
    // This proof is correct for the session. The different error text shows that the session is
    // gone, not that the proof was compared and rejected.
    auto late = client.login_finish({started->start.session_id, started->m1_b64, {}});
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(),
              "Login finish failed (401 Unauthorized): {\"error\":\"unknown or expired login session\"}");
    EXPECT_FALSE(client.token().has_value());

    // A successful finish cannot be replayed either.
    auto again = raw_start(client, account, account.password_text);
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(client.login_finish({again->start.session_id, again->m1_b64, {}}).has_value());
    EXPECT_FALSE(client.login_finish({again->start.session_id, again->m1_b64, {}}).has_value());
}

TEST_F(CloudService, UpgradeIsStoredOnlyForVersionOneAccounts) {
    // Version 1 with an upgrade: the new verifier replaces the old one.
    RawAccount v1 = registered("up1", 1);
    // The same address with a new text and salt, standing for what a client would derive under
    // version 2.
    RawAccount after = v1;
    after.password_text = "the-version-2-text";
    after.salt.assign(16, 0x33);
    auto client = ApiClient::new_(url());
    // The proof is still made from the old text. The new salt and verifier travel in the same
    // finish request and apply from the next sign-in.
    auto upgraded = raw_sign_in(client, v1,
                                api::SrpUpgradeRequest{crypto::base64_encode(after.salt),
                                                       raw_verifier(after, after.password_text), 2});
    ASSERT_TRUE(upgraded.has_value()) << upgraded.error();
    EXPECT_EQ(upgraded->srp_version, 2u);
    // The service now sends the new salt and checks against the new verifier, so a proof from the
    // old text no longer fits.
    EXPECT_FALSE(raw_sign_in(client, v1).has_value());
    auto with_new = raw_sign_in(client, after);
    ASSERT_TRUE(with_new.has_value()) << with_new.error();
    EXPECT_EQ(with_new->srp_version, 2u);

    // A version-2 account does not take a new verifier through sign-in.
    RawAccount v2 = registered("up2", 2);
    // The proof itself is right here. A 400 instead of a 401 shows that the upgrade was refused
    // and not the credentials.
    auto refused = raw_sign_in(
        client, v2,
        api::SrpUpgradeRequest{crypto::base64_encode(after.salt), raw_verifier(v2, "another password"), 2});
    ASSERT_FALSE(refused.has_value());
    // rfind with position 0 tests for a prefix, so the rest of the message is left open.
    EXPECT_EQ(refused.error().rfind("Login finish failed (400 Bad Request)", 0), 0u) << refused.error();
    EXPECT_TRUE(raw_sign_in(client, v2).has_value());

    // A malformed upgrade issues no tokens and changes nothing.
    RawAccount v1b = registered("up3", 1);
    // The client used above already holds a token, so the check that none was issued needs a new
    // one.
    auto fresh = ApiClient::new_(url());
    auto bad = raw_sign_in(fresh, v1b, api::SrpUpgradeRequest{"AAAA", "AA==", 2});
    ASSERT_FALSE(bad.has_value());
    EXPECT_FALSE(fresh.token().has_value());
    auto still_v1 = raw_sign_in(fresh, v1b);
    ASSERT_TRUE(still_v1.has_value());
    EXPECT_EQ(still_v1->srp_version, 1u);
}

// The raw sign-ins elsewhere pass no version list and are served whatever the account's version
// is. Once a client does name its versions, the account's must be among them, and the refusal
// comes at the start, before any proof is made.
TEST_F(CloudService, ClientsNamingVersionsMustSupportTheAccounts) {
    const RawAccount v2 = registered("names", 2);
    auto client = ApiClient::new_(url());
    // A fixed secret is enough because this login never reaches its finish.
    auto a_pub = srp6a::client_public(srp6a::rfc5054_2048_sha256(), std::vector<std::uint8_t>(32, 7)).value();
    auto start =
        client.login_start({v2.email, crypto::base64_encode(a_pub), "d", "n", std::vector<std::uint32_t>{1}});
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error(),
              "Login start failed (400 Bad Request): {\"error\":\"client does not support SRP version 2\"}");
}

TEST_F(CloudService, NotAuthenticatedSendsNothing) {
    auto client = ApiClient::new_(url());
    // The service's own counter shows whether a request arrived, which the client's error text
    // alone could not prove.
    const auto before = running_->service().request_count();
    auto r = whoami(client);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Not authenticated");
    EXPECT_EQ(running_->service().request_count(), before);

    // An empty token passes the guard and is sent (and refused).
    client.set_token("");
    auto empty = whoami(client);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error(), "Who am I failed (401 Unauthorized)");
    EXPECT_EQ(running_->service().request_count(), before + 1);

    // The guard answers before the URL is even looked at.
    auto nowhere = ApiClient::new_("");
    // With no token the empty URL goes unnoticed. Once a token is set, the same call gets as far
    // as the network layer and fails there.
    EXPECT_EQ(whoami(nowhere).error(), "Not authenticated");
    nowhere.set_token("");
    EXPECT_EQ(whoami(nowhere).error().rfind("Network error: ", 0), 0u);
}

// Uses a full account instead of a raw one because srp_login derives its keys itself from the
// password and secret key. The fault changes srp_version to 3 in the start reply.
TEST_F(CloudService, UndefinedVersionInTheStartReplySendsNoFinish) {
    const Account account = new_account("v3");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"set_keys", {{"srp_version", 3}}}}));
    // Read after the registration and the arming, so the difference of one below is the login
    // start alone.
    const auto before = running_->service().request_count();
    auto client = ApiClient::new_(url());
    auto r = client.srp_login(account.email, account.password, account.secret_key, "d", "n");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Unsupported SRP KDF version: 3");
    EXPECT_EQ(running_->service().request_count(), before + 1);
}

// Checks the two lifetimes by moving the clock instead of waiting. This works because the service
// runs in the same process and reads the replaced clock.
TEST_F(CloudService, BearerTokensExpireAndRefreshTokensOutliveThem) {
    const RawAccount account = registered("ttl");
    auto client = ApiClient::new_(url());
    ASSERT_TRUE(raw_sign_in(client, account).has_value());
    ASSERT_TRUE(whoami(client).has_value());

    // Bearer checking: a token that is not the service's, a different scheme.
    const std::string token(client.token()->view());
    EXPECT_EQ(raw_request(port(), "GET", "/api/test/whoami", "", {{"Authorization", "Bearer " + token + "x"}})
                  .status,
              401);
    EXPECT_EQ(
        raw_request(port(), "GET", "/api/test/whoami", "", {{"Authorization", "Basic " + token}}).status,
        401);
    // The scheme name is matched without regard to case, as HTTP defines it, while the token must
    // match exactly.
    EXPECT_EQ(
        raw_request(port(), "GET", "/api/test/whoami", "", {{"Authorization", "bearer " + token}}).status,
        200);

    const auto now = kelvo_core::time::now();
    // Jumps count from the instant saved above, not from each other: the second one lands 31 days
    // after the start, not 31 days and 16 minutes.
    auto jump = [&](std::int64_t seconds) {
        kelvo_core::time::set_clock_for_testing(
            [now, seconds] { return kelvo_core::time::UtcInstant{now.secs + seconds, 0}; });
    };
    jump(16 * 60);
    auto expired = whoami(client);
    ASSERT_FALSE(expired.has_value());
    EXPECT_TRUE(kelvo_core::api::is_auth_error(expired));
    // The refresh token is still good after 16 minutes, and the new bearer is valid by the moved
    // clock.
    ASSERT_TRUE(client.refresh_access_token().has_value());
    EXPECT_TRUE(whoami(client).has_value());

    // Even a refresh token issued at the 16-minute mark would be 30 days, 23 hours and 44 minutes
    // old by now.
    jump(31 * 24 * 60 * 60);
    auto late = client.refresh_access_token();
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "Token refresh failed (401 Unauthorized)");
}

TEST_F(CloudService, FileDatabaseIsOwnerOnlyAndSurvivesARestart) {
    // A random directory name keeps parallel or repeated runs away from each other's database.
    const auto dir =
        std::filesystem::temp_directory_path() / ("kelvo-cloud-test-" + kelvo_core::ids::new_uuid_v4());
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "cloud.db").string();
    ServiceConfig config;
    config.db_path = path;
    start(config);
    const RawAccount account = registered("file");
    {
        auto client = ApiClient::new_(url());
        ASSERT_TRUE(raw_sign_in(client, account).has_value());
    }
    // Stopping the service first makes the second start read the account from the file, not from
    // memory.
    running_.reset();

    struct stat st{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    start(config);
    auto client = ApiClient::new_(url());
    EXPECT_TRUE(raw_sign_in(client, account).has_value());
    // The service has to let go of the database before its directory is removed.
    running_.reset();
    std::filesystem::remove_all(dir);
}

TEST_F(CloudService, TrailingSlashOfTheBaseUrlIsKeptInThePath) {
    auto client = ApiClient::new_(url() + "/");
    EXPECT_EQ(client.base_url(), url() + "/");
    // "//api/auth/capabilities" is no route of the service.
    auto r = client.register_(raw_register_request(raw_account("slash"), 1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kelvo_core::api::kSrpV2NotAdvertised);
}

// The reply is held back for 1500 ms and the client allows 200 ms. The bound of 1200 ms leaves a
// slow machine a full second of slack and still lies below the delay, so waiting for the reply
// cannot pass.
TEST_F(CloudService, EachRequestHasOneTotalTimeOut) {
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/capabilities"}, {"delay_ms", 1500}}));
    kelvo_core::api::HttpClient http(std::chrono::milliseconds(200));
    const auto begin = std::chrono::steady_clock::now();
    auto r = http.send(api::HttpMethod::Get, url() + "/api/auth/capabilities", nullptr, std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("timed out"), std::string::npos) << r.error();
    EXPECT_LT(elapsed, std::chrono::milliseconds(1200));
}

TEST_F(CloudService, BindsLoopbackOnlyAndDoesNotSharePorts) {
    auto other = kelvo_cloud::Service::create({});
    ASSERT_TRUE(other.has_value());
    // Port 0 asks for a free port, so a refusal here and on the next line can only be about the
    // address. A host name is refused even though it normally means loopback.
    EXPECT_FALSE((*other)->bind("0.0.0.0", 0).has_value());
    EXPECT_FALSE((*other)->bind("localhost", 0).has_value());
    // Without SO_REUSEPORT a second listener cannot take a bound port.
    auto taken = (*other)->bind("127.0.0.1", port());
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "cannot bind 127.0.0.1:" + std::to_string(port()));
}

// Four threads make 40 sign-ins each, every one followed by a whoami, over eight accounts. Threads
// can meet on the same account, which puts concurrent login sessions for one address under test as
// well.
TEST_F(CloudService, ConcurrentSignInsUnderLoad) {
    constexpr int kThreads = 4;
    constexpr int kSignInsPerThread = 40;
    std::vector<RawAccount> accounts;
    for (int i = 0; i < kThreads * 2; ++i) accounts.push_back(registered("load"));

    std::atomic<int> succeeded{0};
    // One slot for each thread, written by that thread alone and read after the joins, so no lock
    // is needed.
    std::vector<std::string> failures(kThreads);
    // Stops a stuck or very slow run. Threads that stop early leave the total below 160, so the
    // last check still fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kSignInsPerThread && std::chrono::steady_clock::now() < deadline; ++i) {
                auto client = ApiClient::new_(url());
                // Threads start one account apart and wrap at eight: thread 3 begins with account
                // 3 and is at account 0 when i is 5.
                const RawAccount& account = accounts[static_cast<std::size_t>((t + i) % (kThreads * 2))];
                auto login = raw_sign_in(client, account);
                if (!login) {
                    failures[static_cast<std::size_t>(t)] = login.error();
                    return;
                }
                if (auto who = whoami(client); !who) {
                    failures[static_cast<std::size_t>(t)] = who.error();
                    return;
                }
                succeeded.fetch_add(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    EXPECT_EQ(succeeded.load(), kThreads * kSignInsPerThread);
}

// Repeats a few bad requests against the separate program, where a crash would end a process that
// the test can watch. It then checks that bad command lines are refused at startup.
TEST(CloudServiceExecutable, SurvivesBadRequestsAndRefusesBadArguments) {
    std::string error;
    auto proc = CloudProcess::start({"--db", ":memory:"}, &error);
    ASSERT_TRUE(proc.has_value()) << error;
    EXPECT_EQ(raw_request(proc->port(), "POST", "/api/auth/login/start", "{{{").status, 400);
    // 102400 opening brackets would nest very deeply in a parser. The 413 shows that the size
    // limit answers first.
    EXPECT_EQ(raw_request(proc->port(), "POST", "/api/auth/register", std::string(100 * 1024, '[')).status,
              413);
    EXPECT_EQ(raw_request(proc->port(), "GET", "/x").status, 404);
    EXPECT_TRUE(proc->alive());
    EXPECT_EQ(raw_request(proc->port(), "GET", "/api/auth/capabilities").status, 200);

    // In order: an address that is not loopback, no database given, a port above 65535, and an
    // unknown option. Each must end the program with exit code 2.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--listen", "0.0.0.0:0", "--db", ":memory:"},
                                               {"--listen", "127.0.0.1:0"},
                                               {"--listen", "127.0.0.1:99999", "--db", ":memory:"},
                                               {"--bogus"}}) {
        EXPECT_EQ(CloudProcess::exit_code_of(args), 2) << args.front();
    }
}
