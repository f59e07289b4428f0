// Requests meant to hurt the real `kelvo-cloud`: Range headers that would
// multiply API replies, floods of unauthenticated sign-in starts, tokens that
// should have ended with a master-password change, and a wrong current
// password at the step-up that must not read as an expired session.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "../src/context.hpp"
#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;

namespace {

class ServiceAbuse : public ServiceTest {
   protected:
    struct SignedIn {
        Account account;
        ApiClient client;
    };

    // A version-1 account, signed in without the move to version 2 (no Argon2 run).
    static SignedIn cheap_account(std::string_view tag) {
        Account account = new_account(tag);
        EXPECT_TRUE(register_account(url(), account, 1).has_value());
        ApiClient client = ApiClient::new_(url());
        auto login = sign_in_v1_without_upgrade(client, account);
        EXPECT_TRUE(login.has_value()) << login.error();
        return {std::move(account), std::move(client)};
    }

    static httplib::Headers bearer(std::string_view token) {
        return {{"Authorization", "Bearer " + std::string(token)}};
    }
};

// A sign-in begun by hand, to be finished (or not) later.
struct PendingSignIn {
    std::string session_id;
    api::LoginFinishRequest finish;
};

std::expected<PendingSignIn, std::string> begin_sign_in(ApiClient& client, const Account& a,
                                                        std::string device_id) {
    auto exchange = srp::client_login_start(a.email, a.password, a.secret_key);
    if (!exchange) return std::unexpected(exchange.error());
    auto start = client.login_start({a.email, exchange->first, std::move(device_id), "Other", std::nullopt});
    if (!start) return std::unexpected(start.error());
    auto proof =
        srp::client_prepare_finish_versioned(a.email, a.password, a.secret_key, exchange->second.view(),
                                             start->server_public_b, start->srp_salt, start->srp_version);
    if (!proof) return std::unexpected(proof.error());
    return PendingSignIn{start->session_id,
                         {start->session_id, crypto::base64_encode(proof->client_proof_m1), {}}};
}

}  // namespace

TEST_F(ServiceAbuse, RangeHeadersDoNotShapeApiReplies) {
    auto [account, client] = cheap_account("range");
    models::EncryptedVaultContainer vault;
    vault.nonce = "nonce";
    vault.ciphertext = std::string(64 * 1024, 'C');
    vault.wrapped_account_key = "wrapped";
    vault.wrap_nonce = "wrap-nonce";
    ASSERT_TRUE(client.upload_vault_with_share_key(vault, std::nullopt).has_value());

    httplib::Client http("127.0.0.1", port());
    const httplib::Headers auth = bearer(client.token()->view());
    auto plain = http.Get("/api/vault", auth);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->status, 200);
    ASSERT_GT(plain->body.size(), vault.ciphertext.size());

    std::string many = "bytes=0-";
    for (int i = 1; i < 1000; ++i) many += ",0-";
    struct Case {
        const char* name;
        std::string range;
    };
    const Case cases[] = {
        {"one part", "bytes=0-9"},
        {"a suffix", "bytes=-5"},
        {"a thousand whole copies", many},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers = auth;
        headers.emplace("Range", c.range);
        auto res = http.Get("/api/vault", headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        // Sizes first: a multiplied reply would fill the log.
        EXPECT_EQ(res->body.size(), plain->body.size());
        EXPECT_TRUE(res->body == plain->body);
        EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
        EXPECT_FALSE(res->has_header("Content-Range"));

        auto revision = http.Get("/api/vault/revision", headers);
        ASSERT_TRUE(revision);
        EXPECT_EQ(revision->status, 200);
        EXPECT_EQ(revision->body, R"({"revision":1})");
    }
    EXPECT_TRUE(process_->alive());
}

TEST_F(ServiceAbuse, FloodedAccountKeepsOthersAndItselfSigningIn) {
    const auto flooded = cheap_account("flooded");
    const auto bystander = new_account("bystander");
    ASSERT_TRUE(register_account(url(), bystander, 1).has_value());

    // A genuine attempt, started just before the flood and finished after it.
    ApiClient early_client = ApiClient::new_(url());
    auto early = begin_sign_in(early_client, flooded.account, "device-early");
    ASSERT_TRUE(early.has_value()) << early.error();

    // Nobody signs in here: every start only needs a well-formed A.
    auto exchange = srp::client_login_start(flooded.account.email, "anything", flooded.account.secret_key);
    ASSERT_TRUE(exchange.has_value()) << exchange.error();
    const std::string body = kelvo_core::json::to_text(api::LoginStartRequest{
        flooded.account.email, exchange->first, "device-flood", "Flood", std::nullopt});
    constexpr int kThreads = 4;
    constexpr int kStartsPerThread = 750;
    std::atomic<int> answered{0};
    const auto began = std::chrono::steady_clock::now();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                httplib::Client http("127.0.0.1", port());
                http.set_keep_alive(true);
                http.set_tcp_nodelay(true);
                for (int i = 0; i < kStartsPerThread; ++i) {
                    auto res = http.Post("/api/auth/login/start", body, "application/json");
                    if (res && res->status == 200) answered.fetch_add(1);
                }
            });
        }
    }
    EXPECT_EQ(answered.load(), kThreads * kStartsPerThread);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));

    // The flooded account gave up its oldest attempts...
    auto late = early_client.login_finish(early->finish);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(),
              R"(Login finish failed (401 Unauthorized): {"error":"unknown or expired login session"})");
    // ...and nothing else: another account and the flooded one sign in.
    ApiClient other = ApiClient::new_(url());
    auto other_login = sign_in_v1_without_upgrade(other, bystander);
    EXPECT_TRUE(other_login.has_value()) << other_login.error();
    ApiClient again = ApiClient::new_(url());
    auto again_login = sign_in_v1_without_upgrade(again, flooded.account);
    EXPECT_TRUE(again_login.has_value()) << again_login.error();
}

TEST_F(ServiceAbuse, PasswordChangeEndsEverySessionButTheCallers) {
    auto [account, caller] = cheap_account("sessions");
    ApiClient other_device = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(other_device, account).has_value());
    ASSERT_TRUE(other_device.get_vault_revision().has_value());
    // Begun with the old password before the change, finished after it.
    ApiClient third = ApiClient::new_(url());
    auto begun = begin_sign_in(third, account, "device-third");
    ASSERT_TRUE(begun.has_value()) << begun.error();
    const std::string caller_token(caller.token()->view());

    auto step_up = caller.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(step_up.has_value()) << step_up.error();
    // A second proof of the old password, unused.
    auto spare = caller.password_step_up(account.email, account.password, account.secret_key);
    ASSERT_TRUE(spare.has_value()) << spare.error();

    const std::string new_password = "An0ther master pass";
    const auto salt = kelvo_core::account::generate_srp_salt();
    auto verifier = srp::compute_verifier_versioned(account.email, new_password, account.secret_key, salt, 1);
    ASSERT_TRUE(verifier.has_value()) << verifier.error();
    api::UpdatePasswordRequest update;
    update.step_up_proof = step_up->step_up_proof;
    update.srp_salt = crypto::base64_encode(salt);
    update.srp_verifier = *verifier;
    update.srp_version = 1;
    update.nonce = "n";
    update.ciphertext = "c";
    update.wrapped_account_key = "w";
    update.wrap_nonce = "wn";
    update.expected_revision = 0;
    auto changed = caller.update_password(update);
    ASSERT_TRUE(changed.has_value()) << changed.error();

    // The other device's tokens are ended, access and refresh alike.
    auto refused = other_device.get_vault_revision();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(api::is_auth_error(refused)) << refused.error();
    auto no_refresh = other_device.refresh_access_token();
    ASSERT_FALSE(no_refresh.has_value());
    EXPECT_NE(no_refresh.error().find("401"), std::string::npos) << no_refresh.error();
    // So is the sign-in begun with the old password, and the spare proof.
    auto finished = third.login_finish(begun->finish);
    ASSERT_FALSE(finished.has_value());
    EXPECT_TRUE(finished.error().starts_with("Login finish failed (401 Unauthorized)")) << finished.error();
    update.step_up_proof = spare->step_up_proof;
    update.expected_revision = changed->revision;
    auto replayed = caller.update_password(update);
    ASSERT_FALSE(replayed.has_value());
    EXPECT_TRUE(replayed.error().starts_with("Password update failed (403 Forbidden): ")) << replayed.error();

    // The caller keeps the token it sent (a lost reply is settled with it) and the new pair works.
    ApiClient with_old_token = ApiClient::new_(url());
    with_old_token.set_token(caller_token);
    EXPECT_EQ(with_old_token.get_vault_revision(), changed->revision);
    EXPECT_EQ(caller.get_vault_revision(), changed->revision);
    ASSERT_TRUE(caller.refresh_access_token().has_value());
    EXPECT_EQ(caller.get_vault_revision(), changed->revision);

    // A new sign-in with the new password gives working tokens.
    account.password = new_password;
    ApiClient fresh = ApiClient::new_(url());
    ASSERT_TRUE(sign_in_v1_without_upgrade(fresh, account).has_value());
    EXPECT_EQ(fresh.get_vault_revision(), changed->revision);
}

TEST_F(ServiceAbuse, WrongCurrentPasswordAtStepUpIsNoExpiredSession) {
    auto [account, client] = cheap_account("wrong");
    auto wrong = client.password_step_up(account.email, "not the password", account.secret_key);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(),
              R"(Password step-up finish failed (403 Forbidden): {"error":"invalid credentials"})");
    EXPECT_FALSE(api::is_auth_error(wrong));
    // The session is untouched, and the right password still proves.
    EXPECT_TRUE(client.get_vault_revision().has_value());
    auto right = client.password_step_up(account.email, account.password, account.secret_key);
    EXPECT_TRUE(right.has_value()) << right.error();
}

// The table itself, with limits small enough to fill: a full table makes room
// instead of refusing, so no flood locks anyone out.
TEST(LoginSessions, MakesRoomInsteadOfRefusing) {
    kelvo_cloud::LoginSessions sessions;
    constexpr std::int64_t kNow = 1000;
    auto attempt = [](std::string account) {
        kelvo_cloud::PendingLogin login;
        login.account_id = std::move(account);
        login.expires_at = kNow + 300;
        return login;
    };
    constexpr std::size_t kMax = 6;
    constexpr std::size_t kPerAccount = 2;

    // One account never holds more than its share.
    for (int i = 0; i < 5; ++i)
        sessions.insert("a" + std::to_string(i), attempt("A"), kNow, kMax, kPerAccount);
    EXPECT_EQ(sessions.size(), kPerAccount);
    EXPECT_FALSE(sessions.take("a2", kNow).has_value());
    EXPECT_TRUE(sessions.take("a4", kNow).has_value());
    for (int i = 5; i < 8; ++i)
        sessions.insert("a" + std::to_string(i), attempt("A"), kNow, kMax, kPerAccount);
    EXPECT_EQ(sessions.size(), kPerAccount);
    EXPECT_TRUE(sessions.take("a6", kNow).has_value());
    EXPECT_TRUE(sessions.take("a7", kNow).has_value());

    // Many accounts fill the table; the next attempt still goes in, the oldest goes out.
    for (int i = 0; i < 10; ++i) {
        sessions.insert("m" + std::to_string(i), attempt("M" + std::to_string(i)), kNow, kMax, kPerAccount);
    }
    EXPECT_EQ(sessions.size(), kMax);
    sessions.insert("late", attempt("L"), kNow, kMax, kPerAccount);
    EXPECT_EQ(sessions.size(), kMax);
    EXPECT_FALSE(sessions.take("a3", kNow).has_value());
    EXPECT_FALSE(sessions.take("m4", kNow).has_value());
    EXPECT_TRUE(sessions.take("m9", kNow).has_value());
    EXPECT_TRUE(sessions.take("late", kNow).has_value());

    // Expired attempts go first and are never handed out; dropping an account leaves the others.
    sessions.insert("x", attempt("X"), kNow + 300, kMax, kPerAccount);
    EXPECT_EQ(sessions.size(), 1u);
    sessions.insert("y", attempt("Y"), kNow, kMax, kPerAccount);
    sessions.insert("x2", attempt("X"), kNow, kMax, kPerAccount);
    sessions.drop_account("X");
    EXPECT_EQ(sessions.size(), 1u);
    EXPECT_FALSE(sessions.take("y", kNow + 300).has_value());
}
