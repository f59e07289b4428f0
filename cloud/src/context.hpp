#pragma once
// What every route of the service shares, and the small helpers routes use.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "kelvo_cloud/service.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"

namespace kelvo_cloud {

// Largest body an authentication route reads.
inline constexpr std::size_t kMaxAuthBodyBytes = 64u * 1024u;

// The server half of one SRP exchange, between login start and finish.
struct PendingLogin {
    std::string account_id;
    std::string identity;
    std::vector<std::uint8_t> salt;
    std::vector<std::uint8_t> verifier;
    std::uint32_t srp_version = 0;
    std::vector<std::uint8_t> client_public;  // as received
    std::vector<std::uint8_t> server_public;  // as sent
    kelvo_core::secret::SecretBytes server_secret;
    std::string device_id;
    std::string device_name;  // listed among the account's devices once signed in
    std::int64_t expires_at = 0;
};

// Exchanges started but not finished. Anyone may start one for any address, so
// the table never refuses a new attempt: an account holds at most
// `max_per_account` (its oldest gives way), and a full table drops its oldest.
// A flood then costs the flooded account its older attempts, never another
// account its sign-in.
class LoginSessions {
   public:
    void insert(const std::string& id, PendingLogin login, std::int64_t now, std::size_t max_pending,
                std::size_t max_per_account);
    // Each attempt may be finished once, successful or not.
    std::optional<PendingLogin> take(const std::string& id, std::int64_t now);
    // Drops every attempt of the account (its verifier has changed).
    void drop_account(const std::string& account_id);
    std::size_t size();

   private:
    struct Entry {
        PendingLogin login;
        std::uint64_t seq = 0;
    };
    using Iter = std::map<std::string, Entry>::iterator;
    // Removes the attempt from every index and hands it back.
    PendingLogin erase(Iter it);

    std::mutex mu_;
    std::uint64_t next_seq_ = 0;
    std::map<std::string, Entry> pending_;
    // Insertion order, overall and per account: the oldest is the first.
    std::map<std::uint64_t, std::string> by_age_;
    std::map<std::string, std::map<std::uint64_t, std::string>> by_account_;
};

// Faults armed through the test routes, applied to the next requests of a path.
struct Fault {
    std::string path;
    int remaining = 1;
    std::optional<int> status;
    int delay_ms = 0;
    bool drop = false;
    // After the route has answered (and committed): the connection is cut
    // before the reply goes out, as if the network failed.
    bool drop_after = false;
    // After the route has answered (and committed): the connection is closed
    // without a single byte of the reply, as when a kept-alive connection dies.
    bool close_after = false;
    // Requests of the path that pass untouched before the fault applies (a later page).
    int skip = 0;
    std::vector<std::string> remove_keys;
    nlohmann::json set_keys = nlohmann::json::object();

    bool before_handler() const { return status || delay_ms > 0 || drop; }
};

class TestHooks {
   public:
    void arm(Fault fault);
    void clear();
    // The next armed fault of its kind for the path, consumed.
    std::optional<Fault> take_before(const std::string& path);
    std::optional<Fault> take_after(const std::string& path);
    // How many requests of a method and path arrived, so tests can tell a
    // request that reached the service twice.
    void count_request(const std::string& method, const std::string& path);
    std::uint64_t requests_of(const std::string& method, const std::string& path);

   private:
    std::optional<Fault> take(const std::string& path, bool before);
    std::mutex mu_;
    std::vector<Fault> faults_;
    std::map<std::pair<std::string, std::string>, std::uint64_t> request_counts_;
};

struct Service::State {
    ServiceConfig config;
    std::unique_ptr<Store> store;
    LoginSessions logins;
    // SRP exchanges of the password step-up, apart from sign-ins.
    LoginSessions step_ups;
    TestHooks hooks;
    httplib::Server server;
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::int64_t> last_prune{0};
};

using State = Service::State;

// ---- Helpers -------------------------------------------------------------------------

std::int64_t now_secs();

void send_json(httplib::Response& res, int status, const nlohmann::json& body);
void send_json_text(httplib::Response& res, int status, const std::string& body);
void send_error(httplib::Response& res, int status, std::string_view message);

// Reads a request record; on failure the 400 or 413 answer is already written.
template <class T>
std::optional<T> read_body(const httplib::Request& req, httplib::Response& res,
                           std::size_t max_bytes = kMaxAuthBodyBytes) {
    if (req.body.size() > max_bytes) {
        send_error(res, 413, "request body too large");
        return std::nullopt;
    }
    auto parsed = kelvo_core::json::from_text<T>(req.body);
    if (!parsed) {
        send_error(res, 400, "invalid request body: " + parsed.error());
        return std::nullopt;
    }
    return std::move(*parsed);
}

// The owner of the request's bearer token; otherwise 401 is already written.
std::optional<TokenOwner> require_bearer(State& state, const httplib::Request& req, httplib::Response& res);

// ---- Tokens ----------------------------------------------------------------------------

struct IssuedTokens {
    kelvo_core::secret::SecretString access;
    kelvo_core::secret::SecretString refresh;
};

// Stored by the SHA-256 of the token text only.
std::string token_hash(std::string_view token);
std::expected<IssuedTokens, std::string> issue_tokens(State& state, const AccountRow& account,
                                                      const std::string& device_id);

// ---- Routes -----------------------------------------------------------------------------

using RouteFn = void (*)(State&, const httplib::Request&, httplib::Response&);
enum class Verb { Get, Post, Put, Delete };
// Registers one endpoint; with test hooks on, reply rewrites apply to its answers.
void add_route(State& state, Verb verb, const std::string& path, RouteFn fn);

void register_auth_routes(State& state);
// ---- Vault and master-password change routes ----
void register_vault_routes(State& state);
void register_test_routes(State& state);
// Before routing (forced status, delay, dropped connection) and after a route
// answered (reply rewrites), when test hooks are on.
httplib::Server::HandlerResponse apply_faults_before(State& state, const httplib::Request& req,
                                                     httplib::Response& res);
void apply_faults_after(State& state, const httplib::Request& req, httplib::Response& res);

}  // namespace kelvo_cloud
