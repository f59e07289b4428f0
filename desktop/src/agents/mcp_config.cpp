/*
 * Builds the configuration block with which an MCP client starts the kelvo server, plus the hints
 * shown beside it. bundle_for_mode makes two independent choices: the target picks TOML ("codex")
 * or JSON (everything else), and a non-blank agent id picks the local program over npx. Only the
 * TOML branch needs toml_string, because the JSON branch leaves escaping to nlohmann. to_json_text
 * then turns a finished bundle into a one-line JSON object.
 */
#include "kelvo_desktop/agents/mcp_config.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "kelvo_core/text.hpp"

#ifndef KELVO_MCP_SERVER_VERSION
#error "KELVO_MCP_SERVER_VERSION is a build setting"
#endif
#ifndef KELVO_RELEASES_URL
#error "KELVO_RELEASES_URL is a build setting"
#endif

namespace kelvo_desktop::agent {

namespace {

constexpr std::string_view kPackageName = "kelvovault-mcp-server";
constexpr std::string_view kLocalProgram = "kelvo-mcp";
// Kept as text because environment values are strings in both formats, so it is written with
// quotes in TOML and as a string in JSON.
constexpr std::string_view kHitlTimeoutMs = "120000";
constexpr std::string_view kRunnerHint =
    "Requer Node.js 18+ (npx incluso). Autorize este dispositivo uma vez, cole o bloco no config MCP do "
    "cliente e reinicie. O token fica protegido no dispositivo; cada uso de credencial ainda exige aprovacao "
    "no desktop.";

// No character outside ASCII lower-cases to a letter of "codex" or "claude", so ASCII lower
// case decides these comparisons exactly as Unicode lower case would.
std::string lowered(std::string_view text) {
    return kelvo_core::text::ascii_lowercase(text);
}

}  // namespace

std::string_view mcp_server_package() {
    // Built once, on the first call. The returned view points into this static string, so it stays
    // valid after the call.
    static const std::string package = std::string(kPackageName) + "@" + KELVO_MCP_SERVER_VERSION;
    return package;
}

std::string_view releases_url() {
    return KELVO_RELEASES_URL;
}

// Returns a quoted TOML basic string: a"b becomes "a\"b". Bytes from 0x80 up pass through
// unchanged, so UTF-8 text keeps its form.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Without the unsigned type, a UTF-8 byte could be negative and be caught by the c < 0x20
        // test below.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
                    out += escaped;
                } else {
                    out.push_back(ch);
                }
        }
    }
    out += "\"";
    return out;
}

std::string mcp_config_path_hint(std::string_view target) {
    // Letter case does not matter, and any name other than these two gets the Cursor path.
    const std::string t = lowered(target);
    if (t == "claude") return "~/.config/Claude/claude_desktop_config.json";
    if (t == "codex") return "~/.codex/config.toml";
    return "~/.cursor/mcp.json";
}

McpConfigBundle bundle_for_mode(std::string_view target, const std::optional<std::string>& native_agent_id) {
    // A missing id and one of only whitespace both lead to the npx form. Trimming serves this test
    // only; the id itself is written out as given.
    const bool local =
        native_agent_id && !kelvo_core::text::trim_unicode_whitespace(*native_agent_id).empty();
    const std::string t = lowered(target);
    McpConfigBundle bundle;
    if (t == "codex") {
        bundle.config = "[mcp_servers.kelvo]\n";
        if (local) {
            bundle.config += "command = \"" + std::string(kLocalProgram) + "\"\nargs = []\n";
        } else {
            bundle.config +=
                "command = \"npx\"\nargs = [\"-y\", " + toml_string(mcp_server_package()) + "]\n";
        }
        // In TOML a key belongs to the last table header above it, so command and args must be
        // written before this line.
        bundle.config += "\n[mcp_servers.kelvo.env]\n";
        if (local) bundle.config += "KELVO_AGENT_ID = " + toml_string(*native_agent_id) + "\n";
        bundle.config += "KELVO_MCP_HITL_TIMEOUT_MS = \"" + std::string(kHitlTimeoutMs) + "\"\n";
    } else {
        nlohmann::json server = nlohmann::json::object();
        nlohmann::json env = nlohmann::json::object();
        if (local) {
            server["args"] = nlohmann::json::array();
            server["command"] = kLocalProgram;
            env["KELVO_AGENT_ID"] = *native_agent_id;
        } else {
            server["args"] = {"-y", std::string(mcp_server_package())};
            server["command"] = "npx";
        }
        // For other JSON targets the timeout is left out, so without a local id env stays empty
        // and the next line drops the key altogether.
        if (t == "claude") env["KELVO_MCP_HITL_TIMEOUT_MS"] = kHitlTimeoutMs;
        if (!env.empty()) server["env"] = std::move(env);
        nlohmann::json config = {{"mcpServers", {{"kelvo", std::move(server)}}}};
        // Invalid UTF-8, for instance in the agent id, is replaced instead of making dump throw.
        bundle.config = config.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    bundle.path_hint = mcp_config_path_hint(target);
    bundle.install_hint =
        local ? "Baixe kelvo-mcp-linux-x64 de " + std::string(releases_url()) +
                    ", chmod +x, mova para ~/.local/bin/ (ou /usr/local/bin) e garanta que esta "
                    "no PATH."
              : std::string(kRunnerHint);
    bundle.releases_url = std::string(releases_url());
    return bundle;
}

std::string to_json_text(const McpConfigBundle& bundle) {
    const auto str = [](std::string_view text) {
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // Joined by hand, so the keys keep this order; a default nlohmann object would sort them by
    // name.
    return R"({"config":)" + str(bundle.config) + R"(,"path_hint":)" + str(bundle.path_hint) +
           R"(,"install_hint":)" + str(bundle.install_hint) + R"(,"releases_url":)" +
           str(bundle.releases_url) + "}";
}

}  // namespace kelvo_desktop::agent
