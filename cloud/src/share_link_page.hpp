#pragma once
// The page that opens a share link in a browser: "/share/l/<id>" with the link key after "#".
// The key never reaches the service (a browser does not send the fragment); the page claims the
// link's ciphertext from the service and decrypts it in the browser.

#include <string_view>

#include "context.hpp"

namespace kelvo_cloud {

// The page, its script and its style sheet.
void register_share_link_page(State& state);

}  // namespace kelvo_cloud
