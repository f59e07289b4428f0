// The input-order gate: a click waits for the keys typed before it, and everything after a held
// event waits behind it, so the page gets the input in the order the user made it.

#include "kelvo_desktop/runtime/input_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo_desktop::input_order {
namespace {

// A view and its page: events are named, the page "sees" key presses as it reports them.
struct Harness {
    Gate<std::string> gate;
    std::vector<std::string> delivered;  // what reached the view, in order

    void input(Kind kind, const std::string& name) {
        if (gate.admit(kind, [&] { return name; })) delivered.push_back(name);
    }
    void key(const std::string& name) { input(Kind::key_press, name); }
    void page_saw(std::uint64_t n) {
        gate.page_saw(n);
        for (auto& e : gate.take_ready()) delivered.push_back(e);
    }
};

TEST(InputOrderTest, ClickAfterTypingWaitsForEveryKeyTypedBeforeIt) {
    Harness h;
    for (const char* k : {"G", "i", "t"}) h.key(k);
    h.input(Kind::button, "press Save");
    h.input(Kind::button, "release Save");
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"G", "i", "t"}));
    EXPECT_TRUE(h.gate.holding());
    EXPECT_EQ(h.gate.outstanding(), 3u);

    h.page_saw(1);
    h.page_saw(2);
    EXPECT_EQ(h.delivered.size(), 3u) << "the click must not overtake the last key";
    h.page_saw(3);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"G", "i", "t", "press Save", "release Save"}));
    EXPECT_FALSE(h.gate.holding());
}

TEST(InputOrderTest, KeysTypedAfterAHeldClickGoToTheFieldTheClickFocused) {
    // Type into one field, click the next, type on: the second burst must wait behind the
    // click, then each released key is counted again before the next click may go.
    Harness h;
    h.key("a1");
    h.key("a2");
    h.input(Kind::button, "click B");
    h.input(Kind::motion, "move");
    h.key("b1");
    h.input(Kind::key_release, "b1 up");
    h.key("b2");
    h.input(Kind::button, "click Save");
    h.input(Kind::scroll, "wheel");
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"a1", "a2"}));

    h.page_saw(2);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"a1", "a2", "click B", "move", "b1", "b1 up", "b2"}));
    h.page_saw(3);
    EXPECT_EQ(h.delivered.size(), 7u) << "Save waits for b2 as well";
    h.page_saw(4);
    EXPECT_EQ(h.delivered.back(), "wheel");
    EXPECT_FALSE(h.gate.holding());
}

TEST(InputOrderTest, PointerAloneAndKeysAloneAreNeverHeld) {
    Harness h;
    const std::vector<std::pair<Kind, std::string>> cases = {
        {Kind::motion, "move"},      {Kind::button, "press"}, {Kind::button, "release"},
        {Kind::scroll, "wheel"},     {Kind::key_press, "x"},  {Kind::key_release, "x up"},
        {Kind::motion, "move more"}, {Kind::key_press, "y"},  {Kind::scroll, "wheel more"},
    };
    for (const auto& [kind, name] : cases) h.input(kind, name);
    // Motion, scrolling and key releases never wait for keys; only buttons do.
    EXPECT_EQ(h.delivered.size(), cases.size());
    h.input(Kind::button, "press");
    EXPECT_TRUE(h.gate.holding());
}

TEST(InputOrderTest, KeysTheViewHandedOtherwiseDoNotStallTheNextClick) {
    // The page saw more keys than the gate handed (synthesised keys): the count goes on from the
    // page's, so a click after the next real key waits for that key only.
    Harness h;
    h.page_saw(40);
    h.key("z");
    h.input(Kind::button, "click");
    EXPECT_TRUE(h.gate.holding());
    h.page_saw(41);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"z", "click"}));
}

TEST(InputOrderTest, ResyncReleasesHeldInputWhenThePageLostACount) {
    Harness h;
    h.key("a");
    h.key("b");  // the page never reports this one
    h.input(Kind::button, "click");
    h.key("c");
    h.page_saw(1);
    EXPECT_TRUE(h.gate.holding());
    for (auto& e : h.gate.resync()) h.delivered.push_back(e);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"a", "b", "click", "c"}));
    // Counting goes on from the page's last report plus the released key.
    h.input(Kind::button, "click 2");
    EXPECT_EQ(h.gate.outstanding(), 1u);
    h.page_saw(2);
    EXPECT_EQ(h.delivered.back(), "click 2");
}

TEST(InputOrderTest, NewDocumentStartsCountingAgain) {
    Harness h;
    h.key("a");
    h.key("b");
    h.input(Kind::button, "click");
    h.key("c");
    h.page_saw(1);
    for (auto& e : h.gate.restart()) h.delivered.push_back(e);
    EXPECT_EQ(h.delivered, (std::vector<std::string>{"a", "b", "click", "c"}));
    EXPECT_FALSE(h.gate.holding());
    // The new page has seen nothing yet of "c", which went to it.
    h.input(Kind::button, "click 2");
    EXPECT_TRUE(h.gate.holding());
    h.page_saw(1);
    EXPECT_EQ(h.delivered.back(), "click 2");
}

}  // namespace
}  // namespace kelvo_desktop::input_order
