// The program's allocator (linked in here as in the program): blocks of megabytes are mappings of
// their own that the C library's free, realloc and malloc_usable_size take as its own, and that
// are gone from the address space once freed.

#include <errno.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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
        EXPECT_NE(mapping_of(at), mapping) << "the freed block is still mapped";
    }
    // Below the size, blocks come from the C library's heap as before.
    void* small = std::malloc(2 * kMiB - 1);
    ASSERT_NE(small, nullptr);
    EXPECT_NE(reinterpret_cast<std::uintptr_t>(small) % page, 0U);
    std::free(small);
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
