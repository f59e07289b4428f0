#pragma once
// The bridge server: an HTTP/1.1 service on 127.0.0.1 for the browser extension and local agents.
// Every request passes the host guard, then the bearer guard, then its route.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "kelvo_desktop/bridge/state.hpp"

namespace kelvo_desktop::bridge {

// The shared tables start-up creates and registers for the front-end commands; the bridge uses
// the same instances.
struct BridgeTables {
    vault_session::state::SharedSession session;
    std::optional<AppHandle> app_handle;
    SharedPairingTable pairings;
    agent::SharedAgentTable agents;
    agent::SharedAgentRequestTable agent_requests;
    agent::SharedTrustedAgents trusted_agents;
};

// Limits of one connection.
inline constexpr std::size_t kMaxBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 100;
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

class BridgeServer {
   public:
    // Binds 127.0.0.1:`port` (0: any free port) and builds the state with `token` and the bound
    // port. The listening socket is close-on-exec and never shares its port (no SO_REUSEPORT).
    static std::expected<std::unique_ptr<BridgeServer>, std::string> bind(BridgeTables tables,
                                                                          std::string token,
                                                                          std::uint16_t port);
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Serves until `stop`; false when serving ended with an error.
    bool listen();
    void stop();
    bool is_running() const;
    std::uint16_t port() const;
    const SharedAppState& state() const;

    struct Impl;

   private:
    explicit BridgeServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Starts the bridge on its own detached thread and returns at once: the token, the port, the
// stale-pairing sweeper, then 127.0.0.1 served for the rest of the process. Failures are one
// "bridge: " line on standard error and leave the program without a bridge.
void start_bridge(vault_session::state::SharedSession session, std::optional<AppHandle> app_handle,
                  SharedPairingTable pairings, agent::SharedAgentTable agents,
                  agent::SharedAgentRequestTable agent_requests, agent::SharedTrustedAgents trusted_agents);

}  // namespace kelvo_desktop::bridge
