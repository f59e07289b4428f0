// The bridge's guards as functions: Host and Origin tables, the rate limit at its 60-second edge
// with a fake clock, the bearer rules with agent tokens, the token file and the listening port.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo_desktop/bridge/guards.hpp"
#include "kelvo_desktop/bridge/token.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_desktop;
using namespace kelvo_desktop::bridge;
using namespace std::chrono_literals;
using desktop_test::ScopedEnv;

// The Host table is checked against this port; the listening-port table expects the same number
// whenever test mode is off.
constexpr std::uint16_t kPort = 37421;

using desktop_test::TempDir;

// Reads in binary mode, so line ends and bytes that are not text compare exactly. A file that
// cannot be opened gives an empty string, just as an empty file does.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces earlier content. The stream is a temporary that closes at the end of the statement, so
// the bytes are in the file before the next line reads it.
void write(const std::filesystem::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// The mask drops the file type bits: a regular file with mode 0100600 comes back as 0600. stat
// follows links, so for a link this is the mode of its target.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Keeps order and duplicates, which the case with two Origin headers depends on.
HeaderList headers(std::initializer_list<std::pair<std::string, std::string>> items) {
    return HeaderList{{items.begin(), items.end()}};
}

// ---- Host ----------------------------------------------------------------------------------------

TEST(HostHeader, AllowsOnlyLoopbackNamesOnTheBridgePort) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"localhost", true},
        {"LOCALHOST", true},
        {"localhost.", true},
        {"localhost..", true},
        {"  localhost\t", true},
        {"localhost:37421", true},
        {"localhost:+37421", true},
        {"127.0.0.1", true},
        {"127.1.2.3:37421", true},
        {"[::1]", true},
        {"[::1]:37421", true},
        {"::1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"[127.0.0.1]", true},
        {"localhost:80", false},
        {"localhost:", false},
        {"localhost:+", false},
        {"localhost:-37421", false},
        {"localhost:037421x", false},
        {"localhost:99999999999", false},
        {"0.0.0.0", false},
        {"192.168.1.10", false},
        {"127.0.0.01", false},
        {"127.0.0", false},
        {"127.0.0.256", false},
        {"128.0.0.1", false},
        {"example.com", false},
        {"localhost.example.com", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]37421", false},
        {"[::2]", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& [host, allowed] : cases) EXPECT_EQ(is_allowed_host_header(host, kPort), allowed) << host;
    // The port compared is the argument: with 40000 passed in, the otherwise usual 37421 is
    // refused.
    EXPECT_TRUE(is_allowed_host_header("localhost:40000", 40000));
    EXPECT_FALSE(is_allowed_host_header("localhost:37421", 40000));
}

// ---- Origin --------------------------------------------------------------------------------------

TEST(Origin, ExtensionAndLoopbackOriginsPassOthersAreRefused) {
    const std::string chrome = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
    // An extension origin may end in slashes but may carry nothing else after its id. Web origins
    // need http or https and a loopback host, on whatever port, so a name that merely starts with
    // "localhost." fails. A blank value counts as no Origin and passes, while the literal "null"
    // is a value and is refused in either case.
    const std::vector<std::pair<std::string, bool>> cases = {
        {chrome, true},
        {chrome + "/", true},
        {"moz-extension://0b8e4c43-6a5f-4a8e-9f3e-0123456789ab", true},
        {"moz-extension://0b8e4c43-6a5f-4a8e-9f3e-0123456789ab//", true},
        {chrome + ".evil", false},
        {chrome + "/path", false},
        {"chrome-extension://", false},
        {"http://localhost", true},
        {"https://localhost:8443", true},
        {"http://LOCALHOST.", true},
        {"http://127.0.0.1:9000", true},
        {"http://127.9.9.9", true},
        {"http://[::1]:3000", true},
        {"https://example.com", false},
        {"http://localhost.example.com", false},
        {"http://128.0.0.1", false},
        {"file:///etc/passwd", false},
        {"ftp://localhost", false},
        {"null", false},
        {"NULL", false},
        {"not a url", false},
        {"", true},
        {"   ", true},
    };
    // Origin is the single header sent, so the fetch-site rule has no part in these results.
    for (const auto& [origin, allowed] : cases)
        EXPECT_EQ(origin_allowed_for_public_side_effect(headers({{"Origin", origin}})), allowed) << origin;
}

TEST(Origin, FetchSiteAndHeaderPresenceRules) {
    // With neither header present the request passes: a refusal needs a header that speaks against
    // it.
    EXPECT_TRUE(origin_allowed_for_public_side_effect(headers({})));
    for (const char* site : {"same-site", "same-origin", "none"})
        EXPECT_TRUE(origin_allowed_for_public_side_effect(headers({{"Sec-Fetch-Site", site}}))) << site;
    // Cross-site is refused even with an origin that would pass.
    EXPECT_FALSE(origin_allowed_for_public_side_effect(
        headers({{"sec-fetch-site", "Cross-Site"}, {"origin", "http://localhost"}})));
    // The first of several origin headers counts; an unreadable one counts as absent.
    EXPECT_FALSE(
        origin_allowed_for_public_side_effect(headers({{"Origin", "null"}, {"Origin", "http://localhost"}})));
    // The literal is split because "a" is a hex digit and would otherwise join the \x7f escape.
    // The host is not loopback, so passing shows that the value was dropped, not judged.
    EXPECT_TRUE(origin_allowed_for_public_side_effect(headers({{"Origin",
                                                                "https://ex\x7f"
                                                                "ample.com"}})));
}

// ---- Rate limit ----------------------------------------------------------------------------------

struct FakeClock {
    // Starting an hour in keeps instants a minute back above zero.
    Instant now{std::chrono::hours(1)};
};

TEST(RateLimit, SlidingSixtySecondsAtTheEdge) {
    // The guard from lock() is a temporary that is gone when its statement ends. Held any longer,
    // it would still own the mutex when rate_limit_allow needs the same state.
    PoisonMutex<RateLimitState> limits;
    // The hook shares ownership of the clock, so moving clock->now later changes the time the
    // limiter sees.
    auto clock = std::make_shared<FakeClock>();
    (*limits.lock())->now = [clock] { return clock->now; };
    const Instant start = clock->now;
    // One request a second fills the budget of ten with stamps at 0 to 9 s, so they later expire
    // one by one and not all together.
    for (int i = 0; i < 10; ++i) {
        clock->now = start + std::chrono::seconds(i);
        EXPECT_TRUE(rate_limit_allow(limits, "pairing/start", 10)) << i;
    }
    clock->now = start + 30s;
    EXPECT_FALSE(rate_limit_allow(limits, "pairing/start", 10));
    // The oldest is exactly 60 s old: it still counts, and the refusal records nothing.
    clock->now = start + 60s;
    EXPECT_FALSE(rate_limit_allow(limits, "pairing/start", 10));
    // Now the stamp at 0 s is 60.001 s old and drops out, leaving nine. One request fits and the
    // next is refused, since the stamp at 1 s is only 59.001 s old. Had the refusals at 30 s and
    // 60 s been recorded, even the first would fail here.
    clock->now = start + 60s + 1ms;
    EXPECT_TRUE(rate_limit_allow(limits, "pairing/start", 10));
    EXPECT_FALSE(rate_limit_allow(limits, "pairing/start", 10));
    // Other keys have budgets of their own.
    EXPECT_TRUE(rate_limit_allow(limits, "extension/focus", 30));
    // Nine surviving stamps and the new one: expired entries are removed from the bucket, not just
    // skipped when counting.
    EXPECT_EQ((*limits.lock())->buckets.at("pairing/start").size(), 10u);
}

TEST(RateLimit, PathsMapToTheirKeysAndPollsOfAllIdsShareOne) {
    AppState state;
    state.rate_limit = std::make_shared<PoisonMutex<RateLimitState>>();
    // Spread over seven ids, no id gets more than 26 polls. The refusal of the 181st, under an id
    // not used before, therefore shows one shared budget of 180.
    for (int i = 0; i < 180; ++i)
        ASSERT_TRUE(rate_limit_for_path(state, "/pairing/status/id" + std::to_string(i % 7))) << i;
    EXPECT_FALSE(rate_limit_for_path(state, "/pairing/status/another"));
    // Focus still has its full 30 although the polls have used up theirs.
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(rate_limit_for_path(state, "/extension/focus"));
    EXPECT_FALSE(rate_limit_for_path(state, "/extension/focus"));
    // An unlimited path passes without leaving a bucket behind, so the map does not grow with it.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(rate_limit_for_path(state, "/status"));
    EXPECT_EQ((*state.rate_limit->lock())->buckets.count("status"), 0u);
}

// ---- Bearer --------------------------------------------------------------------------------------

class Bearer : public ::testing::Test {
   protected:
    // The map keys differ from the agent ids on purpose: revoke paths name "agent-a", not "a". The
    // pending record has no agent id yet, but its token is a real string that must not be
    // accepted. The lock is held until the constructor returns, before a test calls check.
    Bearer() {
        state_.bridge_token = kBridgeToken;
        state_.agents = std::make_shared<agent::AgentTable>();
        auto table = state_.agents->lock();
        (**table)["a"] = {"agent-a", "A", std::string(kAgentA), {}, agent::AgentRecordStatus::Approved};
        (**table)["b"] = {"agent-b", "B", std::string(kAgentB), {}, agent::AgentRecordStatus::Approved};
        (**table)["reg"] = {"", "P", std::string(kPending), {}, agent::AgentRecordStatus::Pending};
    }
    // There are three outcomes: a principal, an empty optional for a request let through without
    // one, or a refusal.
    std::expected<std::optional<BridgePrincipal>, GuardRefusal> check(std::string_view path,
                                                                      std::optional<std::string> auth) {
        HeaderList h;
        // No value means no header at all, which is a different case from a header with an empty
        // token.
        if (auth) h.items.emplace_back("Authorization", *auth);
        return auth_check(state_, path, h);
    }

    static constexpr std::string_view kBridgeToken = "bridge-token-value=";
    static constexpr std::string_view kAgentA = "aaaaaaaa";
    static constexpr std::string_view kAgentB = "bbbbbbbb";
    static constexpr std::string_view kPending = "pppppppp";
    AppState state_;
};

TEST_F(Bearer, TokensPrincipalsAndRefusals) {
    using Want = std::expected<std::optional<BridgePrincipal>, GuardRefusal>;
    const std::string bridge = "Bearer " + std::string(kBridgeToken);
    const std::string agent_a = "Bearer " + std::string(kAgentA);
    struct Case {
        std::string path;
        std::optional<std::string> auth;
        Want want;
    };
    // Open paths match exactly or by their pattern, so "/statusx" needs a token, as does a path
    // that is not known. The scheme is case-sensitive and takes one space; a second space becomes
    // part of the token and makes it wrong instead of missing. A valid agent token on a route
    // closed to agents gets its own refusal. Revoking accepts the bridge token or that agent's own
    // and yields no principal, while a foreign or unknown token gets kCannotRevoke.
    const std::vector<Case> cases = {
        {"/status", std::nullopt, std::nullopt},
        {"/pairing/status/x", std::nullopt, std::nullopt},
        {"/agent/register/x/status", std::nullopt, std::nullopt},
        {"/statusx", std::nullopt, std::unexpected(kMissingBearer)},
        {"/nowhere", std::nullopt, std::unexpected(kMissingBearer)},
        {"/entries", "bearer " + std::string(kBridgeToken), std::unexpected(kMissingBearer)},
        {"/entries", "Bearer ", std::unexpected(kMissingBearer)},
        {"/entries", "Bearer", std::unexpected(kMissingBearer)},
        {"/entries", "Bearer  " + std::string(kBridgeToken), std::unexpected(kInvalidBridgeToken)},
        {"/entries", bridge + "x", std::unexpected(kInvalidBridgeToken)},
        {"/entries", bridge, BridgePrincipal::Extension},
        {"/nowhere", bridge, BridgePrincipal::Extension},
        {"/save", bridge, BridgePrincipal::Extension},
        {"/entries", agent_a, BridgePrincipal::Agent},
        {"/agent/request/abc/status", agent_a, BridgePrincipal::Agent},
        {"/save", agent_a, std::unexpected(kAgentNotAllowed)},
        {"/mcp/request/abc/status", agent_a, std::unexpected(kAgentNotAllowed)},
        {"/entries", "Bearer " + std::string(kPending), std::unexpected(kInvalidBridgeToken)},
        {"/agent/revoke/agent-a", agent_a, std::nullopt},
        {"/agent/revoke/agent-a", bridge, std::nullopt},
        {"/agent/revoke/agent-a", "Bearer " + std::string(kAgentB), std::unexpected(kCannotRevoke)},
        {"/agent/revoke/agent-a", "Bearer nope", std::unexpected(kCannotRevoke)},
        {"/agent/revoke/agent-a", std::nullopt, std::unexpected(kMissingBearer)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check(c.path, c.auth), c.want) << c.path << " / " << c.auth.value_or("-");
}

TEST_F(Bearer, RevokedOrReplacedAgentTokenIsJustAWrongToken) {
    // Each check reads the table afresh, so erasing the record takes effect on the very next
    // request.
    state_.agents->lock().value()->erase("a");
    EXPECT_EQ(check("/entries", "Bearer " + std::string(kAgentA)), std::unexpected(kInvalidBridgeToken));
    (*state_.agents->lock())->at("b").agent_token = "replaced";
    // The record is still there and approved; it is the token that no longer matches.
    EXPECT_EQ(check("/entries", "Bearer " + std::string(kAgentB)), std::unexpected(kInvalidBridgeToken));
}

// A prefix or an empty string must not match: comparing only the shared length would accept "ab"
// for "abc".
TEST(TokenCompare, EqualOnlyForTheSameBytes) {
    EXPECT_TRUE(tokens_equal("abc", "abc"));
    EXPECT_FALSE(tokens_equal("abd", "abc"));
    EXPECT_FALSE(tokens_equal("ab", "abc"));
    EXPECT_FALSE(tokens_equal("", "abc"));
}

// ---- Token file ----------------------------------------------------------------------------------

TEST(TokenFile, NewTokenIsWrittenPrivateAndKeptForTheProcess) {
    TempDir dir;
    // The subdirectory does not exist yet, so the store has to create it, and its 0700 mode below
    // is the store's doing.
    TokenStore store(dir.path() / "kelvovault");
    const std::string token = store.token();
    // 32 bytes in padded Base64 give this shape: ten groups of three make 40 characters, and the
    // last two bytes make three more and one "=".
    EXPECT_EQ(token.size(), 44u);
    EXPECT_TRUE(token.ends_with("="));
    // The file holds the bare token, with no newline after it.
    EXPECT_EQ(slurp(store.path()), token);
    EXPECT_EQ(mode_of(store.path()), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "kelvovault"), 0700u);
    // Removed while running: the same token is handed out and written back.
    std::filesystem::remove(store.path());
    EXPECT_EQ(store.token(), token);
    EXPECT_EQ(slurp(store.path()), token);
    // Overwritten with something else: still the token the bridge holds.
    write(store.path(), "someone else's");
    // Once loaded, the token in memory wins over the file, so clients that already hold it keep
    // working.
    EXPECT_EQ(store.token(), token);
    EXPECT_EQ(slurp(store.path()), token);
}

TEST(TokenFile, ExistingContentIsReadTrimmedAndMadePrivate) {
    // Only the outer blanks are cut. Length and alphabet are not checked, so even "short" is a
    // valid token.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"tok+en/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n", "tok+en/AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="},
        {"  short \r\n", "short"},
        {"not base64 at all!", "not base64 at all!"},
    };
    // A new directory and store for each row, because a store keeps the first token it has loaded.
    for (const auto& [content, want] : cases) {
        TempDir dir;
        const auto path = dir.path() / std::string(kTokenFileName);
        // The mode is then set to 0644 explicitly, so whatever the umask, the 0600 found later can
        // only come from the store.
        write(path, content);
        ::chmod(path.c_str(), 0644);
        TokenStore store(dir.path());
        EXPECT_EQ(store.token(), want);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(slurp(path), content) << "a readable token file is not rewritten";
    }
}

TEST(TokenFile, BlankOrUnusableContentGetsANewToken) {
    // The last value is not valid UTF-8. Together with the table above this marks the border: odd
    // text is kept, while blank content or unreadable bytes are replaced.
    for (const std::string& content : {std::string(), std::string(" \n\t "), std::string("\xff\xfe")}) {
        TempDir dir;
        const auto path = dir.path() / std::string(kTokenFileName);
        write(path, content);
        TokenStore store(dir.path());
        const std::string token = store.token();
        EXPECT_EQ(token.size(), 44u);
        EXPECT_EQ(slurp(path), token);
    }
}

TEST(TokenFile, ALinkAtTheNameIsReplacedNotFollowed) {
    TempDir dir;
    const auto target = dir.path() / "elsewhere";
    // The target exists and is empty, so a store that followed the link would find blank content
    // and write its new token there.
    write(target, "");
    std::filesystem::create_symlink(target, dir.path() / std::string(kTokenFileName));
    TokenStore store(dir.path());
    const std::string token = store.token();
    EXPECT_EQ(slurp(target), "");
    // is_symlink looks at the name itself, whereas slurp follows links, so both checks are needed
    // to show that a regular file has taken the link's place.
    EXPECT_FALSE(std::filesystem::is_symlink(store.path()));
    EXPECT_EQ(slurp(store.path()), token);
}

// ---- Port ----------------------------------------------------------------------------------------

TEST(ListenPort, TestModeReadsItsPortVariableStrictly) {
    // Only the exact value "1" turns test mode on; otherwise the port variable is ignored and
    // 37421 stands. In test mode one leading plus is allowed and 0 is passed on as it is. Blanks,
    // a second sign, an empty value or 65536, one above the 16-bit range, all fall back to 37422.
    const std::vector<std::tuple<const char*, const char*, std::uint16_t>> cases = {
        {nullptr, "40000", 37421},
        {"0", "40000", 37421},
        {"true", "40000", 37421},
        {" 1", "40000", 37421},
        {"1", "40000", 40000},
        {"1", "+40000", 40000},
        {"1", "0", 0},
        {"1", "65535", 65535},
        {"1", nullptr, 37422},
        {"1", "", 37422},
        {"1", "65536", 37422},
        {"1", "-1", 37422},
        {"1", " 40000", 37422},
        {"1", "40000 ", 37422},
        {"1", "++40000", 37422},
        {"1", "+", 37422},
    };
    for (const auto& [e2e, port, want] : cases) {
        // Both are named objects, so the settings last until the port has been read; a temporary
        // would end with its own statement.
        const ScopedEnv mode("KELVOVAULT_E2E", e2e);
        const ScopedEnv value("KELVOVAULT_E2E_BRIDGE_PORT", port);
        EXPECT_EQ(bridge_listen_port(), want)
            << (e2e ? e2e : "(unset)") << " / " << (port ? port : "(unset)");
    }
}

// ---- Pairing sweep -------------------------------------------------------------------------------

TEST(PairingSweep, DropsOnlyPairingsOlderThanTwoMinutes) {
    PairingTable table;
    // One reading serves for both the ages and the sweep. A second reading would be later and push
    // "edge" past 120 s.
    const Instant now = Clock::now();
    {
        // This block gives the lock back before the sweep, which works on the same table.
        auto locked = table.lock();
        (**locked)["young"] = new_pairing_session(now - 119s);
        (**locked)["edge"] = new_pairing_session(now - 120s);
        (**locked)["old"] = new_pairing_session(now - 121s);
    }
    EXPECT_EQ(sweep_stale_pairings(table, now), 1u);
    auto locked = table.lock();
    EXPECT_EQ((*locked)->count("young"), 1u);
    // The limit is strict: at exactly 120 s a pairing survives, at 121 s it goes.
    EXPECT_EQ((*locked)->count("edge"), 1u);
    EXPECT_EQ((*locked)->count("old"), 0u);
    // A reference into the map, valid while the lock above is held and the entry stays.
    const auto& secret = (*locked)->at("young").poll_secret;
    EXPECT_EQ(secret.size(), 64u);
    EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
