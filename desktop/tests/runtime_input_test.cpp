// Real X key and pointer events (xdotool) into a runtime window whose page takes 100 ms over
// every key, so that keys queue up in the web view as they do on a loaded machine: a click
// right after typing must still come after the keys typed before it.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "kelvo_desktop/shell/windows.hpp"
#include "support/runtime_harness.hpp"

// From <gdk/gdkx.h>, whose X11 macros would clash with the test framework's names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace win = kelvo_desktop::windows;

::testing::Environment* const gui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

// Two fields and a Save button; every input event keeps the page busy for 100 ms; Save
// records what both fields hold at the moment it is pressed.
constexpr const char* kSlowForm = R"JS(
// Styles through the object model: the page's policy refuses style attributes.
document.body.replaceChildren();
document.body.style.margin = '0';
const place = (tag, id, top, width) => {
  const el = document.createElement(tag);
  el.id = id;
  Object.assign(el.style, {position: 'absolute', left: '20px', top: top + 'px', width: width + 'px', height: '40px'});
  document.body.appendChild(el);
  return el;
};
const a = place('input', 'a', 20, 400);
const b = place('input', 'b', 100, 400);
const save = place('button', 's', 180, 200);
save.textContent = 'Save';
window.saved = [];
for (const field of [a, b]) {
  field.addEventListener('input', () => {
    const start = performance.now();
    while (performance.now() - start < 100) {}
  });
}
save.addEventListener('click', () => window.saved.push([a.value, b.value]));
return true;
)JS";

bool have_xdotool() {
    return std::system("command -v xdotool >/dev/null 2>&1") == 0;
}

TEST(InputOrderGate, ClickRightAfterTypingComesAfterEveryKeyTypedBeforeIt) {
    if (!have_xdotool()) GTEST_SKIP() << "xdotool is not installed (scripts/setup.sh installs it)";
    auto h = Harness::make({"kelvovault"}, {}, true);
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(h->widget(win::kMainLabel)); }));
    auto ready = h->js(win::kMainLabel, kSlowForm);
    ASSERT_TRUE(ready && *ready == json(true)) << (ready ? ready->dump() : ready.error());

    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(h->widget(win::kMainLabel)));
    const std::string w = std::to_string(xid);
    // Type into the first field, click the second and type on, then press Save at once: 25
    // keys a second against a page that needs 100 ms a key.
    const std::string script =
        "xdotool windowfocus --sync " + w + " && xdotool mousemove --window " + w +
        " 100 40 click 1 && xdotool type --delay 40 'me@gmail.com' && xdotool mousemove --window " + w +
        " 100 120 click 1 && xdotool type --delay 40 'Secret pass' && xdotool mousemove --window " + w +
        " 60 200 click 1";
    std::atomic<int> status{-1};
    std::thread typist([&] { status = std::system(script.c_str()); });
    json saved;
    const bool done = pump_until(
        [&] {
            if (status.load() == -1) return false;
            auto got = h->js(win::kMainLabel, "return window.saved;");
            if (got && !got->empty()) saved = *got;
            return !saved.empty();
        },
        std::chrono::seconds(60));
    typist.join();
    ASSERT_EQ(status.load(), 0) << "xdotool failed";
    ASSERT_TRUE(done) << "Save was never pressed";
    EXPECT_EQ(saved, json::array({json::array({"me@gmail.com", "Secret pass"})}));
}

}  // namespace
