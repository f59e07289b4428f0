#pragma once
// The development cloud service: the cloud contract over HTTP on loopback,
// with SQLite storage. Used as the `kelvo-cloud` executable and in-process by
// tests (both are real HTTP on 127.0.0.1).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

namespace kelvo_cloud {

struct ServiceConfig {
    std::string db_path = ":memory:";
    // Enables the "/api/test/..." routes (forced statuses, delays, dropped
    // connections, reply rewrites, token expiry). Never on by default.
    bool test_hooks = false;
    // Largest request body any route reads; larger ones get 413 unread.
    std::size_t max_body_bytes = 32u * 1024u * 1024u;
    std::chrono::seconds access_token_ttl{15 * 60};
    std::chrono::seconds refresh_token_ttl{30 * 24 * 60 * 60};
    std::chrono::seconds login_session_ttl{5 * 60};
    std::size_t max_pending_logins = 10000;
    // Far above what one person's devices start at once.
    std::size_t max_pending_logins_per_account = 16;
};

class Service {
   public:
    static std::expected<std::unique_ptr<Service>, std::string> create(const ServiceConfig& config);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Binds a loopback IPv4 address; port 0 picks a free port. Returns the bound port.
    std::expected<int, std::string> bind(const std::string& host, int port);
    // Serves on the bound socket until `stop`. Returns false if serving failed.
    bool listen();
    // Whether `listen` is accepting connections.
    bool is_running() const;
    void stop();

    // Requests seen since start (any route, before any handler runs).
    std::uint64_t request_count() const;

    struct State;

   private:
    explicit Service(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A service serving on its own thread until destroyed (tests).
class RunningService {
   public:
    static std::expected<std::unique_ptr<RunningService>, std::string> start(const ServiceConfig& config);
    ~RunningService();

    int port() const noexcept { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    Service& service() noexcept { return *service_; }

   private:
    RunningService() = default;
    std::unique_ptr<Service> service_;
    std::thread thread_;
    int port_ = 0;
};

// Whether `host` is an IPv4 literal in 127.0.0.0/8 (the only addresses the service binds).
bool is_loopback_ipv4(const std::string& host);

}  // namespace kelvo_cloud
