#pragma once
// The program's two windows, each a web view of the app's own page, and the start of the
// web view's WebDriver sessions (test builds). UI thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/shell/windows.hpp"

namespace kelvo_desktop::runtime {

class ViewInput;

struct Window {
    const windows::WindowSpec* spec = nullptr;
    GtkWidget* window = nullptr;  // owned by the toolkit's list of toplevels (we hold a ref)
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::shared_ptr<ViewInput> input;  // keeps clicks behind the keys typed before them
};

class Windows {
   public:
    // What the other parts of the runtime add to each window's page.
    struct Hooks {
        // Each new view (also those of renewed pages): the navigation policy.
        std::function<void(WebKitWebView*)> attach_view;
        std::function<void(WebKitWebView*)> detach_view;
        // A window of this label gained the focus.
        std::function<void(std::string_view label)> on_focus;
    };

    // `page_script` runs at document start in the top frame of every own page.
    Windows(WebKitWebContext* context, bool automation, std::string page_script, Hooks hooks);
    ~Windows();
    Windows(const Windows&) = delete;
    Windows& operator=(const Windows&) = delete;

#ifdef KELVO_DESKTOP_TEST_MODE
    // Lets the web view's WebDriver start sessions on the context.
    void allow_automation();
#endif

    std::expected<void, std::string> create_window(const windows::WindowSpec& spec);
    Window* find(std::string_view label);
    const char* label_of_view(WebKitWebView* view);
    std::map<std::string, Window, std::less<>>& all() { return windows_; }

    void present_main_now();
    void present_unlock_now();
    void hide_unlock_now();
    void apply_launch_mode(const std::vector<std::string>& args);
    // Every window's page in a new view (see the definition).
    void renew_pages();

   private:
    WebKitWebView* make_view(const windows::WindowSpec& spec, WebKitUserContentManager* content,
                             WebKitWebView* related);
    void load_page(const std::string& label);
    void start_load(Window& w);
    void next_load();
    void forget_loads();
    void center(Window& w);

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer);
    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr);
    static void on_first_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr);
    static void on_first_load_ended(WebKitWebView* view, WebKitWebProcessTerminationReason,
                                    gpointer self_ptr);
#ifdef KELVO_DESKTOP_TEST_MODE
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr);
#endif

    WebKitWebContext* context_;
    bool automation_;
    std::string page_script_;
    Hooks hooks_;
    std::map<std::string, Window, std::less<>> windows_;
    // Pages load one after another (see load_page): the view whose load is under way and the
    // labels of the windows whose pages wait for it.
    WebKitWebView* loading_view_ = nullptr;
    std::vector<std::string> waiting_loads_;
};

}  // namespace kelvo_desktop::runtime
