#pragma once
// The bridge's route table and what its handlers share. Private to the bridge.

#include <httplib.h>

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_desktop/bridge/guards.hpp"
#include "kelvo_desktop/bridge/state.hpp"

namespace kelvo_desktop::bridge {

struct RouteContext {
    const AppState& state;
    const httplib::Request& request;
    const HeaderList& headers;
    std::optional<BridgePrincipal> principal;
    std::map<std::string, std::string, std::less<>> params;  // the ":name" segments
};

using RouteHandler = void (*)(const RouteContext& context, httplib::Response& response);

struct Route {
    std::string_view method;   // "GET" or "POST"; a GET route answers HEAD too
    std::string_view pattern;  // segments written ":name" match one non-empty segment
    RouteHandler handler;      // null: not served yet, answered as an unknown path
};

std::span<const Route> route_table();

// The request target's path as received: not decoded, without query or fragment, "/" when empty.
std::string raw_request_path(std::string_view target);

struct RouteLookup {
    const Route* route = nullptr;  // set when path and method both match
    std::string allow;             // when only the path matched: the methods it answers
    std::map<std::string, std::string, std::less<>> params;
};
RouteLookup find_route(std::string_view method, std::string_view path);

// Percent-decoding of a path segment; nothing when the result is not UTF-8 text.
std::optional<std::string> percent_decoded(std::string_view raw);

// Answers with a compact JSON body.
void send_json(httplib::Response& response, int status, std::string_view body);
// Answers with {"error":"<message>"}.
void send_error(httplib::Response& response, int status, std::string_view message);

// Answers with a plain-text body, as the server's own refusals do.
void send_plain_text(httplib::Response& response, int status, std::string_view body);

// Handlers.
void status_handler(const RouteContext& context, httplib::Response& response);
void unlock_handler(const RouteContext& context, httplib::Response& response);
void lock_handler(const RouteContext& context, httplib::Response& response);
void save_handler(const RouteContext& context, httplib::Response& response);
void entries_handler(const RouteContext& context, httplib::Response& response);
void generate_password_handler(const RouteContext& context, httplib::Response& response);
void register_extension_handler(const RouteContext& context, httplib::Response& response);
void extension_focus_handler(const RouteContext& context, httplib::Response& response);
void pairing_start_handler(const RouteContext& context, httplib::Response& response);
void pairing_status_handler(const RouteContext& context, httplib::Response& response);
// Agents and the MCP server program (agent_routes.cpp).
void agent_register_handler(const RouteContext& context, httplib::Response& response);
void agent_register_status_handler(const RouteContext& context, httplib::Response& response);
void agent_request_handler(const RouteContext& context, httplib::Response& response);
void agent_request_status_handler(const RouteContext& context, httplib::Response& response);
void agent_list_handler(const RouteContext& context, httplib::Response& response);
void agent_revoke_handler(const RouteContext& context, httplib::Response& response);
void mcp_request_handler(const RouteContext& context, httplib::Response& response);
void mcp_request_status_handler(const RouteContext& context, httplib::Response& response);
void mcp_entries_handler(const RouteContext& context, httplib::Response& response);
void mcp_generate_password_handler(const RouteContext& context, httplib::Response& response);

}  // namespace kelvo_desktop::bridge
