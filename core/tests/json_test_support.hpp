#pragma once
// Tables of reads that must fail, run through both sources: JSON text (with the
// position suffix) and a parsed value.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/json.hpp"

namespace json_test {

enum class From { Both, Text, Value };

// One read that must fail. The text error carries " at line 1 column C" where C is
// the end of the last occurrence of `at` in the text (the whole text when empty,
// 0 for "^": before the first byte).
struct Bad {
    std::string text;
    std::string message;
    std::string at = "";
    From from = From::Both;
    std::string value_message = "";  // from a parsed value, when it differs
};

inline std::size_t column_of(const Bad& c) {
    if (c.at.empty()) return c.text.size();
    if (c.at == "^") return 0;
    auto p = c.text.rfind(c.at);
    EXPECT_NE(p, std::string::npos) << "bad fixture: " << c.at;
    return p + c.at.size();
}

template <class T>
void expect_bad(const std::vector<Bad>& cases) {
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.from != From::Value) {
            auto r = kelvo_core::json::from_text<T>(c.text);
            if (r.has_value()) {
                ADD_FAILURE() << "text read succeeded";
            } else {
                EXPECT_EQ(r.error(), c.message + " at line 1 column " + std::to_string(column_of(c)));
            }
        }
        if (c.from != From::Text) {
            auto v = kelvo_core::json::parse(c.text);
            if (!v.has_value()) {
                ADD_FAILURE() << "fixture does not parse: " << v.error();
                continue;
            }
            auto r = kelvo_core::json::from_value<T>(*v);
            if (r.has_value()) {
                ADD_FAILURE() << "value read succeeded";
            } else {
                EXPECT_EQ(r.error(), c.value_message.empty() ? c.message : c.value_message);
            }
        }
    }
}

}  // namespace json_test
