// The agent commands through the command surface: their arguments, answers and key orders, and
// the MCP client snippets.

#include "kelvo_desktop/agents/mcp_config.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "support/agent_fixture.hpp"

namespace {

using namespace kelvo_desktop;
using namespace kelvo_desktop::agent;
using desktop_test::AgentTest;

std::expected<AgentRequestResult, std::string> stand_in_run(const AgentAccessLifecycle& context,
                                                            std::string_view request_id) {
    AgentRequestResult result{std::nullopt, "", "killed", AgentExecutionStatus::Failed};
    auto table = context.agent_requests->lock();
    auto& request = (**table).at(std::string(request_id));
    if (request.status != AgentRequestStatus::Approved)
        return std::unexpected("request is " + std::string(request_status_text(request.status)) +
                               " (must be approved)");
    request.status = AgentRequestStatus::Finished;
    request.result = result;
    return result;
}

class AgentCmdsTest : public AgentTest {
   protected:
    void SetUp() override { install_request_runner(&stand_in_run); }
    void TearDown() override { install_request_runner(nullptr); }

    dispatch::AppContext app() const {
        dispatch::AppContext a{CommandContext{session_, events_, nullptr}};
        a.agents = agents_;
        a.agent_requests = requests_;
        a.trusted_agents = trusted_;
        return a;
    }
    std::expected<std::string, std::string> invoke(std::string_view name,
                                                   const nlohmann::json& args = nlohmann::json::object()) {
        return dispatch::invoke_command(app(), "main", name, std::string_view(args.dump()));
    }
};

TEST_F(AgentCmdsTest, RegistrationCommands) {
    const auto id = invoke("start_agent_register_cmd", {{"agentName", " cli "}});
    ASSERT_TRUE(id) << id.error();
    const std::string register_id = nlohmann::json::parse(*id);
    EXPECT_EQ(events_->count("agent-register-request"), 1u);

    const auto approved = invoke("approve_agent_register_cmd", {{"registerId", register_id}});
    ASSERT_TRUE(approved) << approved.error();
    const auto reply = nlohmann::json::parse(*approved);
    EXPECT_TRUE(approved->starts_with(R"({"agent_id":")"));
    EXPECT_EQ(reply["agent_token"].get<std::string>().size(), 64u);
    EXPECT_EQ(read(kAgentIdFile), reply["agent_id"].get<std::string>());

    const auto listed = nlohmann::json::parse(*invoke("list_agents_cmd"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["agent_name"], "cli");
    EXPECT_EQ(nlohmann::json::parse(*invoke("read_local_agent_id_cmd")), reply["agent_id"]);

    EXPECT_EQ(*invoke("deny_agent_register_cmd", {{"registerId", register_id}}), "null");
    EXPECT_EQ(*invoke("list_agents_cmd"), "[]");
    EXPECT_EQ(invoke("start_agent_register_cmd", {{"agentName", " "}}).error(), kAgentNameRequired);
    EXPECT_TRUE(invoke("start_agent_register_cmd").error().starts_with("invalid args `agentName`"));

    const auto tail = nlohmann::json::parse(*invoke("read_agent_audit_log_cmd", {{"limit", 2}}));
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[1]["action"], "agent_register_denied");
    EXPECT_EQ(*invoke("read_agent_audit_log_cmd", {{"limit", 0}}), "[]");
    // Requested, approved, denied: the refused blank name left nothing.
    EXPECT_EQ(nlohmann::json::parse(*invoke("read_agent_audit_log_cmd")).size(), 3u);
}

TEST_F(AgentCmdsTest, RequestDecisionCommands) {
    unlock();
    const auto id =
        *context().submit_request("agent-7", "Seven", {.command = "sleep"}, "agent_request_created");
    // The execution reply: four keys in alphabetical order, a missing exit code as null.
    EXPECT_EQ(*invoke("approve_agent_request_cmd", {{"requestId", id}, {"trustAgent", true}}),
              R"({"exit_code":null,"status":"failed","stderr":"killed","stdout":""})");
    EXPECT_EQ(nlohmann::json::parse(*invoke("list_trusted_agents_cmd")),
              (nlohmann::json{{{"agent_id", "agent-7"}, {"agent_name", "agent-7"}}}));
    // The runner's refusal reaches the page unchanged.
    EXPECT_EQ(invoke("execute_approved_agent_request_cmd", {{"requestId", id}}).error(),
              "request is finished (must be approved)");

    const auto other =
        *context().submit_request("agent-8", "Eight", {.command = "ls"}, "agent_request_created");
    EXPECT_EQ(*invoke("deny_agent_request_cmd", {{"requestId", other}}), "null");
    EXPECT_EQ(invoke("approve_agent_request_cmd", {{"requestId", other}, {"trustAgent", nullptr}}).error(),
              kRequestAlreadyDenied);
    EXPECT_EQ(invoke("approve_agent_request_after_unlock_cmd", {{"requestId", other}}).error(),
              kNotAwaitingUnlock);
    EXPECT_EQ(invoke("deny_agent_request_cmd", {{"requestId", "nope"}}).error(), kRequestNotFound);
}

TEST_F(AgentCmdsTest, TrustAndRevokeCommands) {
    EXPECT_TRUE(
        invoke("set_agent_trusted_cmd", {{"agentId", "x"}}).error().starts_with("invalid args `trusted`"));
    EXPECT_EQ(invoke("set_agent_trusted_cmd", {{"agentId", "mcp-session"}, {"trusted", true}}).error(),
              kMcpTrustRefused);
    EXPECT_EQ(*invoke("set_agent_trusted_cmd", {{"agentId", "x"}, {"trusted", true}}), "null");
    EXPECT_EQ(read(kTrustedFile), R"(["x"])");
    EXPECT_EQ(*invoke("set_agent_trusted_cmd", {{"agentId", "x"}, {"trusted", false}}), "null");
    EXPECT_EQ(read(kTrustedFile), "[]");
    EXPECT_EQ(invoke("revoke_agent_cmd", {{"agentId", "x"}}).error(), "agent not found: x");
    EXPECT_EQ(*invoke("read_local_agent_id_cmd"), "null");
}

TEST_F(AgentCmdsTest, McpConfigurationBundles) {
    const std::string package = std::string(mcp_server_package());
    ASSERT_TRUE(package.starts_with("kelvovault-mcp-server@"));
    // An exact version: nothing like a range or a tag.
    EXPECT_EQ(package.find_first_not_of("abcdefghijklmnopqrstuvwxyz-@0123456789."), std::string::npos)
        << package;

    const struct {
        nlohmann::json args;
        std::string config;
        std::string path_hint;
        bool local;
    } cases[] = {
        {{{"target", "codex"}},
         "[mcp_servers.kelvo]\ncommand = \"npx\"\nargs = [\"-y\", \"" + package +
             "\"]\n\n[mcp_servers.kelvo.env]\nKELVO_MCP_HITL_TIMEOUT_MS = \"120000\"\n",
         "~/.codex/config.toml",
         false},
        {{{"target", "CoDeX"}, {"nativeAgentId", " id-1 "}},
         "[mcp_servers.kelvo]\ncommand = \"kelvo-mcp\"\nargs = []\n\n[mcp_servers.kelvo.env]\n"
         "KELVO_AGENT_ID = \" id-1 \"\nKELVO_MCP_HITL_TIMEOUT_MS = \"120000\"\n",
         "~/.codex/config.toml",
         true},
        // A hostile id cannot leave its TOML string.
        {{{"target", "codex"}, {"nativeAgentId", "a\"\nb = \"c\\\x01"}},
         "[mcp_servers.kelvo]\ncommand = \"kelvo-mcp\"\nargs = []\n\n[mcp_servers.kelvo.env]\n"
         "KELVO_AGENT_ID = \"a\\\"\\nb = \\\"c\\\\\\u0001\"\nKELVO_MCP_HITL_TIMEOUT_MS = \"120000\"\n",
         "~/.codex/config.toml",
         true},
        {{{"target", "claude"}, {"nativeAgentId", "   "}},
         "{\n  \"mcpServers\": {\n    \"kelvo\": {\n      \"args\": [\n        \"-y\",\n        \"" +
             package +
             "\"\n      ],\n      \"command\": \"npx\",\n      \"env\": {\n"
             "        \"KELVO_MCP_HITL_TIMEOUT_MS\": \"120000\"\n      }\n    }\n  }\n}",
         "~/.config/Claude/claude_desktop_config.json",
         false},
        {{{"target", "claude"}, {"nativeAgentId", "id-2"}},
         "{\n  \"mcpServers\": {\n    \"kelvo\": {\n      \"args\": [],\n      \"command\": \"kelvo-mcp\",\n"
         "      \"env\": {\n        \"KELVO_AGENT_ID\": \"id-2\",\n        \"KELVO_MCP_HITL_TIMEOUT_MS\": "
         "\"120000\"\n      }\n    }\n  }\n}",
         "~/.config/Claude/claude_desktop_config.json",
         true},
        {{{"target", " codex"}, {"nativeAgentId", nullptr}},
         "{\n  \"mcpServers\": {\n    \"kelvo\": {\n      \"args\": [\n        \"-y\",\n        \"" +
             package + "\"\n      ],\n      \"command\": \"npx\"\n    }\n  }\n}",
         "~/.cursor/mcp.json",
         false},
        {{{"target", "cursor"}, {"nativeAgentId", "id-3"}},
         "{\n  \"mcpServers\": {\n    \"kelvo\": {\n      \"args\": [],\n      \"command\": \"kelvo-mcp\",\n"
         "      \"env\": {\n        \"KELVO_AGENT_ID\": \"id-3\"\n      }\n    }\n  }\n}",
         "~/.cursor/mcp.json",
         true},
    };
    for (const auto& c : cases) {
        const auto text = invoke("generate_mcp_config_cmd", c.args);
        ASSERT_TRUE(text) << text.error();
        EXPECT_TRUE(text->starts_with(R"({"config":)")) << *text;
        EXPECT_LT(text->find("\"path_hint\""), text->find("\"install_hint\""));
        const auto bundle = nlohmann::json::parse(*text);
        EXPECT_EQ(bundle["config"], c.config) << c.args.dump();
        EXPECT_EQ(bundle["path_hint"], c.path_hint) << c.args.dump();
        EXPECT_EQ(bundle["releases_url"], releases_url());
        const std::string hint = bundle["install_hint"];
        EXPECT_EQ(
            hint.starts_with("Baixe kelvo-mcp-linux-x64 de " + std::string(releases_url()) + ", chmod +x"),
            c.local)
            << hint;
        EXPECT_EQ(hint.starts_with("Requer Node.js 18+"), !c.local) << hint;
    }
    EXPECT_TRUE(invoke("generate_mcp_config_cmd").error().starts_with("invalid args `target`"));
}

}  // namespace
