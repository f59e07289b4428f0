#pragma once
// The program as a whole: the session, the dispatch, the windows, the tray and the event loop.

#include <string_view>

#include "kelvo_desktop/runtime/options.hpp"

namespace kelvo_desktop::runtime {

// The built-in front end as the scheme handler serves it (the content security policy
// with fresh nonces on pages; an unknown path answers the main page).
ServedAsset serve_built_in_asset(std::string_view path);

// The program: builds the session, the dispatch, the runtime and runs the event loop.
// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace kelvo_desktop::runtime
