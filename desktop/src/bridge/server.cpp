/*
 * Runs the bridge's HTTP server on the loopback address. A worker thread serves one connection at
 * a time through a stream that limits each request head; the guards and the route lookup run
 * before the body is read, and the chosen handler runs after it. A thread-local record carries the
 * guards' decision to the handler and tells the connection loop whether to hang up. Binding comes
 * first, since it settles the port and registers the callbacks, and listening then blocks until
 * the server stops.
 */
#include "kelvo_desktop/bridge/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "kelvo_desktop/bridge/guards.hpp"
#include "kelvo_desktop/bridge/token.hpp"
#include "kelvo_desktop/files/files.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace {

using namespace std::chrono_literals;

constexpr auto kReadTimeout = 5s;
constexpr auto kWriteTimeout = 5s;
constexpr auto kKeepAliveTimeout = 5s;
// A request's head must arrive whole within this time, however slowly its bytes drip in.
constexpr auto kHeadDeadline = 10s;
constexpr std::size_t kKeepAliveMaxCount = 100;
// A worker stays with its connection until that connection ends, idle keep-alive time included, so
// this is also the number of connections served at once.
constexpr std::size_t kWorkers = 16;
constexpr auto kSweepPeriod = 15s;

// What the guards decided for the request this worker thread is processing; requests of one
// connection run one after another on one thread.
struct PerRequest {
    std::optional<BridgePrincipal> principal;
    // Set when unread body bytes may remain on the connection; they would otherwise be parsed as
    // the start of the next request.
    bool close_after = false;
};
thread_local PerRequest t_request;

// Returns a positive number when the descriptor is ready, 0 on timeout and a negative number on
// error. An interrupting signal repeats the wait and is not reported as a failure.
int poll_fd(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd p{fd, events, 0};
    int n = 0;
    do {
        n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n;
}

// The connection's byte stream. It bounds what one request's head may cost: its size, its
// number of lines and the time it may take.
class ConnectionStream final : public httplib::Stream {
   public:
    explicit ConnectionStream(int fd) : fd_(fd) {}

    // Resets the limits for the next head but leaves the buffer alone, because it may already hold
    // the start of that request. The deadline counts from here, so idle time between requests is
    // not charged to the head.
    void begin_request() {
        in_head_ = true;
        head_bytes_ = 0;
        head_lines_ = 0;
        line_length_ = 0;
        head_deadline_ = Clock::now() + kHeadDeadline;
    }

    bool has_buffered() const { return begin_ < end_; }

    // The buffer is checked first: bytes already received no longer make the socket readable, so
    // poll alone could miss a pipelined request.
    bool wait_for_request(std::chrono::milliseconds timeout) const {
        return has_buffered() || poll_fd(fd_, POLLIN, timeout) > 0;
    }

    bool is_readable() const override { return has_buffered() || poll_fd(fd_, POLLIN, read_wait()) > 0; }
    bool is_writable() const override { return poll_fd(fd_, POLLOUT, kWriteTimeout) > 0; }

    // Returns at least one byte, or -1 on timeout, closed connection, socket error or a head over
    // its limits. It may return less than asked for, and refills only an empty buffer because
    // fill() overwrites what is there.
    ssize_t read(char* ptr, std::size_t size) override {
        if (size == 0) return 0;
        if (!has_buffered() && !fill()) return -1;
        std::size_t n = std::min(size, end_ - begin_);
        if (in_head_) n = take_head(n);
        if (n == 0) return -1;
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    // Either the whole block is sent or -1 is returned, even if part of it has already gone out.
    // Each round waits up to kWriteTimeout for the socket to accept more.
    ssize_t write(const char* ptr, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            if (poll_fd(fd_, POLLOUT, kWriteTimeout) <= 0) return -1;
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
            // SIGPIPE could end the process.
            const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return -1;
            done += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
    socket_t socket() const override { return fd_; }

   private:
    // Inside a head the wait is the smaller of the read timeout and the time left: 8 s after the
    // start 2 s remain, so the wait is 2 s and not 5. Past the deadline it is 0, since a negative
    // timeout would make poll wait without limit.
    std::chrono::milliseconds read_wait() const {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kReadTimeout);
        if (in_head_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
            wait = std::min(wait, std::max(left, 0ms));
        }
        return wait;
    }

    bool fill() {
        if (poll_fd(fd_, POLLIN, read_wait()) <= 0) return false;
        ssize_t n = 0;
        do {
            n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
        return true;
    }

    // How many of the next `n` bytes the head may take; 0 once it is over its bounds. Bytes after
    // the blank line that ends the head belong to the body.
    std::size_t take_head(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buffer_[begin_ + i];
            if (++head_bytes_ > kMaxHeadBytes) return 0;
            if (c == '\n') {
                if (line_length_ == 0) {
                    // From here on, reads are no longer counted against the head's limits or its
                    // deadline.
                    in_head_ = false;
                    return i + 1;
                }
                // The request line and the headers.
                if (++head_lines_ > kMaxHeaderCount + 1) return 0;
                line_length_ = 0;
            } else if (c != '\r') {
                ++line_length_;
            }
        }
        return n;
    }

    // On failure or for a non-IPv4 address, ip and port keep the values the caller gave them.
    void address_of(bool local, std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        const int rc = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len)
                             : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        if (rc != 0 || addr.sin_family != AF_INET) return;
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &addr.sin_addr, text.data(), text.size()) != nullptr) ip = text.data();
        port = ntohs(addr.sin_port);
    }

    int fd_;
    std::array<char, 4096> buffer_{};
    // Received but unread bytes lie in [begin_, end_) of buffer_; the two are equal when nothing
    // is left.
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool in_head_ = true;
    std::size_t head_bytes_ = 0;
    std::size_t head_lines_ = 0;
    // Characters since the last '\n', not counting '\r'; zero at a '\n' means a blank line.
    std::size_t line_length_ = 0;
    Instant head_deadline_{};
};

// The library's server with our own connection loop: accepted sockets are made close-on-exec
// first, and each request goes through the bounded stream above.
class HttpServer final : public httplib::Server {
   private:
    // Owns the socket and closes it on the way out. The result is that of the last request
    // processed, or true if none arrived.
    bool process_and_close_socket(socket_t sock) override {
        (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
        ConnectionStream stream(sock);
        bool ok = true;
        for (std::size_t served = 0; served < kKeepAliveMaxCount; ++served) {
            // Stopping the server invalidates this socket, which keeps a connection from starting
            // another request after that.
            if (svr_sock_ == INVALID_SOCKET) break;
            if (!stream.wait_for_request(kKeepAliveTimeout)) break;
            stream.begin_request();
            // Cleared here as well as in route_request, because a request the library refuses
            // while parsing never gets that far and would otherwise see the previous one's values.
            t_request = {};
            bool closed = false;
            // The second argument is true for the last permitted request, so that its response
            // announces the close.
            ok = process_request(stream, served + 1 == kKeepAliveMaxCount, closed, nullptr);
            if (!ok || closed || t_request.close_after) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

// A repeated header stays as separate items, so the guards see each occurrence.
HeaderList header_list(const httplib::Request& request) {
    HeaderList list;
    list.items.reserve(request.headers.size());
    for (const auto& [name, value] : request.headers) list.items.emplace_back(name, value);
    return list;
}

// Any Content-Length other than the exact text "0" counts as a body. A wrong guess in that
// direction costs only a reconnect.
bool carries_body(const httplib::Request& request) {
    return request.has_header("Transfer-Encoding") ||
           (request.has_header("Content-Length") && request.get_header_value("Content-Length") != "0");
}

// Guards, then the route table. Unhandled only when a built route will answer.
httplib::Server::HandlerResponse route_request(const AppState& state, const httplib::Request& request,
                                               httplib::Response& response) {
    using Handled = httplib::Server::HandlerResponse;
    t_request = {};
    // A refused request's body is never read: the connection ends after the answer.
    t_request.close_after = carries_body(request);
    // Guards and route lookup use the same undecoded path, so they cannot disagree about which
    // path was requested.
    const std::string path = raw_request_path(request.target);
    const HeaderList headers = header_list(request);
    if (const auto refused = public_route_guard(state, path, headers)) {
        send_plain_text(response, refused->status, refused->body);
        return Handled::Handled;
    }
    // This runs before the route lookup, so a caller refused here does not learn whether the path
    // exists.
    const auto principal = auth_check(state, path, headers);
    if (!principal) {
        send_plain_text(response, principal.error().status, principal.error().body);
        return Handled::Handled;
    }
    const RouteLookup lookup = find_route(request.method, path);
    if (lookup.route == nullptr) {
        // An empty allow list means no row matched the path, hence 404; otherwise the path exists
        // under other methods, and 405 names them.
        response.status = lookup.allow.empty() ? 404 : 405;
        if (!lookup.allow.empty()) response.set_header("allow", lookup.allow);
        return Handled::Handled;
    }
    t_request.principal = *principal;
    // The request is accepted and the library will now read its body, so the connection may be
    // kept.
    t_request.close_after = false;
    return Handled::Unhandled;
}

// The lookup is repeated because the pre-routing callback passes on only t_request. The table is
// constant, so the same method and target give the same row. The principal was stored by
// route_request earlier on this thread.
void run_route(const AppState& state, const httplib::Request& request, httplib::Response& response) {
    RouteLookup lookup = find_route(request.method, raw_request_path(request.target));
    if (lookup.route == nullptr) {
        response.status = 404;
        return;
    }
    const HeaderList headers = header_list(request);
    // The context holds references to state, request and headers, so a handler must not keep it
    // after returning.
    const RouteContext context{state, request, headers, t_request.principal, std::move(lookup.params)};
    lookup.route->handler(context, response);
}

}  // namespace

struct BridgeServer::Impl {
    HttpServer server;
    // The server's callbacks hold a raw pointer to this object, so it must stay in place for as
    // long as requests can run.
    SharedAppState state;
};

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

BridgeServer::~BridgeServer() {
    if (impl_) impl_->server.stop();
}

// Port 0 asks the system for a free port; state->port then records the one actually bound. A
// failed bind returns an error text and no server. No request is handled until listen() is called.
std::expected<std::unique_ptr<BridgeServer>, std::string> BridgeServer::bind(BridgeTables tables,
                                                                             std::string token,
                                                                             std::uint16_t port) {
    auto impl = std::make_unique<Impl>();
    httplib::Server& server = impl->server;
    server.set_address_family(AF_INET);
    server.set_tcp_nodelay(true);
    // Replaces the library's options, which would add SO_REUSEPORT: no other process may share
    // the port and receive part of the requests with their tokens.
    server.set_socket_options([](int sock) {
        const int yes = 1;
        (void)::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)::fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    server.set_payload_max_length(kMaxBodyBytes);
    // The library takes ownership of the pool returned here.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    int bound = 0;
    if (port == 0) {
        bound = server.bind_to_any_port("127.0.0.1");
    } else {
        bound = server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (bound <= 0) {
        // Read before anything else, as later calls may overwrite errno.
        const int err = errno;
        return std::unexpected(err != 0 ? files::os_error(err) : std::string("cannot bind"));
    }

    auto state = std::make_shared<AppState>();
    state->session = std::move(tables.session);
    state->bridge_token = std::move(token);
    state->app_handle = std::move(tables.app_handle);
    state->pairings = std::move(tables.pairings);
    state->agents = std::move(tables.agents);
    state->agent_requests = std::move(tables.agent_requests);
    state->trusted_agents = std::move(tables.trusted_agents);
    // Created here and not taken from the tables, so each bound server starts with fresh
    // rate-limit state.
    state->rate_limit = std::make_shared<PoisonMutex<RateLimitState>>();
    state->port = static_cast<std::uint16_t>(bound);
    impl->state = state;
    const AppState* s = state.get();

    server.set_pre_routing_handler([s](const httplib::Request& request, httplib::Response& response) {
        return route_request(*s, request, response);
    });
    const auto handler = [s](const httplib::Request& request, httplib::Response& response) {
        run_route(*s, request, response);
    };
    // These patterns accept any path because the real choice is made from the table in run_route.
    // Other methods need no entry: the table has only GET and POST rows, so route_request has
    // already answered them.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& response) {
            // The library's own refusals (unreadable request, body too large) may leave bytes unread.
            if (response.status == 400 || response.status == 413 || response.status == 414 ||
                response.status == 431)
                t_request.close_after = true;
            // Only an empty body is filled in, so a 413 that already has its own text keeps it.
            if (response.status == 413 && response.body.empty())
                send_plain_text(response, 413, "Failed to buffer the request body: length limit exceeded");
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    // The library's default would put the exception's text into a response header.
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, const std::exception_ptr&) {
            // Drops headers that a handler may have set before it threw.
            response.headers.clear();
            send_error(response, 500, "internal error");
        });
    return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

// Blocks the calling thread while the server runs, so the object must outlive the call.
bool BridgeServer::listen() {
    return impl_->server.listen_after_bind();
}

void BridgeServer::stop() {
    impl_->server.stop();
}

bool BridgeServer::is_running() const {
    return impl_->server.is_running();
}

std::uint16_t BridgeServer::port() const {
    return impl_->state->port;
}

const SharedAppState& BridgeServer::state() const {
    return impl_->state;
}

// Returns at once; binding and serving happen on a detached thread. A failed bind is written to
// stderr and not reported to the caller.
void start_bridge(vault_session::state::SharedSession session, std::optional<AppHandle> app_handle,
                  SharedPairingTable pairings, agent::SharedAgentTable agents,
                  agent::SharedAgentRequestTable agent_requests, agent::SharedTrustedAgents trusted_agents) {
    BridgeTables tables{std::move(session), std::move(app_handle),     std::move(pairings),
                        std::move(agents),  std::move(agent_requests), std::move(trusted_agents)};
    // The lambda is mutable because it moves the tables and the token on into bind().
    auto run = [tables = std::move(tables)]() mutable {
        std::string token = load_or_create_token();
        const std::uint16_t port = bridge_listen_port();
        // The sweeper holds the table, not the bridge: it runs for the life of the process.
        std::thread([pairings = tables.pairings] {
            // The copied pointer keeps the table alive, and it is taken before the tables are
            // moved away below. Sweeping on a timer also removes abandoned pairings when no
            // request comes in to trigger a cleanup.
            while (true) {
                if (pairings) sweep_stale_pairings(*pairings, Clock::now());
                std::this_thread::sleep_for(kSweepPeriod);
            }
        }).detach();
        auto server = BridgeServer::bind(std::move(tables), std::move(token), port);
        if (!server) {
            std::fprintf(stderr, "bridge: failed to bind 127.0.0.1:%u: %s\n", static_cast<unsigned>(port),
                         server.error().c_str());
            return;
        }
        std::fprintf(stderr, "bridge: listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        // The server object is local to this thread, so the bridge exists until listen() returns.
        if (!(*server)->listen()) std::fputs("bridge: serve error: the server stopped listening\n", stderr);
    };
    try {
        std::thread(std::move(run)).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bridge: creating the bridge thread failed: %s\n", e.what());
    }
}

}  // namespace kelvo_desktop::bridge
