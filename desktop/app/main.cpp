#include <malloc.h>

#include "kelvo_desktop/runtime/app.hpp"

int main(int argc, char** argv) {
    // Unlock, commit and sync each handle several multi-megabyte buffers (ciphertext, Base64 text,
    // plaintext). With glibc's defaults each of them is a fresh mapping that is returned to the
    // kernel right after, so every run pays thousands of page faults again; keeping them in the
    // heap makes those paths faster and steadier.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    // One arena for every thread: the runtime gives the freed heap back after a lock
    // (malloc_trim), and the C library trims the free end of only the main arena that way; the
    // end of a thread's own arena would stay with the process, as large as the vault was.
    mallopt(M_ARENA_MAX, 1);
    return kelvo_desktop::runtime::run(argc, argv);
}
