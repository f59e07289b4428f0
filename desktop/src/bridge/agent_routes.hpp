#pragma once
// The bridge's agent and MCP routes. Private to the bridge.

#include <httplib.h>

#include <string_view>

#include "router.hpp"

namespace kelvo_desktop::bridge {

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

// Whether an entry's URL belongs to the registrable domain of a page origin: the autofill
// matching rule, installed by the module that implements it. Until one is installed, a listing
// filtered by an origin lists nothing rather than guess.
using OriginMatcher = bool (*)(std::string_view entry_url, std::string_view origin);
void install_mcp_origin_matcher(OriginMatcher matcher);

}  // namespace kelvo_desktop::bridge
