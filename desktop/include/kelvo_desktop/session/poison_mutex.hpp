#pragma once
// A mutex around one value that remembers, for the life of the process, that a
// holder unwound by an exception. The value may then be half-changed, so every
// later locker is told: it still gets the guard (and may release it at once, or
// do what is safe on any state), but inside a failed result.

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo_desktop {

template <class T>
class PoisonMutex {
   public:
    // Exclusive access while alive. Released by destruction or `unlock`; a
    // release during unwinding that started after the lock marks the mutex poisoned.
    class Guard {
       public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              uncaught_(other.uncaught_) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
                lock_ = std::move(other.lock_);
                uncaught_ = other.uncaught_;
            }
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        bool owns_lock() const noexcept { return lock_.owns_lock(); }
        void unlock() noexcept { release(); }

       private:
        friend class PoisonMutex;
        Guard(PoisonMutex& owner, std::unique_lock<std::mutex> lock) noexcept
            : owner_(&owner), lock_(std::move(lock)), uncaught_(std::uncaught_exceptions()) {}

        void release() noexcept {
            if (!lock_.owns_lock()) return;
            if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true);
            lock_.unlock();
        }

        PoisonMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int uncaught_;
    };

    // The failed result of locking a poisoned mutex: it still holds the lock.
    class Poisoned {
       public:
        explicit Poisoned(Guard guard) noexcept : guard_(std::move(guard)) {}
        Guard& guard() noexcept { return guard_; }
        Guard into_guard() && noexcept { return std::move(guard_); }

       private:
        Guard guard_;
    };

    using LockResult = std::expected<Guard, Poisoned>;

    PoisonMutex() = default;
    explicit PoisonMutex(T value) : value_(std::move(value)) {}
    PoisonMutex(const PoisonMutex&) = delete;
    PoisonMutex& operator=(const PoisonMutex&) = delete;

    // Waits as long as necessary.
    LockResult lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        return wrap(Guard(*this, std::move(lock)));
    }

    // Absent when another thread holds the mutex.
    std::optional<LockResult> try_lock() {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return std::nullopt;
        return wrap(Guard(*this, std::move(lock)));
    }

    bool is_poisoned() const noexcept { return poisoned_.load(); }

   private:
    LockResult wrap(Guard guard) {
        if (poisoned_.load()) return std::unexpected(Poisoned(std::move(guard)));
        return guard;
    }

    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace kelvo_desktop
