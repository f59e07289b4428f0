// The one argument reader: a whole argument object decoded into a command's record, with the
// exact texts the pages and their tests rely on.

#include "kelvo_desktop/commands/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "kelvo_core/secret.hpp"

namespace {

using nlohmann::json;
namespace dispatch = kelvo_desktop::dispatch;
namespace j = kelvo_core::json;

// A record with one field for each kind of declaration and value the reader handles: required,
// optional and defaulted; text, secret, number and flag.
struct SampleArgs {
    std::string email;
    kelvo_core::secret::SecretString password;
    std::uint32_t count = 0;
    bool force = false;
    std::optional<std::string> path;
    // Optional and not a plain bool, so that a given false stays apart from a key that is absent.
    std::optional<bool> remember;
    // Defaulted: an absent key leaves 0, which cannot be told from a given 0.
    std::int64_t skew = 0;
};
// The unnamed pointer is never read; its type alone picks this overload. The spec is built on the
// first call and shared afterwards. The order of its fields is the order in which faults are
// looked for, so moving one changes which error is reported.
const j::RecordSpec& json_spec(const SampleArgs*) {
    static const j::RecordSpec spec = j::record<SampleArgs>(
        "SampleArgs",
        {j::required<&SampleArgs::email>("email"), j::required<&SampleArgs::password>("password"),
         j::required<&SampleArgs::count>("count"), j::required<&SampleArgs::force>("force"),
         j::optional<&SampleArgs::path>("path"), j::optional<&SampleArgs::remember>("remember"),
         j::defaulted<&SampleArgs::skew>("skewSeconds")});
    return spec;
}

constexpr std::string_view kCmd = "sample_cmd";

// Holds the required keys only, so a test that adds or removes one key makes exactly one change.
json good() {
    return json{{"email", "a@example.com"}, {"password", "pw"}, {"count", 3}, {"force", true}};
}
// The base is taken by value, so the caller's object is untouched. A null value is stored as null
// and does not remove the key, which lets the cases tell null from absent.
json with(json base, const std::string& key, json value) {
    base[key] = std::move(value);
    return base;
}
json without(json base, const std::string& key) {
    base.erase(key);
    return base;
}

TEST(ReadArgs, RefusalsNameTheFirstFaultyKeyInTheRecordsOrder) {
    // Ends inside an open backtick; each case continues with the key and closes it.
    const std::string p = "invalid args `";
    // A required key that is null gets the same text as an absent one. Numbers and booleans are
    // quoted in the error, strings are not. A whole number outside u32 is an "invalid value",
    // while 1.5 is an "invalid type".
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {without(good(), "email"), p + "email` for command `sample_cmd`: missing required key email"},
        {with(good(), "email", nullptr), p + "email` for command `sample_cmd`: missing required key email"},
        {with(good(), "email", 5),
         p + "email` for command `sample_cmd`: invalid type: integer `5`, expected a string"},
        {with(good(), "password", true),
         p + "password` for command `sample_cmd`: invalid type: boolean `true`, expected a string"},
        // A secret's text is never named, only its kind.
        {with(good(), "count", "secret-ish"),
         p + "count` for command `sample_cmd`: invalid type: string, expected u32"},
        {with(good(), "count", -1),
         p + "count` for command `sample_cmd`: invalid value: integer `-1`, expected u32"},
        {with(good(), "count", 4294967296ull),
         p + "count` for command `sample_cmd`: invalid value: integer `4294967296`, expected u32"},
        {with(good(), "count", 1.5),
         p + "count` for command `sample_cmd`: invalid type: floating point `1.5`, expected u32"},
        {with(good(), "force", "yes"),
         p + "force` for command `sample_cmd`: invalid type: string, expected a boolean"},
        {with(good(), "path", 1),
         p + "path` for command `sample_cmd`: invalid type: integer `1`, expected a string"},
        {with(good(), "remember", "no"),
         p + "remember` for command `sample_cmd`: invalid type: string, expected a boolean"},
        {with(good(), "skewSeconds", "x"),
         p + "skewSeconds` for command `sample_cmd`: invalid type: string, expected i64"},
        // Two faults: the earlier field of the record is the one reported.
        {with(without(good(), "force"), "email", 1),
         p + "email` for command `sample_cmd`: invalid type: integer `1`, expected a string"},
        // Not an object: as if no key were given.
        {json::array({"a@example.com"}), p + "email` for command `sample_cmd`: missing required key email"},
        {json("text"), p + "email` for command `sample_cmd`: missing required key email"},
    };
    // The limit of u32 is tested from both sides: 4294967296 is refused here, and 4294967295 is
    // accepted in the next test.
    for (const auto& c : cases) {
        auto read = dispatch::read_args<SampleArgs>(c.args, kCmd);
        ASSERT_FALSE(read) << c.args.dump();
        EXPECT_EQ(read.error(), c.error) << c.args.dump();
    }
}

TEST(ReadArgs, OptionalAndDefaultedFieldsAbsentOrNullAreNotGivenAndUnknownKeysAreIgnored) {
    // Only the required keys are given, so the remaining three fields must show their "not given"
    // state.
    auto plain = dispatch::read_args<SampleArgs>(good(), kCmd);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->email, "a@example.com");
    EXPECT_EQ(plain->password.view(), "pw");
    EXPECT_EQ(plain->count, 3u);
    EXPECT_TRUE(plain->force);
    EXPECT_EQ(plain->path, std::nullopt);
    EXPECT_EQ(plain->remember, std::nullopt);
    EXPECT_EQ(plain->skew, 0);

    // Null in an optional or defaulted field counts as absent, whereas null in a required field is
    // refused. The unknown key holds an array to show that its value is not looked at either.
    json nulls = good();
    nulls["path"] = nullptr;
    nulls["remember"] = nullptr;
    nulls["skewSeconds"] = nullptr;
    nulls["somethingElse"] = json::array({1, 2});
    auto read = dispatch::read_args<SampleArgs>(nulls, kCmd);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->path, std::nullopt);
    EXPECT_EQ(read->remember, std::nullopt);
    EXPECT_EQ(read->skew, 0);

    // Values that could be mistaken for "not given" or overflow: false must come back as false and
    // not as nullopt, the skew is negative, and the count is the largest u32.
    json given = good();
    given["path"] = "/tmp/v";
    given["remember"] = false;
    given["skewSeconds"] = -30;
    given["count"] = 4294967295u;
    auto full = dispatch::read_args<SampleArgs>(given, kCmd);
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->path, "/tmp/v");
    EXPECT_EQ(full->remember, false);
    EXPECT_EQ(full->skew, -30);
    EXPECT_EQ(full->count, 4294967295u);
}

// Large arguments are read straight from the page's text. That reader either gives exactly the
// record the value reader gives, or gives nothing and leaves the text to the value reader.
TEST(ReadArgs, TheTextReaderAgreesWithTheValueReaderOrStepsAside) {
    const struct {
        std::string_view text;
        bool read_from_text;
    } cases[] = {
        {R"({"email":"a@example.com","password":"pw","count":3,"force":true})", true},
        {" {\n \"force\" : false ,\"count\":0,\t\"password\":\"p\\u0077\",\"email\":\"\"}\r\n", true},
        {R"({"email":"e","password":"p","count":1,"force":true,"path":null,"remember":null,"skewSeconds":null})",
         true},
        {R"({"email":"e","password":"p","count":4294967295,"force":true,"path":"/tmp/v","remember":false,)"
         R"("skewSeconds":-30,"other":[1,{"deep":[null,"x"]}]})",
         true},
        // A repeated key: the value reader keeps the last one.
        {R"({"email":"first","email":"second","password":"p","count":1,"force":true})", false},
        {R"({"email":null,"password":"p","count":1,"force":true})", false},
        {R"({"password":"p","count":1,"force":true})", false},
        {R"({"email":"e","password":"p","count":-1,"force":true})", false},
        {R"({"email":"e","password":"p","count":1.0,"force":true})", false},
        {R"(["a@example.com","p",1,true])", false},
        {R"("text")", false},
        {"null", false},
        {"{}", false},
    };
    for (const auto& c : cases) {
        // Yields a record or nothing, with no error text; the message for a refusal comes from
        // read_args.
        auto from_text = dispatch::read_args_text<SampleArgs>(c.text);
        EXPECT_EQ(from_text.has_value(), c.read_from_text) << c.text;
        auto from_value = dispatch::read_args<SampleArgs>(json::parse(c.text), kCmd);
        // Nothing is asked of the value reader when the text reader steps aside, because that
        // covers both faulty input and the valid text with a repeated key.
        if (from_text) {
            ASSERT_TRUE(from_value) << c.text << ": " << from_value.error();
            // SampleArgs has no equality operator, so the two records are compared by their JSON
            // text.
            EXPECT_EQ(j::to_text(*from_text), j::to_text(*from_value)) << c.text;
        }
    }
    // Index 4 is the case with the repeated key; a case inserted before it would shift this
    // number. json::parse keeps the last of two equal keys, so "second" wins.
    auto repeated = dispatch::read_args<SampleArgs>(json::parse(cases[4].text), kCmd);
    ASSERT_TRUE(repeated) << repeated.error();
    EXPECT_EQ(repeated->email, "second");
}

TEST(ReadArgs, ACommandWithoutArgumentsTakesAnything) {
    // Null and an array pass here, though they fail for SampleArgs: there the first required key
    // is reported, and NoArgs has no such key.
    for (const json& args : {json::object(), json(nullptr), json{{"x", 1}}, json::array()}) {
        EXPECT_TRUE(dispatch::read_args<dispatch::NoArgs>(args, kCmd)) << args.dump();
    }
}

}  // namespace
