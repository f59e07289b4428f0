#include <malloc.h>

#include "kelvo_desktop/runtime/app.hpp"

int main(int argc, char** argv) {
    // Unlock, commit and sync each handle several multi-megabyte buffers (ciphertext, Base64 text,
    // plaintext). With glibc's defaults each of them is a fresh mapping that is returned to the
    // kernel right after, so every run pays thousands of page faults again; keeping them in the
    // heap makes those paths faster and steadier.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    return kelvo_desktop::runtime::run(argc, argv);
}
