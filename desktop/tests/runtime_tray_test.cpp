// The tray under a private X server: its menu as built, the handlers called directly (a test
// display has no tray host) and through the real menu items, the lock item, start at login
// with the real desktop-entry facility and with a failing one, and the two commands.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/shell/tray.hpp"
#include "support/gui.hpp"
#include "support/recording_event_sink.hpp"
#include "support/scoped_env.hpp"

namespace {

using desktop_test::pump_once;
using desktop_test::pump_until;
using desktop_test::RecordingEventSink;
using desktop_test::TempDir;
namespace tray = kelvo_desktop::tray;
namespace state = kelvo_desktop::vault_session::state;

::testing::Environment* const gui_env = ::testing::AddGlobalTestEnvironment(new desktop_test::GuiEnvironment);

// An unlocked session as an unlock leaves it: the account key and a decrypted vault.
void make_unlocked(state::SessionMutex& mutex) {
    // The guard g keeps the session locked until the helper returns, so all the writes land under
    // one lock. A failed ASSERT here leaves only this helper; the calling test carries on.
    auto g = mutex.lock();
    ASSERT_TRUE(g);
    (*g)->account_key = kelvo_core::secret::SecretBytes(32);
    (*g)->vault = kelvo_core::models::Vault{};
    ASSERT_TRUE((*g)->is_unlocked());
}

// An earlier holder ended abnormally: the mark stays.
void poison(state::SessionMutex& mutex) {
    // The guard must be alive when the exception leaves the block: its destructor then runs during
    // unwinding, and that is what leaves the mark. Letting it go out of scope normally would leave
    // the mutex unpoisoned. The catch swallows the exception so that the test can go on with the
    // marked session.
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("fault while holding the session");
    } catch (const std::runtime_error&) {
    }
}

// Stands in for the real windows and only counts the requests. The counters are never reset, so
// within one test the expected values add up from step to step.
class RecordingWindows : public kelvo_desktop::windows::WindowControl {
   public:
    void present_main_window() noexcept override { ++main; }
    void present_unlock_window() noexcept override { ++unlock; }
    void hide_unlock_window() noexcept override { ++hide; }
    std::atomic<int> main{0}, unlock{0}, hide{0};
};

using desktop_test::ScopedEnv;

// Equality covers all three fields. Plain items and separators keep active at false, and
// separators keep an empty label, so an expected table has to spell those rows the same way.
struct MenuRow {
    std::string kind;  // "item", "check", "separator"
    std::string label;
    bool active = false;
    bool operator==(const MenuRow&) const = default;
};

// Turns the menu into plain values in display order, which lets a test compare the whole menu in
// one step or pick a row by its index.
std::vector<MenuRow> rows_of(GtkWidget* menu) {
    std::vector<MenuRow> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = children; it != nullptr; it = it->next) {
        GtkWidget* w = GTK_WIDGET(it->data);
        MenuRow row;
        // A separator is also a GtkMenuItem, so it has to be recognised before the general branch,
        // which would otherwise report it as an item.
        if (GTK_IS_SEPARATOR_MENU_ITEM(w)) {
            row.kind = "separator";
        } else {
            // A check item passes as a plain menu item too; the more specific type decides the
            // kind.
            row.kind = GTK_IS_CHECK_MENU_ITEM(w) ? "check" : "item";
            row.label = gtk_menu_item_get_label(GTK_MENU_ITEM(w));
            if (GTK_IS_CHECK_MENU_ITEM(w))
                row.active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w));
        }
        out.push_back(row);
    }
    // The list nodes belong to the caller, but the widgets still belong to the menu, so only the
    // nodes are freed.
    g_list_free(children);
    return out;
}

// Answers null when no label matches, and the last match if a label occurs twice. The pointer is
// borrowed from the menu, and switching start at login puts a new menu in place, so callers look
// the item up afresh for each activation instead of keeping it.
GtkMenuItem* item_labelled(GtkWidget* menu, std::string_view label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* it = children; it != nullptr; it = it->next) {
        if (GTK_IS_SEPARATOR_MENU_ITEM(it->data)) continue;
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
        if (text != nullptr && label == text) found = GTK_MENU_ITEM(it->data);
    }
    g_list_free(children);
    return found;
}

// Each test gets a fresh fixture, and with it a new directory, session, event sink, window
// counters and list of quit codes. Tests prepare the session or the desktop entry first where the
// tray should find it that way, then call install() and read the effects from these members.
class TrayTest : public ::testing::Test {
   protected:
    // Runs after the members are built, so home_ already exists, and before any facility is made,
    // so the desktop entry is looked up under the temporary directory and not in the user's own
    // configuration.
    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
        ::setenv("HOME", home_.path().c_str(), 1);
    }

    // The real start-at-login facility on an entry under the test's own configuration directory.
    tray::StartAtLogin real_facility() {
        return tray::StartAtLogin::from(
            kelvo_desktop::autostart::Autostart("KelvoVault", {"/opt/kelvo/kelvovault", "--autostart"}));
    }
    // The file name repeats the name given to Autostart in real_facility(); the two have to change
    // together.
    std::filesystem::path entry() const {
        return home_.path() / "config" / "autostart" / "KelvoVault.desktop";
    }

    // Hands the tray the fixture's own objects, so what a handler does shows up in events_,
    // windows_ and quit_codes_. On failure it records the error and returns null without ending
    // the test, which is why callers assert the result before using it.
    std::shared_ptr<tray::Tray> install(tray::StartAtLogin facility,
                                        std::optional<std::filesystem::path> resources = std::nullopt) {
        // The quit callback refers to the fixture through this, so it may run only while the
        // fixture is alive. It records the code in place of ending the test process.
        tray::TrayContext ctx{
            .session = session_,
            .events = events_,
            .windows = windows_,
            .autostart = std::move(facility),
            .quit = [this](int code) { quit_codes_.push_back(code); },
            .resource_dir = std::move(resources),
            .icon_dir = home_.path() / "run",
        };
        auto installed = tray::install(std::move(ctx));
        EXPECT_TRUE(installed) << (installed ? "" : installed.error());
        return installed ? *installed : nullptr;
    }

    TempDir home_;
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    std::shared_ptr<RecordingWindows> windows_ = std::make_shared<RecordingWindows>();
    std::vector<int> quit_codes_;
};

TEST_F(TrayTest, MenuAsBuiltWithTheBuiltInIconAndTheFacilityState) {
    // Enabled before the tray is installed, so the check item has to take its first state from the
    // facility; the other tests start from a disabled entry.
    ASSERT_TRUE(real_facility().enable());
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    const std::vector<MenuRow> expected = {
        {"item", "Abrir KelvoVault", false},      {"item", "Bloquear cofre", false}, {"separator", "", false},
        {"check", "Iniciar com o sistema", true}, {"separator", "", false},          {"item", "Sair", false},
    };
    EXPECT_EQ(rows_of(t->menu()), expected);
    EXPECT_TRUE(t->autostart_checked());

    // No window icon and no resource directory: the built-in image, written owner-only for the host.
    std::ifstream in(t->icon_path(), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto embedded = tray::embedded_icon_png();
    // Built with an explicit size because PNG data contains zero bytes, at which a plain C string
    // would end.
    EXPECT_EQ(written, std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));
    struct stat st{};
    ASSERT_EQ(::stat(t->icon_path().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    GdkPixbuf* image = gdk_pixbuf_new_from_file(t->icon_path().c_str(), nullptr);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 32);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    g_object_unref(image);
}

TEST_F(TrayTest, IconImageFromResourcesOnlyWhenItDecodes) {
    const auto icons = home_.path() / "res" / "icons";
    std::filesystem::create_directories(icons);
    // Not an image: the built-in one.
    std::ofstream(icons / "32x32.png") << "not a png";
    // The file exists and can be read, so only the failed decoding can turn it down. The answer is
    // still a value and not an error.
    auto chosen = tray::choose_icon_png(home_.path() / "res");
    ASSERT_TRUE(chosen) << chosen.error();
    const auto embedded = tray::embedded_icon_png();
    EXPECT_EQ(*chosen, std::string(reinterpret_cast<const char*>(embedded.data()), embedded.size()));

    // A real 16 x 16 image: that one.
    GdkPixbuf* small = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(small, 0x11223344);
    ASSERT_TRUE(gdk_pixbuf_save(small, (icons / "32x32.png").c_str(), "png", nullptr, nullptr));
    g_object_unref(small);
    chosen = tray::choose_icon_png(home_.path() / "res");
    ASSERT_TRUE(chosen) << chosen.error();
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(chosen->data()),
                                        chosen->size(), nullptr));
    // Closing the loader finishes the decoding and reports truncated data, so it comes before the
    // pixbuf is asked for. The pixbuf belongs to the loader and is read before the unref below.
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    // The width tells the two images apart: the one just saved is 16 wide, the built-in one 32.
    EXPECT_EQ(gdk_pixbuf_get_width(gdk_pixbuf_loader_get_pixbuf(loader)), 16);
    g_object_unref(loader);

    // A FIFO at the name is not read (it would block): the built-in image.
    std::filesystem::remove(icons / "32x32.png");
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((icons / "32x32.png").c_str(), 0600), 0);
    chosen = tray::choose_icon_png(home_.path() / "res");
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->size(), embedded.size());
}

TEST_F(TrayTest, MenuHandlersAct) {
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    t->on_menu_item("tray-open");
    EXPECT_EQ(windows_->main, 1);
    // Ids are compared whole and exactly.
    for (const char* other : {"", "tray-open ", "TRAY-OPEN", "tray", "tray-quit\n", "main"})
        t->on_menu_item(other);
    // Still 1 from the first call: none of the near-miss ids presented the window.
    EXPECT_EQ(windows_->main, 1);
    EXPECT_TRUE(quit_codes_.empty());
    t->on_menu_item("tray-quit");
    EXPECT_EQ(quit_codes_, std::vector<int>{0});

    // The real menu items reach the same handlers.
    gtk_menu_item_activate(item_labelled(t->menu(), "Abrir KelvoVault"));
    EXPECT_EQ(windows_->main, 2);
    gtk_menu_item_activate(item_labelled(t->menu(), "Sair"));
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ(quit_codes_, (std::vector<int>{0, 0}));
}

TEST_F(TrayTest, OnlyALeftClickOrDoubleClickPresentsTheMainWindow) {
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    using K = tray::IconEvent::Kind;
    const struct {
        tray::IconEvent event;
        int presents;
    } cases[] = {
        {{K::release, 1}, 1}, {{K::double_click, 1}, 1}, {{K::press, 1}, 0},
        {{K::release, 3}, 0}, {{K::release, 2}, 0},      {{K::double_click, 3}, 0},
        {{K::enter, 1}, 0},   {{K::move, 1}, 0},         {{K::leave, 1}, 0},
    };
    for (const auto& c : cases) {
        // The counter runs on through the table, so each row is judged by its difference. After
        // the first two rows it stands at 2; the press row then reads 2 before and 2 after, which
        // gives 0.
        const int before = windows_->main;
        t->on_icon_event(c.event);
        EXPECT_EQ(windows_->main - before, c.presents)
            << "kind " << static_cast<int>(c.event.kind) << " button " << c.event.button;
    }
}

TEST_F(TrayTest, LockItemLocksTellsTheWindowsAndShowsMain) {
    make_unlocked(*session_);
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    gtk_menu_item_activate(item_labelled(t->menu(), "Bloquear cofre"));
    {
        // The inner scope gives the session back before lock_app() is called further down, which
        // needs it as well.
        auto g = session_->lock();
        ASSERT_TRUE(g);
        EXPECT_FALSE((*g)->is_unlocked());
        EXPECT_FALSE((*g)->account_key.has_value());
    }
    EXPECT_EQ(events_->count("vault-locked"), 1u);
    EXPECT_EQ(windows_->main, 1);

    // Already locked: the lock runs again, the windows hear it again, main is shown again; a sync
    // that started before it stops its network work.
    const auto sync_started = kelvo_desktop::vault_session::sync::network_work_token(session_);
    t->lock_app();
    EXPECT_TRUE(sync_started());
    EXPECT_EQ(events_->count("vault-locked"), 2u);
    EXPECT_EQ(windows_->main, 2);
}

TEST_F(TrayTest, LockItemOnAPoisonedSessionStillWipesAndTells) {
    make_unlocked(*session_);
    poison(*session_);
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    t->lock_app();
    {
        auto g = session_->lock();
        ASSERT_FALSE(g);  // still poisoned
        // The failed lock still carries the guard inside its error. Taking it out gives access to
        // the session despite the mark, which is how the wiped fields can be checked.
        auto guard = std::move(g.error()).into_guard();
        EXPECT_FALSE(guard->account_key.has_value());
        EXPECT_FALSE(guard->vault.has_value());
    }
    EXPECT_EQ(events_->count("vault-locked"), 1u);
    EXPECT_EQ(windows_->main, 1);
}

TEST_F(TrayTest, AutostartItemSwitchesTheRealEntryBothWays) {
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->autostart_checked());

    // Activation runs the handler before it returns, so the file and the new menu can be checked
    // at once without running the main loop.
    gtk_menu_item_activate(item_labelled(t->menu(), "Iniciar com o sistema"));
    EXPECT_TRUE(std::filesystem::is_regular_file(entry()));
    EXPECT_TRUE(t->autostart_checked());
    // Row 3 is the check item: open, lock and a separator come before it as rows 0 to 2.
    EXPECT_TRUE(rows_of(t->menu())[3].active);

    // The new menu's item switches it off again (the old menu is released later).
    gtk_menu_item_activate(item_labelled(t->menu(), "Iniciar com o sistema"));
    // One turn of the main loop gives the postponed release of the replaced menus a chance to run,
    // so the checks below also cover the state after it.
    pump_once();
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(t->autostart_checked());
    EXPECT_FALSE(rows_of(t->menu())[3].active);
}

TEST_F(TrayTest, AFailedSwitchIsNotShownAsDone) {
    // The configuration directory's "autostart" is a file: the entry cannot be written.
    std::filesystem::create_directories(home_.path() / "config");
    std::ofstream(home_.path() / "config" / "autostart") << "in the way";
    auto t = install(real_facility());
    ASSERT_TRUE(t);
    // The entry is off, so this tries to enable it. No directory can be made where the plain file
    // stands, so the switch fails and the check has to stay off.
    t->on_menu_item("tray-autostart");
    EXPECT_FALSE(t->autostart_checked());
    EXPECT_FALSE(rows_of(t->menu())[3].active);

    // A facility that cannot even answer counts as off; enabling is attempted.
    int enables = 0;
    tray::StartAtLogin broken{
        .is_enabled = []() -> std::expected<bool, std::string> { return std::unexpected(std::string("no")); },
        .enable = [&]() -> std::expected<void, std::string> {
            // Captured by reference, so the count reaches the test's variable even though
            // install() receives a copy of the facility.
            ++enables;
            return std::unexpected(std::string("no"));
        },
        .disable = []() -> std::expected<void, std::string> { return {}; },
    };
    // Gives up the test's hold on the first tray before the second is installed.
    t.reset();
    auto t2 = install(broken);
    ASSERT_TRUE(t2);
    EXPECT_FALSE(t2->autostart_checked());
    t2->toggle_autostart_and_rebuild_menu();
    // Shows which way the switch went: disable would have succeeded and left the count at 0.
    EXPECT_EQ(enables, 1);
    EXPECT_FALSE(t2->autostart_checked());
}

TEST_F(TrayTest, SettingsCommandsSwitchAndTheTrayFollows) {
    auto t = install(tray::StartAtLogin::for_this_program());
    ASSERT_TRUE(t);
    kelvo_desktop::dispatch::AppContext app;
    // The commands go through the dispatcher by name, with an empty JSON object as arguments, and
    // their answers come back as JSON text, hence the comparisons with "true" and "false" as
    // strings.
    auto invoke = [&](std::string_view name) {
        return kelvo_desktop::dispatch::invoke_command(app, "main", name, std::string_view("{}"));
    };

    auto answer = invoke("is_autostart_enabled_cmd");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "false");
    answer = invoke("toggle_autostart_cmd");
    ASSERT_TRUE(answer) << answer.error();
    // The toggle answers the state after the switch: from false to true here, and back to false in
    // the second round.
    EXPECT_EQ(*answer, "true");
    EXPECT_TRUE(std::filesystem::is_regular_file(entry()));
    // The command is not given this tray, and the menu may catch up only once the main loop runs,
    // so the test pumps until it does.
    ASSERT_TRUE(pump_until([&] { return t->autostart_checked(); }));
    EXPECT_EQ(*invoke("is_autostart_enabled_cmd"), "true");

    answer = invoke("toggle_autostart_cmd");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "false");
    ASSERT_TRUE(pump_until([&] { return !t->autostart_checked(); }));
    EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(TrayTest, SettingsCommandsRejectWithTheFacilityText) {
    // Both variables have to go: SetUp pointed each at the temporary directory, and the
    // configuration directory could still be found through XDG_CONFIG_HOME alone.
    ScopedEnv no_config("XDG_CONFIG_HOME", nullptr);
    ScopedEnv no_home("HOME", nullptr);
    kelvo_desktop::dispatch::AppContext app;
    for (const char* name : {"is_autostart_enabled_cmd", "toggle_autostart_cmd"}) {
        auto answer = kelvo_desktop::dispatch::invoke_command(app, "main", name, std::string_view("{}"));
        ASSERT_FALSE(answer) << name;
        EXPECT_EQ(answer.error(), "start at login: cannot find the configuration directory (HOME is not set)")
            << name;
    }

    // The switch itself fails: rejected with its text, and nothing claims it worked.
    kelvo_desktop::tray::StartAtLogin refusing{
        .is_enabled = []() -> std::expected<bool, std::string> { return false; },
        .enable = []() -> std::expected<void, std::string> {
            return std::unexpected(std::string("disk full"));
        },
        .disable = []() -> std::expected<void, std::string> { return {}; },
    };
    // Called directly, since the dispatcher offers no place to pass in a facility. It reports
    // being off, so the toggle picks enable, whose error text must come out unchanged.
    auto toggled = kelvo_desktop::toggle_autostart_cmd(refusing);
    ASSERT_FALSE(toggled);
    EXPECT_EQ(toggled.error(), "disk full");
}

}  // namespace
