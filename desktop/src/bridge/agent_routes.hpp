#pragma once
// The bridge's agent and MCP routes. Private to the bridge.

#include <string_view>

namespace kelvo_desktop::bridge {}  // namespace kelvo_desktop::bridge
