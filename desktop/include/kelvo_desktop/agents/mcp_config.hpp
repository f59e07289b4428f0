#pragma once
// Configuration snippets that connect an MCP client to the MCP server program: the published
// package started by the package runner (pinned to the exact version this build was made for), or a
// locally installed server given the id of an agent the desktop approved.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_desktop::agent {

// The package and the exact version the package-runner snippets start (a build setting).
std::string_view mcp_server_package();
// The product's releases page (a build setting).
std::string_view releases_url();

struct McpConfigBundle {
    std::string config;
    std::string path_hint;
    std::string install_hint;
    std::string releases_url;
};
// {"config","path_hint","install_hint","releases_url"} in this order.
std::string to_json_text(const McpConfigBundle& bundle);

// "codex" and "claude" (compared lower-cased) have their own files; anything else is the third client.
std::string mcp_config_path_hint(std::string_view target);
// The local mode when `native_agent_id` is present and not blank, else the package runner.
McpConfigBundle bundle_for_mode(std::string_view target, const std::optional<std::string>& native_agent_id);

// A TOML basic string, quotes included.
std::string toml_string(std::string_view text);

}  // namespace kelvo_desktop::agent
