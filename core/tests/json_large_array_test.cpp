// Large arrays of records in JSON text are split into their elements and read on several
// threads, and written by several threads in runs. What comes out, and every error with its line
// and column, must be exactly what one pass gives, whatever the strings hold and wherever the
// fault stands.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/vault.hpp"

namespace large {

namespace json = kelvo_core::json;

struct Row {
    std::string s;
    std::uint32_t n = 0;
    json::Value v;
    bool operator==(const Row&) const = default;
};
const json::RecordSpec& json_spec(const Row*) {
    static const auto spec = json::record<Row>("Row", {
                                                          json::required<&Row::s>("s"),
                                                          json::required<&Row::n>("n"),
                                                          json::defaulted<&Row::v>("v"),
                                                      });
    return spec;
}

// A record that holds a large array of records itself.
struct Group {
    std::string name;
    std::vector<Row> rows;
    bool operator==(const Group&) const = default;
};
const json::RecordSpec& json_spec(const Group*) {
    static const auto spec = json::record<Group>("Group", {
                                                              json::required<&Group::name>("name"),
                                                              json::required<&Group::rows>("rows"),
                                                          });
    return spec;
}

}  // namespace large

namespace {

using large::Group;
using large::Row;
namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

// Well past the size where the reader splits the work.
constexpr std::size_t kRows = 20000;

std::string row_text(const Row& r) {
    return json::to_text(r);
}

// "[", one element per line, "]": element k stands at line k + 2, column 1.
std::string lines_document(const std::vector<std::string>& elements) {
    std::string out = "[\n";
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k != 0) out += ",\n";
        out += elements[k];
    }
    out += "\n]";
    return out;
}

std::vector<std::string> plain_elements() {
    std::vector<std::string> out;
    out.reserve(kRows);
    for (std::size_t k = 0; k < kRows; ++k) {
        out.push_back(row_text(Row{"row " + std::to_string(k), static_cast<std::uint32_t>(k), {}}));
    }
    return out;
}

// Strings made to put quotes, runs of backslashes, brackets and multi-byte characters at every
// offset of the reader's blocks.
std::string hostile_string(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "\"",
        "\\",
        "\\\\",
        "\\\"",
        "{",
        "}",
        "[",
        "]",
        ",",
        ":",
        "a",
        " ",
        "\n",
        "\t",
        "/",
        "\x01",
        "\xC3\xA9",
        "\xE2\x80\xA8",
        "\xF0\x9F\x94\x91",
        "\"}]",
        "{\"s\":",
        "],[",
    };
    std::uniform_int_distribution<int> length(0, 90);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
    std::string s;
    for (int k = length(rng); k > 0; --k) s += pieces[pick(rng)];
    return s;
}

std::vector<Row> hostile_rows(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Row> rows;
    rows.reserve(kRows);
    for (std::size_t k = 0; k < kRows; ++k) {
        Row r{hostile_string(rng), static_cast<std::uint32_t>(k), {}};
        if (k % 7 == 0) r.v = json::Value{{"nested", {hostile_string(rng), json::Value::array({1, 2})}}};
        rows.push_back(std::move(r));
    }
    return rows;
}

// The error a single pass gives for `element` standing alone, moved to `line`.
std::string error_alone_at_line(const std::string& element, std::size_t line) {
    auto alone = json::from_text<Row>(element);
    EXPECT_FALSE(alone.has_value()) << element;
    if (alone.has_value()) return {};
    std::string message = alone.error();
    const auto at = message.rfind(" at line 1 column ");
    EXPECT_NE(at, std::string::npos) << message;
    if (at == std::string::npos) return message;
    return message.replace(at, std::string_view(" at line 1").size(), " at line " + std::to_string(line));
}

std::string nested_value(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonLargeArrays, HostileStringsReadBackExactly) {
    for (unsigned seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        const auto rows = hostile_rows(seed);
        const std::string compact = json::to_text(rows);
        ASSERT_GT(compact.size(), 1000000U);
        auto read = json::from_text<std::vector<Row>>(compact);
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_TRUE(*read == rows);

        // Every kind of white space between the elements and around the brackets.
        std::string spaced = " \r\n[ \t";
        for (std::size_t k = 0; k < rows.size(); ++k) {
            if (k != 0) spaced += k % 3 == 0 ? "\n,\t " : ",";
            spaced += row_text(rows[k]);
        }
        spaced += "\r\n ]\n";
        auto read_spaced = json::from_text<std::vector<Row>>(spaced);
        ASSERT_TRUE(read_spaced.has_value()) << read_spaced.error();
        EXPECT_TRUE(*read_spaced == rows);
    }
}

TEST(JsonLargeArrays, TheSplitFindsEveryElementWhateverItsStringsHold) {
    const auto rows = hostile_rows(4);
    const std::string text = " [" + json::to_text(rows).substr(1);
    json::TextSource src(text);
    auto split = src.object_array_ahead(0);
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->elements.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        ASSERT_EQ(split->elements[k], row_text(rows[k])) << k;
    }
    EXPECT_EQ(split->end, text.size());

    // Nothing was consumed: the text still reads in full.
    std::vector<Row> read;
    ASSERT_TRUE(json::Codec<std::vector<Row>>::read(src, read).has_value());
    EXPECT_TRUE(src.finish().has_value());
    EXPECT_TRUE(read == rows);
}

TEST(JsonLargeArrays, TheSplitDeclinesWhatIsNoPlainArrayOfObjects) {
    for (std::string_view text : {
             R"({"s":"x","n":1})",
             R"([])",
             R"([{"s":"x","n":1},])",
             R"([{"s":"x","n":1} {"s":"y","n":2}])",
             R"([{"s":"x","n":1},,{"s":"y","n":2}])",
             R"([{"s":"x","n":1},["y",2]])",
             R"([{"s":"x","n":1},"y"])",
             R"([{"s":"x","n":1}})",
             R"([{"s":"x","n":1})",
             R"([{"s":"x\"}])",
             R"([{"s":"x","n":1}, {"s":"y)",
         }) {
        SCOPED_TRACE(text);
        json::TextSource src(text);
        EXPECT_FALSE(src.object_array_ahead(0).has_value());
    }
    // Too small to be worth the threads.
    json::TextSource small(R"([{"s":"x","n":1}])");
    EXPECT_FALSE(small.object_array_ahead(1024).has_value());
}

TEST(JsonLargeArrays, AVaultOfManyEntriesReadsAsWritten) {
    std::mt19937 rng(7);
    models::Vault vault = models::new_cloud_account_vault();
    for (std::size_t k = 0; k < 4000; ++k) {
        auto e = models::VaultEntry::new_(
            hostile_string(rng), "user" + std::to_string(k) + "@example.com", hostile_string(rng),
            "https://site.example.com/" + std::to_string(k), hostile_string(rng), "Login");
        vault.entries.push_back(std::move(e));
    }
    vault = std::move(vault).normalized();
    const std::string text = json::to_text(vault);
    ASSERT_GT(text.size(), 1000000U);
    auto read = json::from_text<models::Vault>(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == vault);
}

TEST(JsonLargeArrays, AFaultyElementGivesTheErrorOfOnePass) {
    const auto good = plain_elements();
    const std::size_t k = 12345;
    const std::size_t line = k + 2;
    const std::vector<std::string> faulty = {
        R"({"s":"x","n":-1})",          // value out of range
        R"({"s":"x"})",                 // missing field
        R"({"s":"x","n":1,"s":"y"})",   // duplicate field
        "{\"s\":\"x\x01\",\"n\":1}",    // raw control character
        "{\"s\":\"\xFF\",\"n\":1}",     // not UTF-8
        R"({"s":"x\q","n":1})",         // unknown escape
        R"({"s":"x","n":1])",           // closed by the wrong bracket
        R"({"s":"x","n":1,})",          // trailing comma inside
        R"({"s":"x" "n":1})",           // missing comma inside
        R"({"s":"x","n":1.5})",         // wrong kind
        R"("x")",                       // not an object
        R"({"s":"x","n":1,"v":[1,]})",  // broken kept value
    };
    for (const std::string& element : faulty) {
        SCOPED_TRACE(element);
        auto elements = good;
        elements[k] = element;
        auto r = json::from_text<std::vector<Row>>(lines_document(elements));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), error_alone_at_line(element, line));
    }
}

TEST(JsonLargeArrays, FaultsBetweenElementsGiveTheErrorOfOnePass) {
    const auto good = plain_elements();
    const std::string document = lines_document(good);
    const std::size_t last_line = kRows + 2;
    struct Case {
        std::string text;
        std::string message;
    };
    const std::string& second = good[1];
    const std::size_t second_at = document.find(second);
    const std::size_t cut_in_string = document.rfind("row ") + 2;
    const std::vector<Case> cases = {
        // A trailing comma before the closing bracket.
        {document.substr(0, document.size() - 2) + ",\n]",
         "trailing comma at line " + std::to_string(last_line) + " column 1"},
        // Two elements without a comma between them.
        {document.substr(0, second_at - 2) + "\n " + document.substr(second_at),
         "expected `,` or `]` at line 3 column 2"},
        // Cut off inside the last element's string.
        {document.substr(0, cut_in_string),
         "EOF while parsing a string at line " + std::to_string(last_line - 1) + " column " +
             std::to_string(cut_in_string - document.rfind('\n', cut_in_string) - 1)},
        // Cut off before the closing bracket.
        {document.substr(0, document.size() - 2), "EOF while parsing a list at line " +
                                                      std::to_string(last_line - 1) + " column " +
                                                      std::to_string(good.back().size())},
        // Something after the array.
        {document + " x", "trailing characters at line " + std::to_string(last_line) + " column 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = json::from_text<std::vector<Row>>(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.message);
    }
}

TEST(JsonLargeArrays, ElementsInPositionalFormStillRead) {
    auto elements = plain_elements();
    elements[500] = R"(["positional",7])";
    auto r = json::from_text<std::vector<Row>>(lines_document(elements));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(r->size(), kRows);
    EXPECT_EQ((*r)[500], (Row{"positional", 7, {}}));
    EXPECT_EQ((*r)[501].s, "row 501");
}

TEST(JsonLargeArrays, TheNestingLimitCountsTheLevelsAroundTheElement) {
    // The same deep element in a short array (read in one pass) and in a long one: accepted or
    // refused alike, with the same error at its own line.
    const auto good = plain_elements();
    bool accepted = false;
    bool refused = false;
    for (int depth : {124, 125, 126, 127}) {
        SCOPED_TRACE(depth);
        const std::string deep = R"({"s":"d","n":1,"v":)" + nested_value(depth) + "}";
        auto short_read = json::from_text<std::vector<Row>>(lines_document({good[0], deep}));
        auto elements = good;
        elements[9000] = deep;
        auto long_read = json::from_text<std::vector<Row>>(lines_document(elements));
        ASSERT_EQ(short_read.has_value(), long_read.has_value());
        if (short_read.has_value()) {
            accepted = true;
            EXPECT_EQ(json::dump((*long_read)[9000].v), nested_value(depth));
        } else {
            refused = true;
            std::string expected = short_read.error();
            expected.replace(expected.find(" at line 3 "), std::string_view(" at line 3 ").size(),
                             " at line 9002 ");
            EXPECT_EQ(long_read.error(), expected);
        }
    }
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(refused);
}

TEST(JsonLargeArrays, LargeArraysInsideLargeArraysRead) {
    std::vector<Group> groups;
    for (unsigned seed = 30; seed < 33; ++seed)
        groups.push_back(Group{std::to_string(seed), hostile_rows(seed)});
    auto nested = json::from_text<std::vector<Group>>(json::to_text(groups));
    ASSERT_TRUE(nested.has_value()) << nested.error();
    EXPECT_TRUE(*nested == groups);
    auto single = json::from_text<Group>(json::to_text(groups[1]));
    ASSERT_TRUE(single.has_value()) << single.error();
    EXPECT_TRUE(*single == groups[1]);
}

TEST(JsonLargeArrays, ReadsOnSeveralThreadsAtOnceAreEachRight) {
    std::vector<std::vector<Row>> expected;
    std::vector<std::string> texts;
    for (unsigned seed = 10; seed < 14; ++seed) {
        expected.push_back(hostile_rows(seed));
        texts.push_back(json::to_text(expected.back()));
    }
    std::vector<int> right(texts.size(), 0);
    {
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < texts.size(); ++t) {
            readers.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    auto r = json::from_text<std::vector<Row>>(texts[t]);
                    if (r.has_value() && *r == expected[t]) ++right[t];
                }
            });
        }
    }
    for (int n : right) EXPECT_EQ(n, 3);
}

// The text of an array as one pass writes it: each element on its own, joined by commas.
template <class T>
std::string one_pass_text(const std::vector<T>& list) {
    std::string out = "[";
    for (std::size_t k = 0; k < list.size(); ++k) {
        if (k != 0) out += ',';
        out += json::to_text(list[k]);
    }
    return out + "]";
}

TEST(JsonLargeArrays, WritingOnSeveralThreadsGivesTheTextOfOnePass) {
    // Around the length where the writer splits the work, and far past it, so that every run
    // boundary falls somewhere else; the text after a prefix already in the output too.
    const auto rows = hostile_rows(40);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{511}, std::size_t{512},
                          std::size_t{513}, std::size_t{1025}, std::size_t{4099}, kRows}) {
        SCOPED_TRACE(n);
        const std::vector<Row> part(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(json::to_text(part), one_pass_text(part));
        std::string out = "{\"before\":";
        json::append_text(out, part);
        EXPECT_EQ(out, "{\"before\":" + one_pass_text(part));
    }
    // Long arrays inside the records of a long array.
    std::vector<Group> groups;
    for (unsigned seed = 41; seed < 44; ++seed)
        groups.push_back(Group{std::to_string(seed), hostile_rows(seed)});
    std::vector<Group> many(600, Group{"small", {rows[0], rows[1]}});
    many[300] = groups[0];
    EXPECT_EQ(json::to_text(groups), one_pass_text(groups));
    EXPECT_EQ(json::to_text(many), one_pass_text(many));
}

TEST(JsonLargeArrays, WritesOnSeveralThreadsAtOnceAreEachRight) {
    std::vector<std::vector<Row>> lists;
    std::vector<std::string> expected;
    for (unsigned seed = 50; seed < 54; ++seed) {
        lists.push_back(hostile_rows(seed));
        expected.push_back(one_pass_text(lists.back()));
    }
    std::vector<int> right(lists.size(), 0);
    {
        std::vector<std::jthread> writers;
        for (std::size_t t = 0; t < lists.size(); ++t) {
            writers.emplace_back([&, t] {
                for (int round = 0; round < 3; ++round) {
                    if (json::to_text(lists[t]) == expected[t]) ++right[t];
                }
            });
        }
    }
    for (int n : right) EXPECT_EQ(n, 3);
}

TEST(JsonLargeArrays, AForkedChildReadsWithoutItsParentsThreads) {
    const auto rows = hostile_rows(21);
    const std::string text = json::to_text(rows);
    ASSERT_TRUE(json::from_text<std::vector<Row>>(text).has_value());  // the parent's helpers run

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(60);  // a read waiting for helpers the child does not have ends here
        auto r = json::from_text<std::vector<Row>>(text);
        ::_exit(r.has_value() && *r == rows && json::to_text(rows) == text ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
