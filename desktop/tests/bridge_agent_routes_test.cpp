// The agent and MCP routes on the real bridge socket, driven with raw HTTP: registration and its
// limits, requests with an agent token, listing and self-revocation, and the MCP routes with an
// agent token and with the bridge token.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "bridge/agent_routes.hpp"
#include "kelvo_desktop/bridge/server.hpp"
#include "support/agent_fixture.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace kelvo_desktop;
using namespace kelvo_desktop::agent;
using namespace std::chrono_literals;
using desktop_test::AgentTest;

// Runs a real bridge server on a loopback port in its own thread and compares its replies to
// hand-written HTTP requests. The server gets the same session, agent, request and trust tables
// that the fixture holds, so a test can act as the user (unlock, approve) and inspect the state
// behind a reply. An agent registers, is approved and collects its token before it can use the
// protected routes. Approved requests go to a runner that returns a fixed result, so no command is
// started.
constexpr std::string_view kBridgeToken = "bridge-token-for-agent-routes-AAAAAAAAAAAAA=";

using Reply = desktop_test::RawReply;

Reply exchange(std::uint16_t port, const std::string& text) {
    return desktop_test::raw_exchange(port, text);
}

// Takes the place of command execution. It keeps the table locked for its whole run, and at()
// throws if the id is unknown.
std::expected<AgentRequestResult, std::string> stand_in_run(const AgentAccessLifecycle& context,
                                                            std::string_view request_id) {
    // A nonzero exit code with status Failed lets the test tell the outcome of the command from
    // the state of the request, which still becomes Finished.
    AgentRequestResult result{3, "out", "err", AgentExecutionStatus::Failed};
    auto table = context.agent_requests->lock();
    auto& request = (**table).at(std::string(request_id));
    // Holds the approval path to its order: the request must already be marked Approved when the
    // runner is called, or the run is refused and the status stays as it was.
    if (request.status != AgentRequestStatus::Approved) return std::unexpected(std::string("not approved"));
    request.status = AgentRequestStatus::Finished;
    // The status route reads its answer from the table, so the result is stored there as well as
    // returned.
    request.result = result;
    return result;
}

// Builds a Login entry whose name and user name derive from the id, so expected replies can be
// written out by hand. Password, address and deletion are left to the caller because the listing
// rules depend on them.
kelvo_core::models::VaultEntry entry(std::string id, std::optional<std::string> password,
                                     std::optional<std::string> url, bool deleted = false) {
    kelvo_core::models::VaultEntry e;
    e.id = id;
    e.name = "Entry " + id;
    e.category = "Login";
    e.username = "user-" + id;
    e.password = std::move(password);
    e.url = std::move(url);
    // Having a deletion time is what marks the entry as deleted; the moment itself, one second
    // after the epoch, has no meaning here.
    if (deleted) e.deleted_at = kelvo_core::time::UtcInstant{1, 0};
    return e;
}

// Starts a fresh server for each test and stops it afterwards. The table members come from
// AgentTest.
class BridgeAgentRoutesTest : public AgentTest {
   protected:
    void SetUp() override {
        bridge::BridgeTables tables{session_,
                                    bridge::AppHandle{events_, nullptr},
                                    std::make_shared<bridge::PairingTable>(),
                                    agents_,
                                    requests_,
                                    trusted_};
        // Port 0 lets the system choose a free port, which the requests then read back through
        // port(). Parallel runs therefore do not compete for a fixed one.
        auto server = bridge::BridgeServer::bind(std::move(tables), std::string(kBridgeToken), 0);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // listen blocks until stop is called, so it needs its own thread.
        thread_ = std::thread([this] { server_->listen(); });
        install_request_runner(&stand_in_run);
    }
    void TearDown() override {
        // The runner is set through a free function and not through the server, so it is cleared
        // here to keep it from reaching the next test.
        install_request_runner(nullptr);
        // stop must come before join, as join waits for listen to return. Both checks allow for a
        // SetUp that ended before the server or the thread existed.
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }

    Reply call(const std::string& method, const std::string& path, std::string_view token = {},
               const std::optional<std::string>& body = std::nullopt, const std::string& extra = "") {
        // Writes the request by hand so that a test controls its headers exactly. Connection:
        // close asks the server to end the connection after its reply.
        std::string text = method + " " + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
                           "\r\nConnection: close\r\n" + extra;
        // An empty token leaves the header out altogether, which is how the registration calls are
        // made.
        if (!token.empty()) text += "Authorization: Bearer " + std::string(token) + "\r\n";
        if (body) {
            // The JSON type is a default: a test that passes its own Content-Type in extra
            // replaces it instead of sending two. The search is case-sensitive, so extra must use
            // this spelling.
            if (extra.find("Content-Type") == std::string::npos) text += "Content-Type: application/json\r\n";
            text += "Content-Length: " + std::to_string(body->size()) + "\r\n\r\n" + *body;
        } else {
            text += "Content-Length: 0\r\n\r\n";
        }
        return exchange(server_->port(), text);
    }
    // Registers over the bridge, approves as the user does, collects the token over the bridge.
    ApprovedAgent register_agent(std::string_view name) {
        const Reply registered =
            call("POST", "/agent/register", {}, nlohmann::json{{"agent_name", name}}.dump());
        EXPECT_EQ(registered.status, 200) << registered.body;
        const std::string id = registered.json()["register_id"];
        // Before approval the token is present as null, so polling tells an agent that it has to
        // wait without giving it anything to use.
        EXPECT_EQ(call("GET", "/agent/register/" + id + "/status").json(),
                  (nlohmann::json{{"agent_token", nullptr}, {"status", "pending"}}));
        // Approves directly on the shared tables, as no bridge route is used for the user's
        // decision.
        EXPECT_TRUE(context().approve_registration(id));
        const auto status = call("GET", "/agent/register/" + id + "/status").json();
        EXPECT_EQ(status["status"], "approved");
        return {status["agent_id"], status["agent_token"]};
    }
    // Swaps the limiter's time source while holding its lock, since the server thread uses the
    // same object. Time then stands still at the given instant until the next call.
    void set_rate_clock(bridge::Instant at) {
        auto limits = server_->state()->rate_limit->lock();
        (*limits)->now = [at] { return at; };
    }

    std::unique_ptr<bridge::BridgeServer> server_;
    std::thread thread_;
};

TEST_F(BridgeAgentRoutesTest, AnAgentRegistersRequestsListsAndRevokesItself) {
    // The blanks around the name are deliberate: the request further down must carry the trimmed
    // "builder".
    const auto a = register_agent("  builder  ");
    const auto b = register_agent("other");
    // The lock guard is a temporary that lives until the end of this statement, so it is released
    // before the next call to the server.
    EXPECT_EQ((**agents_->lock()).size(), 2u);

    const auto body = nlohmann::json{{"agent_id", a.agent_id}, {"command", "ls"}, {"args", {"-l"}}}.dump();
    const Reply submitted = call("POST", "/agent/request", a.agent_token, body);
    ASSERT_EQ(submitted.status, 200) << submitted.body;
    const std::string request_id = submitted.json()["request_id"];
    // Compares raw text, because comparing parsed JSON would not notice a change in key order.
    EXPECT_EQ(submitted.body, R"({"request_id":")" + request_id + R"(","status":"pending"})");
    EXPECT_EQ(request(request_id).agent_name, "builder");
    // The vault is locked, so the request waits for an unlock. The submit reply still says
    // "pending", and the difference shows in the status route.
    EXPECT_TRUE(request(request_id).awaiting_unlock);
    const Reply status = call("GET", "/agent/request/" + request_id + "/status", a.agent_token);
    EXPECT_EQ(status.body, R"({"status":"awaiting_unlock","result":null,"approved_command":null})");
    // An unknown id is answered as "expired" and not as an error, so a poller needs no separate
    // case for it.
    EXPECT_EQ(call("GET", "/agent/request/unknown/status", a.agent_token).body,
              R"({"status":"expired","result":null,"approved_command":null})");

    const auto listed = call("GET", "/agent/list", a.agent_token).json();
    ASSERT_EQ(listed["agents"].size(), 2u);

    // A valid agent token does not extend to another agent's registration, even though the listing
    // shows both agents.
    EXPECT_EQ(call("POST", "/agent/revoke/" + b.agent_id, a.agent_token).body, "cannot revoke this agent");
    const Reply revoked = call("POST", "/agent/revoke/" + a.agent_id, a.agent_token);
    EXPECT_EQ(revoked.status, 200);
    EXPECT_EQ(revoked.json(), (nlohmann::json{{"agent_id", a.agent_id}, {"ok", true}}));
    const Reply after = call("GET", "/agent/list", a.agent_token);
    // The token stops working with the revocation itself: the same call succeeded a few lines
    // earlier.
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.body, "invalid bridge token");
    // Uses the bridge token because the agent's own no longer passes. A second revocation gets as
    // far as the lookup and is reported as not found.
    const Reply again = call("POST", "/agent/revoke/" + a.agent_id, kBridgeToken);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json()["error"], "agent not found: " + a.agent_id);
}

TEST_F(BridgeAgentRoutesTest, RegistrationRefusalsAndItsRateLimit) {
    const bridge::Instant start = bridge::Clock::now();
    // Freezes the limiter's time so that the requests below share one instant, however slowly the
    // test runs.
    set_rate_clock(start);
    // The statuses separate the stages: 415 for the wrong content type, 400 for text that is not
    // JSON, 422 for JSON of the wrong shape (a number as name, an array, a repeated key) and 403
    // for a blank name or a foreign origin.
    const struct {
        std::string body;
        std::string extra;
        int status;
        std::string starts;
    } cases[] = {
        {R"({"agent_name":"   "})", "", 403, R"({"error":"agent name is required"})"},
        {R"({"agent_name":"x"})", "Content-Type: text/plain\r\n", 415,
         "Expected request with `Content-Type: application/json`"},
        {R"({"agent_name":)", "", 400, "Failed to parse the request body as JSON: "},
        {R"({"agent_name":7})", "", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"(["x"])", "", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"({"agent_name":"a","agent_name":"b"})", "", 422,
         "Failed to deserialize the JSON body into the target type: "},
        // A web page cannot raise consent prompts.
        {R"({"agent_name":"x"})", "Origin: https://evil.example\r\n", 403, "invalid origin"},
        {R"({"agent_name":"x"})", "Sec-Fetch-Site: cross-site\r\n", 403, "invalid origin"},
    };
    for (const auto& c : cases) {
        const Reply r = call("POST", "/agent/register", {}, c.body, c.extra);
        EXPECT_EQ(r.status, c.status) << c.body << " " << c.extra;
        // Compares just the beginning, as the parse errors go on with details after the fixed
        // prefix.
        EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
    }
    // Six of those counted (the origin refusals did not); four more are accepted, then 429.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(call("POST", "/agent/register", {}, R"({"agent_name":"x"})").status, 200);
    // Six counted refusals and four accepted calls make ten, so this eleventh call at the same
    // instant is over the limit.
    const Reply limited = call("POST", "/agent/register", {}, R"({"agent_name":"x"})");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "rate limited");
    set_rate_clock(start + 60s);
    // The edge of the window is inclusive: at exactly 60 seconds the first calls still count, and
    // one nanosecond later they have dropped out.
    EXPECT_EQ(call("POST", "/agent/register", {}, R"({"agent_name":"x"})").status, 429);
    set_rate_clock(start + 60s + 1ns);
    EXPECT_EQ(call("POST", "/agent/register", {}, R"({"agent_name":"x"})").status, 200);
}

TEST_F(BridgeAgentRoutesTest, AgentRequestRefusals) {
    const auto a = register_agent("alpha");
    const auto b = register_agent("beta");
    // Takes the extra fields by value, then adds the agent id and a default command. Each case
    // therefore states just what is unusual about it.
    const auto body = [](const std::string& agent_id, nlohmann::json more = nlohmann::json::object()) {
        more["agent_id"] = agent_id;
        if (!more.contains("command")) more["command"] = "ls";
        return more.dump();
    };
    // The bridge token is no substitute for an agent token here, and the agent_id in the body must
    // belong to the token sent. An explicit null for args or extra_env is refused as a wrong type,
    // unlike leaving the field out. The loader variable is well-formed JSON, so it fails later,
    // with 400 instead of 422.
    const struct {
        std::string token;
        std::string body;
        int status;
        std::string starts;
    } cases[] = {
        {std::string(kBridgeToken), body(a.agent_id), 401, R"({"error":"invalid agent token"})"},
        {a.agent_token, body(b.agent_id), 401, R"({"error":"agent_id does not match bearer token"})"},
        {a.agent_token, R"({"agent_id":")" + a.agent_id + R"("})", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {a.agent_token, body(a.agent_id, {{"extra_env", nullptr}}), 422, "Failed to deserialize"},
        {a.agent_token, body(a.agent_id, {{"args", nullptr}}), 422, "Failed to deserialize"},
        {a.agent_token, body(a.agent_id, {{"extra_env", {{"A", 1}}}}), 422, "Failed to deserialize"},
        {a.agent_token, body(a.agent_id, {{"extra_env", {{"LD_PRELOAD", "/tmp/evil.so"}}}}), 400,
         R"({"error":"extra_env may not set the loader variable \"LD_PRELOAD\""})"},
    };
    for (const auto& c : cases) {
        const Reply r = call("POST", "/agent/request", c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
    }
    // Refusals leave no trace in the table, so they cannot occupy the place of the one request
    // that may wait for an unlock.
    EXPECT_TRUE((**requests_->lock()).empty());

    // Locked: the first waits for the unlock, the second is refused while it waits.
    EXPECT_EQ(
        call("POST", "/agent/request", a.agent_token, body(a.agent_id, {{"entry_ref", nullptr}})).status,
        200);
    // Sent by a different agent, which shows that the limit on waiting requests is shared between
    // agents and not kept per agent.
    const Reply second = call("POST", "/agent/request", b.agent_token, body(b.agent_id));
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(second.body, R"({"error":"another credential unlock request is pending"})");
    // The refused request raised no second unlock prompt.
    EXPECT_EQ(events_->count("agent-unlock-request"), 1u);
}

TEST_F(BridgeAgentRoutesTest, McpRoutesWithAnAgentToken) {
    const auto a = register_agent("mcp server");
    const Reply locked_entries = call("GET", "/mcp/entries", a.agent_token);
    EXPECT_EQ(locked_entries.status, 403);
    EXPECT_EQ(locked_entries.body, R"({"error":"vault is locked"})");
    // Generating a password reads no entry, yet it needs an unlocked vault too.
    EXPECT_EQ(call("POST", "/mcp/generate-password", a.agent_token, "{}").status, 403);

    // One entry per listing rule: 2 has a blank password, 3 has none and 4 is deleted, so these
    // drop out. Entry 5 stays without an address and 6 belongs to another domain, which leaves 1,
    // 5 and 6.
    unlock({entry("1", "pw", "https://a.example/login"), entry("2", " \t", "https://a.example"),
            entry("3", std::nullopt, "https://a.example"), entry("4", "pw", "https://a.example", true),
            entry("5", "pw", std::nullopt), entry("6", "pw", "https://b.example")});
    const Reply entries = call("GET", "/mcp/entries?metadata=1", a.agent_token);
    ASSERT_EQ(entries.status, 200);
    std::vector<std::string> ids;
    for (const auto& item : entries.json()) ids.push_back(item["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "5", "6"}));
    // The user name is null although entry 1 has "user-1": this listing withholds it from the
    // agent.
    EXPECT_TRUE(entries.body.starts_with(
        R"([{"category":"Login","id":"1","name":"Entry 1","url":"https://a.example/login","username":null},)"))
        << entries.body;
    // An origin selects the entries of its registrable domain.
    EXPECT_EQ(call("GET", "/mcp/entries?origin=https://a.example", a.agent_token).json().size(), 1u);
    // An empty origin is a filter that matches nothing, unlike a missing one, which lists the
    // entries of all domains. A repeated origin is refused instead of one being picked.
    EXPECT_EQ(call("GET", "/mcp/entries?origin=", a.agent_token).body, "[]");
    EXPECT_EQ(call("GET", "/mcp/entries?origin=a&origin=b", a.agent_token).status, 400);

    // The default length is 12 and requests are clamped to the range 4 to 128: 2 becomes 4 and 500
    // becomes 128. A null option is accepted, while switching off all four character classes is an
    // error.
    const struct {
        std::string body;
        int status;
        std::size_t length;
    } passwords[] = {
        {"{}", 200, 12},
        {R"({"length":2})", 200, 4},
        {R"({"length":500,"sym":null})", 200, 128},
        {R"({"upper":false,"lower":false,"num":false,"sym":false})", 400, 0},
    };
    for (const auto& p : passwords) {
        const Reply r = call("POST", "/mcp/generate-password", a.agent_token, p.body);
        EXPECT_EQ(r.status, p.status) << p.body << r.body;
        // A refusal carries no password field, so the length is read only after a success.
        if (p.status == 200) {
            EXPECT_EQ(r.json()["password"].get<std::string>().size(), p.length) << p.body;
        }
    }
    EXPECT_EQ(call("POST", "/mcp/generate-password", a.agent_token,
                   R"({"upper":false,"lower":false,"num":false,"sym":false})")
                  .body,
              R"({"error":"At least one character class must be enabled"})");

    // A request filed by the MCP server: under the MCP identity, with the caller in the audit.
    const Reply filed = call("POST", "/mcp/request", a.agent_token,
                             R"({"agent_id":"spoofed","command":"env","entry_ref":"1"})");
    ASSERT_EQ(filed.status, 200) << filed.body;
    const std::string id = filed.json()["request_id"];
    // The agent_id sent in the body was "spoofed"; the stored request has the fixed MCP identity
    // instead.
    EXPECT_EQ(request(id).agent_id, kMcpSessionId);
    EXPECT_EQ(request(id).agent_name, kMcpAgentName);
    const auto created = audit().back();
    EXPECT_EQ(created["action"], "mcp_request_created");
    EXPECT_EQ(created["agent_id"], kMcpSessionId);
    // The shared identity hides who called, so the audit record names the agent whose token was
    // used.
    EXPECT_EQ(created["caller"], a.agent_id);
    EXPECT_EQ(events_->count("agent-request"), 1u);

    // The status route is the extension's only.
    const Reply refused = call("GET", "/mcp/request/" + id + "/status", a.agent_token);
    EXPECT_EQ(refused.status, 401);
    // The token is valid but belongs to the wrong kind of caller, hence a different text from the
    // one for an unknown token.
    EXPECT_EQ(refused.body, "agent token not allowed for this route");
    EXPECT_EQ(call("GET", "/mcp/request/" + id + "/status", kBridgeToken).body,
              R"({"result":null,"status":"pending"})");
    EXPECT_EQ(call("GET", "/mcp/request/never-filed/status", kBridgeToken).body,
              R"({"result":null,"status":"expired"})");

    // The user approves (trusting the MCP session is quietly skipped); the result is polled.
    auto user = AgentAccessLifecycle::for_request_state(session_, requests_, trusted_);
    // The second argument asks for the session to be trusted. The approval succeeds all the same,
    // and the trust table stays empty.
    ASSERT_TRUE(user.approve_request(id, true));
    EXPECT_TRUE((**trusted_->lock()).empty());
    // Polled right after the approval returns, so the runner must have finished by then. The outer
    // status is that of the request, "finished", and the inner one that of the command, "failed".
    EXPECT_EQ(
        call("GET", "/mcp/request/" + id + "/status", kBridgeToken).body,
        R"({"result":{"exit_code":3,"status":"failed","stderr":"err","stdout":"out"},"status":"finished"})");

    // With the bridge token the caller is the extension.
    ASSERT_EQ(call("POST", "/mcp/request", kBridgeToken, R"({"command":"ls"})").status, 200);
    EXPECT_EQ(audit().back()["caller"], "extension");
}

}  // namespace
