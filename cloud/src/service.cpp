/*
 * Sets up and runs the HTTP service. Service::create() fills a heap-allocated State, opens the
 * store, configures the server and registers the routes; bind() must then succeed before listen()
 * serves requests. A request passes the pre-routing handler, then the handler that add_route()
 * wrapped around its route, while the error and exception handlers complete failed replies. These
 * handlers refer to State by raw pointer or reference, so it has to stay at its address while the
 * server runs. RunningService goes through the same steps with a thread of its own and ends it in
 * its destructor.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "context.hpp"
#include "exchange.hpp"

namespace kelvo_cloud {

namespace {

// Text for error replies that come without a body. Statuses not named here fall into two groups:
// 503 gives "internal error", 416 gives "request refused".
std::string_view reason_of(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        case 414:
            return "request line too long";
        default:
            return status >= 500 ? "internal error" : "request refused";
    }
}

// The library cuts every routed reply to the request's byte ranges, one copy
// of the body per range: a Range of many parts would multiply an API reply in
// memory. Only blob downloads, streamed from their file, serve ranges; for
// everything else the header is dropped before any route sees it. The library
// hands the pre-routing handler a const view of its own, mutable request.
void ignore_ranges_outside_blobs(const httplib::Request& req) {
    // HEAD is let through with GET because the library answers HEAD from the GET routes.
    if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with("/blobs/")) return;
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.ranges.clear();
    mutable_req.headers.erase("Range");
}

}  // namespace

bool is_loopback_ipv4(const std::string& host) {
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

// The path is matched as a pattern, and its groups reach the route as req.matches[1] and up. The
// handler copies fn but holds the state by reference.
void add_route(State& state, Verb verb, const std::string& path, RouteFn fn) {
    auto handler = [&state, fn](const httplib::Request& req, httplib::Response& res) {
        fn(state, req, res);
        // Runs once the route has filled the reply; a route that throws skips it.
        if (state.config.test_hooks) apply_faults_after(state, req, res);
    };
    switch (verb) {
        case Verb::Get:
            state.server.Get(path, handler);
            break;
        case Verb::Post:
            state.server.Post(path, handler);
            break;
        case Verb::Put:
            state.server.Put(path, handler);
            break;
        case Verb::Delete:
            state.server.Delete(path, handler);
            break;
    }
}

Service::Service(std::unique_ptr<State> state) : state_(std::move(state)) {}

Service::~Service() {
    stop();
}

std::expected<std::unique_ptr<Service>, std::string> Service::create(const ServiceConfig& config) {
    auto state = std::make_unique<State>();
    state->config = config;
    auto store = Store::open(config.db_path);
    // A store that does not open ends the setup before any route exists.
    if (!store) return std::unexpected(store.error());
    state->store = std::move(*store);

    httplib::Server& server = state->server;
    server.set_address_family(AF_INET);
    server.set_tcp_nodelay(true);
    // Our own socket options replace the library's, which would add SO_REUSEPORT:
    // a second process must not be able to share the port.
    server.set_socket_options([](int sock) {
        // Lets a restarted service bind its port while old connections are still in TIME_WAIT.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Keeps programs started with exec from inheriting the socket.
        fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    server.set_payload_max_length(config.max_body_bytes);
    server.set_keep_alive_timeout(2);
    // Idle keep-alive connections each hold a worker: keep enough for many clients.
    server.new_task_queue = [] { return new httplib::ThreadPool(32); };

    // The unique_ptr is moved into the Service at the end; the object itself stays put, so this
    // pointer remains valid for the handlers.
    State* s = state.get();
    server.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
        // Counted before routing, so requests that match no route are included.
        s->requests.fetch_add(1);
        ignore_ranges_outside_blobs(req);
        if (s->config.test_hooks) return apply_faults_before(*s, req, res);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            // A route that already wrote its own error body keeps it.
            if (res.body.empty()) send_error(res, res.status, reason_of(res.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    const std::exception_ptr&) { send_error(res, 500, "internal error"); });

    register_auth_routes(*s);
    register_vault_routes(*s);
    // ---- Devices and pairing, sharing, attachments ----
    register_device_routes(*s);
    register_sharing_routes(*s);
    register_range_routes(*s);
    if (auto r = register_attachment_routes(*s); !r) return std::unexpected(r.error());
    if (config.test_hooks) register_test_routes(*s);
    return std::unique_ptr<Service>(new Service(std::move(state)));
}

// Returns the port in use, which for port 0 is the one the system picked.
std::expected<int, std::string> Service::bind(const std::string& host, int port) {
    if (!is_loopback_ipv4(host)) return std::unexpected("refusing to listen on " + host + ": loopback only");
    if (port < 0 || port > 65535) return std::unexpected("invalid port " + std::to_string(port));
    if (port == 0) {
        const int bound = state_->server.bind_to_any_port(host);
        if (bound <= 0) return std::unexpected("cannot bind " + host + ":0");
        return bound;
    }
    if (!state_->server.bind_to_port(host, port)) {
        return std::unexpected("cannot bind " + host + ":" + std::to_string(port));
    }
    return port;
}

// Blocks until stop() is called from another thread.
bool Service::listen() {
    return state_->server.listen_after_bind();
}

bool Service::is_running() const {
    return state_->server.is_running();
}

void Service::stop() {
    if (state_) state_->server.stop();
}

std::uint64_t Service::request_count() const {
    return state_->requests.load();
}

// ---- RunningService ---------------------------------------------------------------------------

std::expected<std::unique_ptr<RunningService>, std::string> RunningService::start(
    const ServiceConfig& config) {
    auto service = Service::create(config);
    if (!service) return std::unexpected(service.error());
    // Binding before the thread starts lets a failure return to the caller.
    auto port = (*service)->bind("127.0.0.1", 0);
    if (!port) return std::unexpected(port.error());
    std::unique_ptr<RunningService> running(new RunningService());
    running->service_ = std::move(*service);
    running->port_ = *port;
    Service* svc = running->service_.get();
    running->thread_ = std::thread([svc] { svc->listen(); });
    // stop() only reaches a server that is already accepting.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!running->service_->is_running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return running;
}

RunningService::~RunningService() {
    // Stopping first makes listen() return, which the join waits for.
    if (service_) service_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kelvo_cloud
