// Every block the program gives back is overwritten first: the C++ code's (operator delete) and
// that of every library in the process, the web engine's among them (free and realloc). Vault
// records, command arguments and answers, JSON values and their texts live in ordinary strings
// and containers, and the engine's buffers carry the pages' calls and answers; wiping on release
// keeps their bytes from lingering in freed heap memory after a lock, however the value was
// copied on its way. The cost is one memset of each freed block.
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

#ifndef KELVO_SANITIZED_HEAP

#include <malloc.h>
#include <string.h>

#include <cstdlib>
#include <new>

// The C library's own allocator, under the names it exports for allocators that wrap it.
extern "C" {
void* __libc_malloc(std::size_t size);  // NOLINT(bugprone-reserved-identifier)
void __libc_free(void* p);              // NOLINT(bugprone-reserved-identifier)
}

namespace {

// operator new takes its blocks from malloc (aligned ones from aligned_alloc), so the usable
// size covers every byte the block ever held.
void release(void* p) noexcept {
    if (p == nullptr) return;
    explicit_bzero(p, malloc_usable_size(p));
    __libc_free(p);
}

}  // namespace

extern "C" void free(void* p) {
    release(p);
}

// The C library's realloc would free the old block without passing through free above: a block
// that must grow is moved here, and the old one wiped.
extern "C" void* realloc(void* p, std::size_t size) {
    if (p == nullptr) return __libc_malloc(size);
    if (size == 0) {
        release(p);
        return nullptr;
    }
    const std::size_t held = malloc_usable_size(p);
    if (size <= held) return p;
    void* moved = __libc_malloc(size);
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
