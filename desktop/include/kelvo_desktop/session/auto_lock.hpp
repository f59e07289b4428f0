#pragma once
// Locks an unlocked vault after an hour without recorded user activity.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::auto_lock {

struct AutoLockTimings {
    std::chrono::milliseconds tick{std::chrono::seconds(30)};
    std::chrono::seconds idle_threshold{3600};
};

// One check: locks when unlocked and the last activity is at least the
// threshold (in whole seconds) old, then emits "vault-locked" after releasing
// the session lock. Returns whether it locked.
bool auto_lock_tick(const std::shared_ptr<EventSink>& events,
                    const vault_session::state::SharedSession& session, const AutoLockTimings& timings = {});

// The watcher thread's loop: sleep a tick, check, until `stop` is requested.
void auto_lock_loop(const std::stop_token& stop, const std::shared_ptr<EventSink>& events,
                    const vault_session::state::SharedSession& session, AutoLockTimings timings);

// Starts the watcher and returns at once. The thread runs for the life of the
// process; the returned handle lets tests stop it (destroying it stops and joins).
[[nodiscard]] std::jthread run_auto_lock(std::shared_ptr<EventSink> events,
                                         vault_session::state::SharedSession session,
                                         AutoLockTimings timings = {});

}  // namespace kelvo_desktop::auto_lock
