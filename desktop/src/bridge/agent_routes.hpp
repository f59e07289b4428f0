#pragma once
// The bridge's agent and MCP routes. Private to the bridge.

#include <string_view>

namespace kelvo_desktop::bridge {

// Whether an entry's URL belongs to the registrable domain of a page origin: the autofill
// matching rule, installed by the module that implements it. Until one is installed, a listing
// filtered by an origin lists nothing rather than guess.
using OriginMatcher = bool (*)(std::string_view entry_url, std::string_view origin);
void install_mcp_origin_matcher(OriginMatcher matcher);

}  // namespace kelvo_desktop::bridge
