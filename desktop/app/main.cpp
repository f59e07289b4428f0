#include <limits.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kelvo_desktop/runtime/app.hpp"

namespace {

// The web engine allocates from a heap of its own unless "Malloc" is set when the process
// starts (it is read before main runs). The program's process sets it and starts itself again,
// so that the engine's buffers (the calls from the pages and their answers, vaults among them)
// come from the C library's heap, where every freed block is wiped (wiping_heap.cpp). The
// processes the engine starts keep their own heap: the variable is gone before any of them.
void engine_heap_in_c_library(char** argv) {
    const char* set = getenv("Malloc");
    if (set == nullptr || strcmp(set, "1") != 0) {
        // By the file's own path, so that the process keeps its name.
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = '\0';
            setenv("Malloc", "1", 1);
            execv(self, argv);
        }
        // Not started again (no /proc): the engine keeps its own heap.
    }
    unsetenv("Malloc");
}

}  // namespace

int main(int argc, char** argv) {
    engine_heap_in_c_library(argv);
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
