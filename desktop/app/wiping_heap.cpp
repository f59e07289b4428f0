// Every block the program's C++ code gives back is overwritten first. Vault records, command
// arguments and answers, JSON values and their texts live in ordinary strings and containers;
// wiping on release keeps their bytes from lingering in freed heap memory after a lock, however
// the value was copied on its way. The cost is one memset of each freed block.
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

namespace {

// operator new takes its blocks from malloc (aligned ones from aligned_alloc), so the usable
// size covers every byte the block ever held.
void release(void* p) noexcept {
    if (p == nullptr) return;
    explicit_bzero(p, malloc_usable_size(p));
    std::free(p);
}

}  // namespace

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
