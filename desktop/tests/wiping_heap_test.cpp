// The program's allocator (linked in here as in the program): blocks of megabytes are mappings of
// their own that the C library's free, realloc and malloc_usable_size take as its own; freed, they
// are wiped and kept for the next big blocks until malloc_trim takes them out of the address space.

#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVO_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(KELVO_ASAN_RUNTIME)
#define KELVO_TEST_SANITIZED 1
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The mapping of this process that holds `p`, as "start-end"; empty when none does.
std::string mapping_of(std::uintptr_t at) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        in >> std::hex >> start >> dash >> end;
        if (at >= start && at < end) return line.substr(0, line.find(' '));
    }
    return {};
}

class WipingHeap : public ::testing::Test {
   protected:
    void SetUp() override {
#ifdef KELVO_TEST_SANITIZED
        GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
#endif
    }
};

TEST_F(WipingHeap, BigBlocksAreMappingsOfTheirOwnThatTheCLibraryMeasuresAndFrees) {
    const auto page = static_cast<std::size_t>(::getpagesize());
    for (const std::size_t size : {2 * kMiB, 2 * kMiB + 1, 7 * kMiB + 123, 64 * kMiB}) {
        SCOPED_TRACE(size);
        auto* p = static_cast<unsigned char*>(std::malloc(size));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (2 * kMiB), 0U);
        // To the next 2 MiB boundary: no stretch of the block is left to ordinary pages.
        const std::size_t usable = ::malloc_usable_size(p);
        EXPECT_GE(usable, size);
        EXPECT_LT(usable, size + 2 * kMiB);
        EXPECT_EQ(usable % (2 * kMiB), 0U);
        p[0] = 1;
        p[usable - 1] = 2;
        // The address only, kept as a number: the block is gone once freed.
        const auto at = reinterpret_cast<std::uintptr_t>(p);
        const std::string mapping = mapping_of(at);
        ASSERT_FALSE(mapping.empty());
        std::free(p);
        // Kept for the next big block until the heap is trimmed.
        ::malloc_trim(0);
        EXPECT_NE(mapping_of(at), mapping) << "the freed block is still mapped";
    }
    // Below the size, blocks come from the C library's heap as before.
    void* small = std::malloc(2 * kMiB - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(small) % page, 0U);
    std::free(small);
}

TEST_F(WipingHeap, FreedBigBlocksAreReusedWipedOnlyForSimilarSizesAndUnmappedByTrim) {
    ::malloc_trim(0);
    auto* first = static_cast<unsigned char*>(std::malloc(5 * kMiB));
    ASSERT_NE(first, nullptr);
    const std::size_t usable = ::malloc_usable_size(first);
    std::memset(first, 0x5A, usable);
    const auto at = reinterpret_cast<std::uintptr_t>(first);
    std::free(first);

    // Far smaller or larger requests do not take it.
    for (const std::size_t size : {2 * kMiB, 12 * kMiB}) {
        SCOPED_TRACE(size);
        void* other = std::malloc(size);
        ASSERT_NE(other, nullptr);
        EXPECT_NE(reinterpret_cast<std::uintptr_t>(other), at);
        std::free(other);
    }
    ::malloc_trim(0);

    // A block of about its size does, and reads as zeros (calloc included).
    first = static_cast<unsigned char*>(std::malloc(5 * kMiB));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5A, ::malloc_usable_size(first));
    const auto again_at = reinterpret_cast<std::uintptr_t>(first);
    std::free(first);
    auto* again = static_cast<unsigned char*>(std::calloc(1, 4 * kMiB + 1));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again), again_at);
    EXPECT_EQ(::malloc_usable_size(again), usable);
    bool zero = true;
    for (std::size_t i = 0; i < usable; ++i) zero = zero && again[i] == 0;
    EXPECT_TRUE(zero) << "a reused block still holds what was written before it was freed";
    std::free(again);

    const std::string mapping = mapping_of(again_at);
    ASSERT_FALSE(mapping.empty());
    ::malloc_trim(0);
    EXPECT_NE(mapping_of(again_at), mapping) << "trimming left a kept block mapped";
}

TEST_F(WipingHeap, KeptBlocksAreBoundedAndSurviveThreadsAndForks) {
    ::malloc_trim(0);
    // More freed megabytes than are kept: the rest is unmapped at once.
    std::vector<void*> blocks;
    for (int i = 0; i < 24; ++i) blocks.push_back(std::malloc(6 * kMiB));
    std::vector<std::uintptr_t> addresses;
    for (void* b : blocks) addresses.push_back(reinterpret_cast<std::uintptr_t>(b));
    for (void* b : blocks) std::free(b);
    int still_mapped = 0;
    for (const std::uintptr_t a : addresses) still_mapped += mapping_of(a).empty() ? 0 : 1;
    EXPECT_LE(still_mapped, 16);
    // The ones freed last are the ones kept.
    EXPECT_TRUE(mapping_of(addresses.front()).empty());
    EXPECT_FALSE(mapping_of(addresses.back()).empty());
    ::malloc_trim(0);

    // Kept blocks of a size nobody asks for again make room for the ones of the next work.
    blocks.clear();
    for (int i = 0; i < 20; ++i) blocks.push_back(std::malloc(2 * kMiB));
    for (void* b : blocks) std::free(b);
    void* large = std::malloc(10 * kMiB);
    const auto large_at = reinterpret_cast<std::uintptr_t>(large);
    std::free(large);
    void* again = std::malloc(10 * kMiB);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(again), large_at);
    std::free(again);

    // Threads taking and freeing big blocks at once.
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (std::size_t i = 0; i < 200; ++i) {
                auto* p = static_cast<unsigned char*>(std::malloc((3 + (i + t) % 4) * kMiB));
                if (p == nullptr) std::abort();
                if (p[kMiB] != 0) std::abort();  // wiped before it was kept
                p[kMiB] = 1;
                std::free(p);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    // A block larger than the ones a save makes (the key derivation's memory) is not kept.
    void* huge = std::malloc(48 * kMiB);
    ASSERT_NE(huge, nullptr);
    const auto huge_at = reinterpret_cast<std::uintptr_t>(huge);
    std::free(huge);
    EXPECT_TRUE(mapping_of(huge_at).empty()) << "a block of 48 MiB was kept";

    // A child forked while blocks are kept can still take and free them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* p = std::malloc(4 * kMiB);
        std::free(p);
        ::_exit(p != nullptr ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ::malloc_trim(0);
}

TEST_F(WipingHeap, CallocOfABigBlockIsZeroAndAnOverflowingCountIsRefused) {
    auto* p = static_cast<unsigned char*>(std::calloc(3, kMiB + 7));
    ASSERT_NE(p, nullptr);
    bool zero = true;
    for (std::size_t i = 0; i < 3 * (kMiB + 7); ++i) zero = zero && p[i] == 0;
    EXPECT_TRUE(zero);
    std::free(p);

    errno = 0;
    const volatile std::size_t count = SIZE_MAX / 2;  // kept from the compiler's own check
    EXPECT_EQ(std::calloc(count, 4), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST_F(WipingHeap, ReallocKeepsTheContentsAcrossTheBoundaryAndTheCLibraryResizesBigBlocks) {
    auto* p = static_cast<unsigned char*>(std::malloc(1000));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < 1000; ++i) p[i] = static_cast<unsigned char>(i * 7);
    // Small to big, big to bigger, then smaller (kept in place).
    for (const std::size_t size : {3 * kMiB, 9 * kMiB, 4 * kMiB}) {
        SCOPED_TRACE(size);
        const auto was = reinterpret_cast<std::uintptr_t>(p);
        auto* q = static_cast<unsigned char*>(std::realloc(p, size));
        ASSERT_NE(q, nullptr);
        if (size == 4 * kMiB) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(q), was);
        }
        p = q;
        bool kept = true;
        for (std::size_t i = 0; i < 1000; ++i) kept = kept && p[i] == static_cast<unsigned char>(i * 7);
        EXPECT_TRUE(kept);
        p[size - 1] = 9;
    }
    // reallocarray resizes inside the C library, with its own realloc of a mapped block.
    auto* r = static_cast<unsigned char*>(::reallocarray(p, 20, kMiB));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[999], static_cast<unsigned char>(999 * 7));
    EXPECT_GE(::malloc_usable_size(r), 20 * kMiB);
    r[20 * kMiB - 1] = 1;
    std::free(r);
}

TEST_F(WipingHeap, ContainersOfMegabytesGoThroughOperatorNew) {
    std::vector<char> bytes(8 * kMiB, 'x');
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % (2 * kMiB), 0U);
    std::string text(5 * kMiB, 'y');
    text += "end";
    EXPECT_EQ(text.substr(text.size() - 4), "yend");
}

}  // namespace
