// Every block the program gives back is overwritten first: the C++ code's (operator delete) and
// that of every library in the process, the web engine's among them (free and realloc). Vault
// records, command arguments and answers, JSON values and their texts live in ordinary strings
// and containers, and the engine's buffers carry the pages' calls and answers; wiping on release
// keeps their bytes from lingering in freed heap memory after a lock, however the value was
// copied on its way. The cost is one memset of each freed block.
//
// Blocks of several megabytes (the Argon2id memory, the vault file, its ciphertext and
// plaintext, the pages' answers) get mappings of their own that the kernel may back with 2 MiB
// pages. The heap gives its freed pages back after a lock, so the next unlock touches all of
// that memory afresh; page by page, on a virtual machine, that is tens of thousands of faults
// (over 10 µs each) for one unlock of a large vault. A save or a sync makes and drops the same
// few such buffers each time: freed ones are kept, already wiped, for the next (see Spares), until
// malloc_trim, which the program calls after a lock and once it has been quiet for a while.
//
// Sanitizer builds keep the sanitizer's own operators, which track every block themselves.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_SANITIZED_HEAP 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVO_SANITIZED_HEAP 1
#endif
// A test program of a sanitizer build: its own code is built without the checks, but the
// sanitizer's runtime and its allocator are linked in all the same.
#if defined(KELVO_ASAN_RUNTIME)
#define KELVO_SANITIZED_HEAP 1
#endif

#ifndef KELVO_SANITIZED_HEAP

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

// The C library's own allocator, under the names it exports for allocators that wrap it.
extern "C" {
void* __libc_malloc(std::size_t size);                     // NOLINT(bugprone-reserved-identifier)
void* __libc_calloc(std::size_t count, std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void __libc_free(void* p);                                 // NOLINT(bugprone-reserved-identifier)
}

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kBigBlock = std::size_t{2} << 20;
constexpr std::size_t kMmapped = 2;  // the C library's flag of a block it mapped itself

std::uintptr_t round_up(std::uintptr_t n, std::uintptr_t unit) {
    return (n + unit - 1) & ~(unit - 1);
}

// A mapping laid out as the C library lays out a block it maps itself (its two header words just
// before the block: the distance from the mapping's start, and the size with the "mapped" flag),
// so that its free, realloc and malloc_usable_size treat the block as one of its own, whoever
// frees it. The block starts on a 2 MiB boundary and runs to the next one, all of it offered to
// the kernel for large pages: a tail of ordinary pages would cost a fault for each of them again.
// Null when no mapping could be made.
void* map_big_block(std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(::getpagesize());
    if (size > SIZE_MAX / 2) return nullptr;
    const std::uintptr_t body = round_up(size, kHugePage);
    const std::uintptr_t total = page + body;
    const std::uintptr_t span = total + kHugePage;
    void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t mem = round_up(start + page, kHugePage);
    const std::uintptr_t block = mem - page;
    if (block > start) ::munmap(mapped, block - start);
    if (start + span > block + total)
        ::munmap(reinterpret_cast<void*>(block + total), start + span - block - total);
    (void)::madvise(reinterpret_cast<void*>(mem), body, MADV_HUGEPAGE);
    auto* header = reinterpret_cast<std::size_t*>(mem - 2 * sizeof(std::size_t));
    header[0] = page - 2 * sizeof(std::size_t);
    header[1] = (total - header[0]) | kMmapped;
    return reinterpret_cast<void*>(mem);
}

// Whether the C library reads this layout as it writes its own: checked once, on a real block,
// before any other block is made this way. Otherwise every block comes from the C library.
bool big_blocks_usable() {
    static std::atomic<int> state{0};  // 0: not checked, 1: usable, 2: not usable
    int now = state.load(std::memory_order_acquire);
    if (now != 0) return now == 1;
    bool ok = false;
    if (void* probe = map_big_block(kBigBlock + 1)) {
        const auto page = static_cast<std::size_t>(::getpagesize());
        const std::size_t body = round_up(kBigBlock + 1, kHugePage);
        ok = ::malloc_usable_size(probe) == body;
        if (ok) {
            __libc_free(probe);
        } else {
            ::munmap(static_cast<char*>(probe) - page, page + body);
        }
    }
    state.store(ok ? 1 : 2, std::memory_order_release);
    return ok;
}

// Freed big blocks of up to kLargestKept bytes kept for reuse, at most kSlots of them and kBytes
// in all; the ones kept longest make room for newer ones. Every one was wiped when it was freed, so a kept
// block reads as zeros, as a fresh mapping does.
class Spares {
   public:
    // A kept block of at least `size` bytes and not much larger, or null.
    void* take(std::size_t size) noexcept {
        const std::uintptr_t need = round_up(size, kHugePage);
        Guard guard(lock_);
        std::size_t best = kSlots;
        for (std::size_t i = 0; i < kSlots; ++i) {
            const Slot& slot = slots_[i];
            if (slot.block == nullptr || slot.body < need || slot.body > 2 * need) continue;
            if (best == kSlots || slot.body < slots_[best].body) best = i;
        }
        if (best == kSlots) return nullptr;
        void* block = slots_[best].block;
        bytes_ -= slots_[best].body;
        slots_[best] = Slot{};
        return block;
    }

    // Keeps a wiped block of `body` usable bytes, making room by unmapping the blocks kept
    // longest; false for a block too large to keep.
    bool keep(void* block, std::size_t body) noexcept {
        if (body > kLargestKept) return false;
        void* evicted[kSlots];
        std::size_t count = 0;
        {
            Guard guard(lock_);
            for (;;) {
                std::size_t free_slot = kSlots;
                std::size_t oldest = kSlots;
                for (std::size_t i = 0; i < kSlots; ++i) {
                    if (slots_[i].block == nullptr) {
                        free_slot = i;
                    } else if (oldest == kSlots || slots_[i].serial < slots_[oldest].serial) {
                        oldest = i;
                    }
                }
                if (free_slot != kSlots && bytes_ + body <= kBytes) {
                    slots_[free_slot] = Slot{block, body, ++serial_};
                    bytes_ += body;
                    break;
                }
                evicted[count++] = slots_[oldest].block;
                bytes_ -= slots_[oldest].body;
                slots_[oldest] = Slot{};
            }
        }
        for (std::size_t i = 0; i < count; ++i) __libc_free(evicted[i]);
        return true;
    }

    // Unmaps every kept block.
    void drop() noexcept {
        Slot taken[kSlots];
        {
            Guard guard(lock_);
            for (std::size_t i = 0; i < kSlots; ++i) taken[i] = std::exchange(slots_[i], Slot{});
            bytes_ = 0;
        }
        for (const Slot& slot : taken) {
            if (slot.block != nullptr) __libc_free(slot.block);
        }
    }

    // A forked child starts with the lock as the parent's threads left it.
    void before_fork() noexcept { acquire(lock_); }
    void after_fork() noexcept { lock_.clear(std::memory_order_release); }

   private:
    static constexpr std::size_t kSlots = 16;
    static constexpr std::size_t kBytes = std::size_t{128} << 20;
    // Larger blocks (the key derivation's memory) come once per unlock, not once per save.
    static constexpr std::size_t kLargestKept = std::size_t{32} << 20;
    struct Slot {
        void* block = nullptr;
        std::size_t body = 0;
        std::uint64_t serial = 0;  // the order blocks were kept in
    };
    static void acquire(std::atomic_flag& lock) noexcept {
        while (lock.test_and_set(std::memory_order_acquire)) sched_yield();
    }
    struct Guard {
        explicit Guard(std::atomic_flag& lock) noexcept : lock_(lock) { acquire(lock_); }
        ~Guard() { lock_.clear(std::memory_order_release); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        std::atomic_flag& lock_;
    };

    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
    Slot slots_[kSlots];
    std::size_t bytes_ = 0;
    std::uint64_t serial_ = 0;
};

constinit Spares g_spares;

// A block laid out by map_big_block (or resized from one by the C library, which keeps the
// layout): mapped, on a 2 MiB boundary, its usable size a whole number of 2 MiB.
bool is_big_block(void* p, std::size_t usable) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto* header = static_cast<const std::size_t*>(p) - 2;
    const auto page = static_cast<std::size_t>(::getpagesize());
    return at % kHugePage == 0 && usable % kHugePage == 0 && (header[1] & kMmapped) != 0 &&
           header[0] == page - 2 * sizeof(std::size_t);
}

void* big_block(std::size_t size) {
    if (!big_blocks_usable()) return nullptr;
    static const bool forks_handled = [] {
        return ::pthread_atfork([] { g_spares.before_fork(); }, [] { g_spares.after_fork(); },
                                [] { g_spares.after_fork(); }) == 0;
    }();
    (void)forks_handled;
    if (void* kept = g_spares.take(size)) return kept;
    return map_big_block(size);
}

// operator new takes its blocks from malloc (aligned ones from aligned_alloc), so the usable
// size covers every byte the block ever held.
void release(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t usable = malloc_usable_size(p);
    explicit_bzero(p, usable);
    if (usable >= kBigBlock && is_big_block(p, usable) && g_spares.keep(p, usable)) return;
    __libc_free(p);
}

}  // namespace

extern "C" void* malloc(std::size_t size) {
    if (size >= kBigBlock) {
        if (void* p = big_block(size)) return p;
    }
    return __libc_malloc(size);
}

// A fresh mapping reads as zeros.
extern "C" void* calloc(std::size_t count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (bytes >= kBigBlock) {
        if (void* p = big_block(bytes)) return p;
    }
    return __libc_calloc(count, size);
}

extern "C" void free(void* p) {
    release(p);
}

// Kept big blocks go back to the system with the rest of the free heap.
extern "C" int malloc_trim(std::size_t pad) {
    g_spares.drop();
    using Trim = int (*)(std::size_t);
    static const auto library_trim = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
    return library_trim != nullptr ? library_trim(pad) : 0;
}

// The C library's realloc would free the old block without passing through free above: a block
// that must grow is moved here, and the old one wiped.
extern "C" void* realloc(void* p, std::size_t size) {
    if (p == nullptr) return malloc(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(p);
    if (size <= held) return p;
    void* moved = malloc(size);
    if (moved == nullptr) return nullptr;
    memcpy(moved, p, held);
    release(p);
    return moved;
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}

#endif
