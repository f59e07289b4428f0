// The two windows: each a toplevel holding the web view of its page, hidden on close; a page
// renewed in a fresh view after a lock; the WebDriver's sessions pointed at the window on screen.

#include "runtime/windows.hpp"

#include <cstdio>
#include <utility>

#include "kelvo_desktop/runtime/options.hpp"
#include "kelvo_desktop/session/app_config.hpp"
#include "runtime/view_input.hpp"

namespace kelvo_desktop::runtime {

Windows::Windows(WebKitWebContext* context, bool automation, std::string page_script, Hooks hooks)
    : context_(context),
      automation_(automation),
      page_script_(std::move(page_script)),
      hooks_(std::move(hooks)) {}

Windows::~Windows() {
    forget_loads();
    for (auto& [label, w] : windows_) {
        w.input.reset();
        hooks_.detach_view(w.view);
        g_signal_handlers_disconnect_by_data(w.window, this);
        gtk_widget_destroy(w.window);
        g_object_unref(w.window);
        g_object_unref(w.content);
    }
    windows_.clear();
    g_signal_handlers_disconnect_by_data(context_, this);
}

#ifdef KELVO_DESKTOP_TEST_MODE
void Windows::allow_automation() {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
}
#endif

Window* Windows::find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
}

void Windows::present_main_now() {
    Window* main = find(windows::kMainLabel);
    if (main == nullptr) {
        if (auto made = create_window(windows::kMainWindow); !made) {
            std::fprintf(stderr, "%.*s%s\n", static_cast<int>(windows::kMainCreateFailed.size()),
                         windows::kMainCreateFailed.data(), made.error().c_str());
            return;
        }
        main = find(windows::kMainLabel);
    }
    if (Window* unlock = find(windows::kUnlockLabel)) gtk_widget_hide(unlock->window);
    gtk_widget_show(main->window);
    gtk_window_deiconify(GTK_WINDOW(main->window));
    gtk_window_present(GTK_WINDOW(main->window));
}

void Windows::present_unlock_now() {
    if (Window* main = find(windows::kMainLabel)) gtk_widget_hide(main->window);
    Window* unlock = find(windows::kUnlockLabel);
    if (unlock == nullptr) return;
    gtk_widget_show(unlock->window);
    gtk_window_deiconify(GTK_WINDOW(unlock->window));
    center(*unlock);
    gtk_window_present(GTK_WINDOW(unlock->window));
}

void Windows::hide_unlock_now() {
    if (Window* unlock = find(windows::kUnlockLabel)) gtk_widget_hide(unlock->window);
}

void Windows::apply_launch_mode(const std::vector<std::string>& args) {
    switch (windows::launch_mode(args)) {
        case windows::LaunchMode::tray_only:
            break;
        case windows::LaunchMode::unlock_window:
            present_unlock_now();
            break;
        case windows::LaunchMode::main_window:
            present_main_now();
            break;
    }
}

// After a lock no page process may keep what the pages held: the vault they showed, the
// passwords typed into them. A page process's memory cannot be wiped from script, so each
// window gets a new view, whose page loads in a new process and finds the vault locked; the
// old view is closed, and its process ends with its last page.
//
// The new views share one fresh process among themselves (never the old one, which ends).
void Windows::renew_pages() {
    forget_loads();  // the views they were for are closed here
    WebKitWebView* fresh = nullptr;
    for (auto& [label, w] : windows_) {
        WebKitWebView* old = w.view;
        const bool focused = gtk_widget_has_focus(GTK_WIDGET(old));
        hooks_.detach_view(old);
        w.input.reset();  // its gate watched the old view
        w.view = make_view(*w.spec, w.content, fresh);
        if (fresh == nullptr) fresh = w.view;
        w.input = ViewInput::attach(w.view, w.content);
        gtk_widget_destroy(GTK_WIDGET(old));  // the container drops it; the page closes
        gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
        gtk_widget_show(GTK_WIDGET(w.view));
        if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
        load_page(label);
    }
}

std::expected<void, std::string> Windows::create_window(const windows::WindowSpec& spec) {
    Window w;
    w.spec = &spec;
    w.content = webkit_user_content_manager_new();
    const std::string allow = std::string(kOrigin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    const std::string shim_text = page_script_ + kInputReportScript;
    WebKitUserScript* shim =
        webkit_user_script_new(shim_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(w.content, shim);
    webkit_user_script_unref(shim);

    // Both windows' pages run in one web process: a second process would cost its whole
    // footprint for a page that is hidden most of the time, and sharing the running process
    // also spares the window that comes second the start of a process.
    WebKitWebView* related = windows_.empty() ? nullptr : windows_.begin()->second.view;
    w.view = make_view(spec, w.content, related);
    w.input = ViewInput::attach(w.view, w.content);

    w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(w.window);
    const std::string title(spec.title);
    gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    gtk_window_set_role(GTK_WINDOW(w.window), std::string(spec.label).c_str());
    if (spec.resizable) {
        gtk_window_set_default_size(GTK_WINDOW(w.window), spec.size.width, spec.size.height);
    } else {
        gtk_window_set_resizable(GTK_WINDOW(w.window), FALSE);
    }
    GdkGeometry hints{};
    int hint_mask = GDK_HINT_MIN_SIZE;
    hints.min_width = spec.resizable ? spec.min_size.width : spec.size.width;
    hints.min_height = spec.resizable ? spec.min_size.height : spec.size.height;
    if (spec.max_size) {
        hint_mask |= GDK_HINT_MAX_SIZE;
        hints.max_width = spec.resizable ? spec.max_size->width : spec.size.width;
        hints.max_height = spec.resizable ? spec.max_size->height : spec.size.height;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(w.window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(hint_mask));
    if (spec.center_on_create) gtk_window_set_position(GTK_WINDOW(w.window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    gtk_widget_show(GTK_WIDGET(w.view));
    g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), this);

    windows_.emplace(std::string(spec.label), w);
    load_page(std::string(spec.label));
    return {};
}

// A view of the window's page, in the process of `related` when given (each view keeps its own
// content manager, so the channel still tells the windows apart), else in a new process.
WebKitWebView* Windows::make_view(const windows::WindowSpec& spec, WebKitUserContentManager* content,
                                  WebKitWebView* related) {
    WebKitSettings* settings = webkit_settings_new();
    // The page inspector is not available in either window.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // window.open must reach the navigation policy's "create" handler, which hands the address to the opener
    // or refuses it; no page ever opens inside the program.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef KELVO_DESKTOP_TEST_MODE
    // End-to-end tests read console errors and policy violations from the program's output.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
    auto* view = WEBKIT_WEB_VIEW(
        related != nullptr
            // A related view is controlled by automation as the view it is related to is.
            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                           "settings", settings, nullptr)
            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content,
                           "settings", settings, "is-controlled-by-automation", automation_ ? TRUE : FALSE,
                           nullptr));
    g_object_unref(settings);
    hooks_.attach_view(view);
    if (spec.background_rgb) {
        const unsigned rgb = *spec.background_rgb;
        const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0,
                             1.0};
        webkit_web_view_set_background_color(view, &colour);
    }

    // The view's request is the smallest inner size; a window that cannot be resized
    // keeps its inner size exactly at the view's request.
    if (spec.resizable) {
        gtk_widget_set_size_request(GTK_WIDGET(view), spec.min_size.width, spec.min_size.height);
    } else {
        gtk_widget_set_size_request(GTK_WIDGET(view), spec.size.width, spec.size.height);
    }
    return view;
}

// The windows' pages share one web process, and the engine lets a process read its own pages'
// cookie settings only once it has been told the page's site, which it is told as the first of
// them loads. A second page that commits before that message has arrived gets its process ended
// as a misbehaving one (and the page reloaded), so a page waits until the one before it has
// committed.
void Windows::load_page(const std::string& label) {
    if (loading_view_ != nullptr) {
        waiting_loads_.push_back(label);
        return;
    }
    if (Window* w = find(label)) start_load(*w);
}

void Windows::start_load(Window& w) {
    loading_view_ = w.view;
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_first_load_changed), this);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_first_load_ended), this);
    const std::string uri = std::string(kOrigin) + "/" + std::string(w.spec->page);
    webkit_web_view_load_uri(w.view, uri.c_str());
}

void Windows::next_load() {
    if (loading_view_ != nullptr) {
        // The only handlers this object connects to a view.
        g_signal_handlers_disconnect_by_data(loading_view_, this);
        loading_view_ = nullptr;
    }
    while (!waiting_loads_.empty() && loading_view_ == nullptr) {
        const std::string label = waiting_loads_.front();
        waiting_loads_.erase(waiting_loads_.begin());
        if (Window* w = find(label)) start_load(*w);
    }
}

void Windows::forget_loads() {
    waiting_loads_.clear();
    next_load();
}

void Windows::on_first_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self_ptr) {
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)
        static_cast<Windows*>(self_ptr)->next_load();
}

void Windows::on_first_load_ended(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self_ptr) {
    static_cast<Windows*>(self_ptr)->next_load();
}

void Windows::center(Window& w) {
    GdkDisplay* display = gtk_widget_get_display(w.window);
    GdkWindow* gdk_window = gtk_widget_get_window(w.window);
    GdkMonitor* monitor = gdk_window != nullptr ? gdk_display_get_monitor_at_window(display, gdk_window)
                                                : gdk_display_get_primary_monitor(display);
    if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_move(GTK_WINDOW(w.window), area.x + (area.width - width) / 2,
                    area.y + (area.height - height) / 2);
}

const char* Windows::label_of_view(WebKitWebView* view) {
    for (auto& [label, w] : windows_) {
        if (w.view == view) return label.c_str();
    }
    return nullptr;
}

gboolean Windows::on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    gtk_widget_hide(widget);
    return TRUE;  // closing only hides: the page keeps running
}

gboolean Windows::on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
    auto* self = static_cast<Windows*>(self_ptr);
    if (self->hooks_.on_focus) {
        for (auto& [label, w] : self->windows_) {
            if (w.window == widget) self->hooks_.on_focus(label);
        }
    }
    return FALSE;
}

#ifdef KELVO_DESKTOP_TEST_MODE
void Windows::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self_ptr) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(app_config::kProductName).c_str());
    webkit_application_info_set_version(info, app_config::kVersionParsed.major,
                                        app_config::kVersionParsed.minor, app_config::kVersionParsed.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self_ptr);
}

// The driver's browsing context is the window on screen; the main window when none is.
WebKitWebView* Windows::on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
    auto* self = static_cast<Windows*>(self_ptr);
    for (const auto label : {windows::kUnlockLabel, windows::kMainLabel}) {
        Window* w = self->find(label);
        if (w != nullptr && gtk_widget_get_visible(w->window)) return w->view;
    }
    self->present_main_now();
    Window* main = self->find(windows::kMainLabel);
    return main != nullptr ? main->view : nullptr;
}
#endif

}  // namespace kelvo_desktop::runtime
