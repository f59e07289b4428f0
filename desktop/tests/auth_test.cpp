// Cloud authentication of the session against the real development service on
// loopback: which way (fresh, refresh, held token, SRP) is taken is read from the
// service's request counters; sign-outs and account switches during a running
// sign-in are timed with the service's delay hook.

#include "kelvo_desktop/session/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "support/dev_cloud_fixture.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace api = kelvo_core::api;
namespace auth = kelvo_desktop::vault_session::auth;
namespace flow = kelvo_core::account_flow;
namespace kd = kelvo_desktop;
using kelvo_cloud::testing::CloudProcess;
using secrets::SecretKind;

// The whole failure text, with status line and JSON body. The tests compare it exactly, once
// through ensure and once through srp_login_and_commit, so rewording or wrapping the error in
// either path shows up.
constexpr std::string_view kWrongPasswordText =
    "Login finish failed (401 Unauthorized): {\"error\":\"invalid credentials\"}";

// Requests that reached the service, per way of authenticating.
struct Calls {
    // The order of the four fields matters, because the tests build expected values with
    // positional braces: {0, 0, 2, 2} means two refreshes and two revision checks without an SRP
    // login.
    std::uint64_t login_start = 0;
    std::uint64_t login_finish = 0;
    std::uint64_t refresh = 0;
    std::uint64_t revision = 0;

    // Subtracts field by field, so requests made before the first snapshot, such as those of the
    // registration, drop out. The later snapshot must stand on the left, since the fields are
    // unsigned and a negative difference would wrap round to a huge number.
    Calls operator-(const Calls& o) const {
        return {login_start - o.login_start, login_finish - o.login_finish, refresh - o.refresh,
                revision - o.revision};
    }
    bool operator==(const Calls&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Calls.
// A failed comparison then names each counter instead of dumping bytes.
void PrintTo(const Calls& c, std::ostream* os) {
    *os << "{login_start " << c.login_start << ", login_finish " << c.login_finish << ", refresh "
        << c.refresh << ", revision " << c.revision << "}";
}

constexpr Calls kNoCalls{};
// One complete SRP sign-in is one start and one finish. Comparing the whole struct with this also
// proves that no refresh and no revision check was sent.
constexpr Calls kOneSrpLogin{1, 1, 0, 0};

// A registered account: its credentials and what the registration's sign-in left.
struct CloudAccount {
    // The address as the registration returned it, not the mixed-case one that was sent. Store
    // keys and session comparisons in the tests use this form.
    std::string email;
    std::string access_token;
    // Empty when the registration returned no refresh token.
    std::string refresh_token;
    // The server revision the registration reported; a later revision request with a working token
    // must give the same number.
    std::uint64_t revision = 0;
};

// Fixture for tests that follow one pattern: register an account, place tokens in the session or
// in the in-memory store, take a snapshot with calls(), run the sign-in, then compare the request
// difference, the session and the store. The way of authenticating is judged by the counters, as
// several ways end in the same success.
class CloudAuth : public DevCloudTest {
   protected:
    // Reads the counters one after another, not as one atomic snapshot, so it should be taken
    // while no sign-in is running. Requests to other paths are not seen in the result.
    static Calls calls() {
        return {requests("POST", "/api/auth/login/start"), requests("POST", "/api/auth/login/finish"),
                requests("POST", "/api/auth/refresh"), requests("GET", "/api/vault/revision")};
    }

    static CloudAccount register_account() {
        static std::atomic<int> n{0};
        flow::RegisterCloudAccountRequest r;
        r.email = "auth-" + std::to_string(n++) + "-" + kelvo_core::ids::new_uuid_v4().substr(0, 8) +
                  "@Example.com";
        r.password.assign(kPassword);
        r.secret_key.assign(kSecretKey);
        r.server_url = url();
        r.device_id = "registering-device";
        r.device_name = "Registering device";
        auto made = flow::register_cloud_account(std::move(r));
        if (!made) {
            // ASSERT macros need a function returning void, so the failure is recorded without
            // ending the test and the caller gets an account with empty fields.
            ADD_FAILURE() << made.error();
            return {};
        }
        return {made->email, std::string(made->token.view()),
                made->refresh_token ? std::string(made->refresh_token->view()) : std::string(),
                made->container.server_revision};
    }

    // Runs the authentication under test with the fixture's session, store, secret key and service
    // address. Leaving out expected passes no generation, so only the tests of the generation
    // guard state one.
    std::expected<void, std::string> ensure(std::string_view email, std::string_view password, bool force,
                                            std::optional<std::uint64_t> expected = std::nullopt) {
        return auth::ensure_cloud_session_unlocked_at_generation(session_, *secrets_.device, email, password,
                                                                 kSecretKey, url(), force, expected);
    }

    // Gives an empty optional when nothing is stored under the key. EXPECT_FALSE(stored(...))
    // therefore checks that the entry is absent, not that its value is empty.
    std::optional<std::string> stored(SecretKind kind, std::string_view email) const {
        return secrets_.store->get(secrets::entry_key(kind, email));
    }
    void store(SecretKind kind, std::string_view email, std::string_view value) {
        secrets_.store->set(secrets::entry_key(kind, email), value);
    }
    // The session stays locked as long as the returned guard lives. Tests keep it in an inner
    // block, use it as a temporary or unlock it, so that the code under test can take the session
    // afterwards.
    state::SessionGuard guard() { return inspect(*session_); }

    // The cloud vault's revision as the token sees it, or its failure.
    std::expected<std::uint64_t, std::string> revision_with(std::string_view token) {
        // This separate client is given the access token alone, so a successful answer shows that
        // the service accepts this very token.
        auto client = api::ApiClient::new_(url());
        client.set_token(token);
        return client.get_vault_revision();
    }

    // Waits until the service has counted `target` login finishes in all.
    static bool wait_for_login_finish(std::uint64_t target) {
        // Uses the real clock, because it waits for another process; the fake clock moves only
        // when a test advances it. The limit turns a sign-in that never arrives into a failed test
        // instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (requests("POST", "/api/auth/login/finish") >= target) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // state::monotonic_now() follows this clock, so authentication times can be compared exactly
    // instead of within a tolerance.
    FakeMonotonicClock clock_;
    state::SharedSession session_ = state::make_shared_session();
    MemorySecrets secrets_;
};

// ---- Fresh and forced ----------------------------------------------------------------------

TEST_F(CloudAuth, FreshAuthenticationSendsNothingAndForceSignsInExactlyOnce) {
    const CloudAccount account = register_account();
    // Both stored tokens come from the service and would work, so success alone would not tell the
    // ways apart; the counters have to.
    store(SecretKind::session_token, account.email, account.access_token);
    store(SecretKind::refresh_token, account.email, account.refresh_token);
    {
        auto g = guard();
        // This token was never issued by the service. The unforced call succeeds with it all the
        // same, because a fresh session is accepted from its account and time without asking.
        g->remember_cloud_session(account.email, url(), "held-token");
        g->last_cloud_auth = state::monotonic_now();
    }
    // Sixty seconds after the last authentication still counts as fresh, while the 120 seconds
    // used in a later test do not; the limit lies between the two.
    clock_.advance(60s);
    // Kept to show that the shortcut does not move the time forward. If it did, repeated calls
    // could keep a session fresh without the service ever confirming it.
    const auto authenticated_at = guard()->last_cloud_auth;

    // Same account in other case and with white space around: fresh, so not even the store is read.
    std::string spelled = " \t" + account.email + " ";
    // The cast to unsigned char is needed because toupper has undefined behaviour for negative
    // char values.
    for (char& c : spelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Calls before = calls();
    ASSERT_TRUE(ensure(spelled, kPassword, false));
    EXPECT_EQ(calls() - before, kNoCalls);
    EXPECT_EQ(secrets_.store->counts().open, 0u);
    EXPECT_EQ(guard()->access_token, "held-token");
    EXPECT_EQ(guard()->last_cloud_auth, authenticated_at);

    // Forced: both stored tokens are ignored, one SRP sign-in replaces them.
    before = calls();
    ASSERT_TRUE(ensure(account.email, kPassword, true));
    EXPECT_EQ(calls() - before, kOneSrpLogin);
    auto g = guard();
    ASSERT_TRUE(g->access_token);
    EXPECT_NE(*g->access_token, "held-token");
    EXPECT_NE(*g->access_token, account.access_token);
    // The session and the store must end up with the same new token, or the next start would
    // continue with a different one.
    EXPECT_EQ(stored(SecretKind::session_token, account.email), *g->access_token);
    EXPECT_NE(stored(SecretKind::refresh_token, account.email), account.refresh_token);
    EXPECT_EQ(g->last_cloud_auth, clock_.now());
    // An SRP sign-in sends no revision request, so there is no remote revision to record.
    EXPECT_FALSE(g->remote_revision);
    // Signing in again to the same account leaves the generation alone, so work that noted it
    // earlier is not turned away as stale.
    EXPECT_EQ(g->auth_generation, 0u);
    const std::string token = *g->access_token;
    g.unlock();
    EXPECT_EQ(revision_with(token), account.revision);
}

// ---- Refresh and held tokens ---------------------------------------------------------------

TEST_F(CloudAuth, StoredRefreshTokenIsTriedFirstEvenWithAValidAccessToken) {
    const CloudAccount account = register_account();
    store(SecretKind::session_token, account.email, account.access_token);
    store(SecretKind::refresh_token, account.email, account.refresh_token);

    const Calls before = calls();
    // The wrong password proves that the refresh does without it: a fallback to SRP would make
    // this call fail.
    ASSERT_TRUE(ensure(account.email, "not the password", false));
    EXPECT_EQ(calls() - before, (Calls{0, 0, 1, 0}));

    auto g = guard();
    // The session started out empty, so the refresh itself must have installed the account and the
    // server address.
    EXPECT_EQ(g->email, account.email);
    EXPECT_EQ(g->server_url, url());
    ASSERT_TRUE(g->access_token);
    EXPECT_NE(*g->access_token, account.access_token);
    EXPECT_EQ(stored(SecretKind::session_token, account.email), *g->access_token);
    // The service takes each refresh token once: the new one must be the one kept.
    const auto new_refresh = stored(SecretKind::refresh_token, account.email);
    ASSERT_TRUE(new_refresh);
    EXPECT_NE(*new_refresh, account.refresh_token);
    EXPECT_FALSE(g->remote_revision);
    EXPECT_FALSE(g->remote_revision_at);
    EXPECT_EQ(g->last_cloud_auth, clock_.now());
    // ensure was handed the secret key but does not leave it in the session on this way;
    // srp_login_and_commit does.
    EXPECT_FALSE(g->secret_key);
    const std::string token = *g->access_token;
    g.unlock();
    EXPECT_EQ(revision_with(token), account.revision);

    auto client = api::ApiClient::new_(url());
    client.set_refresh_token(*new_refresh);
    EXPECT_TRUE(client.refresh_access_token());
}

TEST_F(CloudAuth, RejectedRefreshFallsBackToTheHeldAccessToken) {
    const CloudAccount account = register_account();
    struct Case {
        const char* name;
        // Chooses where the working token lies: in the session, with an unusable one in the store,
        // or in the store alone.
        bool in_session;
    };
    for (const Case c :
         {Case{"token held by the session", true}, Case{"token stored on the device", false}}) {
        SCOPED_TRACE(c.name);
        // A new session for each case, so the second cannot find the token the first one left and
        // really has to read the store.
        session_ = state::make_shared_session();
        store(SecretKind::refresh_token, account.email, "refresh-the-service-never-issued");
        if (c.in_session) {
            // The session's token goes before the stored one. Had this text been sent instead, the
            // single revision check would have been refused and an SRP login with the wrong
            // password would have followed.
            store(SecretKind::session_token, account.email, "stored-but-unused");
            auto g = guard();
            // remember_cloud_session leaves last_cloud_auth unset, so the session does not count
            // as fresh and the call goes on to try the tokens.
            g->remember_cloud_session(account.email, url(), account.access_token);
        } else {
            store(SecretKind::session_token, account.email, account.access_token);
        }
        clock_.advance(5s);

        const Calls before = calls();
        ASSERT_TRUE(ensure(account.email, "not the password", false));
        // One refused refresh, then one revision check that accepts the held token. No login
        // follows, which is why the wrong password does no harm.
        EXPECT_EQ(calls() - before, (Calls{0, 0, 1, 1}));
        auto g = guard();
        EXPECT_EQ(g->access_token, account.access_token);
        // The revision check doubles as the test of the token, so its answer is kept together with
        // the time it was obtained.
        EXPECT_EQ(g->remote_revision, account.revision);
        EXPECT_EQ(g->remote_revision_at, clock_.now());
        EXPECT_EQ(g->last_cloud_auth, clock_.now());
        EXPECT_EQ(stored(SecretKind::session_token, account.email), account.access_token);
    }
}

TEST_F(CloudAuth, ExpiredHeldTokenIsRenewedByTheRetryOfTheRevisionCheck) {
    const CloudAccount account = register_account();
    store(SecretKind::session_token, account.email, account.access_token);
    store(SecretKind::refresh_token, account.email, account.refresh_token);
    ASSERT_EQ(hook(api::HttpMethod::Post, "/api/test/expire-access-tokens", "{}").status, 200);
    // The first refresh (step of its own) fails for a passing reason; the revision check's retry
    // refreshes again and succeeds.
    arm({{"path", "/api/auth/refresh"}, {"status", 503}, {"count", 1}});

    const Calls before = calls();
    ASSERT_TRUE(ensure(account.email, "not the password", false));
    // The four requests in turn: a refresh answered with 503, a revision check refused for the
    // expired token, a second refresh that succeeds, and the repeated revision check. The count of
    // 1 in the hook lets the second refresh through.
    EXPECT_EQ(calls() - before, (Calls{0, 0, 2, 2}));
    auto g = guard();
    ASSERT_TRUE(g->access_token);
    EXPECT_NE(*g->access_token, account.access_token);
    EXPECT_EQ(g->remote_revision, account.revision);
    EXPECT_EQ(stored(SecretKind::session_token, account.email), *g->access_token);
    EXPECT_NE(stored(SecretKind::refresh_token, account.email), account.refresh_token);
    const std::string token = *g->access_token;
    g.unlock();
    EXPECT_EQ(revision_with(token), account.revision);
}

TEST_F(CloudAuth, RefreshAnsweringAnEmptyTokenFails) {
    const CloudAccount account = register_account();
    store(SecretKind::refresh_token, account.email, account.refresh_token);
    arm({{"path", "/api/auth/refresh"}, {"set_keys", {{"token", ""}}}});

    const Calls before = calls();
    // The password is right, so an SRP login would have succeeded. The error shows that a refresh
    // which is answered without a usable token ends the attempt, unlike a refused refresh, which
    // moves on to the next way.
    auto r = ensure(account.email, kPassword, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), auth::kErrRefreshReturnedNoToken);
    EXPECT_EQ(calls() - before, (Calls{0, 0, 1, 0}));
    EXPECT_FALSE(guard()->has_cloud_session());
    EXPECT_FALSE(stored(SecretKind::session_token, account.email));
}

// ---- SRP sign-in ------------------------------------------------------------------------------

TEST_F(CloudAuth, WithoutUsableTokensTheSrpLoginDecidesAndItsFailureIsPassedOn) {
    const CloudAccount account = register_account();
    {
        auto g = guard();
        g->remember_cloud_session(account.email, url(), "token-the-service-never-issued");
        g->last_cloud_auth = state::monotonic_now();
    }
    clock_.advance(120s);  // no longer fresh

    Calls before = calls();
    auto wrong = ensure(account.email, "Not the password 1!", false);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), kWrongPasswordText);
    // No refresh token is stored, so no refresh is sent. The revision check refuses the held
    // token, and the login then fails only at its finish, where the password is proved.
    EXPECT_EQ(calls() - before, (Calls{1, 1, 0, 1}));
    {
        auto g = guard();
        // A failed login leaves the session as it was: same token, and a time still 120 seconds
        // old, so the next call does not take it for fresh.
        EXPECT_EQ(g->access_token, "token-the-service-never-issued");
        EXPECT_FALSE(g->remote_revision);
        EXPECT_EQ(g->last_cloud_auth, clock_.now() - 120s);
    }
    EXPECT_FALSE(stored(SecretKind::session_token, account.email));
    EXPECT_FALSE(stored(SecretKind::refresh_token, account.email));

    before = calls();
    ASSERT_TRUE(ensure(account.email, kPassword, false));
    // The refused token is still held after the first attempt, so it is checked once more before
    // the SRP login replaces it.
    EXPECT_EQ(calls() - before, (Calls{1, 1, 0, 1}));
    auto g = guard();
    EXPECT_NE(g->access_token, "token-the-service-never-issued");
    EXPECT_EQ(g->last_cloud_auth, clock_.now());
    EXPECT_TRUE(stored(SecretKind::refresh_token, account.email));
}

TEST_F(CloudAuth, AnotherAccountsHeldTokenIsNeverTriedAndItsSessionKept) {
    const CloudAccount account = register_account();
    {
        auto g = guard();
        // The token itself is valid for the account being signed in; only the address it is held
        // under differs. That makes the address the one thing that can keep it from being used.
        g->remember_cloud_session("someone.else@example.com", url(), account.access_token);
    }
    const Calls before = calls();
    ASSERT_TRUE(ensure(account.email, kPassword, false));
    // The token would have passed the revision check; it is not even asked.
    EXPECT_EQ(calls() - before, kOneSrpLogin);
    auto g = guard();
    // ensure reports success here although neither the session nor the store takes the new login.
    // srp_login_and_commit returns an error in the same situation.
    EXPECT_EQ(g->email, "someone.else@example.com");
    EXPECT_EQ(g->access_token, account.access_token);
    EXPECT_FALSE(g->last_cloud_auth);
    EXPECT_FALSE(stored(SecretKind::session_token, account.email));
}

TEST_F(CloudAuth, SrpLoginAndCommitInstallsTheLoginAndNamesTheDevice) {
    const CloudAccount account = register_account();
    const Calls before = calls();
    ASSERT_TRUE(
        auth::srp_login_and_commit(session_, *secrets_.device, account.email, kPassword, kSecretKey, url()));
    EXPECT_EQ(calls() - before, kOneSrpLogin);

    auto g = guard();
    EXPECT_EQ(g->email, account.email);
    EXPECT_EQ(g->server_url, url());
    // Besides the tokens, this call puts the secret key into the session and the store, which
    // makes it the full sign-in rather than a renewal.
    ASSERT_TRUE(g->secret_key);
    EXPECT_EQ(g->secret_key->view(), kSecretKey);
    EXPECT_EQ(g->last_cloud_auth, clock_.now());
    EXPECT_FALSE(g->remote_revision);
    EXPECT_EQ(g->auth_generation, 0u);
    ASSERT_TRUE(g->access_token);
    EXPECT_EQ(stored(SecretKind::session_token, account.email), *g->access_token);
    EXPECT_TRUE(stored(SecretKind::refresh_token, account.email));
    EXPECT_EQ(stored(SecretKind::secret_key, account.email), kSecretKey);

    auto client = api::ApiClient::new_(url());
    client.set_token(*g->access_token);
    g.unlock();
    auto devices = client.list_devices();
    ASSERT_TRUE(devices) << devices.error();
    // The sign-in stored the id under which it registered this device, so the entry can be looked
    // up in the service's list by id; the registration used a device id of its own.
    const auto device_id = stored(SecretKind::device_id, account.email);
    ASSERT_TRUE(device_id);
    // Without this flag the loop would pass silently when no listed device has the stored id.
    bool found = false;
    for (const auto& d : *devices) {
        if (d.id == *device_id) {
            found = true;
            EXPECT_EQ(d.name, "KelvoVault Desktop");
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(CloudAuth, SrpLoginAndCommitRefusesASessionOfAnotherAccountAfterTheLogin) {
    const CloudAccount account = register_account();
    guard()->remember_cloud_session("someone.else@example.com", url(), "their-token");

    const Calls before = calls();
    auto r =
        auth::srp_login_and_commit(session_, *secrets_.device, account.email, kPassword, kSecretKey, url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), auth::kErrSessionInvalidatedDuringLogin);
    // The login runs to its end before the refusal, so the owner of the session is compared when
    // the result is to be installed, not only before the first request.
    EXPECT_EQ(calls() - before, kOneSrpLogin);
    EXPECT_EQ(guard()->access_token, "their-token");
    EXPECT_FALSE(stored(SecretKind::session_token, account.email));
    EXPECT_FALSE(stored(SecretKind::secret_key, account.email));

    // The sign-in's own failure text is passed on unchanged.
    guard()->clear_cloud_fields();
    r = auth::srp_login_and_commit(session_, *secrets_.device, account.email, "Not the password 1!",
                                   kSecretKey, url());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kWrongPasswordText);
    EXPECT_FALSE(guard()->has_cloud_session());
}

// ---- The generation guard --------------------------------------------------------------------

TEST_F(CloudAuth, StaleExpectedGenerationFailsWithoutARequest) {
    const CloudAccount account = register_account();
    guard()->auth_generation = 5;
    const Calls before = calls();
    // Forced, so a fresh session cannot be the reason that no request is sent: the generation 4
    // that was passed does not match the session's 5.
    auto r = ensure(account.email, kPassword, true, 4);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), auth::kErrSessionInvalidatedBeforeAuth);

    auto thread =
        auth::AuthThread::start(session_, secrets_.device, account.email, kPassword, kSecretKey, url(), 4);
    auto joined = thread.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), auth::kErrSessionInvalidatedBeforeAuth);
    EXPECT_EQ(calls() - before, kNoCalls);
    // Covers both attempts above: the generation is compared before the stored secrets are even
    // opened.
    EXPECT_EQ(secrets_.store->counts().open, 0u);

    // The current generation goes through.
    thread =
        auth::AuthThread::start(session_, secrets_.device, account.email, kPassword, kSecretKey, url(), 5);
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(guard()->email, account.email);
}

// A sign-out or a switch to another account while the sign-in waits for the service: the
// authentication thread reports success and installs nothing; the sign-in command's login fails.
TEST_F(CloudAuth, SignOutOrAccountSwitchDuringASignInStoresNothing) {
    const CloudAccount account = register_account();
    struct Case {
        const char* name;
        bool sign_out;     // else another account signs in meanwhile
        bool auth_thread;  // else the sign-in command's login
    };
    const Case cases[] = {
        {"sign-out, authentication thread", true, true},
        {"account switch, authentication thread", false, true},
        {"sign-out, sign-in login", true, false},
        {"account switch, sign-in login", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        session_ = state::make_shared_session();
        // Holds back the answer to one login finish for 1.5 seconds. The service counts the
        // request before the delay ends, which leaves time to change the session while the sign-in
        // waits.
        arm({{"path", "/api/auth/login/finish"}, {"delay_ms", 1500}, {"count", 1}});
        // Read before the sign-in starts, so finishes + 1 is reached by this case's own request
        // and not by those of earlier cases.
        const std::uint64_t finishes = requests("POST", "/api/auth/login/finish");

        std::expected<void, std::string> result;
        auth::AuthThread auth_thread;
        std::thread login_thread;
        if (c.auth_thread) {
            auth_thread = auth::AuthThread::start(session_, secrets_.device, account.email, kPassword,
                                                  kSecretKey, url(), guard()->auth_generation);
        } else {
            // The thread writes to result by reference, so result may be read only after the join
            // below.
            login_thread = std::thread([&] {
                result = auth::srp_login_and_commit(session_, *secrets_.device, account.email, kPassword,
                                                    kSecretKey, url());
            });
        }
        // Changing the session before the finish has arrived could stop the sign-in earlier and
        // would not test the moment of installing the result.
        ASSERT_TRUE(wait_for_login_finish(finishes + 1));
        if (c.sign_out) {
            kd::CommandContext ctx{session_, nullptr, secrets_.device};
            ASSERT_EQ(kd::logout_cmd(ctx, json::object()), json(nullptr));
        } else {
            // Stands in for a complete sign-in of the other account by writing its login straight
            // into the session.
            guard()->remember_cloud_session("someone.else@example.com", url(), "their-token");
        }
        if (c.auth_thread) {
            result = auth_thread.join();
            // The same interruption is no error for the authentication thread, but it is one for
            // the sign-in command, which must not report a login that was not installed.
            EXPECT_TRUE(result) << result.error();
        } else {
            login_thread.join();
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), auth::kErrSessionInvalidatedDuringLogin);
        }

        auto g = guard();
        if (c.sign_out) {
            EXPECT_FALSE(g->access_token);
            EXPECT_FALSE(g->email);
        } else {
            EXPECT_EQ(g->email, "someone.else@example.com");
            EXPECT_EQ(g->access_token, "their-token");
        }
        // Whichever way the session changed, the late answer must leave no trace, neither an
        // authentication time nor a secret in the session or the store.
        EXPECT_FALSE(g->last_cloud_auth);
        EXPECT_FALSE(g->secret_key);
        EXPECT_FALSE(stored(SecretKind::session_token, account.email));
        EXPECT_FALSE(stored(SecretKind::refresh_token, account.email));
        EXPECT_FALSE(stored(SecretKind::secret_key, account.email));
    }
}

}  // namespace
