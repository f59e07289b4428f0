#include "kelvo_desktop/session/auto_lock.hpp"

#include <condition_variable>
#include <mutex>

#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::auto_lock {

namespace state = vault_session::state;

bool auto_lock_tick(const std::shared_ptr<EventSink>& events, const state::SharedSession& session,
                    const AutoLockTimings& timings) {
    bool locked = false;
    {
        auto result = session->lock();
        // A poisoned session is locked all the same: a lock must never leave the
        // key and the decrypted vault in memory past the idle limit.
        state::SessionGuard guard = result ? std::move(*result) : std::move(result.error()).into_guard();
        state::SessionState& s = *guard;
        if (s.is_unlocked() && s.last_activity &&
            state::whole_seconds_between(*s.last_activity, state::monotonic_now()) >=
                timings.idle_threshold.count()) {
            s.lock_vault_only();
            s.last_activity.reset();
            locked = true;
        }
    }
    if (locked) {
        // A sync still talking to the service stops rather than finish for a locked vault.
        vault_session::sync::cancel_network_work(session);
        emit_ignoring_failure(events.get(), kEventVaultLocked);
    }
    return locked;
}

void auto_lock_loop(const std::stop_token& stop, const std::shared_ptr<EventSink>& events,
                    const state::SharedSession& session, AutoLockTimings timings) {
    std::mutex sleep_mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(sleep_mutex);
            wake.wait_for(lock, stop, timings.tick, [] { return false; });
        }
        if (stop.stop_requested()) break;
        try {
            auto_lock_tick(events, session, timings);
        } catch (...) {
            // Dropped on purpose: there is nobody to report to, and the next tick tries again.
        }
    }
}

std::jthread run_auto_lock(std::shared_ptr<EventSink> events, state::SharedSession session,
                           AutoLockTimings timings) {
    return std::jthread(auto_lock_loop, std::move(events), std::move(session), timings);
}

}  // namespace kelvo_desktop::auto_lock
