#include <gtest/gtest.h>

#include "kelvo_core/time.hpp"

namespace kelvo_core::time {
namespace {

TEST(TimeTest, WritesWholeSecondsWithoutFraction) {
    EXPECT_EQ(format_rfc3339(UtcInstant{0, 0}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace kelvo_core::time
