// A call's argument rebuilt from its changes to the large answer the page holds: the records
// named by place come from the held answer's own text, the rest as sent; anything that does not
// fit is refused (the page then sends the whole argument).

#include "runtime/call_changes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kelvo_desktop::runtime::rebuild_argument;

// The string in record 2 holds an escaped quote and two closing brackets, so a scan that counted
// brackets without following strings and escapes would end that record or the list too early.
// "word" is there as a value that is no list, and "nums" as a list whose entries are no objects.
constexpr std::string_view kHeld =
    R"({"list":[{"id":1},{"id":2,"s":"a\"]}b"},{"id":3}],"word":"x","obj":{"k":[1,2]},"nums":[5,6]})";

// Copies the result into a plain string so a case can compare it with an expected text or with
// nullopt. The held text comes last here, to have a default, but goes first to rebuild_argument.
std::optional<std::string> rebuilt(std::string_view args, std::string_view changes,
                                   std::string_view held = kHeld) {
    auto out = rebuild_argument(held, args, changes);
    if (!out) return std::nullopt;
    return std::string(out->data(), out->size());
}

TEST(CallChanges, RecordsNamedByPlaceComeFromTheHeldAnswerAndTheRestAsSent) {
    struct Case {
        const char* what;
        std::string_view args;
        std::string_view changes;
        std::string_view expected;
    };
    // "keep" is the length of the new list and "set" holds pairs of place and record, counted from
    // 0. In the first case keep is 3 and place 1 is set, so places 0 and 2 are copied from the
    // held list and {"id":20} goes between them. With keep 4 and place 3 set, the three held
    // records are followed by the new one.
    const Case cases[] = {
        {"one record replaced, a value whole", "{}",
         R"({"into":"vault","keys":{"list":{"keep":3,"set":[[1,{"id":20}]]},"word":{"value":"y"}}})",
         R"({"vault":{"list":[{"id":1},{"id":20},{"id":3}],"word":"y"}})"},
        {"appended, with the held record that has a bracket in a string", "{}",
         R"({"into":"vault","keys":{"list":{"keep":4,"set":[[3,{"id":4}]]}}})",
         R"({"vault":{"list":[{"id":1},{"id":2,"s":"a\"]}b"},{"id":3},{"id":4}]}})"},
        {"shortened, nothing set", "{}", R"({"into":"vault","keys":{"list":{"keep":1,"set":[]}}})",
         R"({"vault":{"list":[{"id":1}]}})"},
        {"every place set, a list of numbers", "{}",
         R"({"into":"vault","keys":{"nums":{"keep":2,"set":[[0,7],[1,[8]]]}}})",
         R"({"vault":{"nums":[7,[8]]}})"},
        {"a list kept whole that is not of records", "{}",
         R"({"into":"vault","keys":{"nums":{"keep":2,"set":[]}}})", R"({"vault":{"nums":[5,6]}})"},
        {"keys in the order listed, other members of the argument after", R"({"force":true,"n":[1]})",
         R"({"into":"doc","keys":{"obj":{"value":{"k":null}},"list":{"keep":0,"set":[]}}})",
         R"({"doc":{"obj":{"k":null},"list":[]},"force":true,"n":[1]})"},
        {"a key with an escape", "{}", R"({"keys":{"a\"b":{"value":1}},"into":"v\n"})",
         R"({"v\n":{"a\"b":1}})"},
        {"no keys", "{}", R"({"into":"vault","keys":{}})", R"({"vault":{}})"},
    };
    for (const auto& c : cases) {
        // The comparison is of text, not of parsed JSON, so member order and spacing count as
        // well.
        EXPECT_EQ(rebuilt(c.args, c.changes), std::optional<std::string>(c.expected)) << c.what;
    }
}

TEST(CallChanges, ChangesThatDoNotFitTheHeldAnswerAreRefused) {
    struct Case {
        const char* what;
        std::string_view args;
        std::string_view changes;
    };
    // Most cases break one rule of an otherwise fitting change. For "neither set nor held", keep
    // is 5 and place 4 is set: the held list covers places 0 to 2, so place 3 has no source and
    // the whole change is refused rather than leaving a gap.
    const Case cases[] = {
        {"a place past the length", "{}", R"({"into":"v","keys":{"list":{"keep":2,"set":[[2,{}]]}}})"},
        {"places not rising", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[1,{}],[0,{}]]}}})"},
        {"a place given twice", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[1,{}],[1,{}]]}}})"},
        {"a place neither set nor held", "{}", R"({"into":"v","keys":{"list":{"keep":5,"set":[[4,{}]]}}})"},
        {"a negative place", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[-1,{}]]}}})"},
        {"a fractional place", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[1.5,{}]]}}})"},
        {"a set entry of three", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[1,{},{}]]}}})"},
        {"a list over a held value that is not one", "{}",
         R"({"into":"v","keys":{"word":{"keep":0,"set":[]}}})"},
        {"a list over a key the answer does not have", "{}",
         R"({"into":"v","keys":{"none":{"keep":0,"set":[]}}})"},
        {"a list without its set", "{}", R"({"into":"v","keys":{"list":{"keep":1}}})"},
        {"a value with more beside it", "{}", R"({"into":"v","keys":{"word":{"value":1,"keep":0}}})"},
        {"an unknown member", "{}", R"({"into":"v","keys":{},"from":"v"})"},
        {"no member to fill", "{}", R"({"keys":{}})"},
        {"the argument already has the member", R"({"v":1})", R"({"into":"v","keys":{}})"},
        {"an argument that is not an object", "[]", R"({"into":"v","keys":{}})"},
        {"text after the changes", "{}", R"({"into":"v","keys":{}} x)"},
        {"unclosed changes", "{}", R"({"into":"v","keys":{"list":{"keep":3,"set":[[1,{"id":)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rebuilt(c.args, c.changes), std::nullopt) << c.what;
    }
    // A held text that is not an object of members fits nothing.
    EXPECT_EQ(rebuilt("{}", R"({"into":"v","keys":{}})", "[1]"), std::nullopt);
    // The held list is cut off here. The changes name no key, so nothing would be copied from the
    // held text, yet it is still refused.
    EXPECT_EQ(rebuilt("{}", R"({"into":"v","keys":{}})", R"({"list":[)"), std::nullopt);
}

}  // namespace
