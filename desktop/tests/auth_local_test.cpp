// The parts of cloud authentication that need no service: the choice of the Secret
// Key, the installation of a login, failures of the device storage and of the
// session lock, and the authentication thread's handle.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "kelvo_desktop/session/auth.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace auth = kelvo_desktop::vault_session::auth;
using secrets::SecretKind;
using Op = secrets::testing::MemorySecretStore::Op;

// Nothing listens here: a request would fail with a network error, not a storage one.
constexpr std::string_view kDeadServer = "http://127.0.0.1:1";

class AuthLocal : public ::testing::Test {
   protected:
    std::optional<std::string> stored(SecretKind kind, std::string_view email = kEmail) const {
        return secrets_.store->get(secrets::entry_key(kind, email));
    }
    // Takes the session lock for as long as the returned guard lives. The functions under test
    // lock the same session, so tests use the guard as a temporary or inside a block and never
    // hold it across a call that locks again.
    state::SessionGuard guard() { return inspect(*session_); }

    FakeMonotonicClock clock_;
    state::SharedSession session_ = state::make_shared_session();
    MemorySecrets secrets_;
};

// ---- Secret Key ----------------------------------------------------------------------------------

TEST_F(AuthLocal, SecretKeyComesFromTheRequestTheDeviceOrTheSameAccountsSession) {
    // One lookup: what the request, the device and the session each offer, and which of them must
    // win. An absent value and a blank one are kept apart because both occur and both have to
    // count as no key.
    struct Case {
        const char* name;
        std::optional<std::string_view> requested;
        std::optional<std::string_view> in_store;
        std::optional<std::string_view> session_email;
        std::optional<std::string_view> session_key;
        std::optional<std::string_view> expected;  // none: the missing-key text
        // Whether the session's key must also have been written to the device, so that a later
        // lookup finds it there.
        bool stores_session_key;
    };
    // The order of preference is request, device, session. Blankness is judged on the trimmed text
    // but the key is returned untouched, so " KEY-REQ " keeps its spaces while " \t" is passed
    // over. The session counts only if its email matches once spaces and letter case are ignored,
    // and if its key is not blank.
    const Case cases[] = {
        {"requested, taken untrimmed", " KEY-REQ ", "KEY-STORED", kEmail, "KEY-SESSION", " KEY-REQ ", false},
        {"blank request, stored key", " \t", "KEY-STORED", kEmail, "KEY-SESSION", "KEY-STORED", false},
        {"nothing stored, same account's session", std::nullopt, std::nullopt, "  ANA@Example.COM ",
         "KEY-SESSION", "KEY-SESSION", true},
        {"empty stored value counts as none", "", "", kEmail, "KEY-SESSION", "KEY-SESSION", true},
        {"another account's session", std::nullopt, std::nullopt, "bob@example.com", "KEY-SESSION",
         std::nullopt, false},
        {"same account, blank session key", std::nullopt, std::nullopt, kEmail, "  ", std::nullopt, false},
        {"no session at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, since a key written back by one case would otherwise be
        // found as the stored key by the next.
        MemorySecrets device;
        if (c.in_store) device.store->set(secrets::entry_key(SecretKind::secret_key, kEmail), *c.in_store);
        auto r = auth::resolve_secret_key_parts(*device.device, kEmail, c.requested, c.session_email,
                                                c.session_key);
        if (c.expected) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->view(), *c.expected);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), auth::kErrNoSecretKeyOnDevice);
        }
        // Read again after the call to catch unwanted writes. In the first case the requested key
        // wins, but the device must still hold "KEY-STORED"; only a key taken from the session is
        // saved.
        const auto after = device.store->get(secrets::entry_key(SecretKind::secret_key, kEmail));
        if (c.stores_session_key) {
            EXPECT_EQ(after, *c.session_key);
        } else {
            EXPECT_EQ(after, c.in_store ? std::optional<std::string>(*c.in_store) : std::nullopt);
        }
    }
    // The cases above compare against the constant itself and would follow any change to it. The
    // length is the one check here that notices an edit to the text.
    EXPECT_EQ(auth::kErrNoSecretKeyOnDevice.size(), 120u);
}

TEST_F(AuthLocal, SecretKeyStoreFailuresAreReturnedOrIgnoredAsTheStoreDemands) {
    // A broken entry is reported; an unavailable store reads as "nothing stored".
    secrets_.store->fail(Op::read, "item is corrupt");
    auto broken = auth::resolve_secret_key_parts(*secrets_.device, kEmail, std::nullopt, kEmail, "KEY");
    // The session offers a usable key for the same account, yet the error comes back. A damaged
    // entry must not be passed over as if nothing had been stored.
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "item is corrupt");

    secrets_.store->fail_all("DBus error: no secret service");
    auto unavailable = auth::resolve_secret_key_parts(*secrets_.device, kEmail, std::nullopt, kEmail, "KEY");
    // The session's key is returned although it cannot be saved either, so a failed write back
    // does not fail the lookup.
    ASSERT_TRUE(unavailable) << unavailable.error();
    EXPECT_EQ(unavailable->view(), "KEY");
}

// ---- Installing a login ------------------------------------------------------------------------

TEST_F(AuthLocal, CommitSrpLoginInstallsEvenWhenTheDeviceStorageFails) {
    {
        // Values from before the login: the old key must be replaced, and the three numbers must
        // survive. The block gives up the lock, which the loop takes again.
        auto g = guard();
        g->secret_key.emplace("OLD-KEY");
        g->remote_revision = 7;
        g->auth_generation = 3;
        g->plaintext_generation = 4;
    }
    for (bool storage_fails : {false, true}) {
        SCOPED_TRACE(storage_fails ? "storage fails" : "storage works");
        MemorySecrets device;
        if (storage_fails) device.store->fail_all("dbus error: gone");
        // Moves the clock on in each pass, so a login time left from the previous pass cannot
        // satisfy the comparison below.
        clock_.advance(1s);
        auto g = guard();
        // Works on the already locked session, so the caller holds the guard for the whole
        // installation.
        auth::commit_srp_login(*g, *device.device, kEmail, kServerUrl, "access-2", "refresh-2", kSecretKey);
        EXPECT_EQ(g->email, kEmail);
        EXPECT_EQ(g->server_url, kServerUrl);
        EXPECT_EQ(g->access_token, "access-2");
        ASSERT_TRUE(g->secret_key);
        EXPECT_EQ(g->secret_key->view(), kSecretKey);
        EXPECT_EQ(g->last_cloud_auth, clock_.now());
        // Installing a login leaves the revision and both generations alone. Work that compares
        // generations is therefore not invalidated by the login itself.
        EXPECT_EQ(g->remote_revision, 7u);
        EXPECT_EQ(g->auth_generation, 3u);
        EXPECT_EQ(g->plaintext_generation, 4u);
        const auto get = [&](SecretKind k) { return device.store->get(secrets::entry_key(k, kEmail)); };
        if (storage_fails) {
            // Nothing reached the device, while the session fields checked above are all in place:
            // the login holds in memory even when it cannot be saved.
            EXPECT_EQ(device.store->size(), 0u);
        } else {
            EXPECT_EQ(get(SecretKind::session_token), "access-2");
            EXPECT_EQ(get(SecretKind::refresh_token), "refresh-2");
            EXPECT_EQ(get(SecretKind::secret_key), kSecretKey);
        }
    }
    // Without a refresh token the stored one stays as it was.
    MemorySecrets device;
    device.store->set(secrets::entry_key(SecretKind::refresh_token, kEmail), "refresh-old");
    // The temporary guard lives until the end of the full expression, so the lock is held
    // throughout the call and is free again afterwards.
    auth::commit_srp_login(*guard(), *device.device, kEmail, kServerUrl, "access-3", std::nullopt,
                           kSecretKey);
    EXPECT_EQ(device.store->get(secrets::entry_key(SecretKind::refresh_token, kEmail)), "refresh-old");
}

// ---- Failures before any request ----------------------------------------------------------------

TEST_F(AuthLocal, DeviceStorageFailuresEndTheAuthenticationBeforeAnyRequest) {
    struct Case {
        const char* name;
        Op op;
        std::string message;
        std::string expected;
    };
    // The two cases stop at different points. An unreadable entry ends the attempt at the token
    // lookup. A store that cannot be opened gets past the lookups and fails later, when the device
    // id is needed.
    const Case cases[] = {
        // The stored-token lookup under the session lock.
        {"token entry unreadable", Op::read, "item is corrupt", "item is corrupt"},
        // Unavailable: loads read nothing, but the SRP login needs the device id.
        {"no secret service", Op::open, "DBus error: no secret service", "DBus error: no secret service"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecrets device;
        device.store->fail(c.op, c.message);
        auto r = auth::ensure_cloud_session_unlocked_at_generation(
            session_, *device.device, kEmail, kPassword, kSecretKey, kDeadServer, false, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        // A failed attempt must leave no partial login. Taking the guard here also shows that the
        // lock was released and is still usable.
        EXPECT_FALSE(guard()->has_cloud_session());
    }
}

TEST_F(AuthLocal, PoisonedSessionFailsEveryEntryPoint) {
    // Puts the lock in the state it has after a holder ended by an exception. From then on,
    // locking returns an error, and each entry point has to pass that on instead of using the
    // session.
    poison(*session_);
    auto ensured = auth::ensure_cloud_session_unlocked_at_generation(
        session_, *secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, true, std::nullopt);
    ASSERT_FALSE(ensured);
    EXPECT_EQ(ensured.error(), "Session lock poisoned");

    auto login =
        auth::srp_login_and_commit(session_, *secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer);
    ASSERT_FALSE(login);
    EXPECT_EQ(login.error(), "Session lock poisoned");

    auto thread =
        auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 0);
    // Starting the thread succeeds even on a poisoned session; the error travels through the
    // thread's result and appears only at the join.
    auto joined = thread.join();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), "Session lock poisoned");
    // Nothing was looked up or created on the device.
    EXPECT_EQ(secrets_.store->counts().open, 0u);
}

// ---- The thread's handle -----------------------------------------------------------------------

TEST_F(AuthLocal, AuthThreadHandsOverItsResultOnceAndIsJoinedWhenDropped) {
    // The session is at generation 2 and the threads are started for generation 1, so each one
    // finds itself outdated and ends with a known error, without needing a server.
    guard()->auth_generation = 2;
    auto first =
        auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 1);
    // Tells whether the handle still has a result to collect, not whether the thread is running.
    // The thread may already have ended, and this still holds until the join.
    EXPECT_TRUE(first.pending());
    auto r = first.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), auth::kErrSessionInvalidatedBeforeAuth);
    EXPECT_FALSE(first.pending());
    // The result was moved out by the first join, so a second one returns an error instead of
    // blocking.
    auto again = first.join();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "Authentication thread already joined");

    // Replaced or dropped unjoined: waited for, not left running against a freed handle.
    first = auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 1);
    // This assignment replaces a handle that has not been joined, unlike the one before it, whose
    // result had already been collected.
    first = auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 1);
    // The move passes on the thread and its result. The source is read again on purpose, to show
    // that it is left empty and not pending.
    auth::AuthThread moved = std::move(first);
    EXPECT_FALSE(first.pending());
    EXPECT_TRUE(moved.pending());
    {
        // Goes out of scope unjoined, so its destructor has to wait for the thread. Destroying a
        // joinable std::thread would end the process.
        auto dropped =
            auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 1);
    }
    EXPECT_EQ(moved.join().error(), auth::kErrSessionInvalidatedBeforeAuth);
}

// A store whose every lookup throws, as a fault deep below (memory exhausted) would.
class ThrowingStore final : public secrets::SecretStore {
   public:
    std::expected<std::unique_ptr<secrets::SecretEntry>, std::string> open(std::string_view,
                                                                           std::string_view) override {
        // Thrown instead of returned as the error value, so it skips the normal error handling and
        // unwinds through the code that holds the session lock.
        throw std::runtime_error("out of memory in the store");
    }
};

TEST_F(AuthLocal, AThreadWhoseBodyEndsByAnExceptionReportsThePanic) {
    auto throwing = std::make_shared<secrets::DeviceSecrets>(std::make_shared<ThrowingStore>(),
                                                             secrets::DeviceSecretsConfig{});
    // Generation 0 matches a new session. With another number the thread would stop as outdated
    // and never reach the store.
    auto thread = auth::AuthThread::start(session_, throwing, kEmail, kPassword, kSecretKey, kDeadServer, 0);
    auto joined = thread.join();
    ASSERT_FALSE(joined);
    // The exception is caught inside the thread and becomes an ordinary error. One that left the
    // thread's function would terminate the whole process.
    EXPECT_EQ(joined.error(), "Cloud auth thread panicked");
    // The lookup threw under the session lock: the lock says so from now on.
    EXPECT_FALSE(session_->lock().has_value());
}

TEST_F(AuthLocal, ADetachedThreadRunsToItsEndWithoutItsHandle) {
    // Matches the generation given to the thread below, so it passes that check and goes on to the
    // login attempt instead of ending at once.
    guard()->auth_generation = 7;
    {
        auto thread =
            auth::AuthThread::start(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadServer, 7);
        // Empties the handle without waiting. A later join then has nothing to collect and gives
        // the same error as a second join.
        thread.detach();
        EXPECT_FALSE(thread.pending());
        EXPECT_EQ(thread.join().error(), "Authentication thread already joined");
    }
    // The thread holds its own share of the session and the device: once the test lets go of
    // both, it still finishes (a dead server refuses at once) and then lets go of them too.
    const std::weak_ptr<state::SessionMutex> session = session_;
    // Weak pointers let the test watch both objects without keeping them alive; a shared pointer
    // here would make the wait below run to its limit.
    const std::weak_ptr<secrets::DeviceSecrets> device = secrets_.device;
    // Gives up the fixture's own shares, after which session_ is null and guard() can no longer be
    // used in this test.
    session_.reset();
    secrets_.device.reset();
    // Limits the wait, so a thread that never lets go fails the two expectations below instead of
    // hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!(session.expired() && device.expired()) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(session.expired());
    EXPECT_TRUE(device.expired());
    std::this_thread::sleep_for(50ms);  // the thread's own exit, after its captures went
}

}  // namespace
