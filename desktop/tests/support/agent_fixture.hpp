#pragma once
// What the agent tests share: a private configuration directory (XDG_CONFIG_HOME), the files the
// agent component keeps there, a fake monotonic clock for the approval window, and a session that
// can be unlocked on a small vault held in memory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/agents/access.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "scoped_env.hpp"
#include "session_fixture.hpp"
#include "temp_dir.hpp"

namespace desktop_test {

class AgentTest : public ::testing::Test {
   protected:
    std::filesystem::path config() const { return home_.path() / "kelvovault"; }
    std::filesystem::path file(std::string_view name) const { return config() / name; }
    std::string read(std::string_view name) const { return read_file(file(name)); }
    bool exists(std::string_view name) const { return std::filesystem::exists(file(name)); }
    unsigned mode(std::string_view name) const {
        struct stat st{};
        if (::stat(file(name).c_str(), &st) != 0) return 0;
        return st.st_mode & 0777u;
    }
    // The audit log's records, oldest first.
    std::vector<nlohmann::json> audit() const { return kelvo_desktop::agent::read_audit_log_tail(100000); }
    std::vector<std::string> audit_actions() const {
        std::vector<std::string> out;
        for (const auto& r : audit()) out.push_back(r.value("action", ""));
        return out;
    }

    kelvo_desktop::agent::AgentRequest request(const std::string& id) const {
        auto table = requests_->lock();
        return (**table).at(id);
    }

    // Unlocks the session on a vault with `entries` (no vault file: nothing here saves).
    void unlock(std::vector<kelvo_core::models::VaultEntry> entries = {}) {
        auto g = inspect(*session_);
        g->account_key = kelvo_core::secret::SecretBytes(32);
        kelvo_core::models::Vault vault;
        vault.entries = std::move(entries);
        g->set_vault(std::move(vault));
    }
    void lock() {
        auto g = inspect(*session_);
        g->lock_vault_only();
    }

    // Everything shared, as the bridge sees it, with windows and events recorded.
    kelvo_desktop::agent::AgentAccessLifecycle context() const {
        kelvo_desktop::agent::AgentAccessLifecycle c;
        c.session = session_;
        c.agents = agents_;
        c.agent_requests = requests_;
        c.trusted_agents = trusted_;
        c.app_handle = kelvo_desktop::agent::AgentAppHandle{events_, nullptr};
        return c;
    }

    TempDir home_{"kelvo-agents"};
    ScopedEnv xdg_{"XDG_CONFIG_HOME", home_.path().c_str()};
    FakeMonotonicClock clock_;
    state::SharedSession session_ = state::make_shared_session();
    kelvo_desktop::agent::SharedAgentTable agents_ = std::make_shared<kelvo_desktop::agent::AgentTable>();
    kelvo_desktop::agent::SharedAgentRequestTable requests_ =
        std::make_shared<kelvo_desktop::agent::AgentRequestTable>();
    kelvo_desktop::agent::SharedTrustedAgents trusted_ =
        std::make_shared<kelvo_desktop::agent::TrustedAgents>();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
};

}  // namespace desktop_test
