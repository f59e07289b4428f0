/*
 * Maps a request's method and path to a handler and holds the reply helpers and pairing functions
 * that the handlers share. A raw target is first cut down to its path, then split at slashes and
 * compared segment by segment with a constant table; segments captured by a ":name" pattern stay
 * percent-encoded until a handler decodes them. The lookup also gathers the methods a path does
 * answer, so the caller can tell an unknown path from a wrong method.
 */
#include "router.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_desktop::bridge {

namespace {

// In registration order.
constexpr std::array kRoutes = std::to_array<Route>({
    {"GET", "/status", &status_handler},
    {"GET", "/entries", &entries_handler},
    {"POST", "/save", &save_handler},
    {"POST", "/unlock", &unlock_handler},
    {"POST", "/generate-password", &generate_password_handler},
    {"POST", "/lock", &lock_handler},
    {"POST", "/pairing/start", &pairing_start_handler},
    {"GET", "/pairing/status/:pairing_id", &pairing_status_handler},
    {"POST", "/extension/register", &register_extension_handler},
    {"POST", "/extension/focus", &extension_focus_handler},
    {"POST", "/agent/register", &agent_register_handler},
    {"GET", "/agent/register/:id/status", &agent_register_status_handler},
    {"POST", "/agent/request", &agent_request_handler},
    {"GET", "/agent/request/:id/status", &agent_request_status_handler},
    {"GET", "/agent/list", &agent_list_handler},
    {"POST", "/agent/revoke/:agent_id", &agent_revoke_handler},
    {"POST", "/mcp/request", &mcp_request_handler},
    {"GET", "/mcp/request/:id/status", &mcp_request_status_handler},
    {"GET", "/mcp/entries", &mcp_entries_handler},
    {"POST", "/mcp/generate-password", &mcp_generate_password_handler},
});

// The parts are views into the given path. Empty parts are kept: "/a/b" gives "a" and "b", "/"
// gives one empty part, and "/status/" gives "status" and an empty part, so a trailing slash does
// not match "/status".
std::vector<std::string_view> segments(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) path.remove_prefix(1);
    while (true) {
        const std::size_t slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

// Captures are collected in a local map and moved to params only on a full match, so a failed
// attempt leaves the caller's map untouched.
bool matches(std::string_view pattern, const std::vector<std::string_view>& path,
             std::map<std::string, std::string, std::less<>>& params) {
    const auto parts = segments(pattern);
    if (parts.size() != path.size()) return false;
    std::map<std::string, std::string, std::less<>> found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].starts_with(':')) {
            if (path[i].empty()) return false;
            found.emplace(std::string(parts[i].substr(1)), std::string(path[i]));
        } else if (parts[i] != path[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

// Only the text is folded to lower case, so the prefix must be passed in lower case already.
bool ascii_iprefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::span<const Route> route_table() {
    return kRoutes;
}

std::string raw_request_path(std::string_view target) {
    // An absolute-form target ("http://host/path") names its path after the authority.
    for (const std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
        if (ascii_iprefix(target, scheme)) {
            target.remove_prefix(scheme.size());
            const std::size_t slash = target.find_first_of("/?#");
            target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
            break;
        }
    }
    const std::size_t end = target.find_first_of("?#");
    if (end != std::string_view::npos) target = target.substr(0, end);
    if (target.empty()) return "/";
    return std::string(target);
}

// The first row in table order that fits both path and method wins. Rows that fit only the path
// add to allow: DELETE on "/status" finds no route and returns "GET,HEAD". The route pointer
// refers to the constant table, so it stays valid after the call.
RouteLookup find_route(std::string_view method, std::string_view path) {
    RouteLookup lookup;
    const auto parts = segments(path);
    // HEAD is looked up as GET, which is why a GET row is listed in allow as "GET,HEAD".
    const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& route : kRoutes) {
        if (route.handler == nullptr) continue;
        std::map<std::string, std::string, std::less<>> params;
        if (!matches(route.pattern, parts, params)) continue;
        if (route.method == wanted) {
            lookup.route = &route;
            lookup.params = std::move(params);
            // An earlier row may have matched the path under another method; allow must be empty
            // when a route is returned.
            lookup.allow.clear();
            return lookup;
        }
        if (!lookup.allow.empty()) lookup.allow += ",";
        lookup.allow += route.method == "GET" ? "GET,HEAD" : route.method;
    }
    return lookup;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Each valid escape becomes one byte: "%41" gives 4 * 16 + 1 = 65, the letter A. An incomplete or
// non-hex escape such as "%4" or "%zz" is copied as it stands, and '+' is not turned into a space.
// UTF-8 is checked on the whole result, since one character may span several escapes.
std::optional<std::string> percent_decoded(std::string_view raw) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            const int hi = hex_value(raw[i + 1]);
            const int lo = hex_value(raw[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // Skips the two digits; the loop's own increment skips the percent sign.
                i += 2;
                continue;
            }
        }
        out.push_back(raw[i]);
    }
    if (!kelvo_core::text::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// The body is sent as given, so the caller must pass finished, correctly escaped JSON.
void send_json(httplib::Response& response, int status, std::string_view body) {
    response.status = status;
    response.set_content(body.data(), body.size(), "application/json");
}

std::string to_json_text(const ErrorResponse& response) {
    nlohmann::json body = nlohmann::json::object();
    body["error"] = response.error;
    // The replace mode puts a substitute character in place of invalid UTF-8; the library's
    // default would throw while an error is being reported.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void send_plain_text(httplib::Response& response, int status, std::string_view body) {
    response.status = status;
    response.set_content(std::string(body), "text/plain; charset=utf-8");
}

void send_error(httplib::Response& response, int status, std::string_view message) {
    send_json(response, status, to_json_text(ErrorResponse{std::string(message)}));
}

PairingSession new_pairing_session(Instant now) {
    std::array<std::uint8_t, 32> bytes{};
    kelvo_core::crypto::random_bytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    PairingSession session;
    // Two digits for each of the 32 bytes. Reserving the full length keeps the string from growing
    // in steps, which would leave partial copies of the secret in freed memory.
    session.poll_secret.reserve(64);
    for (const std::uint8_t b : bytes) {
        session.poll_secret.push_back(kHex[b >> 4]);
        session.poll_secret.push_back(kHex[b & 0x0f]);
    }
    // The raw bytes are equivalent to the secret, so they are wiped from the stack once the hex
    // text exists.
    kelvo_core::secret::wipe(bytes.data(), bytes.size());
    session.created_at = now;
    return session;
}

// Unlike the request handlers, this carries on when the lock is poisoned: it takes the guard out
// of the error and sweeps anyway. That works because the decision rests only on each entry's
// creation time. Returns how many entries were removed.
std::size_t sweep_stale_pairings(PairingTable& pairings, Instant now) {
    auto locked = pairings.lock();
    auto& table = locked ? **locked : *locked.error().guard();
    return std::erase_if(table,
                         [&](const auto& item) { return now - item.second.created_at > kPairingLifetime; });
}

void status_handler(const RouteContext& context, httplib::Response& response) {
    // Both values are copied under the session lock, so they describe the same moment, and the
    // reply is built after the lock is released.
    bool unlocked = false;
    std::optional<std::string> email;
    {
        auto locked = context.state.session->lock();
        if (!locked) {
            send_error(response, 500, kPoisonedLock);
            return;
        }
        unlocked = (*locked)->is_unlocked();
        email = (*locked)->email;
    }
    std::string body = R"({"unlocked":)";
    body += unlocked ? "true" : "false";
    body += R"(,"email":)";
    body += email ? nlohmann::json(*email).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                  : "null";
    body += "}";
    send_json(response, 200, body);
}

}  // namespace kelvo_desktop::bridge
