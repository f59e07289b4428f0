// The two windows under a private X server: which window each launch mode shows,
// their sizes, limits and placement, presentation from another thread, closing
// that only hides, shared web storage, and a screenshot that shows a painted page.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "kelvo_desktop/shell/windows.hpp"
#include "support/runtime_harness.hpp"

namespace {

using namespace desktop_test;
namespace win = kelvo_desktop::windows;

::testing::Environment* const gui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// What the window system has: the toplevel's position and inner size.
Geometry geometry(GtkWidget* window) {
    Geometry g;
    GdkWindow* gdk = gtk_widget_get_window(window);
    if (gdk == nullptr) return g;
    gdk_window_get_origin(gdk, &g.x, &g.y);
    g.width = gdk_window_get_width(gdk);
    g.height = gdk_window_get_height(gdk);
    return g;
}

bool shown_at(GtkWidget* window, int width, int height) {
    if (window == nullptr || !gtk_widget_get_mapped(window)) return false;
    const Geometry g = geometry(window);
    return g.width == width && g.height == height;
}

TEST(Windows, PlainLaunchShowsTheMainWindowAtItsSize) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    // The declared window exists from the start, hidden; the main window does not exist yet.
    ASSERT_NE(h->widget(win::kUnlockLabel), nullptr);
    EXPECT_FALSE(h->visible(win::kUnlockLabel));
    EXPECT_EQ(h->widget(win::kMainLabel), nullptr);

    h->runtime->apply_launch_window_mode();
    GtkWidget* main = h->widget(win::kMainLabel);
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(pump_until([&] { return shown_at(main, 1274, 832); }))
        << geometry(main).width << "x" << geometry(main).height;
    EXPECT_FALSE(h->visible(win::kUnlockLabel));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(main)), "Brennmark");
    EXPECT_TRUE(gtk_window_get_resizable(GTK_WINDOW(main)));
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));

    // The smallest size holds: a request below it is raised to 980 x 640.
    gtk_window_resize(GTK_WINDOW(main), 500, 300);
    EXPECT_TRUE(pump_until([&] { return shown_at(main, 980, 640); }))
        << geometry(main).width << "x" << geometry(main).height;
}

TEST(Windows, ExtensionWakeShowsTheCentredUnlockWindowOnly) {
    auto h = Harness::make({"kelvovault", "--extension-wake"});
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    GtkWidget* unlock = h->widget(win::kUnlockLabel);
    ASSERT_TRUE(pump_until([&] { return shown_at(unlock, 420, 520); }))
        << geometry(unlock).width << "x" << geometry(unlock).height;
    EXPECT_EQ(h->widget(win::kMainLabel), nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(unlock)), "Brennmark");
    EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(unlock)));

    // Centred on the 1600 x 1000 screen (no window manager: the position is exact).
    ASSERT_TRUE(pump_until([&] {
        const Geometry g = geometry(unlock);
        return g.x == (1600 - 420) / 2 && g.y == (1000 - 520) / 2;
    })) << geometry(unlock).x
        << "," << geometry(unlock).y;

    // A resize cannot take it off its size.
    gtk_window_resize(GTK_WINDOW(unlock), 900, 900);
    pump_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(shown_at(unlock, 420, 520)) << geometry(unlock).width << "x" << geometry(unlock).height;

    // The page inspector is not available in this window.
    WebKitSettings* settings = webkit_web_view_get_settings(h->view(win::kUnlockLabel));
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
}

TEST(Windows, AutostartShowsNoWindowAndCreatesNoMainWindow) {
    auto h = Harness::make({"kelvovault", "--extension-wake", "--autostart"});
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(h->widget(win::kMainLabel), nullptr);
    EXPECT_FALSE(h->visible(win::kUnlockLabel));
}

TEST(Windows, PresentingFromAnotherThreadHidesTheOtherWindowAndEmitsUnlockFocus) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(h->js(win::kUnlockLabel, R"(
        window.__focus = 0;
        await window.__KELVO__.listen('unlock-focus', e => { if (e.payload === null) window.__focus++; });
    )"));

    auto control = h->runtime->windows();
    std::thread([control] { control->present_unlock_window(); }).join();
    ASSERT_TRUE(pump_until([&] { return h->visible(win::kUnlockLabel) && !h->visible(win::kMainLabel); }));
    EXPECT_TRUE(pump_until([&] {
        auto n = h->js(win::kUnlockLabel, "return window.__focus;");
        return n && *n == 1;
    }));

    std::thread([control] { control->present_main_window(); }).join();
    ASSERT_TRUE(pump_until([&] { return h->visible(win::kMainLabel) && !h->visible(win::kUnlockLabel); }));

    // Hiding an already hidden unlock window changes nothing.
    std::thread([control] { control->hide_unlock_window(); }).join();
    pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(h->visible(win::kMainLabel));
    EXPECT_FALSE(h->visible(win::kUnlockLabel));
}

TEST(Windows, WindowCommandsAnswerNullAndMoveTheWindows) {
    auto h = Harness::make({"kelvovault", "--extension-wake"});
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    // The answer comes before the window changes; the change follows on the UI thread.
    auto answer =
        h->js(win::kUnlockLabel, "return await window.__KELVO__.invoke('open_main_window_cmd', {});");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    ASSERT_TRUE(pump_until([&] { return h->visible(win::kMainLabel) && !h->visible(win::kUnlockLabel); }));
}

TEST(Windows, ClosingOnlyHidesAndThePageKeepsRunning) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(h->js(win::kMainLabel, "window.__kept = 'still here';"));
    gtk_window_close(GTK_WINDOW(h->widget(win::kMainLabel)));
    ASSERT_TRUE(pump_until([&] { return !h->visible(win::kMainLabel); }));
    ASSERT_NE(h->widget(win::kMainLabel), nullptr);
    auto kept = h->js(win::kMainLabel, "return window.__kept;");
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, "still here");

    // Presented again: the same window and page come back.
    h->runtime->present_main_window_now();
    ASSERT_TRUE(pump_until([&] { return shown_at(h->widget(win::kMainLabel), 1274, 832); }));
    EXPECT_EQ(*h->js(win::kMainLabel, "return window.__kept;"), "still here");
}

TEST(Windows, BothPagesShareWebStorageInAnOwnerOnlyDataDirectory) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    ASSERT_TRUE(h->js(win::kMainLabel, "localStorage.setItem('kelvo_last_email', 'ana@example.com');"));
    // The two pages run in their own processes; the stored value reaches the other one shortly.
    EXPECT_TRUE(pump_until([&] {
        auto read = h->js(win::kUnlockLabel, "return localStorage.getItem('kelvo_last_email');");
        return read && *read == "ana@example.com";
    }));
    // The pages are in a secure context (Web Crypto available).
    EXPECT_EQ(*h->js(win::kMainLabel, "return window.isSecureContext && !!crypto.subtle;"), true);

    struct stat st{};
    ASSERT_EQ(::stat((h->dir.path() / "webview").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Saves the screen and answers the number of distinct colours in it.
int screenshot(const std::string& file) {
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    const std::string grab = "import -window root '" + file + "'";
    if (std::system(grab.c_str()) != 0) return -1;
    const std::string count = "identify -format %k '" + file + "'";
    FILE* pipe = ::popen(count.c_str(), "r");
    if (pipe == nullptr) return -1;
    int colours = -1;
    if (std::fscanf(pipe, "%d", &colours) != 1) colours = -1;
    ::pclose(pipe);
    return colours;
}

// A blank screen has one or two colours; a painted page adds its text and spinner. Under load
// the first frames can come late, so the screen is taken again until it shows the page.
int painted_screenshot(const std::string& file) {
    int colours = -1;
    (void)pump_until(
        [&] {
            colours = screenshot(file);
            return colours > 8;
        },
        std::chrono::seconds(30));
    return colours;
}

TEST(Windows, ScreenshotsShowPaintedPages) {
    auto h = Harness::make();
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    const std::string dir = KELVO_SCREENSHOT_DIR;
    EXPECT_GT(painted_screenshot(dir + "/runtime_main_window.png"), 8);

    h->runtime->present_unlock_window_now();
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    pump_for(std::chrono::milliseconds(300));
    EXPECT_GT(painted_screenshot(dir + "/runtime_unlock_window.png"), 8);
}

}  // namespace
