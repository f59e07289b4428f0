#include "kelvo_core/parallel.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace kelvo_core::parallel {
namespace {

// More helpers than this gain little on the work they get: it is bound by memory, not by the
// processor.
constexpr std::size_t kMaxThreads = 8;

thread_local bool t_in_shared_work = false;

class Pool {
   public:
    static Pool& instance() {
        static Pool* const pool = new Pool();  // never destroyed: helpers may still be waiting
        return *pool;
    }

    void run(std::size_t helpers, const std::function<void()>& work) {
        // A flag, not a mutex: a nested call comes from a thread that already holds it.
        bool idle = false;
        if (t_in_shared_work || ::getpid() != pid_ || !busy_.compare_exchange_strong(idle, true)) {
            run_here(work);
            return;
        }
        {
            std::lock_guard lock(m_);
            try {
                while (threads_.size() < helpers) threads_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): see below
                // Fewer helpers: the work is shared among those there are.
            }
            job_ = &work;
            wanted_ = std::min(helpers, threads_.size());
            ++generation_;
        }
        wake_.notify_all();
        run_here(work);
        std::unique_lock lock(m_);
        wanted_ = 0;  // a helper waking only now stays out
        idle_.wait(lock, [this] { return active_ == 0; });
        job_ = nullptr;
        busy_ = false;
    }

   private:
    Pool() : pid_(::getpid()) {}

    static void run_here(const std::function<void()>& work) {
        struct Inside {
            bool outer = t_in_shared_work;
            Inside() { t_in_shared_work = true; }
            ~Inside() { t_in_shared_work = outer; }
        } inside;
        work();
    }

    void serve() {
        std::uint64_t seen = 0;
        std::unique_lock lock(m_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (wanted_ == 0) continue;
            --wanted_;
            ++active_;
            const std::function<void()>* job = job_;
            lock.unlock();
            run_here(*job);
            lock.lock();
            if (--active_ == 0) idle_.notify_all();
        }
    }

    const pid_t pid_;
    std::atomic<bool> busy_{false};
    std::mutex m_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::thread> threads_;
    const std::function<void()>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t wanted_ = 0;
    std::size_t active_ = 0;
};

std::size_t lookup_cpus() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return std::max(1U, std::thread::hardware_concurrency());
}

}  // namespace

std::size_t usable_cpus() noexcept {
    static const std::size_t cpus = lookup_cpus();
    return cpus;
}

void run_shared(std::size_t helpers, const std::function<void()>& work) {
    Pool::instance().run(std::min(helpers, kMaxThreads - 1), work);
}

bool in_shared_work() noexcept {
    return t_in_shared_work;
}

}  // namespace kelvo_core::parallel
