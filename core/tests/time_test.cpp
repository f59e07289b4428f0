#include "kelvo_core/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kelvo_core::time {
namespace {

constexpr std::int64_t kDay = 86400;

// Seconds since the epoch of a civil date and time of day (UTC).
std::int64_t at(std::int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    return days_from_civil(y, mo, d) * kDay + h * 3600 + mi * 60 + s;
}

TEST(TimeFormat, FractionDigitsFollowThePrecisionThatIsNeeded) {
    const std::int64_t base = at(2024, 1, 1);
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    const Case cases[] = {
        {0, "2024-01-01T00:00:00Z"},
        {500'000'000, "2024-01-01T00:00:00.500Z"},
        {1'000'000, "2024-01-01T00:00:00.001Z"},
        {999'000'000, "2024-01-01T00:00:00.999Z"},
        {123'456'000, "2024-01-01T00:00:00.123456Z"},
        {1'000, "2024-01-01T00:00:00.000001Z"},
        {123'456'789, "2024-01-01T00:00:00.123456789Z"},
        {1, "2024-01-01T00:00:00.000000001Z"},
        {100'000'010, "2024-01-01T00:00:00.100000010Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_rfc3339(UtcInstant{base, c.nanos}), c.text);
    }
}

TEST(TimeFormat, CivilDatesAcrossTheYearRange) {
    struct Case {
        UtcInstant t;
        const char* text;
    };
    const Case cases[] = {
        {{0, 0}, "1970-01-01T00:00:00Z"},
        {{-1, 0}, "1969-12-31T23:59:59Z"},
        {{-1, 999'999'999}, "1969-12-31T23:59:59.999999999Z"},
        {{at(2024, 2, 29, 13, 5, 9), 0}, "2024-02-29T13:05:09Z"},
        {{at(0, 1, 1), 0}, "0000-01-01T00:00:00Z"},
        {{at(9999, 12, 31, 23, 59, 59), 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
        // Outside the four-digit range the year carries its sign.
        {{at(10000, 1, 1), 0}, "+10000-01-01T00:00:00Z"},
        {{at(-1, 12, 31, 23, 59, 59), 0}, "-0001-12-31T23:59:59Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_rfc3339(c.t), c.text);
        std::string appended = "x";
        append_rfc3339(appended, c.t);
        EXPECT_EQ(appended, std::string("x") + c.text);
    }
}

TEST(TimeFormat, LeapSecondIsWrittenAsSecondSixty) {
    const std::int64_t last = at(2016, 12, 31, 23, 59, 59);
    EXPECT_EQ(format_rfc3339(UtcInstant{last, 1'000'000'000}), "2016-12-31T23:59:60Z");
    EXPECT_EQ(format_rfc3339(UtcInstant{last, 1'500'000'000}), "2016-12-31T23:59:60.500Z");
    EXPECT_EQ(format_rfc3339(UtcInstant{last, 1'000'000'001}), "2016-12-31T23:59:60.000000001Z");
}

TEST(TimeParse, OffsetsAreConvertedToUtc) {
    struct Case {
        const char* in;
        const char* utc;
    };
    const Case cases[] = {
        {"2024-05-01T14:00:00+02:00", "2024-05-01T12:00:00Z"},
        {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
        {"2023-12-31T23:00:00-01:30", "2024-01-01T00:30:00Z"},
        {"2024-03-01T00:00:00+00:00", "2024-03-01T00:00:00Z"},
        {"2024-03-01T00:00:00-00:00", "2024-03-01T00:00:00Z"},
        {"2024-03-01T05:45:00+05:45", "2024-03-01T00:00:00Z"},
        {"2024-01-01t00:00:00z", "2024-01-01T00:00:00Z"},
        {"2024-01-01 00:00:00Z", "2024-01-01T00:00:00Z"},
        // Fractions keep every digit up to nanoseconds and are re-written in the shortest form.
        {"2024-01-01T00:00:00.5Z", "2024-01-01T00:00:00.500Z"},
        {"2024-01-01T00:00:00.1234Z", "2024-01-01T00:00:00.123400Z"},
        {"2024-01-01T00:00:00.000000001Z", "2024-01-01T00:00:00.000000001Z"},
        {"2024-01-01T00:00:00.000000000Z", "2024-01-01T00:00:00Z"},
        {"2024-01-01T00:00:00.1234567891Z", "2024-01-01T00:00:00.123456789Z"},
        {"2024-05-01T14:00:00.250+02:00", "2024-05-01T12:00:00.250Z"},
        // Leap seconds, also when the offset moves them to 23:59:60 UTC.
        {"2016-12-31T23:59:60Z", "2016-12-31T23:59:60Z"},
        {"2016-12-31T23:59:60.250Z", "2016-12-31T23:59:60.250Z"},
        {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:60Z"},
        // The ends of the four-digit year range.
        {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
        {"0000-01-01T00:30:00-01:00", "0000-01-01T01:30:00Z"},
        {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = parse_rfc3339(c.in);
        ASSERT_TRUE(t.has_value()) << t.error();
        EXPECT_EQ(format_rfc3339(*t), c.utc);
    }
}

TEST(TimeParse, LeapSecondFollowsTheSecondBeforeIt) {
    auto leap = parse_rfc3339("2016-12-31T23:59:60Z");
    auto before = parse_rfc3339("2016-12-31T23:59:59.999Z");
    auto after = parse_rfc3339("2017-01-01T00:00:00Z");
    ASSERT_TRUE(leap && before && after);
    EXPECT_LT(*before, *leap);
    EXPECT_EQ(leap->secs, before->secs);
    EXPECT_EQ(after->secs, leap->secs + 1);
}

TEST(TimeParse, YearsOutsideTheFourDigitRangeAfterConversionAreRefused) {
    // Such a time would be written back with a signed year that no reader accepts.
    const char* cases[] = {
        "0000-01-01T00:30:00+01:00",
        "0000-01-01T00:00:00+00:01",
        "9999-12-31T23:30:00-01:00",
        "9999-12-31T23:59:59.999-00:01",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        auto t = parse_rfc3339(c);
        ASSERT_FALSE(t.has_value());
        EXPECT_EQ(t.error(), "input is out of range");
    }
}

TEST(TimeParse, MalformedTextFailsWithTheParserMessage) {
    struct Case {
        const char* in;
        const char* message;
    };
    const Case cases[] = {
        {"", "premature end of input"},
        {"2024-01-01", "premature end of input"},
        {"2024-01-01T00:00", "premature end of input"},
        {"2024-01-01T00:00:00", "premature end of input"},
        {"2024-01-01T00:00:00.", "premature end of input"},
        {"2024-01-01T00:00:00+01", "premature end of input"},
        {"2024-01-01T00:00:00.Z", "input contains invalid characters"},
        {"2024-01-01X00:00:00Z", "input contains invalid characters"},
        {"2024/01/01T00:00:00Z", "input contains invalid characters"},
        {"24-01-01T00:00:00Z", "input contains invalid characters"},
        {"+2024-01-01T00:00:00Z", "input contains invalid characters"},
        {"+10000-01-01T00:00:00Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00+0100", "input contains invalid characters"},
        {"2024-01-01T00:00:00 Z", "input contains invalid characters"},
        {"2024-01-01T00:00:00Zx", "trailing input"},
        {"2024-01-01T00:00:00+01:00:00", "trailing input"},
        {"2024-13-01T00:00:00Z", "input is out of range"},
        {"2024-00-01T00:00:00Z", "input is out of range"},
        {"2024-01-00T00:00:00Z", "input is out of range"},
        {"2023-02-29T00:00:00Z", "input is out of range"},
        {"2024-04-31T00:00:00Z", "input is out of range"},
        {"2024-01-01T24:00:00Z", "input is out of range"},
        {"2024-01-01T00:60:00Z", "input is out of range"},
        {"2024-01-01T00:00:61Z", "input is out of range"},
        {"2024-01-01T00:00:00+24:00", "input is out of range"},
        {"2024-01-01T00:00:00+00:60", "input is out of range"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        auto t = parse_rfc3339(c.in);
        ASSERT_FALSE(t.has_value()) << format_rfc3339(*t);
        EXPECT_EQ(t.error(), c.message);
    }
    EXPECT_TRUE(parse_rfc3339("2024-02-29T00:00:00Z").has_value());
    EXPECT_TRUE(parse_rfc3339("2000-02-29T00:00:00Z").has_value());
    EXPECT_FALSE(parse_rfc3339("1900-02-29T00:00:00Z").has_value());
}

TEST(TimeParse, WrittenTextReadsBackToTheSameInstant) {
    std::vector<UtcInstant> samples;
    for (std::int64_t secs :
         {at(0, 1, 1), at(0, 3, 1, 12), std::int64_t{-1}, std::int64_t{0}, at(1999, 12, 31, 23, 59, 59),
          at(2024, 2, 29, 1, 2, 3), at(9999, 12, 31, 23, 59, 59)}) {
        for (std::uint32_t nanos : {0u, 1u, 1'000u, 1'000'000u, 999'999'999u, 123'456'789u}) {
            samples.push_back(UtcInstant{secs, nanos});
        }
    }
    samples.push_back(UtcInstant{at(2016, 12, 31, 23, 59, 59), 1'000'000'000});
    samples.push_back(UtcInstant{at(2016, 12, 31, 23, 59, 59), 1'999'999'999});
    for (const UtcInstant& t : samples) {
        const std::string text = format_rfc3339(t);
        SCOPED_TRACE(text);
        auto back = parse_rfc3339(text);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, t);
    }
}

TEST(TimeCivil, DayCountsAndDatesAgree) {
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    for (std::int64_t d : {std::int64_t{-719528}, std::int64_t{-1}, std::int64_t{0}, std::int64_t{59},
                           std::int64_t{60}, std::int64_t{11016}, std::int64_t{2932896}}) {
        CivilDate c = civil_from_days(d);
        EXPECT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
    }
    CivilDate first = civil_from_days(-719528);
    EXPECT_EQ(first.year, 0);
    EXPECT_EQ(first.month, 1u);
    EXPECT_EQ(first.day, 1u);
}

TEST(TimeMillis, UnixMillisecondsRoundDownAndCoverLeapSeconds) {
    EXPECT_EQ((UtcInstant{1704067200, 500'999'999}).unix_millis(), 1704067200500);
    EXPECT_EQ((UtcInstant{-1, 999'000'000}).unix_millis(), -1);
    EXPECT_EQ((UtcInstant{-1, 0}).unix_millis(), -1000);
    // A leap second counts into the range of the second that follows it.
    EXPECT_EQ((UtcInstant{59, 1'250'000'000}).unix_millis(), 60'250);

    EXPECT_EQ(UtcInstant::from_unix_millis(1704067200501), (UtcInstant{1704067200, 501'000'000}));
    EXPECT_EQ(UtcInstant::from_unix_millis(-1), (UtcInstant{-1, 999'000'000}));
    EXPECT_EQ(UtcInstant::from_unix_millis(-1000), (UtcInstant{-1, 0}));
    EXPECT_EQ(UtcInstant::from_unix_millis(0), (UtcInstant{0, 0}));
}

TEST(TimeClock, InjectedClockReplacesTheSystemClockUntilReset) {
    const UtcInstant fixed{1704067200, 42};
    set_clock_for_testing([&] { return fixed; });
    EXPECT_EQ(now(), fixed);
    EXPECT_EQ(now(), fixed);
    set_clock_for_testing(nullptr);

    auto system_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    UtcInstant t = now();
    EXPECT_LT(t.nanos, 1'000'000'000u);
    EXPECT_NEAR(static_cast<double>(t.secs), static_cast<double>(system_ns) / 1e9, 5.0);
}

}  // namespace
}  // namespace kelvo_core::time
