#pragma once
// Helper threads for work that splits into independent runs, such as reading a large array of
// records. The helpers start on first use and are kept for the process, since starting a thread
// costs about as much as one helper's share of such work.

#include <cstddef>
#include <functional>

namespace kelvo_core::parallel {

// The processors this process may run on (fewer than the machine has when it is pinned);
// looked up once.
std::size_t usable_cpus() noexcept;

// Runs `work` on the calling thread and on up to `helpers` helper threads at once, and returns
// once every one of them has returned from it; `work` shares its runs out itself and must not
// throw. One caller at a time has the helpers: another meanwhile, a call from inside `work` and
// a call in a forked child (which has no helpers) run `work` on the calling thread alone.
void run_shared(std::size_t helpers, const std::function<void()>& work);

// True on a thread that is running `work` for run_shared.
bool in_shared_work() noexcept;

}  // namespace kelvo_core::parallel
