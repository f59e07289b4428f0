#include "kelvo_desktop/session/commands.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

void lock_handler(const RouteContext& context, httplib::Response& response) {
    // Locks like every other lock: running syncs stop, key and vault are wiped and the windows
    // hear "vault-locked". A poisoned session is wiped all the same, so the answer is still ok.
    const CommandContext commands{context.state.session,
                                  context.state.app_handle ? context.state.app_handle->events : nullptr,
                                  nullptr};
    (void)lock_vault(commands);
    send_json(response, 200, R"({"ok":true})");
}

}  // namespace kelvo_desktop::bridge
