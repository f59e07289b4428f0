// The cloud client against the real `kelvo-cloud` executable on loopback:
// registration, SRP-6a sign-in in both password versions, the server proof,
// token refresh and the one-refresh retry, and the shapes of the error texts.

#include <gtest/gtest.h>

#include <memory>

#include "cloud_process.hpp"
#include "test_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;

namespace {

constexpr std::string_view kForgedProof = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// One service process serves the whole suite, so accounts made by one test are still there for the
// next. Each test therefore registers through new_account with its own label and builds its own
// client. CloudRetry inherits the static set-up and tear-down and the same process_ pointer, so
// GoogleTest starts a separate process for that suite.
class CloudSignIn : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        std::string error;
        // The --test-hooks flag is what lets arm_fault work against this process; a service
        // started without it refuses the request, as TestHooksAreOffWithoutTheFlag shows.
        auto proc = CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        // A failed start returns from here with process_ still null, which is why the tear-down
        // and SetUp both test the pointer.
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        if (process_) {
            // SIGTERM ends it cleanly.
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        // The pointer is shared with the derived fixture, so it is emptied here before another
        // suite's set-up assigns it.
        process_.reset();
    }
    // The null test comes before alive(), and a service that died in an earlier test is reported
    // here rather than as a puzzling network error inside the next one.
    void SetUp() override { ASSERT_TRUE(process_ && process_->alive()); }

    // Both helpers dereference process_, so they may be called only between suite set-up and
    // tear-down.
    static std::string url() { return process_->base_url(); }
    static int port() { return process_->port(); }

    static std::unique_ptr<CloudProcess> process_;
};

std::unique_ptr<CloudProcess> CloudSignIn::process_;

}  // namespace

TEST_F(CloudSignIn, RegistersAndSignsInWithVersionTwo) {
    const Account account = new_account("v2");
    auto registered = register_account(url(), account, 2);
    ASSERT_TRUE(registered.has_value()) << registered.error();

    auto client = ApiClient::new_(url());
    // The identity ignores surrounding white space and ASCII case.
    std::string typed = "  " + account.email + " ";
    // std::toupper is undefined for negative values other than EOF, and plain char may be signed,
    // hence the cast through unsigned char.
    for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto login = client.srp_login(typed, account.password, account.secret_key, "device-a", "Laptop");
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_EQ(login->srp_version, 2u);
    EXPECT_FALSE(login->vault_provisioned);
    ASSERT_TRUE(client.token().has_value());
    ASSERT_TRUE(client.refresh_token().has_value());
    // The token handed back to the caller and the one the client keeps for later requests must be
    // the same.
    EXPECT_EQ(client.token()->view(), login->token.view());

    // The access token's payload says whose it is, readable as Base64url JSON.
    auto payload = token_payload(client.token()->view());
    ASSERT_TRUE(payload.has_value()) << payload.error();
    EXPECT_EQ((*payload)["sub"], registered->account_id);
    EXPECT_EQ((*payload)["device_id"], "device-a");
    EXPECT_GT((*payload)["exp"].get<std::int64_t>(), (*payload)["iat"].get<std::int64_t>());

    // Reading the payload only shows what the token claims; this request shows that the service
    // accepts it and maps it to the same account.
    auto who = whoami(client);
    ASSERT_TRUE(who.has_value()) << who.error();
    EXPECT_EQ(*who, registered->account_id);
}

TEST_F(CloudSignIn, RegistrationOfAKnownAddressIsRefused) {
    const Account account = new_account("dup");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());

    Account again = account;
    again.email = account.email;
    for (char& c : again.email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The second address differs from the first only in letter case and in the blank and tab
    // around it, so the service has to treat both as one account.
    again.email = " " + again.email + "\t";
    auto second = register_account(url(), again, 1);
    ASSERT_FALSE(second.has_value());
    // rfind with position 0 can match only at index 0, so a result of 0 means "starts with" and
    // anything else is npos. The same idiom checks prefixes throughout these tests.
    EXPECT_EQ(second.error().rfind("Registration failed (409 Conflict): ", 0), 0u) << second.error();
    EXPECT_TRUE(contains(second.error(), kelvo_core::api::kAlreadyExists)) << second.error();
}

TEST_F(CloudSignIn, VersionOneAccountIsUpgradedAtSignIn) {
    const Account account = new_account("v1");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());

    auto client = ApiClient::new_(url());
    auto first = client.srp_login(account.email, account.password, account.secret_key, "device-b", "Desktop");
    ASSERT_TRUE(first.has_value()) << first.error();
    // The account was registered with version 1, so a 2 here means the upgrade took place within
    // this one sign-in.
    EXPECT_EQ(first->srp_version, 2u);

    // The service now answers with version 2 and the new salt; the next
    // sign-in uses the version-2 verifier and sends no upgrade.
    auto probe = srp::client_login_start(account.email, account.password, account.secret_key);
    ASSERT_TRUE(probe.has_value());
    // The start request is sent by hand because srp_login also reports 2 when it has just upgraded
    // an account, as the first sign-in did. Only the raw start reply tells which version the
    // service has stored.
    auto start =
        client.login_start({account.email, probe->first, "d", "n", std::vector<std::uint32_t>{2, 1}});
    ASSERT_TRUE(start.has_value()) << start.error();
    EXPECT_EQ(start->srp_version, 2u);

    // A fresh client carries no tokens or other state over from the first sign-in.
    auto second =
        ApiClient::new_(url()).srp_login(account.email, account.password, account.secret_key, "d", "n");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->srp_version, 2u);
}

TEST_F(CloudSignIn, WrongPasswordIsRefusedAndTokensStay) {
    const Account account = new_account("wrong");
    ASSERT_TRUE(register_account(url(), account, 2).has_value());

    auto client = ApiClient::new_(url());
    client.set_token("earlier-access");
    client.set_refresh_token("earlier-refresh");
    // Address and secret key stay right and only the password changes, so the start request
    // succeeds and the refusal comes from the finish request.
    auto login = client.srp_login(account.email, account.password + "!", account.secret_key, "d", "n");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), "Login finish failed (401 Unauthorized): {\"error\":\"invalid credentials\"}");
    // A refused sign-in must not disturb tokens the client already held; compare the forged-proof
    // test, where both are dropped.
    ASSERT_TRUE(client.token().has_value());
    EXPECT_EQ(client.token()->view(), "earlier-access");
    EXPECT_EQ(client.refresh_token()->view(), "earlier-refresh");

    // An unknown address is refused at the start, in the long status shape.
    auto unknown =
        client.srp_login("nobody-" + account.email, account.password, account.secret_key, "d", "n");
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "Login start failed (401 Unauthorized): {\"error\":\"invalid credentials\"}");
}

// Here the service accepts the password but its own proof is wrong. The client must then give up
// the sign-in and also the tokens it held before, since the reply cannot be tied to a service that
// knows the verifier.
TEST_F(CloudSignIn, ForgedServerProofIsRefusedAndBothTokensCleared) {
    const Account v2 = new_account("forged2");
    ASSERT_TRUE(register_account(url(), v2, 2).has_value());
    const Account v1 = new_account("forged1");
    ASSERT_TRUE(register_account(url(), v1, 1).has_value());

    struct Case {
        std::string name;
        // Points at the accounts above, which outlive the table.
        const Account* account;
        // nlohmann::json turns a braced list into an object when each element is a pair led by a
        // string, so these initializers become the JSON body that arm_fault takes.
        nlohmann::json fault;
        std::string_view error;
    };
    // Both rows arm the same fault. Only the account differs: the version-1 one makes the client
    // send an upgrade, and the error then speaks of the missing acknowledgement instead of the
    // proof.
    const Case cases[] = {
        {"forged proof, no upgrade",
         &v2,
         {{"path", "/api/auth/login/finish"}, {"set_keys", {{"server_proof_m2", kForgedProof}}}},
         kelvo_core::api::kServerProofFailed},
        {"forged proof with upgrade",
         &v1,
         {{"path", "/api/auth/login/finish"}, {"set_keys", {{"server_proof_m2", kForgedProof}}}},
         kelvo_core::api::kUpgradeNotAcknowledged},
    };
    for (const auto& c : cases) {
        // Armed anew for each case, because a fault without a count is taken to affect one
        // matching request.
        ASSERT_TRUE(arm_fault(port(), c.fault).has_value());
        auto client = ApiClient::new_(url());
        client.set_token("earlier-access");
        client.set_refresh_token("earlier-refresh");
        auto login = client.srp_login(c.account->email, c.account->password, c.account->secret_key, "d", "n");
        ASSERT_FALSE(login.has_value()) << c.name;
        EXPECT_EQ(login.error(), c.error) << c.name;
        EXPECT_FALSE(client.token().has_value()) << c.name;
        EXPECT_FALSE(client.refresh_token().has_value()) << c.name;
    }
}

TEST_F(CloudSignIn, UpgradeWithoutAcknowledgedVersionIsRefused) {
    // The proof is right but the finish reply does not report version 2.
    const Account account = new_account("noack");
    // Version 1 is needed here, since the acknowledgement matters only when the sign-in carries an
    // upgrade.
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/finish"}, {"remove_keys", {"srp_version"}}}));
    auto client = ApiClient::new_(url());
    auto login = client.srp_login(account.email, account.password, account.secret_key, "d", "n");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error(), kelvo_core::api::kUpgradeNotAcknowledged);
    EXPECT_FALSE(client.token().has_value());
}

TEST_F(CloudSignIn, RefreshRotatesTheTokenPair) {
    const Account account = new_account("refresh");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    auto client = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(client, account).has_value());
    // Both old values are copied into strings because the refresh replaces the pair the client
    // holds, and the comparisons below need the former one.
    const std::string old_access(client.token()->view());
    const std::string old_refresh(client.refresh_token()->view());

    ASSERT_TRUE(client.refresh_access_token().has_value());
    EXPECT_NE(client.token()->view(), old_access);
    EXPECT_NE(client.refresh_token()->view(), old_refresh);
    EXPECT_TRUE(whoami(client).has_value());

    // A refresh token is good for one exchange.
    auto stale = ApiClient::new_(url());
    stale.set_refresh_token(old_refresh);
    auto again = stale.refresh_access_token();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Token refresh failed (401 Unauthorized)");
    // The failed exchange neither invents an access token nor discards the refresh token the
    // client was given.
    EXPECT_FALSE(stale.token().has_value());
    EXPECT_EQ(stale.refresh_token()->view(), old_refresh);
}

TEST_F(CloudSignIn, RefreshReplyWithNullRefreshTokenKeepsTheOldPair) {
    const Account account = new_account("nullrefresh");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    auto client = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(client, account).has_value());
    const std::string access(client.token()->view());
    const std::string refresh(client.refresh_token()->view());

    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/auth/refresh"}, {"set_keys", {{"refresh_token", nullptr}}}}));
    auto r = client.refresh_access_token();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind("Failed to parse refresh response: invalid type: null", 0), 0u) << r.error();
    // The reply is rejected as a whole, so the client does not adopt a new access token while
    // keeping an old refresh token.
    EXPECT_EQ(client.token()->view(), access);
    EXPECT_EQ(client.refresh_token()->view(), refresh);
}

// A null refresh token is an error in a refresh reply but is allowed in a finish reply. There it
// means that none was issued, so the client takes the new access token and leaves its held refresh
// token alone.
TEST_F(CloudSignIn, FinishReplyWithoutRefreshTokenKeepsTheHeldOne) {
    const Account account = new_account("keeprefresh");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/auth/login/finish"}, {"set_keys", {{"refresh_token", nullptr}}}}));
    auto client = ApiClient::new_(url());
    client.set_refresh_token("held-before");
    auto login = sign_in_v1_without_upgrade(client, account);
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_FALSE(login->refresh_token.has_value());
    EXPECT_EQ(client.refresh_token()->view(), "held-before");
    EXPECT_EQ(client.token()->view(), login->token.view());
}

// ---- call_with_retry ----------------------------------------------------------------------

class CloudRetry : public CloudSignIn {
   protected:
    void SetUp() override {
        CloudSignIn::SetUp();
        account_ = new_account("retry");
        ASSERT_TRUE(register_account(url(), account_, 1).has_value());
        ASSERT_TRUE(sign_in_v1_without_upgrade(client_, account_).has_value());
    }

    // The operation: one bearer request, counting its runs.
    std::expected<std::string, std::string> run(ApiClient& c) {
        // Counted before the request, so refused runs are included. The client comes in as a
        // parameter so that the operation uses whichever one call_with_retry hands over, with its
        // current token.
        ++runs_;
        return whoami(c);
    }

    Account account_;
    // Initialized while the fixture object is being constructed, which is before SetUp, so
    // process_ must already be set by the suite set-up.
    ApiClient client_ = ApiClient::new_(url());
    int runs_ = 0;
    int callbacks_ = 0;
    std::string reported_token_;
    std::optional<std::string> reported_refresh_;
    // The arguments are views, so the callback copies them for checks made after the call returns.
    // reported_refresh_ stays empty unless a refresh token was passed.
    ApiClient::TokenCallback on_refreshed_ = [this](std::string_view token,
                                                    std::optional<std::string_view> refresh) {
        ++callbacks_;
        reported_token_ = token;
        if (refresh) reported_refresh_ = std::string(*refresh);
    };
};

TEST_F(CloudRetry, SuccessAtOnceNeverRefreshes) {
    const std::string refresh(client_.refresh_token()->view());
    auto r = client_.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(callbacks_, 0);
    EXPECT_EQ(client_.refresh_token()->view(), refresh);
}

TEST_F(CloudRetry, ExpiredTokenIsRefreshedOnceAndTheCallRepeated) {
    ASSERT_TRUE(expire_access_tokens(port()).has_value());
    // This direct call proves that the token really is refused, and it bypasses run() so that
    // runs_ still starts at 0.
    auto direct = whoami(client_);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), "Who am I failed (401 Unauthorized)");

    auto r = client_.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_TRUE(r.has_value()) << r.error();
    // One refused run, one refresh, then one successful run: runs_ is 2 and callbacks_ is 1.
    EXPECT_EQ(runs_, 2);
    EXPECT_EQ(callbacks_, 1);
    EXPECT_EQ(reported_token_, client_.token()->view());
    ASSERT_TRUE(reported_refresh_.has_value());
    EXPECT_EQ(*reported_refresh_, client_.refresh_token()->view());
}

TEST_F(CloudRetry, FailingRefreshReturnsItsOwnText) {
    ASSERT_TRUE(expire_access_tokens(port()).has_value());
    // The expired token makes the first run fail with 401 and so leads to the refresh; the fault
    // then makes that refresh fail. The operation is not repeated, and its 401 text gives way to
    // the refresh error.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/refresh"}, {"status", 500}}));
    auto r = client_.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Token refresh failed (500 Internal Server Error)");
    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(callbacks_, 0);
}

TEST_F(CloudRetry, SecondFailureIsReturnedWithoutAnotherRefresh) {
    // The access token is valid here; the fault forces a 401 on the first run and on the repeat,
    // while the refresh between them succeeds. With the count of 2 used up a third run would pass,
    // so the returned error also shows that there was none.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/test/whoami"}, {"status", 401}, {"count", 2}}));
    auto r = client_.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Who am I failed (401 Unauthorized)");
    EXPECT_EQ(runs_, 2);
    EXPECT_EQ(callbacks_, 1);
}

TEST_F(CloudRetry, WithoutRefreshTokenTheFirstErrorStands) {
    ASSERT_TRUE(expire_access_tokens(port()).has_value());
    auto bare = ApiClient::new_(url());
    // Only the access token is handed over. Without a refresh token there is nothing to exchange,
    // so the 401 of the first run is returned unchanged.
    bare.set_token(client_.token()->view());
    auto r = bare.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Who am I failed (401 Unauthorized)");
    EXPECT_EQ(runs_, 1);
    EXPECT_EQ(callbacks_, 0);
}

TEST_F(CloudRetry, NonAuthenticationFailureIsNotRetried) {
    // client_ does hold a usable refresh token, so the single run shows that a 403, unlike a 401,
    // does not lead to a repeat.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/test/whoami"}, {"status", 403}}));
    auto r = client_.call_with_retry(on_refreshed_, [this](ApiClient& c) { return run(c); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Who am I failed (403 Forbidden)");
    EXPECT_EQ(runs_, 1);
}

// ---- Error shapes against the service ---------------------------------------------------------

TEST_F(CloudSignIn, ReplyAndStatusErrorShapes) {
    const Account account = new_account("shapes");
    ASSERT_TRUE(register_account(url(), account, 1).has_value());
    // Every call uses a new client, so no case is influenced by the one before. The faults below
    // all strike the start request, so none of these sign-ins gets as far as an upgrade.
    auto login = [&] {
        auto client = ApiClient::new_(url());
        return client.srp_login(account.email, account.password, account.secret_key, "d", "n");
    };

    // A start reply missing a key sign-in does not even use.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"remove_keys", {"wrap_nonce"}}}));
    auto missing = login();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().rfind("Failed to parse login start response: missing field `wrap_nonce`", 0),
              0u)
        << missing.error();

    // An undefined password version ends before the finish request.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"set_keys", {{"srp_version", 3}}}}));
    // The client itself rejects the number 3 found in the start reply, which is why the text has
    // no HTTP status.
    auto v3 = login();
    ASSERT_FALSE(v3.has_value());
    EXPECT_EQ(v3.error(), "Unsupported SRP KDF version: 3");

    // A status without a standard reason phrase.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"status", 599}}));
    auto odd = login();
    ASSERT_FALSE(odd.has_value());
    EXPECT_EQ(odd.error(),
              "Login start failed (599 <unknown status code>): {\"error\":\"forced by test hook\"}");

    // A dropped connection is a network error.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/auth/login/start"}, {"drop", true}}));
    auto dropped = login();
    ASSERT_FALSE(dropped.has_value());
    // Only the prefix is checked, as the rest describes the particular connection failure.
    EXPECT_EQ(dropped.error().rfind("Network error: ", 0), 0u) << dropped.error();
}

TEST_F(CloudSignIn, RegistrationChecksTheCapabilitiesFirst) {
    struct Case {
        std::string name;
        nlohmann::json fault;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {"only version 1",
         {{"path", "/api/auth/capabilities"}, {"set_keys", {{"srp_versions", {1}}}}},
         std::string(kelvo_core::api::kSrpV2NotSupported)},
        {"no capabilities route",
         {{"path", "/api/auth/capabilities"}, {"status", 404}},
         std::string(kelvo_core::api::kSrpV2NotAdvertised)},
        {"empty reply",
         {{"path", "/api/auth/capabilities"}, {"remove_keys", {"srp_versions"}}},
         "Invalid SRP capability response: missing field `srp_versions`"},
    };
    for (const auto& c : cases) {
        const Account account = new_account("caps");
        ASSERT_TRUE(arm_fault(port(), c.fault).has_value()) << c.name;
        // The account asks for version 1, yet a service offering only version 1 is refused as
        // well: registration depends on version 2 being advertised, whatever version the account
        // itself uses.
        auto r = register_account(url(), account, 1);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error();
        // Nothing was registered: the address is still free.
        EXPECT_TRUE(register_account(url(), account, 1).has_value()) << c.name;
    }
}

TEST_F(CloudSignIn, StoppedServiceGivesNetworkErrors) {
    std::string error;
    // A separate process is stopped here, so the shared one keeps running for the other tests.
    auto proc = CloudProcess::start({"--db", ":memory:"}, &error);
    ASSERT_TRUE(proc.has_value()) << error;
    // The address is copied before the stop, so that the client can be pointed at a port where the
    // service no longer listens.
    const std::string gone = proc->base_url();
    EXPECT_EQ(proc->stop(), std::optional<int>(0));

    auto client = ApiClient::new_(gone);
    // The credentials are placeholders, since no service is there to judge them.
    auto start = client.srp_login("a@b.c", "pw", "k", "d", "n");
    ASSERT_FALSE(start.has_value());
    EXPECT_EQ(start.error().rfind("Network error: ", 0), 0u) << start.error();
    // Even an empty request gives the capability error, because that check is the first thing
    // registration sends.
    auto reg = client.register_({});
    ASSERT_FALSE(reg.has_value());
    EXPECT_EQ(reg.error().rfind("Network error while checking SRP capability: ", 0), 0u) << reg.error();
    // The refresh needs a held token to exchange; its value does not matter, as the connection
    // fails first.
    client.set_refresh_token("r");
    auto refresh = client.refresh_access_token();
    ASSERT_FALSE(refresh.has_value());
    EXPECT_EQ(refresh.error().rfind("Network error: ", 0), 0u) << refresh.error();
}

TEST_F(CloudSignIn, TestHooksAreOffWithoutTheFlag) {
    std::string error;
    // The shared process has the hooks enabled, so this test needs one of its own started without
    // the flag.
    auto proc = CloudProcess::start({"--db", ":memory:"}, &error);
    ASSERT_TRUE(proc.has_value()) << error;
    auto armed = arm_fault(proc->port(), {{"path", "/api/auth/capabilities"}, {"status", 500}});
    ASSERT_FALSE(armed.has_value());
    EXPECT_TRUE(contains(armed.error(), "not found")) << armed.error();
    // The refused hook request must leave the service running.
    EXPECT_TRUE(proc->alive());
}
