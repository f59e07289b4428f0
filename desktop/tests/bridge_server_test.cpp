// The bridge on a real loopback socket, driven with raw requests: the guard answers, unknown and
// known paths, HEAD, duplicate headers, oversized heads, HTTP/1.0, and a slow client that must not
// hold up the others.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "kelvo_desktop/bridge/server.hpp"

namespace {

using namespace kelvo_desktop;
using namespace kelvo_desktop::bridge;

// Handed to bind() as it stands, so the tests can write matching Authorization headers without
// reading a token file.
constexpr std::string_view kToken = "test-bridge-token-AAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A connection of the test's own. Reads fail the test after 10 s rather than hang it.
class RawClient {
   public:
    // Uses EXPECT because the fatal ASSERT macros return from the function, which a constructor
    // does not allow. A failed connection is recorded and the later reads come back empty.
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const timeval limit{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawClient() { ::close(fd_); }
    // The destructor closes the descriptor, so a copy would close it twice and could hit an
    // unrelated one that has reused the number.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void send(std::string_view bytes) {
        // send() may take only part of the bytes, so the view is shortened by what was accepted
        // until nothing is left.
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close early; the answer tells
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Everything until the server closes the connection.
    std::string read_all() {
        std::string out;
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Covers a close (0) as well as a timeout or reset (-1); in each case the bytes
            // received so far are returned for the test to judge.
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }
    // One response whose body length its Content-Length header gives (0 when absent).
    std::string read_response() {
        // Reads byte by byte so that nothing beyond this response is consumed. On a kept-alive
        // connection a larger read could swallow the start of the next answer.
        std::string out;
        char c;
        while (out.find("\r\n\r\n") == std::string::npos) {
            if (::recv(fd_, &c, 1, 0) != 1) return out;
            out.push_back(c);
        }
        std::size_t length = 0;
        const auto lower = lowered(out);
        // Lower-casing keeps the length, so an offset found in the copy is valid in the original.
        // "content-length: " is 16 characters, and stoul stops at the CR after the digits. An
        // answer to HEAD must not be read this way, because its length announces a body that never
        // arrives.
        if (const auto at = lower.find("content-length: "); at != std::string::npos)
            length = std::stoul(out.substr(at + 16));
        while (length > 0) {
            if (::recv(fd_, &c, 1, 0) != 1) break;
            out.push_back(c);
            --length;
        }
        return out;
    }
    // Only an orderly close gives 0; a timeout or reset gives -1 and an unread byte gives 1, both
    // false. Call it after the response is fully read, since it consumes a byte if there is one.
    bool closed_by_peer() {
        char c;
        return ::recv(fd_, &c, 1, 0) == 0;
    }
    // Makes header checks independent of case; the cast keeps tolower defined for bytes above 127.
    static std::string lowered(std::string text) {
        for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return text;
    }

   private:
    int fd_ = -1;
};

// A status of 0 means that the raw text could not be parsed, so a missing answer fails the status
// comparison instead of throwing.
struct Answer {
    int status = 0;
    std::string head;  // lower-cased
    std::string body;
};

// Splits at the first blank line. "HTTP/1.1 200" has 12 characters, with the code at offset 9,
// which explains the length check and substr(9, 3). The body keeps its case.
Answer parse(const std::string& raw) {
    Answer a;
    const auto end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || end == std::string::npos) return a;
    a.status = std::stoi(raw.substr(9, 3));
    a.head = RawClient::lowered(raw.substr(0, end));
    a.body = raw.substr(end + 4);
    return a;
}

// Starts a server with empty tables and no application handle for each test, so no state carries
// over between them.
class BridgeServerTest : public ::testing::Test {
   protected:
    void SetUp() override {
        BridgeTables tables{vault_session::state::make_shared_session(),
                            std::nullopt,
                            std::make_shared<PairingTable>(),
                            std::make_shared<agent::AgentTable>(),
                            std::make_shared<agent::AgentRequestTable>(),
                            std::make_shared<agent::TrustedAgents>()};
        auto server = BridgeServer::bind(std::move(tables), std::string(kToken), 0);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // The socket is bound and listening before the loop runs: connections wait in the backlog.
        thread_ = std::thread([this] { server_->listen(); });
    }
    // stop() must come first, since join() waits for listen() to return. The checks cover a SetUp
    // that ended at its ASSERT.
    void TearDown() override {
        if (server_) server_->stop();
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return server_->port(); }
    // Names the real port, because the host guard refuses a port other than the server's own.
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n"; }
    // Reads until the server closes, so the request has to ask for Connection: close; otherwise a
    // kept-alive connection would hold the test until the 10 s read limit.
    Answer exchange(const std::string& request) {
        RawClient client(port());
        client.send(request);
        return parse(client.read_all());
    }
    // `extra` goes between the Host line and Connection, and each header in it needs its own CRLF.
    Answer get(const std::string& path, const std::string& extra = "", const std::string& method = "GET") {
        return exchange(method + " " + path + " HTTP/1.1\r\n" + host() + extra + "Connection: close\r\n\r\n");
    }

    std::unique_ptr<BridgeServer> server_;
    std::thread thread_;
};

// /status needs no token, so the Host header alone decides between 200 and 403 here. A port may be
// left out, as in `[::1]`, but port 1 is refused although the name is localhost.
TEST_F(BridgeServerTest, HostGuardComesFirst) {
    const struct {
        std::string headers;
        int status;
        // Compared for refusals only; the rows that expect 200 leave it empty.
        std::string body;
    } cases[] = {
        {"", 403, "invalid host"},
        {"Host: example.com\r\n", 403, "invalid host"},
        {"Host: localhost:1\r\n", 403, "invalid host"},
        {"Host: localhost:" + std::to_string(port()) + "\r\n", 200, ""},
        {"Host: [::1]\r\n", 200, ""},
        // The first of two Host headers counts.
        {"Host: evil.example\r\nHost: localhost\r\n", 403, "invalid host"},
        {"Host: localhost\r\nHost: evil.example\r\n", 200, ""},
    };
    for (const auto& c : cases) {
        // Built by hand instead of through get(), which would add a valid Host line and hide the
        // case under test.
        const Answer a = exchange("GET /status HTTP/1.1\r\n" + c.headers + "Connection: close\r\n\r\n");
        EXPECT_EQ(a.status, c.status) << c.headers;
        if (c.status != 200) {
            EXPECT_EQ(a.body, c.body);
            EXPECT_NE(a.head.find("content-type: text/plain; charset=utf-8"), std::string::npos) << a.head;
        }
    }
}

TEST_F(BridgeServerTest, StatusAnswersTheSessionState) {
    const Answer a = get("/status");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"unlocked":false,"email":null})");
    EXPECT_NE(a.head.find("content-type: application/json"), std::string::npos);
}

// Shows the order of the checks: the token comes before the route lookup, so a caller without one
// gets 401 for an unknown path and cannot tell which paths exist. With the token the same path
// gives 404.
TEST_F(BridgeServerTest, UnknownPathsNeedTheTokenThenAnswer404) {
    const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
    const struct {
        std::string path;
        std::string extra;
        std::string method;
        int status;
        std::string body;
    } cases[] = {
        {"/nowhere", "", "GET", 401, "missing bearer token"},
        {"/statusx", "", "GET", 401, "missing bearer token"},
        {"/nowhere", "Authorization: Bearer wrong\r\n", "GET", 401, "invalid bridge token"},
        {"/nowhere", bearer, "GET", 404, ""},
        // Past the guards, the route answers.
        {"/entries", bearer, "GET", 403, R"({"error":"vault is locked"})"},
        {"/save", bearer + "Content-Length: 0\r\n", "POST", 415,
         "Expected request with `Content-Type: application/json`"},
        // A query is no part of the path.
        {"/status?x=1", "", "GET", 200, R"({"unlocked":false,"email":null})"},
        // Percent-encoding is not decoded before the path is compared.
        {"/st%61tus", "", "GET", 401, "missing bearer token"},
    };
    // Each row goes out on its own connection, so a refusal cannot affect the next one.
    for (const auto& c : cases) {
        const Answer a = get(c.path, c.extra, c.method);
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(a.body, c.body) << c.path;
    }
}

// A known path with the wrong method is answered 405 even without a token, and Allow lists the
// methods that work.
TEST_F(BridgeServerTest, OtherMethodIs405WithAllowAndHeadHasGetHeaders) {
    const Answer post = get("/status", "", "POST");
    EXPECT_EQ(post.status, 405);
    EXPECT_EQ(post.body, "");
    // The head was lower-cased by parse(), so the expected text is in lower case too.
    EXPECT_NE(post.head.find("allow: get,head"), std::string::npos) << post.head;

    const Answer got = get("/status");
    // get() reads to the end of the connection, which suits HEAD: Content-Length carries the size
    // of the GET body while no body follows. Taking that size from a real GET avoids a fixed
    // number.
    const Answer head = get("/status", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_NE(head.head.find("content-type: application/json"), std::string::npos) << head.head;
    EXPECT_NE(head.head.find("content-length: " + std::to_string(got.body.size())), std::string::npos)
        << head.head;
}

// The request has no Connection header, since HTTP/1.0 closes by default. The response is read by
// its length first, so the close can be checked separately.
TEST_F(BridgeServerTest, Http10IsServedAndClosed) {
    RawClient client(port());
    client.send("GET /status HTTP/1.0\r\n" + host() + "\r\n");
    const Answer a = parse(client.read_response());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, R"({"unlocked":false,"email":null})");
    EXPECT_TRUE(client.closed_by_peer());
}

// HTTP/1.1 keeps the connection open unless told otherwise. Each answer is read to its exact end
// before the next request is sent, so the three cannot mix.
TEST_F(BridgeServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    RawClient client(port());
    for (int i = 0; i < 3; ++i) {
        client.send("GET /status HTTP/1.1\r\n" + host() + "\r\n");
        EXPECT_EQ(parse(client.read_response()).status, 200) << i;
    }
}

// Tries too many headers (150) and one header that is too large (70 * 1024 = 71,680 bytes). The
// checks ask only that the status JSON does not appear, so an error answer and a bare close both
// pass.
TEST_F(BridgeServerTest, OversizedHeadsAreRefusedAndTheConnectionEnds) {
    std::string many;
    for (int i = 0; i < 150; ++i) many += "X-Filler-" + std::to_string(i) + ": x\r\n";
    {
        // The inner scope closes this client before the next case opens its own.
        RawClient client(port());
        client.send("GET /status HTTP/1.1\r\n" + host() + many + "\r\n");
        const std::string raw = client.read_all();
        EXPECT_EQ(raw.find("\"unlocked\""), std::string::npos) << "too many headers were served";
    }
    {
        RawClient client(port());
        client.send("GET /status HTTP/1.1\r\n" + host() + "X-Big: " + std::string(70 * 1024, 'a') +
                    "\r\n\r\n");
        const std::string raw = client.read_all();
        EXPECT_EQ(raw.find("\"unlocked\""), std::string::npos) << "an oversized head was served";
    }
    // The server still serves everyone else.
    EXPECT_EQ(get("/status").status, 200);
}

// Sends the head alone and announces one byte over the limit. The answer must arrive although no
// body ever does.
TEST_F(BridgeServerTest, OversizedBodyIsRefusedBeforeItIsRead) {
    const std::string bearer = "Authorization: Bearer " + std::string(kToken) + "\r\n";
    RawClient client(port());
    client.send("POST /status HTTP/1.1\r\n" + host() + bearer +
                "Content-Type: application/json\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) +
                "\r\n\r\n");
    const Answer a = parse(client.read_response());
    // The method check answers here: /status takes no POST, so the result is 405 and not a length
    // error.
    EXPECT_EQ(a.status, 405);
    // A refused request's body is never read: the connection ends after the answer.
    EXPECT_TRUE(client.closed_by_peer());
}

// One client stops in the middle of a header name and another sends nothing, while twenty complete
// requests must still be answered. A server that blocked on a single connection would fail at the
// first of them.
TEST_F(BridgeServerTest, ASlowClientDoesNotHoldUpOthers) {
    RawClient slow(port());
    slow.send("GET /status HTTP/1.1\r\nHo");
    RawClient idle(port());  // connected, silent
    for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/status").status, 200) << i;
    // The slow one is still served once it finishes its head.
    slow.send("st: localhost\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(parse(slow.read_all()).status, 200);
}

TEST_F(BridgeServerTest, SocketsAreCloseOnExecAndThePortIsNotShared) {
    // A second listener on the same port is refused: no SO_REUSEPORT sharing.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    // Both options are set on the second socket, so the bind can fail only because of how the
    // server's own listener is set up: port sharing needs SO_REUSEPORT on both sockets.
    const int yes = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(other);

    // The last three tables may be null because the bind is expected to fail on the occupied port
    // before anything could use them.
    auto again = BridgeServer::bind({vault_session::state::make_shared_session(), std::nullopt,
                                     std::make_shared<PairingTable>(), nullptr, nullptr, nullptr},
                                    "t", port());
    EXPECT_FALSE(again);

    // Every socket of this process bound to or connected on the bridge port is close-on-exec.
    RawClient client(port());
    // No Connection: close here, so the server's accepted socket stays open for the scan below.
    client.send("GET /status HTTP/1.1\r\n" + host() + "\r\n");
    ASSERT_EQ(parse(client.read_response()).status, 200);  // the server's side is accepted by now
    int checked = 0;
    // Lists the open descriptors of this process through /proc. Client and server share the
    // process, so the server's sockets show up as well.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t len = sizeof local;
        // Files, pipes and the directory handle of the scan itself are not sockets, so getsockname
        // fails for them and they are skipped.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
            continue;
        // Compares the local port. The test's own client has a port chosen by the system on its
        // side and is passed over; the listener and the accepted connection both have the bridge
        // port.
        if (ntohs(local.sin_port) != port()) continue;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
        ++checked;
    }
    // Without this count a scan that matched nothing would pass unnoticed.
    EXPECT_GE(checked, 2);  // the listener and the accepted connection
}

}  // namespace
