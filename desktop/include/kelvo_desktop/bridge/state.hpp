#pragma once
// The shared state of a running bridge and the records its guards and routes share.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_desktop/agents/records.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/poison_mutex.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/shell/windows.hpp"

namespace kelvo_desktop::bridge {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";

// One pending pairing of a browser extension; expires 120 seconds after `created_at`.
struct PairingSession {
    std::optional<std::string> token;  // the bridge token, once the user approved
    std::string poll_secret;           // 64 lower-case hex digits
    Instant created_at{};
    bool approved = false;
    bool consumed = false;
};

inline constexpr std::chrono::seconds kPairingLifetime{120};

// A new record: a fresh poll secret, created now, not approved.
PairingSession new_pairing_session(Instant now = Clock::now());

using PairingTable = PoisonMutex<std::map<std::string, PairingSession>>;
using SharedPairingTable = std::shared_ptr<PairingTable>;

// Drops every pairing older than 120 seconds at `now` (one exactly 120 s old stays). Answers how
// many went. A poisoned table is swept all the same: it only ever loses stale records here.
std::size_t sweep_stale_pairings(PairingTable& pairings, Instant now);

// Accepted requests per rate-limit key, oldest first. The clock is replaceable for tests.
struct RateLimitState {
    std::map<std::string, std::deque<Instant>, std::less<>> buckets;
    std::function<Instant()> now = [] { return Clock::now(); };
};
using SharedRateLimit = std::shared_ptr<PoisonMutex<RateLimitState>>;

// Who passed the bearer check.
enum class BridgePrincipal { Extension, Agent };

// What the handlers need of the desktop: events to the windows, window control and the device's
// secret storage (the unlock and save routes). Any may be absent (tests, or a start-up without
// windows).
struct AppHandle {
    std::shared_ptr<EventSink> events;
    std::shared_ptr<windows::WindowControl> windows;
    std::shared_ptr<secrets::DeviceSecrets> secrets;
};

// Built once per bridge start and never changed; the tables inside change under their own locks.
struct AppState {
    vault_session::state::SharedSession session;
    std::string bridge_token;
    std::optional<AppHandle> app_handle;
    SharedPairingTable pairings;
    agent::SharedAgentTable agents;
    agent::SharedAgentRequestTable agent_requests;
    agent::SharedTrustedAgents trusted_agents;
    SharedRateLimit rate_limit;
    std::uint16_t port = 0;
};
using SharedAppState = std::shared_ptr<const AppState>;

// The handlers' error body: {"error":"<message>"}, compact.
struct ErrorResponse {
    std::string error;
};
std::string to_json_text(const ErrorResponse& response);

}  // namespace kelvo_desktop::bridge
