#include "kelvo_core/time.hpp"

#include <chrono>
#include <mutex>

namespace kelvo_core::time {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

#ifdef KELVO_TEST_BUILD
std::mutex& clock_mutex() {
    static std::mutex m;
    return m;
}
std::function<UtcInstant()>& clock_source() {
    static std::function<UtcInstant()> f;
    return f;
}
#endif

// Parser messages follow the usual wording of date parsers.
constexpr std::string_view kPremature = "premature end of input";
constexpr std::string_view kInvalid = "input contains invalid characters";
constexpr std::string_view kOutOfRange = "input is out of range";
constexpr std::string_view kTrailing = "trailing input";

class Cursor {
   public:
    explicit Cursor(std::string_view s) : s_(s) {}
    bool at_end() const { return i_ >= s_.size(); }
    char peek() const { return s_[i_]; }
    void bump() { ++i_; }
    std::size_t remaining() const { return s_.size() - i_; }
    // Exactly n ASCII digits.
    std::expected<std::int64_t, std::string_view> digits(std::size_t n) {
        std::int64_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
            if (at_end()) return std::unexpected(kPremature);
            char c = peek();
            if (c < '0' || c > '9') return std::unexpected(kInvalid);
            v = v * 10 + (c - '0');
            bump();
        }
        return v;
    }
    std::expected<void, std::string_view> expect(char c) {
        if (at_end()) return std::unexpected(kPremature);
        if (peek() != c) return std::unexpected(kInvalid);
        bump();
        return {};
    }

   private:
    std::string_view s_;
    std::size_t i_ = 0;
};

unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2) {
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        return leap ? 29 : 28;
    }
    return kDays[m - 1];
}

}  // namespace

std::int64_t UtcInstant::unix_millis() const noexcept {
    // Saturating: instants this far out cannot come from the readers anyway.
    constexpr std::int64_t kLimit = INT64_MAX / 1000 - 2;
    if (secs > kLimit) return INT64_MAX;
    if (secs < -kLimit) return INT64_MIN;
    return secs * 1000 + static_cast<std::int64_t>(nanos / 1'000'000);
}

UtcInstant UtcInstant::from_unix_millis(std::int64_t ms) noexcept {
    std::int64_t s = floor_div(ms, 1000);
    auto rem = static_cast<std::uint32_t>(ms - s * 1000);
    return UtcInstant{s, rem * 1'000'000};
}

CivilDate civil_from_days(std::int64_t z) noexcept {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<std::uint64_t>(z - era * 146097);
    const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return CivilDate{m <= 2 ? y + 1 : y, m, d};
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = floor_div(y, 400);
    const auto yoe = static_cast<std::uint64_t>(y - era * 400);
    const std::uint64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::uint64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// `value` in exactly `width` decimal digits, zero-padded (value < 10^width). Documents write two
// times per record, so this stays off the formatted-output machinery.
void append_digits(std::string& out, std::uint32_t value, int width) {
    char digits[9];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void append_rfc3339(std::string& out, const UtcInstant& t) {
    std::uint32_t nanos = t.nanos;
    bool leap = nanos >= kNanosPerSec;
    if (leap) nanos -= kNanosPerSec;
    std::int64_t days = floor_div(t.secs, 86400);
    auto sod = static_cast<std::uint32_t>(t.secs - days * 86400);
    CivilDate date = civil_from_days(days);
    if (date.year >= 0 && date.year <= 9999) {
        append_digits(out, static_cast<std::uint32_t>(date.year), 4);
    } else {
        char buf[32];
        const int n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(date.year));
        out.append(buf, static_cast<std::size_t>(n));
    }
    const unsigned sec = sod % 60 + (leap ? 1 : 0);
    out.push_back('-');
    append_digits(out, date.month, 2);
    out.push_back('-');
    append_digits(out, date.day, 2);
    out.push_back('T');
    append_digits(out, sod / 3600, 2);
    out.push_back(':');
    append_digits(out, (sod / 60) % 60, 2);
    out.push_back(':');
    append_digits(out, sec, 2);
    if (nanos != 0) {
        out.push_back('.');
        if (nanos % 1'000'000 == 0) {
            append_digits(out, nanos / 1'000'000, 3);
        } else if (nanos % 1'000 == 0) {
            append_digits(out, nanos / 1'000, 6);
        } else {
            append_digits(out, nanos, 9);
        }
    }
    out.push_back('Z');
}

std::string format_rfc3339(const UtcInstant& t) {
    std::string s;
    append_rfc3339(s, t);
    return s;
}

std::expected<UtcInstant, std::string> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    auto fail = [](std::string_view m) { return std::unexpected(std::string(m)); };
    auto year = c.digits(4);
    if (!year) return fail(year.error());
    if (auto r = c.expect('-'); !r) return fail(r.error());
    auto month = c.digits(2);
    if (!month) return fail(month.error());
    if (auto r = c.expect('-'); !r) return fail(r.error());
    auto day = c.digits(2);
    if (!day) return fail(day.error());
    if (c.at_end()) return fail(kPremature);
    if (char sep = c.peek(); sep == 'T' || sep == 't' || sep == ' ') {
        c.bump();
    } else {
        return fail(kInvalid);
    }
    auto hour = c.digits(2);
    if (!hour) return fail(hour.error());
    if (auto r = c.expect(':'); !r) return fail(r.error());
    auto minute = c.digits(2);
    if (!minute) return fail(minute.error());
    if (auto r = c.expect(':'); !r) return fail(r.error());
    auto second = c.digits(2);
    if (!second) return fail(second.error());
    std::uint32_t nanos = 0;
    if (!c.at_end() && c.peek() == '.') {
        c.bump();
        std::size_t count = 0;
        std::uint32_t scale = 100'000'000;
        while (!c.at_end() && c.peek() >= '0' && c.peek() <= '9') {
            if (count < 9) {
                nanos += static_cast<std::uint32_t>(c.peek() - '0') * scale;
                scale /= 10;
            }
            ++count;
            c.bump();
        }
        if (count == 0) return fail(c.at_end() ? kPremature : kInvalid);
    }
    if (c.at_end()) return fail(kPremature);
    std::int64_t offset_secs = 0;
    char z = c.peek();
    if (z == 'Z' || z == 'z') {
        c.bump();
    } else if (z == '+' || z == '-') {
        c.bump();
        auto oh = c.digits(2);
        if (!oh) return fail(oh.error());
        if (auto r = c.expect(':'); !r) return fail(r.error());
        auto om = c.digits(2);
        if (!om) return fail(om.error());
        if (*oh > 23 || *om > 59) return fail(kOutOfRange);
        offset_secs = (*oh * 3600 + *om * 60) * (z == '-' ? -1 : 1);
    } else {
        return fail(kInvalid);
    }
    if (!c.at_end()) return fail(kTrailing);

    if (*month < 1 || *month > 12) return fail(kOutOfRange);
    if (*day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
        return fail(kOutOfRange);
    if (*hour > 23 || *minute > 59 || *second > 60) return fail(kOutOfRange);
    bool leap = *second == 60;
    std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + (leap ? 59 : *second) - offset_secs;
    UtcInstant t{secs, nanos + (leap ? kNanosPerSec : 0)};
    CivilDate utc = civil_from_days(floor_div(secs, 86400));
    if (utc.year < 0 || utc.year > 9999) return fail(kOutOfRange);
    return t;
}

UtcInstant now() {
#ifdef KELVO_TEST_BUILD
    {
        std::lock_guard lock(clock_mutex());
        if (clock_source()) return clock_source()();
    }
#endif
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    std::int64_t secs = floor_div(ns, kNanosPerSec);
    return UtcInstant{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSec)};
}

#ifdef KELVO_TEST_BUILD
void set_clock_for_testing(std::function<UtcInstant()> source) {
    std::lock_guard lock(clock_mutex());
    clock_source() = std::move(source);
}
#endif

}  // namespace kelvo_core::time
