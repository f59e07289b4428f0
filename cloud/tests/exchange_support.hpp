#pragma once
// For the device, sharing and attachment tests: signed-in clients of fresh
// accounts on the development service, and a loopback server that records
// what a client sends (exact bodies, headers and request targets).

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "cloud_process.hpp"
#include "test_support.hpp"

namespace kelvo_cloud::testing {

struct SignedIn {
    Account account;
    std::string account_id;
    api::ApiClient client;
};

// Signs a version-1 account in as the named device without moving it to
// version 2 (no Argon2id run), the two halves of the exchange driven by hand.
inline std::expected<void, std::string> sign_in_as(api::ApiClient& client, const Account& a,
                                                   const std::string& device_id,
                                                   const std::string& device_name) {
    auto exchange = srp::client_login_start(a.email, a.password, a.secret_key);
    if (!exchange) return std::unexpected(exchange.error());
    auto start = client.login_start({a.email, exchange->first, device_id, device_name, std::nullopt});
    if (!start) return std::unexpected(start.error());
    auto proof =
        srp::client_prepare_finish_versioned(a.email, a.password, a.secret_key, exchange->second.view(),
                                             start->server_public_b, start->srp_salt, start->srp_version);
    if (!proof) return std::unexpected(proof.error());
    auto finish = client.login_finish({start->session_id, crypto::base64_encode(proof->client_proof_m1), {}});
    if (!finish) return std::unexpected(finish.error());
    return {};
}

// A new account, signed in on `device_id`.
inline std::expected<SignedIn, std::string> new_signed_in(const std::string& base_url, std::string_view tag,
                                                          const std::string& device_id = "device-main",
                                                          const std::string& device_name = "Main device") {
    Account account = new_account(tag);
    auto registered = register_account(base_url, account, 1);
    if (!registered) return std::unexpected(registered.error());
    auto client = api::ApiClient::new_(base_url);
    if (auto r = sign_in_as(client, account, device_id, device_name); !r) return std::unexpected(r.error());
    return SignedIn{std::move(account), registered->account_id, std::move(client)};
}

// One development service (with test hooks) for all tests of a suite.
class ServiceSuite : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        // A connection the service cuts while a test still writes must fail
        // that request, not end the test program.
        signal(SIGPIPE, SIG_IGN);
        std::string error;
        auto proc = CloudProcess::start({"--db", ":memory:", "--test-hooks"}, &error);
        ASSERT_TRUE(proc.has_value()) << error;
        process_ = std::make_unique<CloudProcess>(std::move(*proc));
    }
    static void TearDownTestSuite() {
        if (process_) {
            EXPECT_EQ(process_->stop(), std::optional<int>(0));
        }
        process_.reset();
    }
    void SetUp() override { ASSERT_TRUE(process_ && process_->alive()); }
    void TearDown() override {
        // Faults a test armed but did not use up must not reach the next test.
        httplib::Client http("127.0.0.1", port());
        http.Delete("/api/test/faults");
    }

    static std::string url() { return process_->base_url(); }
    static int port() { return process_->port(); }

    inline static std::unique_ptr<CloudProcess> process_;
};

// The error text of a result, or a marker that no error came.
template <class T>
std::string error_text(const std::expected<T, std::string>& result) {
    return result ? std::string("<no error>") : result.error();
}

inline bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// A loopback server answering every request with one status and body, and
// keeping what it received.
class CaptureServer {
   public:
    struct Seen {
        std::string method;
        std::string target;  // path and query as sent, still encoded
        std::string authorization;
        std::string content_type;
        std::string body;
    };

    CaptureServer() {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.target, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
            res.status = status_;
            res.set_content(reply_, "application/json");
        };
        server_.Get(".*", handler);
        server_.Post(".*", handler);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~CaptureServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    CaptureServer(const CaptureServer&) = delete;
    CaptureServer& operator=(const CaptureServer&) = delete;

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void answer(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        reply_ = std::move(body);
    }
    std::vector<Seen> seen() {
        std::lock_guard lock(mu_);
        return seen_;
    }
    Seen last() {
        std::lock_guard lock(mu_);
        return seen_.empty() ? Seen{} : seen_.back();
    }

   private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    int status_ = 200;
    std::string reply_ = "{}";
    std::vector<Seen> seen_;
};

}  // namespace kelvo_cloud::testing
