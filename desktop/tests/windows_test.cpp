// Window choices that need no display: launch modes, the extension's choice of
// window by session state, and the two window commands.

#include "kelvo_desktop/shell/windows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace {

namespace win = kelvo_desktop::windows;
namespace state = kelvo_desktop::vault_session::state;

class RecordingWindows : public win::WindowControl {
   public:
    void present_main_window() noexcept override { record("main"); }
    void present_unlock_window() noexcept override { record("unlock"); }
    void hide_unlock_window() noexcept override { record("hide-unlock"); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

   private:
    void record(std::string what) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

void unlock(state::SessionState& s) {
    s.account_key = kelvo_core::secret::SecretBytes(32);
    s.vault.emplace();
}

TEST(LaunchMode, ExactArgumentsDecideAndAutostartWins) {
    struct Case {
        std::vector<std::string> args;
        win::LaunchMode mode;
    };
    const Case cases[] = {
        {{"kelvovault"}, win::LaunchMode::main_window},
        {{}, win::LaunchMode::main_window},
        {{"kelvovault", "--extension-wake"}, win::LaunchMode::unlock_window},
        {{"kelvovault", "--autostart"}, win::LaunchMode::tray_only},
        {{"kelvovault", "--extension-wake", "--autostart"}, win::LaunchMode::tray_only},
        {{"kelvovault", "--autostart", "--extension-wake"}, win::LaunchMode::tray_only},
        {{"kelvovault", "--Autostart"}, win::LaunchMode::main_window},
        {{"kelvovault", "--extension-wake "}, win::LaunchMode::main_window},
        {{"kelvovault", "--extension-wake=1"}, win::LaunchMode::main_window},
        {{"kelvovault", "--automation", "--extension-wake"}, win::LaunchMode::unlock_window},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(win::launch_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
    }
}

TEST(FocusForExtension, UnlockedGetsMainLockedOrPoisonedGetsUnlock) {
    {
        RecordingWindows windows;
        auto session = state::make_shared_session();
        win::focus_for_extension(windows, session);
        EXPECT_EQ(windows.calls(), std::vector<std::string>{"unlock"});
    }
    {
        RecordingWindows windows;
        auto session = state::make_shared_session();
        unlock(**session->lock());
        win::focus_for_extension(windows, session);
        EXPECT_EQ(windows.calls(), std::vector<std::string>{"main"});
    }
    {
        // A holder that unwound left the session poisoned: the unlock window is the safe answer.
        RecordingWindows windows;
        auto session = state::make_shared_session();
        unlock(**session->lock());
        try {
            auto guard = session->lock();
            throw std::runtime_error("failed mid-change");
        } catch (const std::runtime_error&) {
        }
        ASSERT_TRUE(session->is_poisoned());
        win::focus_for_extension(windows, session);
        EXPECT_EQ(windows.calls(), std::vector<std::string>{"unlock"});
    }
}

TEST(FocusForExtension, WaitsForAHeldSessionAndDecidesOnTheStateAfterIt) {
    RecordingWindows windows;
    auto session = state::make_shared_session();
    auto guard = session->lock();
    ASSERT_TRUE(guard);
    auto decided = std::async(std::launch::async, [&] { win::focus_for_extension(windows, session); });
    EXPECT_EQ(decided.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    unlock(**guard);  // a commit that unlocks while the extension waits
    guard->unlock();
    decided.get();
    EXPECT_EQ(windows.calls(), std::vector<std::string>{"main"});
}

TEST(FocusActivity, RecordedForTheTwoWindowsWithoutEverWaiting) {
    auto session = state::make_shared_session();
    win::record_focus_activity(session, "other");
    EXPECT_FALSE((**session->lock()).last_activity);
    const auto before = state::monotonic_now();
    win::record_focus_activity(session, "unlock");
    ASSERT_TRUE((**session->lock()).last_activity);
    EXPECT_GE(*(**session->lock()).last_activity, before);

    // Held by someone else: returns at once and records nothing.
    (**session->lock()).last_activity.reset();
    {
        auto held = session->lock();
        auto done = std::async(std::launch::async, [&] { win::record_focus_activity(session, "main"); });
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    EXPECT_FALSE((**session->lock()).last_activity);

    // Poisoned: nothing recorded either.
    try {
        auto guard = session->lock();
        throw std::runtime_error("failed mid-change");
    } catch (const std::runtime_error&) {
    }
    win::record_focus_activity(session, "main");
    auto poisoned = session->lock();
    ASSERT_FALSE(poisoned);
    EXPECT_FALSE((*poisoned.error().guard()).last_activity);
}

TEST(WindowCommands, AnswerNullAndPostTheirTaskOnly) {
    RecordingWindows windows;
    EXPECT_EQ(win::run_window_command(windows, "open_main_window_cmd"), "null");
    EXPECT_EQ(win::run_window_command(windows, "hide_unlock_window_cmd"), "null");
    EXPECT_EQ(win::run_window_command(windows, "Open_main_window_cmd"), std::nullopt);
    EXPECT_EQ(win::run_window_command(windows, "is_unlocked_cmd"), std::nullopt);
    EXPECT_EQ(windows.calls(), (std::vector<std::string>{"main", "hide-unlock"}));
}

TEST(WindowSpecs, SizesAndLimitsOfBothWindows) {
    EXPECT_EQ(win::kMainWindow.page, "index.html");
    EXPECT_EQ(win::kMainWindow.title, "Brennmark");
    EXPECT_EQ(win::kMainWindow.size, (win::Size{1274, 832}));
    EXPECT_EQ(win::kMainWindow.min_size, (win::Size{980, 640}));
    EXPECT_TRUE(win::kMainWindow.resizable);
    EXPECT_EQ(win::kUnlockWindow.label, "unlock");
    EXPECT_EQ(win::kUnlockWindow.page, "unlock/index.html");
    EXPECT_EQ(win::kUnlockWindow.size, (win::Size{420, 520}));
    EXPECT_EQ(win::kUnlockWindow.min_size, (win::Size{380, 460}));
    EXPECT_EQ(win::kUnlockWindow.max_size, (win::Size{480, 640}));
    EXPECT_FALSE(win::kUnlockWindow.resizable);
    EXPECT_TRUE(win::kUnlockWindow.center_on_create);
    EXPECT_EQ(win::kUnlockWindow.background_rgb, 0xF8FAFBu);
}

}  // namespace
