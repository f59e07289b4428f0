#pragma once
// The two guards every bridge request passes before its route: `public_route_guard` (loopback
// Host; on the public routes with effects also the caller's origin and a global rate limit) and,
// inside it, `auth_check` (a bearer token on everything but the public paths).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_desktop/bridge/state.hpp"

namespace kelvo_desktop::bridge {

// A request's headers in the order received (names in any case).
struct HeaderList {
    std::vector<std::pair<std::string, std::string>> items;
    // The first header of that name (ASCII case ignored) whose value is readable: only tabs and
    // bytes 0x20 to 0x7E. A first header that is unreadable counts as absent.
    std::optional<std::string_view> readable(std::string_view name) const;
};

// A guard's refusal: the status and its plain-text body.
struct GuardRefusal {
    int status;
    std::string_view body;
    bool operator==(const GuardRefusal&) const = default;
};

inline constexpr GuardRefusal kInvalidHost{403, "invalid host"};
inline constexpr GuardRefusal kInvalidOrigin{403, "invalid origin"};
inline constexpr GuardRefusal kRateLimited{429, "rate limited"};
inline constexpr GuardRefusal kMissingBearer{401, "missing bearer token"};
inline constexpr GuardRefusal kCannotRevoke{403, "cannot revoke this agent"};
inline constexpr GuardRefusal kAgentNotAllowed{401, "agent token not allowed for this route"};
inline constexpr GuardRefusal kInvalidBridgeToken{401, "invalid bridge token"};

// Nothing when the request may go on; `path` is the request target's path as received.
std::optional<GuardRefusal> public_route_guard(const AppState& state, std::string_view path,
                                               const HeaderList& headers);
// The principal to attach (none on public and revoke paths), or the refusal.
std::expected<std::optional<BridgePrincipal>, GuardRefusal> auth_check(const AppState& state,
                                                                       std::string_view path,
                                                                       const HeaderList& headers);

bool is_allowed_host_header(std::string_view host, std::uint16_t port);
bool origin_allowed_for_public_side_effect(const HeaderList& headers);
bool rate_limit_for_path(const AppState& state, std::string_view path);
// Sliding 60 seconds: an instant exactly 60 s old still counts.
bool rate_limit_allow(PoisonMutex<RateLimitState>& limits, std::string_view key, std::size_t limit);

bool is_public_path(std::string_view path);
bool agent_token_allowed_path(std::string_view path);
bool is_registered_agent_token(const AppState& state, std::string_view token);
bool agent_revoke_allowed(const AppState& state, std::string_view token, std::string_view agent_id);

// Compares in a time that does not depend on where the two first differ.
bool tokens_equal(std::string_view presented, std::string_view stored) noexcept;

}  // namespace kelvo_desktop::bridge
