// The compact JSON writer: string escaping, numbers and the sorted JSON value form.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"

namespace kelvo_core::json {
namespace {

// The result includes the surrounding quotes that write_string adds, so expected strings in this
// file carry them too.
std::string escaped(std::string_view s) {
    std::string out;
    write_string(out, s);
    return out;
}

TEST(JsonWriterStrings, EscapeTable) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"\"", R"("\"")"},
        {"\\", R"("\\")"},
        {"\b", R"("\b")"},
        {"\t", R"("\t")"},
        {"\n", R"("\n")"},
        {"\f", R"("\f")"},
        {"\r", R"("\r")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0B", R"("\u000b")"},
        {"\x1A", R"("\u001a")"},
        {"\x1F", R"("\u001f")"},
        {" ", R"(" ")"},
        {"/", R"("/")"},
        {"\x7F", "\"\x7F\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xE2\x82\xAC", "\"\xE2\x82\xAC\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"</script>", R"("</script>")"},
        {"a\"b\\c\nd\x01"
         "e/f",
         R"("a\"b\\c\nd\u0001e/f")"},
        {"", R"("")"},
    };
    // Direct writing, typed text, the kept value and the secret string have to agree byte for
    // byte, so a change to escaping in one path shows up here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(escaped(c.in), c.out);
        EXPECT_EQ(to_text(c.in), c.out);
        EXPECT_EQ(dump(Value(c.in)), c.out);
        EXPECT_EQ(to_text(secret::SecretString(c.in)), c.out);
    }
}

TEST(JsonWriterStrings, EveryAsciiCharacterReadsBackUnchanged) {
    std::string all;
    // The loop starts at zero, so the string holds an embedded NUL and the comparison below
    // depends on std::string keeping its length.
    for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
    all += "\xC3\xA9\xF0\x9F\x98\x80";
    const std::string text = to_text(all);
    auto back = from_text<std::string>(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, all);
    // Only the two escapes and control characters are rewritten.
    EXPECT_NE(text.find(" !\\\"#$%&'()*+,-./0123456789"), std::string::npos);
    // The input has one backslash between the brackets, and the text must have two.
    EXPECT_NE(text.find("[\\\\]^_`"), std::string::npos);
}

// Long plain runs are scanned eight bytes at a time: a byte that needs attention must be
// found at every position of such a word, in the writer and in the reader.
TEST(JsonWriterStrings, SpecialBytesAreFoundAtEveryOffsetOfALongRun) {
    // The last three entries are written unchanged: they check that a two-byte character, 0x7F and
    // the highest printable ASCII character do not upset the scan.
    const std::string specials[] = {"\"",       "\\",   "\n", "\x01", "\x1f", std::string(1, '\0'),
                                    "\xC3\xA9", "\x7f", "~"};
    for (const std::string& special : specials) {
        // Twenty offsets pass through every position of an eight-byte word at least twice, and the
        // 23 trailing bytes leave whole words to scan after the special one.
        for (std::size_t offset = 0; offset < 20; ++offset) {
            std::string value(offset, 'a');
            value += special;
            value += std::string(23, 'b');
            SCOPED_TRACE(testing::Message() << "special " << escaped(special) << " at " << offset);
            const std::string text = escaped(value);
            auto back = from_text<std::string>(text);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(*back, value);
            // The escaped form of the special byte stands exactly where it was.
            const std::string inner = escaped(special).substr(1, escaped(special).size() - 2);
            // The 1 skips the opening quote. For a newline at offset 3, inner is the two
            // characters \n and must stand at positions 4 and 5 of the text.
            EXPECT_EQ(text.substr(1 + offset, inner.size()), inner);
        }
    }
    // A raw control character inside a long string is refused wherever it stands.
    for (std::size_t offset = 0; offset < 20; ++offset) {
        // The \t here is a real tab byte in the JSON text, not the two-character escape that a
        // reader accepts.
        std::string raw = "\"" + std::string(offset, 'a') + "\t" + std::string(23, 'b') + "\"";
        EXPECT_FALSE(from_text<std::string>(raw).has_value()) << offset;
    }
}

TEST(JsonWriterStrings, InvalidUtf8IsNeverEmitted) {
    struct Case {
        std::string in;
        std::string out;
    };
    // These three bytes are U+FFFD, the replacement character, in UTF-8.
    const std::string fffd = "\xEF\xBF\xBD";
    // Each byte that cannot be part of a valid sequence gets its own replacement, and scanning
    // resumes at the next byte. The truncated F0 9F 98 therefore gives three replacements rather
    // than one, and C3 followed by a parenthesis keeps the parenthesis. Overlong forms, surrogates
    // and code points above U+10FFFF count as invalid.
    const Case cases[] = {
        {"\xFF", "\"" + fffd + "\""},
        {"a\xC3", "\"a" + fffd + "\""},
        {"\xC3(", "\"" + fffd + "(\""},
        {"\xC0\xAF", "\"" + fffd + fffd + "\""},
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},
        {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},
        {"\xF0\x9F\x98", "\"" + fffd + fffd + fffd + "\""},
        {"ok\xC3\xA9\x80", "\"ok\xC3\xA9" + fffd + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(escaped(c.in), c.out);
        EXPECT_TRUE(parse(escaped(c.in)).has_value());
    }
    // Keys of kept values are escaped the same way.
    Value obj = Value::object();
    obj["\xFF\n"] = 1;
    EXPECT_EQ(dump(obj), "{\"" + fffd + "\\n\":1}");
}

TEST(JsonWriterNumbers, IntegersArePlainDecimal) {
    // The eight-bit types are character types in C++, so this also checks that they are written as
    // numbers and not as characters.
    EXPECT_EQ(to_text(std::uint8_t{255}), "255");
    EXPECT_EQ(to_text(std::int8_t{-128}), "-128");
    EXPECT_EQ(to_text(std::uint16_t{65535}), "65535");
    EXPECT_EQ(to_text(std::int16_t{-32768}), "-32768");
    EXPECT_EQ(to_text(std::uint32_t{4294967295u}), "4294967295");
    // The minimum is built by subtraction because 2147483648 does not fit an int before the minus
    // sign is applied.
    EXPECT_EQ(to_text(std::int32_t{-2147483647 - 1}), "-2147483648");
    EXPECT_EQ(to_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(to_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
    EXPECT_EQ(to_text(std::numeric_limits<std::int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(to_text(std::uint32_t{0}), "0");
    EXPECT_EQ(dump(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
    EXPECT_EQ(dump(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
    // The kept value records signedness: this maximum would not fit a signed 64-bit integer.
    EXPECT_EQ(to_value(std::numeric_limits<std::uint64_t>::max()).type(), Value::value_t::number_unsigned);
    EXPECT_EQ(to_value(std::int64_t{-1}).type(), Value::value_t::number_integer);
}

TEST(JsonWriterNumbers, FloatsStayFloatsAndRoundTrip) {
    struct Case {
        double d;
        const char* text;
    };
    // Every text has a decimal point or an exponent, so it reads back as a float and not as an
    // integer. Plain notation still holds at 1e15, while 1e16 and 1e-7 switch to an exponent,
    // written without a plus sign or padding zeros. The last two rows are the smallest subnormal
    // and the largest finite double.
    const Case cases[] = {
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.5, "1.5"},
        {0.1, "0.1"},
        {100.0, "100.0"},
        {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e300, "1.5e300"},
        {0.0001, "0.0001"},
        {1e-7, "1e-7"},
        {1.25e-7, "1.25e-7"},
        {5e-324, "5e-324"},
        {DBL_MAX, "1.7976931348623157e308"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dump(Value(c.d)), c.text);
        auto back = parse(c.text);
        ASSERT_TRUE(back.has_value()) << back.error();
        ASSERT_TRUE(back->is_number_float());
        // Equality is exact on purpose: the digits written must be enough to restore the same
        // double.
        EXPECT_EQ(back->get<double>(), c.d);
        // Negative zero compares equal to zero, so only the sign bit can show that the minus
        // survived.
        EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.d));
    }
}

TEST(JsonWriterValues, ObjectKeysComeOutInByteOrder) {
    auto v = parse(R"({"b":1,"a":{"z":[],"y":{}},"B":true,"aa":null,"é":"x","\u007f":-1,"":0})");
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(
        dump(*v),
        "{\"\":0,\"B\":true,\"a\":{\"y\":{},\"z\":[]},\"aa\":null,\"b\":1,\"\x7F\":-1,\"\xC3\xA9\":\"x\"}");
    EXPECT_EQ(dump(Value::array()), "[]");
    EXPECT_EQ(dump(Value::object()), "{}");
    EXPECT_EQ(dump(Value(nullptr)), "null");
    EXPECT_EQ(dump(Value(false)), "false");
}

TEST(JsonWriterValues, RecordValueFormSortsKeysAndEqualsOnEqualFields) {
    models::SharePermissions p{true, false, false, true};
    // Direct text keeps the record's own field order, with can_view first; only the value form
    // sorts, which moves can_edit to the front. Code that compares or stores text must not mix the
    // two.
    EXPECT_EQ(to_text(p), R"({"can_view":true,"can_edit":false,"can_reshare":false,"show_password":true})");
    EXPECT_EQ(dump(to_value(p)),
              R"({"can_edit":false,"can_reshare":false,"can_view":true,"show_password":true})");
    models::SharePermissions q = p;
    EXPECT_EQ(to_value(p), to_value(q));
    q.can_reshare = true;
    EXPECT_NE(to_value(p), to_value(q));

    // These two field names are already in sorted order, so both forms give the same text.
    models::CausalStamp s;
    EXPECT_EQ(to_text(s), R"({"counter":0,"replica_id":""})");
    EXPECT_EQ(dump(to_value(s)), R"({"counter":0,"replica_id":""})");

    // An empty optional is written as null in both forms.
    std::optional<models::SharePermissions> none;
    EXPECT_EQ(to_text(none), "null");
    EXPECT_TRUE(to_value(none).is_null());
    std::vector<models::CausalStamp> list(2);
    list[1].counter = 3;
    EXPECT_EQ(to_text(list), R"([{"counter":0,"replica_id":""},{"counter":3,"replica_id":""}])");
    EXPECT_EQ(to_text(std::vector<models::CausalStamp>{}), "[]");
}

TEST(JsonWriterValues, AppendTextAddsToTheBuffer) {
    std::string out = "[";
    // The buffer is extended, not cleared, and no separator is added, so the caller supplies the
    // brackets and any commas.
    append_text(out, models::CausalStamp{7, "r"});
    out += "]";
    EXPECT_EQ(out, R"([{"counter":7,"replica_id":"r"}])");
}

}  // namespace
}  // namespace kelvo_core::json
