// The runtime's built-in services the pages use, under a private X server: the server address
// handed to the pages as data, the file dialogs (the real chooser and the answers of test
// builds) and the access table in front of them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kelvo_desktop/runtime/runtime.hpp"
#include "kelvo_desktop/shell/windows.hpp"
#include "support/runtime_harness.hpp"

#if defined(KELVO_ASAN_RUNTIME)
// The file chooser outgrows GLib's first quark block, which GLib then drops on purpose; full
// stacks let the suppression of load-time allocations recognise it (GLib has no frame pointers).
extern "C" const char* __asan_default_options() {
    // The sanitizer runtime asks for this string while it starts, before main runs; a value for
    // the same flag in ASAN_OPTIONS takes precedence over it.
    return "fast_unwind_on_malloc=0";
}
#endif

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace win = kelvo_desktop::windows;

::testing::Environment* const gui = ::testing::AddGlobalTestEnvironment(new GuiEnvironment());

// A rejected promise becomes an ordinary {err: ...} value, so a test can compare refusals and
// results alike, and a failed script run still stands apart from a refused command. The text is
// pasted in unchanged after "await", so it must be a single JavaScript expression.
std::string settle(const std::string& expr) {
    return "try { return {ok: await (" + expr + ")}; } catch (e) { return {err: e}; }";
}

// Test-mode dialogs answer from a folder only while the variable is set when the runtime starts.
struct DialogDirEnv {
    // Create this before the harness and let it outlive the harness: declared first, it is
    // destroyed last, and the runtime sees the variable from its start.
    explicit DialogDirEnv(const std::filesystem::path& dir) {
        ::setenv(std::string(rt::kTestDialogDirEnv).c_str(), dir.c_str(), 1);
    }
    // Removes a value inherited from the caller's environment, which would otherwise keep the real
    // chooser from opening.
    DialogDirEnv() { ::unsetenv(std::string(rt::kTestDialogDirEnv).c_str()); }
    // The variable is removed in both cases and an earlier value is not put back, so one test's
    // folder does not reach the next test's runtime.
    ~DialogDirEnv() { ::unsetenv(std::string(rt::kTestDialogDirEnv).c_str()); }
};

// Returns null when the harness or the page fails, so callers must check the result before using
// it. The page failure is recorded with ADD_FAILURE because the ASSERT macros return without a
// value and do not compile in a function that returns one.
std::unique_ptr<Harness> main_page(std::string server_url = {}) {
    auto h = Harness::make({"kelvovault"}, std::move(server_url));
    if (!h) return nullptr;
    h->runtime->apply_launch_window_mode();
    if (!h->page_ready(win::kMainLabel, "index.html")) {
        ADD_FAILURE() << "main page did not load";
        return nullptr;
    }
    return h;
}

TEST(ServerUrl, TheEnvironmentReplacesTheBuiltInValueWhenNotEmpty) {
    // A null env stands for a variable that is not set, which is a different input from one set to
    // the empty string.
    struct Case {
        const char* env;
        const char* built_in;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"", "http://127.0.0.1:8787", "http://127.0.0.1:8787"},
        {"https://vault.example.test", "http://127.0.0.1:8787", "https://vault.example.test"},
        {"http://127.0.0.1:9000/", "http://127.0.0.1:8787", "http://127.0.0.1:9000"},
        {"https://h.example.test/base//", "", "https://h.example.test/base"},
        {nullptr, "https://built.example.test/", "https://built.example.test"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rt::resolve_server_url(c.env, c.built_in), c.expected) << (c.env ? c.env : "(unset)");
    }
}

TEST(ServerUrl, ReachesBothPagesAsDataEvenWhenItLooksLikeScript) {
    // Quotes, a line separator and a closing tag must arrive as characters, not as code.
    const std::string hostile = "http://127.0.0.1:1/\"]);window.__pwned=1;//\xE2\x80\xA8</script>\\";
    // The second address is built to break out of a script that pastes it in unescaped: the quote
    // and brackets would close a string and a call, the assignment to __pwned would run, and the
    // closing tag would end the script element. The address is fixed when the harness is made, so
    // each one gets a fresh harness.
    for (const std::string& url : {std::string("http://127.0.0.1:8787"), hostile}) {
        auto h = Harness::make({"kelvovault"}, url);
        ASSERT_TRUE(h);
        h->runtime->apply_launch_window_mode();
        ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
        auto got =
            h->js(win::kMainLabel, "return [window.__KELVO__.serverUrl, window.__pwned === undefined];");
        ASSERT_TRUE(got) << got.error();
        // Both halves are needed: the address must arrive character for character, and __pwned
        // must still be undefined, which shows that no part of it ran.
        EXPECT_EQ(*got, json::array({url, true}));
        // The page interface is frozen: a page cannot point the address elsewhere.
        auto frozen = h->js(
            win::kMainLabel,
            "try { window.__KELVO__.serverUrl = 'x'; } catch (e) {} return window.__KELVO__.serverUrl;");
        // Writing to a frozen object throws in strict mode and is ignored otherwise. The script
        // swallows the exception, so only the value read back afterwards decides.
        ASSERT_TRUE(frozen);
        EXPECT_EQ(*frozen, url);

        // The unlock page has its own web view, so it must be waited for separately, by its full
        // address, before a script can run in it.
        auto unlock = h->runtime->web_view(win::kUnlockLabel);
        ASSERT_TRUE(wait_for_page(unlock, h->origin() + "unlock/index.html"));
        auto from_unlock = run_js(unlock, "return window.__KELVO__.serverUrl;");
        ASSERT_TRUE(from_unlock);
        EXPECT_EQ(*from_unlock, url);
    }
}

TEST(Dialogs, ArgumentsDecodeAsThePageSendsThemAndWrongTypesNameTheKey) {
    // The unknown key must be ignored, not refused: the decode has to succeed although "unknown"
    // is in the arguments.
    auto full = rt::decode_dialog_request(
        "plugin:dialog|open", json{{"title", "Pick"},
                                   {"defaultPath", "/tmp"},
                                   {"filters", {{{"name", "Backup"}, {"extensions", {"json", "bak"}}}}},
                                   {"multiple", true},
                                   {"directory", false},
                                   {"unknown", 1}});
    ASSERT_TRUE(full) << full.error();
    // The part of the command after the bar sets this flag: "open" gives false here, and "save"
    // gives true below.
    EXPECT_FALSE(full->save);
    EXPECT_EQ(full->title, "Pick");
    EXPECT_EQ(full->default_path, "/tmp");
    ASSERT_EQ(full->filters.size(), 1u);
    EXPECT_EQ(full->filters[0].name, "Backup");
    EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"json", "bak"}));
    EXPECT_TRUE(full->multiple);

    // Null and missing keys are "not given", as the page's wrappers send omitted options.
    auto empty = rt::decode_dialog_request(
        "plugin:dialog|save", json{{"title", nullptr}, {"defaultPath", nullptr}, {"filters", {}}});
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->save);
    // A null title decodes to no value at all, which is not the same as an empty title.
    EXPECT_FALSE(empty->title);
    EXPECT_TRUE(empty->filters.empty());

    struct Bad {
        json args;
        const char* error;
    };
    // Each message names the offending key and the command without its plugin prefix. A filter
    // lacking "extensions" fails as a whole, while a list holding the number 1 gets the message
    // about the single extension. Arguments that are not an object have no key to blame, so
    // `options` is named instead.
    const Bad bad[] = {
        {{{"title", 1}}, "invalid args `title` for command `save`: expected a string"},
        {{{"defaultPath", true}}, "invalid args `defaultPath` for command `save`: expected a string"},
        {{{"multiple", "yes"}}, "invalid args `multiple` for command `save`: expected a boolean"},
        {{{"filters", "json"}},
         "invalid args `filters` for command `save`: expected a list of {name, extensions}"},
        {{{"filters", {{{"name", "x"}}}}},
         "invalid args `filters` for command `save`: expected a list of {name, extensions}"},
        {{{"filters", {{{"name", "x"}, {"extensions", {1}}}}}},
         "invalid args `filters` for command `save`: an extension is not a string"},
        {json::array(), "invalid args `options` for command `save`: expected an object"},
    };
    for (const auto& b : bad) {
        auto got = rt::decode_dialog_request("plugin:dialog|save", b.args);
        ASSERT_FALSE(got) << b.args.dump();
        EXPECT_EQ(got.error(), b.error);
    }
}

TEST(Dialogs, TestBuildsAnswerFromTheDialogFolderWithoutShowing) {
    TempDir dialogs;
    // Declared between the folder and the harness, so that on the way out the runtime goes first,
    // then the variable, then the folder it points to.
    DialogDirEnv env(dialogs.path());
    auto h = main_page();
    ASSERT_TRUE(h);
    const std::string dir = dialogs.path().string();
    // The call text starts inside an open quote: the loops put "__KELVO__.invoke('" before it and
    // ")" after it. So "plugin:dialog|open', {title: 'Pick'}" runs as
    // __KELVO__.invoke('plugin:dialog|open', {title: 'Pick'}).
    struct Case {
        std::string call;
        json expected;
    };
    // Only the last part of the proposed path counts. '/etc/..' ends in "..", 'a/' ends in nothing
    // and null proposes nothing, so all three become "untitled". The last case shows that
    // arguments are still checked when no dialog is shown. These cases must run before the answer
    // file exists.
    const Case before_answer[] = {
        // Save: the proposed file name inside the folder, never a path outside it.
        {"plugin:dialog|save', {title: 'Save', defaultPath: '/home/u/kelvovault-recovery-kit-a@b.html'}",
         {{"ok", dir + "/kelvovault-recovery-kit-a@b.html"}}},
        {"plugin:dialog|save', {defaultPath: 'vault.backup.json', filters: [{name: 'B', extensions: "
         "['json']}]}",
         {{"ok", dir + "/vault.backup.json"}}},
        {"plugin:dialog|save', {defaultPath: '/etc/..'}", {{"ok", dir + "/untitled"}}},
        {"plugin:dialog|save', {defaultPath: 'a/'}", {{"ok", dir + "/untitled"}}},
        {"plugin:dialog|save', {defaultPath: null}", {{"ok", dir + "/untitled"}}},
        // Open without an answer file: cancelled.
        {"plugin:dialog|open', {title: 'Pick'}", {{"ok", nullptr}}},
        {"plugin:dialog|open', {multiple: 1}",
         {{"err", "invalid args `multiple` for command `open`: expected a boolean"}}},
    };
    for (const auto& c : before_answer) {
        auto got = h->js(win::kMainLabel, settle("__KELVO__.invoke('" + c.call + ")"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.call;
    }

    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call reads it. It is written after the runtime started, so the answer has to be
    // read at call time. The blank line must be skipped and the space in the first name kept: a
    // single pick takes the first path, a multiple pick gets both as a list.
    std::ofstream(dialogs.path() / "open-answer") << "/data/first file.bin\n\n/data/second.bin\n";
    const Case after_answer[] = {
        {"plugin:dialog|open', {title: 'Pick'}", {{"ok", "/data/first file.bin"}}},
        {"plugin:dialog|open', {multiple: true}", {{"ok", {"/data/first file.bin", "/data/second.bin"}}}},
    };
    for (const auto& c : after_answer) {
        auto got = h->js(win::kMainLabel, settle("__KELVO__.invoke('" + c.call + ")"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.call;
    }
}

// The file chooser window the runtime opened, if any.
GtkFileChooser* open_chooser() {
    // The caller owns the list but not the windows in it, so only the list is freed. The returned
    // chooser is borrowed and must not be used once its dialog is destroyed.
    GList* toplevels = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* l = toplevels; l != nullptr; l = l->next) {
        // A chooser that is hidden but not yet destroyed does not count, so a finished dialog is
        // not taken for an open one.
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            found = GTK_FILE_CHOOSER(l->data);
    }
    g_list_free(toplevels);
    return found;
}

TEST(Dialogs, TheRealChooserIsModalToTheCallingWindowAndAnswersThePathOrNull) {
    // Must come before main_page(), because the runtime looks at the variable when it starts.
    DialogDirEnv no_test_answers;
    TempDir files;
    auto h = main_page();
    ASSERT_TRUE(h);
    GtkWindow* main = h->runtime->window(win::kMainLabel);

    // Save, accepted: the page's promise waits for the user, then gets the chosen path.
    const std::string proposed = (files.path() / "kelvovault-recovery-kit-a.html").string();
    // The call is started without waiting for its result: the promise stays open until the chooser
    // is answered, and the test itself has to answer it. Dumping the path as JSON gives a quoted
    // and escaped JavaScript string.
    JsCall save(h->view(win::kMainLabel),
                settle("__KELVO__.invoke('plugin:dialog|save', {title: 'Save the kit', defaultPath: " +
                       json(proposed).dump() + ", filters: [{name: 'Kit', extensions: ['html']}]})"));
    GtkFileChooser* chooser = nullptr;
    // The main loop has to run for the page's call to arrive and the dialog to open; the condition
    // also stores the chooser for the checks that follow.
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Save the kit");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), main);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "kelvovault-recovery-kit-a.html");
    g_free(name);
    // The list belongs to the caller, the filters in it to the chooser, so g_slist_free without
    // freeing the elements is right.
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    ASSERT_EQ(g_slist_length(filters), 1u);
    EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Kit");
    g_slist_free(filters);
    // Gives an answer sent too early the time to arrive. Without running the loop, the call would
    // look unfinished whatever the runtime did.
    pump_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(save.done());
    // Sends the dialog's response directly, as its accept button would, so no pointer or key
    // events are needed.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto saved = save.wait();
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, (json{{"ok", proposed}}));
    // The next step searches for a visible chooser again, so this one must be gone first or it
    // would be taken for the new one.
    EXPECT_TRUE(pump_until([] { return open_chooser() == nullptr; }));

    // A bare file name (the Recovery Kit's) opens in the user's documents or home folder, never in
    // the program's working directory.
    JsCall bare(
        h->view(win::kMainLabel),
        settle("__KELVO__.invoke('plugin:dialog|save', {defaultPath: 'kelvovault-recovery-kit-a@b.html'})"));
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
    gchar* folder = gtk_file_chooser_get_current_folder(chooser);
    ASSERT_NE(folder, nullptr);
    // GLib returns null when no documents folder is configured, and a configured one may not exist
    // on disk; both cases fall back to the home folder. The string belongs to GLib and is not
    // freed.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    std::error_code ec;
    const std::string expected_folder =
        documents && std::filesystem::is_directory(documents, ec) ? documents : g_get_home_dir();
    EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(expected_folder));
    EXPECT_NE(std::filesystem::path(folder), std::filesystem::current_path());
    g_free(folder);
    name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "kelvovault-recovery-kit-a@b.html");
    g_free(name);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    // Only the arrival of an answer matters here; the value of a cancelled dialog is checked with
    // the next call.
    ASSERT_TRUE(bare.wait());
    EXPECT_TRUE(pump_until([] { return open_chooser() == nullptr; }));

    // Open, cancelled: null. Folder pick and multiple selection set the chooser up accordingly.
    JsCall open(h->view(win::kMainLabel),
                settle("__KELVO__.invoke('plugin:dialog|open', {title: 'Pick', defaultPath: " +
                       json(files.path().string()).dump() + ", directory: true})"));
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    auto cancelled = open.wait();
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ(*cancelled, (json{{"ok", nullptr}}));

    JsCall many(h->view(win::kMainLabel), settle("__KELVO__.invoke('plugin:dialog|open', {multiple: true})"));
    ASSERT_TRUE(pump_until([&] { return (chooser = open_chooser()) != nullptr; }));
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
    // Closing the window by its frame counts as cancelling.
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_DELETE_EVENT);
    // The answer is null even though several files were allowed: cancelling does not give an empty
    // list.
    auto closed = many.wait();
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, (json{{"ok", nullptr}}));
}

TEST(ServiceAccess, TheUnlockWindowMayOnlyListenWhileTheMainWindowReachesItsServices) {
    TempDir dialogs;
    DialogDirEnv env(dialogs.path());
    auto h = Harness::make({"kelvovault", "--extension-wake"});
    ASSERT_TRUE(h);
    h->runtime->apply_launch_window_mode();
    ASSERT_TRUE(h->page_ready(win::kUnlockLabel, "unlock/index.html"));
    // The list mixes commands that the main window may use, such as `plugin:dialog|save`, with a
    // plugin that does not exist. All must get the same refusal, so the answer does not tell the
    // page which commands exist.
    for (const std::string key : {"plugin:dialog|save", "plugin:dialog|open", "plugin:process|restart",
                                  "plugin:resources|close", "plugin:app|version", "plugin:updater|check",
                                  "plugin:event|emit", "plugin:autostart|enable", "plugin:nosuch|thing"}) {
        auto got = h->js(win::kUnlockLabel, settle("__KELVO__.invoke(" + json(key).dump() + ", {})"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, (json{{"err", "Command " + key + " not allowed by ACL"}})) << key;
    }
    // One permitted call that succeeds shows that the refusals above come from the access table
    // and not from a page that cannot reach the runtime.
    auto listened =
        h->js(win::kUnlockLabel, settle("__KELVO__.invoke('plugin:event|listen', {event: 'unlock-focus'})"));
    ASSERT_TRUE(listened);
    EXPECT_EQ(*listened, (json{{"ok", nullptr}}));
    // No dialog was answered for the refused calls: nothing in the folder, no chooser.
    EXPECT_EQ(open_chooser(), nullptr);

    // This launch mode shows the unlock window only, so the main window has to be presented before
    // its page can be waited for.
    h->runtime->present_main_window_now();
    ASSERT_TRUE(h->page_ready(win::kMainLabel, "index.html"));
    struct Case {
        const char* key;
        json expected;
    };
    // The first two commands were refused to the unlock window in this same runtime, so access
    // depends on the calling window. It is also decided per command, not per plugin:
    // `plugin:dialog|save` is answered while `plugin:dialog|message` is refused. Saving with empty
    // arguments proposes no name, hence "untitled".
    const Case main_cases[] = {
        {"plugin:resources|close", {{"ok", nullptr}}},
        {"plugin:dialog|save", {{"ok", (dialogs.path() / "untitled").string()}}},
        {"plugin:process|exit", {{"err", "Command plugin:process|exit not allowed by ACL"}}},
        {"plugin:dialog|message", {{"err", "Command plugin:dialog|message not allowed by ACL"}}},
    };
    for (const auto& c : main_cases) {
        auto got = h->js(win::kMainLabel, settle("__KELVO__.invoke(" + json(c.key).dump() + ", {})"));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, c.expected) << c.key;
    }
}

}  // namespace
