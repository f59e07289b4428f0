// The JSON reader: syntax errors and their positions, numbers, nesting, and the
// table-driven record readers run through both sources (JSON text and a parsed value).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_test_support.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/time.hpp"

namespace probe {

using kelvo_core::json::defaulted;
using kelvo_core::json::optional;
using kelvo_core::json::required;

// Pins down what reading JSON yields and, for bad input, the exact error string with its line and
// column. The probe namespace supplies small enum and record types, whose json_enum_names and
// json_spec overloads tell the reader their names, presence rules and defaults. Good input goes
// through expect_good, which reads the text directly and again by way of parse and from_value,
// then runs one check on both results. Bad input stands in tables of Bad rows handed to
// expect_bad, with a separate message where the two routes word a failure differently. The tests
// share no mutable state, so their order does not matter.
enum class Solo { Only };
// Two names, because the wording of an unknown-name error depends on how many there are: one gives
// "expected `Only`", two give "expected `Left` or `Right`", and the longer model enums give
// "expected one of ...".
enum class Pair { Left, Right };
constexpr std::array<std::string_view, 1> kSoloNames = {"Only"};
// Names stand in enumerator order: position 1 holds "Right" and Pair::Right has the value 1.
// Nothing else ties a name to its enumerator, so reorder both together.
constexpr std::array<std::string_view, 2> kPairNames = {"Left", "Right"};
// The unnamed pointer carries no data; its type selects the overload. Standing in the enum's own
// namespace lets an unqualified call find it by argument-dependent lookup. The span stays valid
// because the array has static storage.
std::span<const std::string_view> json_enum_names(const Solo*) {
    return kSoloNames;
}
std::span<const std::string_view> json_enum_names(const Pair*) {
    return kPairNames;
}

// The nested record: `a` is required and just 8 bits wide, so 256 already overflows it, while `b`
// may be absent and is then empty.
struct Inner {
    std::uint8_t a = 0;
    std::string b;
};
const kelvo_core::json::RecordSpec& json_spec(const Inner*) {
    // Built on the first call and kept for the whole run, so the returned reference stays valid.
    // The order of the entries is also the order of the array form: [2,"x"] sets a to 2 and b to
    // "x".
    static const auto spec = kelvo_core::json::record<Inner>("Inner", {
                                                                          required<&Inner::a>("a"),
                                                                          defaulted<&Inner::b>("b"),
                                                                      });
    return spec;
}

// Differs on purpose from the member initializer of Probe::count, which is 0. A result of 7
// therefore proves that the default declared in the spec was applied.
std::uint32_t seven() {
    return 7;
}

// One field of every presence and kind, in this declaration order.
struct Probe {
    std::string name;
    // In an object the key may be missing. In the array form its place must be filled, with null
    // if there is no note, so ["n"] fails with length 1.
    std::optional<std::string> note;
    std::uint32_t count = 0;
    // Required, yet placed after a defaulted field. That is what makes ["n",null] report length 3,
    // the index of this field, and not 2.
    Inner inner;
    std::vector<std::int64_t> list;
    Pair side = Pair::Left;
    // An optional type declared with `defaulted`, unlike `note`: null is accepted, and the array
    // form may also end before it.
    std::optional<kelvo_core::time::UtcInstant> when;
};
const kelvo_core::json::RecordSpec& json_spec(const Probe*) {
    // The order here decides two results: which missing key is named first, and the index of each
    // array element, from name at 0 to when at 6. Moving an entry changes the expected lengths and
    // messages in the record tests below.
    static const auto spec =
        kelvo_core::json::record<Probe>("Probe", {
                                                     required<&Probe::name>("name"),
                                                     optional<&Probe::note>("note"),
                                                     defaulted<&Probe::count, seven>("count"),
                                                     required<&Probe::inner>("inner"),
                                                     defaulted<&Probe::list>("list"),
                                                     defaulted<&Probe::side>("side"),
                                                     defaulted<&Probe::when>("when"),
                                                 });
    return spec;
}

}  // namespace probe

namespace kelvo_core::json {
namespace {

using probe::Inner;
using probe::Pair;
using probe::Probe;
using probe::Solo;

using namespace json_test;

// Reads through both sources; both must succeed and agree.
template <class T, class Check>
void expect_good(const std::string& text, Check check) {
    // Attaches the input to any failure below, including those raised inside `check`, which cannot
    // see the text itself.
    SCOPED_TRACE(text);
    auto a = from_text<T>(text);
    // A failed ASSERT leaves this helper but not the calling test, so the cases after it still
    // run.
    ASSERT_TRUE(a.has_value()) << a.error();
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << v.error();
    // The second route: the same text is first turned into a generic value, and the record is then
    // read from that value without any text at hand.
    auto b = from_value<T>(*v);
    ASSERT_TRUE(b.has_value()) << b.error();
    // The two results are not compared with each other. Both must pass the same check, which
    // spares T an equality operator but means that only what the check looks at is known to agree.
    check(*a);
    check(*b);
}

// Puts all openers before all closers with nothing between them: "[" and "]" at depth 2 give
// "[[]]". With an opener such as {"a": the innermost key is left without a value, which the caller
// has to insert.
std::string nested(const std::string& open, const std::string& close, int depth) {
    std::string s;
    for (int k = 0; k < depth; ++k) s += open;
    for (int k = 0; k < depth; ++k) s += close;
    return s;
}

// ---- Syntax -----------------------------------------------------------------------

TEST(JsonSyntax, ErrorsNameTheByteWhereTheTextGoesWrong) {
    // Lines count from 1 and columns are byte positions within the line. For an offending byte the
    // column is its own position, so the "]" in "[1,]" is column 4. At the end of the input it is
    // the number of bytes read on that line, hence 3 for three spaces and 0 for no input.
    struct Case {
        std::string text;
        std::string message;
        std::size_t line;
        std::size_t column;
    };
    // Some positions are not those of the bad byte. Malformed UTF-8 is reported at the closing
    // quote, as the ED A0 80 row shows: the quote is byte 1, the sequence bytes 2 to 4, and the
    // error is at 5. A bad surrogate is reported at the last hex digit read: 7 after one escape,
    // 13 after a second one.
    const Case cases[] = {
        {"", "EOF while parsing a value", 1, 0},
        {"   ", "EOF while parsing a value", 1, 3},
        {"x", "expected value", 1, 1},
        {"\xC3\xA9", "expected value", 1, 1},
        {"[1,]", "trailing comma", 1, 4},
        {"{\"a\":1,}", "trailing comma", 1, 8},
        {"[1 2]", "expected `,` or `]`", 1, 4},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        {"{\"a\" 1}", "expected `:`", 1, 6},
        {"{1:2}", "key must be a string", 1, 2},
        {"{\"a\":1,2:3}", "key must be a string", 1, 8},
        {"[", "EOF while parsing a list", 1, 1},
        {"[1", "EOF while parsing a list", 1, 2},
        {"{", "EOF while parsing an object", 1, 1},
        {"{\"a\"", "EOF while parsing an object", 1, 4},
        {"{\"a\":", "EOF while parsing a value", 1, 5},
        {"\"abc", "EOF while parsing a string", 1, 4},
        {"\"a\\x\"", "invalid escape", 1, 4},
        {"\"\\u12G4\"", "invalid escape", 1, 6},
        {"\"\\uDC00\"", "invalid unicode code point", 1, 7},
        {"\"\\uD800\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\uD800\\n\"", "lone leading surrogate in hex escape", 1, 7},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        {"\"\xFF\"", "invalid unicode code point", 1, 3},
        {"\"\xC3\"", "invalid unicode code point", 1, 3},
        {"\"\xED\xA0\x80\"", "invalid unicode code point", 1, 5},
        {"\"\xC0\xAF\"", "invalid unicode code point", 1, 4},
        {"01", "invalid number", 1, 2},
        {"-", "EOF while parsing a value", 1, 1},
        {"-x", "invalid number", 1, 2},
        {"1.", "EOF while parsing a value", 1, 2},
        {"1.x", "invalid number", 1, 3},
        {"1e", "EOF while parsing a value", 1, 2},
        {"1e+", "EOF while parsing a value", 1, 3},
        {"1ex", "invalid number", 1, 3},
        {"1e400", "number out of range", 1, 5},
        {"-1e400", "number out of range", 1, 6},
        {"tru", "EOF while parsing a value", 1, 3},
        {"trux", "expected ident", 1, 4},
        {"nulL", "expected ident", 1, 4},
        {"1 2", "trailing characters", 1, 3},
        {"[1] ]", "trailing characters", 1, 5},
        {"{}x", "trailing characters", 1, 3},
        {"\n\n  x", "expected value", 3, 3},
        {"[1,\n2,\n]", "trailing comma", 3, 1},
        {"[\"\xC3\xA9\xC3\xA9\" x]", "expected `,` or `]`", 1, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        // The streamed dump is evaluated only when the assertion fails, which is when `v` does
        // hold a value to print.
        ASSERT_FALSE(v.has_value()) << dump(*v);
        EXPECT_EQ(v.error(),
                  c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
    }
}

TEST(JsonSyntax, OnlyJsonWhiteSpaceMaySurroundTheValue) {
    // Space, tab, carriage return and line feed may stand on either side of the value.
    for (const char* ok : {" \t\r\n[1]\n", "{}", "\"x\"  ", "\r\n0\r\n"}) {
        EXPECT_TRUE(parse(ok).has_value()) << ok;
    }
    // Form feed, vertical tab and a UTF-8 byte order mark are not JSON white space, though other
    // parsers may skip them. The last entry shows that a second value is refused as well.
    for (const char* bad : {"\f1", "1\v", "\xEF\xBB\xBF{}", "{} {}"}) {
        EXPECT_FALSE(parse(bad).has_value()) << bad;
    }
    // The record reader must also look past the end of its own value. The first {} is accepted as
    // a record, then column 3 is skipped as white space and the second brace is reported at column
    // 4.
    auto r = from_text<models::CausalStamp>("{} {}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "trailing characters at line 1 column 4");
}

TEST(JsonSyntax, NestingOf127LevelsIsAcceptedAnd128Refused) {
    EXPECT_TRUE(parse(nested("[", "]", 127)).has_value());
    auto arrays = parse(nested("[", "]", 128));
    ASSERT_FALSE(arrays.has_value());
    // Each bracket is one byte, so the column is also the depth: the 128th bracket is the one
    // refused.
    EXPECT_EQ(arrays.error(), "recursion limit exceeded at line 1 column 128");

    // The 126 openers {"a": take 5 bytes each, so offset 126 * 5 = 630 lies between openers and
    // closers. The {} inserted there gives the innermost key a value and is itself the 127th
    // level.
    EXPECT_TRUE(parse(nested("{\"a\":", "}", 126).insert(126 * 5, "{}")).has_value());
    auto objects = parse(nested("{\"a\":", "}", 128));
    ASSERT_FALSE(objects.has_value());
    // 127 openers of 5 bytes are accepted, and the brace that starts the 128th is the next byte:
    // column 636.
    EXPECT_EQ(objects.error(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));

    // A record counts as one level: a kept value may nest 126 more.
    const std::string head =
        R"({"id":"p","relying_party_id":"r","credential_id":"c","user_handle":"u",)"
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","deep":)";
    auto ok = from_text<models::StoredPasskey>(head + nested("[", "]", 126) + "}");
    ASSERT_TRUE(ok.has_value()) << ok.error();
    // The unknown key "deep" is kept in `extra`, and writing it back must give the same brackets,
    // so nothing was cut off at the limit.
    EXPECT_EQ(dump(ok->extra.at("deep")), nested("[", "]", 126));
    auto deep = from_text<models::StoredPasskey>(head + nested("[", "]", 127) + "}");
    ASSERT_FALSE(deep.has_value());
    // The record's own brace is level 1, which makes the 127th bracket after `head` level 128.
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));

    // Deep input well past the limit fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse(std::string(100000, '[')).has_value());
    EXPECT_FALSE(from_text<models::StoredPasskey>(head + std::string(100000, '{')).has_value());
}

// A value nested `depth` levels, arrays and objects taking turns, built without recursion.
// Nothing in these tests may print it: printing recurses.
Value deep_value(int depth) {
    Value root = Value::array();
    // Points at the innermost container, which is still empty. After a child is added the pointer
    // moves into it and the parent is not changed again, so no later insertion can move what it
    // points at.
    Value* cur = &root;
    // Starts at 1 because the root is already the first level. Odd steps add an object and even
    // ones an array, so an array is at the top and depth 2 gives [{}].
    for (int k = 1; k < depth; ++k) {
        Value next = k % 2 == 0 ? Value::array() : Value::object();
        if (cur->is_array()) {
            cur->push_back(std::move(next));
            cur = &cur->back();
        } else {
            cur = &((*cur)["k"] = std::move(next));
        }
    }
    return root;
}

// Writes the text that deep_value of the same depth dumps to; keep the two in step. Depth 3 gives
// [{"k":[]}]: two openers, then the innermost container written whole.
std::string deep_text(int depth) {
    std::string open, close;
    for (int k = 0; k + 1 < depth; ++k) {
        open += k % 2 == 0 ? "[" : "{\"k\":";
        close += k % 2 == 0 ? "]" : "}";
    }
    // Closers were collected from the outside in but are needed from the inside out. Reversing the
    // characters is enough because each closer is a single byte.
    std::reverse(close.begin(), close.end());
    return open + ((depth - 1) % 2 == 0 ? "[]" : "{}") + close;
}

TEST(JsonSyntax, NestingLimitHoldsForAParsedValueToo) {
    const std::string probe_head = R"({"name":"n","inner":{"a":1},"junk":)";
    const std::string passkey_head =
        R"({"id":"p","relying_party_id":"r","credential_id":"c","user_handle":"u",)"
        R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z","deep":)";
    // Takes the record by value, so the constant `probe` and `passkey` can be used again for the
    // next depth, and moves the deep value in instead of copying it.
    auto with_key = [](Value record, Value v) {
        record["deep"] = std::move(v);
        return record;
    };
    const Value probe = parse(R"({"name":"n","inner":{"a":1}})").value();
    // The last 8 bytes of the head are ,"deep": and cutting them off leaves an object that needs
    // just its closing brace.
    const Value passkey = parse(passkey_head.substr(0, passkey_head.size() - 8) + "}").value();

    // The record is one level: an unknown key's value may nest 126 more, skipped or kept.
    for (int depth : {1, 2, 125, 126}) {
        SCOPED_TRACE(depth);
        // Probe has no field for this key, so its value is skipped. Skipping has to count levels
        // too: the record plus 126 makes exactly 127.
        EXPECT_TRUE(from_text<Probe>(probe_head + deep_text(depth) + "}").has_value());
        EXPECT_TRUE(from_value<Probe>(with_key(probe, deep_value(depth))).has_value());
        // StoredPasskey keeps unknown keys, so here the same depths go through the path that
        // stores the value.
        auto kept = from_value<models::StoredPasskey>(with_key(passkey, deep_value(depth)));
        ASSERT_TRUE(kept.has_value()) << kept.error();
        EXPECT_EQ(dump(kept->extra.at("deep")), deep_text(depth));
    }
    // 127 is the first depth that no longer fits under a record, 128 exceeds the limit by itself,
    // and 100000 shows that the input's real depth plays no part once the limit is reached.
    for (int depth : {127, 128, 100000}) {
        SCOPED_TRACE(depth);
        // The failing bracket is the 127th of the value, after 63 "[" and 63 "{\"k\":".
        const std::string at = " at line 1 column " + std::to_string(probe_head.size() + 63 * 6 + 1);
        // The position is the same for all three depths, because reading stops at the same bracket
        // however many follow it.
        auto text = from_text<Probe>(probe_head + deep_text(depth) + "}");
        ASSERT_FALSE(text.has_value());
        EXPECT_EQ(text.error(), "recursion limit exceeded" + at);
        auto skipped = from_value<Probe>(with_key(probe, deep_value(depth)));
        ASSERT_FALSE(skipped.has_value());
        // A parsed value carries no text, so the message comes without a line and column.
        EXPECT_EQ(skipped.error(), "recursion limit exceeded");
        auto kept = from_value<models::StoredPasskey>(with_key(passkey, deep_value(depth)));
        ASSERT_FALSE(kept.has_value());
        EXPECT_EQ(kept.error(), "recursion limit exceeded");
    }

    // A deep value as the whole input, and under a wide one: the walk stops at the limit.
    auto whole = from_value<Value>(deep_value(100000));
    ASSERT_FALSE(whole.has_value());
    EXPECT_EQ(whole.error(), "recursion limit exceeded");
    // With no record around it, the value may use all 127 levels itself.
    EXPECT_TRUE(from_value<Value>(deep_value(127)).has_value());
    Value wide = Value::array();
    // The elements add up to tens of thousands of levels, but the deepest path is 1 + 120 = 121.
    // Depth must therefore be counted along a path and given back on leaving an element, not
    // summed over siblings.
    for (int k = 0; k < 1000; ++k) wide.push_back(deep_value(k % 3 == 0 ? 120 : 5));
    EXPECT_TRUE(from_value<Value>(wide).has_value());
    // One level for the outer array plus 127 makes 128. The element comes last, so the walk has to
    // get through the 1000 acceptable ones to find it.
    wide.push_back(deep_value(127));
    auto too_deep = from_value<Value>(wide);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error(), "recursion limit exceeded");
}

// ---- Values and numbers -------------------------------------------------------------

TEST(JsonNumbers, IntegersThatFit64BitsStayIntegersEverythingElseIsAFloat) {
    // `type` is the kind the value is stored as and `written` is what it dumps to, which shows
    // whether digits were kept or rounded.
    struct Case {
        const char* text;
        Value::value_t type;
        const char* written;
    };
    // The rows sit on both sides of the 64-bit limits: 18446744073709551615 is still unsigned, and
    // one more becomes a double with rounded digits. A minus sign selects the signed kind, except
    // for -0, which an integer could not represent. Too small a number such as 1e-400 becomes 0.0,
    // whereas 1e400 is refused as out of range.
    const Case cases[] = {
        {"0", Value::value_t::number_unsigned, "0"},
        {"5", Value::value_t::number_unsigned, "5"},
        {"-5", Value::value_t::number_integer, "-5"},
        {"18446744073709551615", Value::value_t::number_unsigned, "18446744073709551615"},
        {"-9223372036854775808", Value::value_t::number_integer, "-9223372036854775808"},
        {"18446744073709551616", Value::value_t::number_float, "1.8446744073709552e19"},
        {"-9223372036854775809", Value::value_t::number_float, "-9.223372036854776e18"},
        {"-0", Value::value_t::number_float, "-0.0"},
        {"1.0", Value::value_t::number_float, "1.0"},
        {"1e2", Value::value_t::number_float, "100.0"},
        {"1E2", Value::value_t::number_float, "100.0"},
        {"0.1", Value::value_t::number_float, "0.1"},
        {"-2.5e-3", Value::value_t::number_float, "-0.0025"},
        {"1e-400", Value::value_t::number_float, "0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->type(), c.type);
        // Whole doubles are written with ".0", so their text reads back as a float and not as an
        // integer.
        EXPECT_EQ(dump(*v), c.written);
    }
    auto minus_zero = parse("-0");
    ASSERT_TRUE(minus_zero.has_value());
    // Compares the sign bit because -0.0 == 0.0 is true and would not reveal a lost sign.
    EXPECT_TRUE(std::signbit(minus_zero->get<double>()));
}

TEST(JsonNumbers, FoundValuesAreDescribedWithoutStringContent) {
    // "Invalid type" means the wrong kind of value, and "invalid value" means the right kind that
    // does not fit: -5 is an integer and gets the second wording. Floats are spelled out without
    // an exponent, so 1e-7 appears as 0.0000001.
    const std::vector<Bad> cases = {
        {"null", "invalid type: null, expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"false", "invalid type: boolean `false`, expected u32"},
        {"\"hunter2\"", "invalid type: string, expected u32"},
        {"\"a\\\"b\"", "invalid type: string, expected u32"},
        {"1.5", "invalid type: floating point `1.5`, expected u32"},
        {"1e2", "invalid type: floating point `100.0`, expected u32"},
        {"1e-7", "invalid type: floating point `0.0000001`, expected u32"},
        {"-0", "invalid type: floating point `-0.0`, expected u32"},
        {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u32"},
        {"-5", "invalid value: integer `-5`, expected u32"},
        // Arrays and objects are reported before their bracket.
        {"[1]", "invalid type: sequence, expected u32", "^"},
        {"{\"a\":1}", "invalid type: map, expected u32", "^"},
    };
    expect_bad<std::uint32_t>(cases);
    // Strings in these documents may be secrets, and error messages tend to end up in logs. A
    // string of the wrong type must be named by its kind without quoting any of it.
    auto secret = from_text<std::uint64_t>("\"correct horse battery staple\"");
    ASSERT_FALSE(secret.has_value());
    EXPECT_EQ(secret.error().find("horse"), std::string::npos);

    expect_bad<std::string>({{"5", "invalid type: integer `5`, expected a string"}});
    expect_bad<bool>({{"0", "invalid type: integer `0`, expected a boolean"},
                      {"\"true\"", "invalid type: string, expected a boolean"}});
    // A wrong container is reported before its bracket, but a wrong element at the element: in
    // ["a",1] the list itself is fine and the 1 is what fails.
    expect_bad<std::vector<std::string>>(
        {{"{}", "invalid type: map, expected a sequence", "^"},
         {"[\"a\",1]", "invalid type: integer `1`, expected a string", "1"}});
}

// Accepts [min, max]; `refused` holds the numbers one past each end and further out.
template <class T>
void expect_width(const std::vector<Bad>& refused) {
    SCOPED_TRACE(std::string(int_name<T>()));
    // std::to_string promotes the 8-bit types to int, so the limits of std::uint8_t come out as
    // "0" and "255" and not as characters.
    const std::string min = std::to_string(std::numeric_limits<T>::min());
    const std::string max = std::to_string(std::numeric_limits<T>::max());
    expect_good<T>(min, [](T v) { EXPECT_EQ(v, std::numeric_limits<T>::min()); });
    expect_good<T>(max, [](T v) { EXPECT_EQ(v, std::numeric_limits<T>::max()); });
    expect_bad<T>(refused);
    // Writing is tested at the limits too, since a detour through a narrower or a signed type
    // would show there first.
    EXPECT_EQ(to_text<T>(std::numeric_limits<T>::min()), min);
    EXPECT_EQ(to_text<T>(std::numeric_limits<T>::max()), max);
}

// An integer out of range names the digits as written. A parsed value holds an integer
// beyond 64 bits as its nearest double and no text: it is a float there, named by the
// double's exact value.
constexpr const char* kTwoTo64 = "18446744073709551616";
// How a parsed value names 2^64. It spells out all digits of the double, unlike the shortest form
// 1.8446744073709552e19 that dump writes.
constexpr const char* kTwoTo64Float = "floating point `18446744073709551616.0`";

TEST(JsonNumbers, IntegerFieldsAcceptTheirWidthOnly) {
    const std::string huge = "123456789012345678901234567890";
    // The double nearest to `huge`, digit for digit. The two agree in the first 15 digits and then
    // part, which shows how much the parsed value has lost.
    const std::string huge_float = "floating point `123456789012345677877719597056.0`";
    // Builds the message expected from a parsed value. There the number has become a double, so
    // the complaint is about its type and no longer about its range.
    auto value_msg = [](const std::string& found, const char* name) {
        return "invalid type: " + found + ", expected " + name;
    };
    // Both 256 and 65536 would turn into 0 if cut to 8 bits, so a reader that narrows before
    // checking the range would accept them silently.
    expect_width<std::uint8_t>({
        {"-1", "invalid value: integer `-1`, expected u8"},
        {"256", "invalid value: integer `256`, expected u8"},
        {"65536", "invalid value: integer `65536`, expected u8"},
        {huge, "invalid value: integer `" + huge + "`, expected u8", "", From::Both,
         value_msg(huge_float, "u8")},
        {"-" + huge, "invalid value: integer `-" + huge + "`, expected u8", "", From::Both,
         value_msg("floating point `-123456789012345677877719597056.0`", "u8")},
    });
    expect_width<std::uint16_t>({
        {"-1", "invalid value: integer `-1`, expected u16"},
        {"65536", "invalid value: integer `65536`, expected u16"},
    });
    // 18446744073709551615 cut to 32 bits would be 4294967295, a valid u32, so the range must be
    // checked at full width.
    expect_width<std::uint32_t>({
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected u32"},
    });
    expect_width<std::uint64_t>({
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected u64", "",
         From::Both, value_msg("floating point `-9223372036854775808.0`", "u64")},
        {kTwoTo64, "invalid value: integer `18446744073709551616`, expected u64", "", From::Both,
         value_msg(kTwoTo64Float, "u64")},
        // Rounds to the same double as 2^64: only the text still knows the last digit.
        {"18446744073709551617", "invalid value: integer `18446744073709551617`, expected u64", "",
         From::Both, value_msg(kTwoTo64Float, "u64")},
        {"36893488147419103232", "invalid value: integer `36893488147419103232`, expected u64", "",
         From::Both, value_msg("floating point `36893488147419103232.0`", "u64")},
    });
    // Cut to 8 bits, 128 would become -128 and -129 would become 127, both valid values of the
    // type.
    expect_width<std::int8_t>({
        {"-129", "invalid value: integer `-129`, expected i8"},
        {"128", "invalid value: integer `128`, expected i8"},
    });
    expect_width<std::int16_t>({
        {"-32769", "invalid value: integer `-32769`, expected i16"},
        {"32768", "invalid value: integer `32768`, expected i16"},
    });
    expect_width<std::int32_t>({
        {"-2147483649", "invalid value: integer `-2147483649`, expected i32"},
        {"2147483648", "invalid value: integer `2147483648`, expected i32"},
    });
    // 2^63 and 2^64 - 1 are too big for i64 but fit an unsigned 64-bit integer, so a parsed value
    // still names them as integers. One below the minimum rounds to -2^63, which i64 could hold,
    // and is refused all the same because it is stored as a float.
    expect_width<std::int64_t>({
        {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64", "",
         From::Both, value_msg("floating point `-9223372036854775808.0`", "i64")},
        {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
        {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64"},
        {kTwoTo64, "invalid value: integer `18446744073709551616`, expected i64", "", From::Both,
         value_msg(kTwoTo64Float, "i64")},
    });

    // A fraction or an exponent is the wrong type even when the value is whole.
    expect_bad<std::int64_t>({{"1.0", "invalid type: floating point `1.0`, expected i64"},
                              {"1e0", "invalid type: floating point `1.0`, expected i64"},
                              {"18446744073709551616.0",
                               "invalid type: floating point `18446744073709552000.0`, "
                               "expected i64",
                               "", From::Both, value_msg(kTwoTo64Float, "i64")}});
    // Past the double range the text itself is refused.
    expect_bad<std::uint64_t>({{"1" + std::string(400, '0'), "number out of range", "", From::Text}});
}

// Out-of-range integers must keep their digits inside records and lists, and in messages from
// fields that are not integers at all. In the list row the marker "809" is the tail of the number,
// as the position lies behind its last digit.
TEST(JsonNumbers, IntegersBeyond64BitsAreNamedAsWrittenWhereverTheyStand) {
    // In a record: the position is after the number.
    expect_bad<Probe>({{R"({"name":"n","inner":{"a":1},"count":4294967296})",
                        "invalid value: integer `4294967296`, expected u32", "4294967296"},
                       {R"({"name":"n","inner":{"a":1},"list":[1,-9223372036854775809]})",
                        "invalid value: integer `-9223372036854775809`, expected i64", "809", From::Both,
                        "invalid type: floating point `-9223372036854775808.0`, expected i64"}});
    // Other kinds of field name the found number the same way.
    expect_bad<std::string>(
        {{kTwoTo64, "invalid type: integer `18446744073709551616`, expected a string", "", From::Both,
          std::string("invalid type: ") + kTwoTo64Float + ", expected a string"}});
    expect_bad<bool>(
        {{"-18446744073709551616", "invalid type: integer `-18446744073709551616`, expected a boolean", "",
          From::Both, "invalid type: floating point `-18446744073709551616.0`, expected a boolean"}});
    // A kept value still holds such a number as a double.
    auto kept = from_text<Value>(kTwoTo64);
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // Value takes any kind of number, so nothing is out of range here. The cost is that digits
    // beyond the precision of a double are lost.
    EXPECT_TRUE(kept->is_number_float());
    // An exact comparison is sound because 2^64 is a power of two and a double represents it
    // without rounding.
    EXPECT_EQ(kept->get<double>(), 18446744073709551616.0);
}

TEST(JsonNumbers, LiteralValuesOfEveryNumberTypeRead) {
    // Builds the values directly, because parse stores a positive 5 as unsigned and would not
    // produce the signed form. The reader must judge the number and not the signedness it is
    // stored with.
    EXPECT_EQ(from_value<std::uint32_t>(Value(std::int64_t{5})).value(), 5u);
    EXPECT_EQ(from_value<std::uint32_t>(Value(std::uint64_t{5})).value(), 5u);
    EXPECT_EQ(from_value<std::int64_t>(Value(std::int64_t{-5})).value(), -5);
    EXPECT_EQ(from_value<std::uint32_t>(Value(std::int64_t{-5})).error(),
              "invalid value: integer `-5`, expected u32");
    // Being whole does not help: a value stored as a double is refused by integer fields, just as
    // 1.0 is in text.
    EXPECT_EQ(from_value<std::uint32_t>(Value(5.0)).error(),
              "invalid type: floating point `5.0`, expected u32");
}

TEST(JsonStrings, EscapesDecodeAndRawUtf8IsKept) {
    struct Case {
        const char* text;
        // A std::string, since one decoded result contains a zero byte. That row passes the length
        // 3 explicitly, as a plain literal would end at its first byte.
        std::string value;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0000\u001f\u007F")", std::string("\0\x1f\x7f", 3)},
        {R"("\u00e9\u00E9")", "\xC3\xA9\xC3\xA9"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\xF0\x9F\x98\x80\x7F\"", "\xC3\xA9\xF0\x9F\x98\x80\x7F"},
        {R"("a\u0041b\nc")", "aAb\nc"},
        {R"("")", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        expect_good<std::string>(c.text, [&](const std::string& s) { EXPECT_EQ(s, c.value); });
    }
}

TEST(JsonValues, ParseKeepsEveryKindAndTheLastOfRepeatedKeys) {
    auto v = parse(R"( {"b":[1,-1,1.0,true,null,"s",{}],"a":{"x":1,"x":2},"c":[]} )");
    ASSERT_TRUE(v.has_value()) << v.error();
    // Keys come out sorted, although "b" stood before "a" in the input. A repeated key in a
    // generic object replaces the earlier value, whereas a record read from text refuses a
    // repeated field.
    EXPECT_EQ(dump(*v), R"({"a":{"x":2},"b":[1,-1,1.0,true,null,"s",{}],"c":[]})");
    auto any = from_text<Value>("[1.0, 1]");
    ASSERT_TRUE(any.has_value());
    // Reading into Value keeps the kind of each number, so 1.0 and 1 remain distinct even side by
    // side in one array.
    EXPECT_TRUE((*any)[0].is_number_float());
    EXPECT_TRUE((*any)[1].is_number_unsigned());
}

// ---- Records ---------------------------------------------------------------------------

constexpr const char* kProbe = R"({"name":"n","inner":{"a":1}})";

TEST(JsonRecords, ObjectFormAppliesPresenceRules) {
    // The smallest accepted object: just the two required keys, so every other field must show its
    // default.
    expect_good<Probe>(kProbe, [](const Probe& p) {
        EXPECT_EQ(p.name, "n");
        EXPECT_FALSE(p.note.has_value());
        EXPECT_EQ(p.count, 7u);  // the declared default, not the member's
        EXPECT_EQ(p.inner.a, 1);
        EXPECT_EQ(p.inner.b, "");
        EXPECT_TRUE(p.list.empty());
        EXPECT_EQ(p.side, Pair::Left);
        EXPECT_FALSE(p.when.has_value());
    });
    // Key order does not matter, unknown keys of any shape are skipped, null is none for options.
    expect_good<Probe>(R"({"zz":{"a":[1,{"b":null}],"c":"\u0041"},"when":null,"side":"Right","list":[-1,2],)"
                       R"("inner":[2,"x"],"count":0,"note":null,"name":"m","Name":5})",
                       [](const Probe& p) {
                           // Key names are matched by case. "Name" is an unknown key, so its 5 is
                           // skipped, although it comes later and has the wrong type for `name`.
                           EXPECT_EQ(p.name, "m");
                           // An explicit 0 has to win over the declared default of 7; a default
                           // stands in for an absent key and not for a zero.
                           EXPECT_EQ(p.count, 0u);
                           // `inner` was given in array form inside a record in object form; each
                           // record picks its form by itself.
                           EXPECT_EQ(p.inner.a, 2);
                           EXPECT_EQ(p.inner.b, "x");
                           EXPECT_EQ(p.list, (std::vector<std::int64_t>{-1, 2}));
                           EXPECT_EQ(p.side, Pair::Right);
                       });
    expect_good<Probe>(
        R"({"name":"n","inner":{"a":1},"when":"2024-05-01T14:00:00.5+02:00","side":{"Left":null}})",
        [](const Probe& p) {
            // Returns from the lambda alone, and keeps the next line from dereferencing an empty
            // optional.
            ASSERT_TRUE(p.when.has_value());
            // The offset is applied on reading: 14:00:00.5 at +02:00 is 12:00:00.5 in UTC, and the
            // fraction is written with three digits.
            EXPECT_EQ(time::format_rfc3339(*p.when), "2024-05-01T12:00:00.500Z");
        });
}

TEST(JsonRecords, ObjectFormErrors) {
    // Wrong scalars are reported behind the value, containers before their bracket and missing
    // keys behind the closing brace. For an enum field, the text reader stops at the first byte
    // that starts neither a string nor a map, so null gives "expected value" there and a type
    // error from a parsed value. The year 0000 timestamp is well formed, but taking off its +01:00
    // offset leads to a time before that year.
    expect_bad<Probe>({
        // Missing keys: after the closing brace, the first in declaration order.
        {"{}", "missing field `name`"},
        {R"({"count":1,"inner":{"a":1}})", "missing field `name`"},
        {R"({"name":"n"})", "missing field `inner`"},
        {R"({"Name":"n","inner":{"a":1}})", "missing field `name`"},
        {R"({"name":"n","inner":{}})", "missing field `a`", R"({})"},
        // A repeated known key, reported after the repeated key; a parsed object cannot hold one.
        {R"({"name":"a","name":"b","inner":{"a":1}})", "duplicate field `name`", R"("name")", From::Text},
        {R"({"name":"a","inner":{"a":1},"list":[],"list":[]})", "duplicate field `list`", R"("list")",
         From::Text},
        // Null is none only for optional values; a default for absence does not make it acceptable.
        {R"({"name":null,"inner":{"a":1}})", "invalid type: null, expected a string", "null"},
        {R"({"name":"n","inner":{"a":1},"count":null})", "invalid type: null, expected u32", "null"},
        {R"({"name":"n","inner":{"a":1},"list":null})", "invalid type: null, expected a sequence", "null"},
        {R"({"name":"n","inner":null})", "invalid type: null, expected struct Inner", "null"},
        {R"({"name":"n","inner":{"a":1,"b":null}})", "invalid type: null, expected a string", "null"},
        {R"({"name":"n","inner":{"a":1},"side":null})", "expected value", R"("side":n)", From::Both,
         "invalid type: null, expected string or map"},
        // Wrong types.
        {R"({"name":5,"inner":{"a":1}})", "invalid type: integer `5`, expected a string", "5"},
        {R"({"name":"n","inner":"secret"})", "invalid type: string, expected struct Inner", R"("secret")"},
        {R"({"name":"n","inner":7})", "invalid type: integer `7`, expected struct Inner", "7"},
        {R"({"name":"n","inner":{"a":256}})", "invalid value: integer `256`, expected u8", "256"},
        {R"({"name":"n","inner":{"a":1},"list":[1,2.5]})", "invalid type: floating point `2.5`, expected i64",
         "2.5"},
        {R"({"name":"n","inner":{"a":1},"when":"yesterday"})", "input contains invalid characters",
         R"("yesterday")"},
        {R"({"name":"n","inner":{"a":1},"when":5})",
         "invalid type: integer `5`, expected an RFC 3339 formatted date and time string", "5"},
        {R"({"name":"n","inner":{"a":1},"when":"0000-01-01T00:00:00+01:00"})", "input is out of range",
         R"(+01:00")"},
        // Arrays and objects in the wrong place are reported before their bracket.
        {R"({"name":["x"],"inner":{"a":1}})", "invalid type: sequence, expected a string", R"({"name":)"},
        {R"({"name":{},"inner":{"a":1}})", "invalid type: map, expected a string", R"({"name":)"},
        {R"({"name":"n","inner":{"a":1},"list":{}})", "invalid type: map, expected a sequence", R"("list":)"},
    });
    // A record takes an object or an array; for anything else the message names the struct, and a
    // string is again not quoted.
    expect_bad<Probe>({
        {"\"probe\"", "invalid type: string, expected struct Probe"},
        {"5", "invalid type: integer `5`, expected struct Probe"},
        {"null", "invalid type: null, expected struct Probe"},
        {"true", "invalid type: boolean `true`, expected struct Probe"},
    });
}

TEST(JsonRecords, PositionalFormNumbersTheMissingElement) {
    // The array may end after the last required element, here index 3; list, side and when then
    // take their defaults.
    expect_good<Probe>(R"(["n",null,5,[1]])", [](const Probe& p) {
        EXPECT_EQ(p.name, "n");
        EXPECT_EQ(p.count, 5u);
        EXPECT_EQ(p.inner.a, 1);
        EXPECT_TRUE(p.list.empty());
        EXPECT_EQ(p.side, Pair::Left);
    });
    expect_good<Probe>(R"(["n","note",5,{"a":1,"b":"x"},[3],"Right","2024-01-01T00:00:00Z"])",
                       [](const Probe& p) {
                           EXPECT_EQ(p.note, "note");
                           EXPECT_EQ(p.inner.b, "x");
                           EXPECT_EQ(p.list, std::vector<std::int64_t>{3});
                           EXPECT_EQ(p.side, Pair::Right);
                           EXPECT_TRUE(p.when.has_value());
                       });
    // States the full number of fields and not the fewest accepted, although four elements can be
    // enough.
    const std::string with7 = "struct Probe with 7 elements";
    // The length in the message is the index of the element that could not be filled. For
    // ["n",null] index 2 has a default and is passed over, so `inner` at index 3 is named. Surplus
    // elements are the opposite case: a parsed array knows its size and reports 8 or 10, while the
    // text reader has seen just one element too many.
    expect_bad<Probe>({
        {"[]", "invalid length 0, expected " + with7},
        // An optional element must stand in the array, null allowed.
        {R"(["n"])", "invalid length 1, expected " + with7},
        // A defaulted element may be left off, so the next required one is named.
        {R"(["n",null])", "invalid length 3, expected " + with7},
        {R"(["n",null,5])", "invalid length 3, expected " + with7},
        {R"(["n",null,5,[]])", "invalid length 0, expected struct Inner with 2 elements", "[]"},
        {R"(["n",null,5,[1,"b",3]])", "trailing characters", "3", From::Both,
         "invalid length 3, expected fewer elements in array"},
        // Surplus elements: the text reader stops at the first, the value reader counts them.
        {R"(["n",null,5,[1],[],"Left",null,1])", "trailing characters", "null,1", From::Both,
         "invalid length 8, expected fewer elements in array"},
        {R"(["n",null,5,[1],[],"Left",null,1,2,3])", "trailing characters", "null,1", From::Both,
         "invalid length 10, expected fewer elements in array"},
        {R"(["n",null,null,[1]])", "invalid type: null, expected u32", "null,null"},
        {R"([5])", "invalid type: integer `5`, expected a string", "5"},
    });
    // The position of "trailing characters" is the surplus element itself.
    auto r = from_text<Probe>(R"(["n",null,5,[1],[],"Left",null, 1])");
    ASSERT_FALSE(r.has_value());
    // The comma is column 31 and the space column 32, so white space before the surplus element is
    // skipped before the position is taken.
    EXPECT_EQ(r.error(), "trailing characters at line 1 column 33");
}

TEST(JsonRecords, PrettyPrintedInputReads) {
    // Puts white space around the tokens of all the shapes a record can contain: an object, a
    // nested record as an array, an empty list and an enum written as a map.
    expect_good<Probe>(
        "\r\n{ \"name\" :\t\"n\" ,\n  \"inner\" : [ 1 , \"b\" ] ,\n  \"list\" : [ ] ,"
        " \"side\" : { \"Right\" : null } }\n",
        [](const Probe& p) {
            EXPECT_EQ(p.inner.b, "b");
            EXPECT_EQ(p.side, Pair::Right);
        });
}

TEST(JsonRecords, TrailingCommaAndBrokenSyntaxInsideRecords) {
    // These texts do not parse, so there is no value to try and the rows cover the text reader
    // alone. What the end of input is blamed on depends on what was due: after "[1" it is the
    // list, but after "[1," a value must follow.
    expect_bad<Probe>({
        {R"({"name":"n")", "EOF while parsing an object", "", From::Text},
        {R"({"name":"n","inner":[1)", "EOF while parsing a list", "", From::Text},
        {R"({"name":"n","inner":{"a":1},"list":[1,)", "EOF while parsing a value", "", From::Text},
        {R"({"name":"n","inner":{"a":1},})", "trailing comma", "}", From::Text},
        {R"(["n",null,5,[1],])", "trailing comma", "]", From::Text},
        {R"({"name":"n" "inner":{"a":1}})", "expected `,` or `}`", R"("n" ")", From::Text},
    });
}

TEST(JsonRecords, ErrorPositionCountsLinesAndBytes) {
    auto r = from_text<Probe>("{\n  \"name\": \"x\",\n  \"inner\": {\"a\": 300}\n}");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "invalid value: integer `300`, expected u8 at line 3 column 20");

    auto missing = from_text<Probe>("{\n  \"name\": \"x\"\n}");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "missing field `inner` at line 3 column 1");

    // Columns count bytes, not characters.
    auto bytes = from_text<Probe>("{\"name\":\"\xC3\xA9\xC3\xA9\",\"inner\":5}");
    ASSERT_FALSE(bytes.has_value());
    // The two accented letters take four bytes, which puts the 5 at column 24; counted in
    // characters it would be 22.
    EXPECT_EQ(bytes.error(), "invalid type: integer `5`, expected struct Inner at line 1 column 24");

    // A parsed value has no position.
    auto v = parse("{\n  \"name\": \"x\",\n  \"inner\": {\"a\": 300}\n}");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(from_value<Probe>(*v).error(), "invalid value: integer `300`, expected u8");
}

TEST(JsonRecords, ListsFailOnTheirFirstBadElement) {
    // Elements choose their form one by one, so an array form may stand between two objects.
    expect_good<std::vector<Inner>>(R"([{"a":1},[2],{"a":3,"b":"c"}])", [](const std::vector<Inner>& v) {
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[1].a, 2);
        EXPECT_EQ(v[2].b, "c");
    });
    expect_good<std::vector<Inner>>("[]", [](const std::vector<Inner>& v) { EXPECT_TRUE(v.empty()); });
    // One bad element fails the whole list, even when a good one follows it as in the first row.
    // The message describes the element and does not mention its index.
    expect_bad<std::vector<Inner>>({
        {R"([{"a":1},{"a":-1},{"a":3}])", "invalid value: integer `-1`, expected u8", "-1"},
        {R"([{"a":1},"x"])", "invalid type: string, expected struct Inner", R"("x")"},
        {R"([{"a":1},{}])", "missing field `a`", "{}"},
        {"null", "invalid type: null, expected a sequence"},
    });
}

// ---- Enumerations -------------------------------------------------------------------------

TEST(JsonEnums, NamesAreReadFromAStringOrAMapWithOneNullValue) {
    expect_good<Pair>(R"("Right")", [](Pair p) { EXPECT_EQ(p, Pair::Right); });
    // The map form names the variant by its key, and null says that it carries no data. It must
    // give the same result as the plain string.
    expect_good<Pair>(R"({"Right":null})", [](Pair p) { EXPECT_EQ(p, Pair::Right); });
    expect_good<Pair>(R"( { "Left" : null } )", [](Pair p) { EXPECT_EQ(p, Pair::Left); });
    expect_good<Solo>(R"("Only")", [](Solo s) { EXPECT_EQ(s, Solo::Only); });
    // Repeats the map form with an enum from the models, whose names are not declared in this
    // test.
    expect_good<models::SharedItemType>(
        R"({"Link":null})", [](models::SharedItemType t) { EXPECT_EQ(t, models::SharedItemType::Link); });
}

TEST(JsonEnums, UnknownNamesListTheAcceptedOnes) {
    // Names are matched by case, so "only" is unknown although "Only" exists. Unlike a string of
    // the wrong type, an unknown name is quoted in the message.
    expect_bad<Solo>({{R"("only")", "unknown variant `only`, expected `Only`", R"("only")"}});
    expect_bad<Pair>({
        {R"("Up")", "unknown variant `Up`, expected `Left` or `Right`", R"("Up")"},
        {R"({"Up":null})", "unknown variant `Up`, expected `Left` or `Right`", R"("Up")"},
        {R"("")", "unknown variant ``, expected `Left` or `Right`", R"("")"},
    });
    // A name from outside can be of any length: a long one is quoted in part, cut before a
    // character that would not fit whole.
    const std::string long_name = std::string(63, 'a') + "\xC3\xA9" + std::string(1 << 20, 'x');
    // The quote ends after the 63 letters, before the two bytes C3 A9, so the message holds no
    // half character. It also stays short although the name is over a million bytes long.
    expect_bad<Pair>({
        {"\"" + long_name + "\"",
         "unknown variant `" + std::string(63, 'a') + "...`, expected `Left` or `Right`"},
    });
    // From three names on, the message switches to "expected one of" with a comma-separated list
    // in declaration order.
    expect_bad<models::SharedItemType>({
        {R"("entry")", "unknown variant `entry`, expected one of `Entry`, `VaultKey`, `Link`", R"("entry")"},
    });
    expect_bad<models::FindingSeverity>({
        {R"("low")", "unknown variant `low`, expected one of `Critical`, `High`, `Medium`, `Low`",
         R"("low")"},
    });
    expect_bad<models::FindingType>({
        {R"("Weak")",
         "unknown variant `Weak`, expected one of `WeakPassword`, `ReusedPassword`, `BreachedPassword`, "
         "`StalePassword`, `MissingTotp`",
         R"("Weak")"},
    });
}

TEST(JsonEnums, OtherShapesAreRefused) {
    // The value under the variant name must be null, called "unit" in the messages. A map with no
    // key or with two keys is refused even if the names in it are valid, since it would not say
    // which variant is meant.
    expect_bad<Pair>({
        {R"({"Left":1})", "invalid type: integer `1`, expected unit", "1"},
        {R"({"Left":"x"})", "invalid type: string, expected unit", R"("x")"},
        {R"({"Left":[]})", "invalid type: sequence, expected unit", R"({"Left":)"},
        // A parsed value names the shape; the text reader fails where the second key or nothing stands.
        {"{}", "expected value", "{}", From::Both, "invalid value: map, expected map with a single key"},
        {R"({"Left":null,"Right":null})", "expected value", R"({"Left":null)", From::Both,
         "invalid value: map, expected map with a single key"},
        {"5", "expected value", "5", From::Both, "invalid type: integer `5`, expected string or map"},
        {"null", "expected value", "n", From::Both, "invalid type: null, expected string or map"},
        {"[\"Left\"]", "expected value", "[", From::Both, "invalid type: sequence, expected string or map"},
    });
}

}  // namespace
}  // namespace kelvo_core::json
