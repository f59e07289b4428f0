/*
 * Decides whether a request may go on, from its path and headers. public_route_guard checks the
 * Host header for any path it is given, then the origin and the request rate for the public paths
 * that have side effects. auth_check maps the bearer token to a principal, or to none for public
 * and revoke paths. Both read headers through HeaderList::readable. The rate table and the agent
 * table are shared and used under their locks; when a lock reports failure, the rate check and the
 * agent lookups answer no.
 */
#include "kelvo_desktop/bridge/guards.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>

#include <array>
#include <charconv>
#include <cstring>

#include "kelvo_core/url.hpp"

namespace kelvo_desktop::bridge {

namespace {

using namespace std::string_view_literals;

constexpr std::chrono::seconds kRateWindow{60};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds A to Z only, independent of locale; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// A fully qualified name may end in a dot, so "LocalHost." has to compare equal to "localhost".
std::string lower_without_trailing_dots(std::string_view host) {
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    std::string out(host);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Four numbers 0..255 without leading zeros, the first 127.
bool is_loopback_dotted_ipv4(std::string_view text) {
    std::array<unsigned, 4> parts{};
    for (std::size_t i = 0; i < 4; ++i) {
        // The first three parts must end at a dot and the fourth takes all that is left. In
        // "127.0.0.1.5" the last part is "1.5", which fails the digit check.
        const std::size_t dot = i < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) return false;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
        }
        std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        if (parts[i] > 255) return false;
        text.remove_prefix(i < 3 ? dot + 1 : dot);
    }
    return parts[0] == 127;
}

bool is_ipv6_loopback(std::string_view text) {
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton needs a terminated string, which a view does not promise. Comparing the parsed
    // bytes accepts each spelling of the address, such as "0:0:0:0:0:0:0:1" as well as "::1".
    const std::string copy(text);
    in6_addr addr{};
    return ::inet_pton(AF_INET6, copy.c_str(), &addr) == 1 &&
           std::memcmp(&addr, &in6addr_loopback, sizeof addr) == 0;
}

// A decimal port up to 65535 with an optional "+".
std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value stays far from overflow however long the text is.
        // Leading zeros pass: "0080" is 80.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// Expects the part of an origin after its scheme. Trailing slashes are dropped, but a slash
// further in, a colon or a dot is refused, so no path or port gets through.
bool is_extension_id(std::string_view rest) {
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.empty()) return false;
    for (const char c : rest) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool is_revoke_path(std::string_view path) {
    return path.starts_with("/agent/revoke/");
}

}  // namespace

// The first header with this name decides, and later ones are not looked at. A value with a byte
// outside tab and printable ASCII gives the same empty result as an absent header. The result is a
// view, so it must not outlive the text it was taken from.
std::optional<std::string_view> HeaderList::readable(std::string_view name) const {
    for (const auto& [key, value] : items) {
        if (!iequals(key, name)) continue;
        for (const char c : value) {
            const auto b = static_cast<unsigned char>(c);
            if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

// Compares contents in constant time, so timing does not show how many leading bytes were right; a
// difference in length still returns early. Two empty strings count as equal, which is why callers
// must deal with empty tokens themselves.
bool tokens_equal(std::string_view presented, std::string_view stored) noexcept {
    if (presented.size() != stored.size()) return false;
    if (stored.empty()) return true;
    return CRYPTO_memcmp(presented.data(), stored.data(), stored.size()) == 0;
}

// Requires the Host to name this machine, which stops a web page whose own domain name has been
// pointed at the loopback address. A Host without a port passes on its name alone; a port, if
// given, must be ours.
bool is_allowed_host_header(std::string_view host, std::uint16_t port) {
    const std::string_view text = trim(host);
    if (text.empty()) return false;
    std::string_view name;
    std::optional<std::string_view> port_text;
    // Brackets set an IPv6 address apart from its port: "[::1]:8080" splits into "::1" and "8080".
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        name = text.substr(1, close - 1);
        const std::string_view after = text.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port_text = after.substr(1);
        }
    } else {
        const std::size_t colon = text.find(':');
        // Exactly one colon separates name and port. With two or more, as in "::1", the whole text
        // is an IPv6 address without a port.
        if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
            name = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        } else {
            name = text;
        }
    }
    // "localhost:" has port text that is empty rather than absent, so it is refused.
    if (port_text) {
        const auto given = parse_port(*port_text);
        if (!given || *given != port) return false;
    }
    const std::string normal = lower_without_trailing_dots(name);
    return normal == "localhost" || is_loopback_dotted_ipv4(normal) || is_ipv6_loopback(normal);
}

bool origin_allowed_for_public_side_effect(const HeaderList& headers) {
    if (auto site = headers.readable("sec-fetch-site"); site && iequals(*site, "cross-site")) return false;
    const auto header = headers.readable("origin");
    if (!header) return true;
    const std::string_view origin = trim(*header);
    if (origin.empty()) return true;
    // Browsers send "null" for an origin they will not name, such as a sandboxed frame, so it
    // cannot count as local.
    if (iequals(origin, "null")) return false;
    for (const std::string_view scheme : {"chrome-extension://"sv, "moz-extension://"sv}) {
        // An extension origin with a malformed id does not return here; it falls through to the
        // URL check, which refuses it because its scheme is neither http nor https.
        if (origin.starts_with(scheme) && is_extension_id(origin.substr(scheme.size()))) return true;
    }
    const auto parsed = kelvo_core::url::parse_web_url(origin);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return false;
    const std::string& h = parsed->host;
    if (h.front() == '[') return h == "[::1]";
    in_addr v4{};
    // Parsing comes before the prefix test, so a name such as "127.example.com" is not taken for a
    // loopback address.
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return h.starts_with("127.");
    return lower_without_trailing_dots(h) == "localhost";
}

// A sliding window with one queue of accepted times for each key. With a limit of 10, the eleventh
// request within 60 seconds is refused, and room returns as the oldest entries age out. The lock
// is held throughout, so counting and adding are one step.
bool rate_limit_allow(PoisonMutex<RateLimitState>& limits, std::string_view key, std::size_t limit) {
    auto locked = limits.lock();
    if (!locked) return false;  // refuse rather than count on a table left half-changed
    RateLimitState& state = **locked;
    const Instant now = state.now();
    auto it = state.buckets.find(key);
    if (it == state.buckets.end()) it = state.buckets.emplace(std::string(key), std::deque<Instant>{}).first;
    auto& queue = it->second;
    while (!queue.empty() && now - queue.front() > kRateWindow) queue.pop_front();
    // Refused requests are not recorded, so repeated tries do not prolong the wait.
    if (queue.size() >= limit) return false;
    queue.push_back(now);
    return true;
}

// The keys are fixed words, so the budget is shared by all callers, and for "/pairing/status/" by
// all the ids that follow it. Paths not named here are not limited.
bool rate_limit_for_path(const AppState& state, std::string_view path) {
    if (path == "/pairing/start") return rate_limit_allow(*state.rate_limit, "pairing/start", 10);
    if (path.starts_with("/pairing/status/"))
        return rate_limit_allow(*state.rate_limit, "pairing/status", 180);
    if (path == "/extension/focus") return rate_limit_allow(*state.rate_limit, "extension/focus", 30);
    return true;
}

std::optional<GuardRefusal> public_route_guard(const AppState& state, std::string_view path,
                                               const HeaderList& headers) {
    const auto host = headers.readable("host");
    if (!host || !is_allowed_host_header(*host, state.port)) return kInvalidHost;
    if (path == "/pairing/start" || path == "/extension/focus" || path.starts_with("/pairing/status/")) {
        // Origin comes before rate, so requests refused for their origin do not use up the budget
        // of the others.
        if (!origin_allowed_for_public_side_effect(headers)) return kInvalidOrigin;
        if (!rate_limit_for_path(state, path)) return kRateLimited;
    }
    return std::nullopt;
}

bool is_public_path(std::string_view path) {
    return path == "/status" || path == "/pairing/start" || path == "/agent/register" ||
           path == "/extension/focus" || path.starts_with("/pairing/status/") ||
           path.starts_with("/agent/register/");
}

// The slash ending the prefix matters: "/agent/request/7" passes, but "/agent/requests" does not.
// The query is cut off first so that it cannot affect the exact comparisons.
bool agent_token_allowed_path(std::string_view path) {
    const std::size_t query = path.find('?');
    if (query != std::string_view::npos) path = path.substr(0, query);
    static constexpr std::array kAllowed = {
        "/entries"sv,     "/generate-password"sv, "/agent/request"sv,        "/agent/list"sv,
        "/mcp/request"sv, "/mcp/entries"sv,       "/mcp/generate-password"sv};
    for (const auto allowed : kAllowed) {
        if (path == allowed) return true;
    }
    return path.starts_with("/agent/request/");
}

bool is_registered_agent_token(const AppState& state, std::string_view token) {
    if (!state.agents) return false;
    auto locked = state.agents->lock();
    if (!locked) return false;
    bool found = false;
    // Every record is compared, so the time taken says nothing about which one matched.
    for (const auto& [key, record] : **locked) {
        const bool match =
            tokens_equal(token, record.agent_token) && record.status == agent::AgentRecordStatus::Approved;
        found = found || match;
    }
    // A record with a blank token would equal an empty presented one, so an empty token is ruled
    // out here.
    return found && !token.empty();
}

// The bridge token may revoke any agent. An agent's token may revoke only its own record, and only
// while that record is approved.
bool agent_revoke_allowed(const AppState& state, std::string_view token, std::string_view agent_id) {
    if (tokens_equal(token, state.bridge_token)) return true;
    if (!state.agents || token.empty()) return false;
    auto locked = state.agents->lock();
    if (!locked) return false;
    bool allowed = false;
    for (const auto& [key, record] : **locked) {
        const bool match = record.status == agent::AgentRecordStatus::Approved &&
                           tokens_equal(token, record.agent_token) && record.agent_id == agent_id;
        allowed = allowed || match;
    }
    return allowed;
}

// A value without a principal is still a success: the path is public, or the revoke check has
// already settled it.
std::expected<std::optional<BridgePrincipal>, GuardRefusal> auth_check(const AppState& state,
                                                                       std::string_view path,
                                                                       const HeaderList& headers) {
    if (is_public_path(path)) return std::nullopt;
    const auto header = headers.readable("authorization");
    if (!header || header->size() < 7 || !header->starts_with("Bearer "))
        return std::unexpected(kMissingBearer);
    const std::string_view token = header->substr(7);
    if (token.empty()) return std::unexpected(kMissingBearer);
    // Revoking has to be settled before the agent branch, because this path is not on the list of
    // paths open to agents and an agent revoking itself would be refused there.
    if (is_revoke_path(path)) {
        if (agent_revoke_allowed(state, token, path.substr(std::string_view("/agent/revoke/").size())))
            return std::nullopt;
        return std::unexpected(kCannotRevoke);
    }
    if (is_registered_agent_token(state, token)) {
        if (agent_token_allowed_path(path)) return BridgePrincipal::Agent;
        return std::unexpected(kAgentNotAllowed);
    }
    if (tokens_equal(token, state.bridge_token)) return BridgePrincipal::Extension;
    return std::unexpected(kInvalidBridgeToken);
}

}  // namespace kelvo_desktop::bridge
