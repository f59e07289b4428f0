// Test hooks: routes under "/api/test/" that arm faults for the next requests
// of a path (forced status, delay, dropped connection, reply rewrite), count
// the requests of a path, expire access tokens, and tell who a bearer token
// belongs to. Registered only when the service runs with test hooks on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <thread>

#include "context.hpp"

namespace kelvo_cloud {

void TestHooks::arm(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

void TestHooks::clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

std::optional<Fault> TestHooks::take(const std::string& path, bool before) {
    std::lock_guard lock(mu_);
    auto it = std::ranges::find_if(faults_, [&](const Fault& f) {
        return f.path == path && f.before_handler() == before && f.remaining > 0;
    });
    if (it == faults_.end()) return std::nullopt;
    if (it->skip > 0) {
        --it->skip;
        return std::nullopt;
    }
    Fault out = *it;
    if (--it->remaining <= 0) faults_.erase(it);
    return out;
}

void TestHooks::count_request(const std::string& method, const std::string& path) {
    // Paths come from outside: a flood of distinct ones must not grow the table for ever.
    constexpr std::size_t kMaxCountedPaths = 10000;
    std::lock_guard lock(mu_);
    auto key = std::make_pair(method, path);
    auto it = request_counts_.find(key);
    if (it != request_counts_.end()) {
        ++it->second;
    } else if (request_counts_.size() < kMaxCountedPaths) {
        request_counts_.emplace(std::move(key), 1);
    }
}

std::uint64_t TestHooks::requests_of(const std::string& method, const std::string& path) {
    std::lock_guard lock(mu_);
    auto it = request_counts_.find(std::make_pair(method, path));
    return it == request_counts_.end() ? 0 : it->second;
}

std::optional<Fault> TestHooks::take_before(const std::string& path) {
    return take(path, true);
}
std::optional<Fault> TestHooks::take_after(const std::string& path) {
    return take(path, false);
}

namespace {

// The service's end of the request's connection. Routes are not handed their
// socket, so it is the one descriptor whose local and peer addresses are the
// request's; the connection stays open while its handler runs.
int connection_socket(const httplib::Request& req) {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc/self/fd", ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        int fd = -1;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
        if (err != std::errc() || end != name.data() + name.size()) continue;
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_len = sizeof local;
        socklen_t peer_len = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            local.sin_family != AF_INET || ntohs(local.sin_port) != req.local_port) {
            continue;
        }
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
            peer.sin_family != AF_INET || ntohs(peer.sin_port) != req.remote_port) {
            continue;
        }
        char text[INET_ADDRSTRLEN] = {0};
        if (inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) != nullptr && req.remote_addr == text) {
            return fd;
        }
    }
    return -1;
}

}  // namespace

httplib::Server::HandlerResponse apply_faults_before(State& state, const httplib::Request& req,
                                                     httplib::Response& res) {
    state.hooks.count_request(req.method, req.path);
    auto fault = state.hooks.take_before(req.path);
    if (!fault) return httplib::Server::HandlerResponse::Unhandled;
    if (fault->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->drop) {
        // Headers go out, then the body provider fails and the connection is cut.
        res.status = 200;
        res.set_content_provider(64, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return httplib::Server::HandlerResponse::Handled;
    }
    if (fault->status) {
        send_error(res, *fault->status, "forced by test hook");
        return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

void apply_faults_after(State& state, const httplib::Request& req, httplib::Response& res) {
    if (res.status < 200 || res.status > 299) return;
    auto fault = state.hooks.take_after(req.path);
    if (!fault) return;
    if (fault->close_after) {
        // Both directions shut: the client reads the end of the stream where the
        // reply should start, and the server's own write of the reply fails.
        const int fd = connection_socket(req);
        if (fd < 0 || shutdown(fd, SHUT_RDWR) != 0) {
            send_error(res, 500, "test hook could not close the connection");
        }
        return;
    }
    if (fault->drop_after) {
        // The route has done its work; the client sees the connection cut.
        res.body.clear();
        res.set_content_provider(64, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
        return;
    }
    auto body = kelvo_core::json::parse(res.body);
    if (!body || !body->is_object()) return;
    for (const auto& key : fault->remove_keys) body->erase(key);
    for (const auto& [key, value] : fault->set_keys.items()) (*body)[key] = value;
    send_json(res, res.status, *body);
}

namespace {

void arm_fault(State& state, const httplib::Request& req, httplib::Response& res) {
    auto body = kelvo_core::json::parse(req.body);
    if (!body || !body->is_object()) return send_error(res, 400, "expected a JSON object");
    const auto& b = *body;
    Fault fault;
    if (!b.contains("path") || !b["path"].is_string()) return send_error(res, 400, "path is required");
    fault.path = b["path"].get<std::string>();
    if (b.contains("count")) {
        if (!b["count"].is_number_integer() || b["count"].get<std::int64_t>() < 1) {
            return send_error(res, 400, "count must be a positive integer");
        }
        fault.remaining = static_cast<int>(std::min<std::int64_t>(b["count"].get<std::int64_t>(), 1000000));
    }
    if (b.contains("status")) {
        if (!b["status"].is_number_integer()) return send_error(res, 400, "status must be an integer");
        const auto status = b["status"].get<std::int64_t>();
        if (status < 100 || status > 999) return send_error(res, 400, "status out of range");
        fault.status = static_cast<int>(status);
    }
    if (b.contains("delay_ms")) {
        if (!b["delay_ms"].is_number_integer()) return send_error(res, 400, "delay_ms must be an integer");
        fault.delay_ms =
            static_cast<int>(std::clamp<std::int64_t>(b["delay_ms"].get<std::int64_t>(), 0, 60000));
    }
    if (b.contains("drop")) {
        if (!b["drop"].is_boolean()) return send_error(res, 400, "drop must be a boolean");
        fault.drop = b["drop"].get<bool>();
    }
    if (b.contains("skip")) {
        if (!b["skip"].is_number_integer() || b["skip"].get<std::int64_t>() < 0) {
            return send_error(res, 400, "skip must be a non-negative integer");
        }
        fault.skip = static_cast<int>(std::min<std::int64_t>(b["skip"].get<std::int64_t>(), 1000000));
    }
    Fault rewrite;
    rewrite.path = fault.path;
    rewrite.remaining = fault.remaining;
    rewrite.skip = fault.skip;
    if (b.contains("remove_keys")) {
        if (!b["remove_keys"].is_array()) return send_error(res, 400, "remove_keys must be an array");
        for (const auto& key : b["remove_keys"]) {
            if (!key.is_string()) return send_error(res, 400, "remove_keys must hold strings");
            rewrite.remove_keys.push_back(key.get<std::string>());
        }
    }
    if (b.contains("set_keys")) {
        if (!b["set_keys"].is_object()) return send_error(res, 400, "set_keys must be an object");
        rewrite.set_keys = b["set_keys"];
    }
    if (b.contains("drop_after")) {
        if (!b["drop_after"].is_boolean()) return send_error(res, 400, "drop_after must be a boolean");
        rewrite.drop_after = b["drop_after"].get<bool>();
    }
    if (b.contains("close_after")) {
        if (!b["close_after"].is_boolean()) return send_error(res, 400, "close_after must be a boolean");
        rewrite.close_after = b["close_after"].get<bool>();
    }
    const bool has_rewrite = !rewrite.remove_keys.empty() || !rewrite.set_keys.empty() ||
                             rewrite.drop_after || rewrite.close_after;
    if (!fault.before_handler() && !has_rewrite) return send_error(res, 400, "the fault does nothing");
    if (fault.before_handler()) state.hooks.arm(std::move(fault));
    if (has_rewrite) state.hooks.arm(std::move(rewrite));
    send_json(res, 200, nlohmann::json::object());
}

void clear_faults(State& state, const httplib::Request&, httplib::Response& res) {
    state.hooks.clear();
    send_json(res, 200, nlohmann::json::object());
}

void expire_access_tokens(State& state, const httplib::Request&, httplib::Response& res) {
    if (!state.store->delete_all_access_tokens()) return send_error(res, 500, "storage failure");
    send_json(res, 200, nlohmann::json::object());
}

// {"count": n}: the requests of `method` and `path` (query parameters) so far.
void request_count(State& state, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("method") || !req.has_param("path")) {
        return send_error(res, 400, "method and path are required");
    }
    const auto count = state.hooks.requests_of(req.get_param_value("method"), req.get_param_value("path"));
    send_json(res, 200, nlohmann::json{{"count", count}});
}

void whoami(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    send_json(res, 200, nlohmann::json{{"account_id", owner->account_id}, {"device_id", owner->device_id}});
}

}  // namespace

void register_test_routes(State& state) {
    add_route(state, Verb::Post, "/api/test/faults", &arm_fault);
    add_route(state, Verb::Delete, "/api/test/faults", &clear_faults);
    add_route(state, Verb::Post, "/api/test/expire-access-tokens", &expire_access_tokens);
    add_route(state, Verb::Get, "/api/test/whoami", &whoami);
    add_route(state, Verb::Get, "/api/test/requests", &request_count);
}

}  // namespace kelvo_cloud
