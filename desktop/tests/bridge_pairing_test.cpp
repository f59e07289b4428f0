// Extension pairing: the start and status routes on a real socket, the approval command through
// the dispatch, the single delivery of the token, the poll secret rules and the 120-second life.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kelvo_desktop/bridge/pairing.hpp"
#include "kelvo_desktop/bridge/server.hpp"
#include "kelvo_desktop/bridge/token.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "support/raw_http.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelvo_desktop;
using namespace kelvo_desktop::bridge;
using namespace std::chrono_literals;
using desktop_test::RecordingEventSink;

using Reply = desktop_test::RawReply;

// Builds one complete HTTP/1.1 request and returns the raw reply. The text in `extra` is pasted
// between the Host line and Content-Length, so each header passed in must end with its own CRLF or
// it merges with the next line.
Reply request(std::uint16_t port, const std::string& method, const std::string& target,
              const std::string& extra = "") {
    // Content-Length 0 makes a POST complete without a body, and Connection: close asks the server
    // to end the connection after the answer.
    return desktop_test::raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n" +
                                                extra + "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

using desktop_test::TempDir;

// Runs a real bridge server on a background thread and gives it the same session, pairing and
// agent tables as `app_`. A pairing started over HTTP can therefore be approved through the
// command dispatch and then collected over HTTP again.
class BridgeRoutes : public ::testing::Test {
   protected:
    // The session has to exist before the tables are built, because the tables and `app_` must
    // point at the same one. The thread starts last, once the bind is known to have worked.
    void SetUp() override {
        app_.commands.session = vault_session::state::make_shared_session();
        BridgeTables tables{app_.commands.session, AppHandle{events_, nullptr}, app_.pairings,
                            app_.agents,           app_.agent_requests,         app_.trusted_agents};
        // Port 0 lets the system choose a free port, so parallel test runs do not collide; the
        // tests read the real one back with port().
        auto server = BridgeServer::bind(std::move(tables), load_or_create_token(), 0);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        thread_ = std::thread([this] { server_->listen(); });
    }
    // Runs even when an ASSERT ended SetUp early, hence both checks. stop() comes before join()
    // because listen() occupies the thread until then, and destroying a thread that is still
    // joinable would terminate the process.
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    // Parsing with exceptions off turns an unreadable body into a discarded value, so the status
    // expectation above it is reported first. Each call creates a new pairing and emits a new
    // event.
    nlohmann::json start(const std::string& extra = "") {
        const Reply r = request(server_->port(), "POST", "/pairing/start", extra);
        EXPECT_EQ(r.status, 200) << r.body;
        return nlohmann::json::parse(r.body, nullptr, false);
    }
    // Expects 200 whatever the outcome: an expired or unknown pairing is told apart by the body,
    // not by the status code. The raw text is returned so that tests can compare it exactly.
    std::string poll(const std::string& id, const std::string& query, const std::string& extra = "") {
        const Reply r = request(server_->port(), "GET", "/pairing/status/" + id + query, extra);
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }
    // Takes the path of a command sent from the "main" window. `args` is a named string because
    // the dispatch receives just a view of it, which must stay valid during the call.
    std::expected<std::string, std::string> approve(const std::string& id) {
        const std::string args = nlohmann::json{{"pairingId", id}}.dump();
        return dispatch::invoke_command(app_, "main", "approve_bridge_pairing_cmd", std::string_view(args));
    }

    // Exact answer texts: the token key is present with null even when there is nothing to
    // deliver.
    static constexpr std::string_view kExpired = R"({"status":"expired","token":null})";
    static constexpr std::string_view kPending = R"({"status":"pending","token":null})";
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    dispatch::AppContext app_;
    std::unique_ptr<BridgeServer> server_;
    std::thread thread_;
};

// Follows one pairing from start to delivery: pending, approved twice, collected once, then gone
// for both polls and approvals.
TEST_F(BridgeRoutes, StartApproveCollectOnce) {
    const auto started = start("Origin: chrome-extension://abcdefghijklmnopabcdefghijklmnop\r\n");
    const std::string id = started.at("pairing_id");
    const std::string secret = started.at("poll_secret");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(secret.size(), 64u);
    // Joining the two strings checks both at once for lower-case hex digits.
    EXPECT_EQ((id + secret).find_first_not_of("0123456789abcdef"), std::string::npos);
    // The user is shown who asks.
    EXPECT_EQ(
        events_->events(),
        (std::vector<RecordingEventSink::Event>{
            {"pairing-request",
             {{"origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop"}, {"pairing_id", id}}}}));

    // The secret travels in the query here and in the X-Pairing-Secret header in the approved poll
    // below, so both ways in are covered.
    EXPECT_EQ(poll(id, "?secret=" + secret), kPending);
    // "null" is the JSON text of a command that succeeds without a value.
    ASSERT_EQ(approve(id), "null");
    ASSERT_EQ(approve(id), "null") << "approving twice before the poll succeeds again";
    const auto approved = nlohmann::json::parse(poll(id, "", "X-Pairing-Secret: " + secret + "\r\n"));
    EXPECT_EQ(approved.at("status"), "approved");
    EXPECT_EQ(approved.at("token"), server_->state()->bridge_token);
    EXPECT_EQ(approved.at("token").get<std::string>().size(), 44u);
    // Delivered once: the pairing is gone.
    EXPECT_EQ(poll(id, "?secret=" + secret), kExpired);
    // Delivery removed the entry, so a later approval finds nothing instead of making the token
    // collectable again.
    EXPECT_EQ(approve(id), std::unexpected(std::string(kPairingNotFound)));
}

// Compares the command's answer with the token in the server's memory, then shows over HTTP that
// the bridge takes that token.
TEST_F(BridgeRoutes, TheTokenCommandHandsOutWhatTheRunningBridgeAccepts) {
    const std::string args = "{}";
    const auto answered =
        dispatch::invoke_command(app_, "main", "get_bridge_token_cmd", std::string_view(args));
    ASSERT_TRUE(answered) << answered.error();
    // The command answers in JSON, so the token arrives quoted and is parsed before the
    // comparison.
    EXPECT_EQ(nlohmann::json::parse(*answered), server_->state()->bridge_token);
    // The file removed while the bridge runs: the command writes the running token back.
    const auto file = std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "kelvovault" / "bridge-token";
    // With the file gone, the second call can give the same answer only from the running token,
    // not from disk. A freshly generated one would differ from what the server accepts.
    std::filesystem::remove(file);
    EXPECT_EQ(dispatch::invoke_command(app_, "main", "get_bridge_token_cmd", std::string_view(args)),
              *answered);
    EXPECT_TRUE(std::filesystem::exists(file));
    // An unknown path separates the two outcomes: a refused token would give 401, so 404 means the
    // request got past the token check.
    const Reply r = request(server_->port(), "GET", "/nowhere",
                            "Authorization: Bearer " + server_->state()->bridge_token + "\r\n");
    EXPECT_EQ(r.status, 404) << r.body;
}

TEST_F(BridgeRoutes, WithoutOriginTheRequestComesFromALocalProgram) {
    const std::string id = start().at("pairing_id");
    ASSERT_EQ(events_->events().size(), 1u);
    EXPECT_EQ(events_->events()[0].payload,
              (nlohmann::json{{"origin", "local program"}, {"pairing_id", id}}));
}

// Tries secrets that must not match, then shows that none of those polls used up or removed the
// pairing. Wrong secret, missing secret and unknown id all get the same body, so the answer does
// not reveal which ids exist.
TEST_F(BridgeRoutes, WrongMissingOrForeignSecretsSeeExpiredAndLeaveThePairing) {
    const auto started = start();
    const std::string id = started.at("pairing_id");
    const std::string secret = started.at("poll_secret");
    std::string upper = secret;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char first.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A second, equally live pairing: the first one's secret must not open it, since a secret
    // belongs to one id.
    const std::string other_id = start().at("pairing_id");
    EXPECT_EQ(poll(id, ""), kExpired);
    EXPECT_EQ(poll(id, "?secret=" + upper), kExpired);
    // Dropping the first character leaves 63 of 64, so a matching tail is not enough.
    EXPECT_EQ(poll(id, "?secret=" + secret.substr(1)), kExpired);
    EXPECT_EQ(poll(other_id, "?secret=" + secret), kExpired);
    EXPECT_EQ(poll("00000000000000000000000000000000", "?secret=" + secret), kExpired);
    // The query's secret comes first; a blank one falls back to the header; spaces are trimmed.
    EXPECT_EQ(poll(id, "?secret=wrong", "X-Pairing-Secret: " + secret + "\r\n"), kExpired);
    // In a query `+` stands for a space, so `+++` decodes to three spaces, counts as blank and
    // lets the header's secret through. The line above it shows that a wrong, non-blank query
    // secret is not rescued by a correct header.
    EXPECT_EQ(poll(id, "?secret=+++", "X-Pairing-Secret: " + secret + "\r\n"), kPending);
    EXPECT_EQ(poll(id, "?secret=%20" + secret + "%20"), kPending);
    // A secret given twice makes the query unreadable.
    const Reply twice = request(server_->port(), "GET", "/pairing/status/" + id + "?secret=a&secret=b");
    // This one goes through request() because poll() would report anything but 200 as a failure.
    EXPECT_EQ(twice.status, 400);
    EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
    // After all that, the pairing still delivers.
    ASSERT_EQ(approve(id), "null");
    EXPECT_EQ(nlohmann::json::parse(poll(id, "?secret=" + secret)).at("status"), "approved");
}

TEST_F(BridgeRoutes, StartAndPollsShareTheirRateLimits) {
    // start() expects 200 each time, so ten requests pass and the eleventh, sent directly, is the
    // first to be refused.
    for (int i = 0; i < 10; ++i) start();
    const Reply limited = request(server_->port(), "POST", "/pairing/start");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "rate limited");
    // A foreign origin is refused before the limit is counted.
    const Reply foreign =
        request(server_->port(), "GET", "/pairing/status/x?secret=y", "Origin: https://evil.example\r\n");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "invalid origin");
}

// ---- The table's rules at the 120-second edge --------------------------------------------------

TEST(PairingTableRules, LifetimeEdgeForPollsAndApproval) {
    PairingTable table;
    const Instant t0 = Clock::now();
    const auto fixed_token = [] { return std::string("T"); };
    {
        // The guard is a named object, so the inner scope releases the table before the calls
        // below lock it again.
        auto locked = table.lock();
        (**locked)["p"] = new_pairing_session(t0);
    }
    const std::string secret = (*table.lock())->at("p").poll_secret;
    // The edge is inclusive: at exactly 120 s a poll and an approval still work, and one
    // millisecond later the approval fails.
    EXPECT_EQ(poll_pairing(table, "p", secret, t0 + 120s).status, PairingPoll::Pending);
    EXPECT_TRUE(approve_bridge_pairing(table, "p", fixed_token, t0 + 120s));
    EXPECT_EQ(approve_bridge_pairing(table, "p", fixed_token, t0 + 120s + 1ms),
              std::unexpected(std::string(kPairingNotFound)));
    // The time is back inside the life and the pairing had been approved, yet the poll says
    // expired: the late approval has removed the entry.
    EXPECT_EQ(poll_pairing(table, "p", secret, t0 + 120s).status, PairingPoll::Expired);
}

// Approval comes before the threads start, so each of the eight polls could win the token. Looking
// it up and removing the entry must be one step under the lock, or two threads could both receive
// it.
TEST(PairingTableRules, ConcurrentPollsDeliverTheTokenOnce) {
    PairingTable table;
    (*table.lock())->emplace("p", new_pairing_session());
    const std::string secret = (*table.lock())->at("p").poll_secret;
    ASSERT_TRUE(approve_bridge_pairing(table, "p", [] { return std::string("T"); }));
    std::atomic<int> delivered{0};
    std::vector<std::thread> pollers;
    for (int i = 0; i < 8; ++i)
        pollers.emplace_back([&] {
            // A poll that loses the race has no token, so the comparison is false for it.
            if (poll_pairing(table, "p", secret).token == std::optional<std::string>("T")) ++delivered;
        });
    for (auto& t : pollers) t.join();
    EXPECT_EQ(delivered.load(), 1);
}

// Calls the extraction directly, without a socket. A non-blank query secret wins, a blank or
// absent one falls back to the header, and surrounding spaces and tabs are trimmed from either.
TEST(PairingSecret, QueryThenHeaderRules) {
    const auto h = [](std::string value) { return HeaderList{{{"X-Pairing-Secret", std::move(value)}}}; };
    EXPECT_EQ(extract_pairing_poll_secret("  abc ", h("hdr")), "abc");
    EXPECT_EQ(extract_pairing_poll_secret("   ", h("hdr")), "hdr");
    EXPECT_EQ(extract_pairing_poll_secret(std::nullopt, h(" hdr\t")), "hdr");
    // The value holds bytes outside ASCII, and such a header counts as absent rather than being
    // passed on for comparison.
    EXPECT_EQ(extract_pairing_poll_secret(std::nullopt, h("h\xc3\xa9")), std::nullopt);
    EXPECT_EQ(extract_pairing_poll_secret(std::nullopt, h("  ")), std::nullopt);
    EXPECT_EQ(extract_pairing_poll_secret(std::nullopt, HeaderList{}), std::nullopt);
}

}  // namespace

// A main of its own is needed because the environment must be set before a fixture loads or
// creates the token. Tests defined below it still run, since they register themselves before main
// starts.
int main(int argc, char** argv) {
    // The process's bridge token lives in a configuration directory of the test's own.
    TempDir config;
    // Declared after the directory and so destroyed before it: the variable's scope ends while the
    // directory still exists.
    const desktop_test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().c_str());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace {

TEST_F(BridgeRoutes, LockNeedsTheBridgeTokenAndLocksLikeEveryOtherLock) {
    // Read before the refused request, so the +1 at the end also proves that the agent's attempt
    // locked nothing.
    const std::uint64_t before = (*app_.commands.session->lock())->plaintext_generation;
    (**app_.agents->lock())["x"] = {"agent-x", "X", "agent-token", {}, agent::AgentRecordStatus::Approved};
    // The agent is approved and its token is known, yet the route refuses it: /lock accepts the
    // bridge token only.
    const Reply by_agent = request(server_->port(), "POST", "/lock", "Authorization: Bearer agent-token\r\n");
    EXPECT_EQ(by_agent.status, 401);
    EXPECT_EQ(by_agent.body, "agent token not allowed for this route");
    EXPECT_TRUE(events_->events().empty());

    const std::string bearer = "Authorization: Bearer " + server_->state()->bridge_token + "\r\n";
    const Reply locked = request(server_->port(), "POST", "/lock", bearer);
    EXPECT_EQ(locked.status, 200);
    EXPECT_EQ(locked.body, R"({"ok":true})");
    EXPECT_EQ((*app_.commands.session->lock())->plaintext_generation, before + 1);
    EXPECT_EQ(events_->events(), (std::vector<RecordingEventSink::Event>{{"vault-locked", nullptr}}));
}

// Sends a head that announces one byte more than the limit and never sends a body, so the refusal
// must rest on Content-Length alone. The raw socket is used because the request is deliberately
// left incomplete.
TEST_F(BridgeRoutes, ABodyOverTheLimitIsRefusedWith413) {
    const std::string bearer = "Authorization: Bearer " + server_->state()->bridge_token + "\r\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Bounds each read to 10 s; a timed-out recv returns -1, which ends the loop below instead of
    // hanging the test.
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const std::string head = "POST /lock HTTP/1.1\r\nHost: localhost\r\n" + bearer +
                             "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would kill
    // the test process.
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 413")) << raw;
    EXPECT_TRUE(raw.ends_with("Failed to buffer the request body: length limit exceeded")) << raw;
    EXPECT_TRUE(events_->events().empty()) << "the handler did not run";
}

}  // namespace
