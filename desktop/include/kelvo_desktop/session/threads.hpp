#pragma once
// Threads the session's operations start and do not wait for.

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace kelvo_desktop::vault_session {

// Starts `body` on a detached thread. Such a thread is part of the operation that starts it (an
// unlock's finishing half, a sync's push): one that cannot start ends the program, as running on
// without it would leave an unlock unfinished or edits silently unpushed.
template <class F>
void spawn_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

}  // namespace kelvo_desktop::vault_session
