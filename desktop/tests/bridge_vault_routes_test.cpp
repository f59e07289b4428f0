// The extension's vault routes over loopback: status, unlock (with its limit on wrong passwords),
// lock and save, and the plain-text refusals of bodies the routes cannot read.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kelvo_desktop/bridge/vault_routes.hpp"
#include "support/bridge_routes_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace bridge = kelvo_desktop::bridge;

class VaultRoutes : public BridgeRoutesFixture {};

// Walks through the three session states: not signed in, signed in but locked, and unlocked. The
// e-mail appears as soon as the account is known, before any unlock.
TEST_F(VaultRoutes, StatusFollowsTheSession) {
    auto r = get("/status", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"unlocked":false,"email":null})");
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");

    sign_in_locked();
    EXPECT_EQ(get("/status", "")->body, R"({"unlocked":false,"email":"ana@example.com"})");
    unlock_session();
    EXPECT_EQ(get("/status", "")->body, R"({"unlocked":true,"email":"ana@example.com"})");
    // Asking is not using the vault.
    clock_.advance(10min);
    get("/status");
    // The clock moved ten minutes and a poll was made, yet the last activity stays at the old
    // time. Otherwise an extension that polls would keep the vault from ever looking idle.
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now() - 10min);
}

// One row of the refusal table below: the request to send and the plain-text answer to expect.
struct Rejected {
    std::string name;
    std::string path;
    std::string content_type;  // empty: no header
    std::string body;
    int status;
    std::string text;  // the whole plain-text answer, or its beginning when `prefix`
    // Set where the rest of the message is the JSON parser's own wording, which the test does not
    // fix.
    bool prefix = false;
};

// The status shows how far a body got: 415 for the content type, 400 for text that is not JSON,
// 422 for JSON of the wrong shape. A charset parameter and a `+json` suffix are accepted, while
// `application/jsonx` is not.
TEST_F(VaultRoutes, BodiesTheRoutesCannotReadAreRefusedInPlainTextAndChangeNothing) {
    sign_in_locked();
    // The column in these messages is where reading stopped, counted from 1. In `{"password":5}`
    // the 5 is character 13. In `{"name":"a","name":"b"}` the repeated key ends at 18. A missing
    // field is noticed at the closing brace, column 12 of `{"pass":"x"}`.
    const std::string data = "Failed to deserialize the JSON body into the target type: ";
    const std::vector<Rejected> cases = {
        {"no content type", "/unlock", "", R"({"password":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"text content type", "/save", "text/plain", R"({"name":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"json look-alike", "/save", "application/jsonx", R"({"name":"x"})", 415,
         "Expected request with `Content-Type: application/json`"},
        {"empty body", "/unlock", "application/json", "", 400,
         "Failed to parse the request body as JSON: ", true},
        {"broken JSON", "/save", "application/json", R"({"name":)", 400,
         "Failed to parse the request body as JSON: ", true},
        {"missing password", "/unlock", "application/json", R"({"pass":"x"})", 422,
         data + "missing field `password` at line 1 column 12"},
        {"password of the wrong type", "/unlock", "application/json; charset=utf-8", R"({"password":5})", 422,
         data + "password: invalid type: integer `5`, expected a string at line 1 column 13"},
        {"not an object", "/unlock", "application/json", R"("secret")", 422,
         data + "invalid type: string, expected struct UnlockRequest at line 1 column 8"},
        {"repeated name", "/save", "application/vnd.ext+json", R"({"name":"a","name":"b"})", 422,
         data + "duplicate field `name` at line 1 column 18"},
        {"array too short", "/save", "application/json", R"(["a","b","c"])", 422,
         data + "invalid length 3, expected struct SaveEntryRequest with 4 elements at line 1 column 13"},
        {"array element of the wrong type", "/save", "application/json", R"(["a",true,null,null])", 422,
         data + "[1]: invalid type: boolean `true`, expected a string at line 1 column 9"},
        {"wrong array for unlock", "/unlock", "application/json", R"([])", 422,
         data + "invalid length 0, expected struct UnlockRequest with 1 element at line 1 column 2"},
    };
    for (const Rejected& c : cases) {
        // Adds the row's name to each failure message inside the loop.
        SCOPED_TRACE(c.name);
        auto r = post(c.path, c.body, c.content_type);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
        if (c.prefix) {
            EXPECT_TRUE(r->body.starts_with(c.text)) << r->body;
        } else {
            EXPECT_EQ(r->body, c.text);
        }
    }
    // Checked once after the whole table: no refused body unlocked the session or left an entry in
    // the file.
    EXPECT_FALSE(inspect(*session_)->is_unlocked());
    EXPECT_TRUE(decrypt_file(vault_.path, vault_.account_key).entries.empty());
}

TEST_F(VaultRoutes, BodiesOverTheLimitAreRefused) {
    // Unlocked first, so that the refusal comes from the size and not from a locked vault.
    unlock_session();
    // The name alone is 2,097,152 bytes, and the JSON around it adds 11 more.
    const std::string big = R"({"name":")" + std::string(2 * 1024 * 1024, 'a') + R"("})";
    auto r = post("/save", big);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key).entries.size(), 0u);
}

// Goes through the refusals in the order the route makes them: empty password, no account, no
// server address. Each step repairs just the previous cause, so the next check becomes visible.
TEST_F(VaultRoutes, UnlockRefusals) {
    auto r = post("/unlock", R"({"password":""})");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"master password required"})");
    r = post("/unlock", R"({"password":" "})");
    EXPECT_EQ(r->status, 409) << "a password of one space is tried";
    EXPECT_EQ(r->body, R"({"error":"desktop is not signed in"})");
    {
        // The guard must be gone before the next request, because the server has to lock the same
        // session to answer; hence the inner scope.
        auto g = inspect(*session_);
        g->email = std::string(kEmail);
    }
    r = post("/unlock", R"({"password":"x"})");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(r->body, R"({"error":"desktop cloud session is missing server url"})");
    // An agent's token never unlocks.
    r = post("/unlock", R"({"password":"x"})", "application/json", kAgentToken);
    EXPECT_EQ(r->status, 401);
    EXPECT_FALSE(inspect(*session_)->is_unlocked());
}

// The body names another e-mail, but the answer carries the session's own, so a caller cannot
// choose the account to open.
TEST_F(VaultRoutes, UnlockOpensTheVaultOfTheSignedInAccountAndTellsTheWindows) {
    sign_in_locked();
    // The e-mail and server come from the session; extra keys are ignored.
    auto r = post("/unlock", nlohmann::json{{"password", kPassword}, {"email", "eve@example.com"}}.dump());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(r->body, R"({"unlocked":true,"email":"ana@example.com"})");
    EXPECT_TRUE(inspect(*session_)->is_unlocked());
    EXPECT_EQ(events_->count("vault-unlocked"), 1u);
    // Unlocking counts as use and sets the last activity to the present.
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now());
}

// Puts the rate limiter on a clock the test controls, so a minute passes without waiting.
TEST_F(VaultRoutes, RepeatedWrongPasswordsWithinAMinuteAreStopped) {
    sign_in_locked();
    // The limiter's function captures this local by reference and is called while a request is
    // handled. It may change only between requests and must outlive the last one.
    bridge::Instant now = bridge::Clock::now();
    auto limiter = server_->state()->rate_limit;
    (**limiter->lock()).now = [&now] { return now; };
    const bridge::Instant start = now;

    for (std::size_t i = 0; i < bridge::kMaxFailedUnlocks; ++i) {
        // Spaces the failures a second apart, the first at 0 s, so that they leave the one-minute
        // window one after another and not together.
        now = start + std::chrono::seconds(i);
        auto r = post("/unlock", R"({"password":"wrong horse"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 401) << i;
    }
    // Even the right password waits: the limit is on attempts, not on outcomes.
    now = start + 30s;
    auto r = post("/unlock", nlohmann::json{{"password", kPassword}}.dump());
    EXPECT_EQ(r->status, 429);
    EXPECT_EQ(r->body, (nlohmann::json{{"error", bridge::kTooManyUnlockAttempts}}.dump()));
    EXPECT_FALSE(inspect(*session_)->is_unlocked());
    // The first failure is exactly 60 s old: it still counts.
    now = start + 60s;
    // The window is inclusive: at exactly 60 s the failure made at 0 s still fills its place, and
    // 1 ms later it no longer counts.
    EXPECT_EQ(post("/unlock", R"({"password":"wrong horse"})")->status, 429);
    // Past it, one attempt is free again; the right password then unlocks and forgets the rest.
    now = start + 60s + 1ms;
    r = post("/unlock", nlohmann::json{{"password", kPassword}}.dump());
    EXPECT_EQ(r->status, 200) << r->body;
    // After the successful unlock a wrong password is again answered as a wrong password, 401, and
    // not with 429.
    EXPECT_EQ(post("/unlock", R"({"password":"wrong horse"})")->status, 401);
}

// Without a signed-in account the password is never tried, so eight such refusals must leave the
// limit untouched. The first real attempt then gets 401 instead of 429.
TEST_F(VaultRoutes, RefusalsThatNeverReachThePasswordAreNotCounted) {
    for (int i = 0; i < 8; ++i) EXPECT_EQ(post("/unlock", R"({"password":"x"})")->status, 409);
    sign_in_locked();
    EXPECT_EQ(post("/unlock", R"({"password":"wrong horse"})")->status, 401);
}

// The route reads no body, so a text/plain one that /save would refuse does no harm here.
TEST_F(VaultRoutes, LockLocksLikeEveryOtherLock) {
    unlock_session();
    // Taken before the lock so that the exact steps can be checked: +1 for the first call and +2
    // after the second, which finds the vault already locked.
    const auto generation = inspect(*session_)->plaintext_generation;
    auto r = post("/lock", "ignored body", "text/plain");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_FALSE(inspect(*session_)->is_unlocked());
    EXPECT_EQ(inspect(*session_)->plaintext_generation, generation + 1);
    EXPECT_EQ(events_->count("vault-locked"), 1u);
    EXPECT_EQ(get("/status", "")->body, R"({"unlocked":false,"email":"ana@example.com"})");

    // Already locked: still ok, and the generation still moves.
    EXPECT_EQ(post("/lock", "")->status, 200);
    EXPECT_EQ(inspect(*session_)->plaintext_generation, generation + 2);
    EXPECT_EQ(post("/lock", "", "", kAgentToken)->status, 401);
}

// Saves once in object form and once in array form, then decrypts the file itself, so the result
// does not depend on what the session holds in memory.
TEST_F(VaultRoutes, SaveAddsALoginToTheVaultFile) {
    EXPECT_EQ(post("/save", R"({"name":"x"})")->body, R"({"error":"vault is locked"})");
    EXPECT_EQ(post("/save", R"({"name":"x"})")->status, 403);
    unlock_session();
    {
        // No service token: the entry stays local, and the answer does not wait for a push.
        auto g = inspect(*session_);
        g->access_token.reset();
    }
    // Moves time on so that the later check can tell activity set by the save from activity set by
    // the unlock. Unlike a status request, a save counts as use.
    clock_.advance(5min);
    auto r = post("/save", R"({"name":"Shop","unknown":[1,2]})");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string id = nlohmann::json::parse(r->body).at("id");
    EXPECT_EQ(r->body, R"({"id":")" + id + R"("})");
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now());

    // An array gives the fields by position: name, username, password, url. It needs exactly four
    // elements, whereas the object form may leave out all but the name.
    r = post("/save", R"(["Bank","ana","pw 1","https://bank.example"])");
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string second = nlohmann::json::parse(r->body).at("id");

    const auto stored = decrypt_file(vault_.path, vault_.account_key);
    ASSERT_EQ(stored.entries.size(), 2u);
    const auto& first = stored.entries[0];
    EXPECT_EQ(first.id, id);
    EXPECT_EQ(first.name, "Shop");
    EXPECT_EQ(first.category, "Login");
    // Accepts a stored entry with no vault id as well as one that says "personal".
    EXPECT_EQ(first.vault_id.value_or("personal"), "personal");
    // Fields left out of the request stay absent and are not stored as empty strings.
    EXPECT_FALSE(first.username || first.password || first.url);
    EXPECT_EQ(stored.entries[1].id, second);
    EXPECT_EQ(stored.entries[1].password, "pw 1");
    EXPECT_EQ(stored.entries[1].url, "https://bank.example");
    // The usual text form of a version 4 UUID: 36 characters, with the version digit after 8 + 1 +
    // 4 + 1 = 14 others.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
}

// The access token is kept here, so a push is possible but cannot succeed. The save must still
// answer 200 and the entry must be in the local file. A null username is accepted like a missing
// one.
TEST_F(VaultRoutes, SaveAnswersWhenTheServiceCannotBeReached) {
    unlock_session();  // its service address has nobody listening
    auto r = post("/save", R"({"name":"Offline","username":null})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key).entries.size(), 1u);
    EXPECT_EQ(post("/save", R"({"name":"x"})", "application/json", kAgentToken)->status, 401);
}

// Each save changes the same file. If two of them started from the same old contents, the later
// write would drop the other's entry and the final count would be below six.
TEST_F(VaultRoutes, ParallelSavesAllLand) {
    unlock_session();
    {
        auto g = inspect(*session_);
        g->access_token.reset();
    }
    constexpr int kSaves = 6;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < kSaves; ++i) {
        // `i` is captured by value because the loop changes it while the threads run; the counter
        // is shared and therefore atomic.
        threads.emplace_back([&, i] {
            auto r = post("/save", nlohmann::json{{"name", "item " + std::to_string(i)}}.dump());
            if (r && r->status == 200) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    // Checked apart from the file: six successful answers with fewer entries would mean that a
    // save was confirmed and then lost.
    EXPECT_EQ(ok.load(), kSaves);
    EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key).entries.size(), static_cast<std::size_t>(kSaves));
}

}  // namespace
