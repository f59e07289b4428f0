// Password generation, extension registration and focus over loopback.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "kelvo_core/password_gen.hpp"
#include "kelvo_desktop/bridge/misc_routes.hpp"
#include "kelvo_desktop/shell/native_messaging.hpp"
#include "support/bridge_routes_fixture.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace bridge = kelvo_desktop::bridge;
namespace pg = kelvo_core::password_gen;

struct Classes {
    std::size_t lower = 0, upper = 0, digits = 0, symbols = 0, other = 0;
};
// Looks each character up in the generator's own alphabets and counts it once, so the five counts
// add up to the length. A character from outside them lands in other.
Classes classes_of(std::string_view password) {
    Classes c;
    for (const char ch : password) {
        if (pg::kLowerChars.find(ch) != std::string_view::npos) {
            ++c.lower;
        } else if (pg::kUpperChars.find(ch) != std::string_view::npos) {
            ++c.upper;
        } else if (pg::kDigitChars.find(ch) != std::string_view::npos) {
            ++c.digits;
        } else if (pg::kSymbolChars.find(ch) != std::string_view::npos) {
            ++c.symbols;
        } else {
            ++c.other;
        }
    }
    return c;
}

class MiscRoutes : public BridgeRoutesFixture {
   protected:
    // Failed expectations are followed by a plain return because the ASSERT macros cannot be used
    // in a function that returns a value. The empty string then also fails the caller's check on
    // length or class.
    std::string password(const httplib::Result& r) {
        EXPECT_TRUE(r);
        if (!r) return {};
        EXPECT_EQ(r->status, 200) << r->body;
        if (r->status != 200) return {};
        return nlohmann::json::parse(r->body).at("password");
    }
};

TEST_F(MiscRoutes, DefaultsGiveTwelveCharactersOfEveryClass) {
    // Query and body are both empty, so every option takes its default.
    const std::string p = password(post("/generate-password", "", ""));
    EXPECT_EQ(p.size(), 12u);
    const Classes c = classes_of(p);
    EXPECT_GE(c.lower, 1u);
    EXPECT_GE(c.upper, 1u);
    EXPECT_GE(c.digits, 1u);
    EXPECT_GE(c.symbols, 1u);
    EXPECT_EQ(c.other, 0u);
    // An approved agent may generate too.
    EXPECT_EQ(password(post("/generate-password", "", "", kAgentToken)).size(), 12u);
    // An empty token is refused, so generation is not an open route.
    EXPECT_EQ(post("/generate-password", "", "", "")->status, 401);
}

struct GenCase {
    std::string query;
    std::string body;  // sent as JSON when not empty
    std::size_t length;
};

// The body rows show when JSON takes over. An empty object is usable and gives the default 12, not
// the 8 of the query, and a null length also means the default. Broken JSON or a negative length
// leaves the query in charge. An array is read by field position, with length first.
TEST_F(MiscRoutes, LengthAndSourceOfTheOptions) {
    // Lengths are clamped to 4 to 128 after parsing, so even the largest unsigned 64-bit number is
    // accepted and becomes 128. "%2B" is an encoded plus; a bare one would decode to a space.
    // Unknown names are ignored, even when repeated.
    const std::vector<GenCase> cases = {
        {"?length=2", "", 4},
        {"?length=0", "", 4},
        {"?length=1000", "", 128},
        {"?length=%2B20", "", 20},
        {"?length=18446744073709551615", "", 128},
        {"?length=8&unknown=x&unknown=y", "", 8},
        // A usable body decides alone; an unusable one is ignored.
        {"?length=8", R"({"length":20})", 20},
        {"?length=8", R"({})", 12},
        {"?length=8", R"({"length":20)", 8},
        {"?length=8", R"({"length":-1})", 8},
        {"?length=8", R"([30,true,true,true,true,1])", 30},
        {"", R"({"length":null,"extra":1})", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query + " " + c.body);
        // The content type is sent only along with a body, so the query rows do not look like
        // requests with empty JSON.
        EXPECT_EQ(
            password(post("/generate-password" + c.query, c.body, c.body.empty() ? "" : "application/json"))
                .size(),
            c.length);
    }
    // A body without a JSON content type is no body.
    EXPECT_EQ(password(post("/generate-password?length=9", R"({"length":20})", "text/plain")).size(), 9u);
}

TEST_F(MiscRoutes, ClassesAndSymbols) {
    // One lower, one upper, one digit and two symbols fill the five places exactly, leaving none
    // for random choice, so the counts can be compared for equality.
    std::string p = password(post("/generate-password?length=5&min_sym=2", ""));
    Classes c = classes_of(p);
    EXPECT_EQ(c.lower, 1u);
    EXPECT_EQ(c.upper, 1u);
    EXPECT_EQ(c.digits, 1u);
    EXPECT_EQ(c.symbols, 2u);
    // Without symbols min_sym plays no part; with min_sym 0 one symbol still comes.
    p = password(post("/generate-password?sym=false&min_sym=50&length=20", ""));
    // Fifty symbols could not fit into 20 characters, so the request succeeds only because min_sym
    // is ignored once symbols are off.
    EXPECT_EQ(classes_of(p).symbols, 0u);
    EXPECT_EQ(p.size(), 20u);
    EXPECT_GE(classes_of(password(post("/generate-password?min_sym=0", ""))).symbols, 1u);
    p = password(post("/generate-password?upper=false&lower=false&sym=false&length=30", ""));
    EXPECT_EQ(classes_of(p).digits, 30u);
    // Only lowercase is left on, and the length falls back to 12 because the body does not give
    // one.
    p = password(post("/generate-password", R"({"num":false,"sym":false,"upper":false,"min_sym":9})"));
    EXPECT_EQ(classes_of(p).lower, 12u);
}

struct Refusal {
    std::string query;
    std::string body;
    std::string answer;
    // True for a query that does not parse, answered as plain text; false for options that parse
    // but cannot be met, answered as JSON.
    bool plain;
};

TEST_F(MiscRoutes, Refusals) {
    const std::string q = "Failed to deserialize query string: ";
    // The too large number is one above the accepted maximum in the length table. Booleans must be
    // exactly "true" or "false", and a known field may appear once. Length 4 with two symbols
    // needs 1 + 1 + 1 + 2 = 5 places and is refused, not lengthened.
    const std::vector<Refusal> cases = {
        {"?length=abc", "", q + "invalid digit found in string", true},
        {"?length=-1", "", q + "invalid digit found in string", true},
        {"?length=", "", q + "cannot parse integer from empty string", true},
        {"?length=18446744073709551616", "", q + "number too large to fit in target type", true},
        {"?upper=yes", "", q + "provided string was not `true` or `false`", true},
        {"?sym=True", "", q + "provided string was not `true` or `false`", true},
        {"?length=8&length=9", "", q + "duplicate field `length`", true},
        // The query is refused even when a usable body would decide.
        {"?upper=1", R"({"length":20})", q + "provided string was not `true` or `false`", true},
        {"?upper=false&lower=false&num=false&sym=false", "",
         R"({"error":"At least one character class must be enabled"})", false},
        {"?length=4&min_sym=2", "", R"({"error":"Password length is too short for the selected options"})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = post("/generate-password" + c.query, c.body, c.body.empty() ? "" : "application/json");
        // Stops here when there is no response, since the next lines dereference it.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, c.answer);
        EXPECT_EQ(r->get_header_value("Content-Type"),
                  c.plain ? "text/plain; charset=utf-8" : "application/json");
    }
}

TEST_F(MiscRoutes, OnlyTheExtensionsGenerationKeepsTheVaultOpen) {
    // Locked: works, and there is no activity to record.
    EXPECT_EQ(password(post("/generate-password", "")).size(), 12u);
    EXPECT_FALSE(inspect(*session_)->last_activity);

    unlock_session();
    // Unlocking itself counts as activity, so this is the value that the agent's request must
    // leave alone.
    const auto opened = clock_.now();
    // Without this gap an update by the agent would store the same instant and go unnoticed.
    clock_.advance(20min);
    password(post("/generate-password", "", "", kAgentToken));
    EXPECT_EQ(inspect(*session_)->last_activity, opened);
    // The default token is the extension's, and its request moves the activity to the current
    // time.
    password(post("/generate-password", ""));
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now());
}

TEST_F(MiscRoutes, FocusBringsTheRightWindowForward) {
    // Sent with an empty token and a body that is not JSON: focus needs neither.
    auto r = post("/extension/focus", "anything", "text/plain", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    // While locked, the unlock window comes forward. The counters add up over the test, so the
    // main window's count of 1 further down belongs to the second request alone.
    EXPECT_EQ(windows_->unlock.load(), 1);
    EXPECT_EQ(windows_->main.load(), 0);
    unlock_session();
    // Taken before the clock moves, so a touch by focus would show as a difference of one minute.
    const auto activity = inspect(*session_)->last_activity;
    clock_.advance(1min);
    EXPECT_EQ(post("/extension/focus", "", "", "")->status, 200);
    EXPECT_EQ(windows_->main.load(), 1);
    EXPECT_EQ(inspect(*session_)->last_activity, activity) << "focus is not vault activity";
    EXPECT_TRUE(events_->events().empty());
}

// Registration writes the native-messaging manifest under the configuration directory.
class RegisterRoute : public MiscRoutes {
   protected:
    // Declared first because members are built in order and both variables take their values from
    // this path. They are destroyed in reverse, so the directory outlives them.
    TempDir home_;
    ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / "cfg").c_str()};
    ScopedEnv home_env_{"HOME", home_.path().c_str()};
};

TEST_F(RegisterRoute, RefusalsAndTheMissingHostPath) {
    const std::string valid = "abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // An id is 32 letters from a to p; the first four rows break this by an uppercase letter, by
    // "q", and by 31 and 33 letters. A valid id gets as far as the host path, which has not been
    // registered here, hence 500. JSON of the wrong shape is a 422, and its position counts from
    // 1: column 10 is the closing brace of the object.
    const std::vector<Case> cases = {
        {R"({"extension_id":"Abcdefghijklmnopabcdefghijklmnop"})", 400,
         R"({"error":"Invalid Chromium extension id"})"},
        {R"({"extension_id":"qbcdefghijklmnopabcdefghijklmnop"})", 400,
         R"({"error":"Invalid Chromium extension id"})"},
        {R"({"extension_id":"abcdefghijklmnopabcdefghijklmno"})", 400,
         R"({"error":"Invalid Chromium extension id"})"},
        {R"({"extension_id":"abcdefghijklmnopabcdefghijklmnopa"})", 400,
         R"({"error":"Invalid Chromium extension id"})"},
        {R"({"extension_id":")" + valid + R"("})", 500,
         R"({"error":"Native host path is not registered yet"})"},
        {R"({"id":"x"})", 422,
         "Failed to deserialize the JSON body into the target type: missing field `extension_id` at line 1 "
         "column 10"},
        {R"([1])", 422,
         "Failed to deserialize the JSON body into the target type: [0]: invalid type: integer `1`, expected "
         "a "
         "string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = post("/extension/register", c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body, c.answer);
    }
    // Even with a valid id an agent's token is refused; registration is not open to agents.
    EXPECT_EQ(
        post("/extension/register", R"({"extension_id":")" + valid + R"("})", "application/json", kAgentToken)
            ->status,
        401);
}

TEST_F(RegisterRoute, RegisteringAddsTheOriginOnce) {
    namespace nm = kelvo_desktop::native_messaging;
    // Stores the host path first; without it the route would answer 500, as in the test above.
    ASSERT_TRUE(nm::register_native_host("/x/kelvovault", "/x/kelvovault-native-host"));
    const std::string id = "ponmlkjihgfedcbaponmlkjihgfedcba";
    for (int i = 0; i < 2; ++i) {
        // In a raw string the \n stays a backslash and an n, which JSON decodes to a newline. The
        // id thus arrives with blanks on both sides and has to be trimmed before it is checked.
        auto r = post("/extension/register", R"({"extension_id":"  )" + id + R"(\n"})");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << r->body;
        EXPECT_EQ(r->body, R"({"registered":true})");
    }
    auto manifest = kelvo_core::json::from_text<nm::NativeManifest>(read_file(nm::native_manifest_path()));
    ASSERT_TRUE(manifest) << manifest.error();
    const auto& origins = manifest->allowed_origins;
    // Both rounds succeeded, yet the origin is listed once, in its trimmed form with a closing
    // slash.
    EXPECT_EQ(std::count(origins.begin(), origins.end(), "chrome-extension://" + id + "/"), 1);
}

}  // namespace
