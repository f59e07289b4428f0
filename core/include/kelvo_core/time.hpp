#pragma once
// UTC instants with nanosecond precision over the whole RFC 3339 year range,
// their RFC 3339 text forms, and the one injectable clock of the system.

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace kelvo_core::time {

// Seconds since 1970-01-01T00:00:00Z plus nanoseconds within the second.
// `nanos` from 1'000'000'000 up to 1'999'999'999 marks a leap second: the
// instant lies in the extra second after `secs` (which then ends in :59).
struct UtcInstant {
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;

    friend auto operator<=>(const UtcInstant&, const UtcInstant&) = default;
    friend bool operator==(const UtcInstant&, const UtcInstant&) = default;

    // Unix milliseconds (a leap second counts into the following second's range).
    std::int64_t unix_millis() const noexcept;
    static UtcInstant from_unix_millis(std::int64_t ms) noexcept;
};

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};
CivilDate civil_from_days(std::int64_t days) noexcept;
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;

// RFC 3339 text in UTC: "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z".
std::string format_rfc3339(const UtcInstant& t);
void append_rfc3339(std::string& out, const UtcInstant& t);

// Reads an RFC 3339 date-time with any UTC offset and converts it to UTC.
// The error is the parser's own message. Years outside 0000-9999 after the
// conversion are refused: they could not be written back readably.
std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text);

// The current UTC time.
UtcInstant now();

#ifdef KELVO_TEST_BUILD
// Test builds only: replaces the clock; `nullptr` restores the system clock.
void set_clock_for_testing(std::function<UtcInstant()> source);
#endif

}  // namespace kelvo_core::time
