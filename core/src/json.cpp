#include "kelvo_core/json.hpp"

#include <locale.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kelvo_core/parallel.hpp"
#include "kelvo_core/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kelvo_core::json {
namespace {

// Syntax messages of the text reader.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
// Arrays and objects open at once, for both sources.
constexpr std::size_t kMaxNesting = 127;

Error plain(std::string_view msg) {
    return Error{std::string(msg), std::nullopt};
}

void push_utf8(std::vector<char, secret::WipingAllocator<char>>& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shortest round-trip digits of a finite, non-zero |d| and the decimal exponent
// of its first digit: |d| = 0.d1d2... x 10^kk.
void shortest_digits(double d, std::string& digits, int& kk) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    auto e = s.find('e');
    std::string_view mant = s.substr(0, e);
    // to_chars wrote the exponent ("e+05", "e-308"), so it always reads back; from_chars takes no '+'.
    const char* exp_first = s.data() + e + 1;
    if (*exp_first == '+') ++exp_first;
    int exp10 = 0;
    std::from_chars(exp_first, s.data() + s.size(), exp10);
    digits.clear();
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    kk = exp10 + 1;
}

// A double of 2^53 or more is a whole number whose shortest form may end in zeros that
// are not its digits (2^64 would read "18446744073709552000").
bool shortest_form_misnames(double d) {
    return std::isfinite(d) && std::fabs(d) >= 9007199254740992.0;
}

// A float found in a parsed value: its exact digits where the shortest form misnames it.
std::string float_text(double d) {
    if (shortest_form_misnames(d)) {
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
        if (r.ec == std::errc{}) return std::string(buf, r.ptr) + ".0";
    }
    return format_float_plain(d);
}

// Depth of the arrays and objects in `v` (0 for a scalar), walked without recursion;
// stops and returns `limit + 1` once it exceeds `limit`.
std::size_t nesting(const Value& v, std::size_t limit) {
    if (!v.is_structured()) return 0;
    if (limit == 0) return 1;
    struct Level {
        Value::const_iterator it;
        Value::const_iterator end;
    };
    std::vector<Level> stack;
    stack.push_back(Level{v.cbegin(), v.cend()});
    std::size_t deepest = 1;
    while (!stack.empty()) {
        Level& top = stack.back();
        if (top.it == top.end) {
            stack.pop_back();
            continue;
        }
        const Value& child = *top.it;
        ++top.it;
        if (!child.is_structured()) continue;
        if (stack.size() + 1 > limit) return limit + 1;
        stack.push_back(Level{child.cbegin(), child.cend()});
        deepest = std::max(deepest, stack.size());
    }
    return deepest;
}

double parse_double(std::string_view lexeme) {
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string tmp(lexeme);
    return strtod_l(tmp.c_str(), nullptr, c_locale);
}

std::string join_names(std::span<const std::string_view> names) {
    std::string out;
    if (names.empty()) return "there are no variants";
    out = "expected ";
    if (names.size() == 1) {
        out += "`" + std::string(names[0]) + "`";
    } else if (names.size() == 2) {
        out += "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    } else {
        out += "one of ";
        for (std::size_t k = 0; k < names.size(); ++k) {
            if (k != 0) out += ", ";
            out += "`" + std::string(names[k]) + "`";
        }
    }
    return out;
}

}  // namespace

// ---- Errors -------------------------------------------------------------------

std::string Error::to_string() const {
    if (!pos) return message;
    return message + " at line " + std::to_string(pos->line) + " column " + std::to_string(pos->column);
}

Error missing_field(std::string_view key) {
    return plain("missing field `" + std::string(key) + "`");
}
Error duplicate_field(std::string_view key) {
    return plain("duplicate field `" + std::string(key) + "`");
}
Error invalid_type(std::string_view found, std::string_view expected) {
    return plain("invalid type: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_value(std::string_view found, std::string_view expected) {
    return plain("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}
Error invalid_length(std::size_t n, std::string_view expected) {
    return plain("invalid length " + std::to_string(n) + ", expected " + std::string(expected));
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    // The name comes from the input and can be of any length: a long one is quoted in part.
    constexpr std::size_t kMaxQuoted = 64;
    std::string quoted(name.substr(0, kMaxQuoted));
    if (name.size() > kMaxQuoted) {
        std::size_t cut = kMaxQuoted;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        quoted = std::string(name.substr(0, cut)) + "...";
    }
    return plain("unknown variant `" + quoted + "`, " + join_names(names));
}

// ---- Numbers -------------------------------------------------------------------

std::string format_float(double d) {
    if (!std::isfinite(d)) return "null";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    std::string digits;
    int kk = 0;
    shortest_digits(d, digits, kk);
    const int n = static_cast<int>(digits.size());
    const int k = kk - n;  // exponent of the last digit
    std::string out = std::signbit(d) ? "-" : "";
    if (k >= 0 && kk <= 16) {
        out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    } else if (kk > 0 && kk <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
               digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (n == 1) {
        out += digits + "e" + std::to_string(kk - 1);
    } else {
        out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
    }
    return out;
}

std::string format_float_plain(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    std::string digits;
    int kk = 0;
    shortest_digits(d, digits, kk);
    const int n = static_cast<int>(digits.size());
    std::string out = std::signbit(d) ? "-" : "";
    if (kk <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
    } else if (kk >= n) {
        out += digits + std::string(static_cast<std::size_t>(kk - n), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(kk)) + "." +
               digits.substr(static_cast<std::size_t>(kk));
    }
    return out;
}

std::string describe(const Number& n) {
    switch (n.type) {
        case Number::Type::Unsigned:
            return "integer `" + std::to_string(n.u) + "`";
        case Number::Type::Signed:
            return "integer `" + std::to_string(n.i) + "`";
        case Number::Type::Float:
            return "floating point `" + (n.text.empty() ? format_float_plain(n.f) : n.text) + "`";
        case Number::Type::Wide:
            return "integer `" + n.text + "`";
    }
    return {};
}

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "null";
        case Value::value_t::boolean:
            return v.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Value::value_t::number_float:
            return "floating point `" + float_text(v.get<double>()) + "`";
        case Value::value_t::string:
            return "string";
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        case Value::value_t::binary:
            return "byte array";
        case Value::value_t::discarded:
            return "null";
    }
    return "null";
}

static Number number_of(const Value& v) {
    Number n;
    if (v.is_number_unsigned()) {
        n.type = Number::Type::Unsigned;
        n.u = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        std::int64_t i = v.get<std::int64_t>();
        if (i >= 0) {
            n.type = Number::Type::Unsigned;
            n.u = static_cast<std::uint64_t>(i);
        } else {
            n.type = Number::Type::Signed;
            n.i = i;
        }
    } else {
        // A parsed value keeps no number text: an integer written beyond 64 bits
        // arrives here as its nearest double, named by that double's exact value.
        n.type = Number::Type::Float;
        n.f = v.get<double>();
        if (shortest_form_misnames(n.f)) n.text = float_text(n.f);
    }
    return n;
}

// ---- Word-at-a-time scanning ------------------------------------------------------
// A vault file holds megabytes of Base64 in one JSON string, read and written on every save;
// checking eight bytes at once for the few that need attention keeps that off the profile.

constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

inline std::uint64_t load_word(const char* p) noexcept {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Non-zero when some byte of w is zero (exact as to whether one is).
constexpr std::uint64_t zero_byte_bits(std::uint64_t w) noexcept {
    return (w - kByteOnes) & ~w & kByteHighs;
}

// No quote, no backslash and no control character among the eight bytes.
constexpr bool plain_string_word(std::uint64_t w) noexcept {
    const std::uint64_t below_space = (w - kByteOnes * 0x20) & ~w & kByteHighs;
    return (zero_byte_bits(w ^ (kByteOnes * '"')) | zero_byte_bits(w ^ (kByteOnes * '\\')) | below_space) ==
           0;
}

// The length of the leading run of bytes that need no attention inside a string (no quote,
// backslash or control character), in whole blocks: the byte loop after it finds the exact end.
// Sets `beyond_ascii` when the run holds a byte of 0x80 or more.
inline std::size_t plain_string_run(const char* p, std::size_t n, bool& beyond_ascii) noexcept {
    std::size_t k = 0;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i controls = _mm_set1_epi8(0x1F);
    const __m128i zero = _mm_setzero_si128();
    int high = 0;
    while (n - k >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
        const __m128i stop =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                         _mm_cmpeq_epi8(_mm_subs_epu8(v, controls), zero));
        if (_mm_movemask_epi8(stop) != 0) break;
        high |= _mm_movemask_epi8(v);
        k += 16;
    }
    if (high != 0) beyond_ascii = true;
#endif
    while (n - k >= 8) {
        const std::uint64_t w = load_word(p + k);
        if (!plain_string_word(w)) break;
        if ((w & kByteHighs) != 0) beyond_ascii = true;
        k += 8;
    }
    return k;
}

// As above, and ASCII only: such bytes are written as they are.
constexpr bool plain_ascii_word(std::uint64_t w) noexcept {
    return (w & kByteHighs) == 0 && plain_string_word(w);
}

// ---- Writing ---------------------------------------------------------------------

void write_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            std::size_t j = i + 1;
            while (s.size() - j >= 8 && plain_ascii_word(load_word(s.data() + j))) j += 8;
            while (j < s.size()) {
                auto d = static_cast<unsigned char>(s[j]);
                if (d < 0x20 || d == '"' || d == '\\' || d >= 0x80) break;
                ++j;
            }
            out.append(s.data() + i, j - i);
            i = j;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case 0x08:
                out += "\\b";
                ++i;
                continue;
            case 0x09:
                out += "\\t";
                ++i;
                continue;
            case 0x0A:
                out += "\\n";
                ++i;
                continue;
            case 0x0C:
                out += "\\f";
                ++i;
                continue;
            case 0x0D:
                out += "\\r";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
            ++i;
            continue;
        }
        const std::size_t start = i;
        if (text::decode_utf8(s, i)) {
            out.append(s.substr(start, i - start));
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no valid sequence
            ++i;
        }
    }
    out.push_back('"');
}

void write_value(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
        case Value::value_t::binary:
            out += "null";
            return;
        case Value::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case Value::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case Value::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case Value::value_t::number_float:
            out += format_float(v.get<double>());
            return;
        case Value::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            return;
        case Value::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                write_value(out, e);
            }
            out.push_back(']');
            return;
        }
        case Value::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out.push_back(',');
                first = false;
                write_string(out, it.key());
                out.push_back(':');
                write_value(out, it.value());
            }
            out.push_back('}');
            return;
        }
    }
}

std::string dump(const Value& v) {
    std::string out;
    write_value(out, v);
    return out;
}

std::expected<Value, std::string> parse(std::string_view text) {
    TextSource src(text);
    auto v = src.any();
    if (!v) return std::unexpected(v.error().to_string());
    if (auto r = src.finish(); !r) return std::unexpected(r.error().to_string());
    return std::move(*v);
}

// ---- TextSource ---------------------------------------------------------------------

TextSource::TextSource(std::string_view text) : in_(text) {}

TextSource::TextSource(std::string_view text, int depth_left) : in_(text), depth_left_(depth_left) {}

void TextSource::restart(std::string_view text) {
    in_ = text;
    i_ = 0;
    first_.clear();
}

namespace {

// Where the bytes of interest to the array splitter stand in 64 bytes of text.
struct BlockBits {
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t open = 0;   // `{` or `[`
    std::uint64_t close = 0;  // `}` or `]`
};

BlockBits block_bits(const char* p) noexcept {
    BlockBits b;
#if defined(__SSE2__)
    // `{`/`[` and `}`/`]` differ only in the 0x20 bit.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i open = _mm_set1_epi8('{');
    const __m128i close = _mm_set1_epi8('}');
    const __m128i fold = _mm_set1_epi8(0x20);
    for (int part = 0; part < 4; ++part) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        const __m128i folded = _mm_or_si128(v, fold);
        const int shift = 16 * part;
        auto bits = [](__m128i m) {
            return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(m)));
        };
        b.quote |= bits(_mm_cmpeq_epi8(v, quote)) << shift;
        b.backslash |= bits(_mm_cmpeq_epi8(v, backslash)) << shift;
        b.open |= bits(_mm_cmpeq_epi8(folded, open)) << shift;
        b.close |= bits(_mm_cmpeq_epi8(folded, close)) << shift;
    }
#else
    for (int k = 0; k < 64; ++k) {
        const std::uint64_t bit = std::uint64_t{1} << k;
        switch (p[k]) {
            case '"':
                b.quote |= bit;
                break;
            case '\\':
                b.backslash |= bit;
                break;
            case '{':
            case '[':
                b.open |= bit;
                break;
            case '}':
            case ']':
                b.close |= bit;
                break;
            default:
                break;
        }
    }
#endif
    return b;
}

// Bit k: the parity of the bits 0..k of x.
constexpr std::uint64_t prefix_xor(std::uint64_t x) noexcept {
    x ^= x << 1;
    x ^= x << 2;
    x ^= x << 4;
    x ^= x << 8;
    x ^= x << 16;
    x ^= x << 32;
    return x;
}

constexpr bool json_space(char c) noexcept {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

// White space, with exactly `commas` commas among it.
bool separator_only(std::string_view gap, int commas) noexcept {
    for (char c : gap) {
        if (c == ',') {
            if (--commas < 0) return false;
        } else if (!json_space(c)) {
            return false;
        }
    }
    return commas == 0;
}

}  // namespace

std::optional<TextSource::ObjectArray> TextSource::object_array_ahead(std::size_t min_bytes) {
    const std::size_t saved = i_;
    auto c = ws();
    const std::size_t open = i_;
    i_ = saved;
    if (c != '[' || in_.size() - open < min_bytes) return std::nullopt;
    const char* const p = in_.data();
    const std::size_t n = in_.size();
    ObjectArray out;
    out.depth_inside = depth_left_ - 1;

    // Sixty-four bytes at a time: escapes, then the extent of strings, then the brackets outside
    // strings, which are few (a handful per element) and are walked one by one.
    std::size_t depth = 1;  // inside the array
    std::size_t gap_from = open + 1;
    std::size_t element_start = 0;
    std::uint64_t in_string_carry = 0;  // all ones while a string runs on from the block before
    bool escape_carry = false;          // the block before ended in an escaping backslash
    char tail[64];
    for (std::size_t block = open + 1; block < n; block += 64) {
        const char* bp = p + block;
        if (n - block < 64) {
            std::memset(tail, ' ', sizeof tail);
            std::memcpy(tail, bp, n - block);
            bp = tail;
        }
        const BlockBits bits = block_bits(bp);
        std::uint64_t escaped = 0;
        std::uint64_t backslashes = bits.backslash;
        if (escape_carry) {
            escaped = 1;
            backslashes &= ~std::uint64_t{1};
            escape_carry = false;
        }
        while (backslashes != 0) {
            const int k = std::countr_zero(backslashes);
            if (k == 63) {
                escape_carry = true;
                break;
            }
            escaped |= std::uint64_t{1} << (k + 1);
            backslashes &= ~(std::uint64_t{3} << k);
        }
        const std::uint64_t in_string = prefix_xor(bits.quote & ~escaped) ^ in_string_carry;
        in_string_carry = std::uint64_t{0} - (in_string >> 63);
        std::uint64_t brackets = (bits.open | bits.close) & ~in_string;
        while (brackets != 0) {
            const int k = std::countr_zero(brackets);
            brackets &= brackets - 1;
            const std::size_t at = block + static_cast<std::size_t>(k);
            const std::string_view gap(p + gap_from, at - gap_from);
            if ((bits.open >> k) & 1) {
                if (depth == 1) {
                    if (p[at] != '{' || !separator_only(gap, out.elements.empty() ? 0 : 1)) {
                        return std::nullopt;
                    }
                    element_start = at;
                }
                ++depth;
                continue;
            }
            if (--depth == 0) {
                if (p[at] != ']' || out.elements.empty() || !separator_only(gap, 0)) return std::nullopt;
                out.end = at + 1;
                return out;
            }
            if (depth == 1) {
                if (p[at] != '}') return std::nullopt;
                out.elements.emplace_back(p + element_start, at + 1 - element_start);
                gap_from = at + 1;
            }
        }
    }
    return std::nullopt;
}

TextSource::~TextSource() {
    secret::wipe(scratch_.data(), scratch_.capacity());
    secret::wipe(key_scratch_.data(), key_scratch_.capacity());
}

std::optional<char> TextSource::ws() {
    while (i_ < in_.size()) {
        char c = in_[i_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++i_;
    }
    return std::nullopt;
}

Pos TextSource::pos_at(std::size_t index) const {
    Pos p{1, 0};
    for (std::size_t k = 0; k < index && k < in_.size(); ++k) {
        if (in_[k] == '\n') {
            ++p.line;
            p.column = 0;
        } else {
            ++p.column;
        }
    }
    return p;
}

Error TextSource::err_here(std::string_view msg) const {
    return Error{std::string(msg), pos_at(i_)};
}
Error TextSource::err_peek(std::string_view msg) const {
    return Error{std::string(msg), pos_at(std::min(i_ + 1, in_.size()))};
}

Error TextSource::fix(Error e) {
    if (!e.pos) e.pos = pos_at(i_);
    return e;
}

Res<void> TextSource::finish() {
    if (ws()) return std::unexpected(err_peek(kTrailingCharacters));
    return {};
}

Res<Kind> TextSource::peek() {
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofValue));
    switch (*c) {
        case 'n':
            return Kind::Null;
        case 't':
        case 'f':
            return Kind::Bool;
        case '"':
            return Kind::String;
        case '[':
            return Kind::Array;
        case '{':
            return Kind::Object;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) return Kind::Number;
            return std::unexpected(err_peek(kExpectedValue));
    }
}

Res<void> TextSource::ident(std::string_view rest) {
    for (char expected : rest) {
        if (i_ >= in_.size()) return std::unexpected(err_here(kEofValue));
        char c = in_[i_++];
        if (c != expected) return std::unexpected(err_here(kExpectedIdent));
    }
    return {};
}

Res<bool> TextSource::take_null() {
    auto c = ws();
    if (c != 'n') return false;
    ++i_;
    if (auto r = ident("ull"); !r) return std::unexpected(r.error());
    return true;
}

Error TextSource::invalid_type(std::string_view expected) {
    auto c = ws();
    if (!c) return err_peek(kEofValue);
    std::string found;
    switch (*c) {
        case 'n':
            ++i_;
            if (auto r = ident("ull"); !r) return r.error();
            found = "null";
            break;
        case 't':
            ++i_;
            if (auto r = ident("rue"); !r) return r.error();
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (auto r = ident("alse"); !r) return r.error();
            found = "boolean `false`";
            break;
        case '"': {
            auto s = parse_string(scratch_);
            if (!s) return s.error();
            found = "string";
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                auto n = parse_number();
                if (!n) return n.error();
                found = describe(*n);
                break;
            }
            return err_peek(kExpectedValue);
    }
    return fix(json::invalid_type(found, expected));
}

Res<bool> TextSource::boolean(std::string_view expected) {
    auto c = ws();
    if (c == 't') {
        ++i_;
        if (auto r = ident("rue"); !r) return std::unexpected(r.error());
        return true;
    }
    if (c == 'f') {
        ++i_;
        if (auto r = ident("alse"); !r) return std::unexpected(r.error());
        return false;
    }
    return std::unexpected(invalid_type(expected));
}

Res<Number> TextSource::number(std::string_view expected) {
    auto c = ws();
    if (c && (*c == '-' || (*c >= '0' && *c <= '9'))) return parse_number();
    return std::unexpected(invalid_type(expected));
}

Res<Number> TextSource::parse_number() {
    const std::size_t start = i_;
    bool negative = false;
    if (in_[i_] == '-') {
        negative = true;
        ++i_;
    }
    auto peek_c = [&]() -> int { return i_ < in_.size() ? static_cast<unsigned char>(in_[i_]) : -1; };
    auto is_digit = [](int c) { return c >= '0' && c <= '9'; };
    int c = peek_c();
    if (c == -1) return std::unexpected(err_here(kEofValue));
    if (c == '0') {
        ++i_;
        if (is_digit(peek_c())) return std::unexpected(err_peek(kInvalidNumber));
    } else if (is_digit(c)) {
        while (is_digit(peek_c())) ++i_;
    } else {
        ++i_;
        return std::unexpected(err_here(kInvalidNumber));
    }
    bool is_float = false;
    if (peek_c() == '.') {
        is_float = true;
        ++i_;
        if (!is_digit(peek_c())) {
            if (peek_c() == -1) return std::unexpected(err_here(kEofValue));
            return std::unexpected(err_peek(kInvalidNumber));
        }
        while (is_digit(peek_c())) ++i_;
    }
    if (peek_c() == 'e' || peek_c() == 'E') {
        is_float = true;
        ++i_;
        if (peek_c() == '+' || peek_c() == '-') ++i_;
        int d = peek_c();
        if (d == -1) return std::unexpected(err_here(kEofValue));
        ++i_;
        if (!is_digit(d)) return std::unexpected(err_here(kInvalidNumber));
        while (is_digit(peek_c())) ++i_;
    }
    std::string_view lexeme = in_.substr(start, i_ - start);
    Number n;
    if (!is_float) {
        std::string_view digits = negative ? lexeme.substr(1) : lexeme;
        std::uint64_t mag = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
        if (r.ec == std::errc{}) {
            if (!negative) {
                n.type = Number::Type::Unsigned;
                n.u = mag;
                return n;
            }
            // "-0" and magnitudes beyond the signed range become floats.
            if (mag != 0 && mag <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                n.type = Number::Type::Signed;
                n.i = static_cast<std::int64_t>(0 - mag);
                return n;
            }
        }
    }
    double d = parse_double(lexeme);
    if (!std::isfinite(d)) return std::unexpected(err_here(kNumberOutOfRange));
    n.f = d;
    if (!is_float && lexeme != "-0") {
        // Beyond 64 bits: a kept value holds the double, errors name the digits as written.
        n.type = Number::Type::Wide;
        n.text = std::string(lexeme);
        return n;
    }
    n.type = Number::Type::Float;
    return n;
}

Res<std::string_view> TextSource::parse_string(std::vector<char, secret::WipingAllocator<char>>& scratch) {
    // At the opening quote.
    ++i_;
    const std::size_t start = i_;
    bool escaped = false;
    scratch.clear();
    std::size_t run_start = start;
    // Only raw bytes beyond ASCII can be malformed UTF-8 (escapes always make valid sequences).
    bool beyond_ascii = false;
    for (;;) {
        i_ += plain_string_run(in_.data() + i_, in_.size() - i_, beyond_ascii);
        // The next byte that needs attention stands within a few bytes, or the text ends first.
        while (i_ < in_.size()) {
            const auto b = static_cast<unsigned char>(in_[i_]);
            if (b == '"' || b == '\\' || b < 0x20) break;
            if (b >= 0x80) beyond_ascii = true;
            ++i_;
        }
        if (i_ >= in_.size()) return std::unexpected(err_here(kEofString));
        auto c = static_cast<unsigned char>(in_[i_]);
        if (c == '"') {
            std::string_view result;
            if (!escaped) {
                result = in_.substr(start, i_ - start);
            } else {
                scratch.insert(scratch.end(), in_.begin() + static_cast<std::ptrdiff_t>(run_start),
                               in_.begin() + static_cast<std::ptrdiff_t>(i_));
                result = std::string_view(scratch.data(), scratch.size());
            }
            ++i_;
            if (beyond_ascii && !text::is_valid_utf8(result))
                return std::unexpected(err_here(kInvalidCodePoint));
            return result;
        }
        if (c == '\\') {
            if (!escaped) scratch.clear();
            escaped = true;
            scratch.insert(scratch.end(), in_.begin() + static_cast<std::ptrdiff_t>(run_start),
                           in_.begin() + static_cast<std::ptrdiff_t>(i_));
            ++i_;
            if (i_ >= in_.size()) return std::unexpected(err_here(kEofString));
            char e = in_[i_++];
            switch (e) {
                case '"':
                    scratch.push_back('"');
                    break;
                case '\\':
                    scratch.push_back('\\');
                    break;
                case '/':
                    scratch.push_back('/');
                    break;
                case 'b':
                    scratch.push_back('\b');
                    break;
                case 'f':
                    scratch.push_back('\f');
                    break;
                case 'n':
                    scratch.push_back('\n');
                    break;
                case 'r':
                    scratch.push_back('\r');
                    break;
                case 't':
                    scratch.push_back('\t');
                    break;
                case 'u': {
                    auto hex4 = [&]() -> Res<std::uint32_t> {
                        std::uint32_t v = 0;
                        for (int k = 0; k < 4; ++k) {
                            if (i_ >= in_.size()) return std::unexpected(err_here(kEofString));
                            int h = hex_digit(in_[i_++]);
                            if (h < 0) return std::unexpected(err_here(kInvalidEscape));
                            v = v * 16 + static_cast<std::uint32_t>(h);
                        }
                        return v;
                    };
                    auto first = hex4();
                    if (!first) return std::unexpected(first.error());
                    std::uint32_t cp = *first;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(err_here(kInvalidCodePoint));
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (i_ >= in_.size()) return std::unexpected(err_here(kEofString));
                        if (in_[i_] != '\\') return std::unexpected(err_here(kLoneSurrogate));
                        if (i_ + 1 >= in_.size()) return std::unexpected(err_here(kEndOfHexEscape));
                        if (in_[i_ + 1] != 'u') return std::unexpected(err_here(kLoneSurrogate));
                        i_ += 2;
                        auto second = hex4();
                        if (!second) return std::unexpected(second.error());
                        if (*second < 0xDC00 || *second > 0xDFFF)
                            return std::unexpected(err_here(kLoneSurrogate));
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    push_utf8(scratch, cp);
                    break;
                }
                default:
                    return std::unexpected(err_here(kInvalidEscape));
            }
            run_start = i_;
            continue;
        }
        if (c < 0x20) {
            ++i_;
            return std::unexpected(err_here(kControlChar));
        }
        ++i_;
    }
}

Res<std::string_view> TextSource::string(std::string_view expected) {
    auto c = ws();
    if (c == '"') return parse_string(scratch_);
    return std::unexpected(invalid_type(expected));
}

Res<void> TextSource::enter_container() {
    if (--depth_left_ == 0) return std::unexpected(err_peek(kRecursionLimit));
    ++i_;
    first_.push_back(true);
    return {};
}

void TextSource::leave_container() {
    ++depth_left_;
    if (!first_.empty()) first_.pop_back();
}

Res<void> TextSource::begin_array(std::string_view expected) {
    auto c = ws();
    if (c == '[') return enter_container();
    return std::unexpected(invalid_type(expected));
}

Res<bool> TextSource::next_element() {
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofList));
    if (*c == ']') return false;
    if (*c == ',' && !first_.back()) {
        ++i_;
        c = ws();
    } else if (first_.back()) {
        first_.back() = false;
    } else {
        return std::unexpected(err_peek(kExpectedListCommaOrEnd));
    }
    if (!c) return std::unexpected(err_peek(kEofValue));
    if (*c == ']') return std::unexpected(err_peek(kTrailingComma));
    return true;
}

Res<void> TextSource::end_array() {
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofList));
    if (*c == ']') {
        ++i_;
        leave_container();
        return {};
    }
    if (*c == ',') {
        ++i_;
        auto d = ws();
        if (d == ']') return std::unexpected(err_peek(kTrailingComma));
        return std::unexpected(err_peek(kTrailingCharacters));
    }
    return std::unexpected(err_peek(kTrailingCharacters));
}

void TextSource::end_array_after_error() {
    auto c = ws();
    if (c == ']') {
        ++i_;
    } else if (c == ',') {
        ++i_;
        ws();
    }
}

Res<void> TextSource::begin_object(std::string_view expected) {
    auto c = ws();
    if (c == '{') return enter_container();
    return std::unexpected(invalid_type(expected));
}

Res<std::optional<std::string_view>> TextSource::next_key() {
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofObject));
    if (*c == '}') return std::optional<std::string_view>{};
    if (*c == ',' && !first_.back()) {
        ++i_;
        c = ws();
    } else if (first_.back()) {
        first_.back() = false;
    } else {
        return std::unexpected(err_peek(kExpectedObjectCommaOrEnd));
    }
    if (!c) return std::unexpected(err_peek(kEofValue));
    if (*c == '"') {
        auto k = parse_string(key_scratch_);
        if (!k) return std::unexpected(k.error());
        return std::optional<std::string_view>(*k);
    }
    if (*c == '}') return std::unexpected(err_peek(kTrailingComma));
    return std::unexpected(err_peek(kKeyMustBeString));
}

Res<void> TextSource::enter_value() {
    auto c = ws();
    if (c == ':') {
        ++i_;
        return {};
    }
    if (!c) return std::unexpected(err_peek(kEofObject));
    return std::unexpected(err_peek(kExpectedColon));
}

Res<void> TextSource::end_object() {
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofObject));
    if (*c == '}') {
        ++i_;
        leave_container();
        return {};
    }
    if (*c == ',') return std::unexpected(err_peek(kTrailingComma));
    return std::unexpected(err_peek(kTrailingCharacters));
}

void TextSource::end_object_after_error() {
    if (ws() == '}') ++i_;
}

Res<void> TextSource::parse_any(Value* out) {
    auto kind = peek();
    if (!kind) return std::unexpected(kind.error());
    switch (*kind) {
        case Kind::Null: {
            ++i_;
            if (auto r = ident("ull"); !r) return r;
            if (out) *out = nullptr;
            return {};
        }
        case Kind::Bool: {
            auto b = boolean("a boolean");
            if (!b) return std::unexpected(b.error());
            if (out) *out = *b;
            return {};
        }
        case Kind::Number: {
            auto n = parse_number();
            if (!n) return std::unexpected(n.error());
            if (out) {
                if (n->type == Number::Type::Unsigned)
                    *out = n->u;
                else if (n->type == Number::Type::Signed)
                    *out = n->i;
                else
                    *out = n->f;  // Float, and Wide as its nearest double
            }
            return {};
        }
        case Kind::String: {
            auto s = parse_string(scratch_);
            if (!s) return std::unexpected(s.error());
            if (out) *out = std::string(*s);
            return {};
        }
        case Kind::Array: {
            if (auto r = enter_container(); !r) return r;
            if (out) *out = Value::array();
            for (;;) {
                auto more = next_element();
                if (!more) return std::unexpected(more.error());
                if (!*more) break;
                if (out) {
                    Value item;
                    if (auto r = parse_any(&item); !r) return r;
                    out->push_back(std::move(item));
                } else if (auto r = parse_any(nullptr); !r) {
                    return r;
                }
            }
            return end_array();
        }
        case Kind::Object: {
            if (auto r = enter_container(); !r) return r;
            if (out) *out = Value::object();
            for (;;) {
                auto key = next_key();
                if (!key) return std::unexpected(key.error());
                if (!*key) break;
                std::string k;
                if (out) k = **key;  // skipping needs no copy of the key
                if (auto r = enter_value(); !r) return r;
                if (out) {
                    Value item;
                    if (auto r = parse_any(&item); !r) return r;
                    (*out)[k] = std::move(item);  // a repeated key keeps its last value
                } else if (auto r = parse_any(nullptr); !r) {
                    return r;
                }
            }
            return end_object();
        }
    }
    return {};
}

Res<void> TextSource::skip() {
    return parse_any(nullptr);
}

Res<Value> TextSource::any() {
    Value v;
    if (auto r = parse_any(&v); !r) return std::unexpected(r.error());
    return v;
}

Res<std::size_t> TextSource::unit_variant(std::span<const std::string_view> names) {
    auto match = [&](std::string_view name) -> Res<std::size_t> {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        return std::unexpected(fix(unknown_variant(name, names)));
    };
    auto c = ws();
    if (!c) return std::unexpected(err_peek(kEofValue));
    if (*c == '"') {
        auto s = parse_string(scratch_);
        if (!s) return std::unexpected(s.error());
        return match(*s);
    }
    if (*c != '{') return std::unexpected(err_peek(kExpectedValue));
    if (auto r = enter_container(); !r) return std::unexpected(r.error());
    auto k = ws();
    if (!k) return std::unexpected(err_peek(kEofValue));
    if (*k != '"') return std::unexpected(invalid_type("variant identifier"));
    auto s = parse_string(scratch_);
    if (!s) return std::unexpected(s.error());
    auto idx = match(*s);
    if (!idx) return idx;
    if (auto r = enter_value(); !r) return std::unexpected(r.error());
    auto v = ws();
    if (!v) return std::unexpected(err_peek(kEofValue));
    if (auto is_null = take_null(); !is_null) {
        return std::unexpected(is_null.error());
    } else if (!*is_null) {
        return std::unexpected(invalid_type("unit"));
    }
    auto end = ws();
    if (!end) return std::unexpected(err_here(kEofObject));
    if (*end != '}') return std::unexpected(err_here(kExpectedValue));
    ++i_;
    leave_container();
    return idx;
}

// ---- ValueSource ---------------------------------------------------------------------

Res<Kind> ValueSource::peek() {
    switch (cur_->type()) {
        case Value::value_t::null:
        case Value::value_t::discarded:
            return Kind::Null;
        case Value::value_t::boolean:
            return Kind::Bool;
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float:
            return Kind::Number;
        case Value::value_t::string:
            return Kind::String;
        case Value::value_t::array:
            return Kind::Array;
        case Value::value_t::object:
        case Value::value_t::binary:
            return Kind::Object;
    }
    return Kind::Null;
}

Res<bool> ValueSource::take_null() {
    return cur_->is_null();
}

Error ValueSource::invalid_type(std::string_view expected) {
    return json::invalid_type(describe(*cur_), expected);
}

Res<bool> ValueSource::boolean(std::string_view expected) {
    if (cur_->is_boolean()) return cur_->get<bool>();
    return std::unexpected(invalid_type(expected));
}

Res<Number> ValueSource::number(std::string_view expected) {
    if (cur_->is_number()) return number_of(*cur_);
    return std::unexpected(invalid_type(expected));
}

Res<std::string_view> ValueSource::string(std::string_view expected) {
    if (cur_->is_string()) return std::string_view(cur_->get_ref<const std::string&>());
    return std::unexpected(invalid_type(expected));
}

Res<void> ValueSource::check_depth(const Value& v) const {
    const std::size_t budget = frames_.size() < kMaxNesting ? kMaxNesting - frames_.size() : 0;
    if (nesting(v, budget) > budget) return std::unexpected(plain(kRecursionLimit));
    return {};
}

Res<Value> ValueSource::any() {
    // The copy recurses: only values within the nesting limit are copied.
    if (auto r = check_depth(*cur_); !r) return std::unexpected(r.error());
    return *cur_;
}

Res<void> ValueSource::begin_array(std::string_view expected) {
    if (!cur_->is_array()) return std::unexpected(invalid_type(expected));
    if (frames_.size() >= kMaxNesting) return std::unexpected(plain(kRecursionLimit));
    frames_.push_back(Frame{cur_, 0, {}});
    return {};
}

Res<bool> ValueSource::next_element() {
    Frame& f = frames_.back();
    if (f.index >= f.container->size()) return false;
    cur_ = &(*f.container)[f.index++];
    return true;
}

Res<void> ValueSource::end_array() {
    Frame f = frames_.back();
    frames_.pop_back();
    if (f.index < f.container->size()) {
        return std::unexpected(invalid_length(f.container->size(), "fewer elements in array"));
    }
    return {};
}

Res<void> ValueSource::begin_object(std::string_view expected) {
    if (!cur_->is_object()) return std::unexpected(invalid_type(expected));
    if (frames_.size() >= kMaxNesting) return std::unexpected(plain(kRecursionLimit));
    frames_.push_back(Frame{cur_, 0, cur_->cbegin()});
    return {};
}

Res<std::optional<std::string_view>> ValueSource::next_key() {
    Frame& f = frames_.back();
    if (f.it == f.container->cend()) return std::optional<std::string_view>{};
    std::string_view key = f.it.key();
    cur_ = &f.it.value();
    ++f.it;
    return std::optional<std::string_view>(key);
}

Res<void> ValueSource::end_object() {
    frames_.pop_back();
    return {};
}

Res<std::size_t> ValueSource::unit_variant(std::span<const std::string_view> names) {
    auto match = [&](std::string_view name) -> Res<std::size_t> {
        for (std::size_t k = 0; k < names.size(); ++k)
            if (names[k] == name) return k;
        return std::unexpected(unknown_variant(name, names));
    };
    if (cur_->is_string()) return match(cur_->get_ref<const std::string&>());
    if (cur_->is_object()) {
        if (frames_.size() >= kMaxNesting) return std::unexpected(plain(kRecursionLimit));
        if (cur_->size() != 1) return std::unexpected(invalid_value("map", "map with a single key"));
        auto it = cur_->cbegin();
        auto idx = match(it.key());
        if (!idx) return idx;
        if (!it.value().is_null()) return std::unexpected(json::invalid_type(describe(it.value()), "unit"));
        return idx;
    }
    return std::unexpected(invalid_type("string or map"));
}

// ---- Codecs ----------------------------------------------------------------------------

Res<void> Codec<std::string>::read(Source& src, std::string& out) {
    auto s = src.string("a string");
    if (!s) return std::unexpected(s.error());
    out.assign(*s);
    return {};
}

Res<void> Codec<secret::SecretString>::read(Source& src, secret::SecretString& out) {
    auto s = src.string("a string");
    if (!s) return std::unexpected(s.error());
    out.assign(*s);
    return {};
}

Res<void> Codec<bool>::read(Source& src, bool& out) {
    auto b = src.boolean("a boolean");
    if (!b) return std::unexpected(b.error());
    out = *b;
    return {};
}

Res<std::uint64_t> read_unsigned(Source& src, std::uint64_t max, std::string_view name) {
    auto n = src.number(name);
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
        case Number::Type::Unsigned:
            if (n->u <= max) return n->u;
            return std::unexpected(src.fix(invalid_value(describe(*n), name)));
        case Number::Type::Signed:
        case Number::Type::Wide:
            return std::unexpected(src.fix(invalid_value(describe(*n), name)));
        case Number::Type::Float:
            return std::unexpected(src.fix(json::invalid_type(describe(*n), name)));
    }
    return 0;
}

Res<std::int64_t> read_signed(Source& src, std::int64_t min, std::int64_t max, std::string_view name) {
    auto n = src.number(name);
    if (!n) return std::unexpected(n.error());
    switch (n->type) {
        case Number::Type::Unsigned:
            if (n->u <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n->u);
            return std::unexpected(src.fix(invalid_value(describe(*n), name)));
        case Number::Type::Signed:
            if (n->i >= min && n->i <= max) return n->i;
            return std::unexpected(src.fix(invalid_value(describe(*n), name)));
        case Number::Type::Wide:
            return std::unexpected(src.fix(invalid_value(describe(*n), name)));
        case Number::Type::Float:
            return std::unexpected(src.fix(json::invalid_type(describe(*n), name)));
    }
    return 0;
}

Res<void> Codec<time::UtcInstant>::read(Source& src, time::UtcInstant& out) {
    auto s = src.string("an RFC 3339 formatted date and time string");
    if (!s) return std::unexpected(s.error());
    auto t = time::parse_rfc3339(*s);
    if (!t) return std::unexpected(src.fix(Error{t.error(), std::nullopt}));
    out = *t;
    return {};
}

// ---- Records ------------------------------------------------------------------------------

namespace {

Res<void> read_object(Source& src, void* record, const RecordSpec& spec) {
    if (auto r = src.begin_object(spec.expected); !r) return r;
    // Records have a few dozen fields at most: the seen flags live on the stack when they fit.
    const std::size_t n_fields = spec.fields.size();
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_many(n_fields > 64 ? n_fields : 0, false);
    auto seen = [&](std::size_t f) {
        return n_fields > 64 ? bool(seen_many[f]) : ((seen_bits >> f) & 1U) != 0;
    };
    auto mark_seen = [&](std::size_t f) {
        if (n_fields > 64) {
            seen_many[f] = true;
        } else {
            seen_bits |= std::uint64_t{1} << f;
        }
    };
    // Our own writer puts the fields in their declared order: the search starts after the last
    // field found, so a key usually matches at the first comparison.
    std::size_t next_guess = 0;
    ExtraMap* extra = spec.extra ? spec.extra(record) : nullptr;
    auto fail = [&](Error e) -> Res<void> {
        src.end_object_after_error();
        return std::unexpected(src.fix(std::move(e)));
    };
    for (;;) {
        auto key = src.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        std::string_view k = **key;
        std::size_t idx = n_fields;
        for (std::size_t step = 0; step < n_fields; ++step) {
            const std::size_t f = (next_guess + step) % n_fields;
            if (spec.fields[f].key == k) {
                idx = f;
                break;
            }
        }
        if (idx < n_fields) {
            if (seen(idx)) return fail(duplicate_field(k));
            if (auto r = src.enter_value(); !r) return fail(r.error());
            if (auto r = spec.fields[idx].read(src, record); !r) return fail(r.error());
            mark_seen(idx);
            next_guess = idx + 1;
        } else if (extra != nullptr) {
            std::string owned(k);
            if (auto r = src.enter_value(); !r) return fail(r.error());
            auto v = src.any();
            if (!v) return fail(v.error());
            (*extra)[std::move(owned)] = std::move(*v);  // the last occurrence wins
        } else {
            if (auto r = src.enter_value(); !r) return fail(r.error());
            if (auto r = src.skip(); !r) return fail(r.error());
        }
    }
    for (std::size_t f = 0; f < n_fields; ++f) {
        if (seen(f)) continue;
        const FieldSpec& field = spec.fields[f];
        if (field.presence == Presence::Required) return fail(missing_field(field.key));
        field.reset(record);
    }
    return src.end_object();
}

Res<void> read_positional(Source& src, void* record, const RecordSpec& spec) {
    if (auto r = src.begin_array(spec.positional_expected); !r) return r;
    auto fail = [&](Error e) -> Res<void> {
        src.end_array_after_error();
        return std::unexpected(src.fix(std::move(e)));
    };
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
        const FieldSpec& field = spec.fields[f];
        auto more = src.next_element();
        if (!more) return fail(more.error());
        if (!*more) {
            if (field.presence == Presence::Defaulted) {
                field.reset(record);
                continue;
            }
            return fail(invalid_length(f, spec.positional_expected));
        }
        if (auto r = field.read(src, record); !r) return fail(r.error());
    }
    return src.end_array();
}

}  // namespace

namespace {

// Below these the threads cost more than they save.
constexpr std::size_t kParallelMinBytes = 256 * 1024;
constexpr std::size_t kBytesPerThread = 128 * 1024;
constexpr std::size_t kRunsPerThread = 4;

}  // namespace

bool read_records_in_parallel(Source& src, void* out, void (*resize)(void*, std::size_t),
                              Res<void> (*read_at)(Source&, void*, std::size_t)) {
    // Arrays inside an element that is read in parallel are read in one pass.
    if (parallel::in_shared_work()) return false;
    const std::size_t cpus = parallel::usable_cpus();
    auto* text = dynamic_cast<TextSource*>(&src);
    if (text == nullptr || cpus < 2) return false;
    auto split = text->object_array_ahead(kParallelMinBytes);
    if (!split) return false;
    const auto& elements = split->elements;
    const char* const base = elements.front().data();
    const std::size_t total =
        static_cast<std::size_t>(elements.back().data() + elements.back().size() - base);
    const std::size_t threads = std::min(cpus, total / kBytesPerThread);
    if (threads < 2) return false;

    // Runs of elements of about equal bytes, several per thread, taken in turn: a thread that
    // the machine holds back leaves its share to the others.
    const std::size_t runs = std::min(threads * kRunsPerThread, elements.size());
    std::vector<std::size_t> bounds{0};
    bounds.reserve(runs + 1);
    for (std::size_t k = 0, next = 1; k < elements.size() && next < runs; ++k) {
        if (static_cast<std::size_t>(elements[k].data() - base) >= total * next / runs) {
            if (k > bounds.back()) bounds.push_back(k);
            ++next;
        }
    }
    bounds.push_back(elements.size());

    resize(out, elements.size());
    std::atomic<std::size_t> next_run{0};
    std::atomic<bool> failed{false};
    auto work = [&]() noexcept {
        try {
            TextSource part(std::string_view{}, split->depth_inside);
            for (;;) {
                const std::size_t r = next_run.fetch_add(1, std::memory_order_relaxed);
                if (r + 1 >= bounds.size()) return;
                for (std::size_t k = bounds[r]; k < bounds[r + 1]; ++k) {
                    if (failed.load(std::memory_order_relaxed)) return;
                    part.restart(elements[k]);
                    if (!read_at(part, out, k) || !part.finish()) {
                        failed = true;
                        return;
                    }
                }
            }
        } catch (...) {
            failed = true;  // the single pass reports (or throws) it again
        }
    };
    parallel::run_shared(threads - 1, work);
    if (failed) return false;
    text->skip_to(split->end);
    return true;
}

namespace {

// Records are written in runs of about this many; below two runs' worth one pass is as quick.
constexpr std::size_t kRecordsPerWriteRun = 256;

}  // namespace

bool write_records_in_parallel(std::string& out, const void* list, std::size_t count,
                               void (*write_at)(std::string&, const void*, std::size_t)) {
    // Arrays inside an element that is written in parallel are written in one pass.
    if (parallel::in_shared_work()) return false;
    const std::size_t cpus = parallel::usable_cpus();
    const std::size_t threads = std::min(cpus, count / kRecordsPerWriteRun);
    if (threads < 2) return false;
    // Several runs per thread, taken in turn: a thread that the machine holds back leaves its
    // share to the others.
    const std::size_t runs = std::min(threads * kRunsPerThread, count / kRecordsPerWriteRun);
    // The texts hold plaintext of the records: wiped once joined, also when a run fails.
    std::vector<std::string> parts(runs);
    struct WipeParts {
        std::vector<std::string>& parts;
        ~WipeParts() {
            for (auto& part : parts) secret::wipe(part.data(), part.size());
        }
    } wipe_parts{parts};
    // Room the caller set aside for the whole text, shared out by the runs' lengths: a run that
    // grows step by step copies itself over and over into fresh memory.
    const std::size_t room = out.capacity() - out.size();
    std::atomic<std::size_t> next_run{0};
    std::atomic<bool> failed{false};
    auto work = [&]() noexcept {
        try {
            for (;;) {
                const std::size_t r = next_run.fetch_add(1, std::memory_order_relaxed);
                if (r >= runs || failed.load(std::memory_order_relaxed)) return;
                const std::size_t from = count * r / runs;
                const std::size_t to = count * (r + 1) / runs;
                std::string& part = parts[r];
                part.reserve(room / count * (to - from));
                for (std::size_t k = from; k < to; ++k) {
                    if (k != from) part.push_back(',');
                    write_at(part, list, k);
                }
            }
        } catch (...) {
            failed = true;  // out of memory: the single pass meets it again and throws
        }
    };
    parallel::run_shared(threads - 1, work);
    if (failed) return false;
    std::size_t total = out.size() + runs + 1;
    for (const auto& part : parts) total += part.size();
    out.reserve(total);
    out.push_back('[');
    for (std::size_t r = 0; r < runs; ++r) {
        if (r != 0) out.push_back(',');
        out += parts[r];
    }
    out.push_back(']');
    return true;
}

Res<void> read_record(Source& src, void* record, const RecordSpec& spec) {
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Object) return read_object(src, record, spec);
    if (*kind == Kind::Array && spec.positional) return read_positional(src, record, spec);
    return std::unexpected(src.invalid_type(spec.expected));
}

void write_record(std::string& out, const void* record, const RecordSpec& spec) {
    out.push_back('{');
    bool first = true;
    for (const FieldSpec& field : spec.fields) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(field.key);
        out += "\":";
        field.write(out, record);
    }
    if (spec.extra_const != nullptr) {
        for (const auto& [key, value] : *spec.extra_const(record)) {
            if (!first) out.push_back(',');
            first = false;
            write_string(out, key);
            out.push_back(':');
            write_value(out, value);
        }
    }
    out.push_back('}');
}

Value record_value(const void* record, const RecordSpec& spec) {
    Value obj = Value::object();
    if (spec.extra_const != nullptr) {
        for (const auto& [key, value] : *spec.extra_const(record)) obj[key] = value;
    }
    for (const FieldSpec& field : spec.fields) obj[std::string(field.key)] = field.value(record);
    return obj;
}

}  // namespace kelvo_core::json
