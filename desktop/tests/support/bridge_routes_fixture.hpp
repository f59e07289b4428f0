/*
 * Runs a real bridge server on a background thread and gives tests an HTTP client for it. SetUp
 * fills the server's tables with the shared session, the recorders and one approved agent, then
 * starts listening on a port the system picks. The session starts out neither signed in nor
 * unlocked, so a test calls unlock_session or sign_in_locked before its requests when it needs
 * that state. TearDown stops the server before it touches the session, and waits for background
 * pushes before it restores the sync timings.
 */
#pragma once
// The bridge serving on loopback for route tests: an unlocked-or-locked session on a real vault
// file, recorded events and window requests, an approved agent, and an HTTP client that speaks
// to it as the extension or an agent would.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "kelvo_desktop/bridge/server.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "session_fixture.hpp"

namespace desktop_test {

// Window requests, counted.
class RecordingWindows final : public kelvo_desktop::windows::WindowControl {
   public:
    void present_main_window() noexcept override { ++main; }
    void present_unlock_window() noexcept override { ++unlock; }
    void hide_unlock_window() noexcept override {}
    // Atomic because requests are handled on the server's threads while the test thread reads the
    // counts.
    std::atomic<int> main{0};
    std::atomic<int> unlock{0};
};

class BridgeRoutesFixture : public ::testing::Test {
   protected:
    static constexpr std::string_view kBridgeToken = "route-test-bridge-token-AAAAAAAAAAAAAAAAAAA=";
    // The same value goes into the agent's record in SetUp; passing it to get or post sends the
    // request as that agent instead of the extension.
    static constexpr std::string_view kAgentToken = "approved-agent-token";

    void SetUp() override {
        using namespace std::chrono_literals;
        namespace sync = kelvo_desktop::vault_session::sync;
        // Shortens the push delays to milliseconds so that tests don't sit through them. The
        // setting lives outside the fixture, which is why TearDown has to put the defaults back.
        sync::set_sync_timings_for_testing(sync::SyncTimings{.push_debounce = 10ms, .retry_max = 20ms});
        namespace bridge = kelvo_desktop::bridge;
        auto agents = std::make_shared<kelvo_desktop::agent::AgentTable>();
        {
            kelvo_desktop::agent::AgentRecord agent;
            agent.agent_id = "agent-1";
            agent.agent_name = "Test agent";
            agent.agent_token = std::string(kAgentToken);
            agent.status = kelvo_desktop::agent::AgentRecordStatus::Approved;
            (**agents->lock())["agent-1"] = agent;
        }
        bridge::BridgeTables tables{session_,
                                    bridge::AppHandle{events_, windows_, secrets_.device},
                                    std::make_shared<bridge::PairingTable>(),
                                    agents,
                                    std::make_shared<kelvo_desktop::agent::AgentRequestTable>(),
                                    std::make_shared<kelvo_desktop::agent::TrustedAgents>()};
        auto server = bridge::BridgeServer::bind(std::move(tables), std::string(kBridgeToken), 0);
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // listen blocks until stop is called, so it gets a thread of its own.
        thread_ = std::thread([this] { server_->listen(); });
    }

    void TearDown() override {
        using namespace std::chrono_literals;
        namespace sync = kelvo_desktop::vault_session::sync;
        // stop makes listen return, so it has to come before join, which would otherwise wait
        // forever.
        server_->stop();
        thread_.join();
        {
            // The block ends this access to the session before the wait below, during which a push
            // may still be finishing.
            auto g = inspect(*session_);
            g->lock_vault_only();
            g->clear_cloud_fields();
        }
        EXPECT_TRUE(sync::wait_for_push_idle(30s));
        sync::set_sync_timings_for_testing(sync::SyncTimings{});
    }

    // Signed in (to a service nobody answers on) with the vault open.
    void unlock_session() {
        auto g = inspect(*session_);
        install_unlocked(*g, vault_);
        g->remember_cloud_session(std::string(kEmail), "http://127.0.0.1:9", "access-token-1");
        g->secret_key = kelvo_core::secret::SecretString(kSecretKey);
    }
    // Leaves the vault path, cloud session and secret key in place but the vault closed, as after
    // a lock.
    void sign_in_locked() {
        auto g = inspect(*session_);
        g->vault_path = vault_.path;
        g->remember_cloud_session(std::string(kEmail), "http://127.0.0.1:9", "access-token-1");
        g->secret_key = kelvo_core::secret::SecretString(kSecretKey);
    }

    // Each call makes a new client, so requests share no connection; a reply may take up to 30
    // seconds.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", server_->port());
        c.set_read_timeout(30, 0);
        return c;
    }
    static httplib::Headers bearer(std::string_view token) {
        return {{"Authorization", "Bearer " + std::string(token)}};
    }
    httplib::Result get(const std::string& target, std::string_view token = kBridgeToken) const {
        return client().Get(target, bearer(token));
    }
    httplib::Result post(const std::string& target, const std::string& body,
                         const std::string& content_type = "application/json",
                         std::string_view token = kBridgeToken) const {
        // An empty content type sends no Content-Type header.
        return client().Post(target, bearer(token), body, content_type);
    }

    FakeMonotonicClock clock_;
    // Declared before vault_ and secrets_, whose initializers use its path, and therefore also
    // destroyed after them.
    TempDir dir_;
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
    MemorySecrets secrets_{dir_.path() / "home"};
    std::unique_ptr<kelvo_desktop::bridge::BridgeServer> server_;
    std::thread thread_;
};

}  // namespace desktop_test
