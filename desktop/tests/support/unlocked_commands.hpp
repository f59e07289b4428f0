/*
 * Each test calls commands by name through invoke, against a session that SetUp has unlocked from
 * a vault file. The session, event sink and secrets are shared by each context built here, so one
 * command sees what the previous one changed. TearDown locks the session and clears its cloud
 * fields before it waits for pushes to end.
 */
#pragma once
// A command test's unlocked session on a real vault file, whose debounced pushes go nowhere (nothing
// listens on the discard port), and the command surface to call.

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "session_fixture.hpp"

namespace desktop_test {

class UnlockedCommandsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        using namespace std::chrono_literals;
        // Pushes cannot reach a server here, so short delays keep the wait in TearDown brief.
        kelvo_desktop::vault_session::sync::set_sync_timings_for_testing(
            kelvo_desktop::vault_session::sync::SyncTimings{.push_debounce = 10ms, .retry_max = 20ms});
        auto g = inspect(*session_);
        install_unlocked(*g, vault_);
        // Unlike sign_in, this sets no Secret Key, authentication time or remote revision.
        g->remember_cloud_session(std::string(kEmail), "http://127.0.0.1:9", "access-token-1");
    }
    void TearDown() override {
        using namespace std::chrono_literals;
        {
            // The guard must be gone before the wait below, since a running push may need the
            // session.
            auto g = inspect(*session_);
            g->lock_vault_only();
            g->clear_cloud_fields();
        }
        EXPECT_TRUE(kelvo_desktop::vault_session::sync::wait_for_push_idle(30s));
        kelvo_desktop::vault_session::sync::set_sync_timings_for_testing(
            kelvo_desktop::vault_session::sync::SyncTimings{});
    }

    kelvo_desktop::CommandContext ctx() const {
        return kelvo_desktop::CommandContext{session_, events_, secrets_.device};
    }
    kelvo_desktop::dispatch::AppContext app() const { return {ctx()}; }
    std::expected<std::string, std::string> invoke(std::string_view name,
                                                   const nlohmann::json& args = nlohmann::json::object()) {
        // Named so that the view passed on stays valid during the call.
        const std::string text = args.dump();
        return kelvo_desktop::dispatch::invoke_command(app(), "main", name, std::string_view(text));
    }

    FakeMonotonicClock clock_;
    TempDir dir_;
    // Needs dir_ to be built first.
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    MemorySecrets secrets_{dir_.path() / "home"};
};

}  // namespace desktop_test
