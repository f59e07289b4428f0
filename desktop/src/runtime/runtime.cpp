// The runtime on WebKitGTK: web context, scheme handler, command channel,
// events, navigation lock and the two windows. Everything that touches the
// toolkit runs on the UI thread; other threads only post tasks to it.

#include "kelvo_desktop/runtime/runtime.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/app_config.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "runtime/view_input.hpp"

namespace kelvo_desktop::runtime {
namespace {

constexpr const char* kChannelName = "kelvo";

std::string origin_prefix() {
    return std::string(kOrigin) + "/";
}

// Text that must reach the page as a JSON string: invalid UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ok_envelope(std::string_view answer_json) {
    std::string out = "{\"ok\":";
    out += answer_json;
    out += '}';
    return out;
}

std::string err_envelope(std::string_view message) {
    return json_text(nlohmann::json{{"err", std::string(message)}});
}

}  // namespace

// The origin followed by its path's slash: a host that merely begins with "localhost" (or carries
// a user or a port) never passes.
bool is_own_page(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(origin_prefix());
}

// ---- Posting to the UI thread ------------------------------------------------------------

// Always queued, never run inline: g_main_context_invoke would run the task on the calling
// thread whenever the UI thread happens not to own the main context at that moment.
void post_to_ui(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

namespace {

class Impl;

// ---- Command worker ----------------------------------------------------------------------

// One thread runs the commands one at a time, in the order they arrived.
class CommandWorker {
   public:
    struct Job {
        std::string window;
        std::string name;
        std::string args;
        std::function<void(std::expected<std::string, std::string>)> done;  // called on the worker
    };

    explicit CommandWorker(CommandHandler handler) : handler_(std::move(handler)) {
        thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    }
    ~CommandWorker() { stop(); }

    bool submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    // Lets the running command finish; queued ones are dropped (their replies fail).
    void stop() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        cv_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        for (auto& job : dropped) job.done(std::unexpected(std::string(kShuttingDown)));
    }

   private:
    void loop(std::stop_token) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            std::expected<std::string, std::string> result = std::unexpected(std::string());
            try {
                result = handler_ ? handler_(job.window, job.name, job.args)
                                  : std::unexpected("Command " + job.name + " not found");
            } catch (const std::exception& e) {
                result = std::unexpected(std::string("internal error: ") + e.what());
            } catch (...) {
                result = std::unexpected(std::string("internal error"));
            }
            job.done(std::move(result));
        }
    }

    CommandHandler handler_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::jthread thread_;
};

// ---- The page shim -------------------------------------------------------------------------

// Installed at document start in the top frame of the app's own pages only. Commands and
// their arguments travel as JSON text; replies come back as {"ok": answer} or {"err": text}.
// A function expression: shim_script() calls it with the server address as a JSON literal.
constexpr const char* kShim = R"JS(((serverUrl) => {
  'use strict';
  if (window.__KELVO__) return;
  const channel = window.webkit.messageHandlers.kelvo;
  const listeners = new Map();
  let nextId = 1;
  const own = Object.prototype.hasOwnProperty;
  async function invoke(cmd, args) {
    const text = await channel.postMessage(JSON.stringify([cmd, args === undefined || args === null ? {} : args]));
    const answer = JSON.parse(text);
    if (own.call(answer, 'err')) throw answer.err;
    return answer.ok;
  }
  async function unlisten(event, id) {
    await invoke('plugin:event|unlisten', { event, eventId: id });
    listeners.delete(id);
  }
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    await invoke('plugin:event|listen', { event });
    const id = nextId++;
    listeners.set(id, { event, handler });
    return () => unlisten(event, id);
  }
  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const [id, l] of [...listeners]) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  Object.defineProperty(window, '__KELVO__', { value: Object.freeze({ invoke, listen, unlisten, serverUrl }) });
  Object.defineProperty(window, '__KELVO_DELIVER__', { value: deliver });
}))JS";

// The address reaches the page as data: a JSON string (ASCII only, so no character of it can
// end the literal or the line), never as script text of its own.
std::string shim_script(const std::string& server_url) {
    const std::string literal =
        nlohmann::json(server_url).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    return std::string(kShim) + "(" + literal + ");";
}

constexpr const char* kDeliverBody =
    "if (typeof window.__KELVO_DELIVER__ === 'function') window.__KELVO_DELIVER__(event, payload);";

// ---- Windows -----------------------------------------------------------------------------------

struct Window {
    const windows::WindowSpec* spec = nullptr;
    GtkWidget* window = nullptr;  // owned by the toolkit's list of toplevels (we hold a ref)
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::shared_ptr<ViewInput> input;  // keeps clicks behind the keys typed before them
};

struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
};

class EventSinkImpl;
class WindowControlImpl;

// ---- File dialog requests ------------------------------------------------------------------

constexpr std::string_view kDialogSave = "plugin:dialog|save";
constexpr std::string_view kDialogOpen = "plugin:dialog|open";

}  // namespace

std::expected<DialogRequest, std::string> decode_dialog_request(std::string_view key,
                                                                const nlohmann::json& args) {
    const std::string op(key.substr(key.find('|') + 1));
    const auto bad = [&](const char* name, const char* what) {
        return std::unexpected("invalid args `" + std::string(name) + "` for command `" + op + "`: " + what);
    };
    DialogRequest out;
    out.save = key == kDialogSave;
    if (!args.is_null() && !args.is_object()) return bad("options", "expected an object");
    const auto field = [&](const char* name) -> const nlohmann::json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(name);
        return it == args.end() || it->is_null() ? nullptr : &*it;
    };
    for (auto [name, target] :
         {std::pair{"title", &out.title}, std::pair{"defaultPath", &out.default_path}}) {
        if (const auto* v = field(name)) {
            if (!v->is_string()) return bad(name, "expected a string");
            *target = v->get<std::string>();
        }
    }
    for (auto [name, target] :
         {std::pair{"multiple", &out.multiple}, std::pair{"directory", &out.directory}}) {
        if (const auto* v = field(name)) {
            if (!v->is_boolean()) return bad(name, "expected a boolean");
            *target = v->get<bool>();
        }
    }
    if (const auto* filters = field("filters")) {
        if (!filters->is_array()) return bad("filters", "expected a list of {name, extensions}");
        for (const auto& f : *filters) {
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                !f.contains("extensions") || !f["extensions"].is_array())
                return bad("filters", "expected a list of {name, extensions}");
            DialogFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& ext : f["extensions"]) {
                if (!ext.is_string()) return bad("filters", "an extension is not a string");
                filter.extensions.push_back(ext.get<std::string>());
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

// Test builds: what a dialog answers without showing. "save" gets the proposed file name inside
// the folder (never a path outside it); "open" gets the path(s) listed in <folder>/open-answer,
// one a line, or null when that file is absent.
nlohmann::json test_dialog_answer(const std::filesystem::path& folder, const DialogRequest& request) {
    if (request.save) {
        std::string name = request.default_path
                               ? std::filesystem::path(*request.default_path).filename().string()
                               : std::string();
        if (name.empty() || name == "." || name == "..") name = "untitled";
        return (folder / name).string();
    }
    std::ifstream in(folder / "open-answer");
    if (!in) return nullptr;
    nlohmann::json paths = nlohmann::json::array();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    if (paths.empty()) return nullptr;
    return request.multiple ? paths : paths.front();
}

namespace {

// "*.html" matching any letter case, as users name their files.
std::string extension_pattern(std::string_view ext) {
    std::string out = "*.";
    for (const char c : ext) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

class Impl : public std::enable_shared_from_this<Impl> {
   public:
    explicit Impl(Options options) : options_(std::move(options)) {}

    ~Impl() {
        worker_.reset();
        for (auto& [id, pending] : pending_) finish_reply(pending, err_envelope(kShuttingDown));
        pending_.clear();
        for (auto& [label, w] : windows_) {
            w.input.reset();
            g_signal_handlers_disconnect_by_data(w.content, this);
            g_signal_handlers_disconnect_by_data(w.view, this);
            g_signal_handlers_disconnect_by_data(w.window, this);
            gtk_widget_destroy(w.window);
            g_object_unref(w.window);
            g_object_unref(w.content);
        }
        windows_.clear();
        if (context_ != nullptr) {
            g_signal_handlers_disconnect_by_data(context_, this);
            g_object_unref(context_);
        }
    }

    std::expected<void, std::string> init() {
        if (!options_.web_data_dir.empty()) {
            // Owner-only whatever the umask: the pages' storage holds names and addresses.
            if (auto made = files::create_private_dirs(options_.web_data_dir); !made)
                return std::unexpected("cannot create the web data directory: " + made.error());
            ::chmod(options_.web_data_dir.c_str(), 0700);
        }
        const std::string data = options_.web_data_dir.string();
        const std::string cache = (options_.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* manager =
            options_.web_data_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        const std::string scheme(kScheme);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_web_context_register_uri_scheme(
            context_, scheme.c_str(),
            [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); },
            this, nullptr);

#ifdef KELVO_DESKTOP_TEST_MODE
        if (const char* dir = std::getenv(std::string(kTestDialogDirEnv).c_str());
            dir != nullptr && *dir != '\0')
            test_dialog_dir_ = dir;
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(context_, TRUE);
            g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
        }
#else
        options_.automation = false;
#endif

        // The declared window exists from the start, hidden.
        if (auto made = create_window(windows::kUnlockWindow); !made) return made;
        worker_ = std::make_unique<CommandWorker>(options_.commands);
        return {};
    }

    // ---- Posting ----

    void post(std::function<void(Impl&)> task) {
        std::weak_ptr<Impl> weak = weak_from_this();
        post_to_ui([weak, task = std::move(task)] {
            if (auto self = weak.lock()) task(*self);
        });
    }

    // ---- Events (UI thread) ----

    void deliver_event(const std::string& event, const std::string& payload) {
        for (auto& [label, w] : windows_) deliver_to(w, event, payload);
    }

    // After a lock no page process may keep what the pages held: the vault they showed, the
    // passwords typed into them. A page process's memory cannot be wiped from script, so each
    // window gets a new view, whose page loads in a new process and finds the vault locked; the
    // old view is closed, and its process ends with its last page.
    void renew_pages() {
        for (auto& [label, w] : windows_) {
            WebKitWebView* old = w.view;
            const bool focused = gtk_widget_has_focus(GTK_WIDGET(old));
            g_signal_handlers_disconnect_by_data(old, this);
            w.input.reset();  // its gate watched the old view
            w.view = make_view(*w.spec, w.content);
            w.input = ViewInput::attach(w.view, w.content);
            gtk_widget_destroy(GTK_WIDGET(old));  // the container drops it; the page closes
            gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
            gtk_widget_show(GTK_WIDGET(w.view));
            if (focused) gtk_widget_grab_focus(GTK_WIDGET(w.view));
            load_page(w);
        }
    }

    void deliver_event_to(const std::string& label, const std::string& event, const std::string& payload) {
        if (Window* w = find(label)) deliver_to(*w, event, payload);
    }

    // The event name and payload are arguments of the function, never part of its text.
    void deliver_to(Window& w, const std::string& event, const std::string& payload) {
        if (!is_own_page(webkit_web_view_get_uri(w.view))) return;  // payloads may be private
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "event", "s", event.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
        webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, g_variant_dict_end(&dict),
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // ---- Windows (UI thread) ----

    Window* find(std::string_view label) {
        auto it = windows_.find(std::string(label));
        return it == windows_.end() ? nullptr : &it->second;
    }

    void present_main_now() {
        Window* main = find(windows::kMainLabel);
        if (main == nullptr) {
            if (auto made = create_window(windows::kMainWindow); !made) {
                std::fprintf(stderr, "%s%s\n", windows::kMainCreateFailed.data(), made.error().c_str());
                return;
            }
            main = find(windows::kMainLabel);
        }
        if (Window* unlock = find(windows::kUnlockLabel)) gtk_widget_hide(unlock->window);
        gtk_widget_show(main->window);
        gtk_window_deiconify(GTK_WINDOW(main->window));
        gtk_window_present(GTK_WINDOW(main->window));
    }

    void present_unlock_now() {
        if (Window* main = find(windows::kMainLabel)) gtk_widget_hide(main->window);
        Window* unlock = find(windows::kUnlockLabel);
        if (unlock == nullptr) return;
        gtk_widget_show(unlock->window);
        gtk_window_deiconify(GTK_WINDOW(unlock->window));
        center(*unlock);
        gtk_window_present(GTK_WINDOW(unlock->window));
    }

    void hide_unlock_now() {
        if (Window* unlock = find(windows::kUnlockLabel)) gtk_widget_hide(unlock->window);
    }

    void apply_launch_mode() {
        switch (windows::launch_mode(options_.args)) {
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

    Options& options() {
        return options_;
    }
    bool stopped() const {
        return stopped_;
    }

    void shutdown() {
        stopped_ = true;
        if (worker_) worker_->stop();
    }

   private:
    // ---- Window creation ----

    std::expected<void, std::string> create_window(const windows::WindowSpec& spec) {
        Window w;
        w.spec = &spec;
        w.content = webkit_user_content_manager_new();
        const std::string allow = origin_prefix() + "*";
        const char* allow_list[] = {allow.c_str(), nullptr};
        const std::string shim_text = shim_script(options_.server_url) + kInputReportScript;
        WebKitUserScript* shim =
            webkit_user_script_new(shim_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(w.content, shim);
        webkit_user_script_unref(shim);
        if (!webkit_user_content_manager_register_script_message_handler_with_reply(w.content, kChannelName,
                                                                                    nullptr)) {
            g_object_unref(w.content);
            return std::unexpected(std::string("the command channel could not be registered"));
        }
        g_signal_connect(w.content, "script-message-with-reply-received::kelvo", G_CALLBACK(on_message),
                         this);

        w.view = make_view(spec, w.content);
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

        load_page(w);
        windows_.emplace(std::string(spec.label), w);
        return {};
    }

    // A view of the window's page: a page process of its own (views share none unless related).
    WebKitWebView* make_view(const windows::WindowSpec& spec, WebKitUserContentManager* content) {
        WebKitSettings* settings = webkit_settings_new();
        // The page inspector is not available in either window.
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        // window.open must reach the "create" handler below, which hands the address to the opener
        // or refuses it; no page ever opens inside the program.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
#ifdef KELVO_DESKTOP_TEST_MODE
        // End-to-end tests read console errors and policy violations from the program's output.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
        auto* view = WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, "settings",
            settings, "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(on_create), this);
        if (spec.background_rgb) {
            const unsigned rgb = *spec.background_rgb;
            const GdkRGBA colour{((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                                 (rgb & 0xFF) / 255.0, 1.0};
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

    void load_page(Window& w) {
        const std::string uri = origin_prefix() + std::string(w.spec->page);
        webkit_web_view_load_uri(w.view, uri.c_str());
    }

    void center(Window& w) {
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

    const char* label_of_view(WebKitWebView* view) {
        for (auto& [label, w] : windows_) {
            if (w.view == view) return label.c_str();
        }
        return nullptr;
    }
    const Window* window_of_content(WebKitUserContentManager* content) {
        for (auto& [label, w] : windows_) {
            if (w.content == content) return &w;
        }
        return nullptr;
    }

    // ---- Serving the app's scheme ----

    void serve(WebKitURISchemeRequest* request) {
        // Only the app's own origin is served; another host of the scheme is another origin.
        if (!is_own_page(webkit_uri_scheme_request_get_uri(request))) {
            GError* error =
                g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an address of the program");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        ServedAsset asset;
        if (options_.assets) {
            asset = options_.assets(webkit_uri_scheme_request_get_path(request));
        } else {
            asset.status = 404;
            asset.content_type = "text/plain";
        }
        const gsize size = asset.body.size();
        GBytes* bytes = g_bytes_new(asset.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status), nullptr);
        webkit_uri_scheme_response_set_content_type(response, asset.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : asset.headers) {
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // ---- The command channel ----

    void finish_reply(PendingReply& pending, const std::string& envelope) {
        JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
        webkit_script_message_reply_return_value(pending.reply, value);
        g_object_unref(value);
        webkit_script_message_reply_unref(pending.reply);
        g_object_unref(pending.context);
        pending = {};
    }

    void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope) {
        JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
    }

    static gboolean on_message(WebKitUserContentManager* content, JSCValue* message,
                               WebKitScriptMessageReply* reply, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        const Window* w = self->window_of_content(content);
        // Only the program's own pages reach the commands: a view that somehow shows
        // anything else gets no answer but a refusal.
        if (w == nullptr || !is_own_page(webkit_web_view_get_uri(w->view))) {
            self->reply_now(message, reply,
                            err_envelope("Command channel refused: not a page of the program"));
            return TRUE;
        }
        std::string text;
        if (jsc_value_is_string(message)) {
            gchar* raw = jsc_value_to_string(message);
            text = raw;
            kelvo_core::secret::wipe(raw, text.size());  // arguments may be passwords
            g_free(raw);
        }
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string()) {
            self->reply_now(message, reply, err_envelope("invalid command message"));
            return TRUE;
        }
        const std::string name = parsed[0].get<std::string>();
        const std::string label(w->spec->label);
        if (!access::is_own_command(name)) {
            if (is_dialog(name)) {
                self->run_dialog(message, reply, label, name, parsed[1]);
                return TRUE;
            }
            if (self->options_.services.serves && self->options_.services.serves(name)) {
                self->run_service(message, reply, label, name, parsed[1]);
                return TRUE;
            }
            self->reply_now(message, reply, self->builtin(label, name, parsed[1]));
            return TRUE;
        }
        if (self->stopped_ || !self->worker_) {
            self->reply_now(message, reply, err_envelope(kShuttingDown));
            return TRUE;
        }
        if (self->options_.on_command_queued) self->options_.on_command_queued(label, name);
        const std::uint64_t id = ++self->next_reply_;
        self->pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                          JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        std::weak_ptr<Impl> weak = self->weak_from_this();
        const bool queued = self->worker_->submit(CommandWorker::Job{
            .window = label,
            .name = name,
            .args = json_text(parsed[1]),
            .done =
                [weak, id](std::expected<std::string, std::string> result) {
                    answer_later(weak, id, std::move(result));
                },
        });
        if (!queued) {
            auto it = self->pending_.find(id);
            self->finish_reply(it->second, err_envelope(kShuttingDown));
            self->pending_.erase(it);
        }
        return TRUE;
    }

    // A service served outside the runtime: on a thread of its own, once the access table allows it.
    void run_service(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& label,
                     const std::string& key, const nlohmann::json& args) {
        auto allowed = options_.access
                           ? options_.access(label, key, std::nullopt)
                           : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
        if (!allowed) return reply_now(message, reply, err_envelope(allowed.error()));
        if (stopped_ || !options_.services.run) return reply_now(message, reply, err_envelope(kShuttingDown));
        const std::uint64_t id = ++next_reply_;
        pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        std::weak_ptr<Impl> weak = weak_from_this();
        std::thread([weak, id, run = options_.services.run, label, key, args = json_text(args)] {
            std::expected<std::string, std::string> result = std::unexpected(std::string());
            try {
                result = run(label, key, args);
            } catch (const std::exception& e) {
                result = std::unexpected(std::string("internal error: ") + e.what());
            } catch (...) {
                result = std::unexpected(std::string("internal error"));
            }
            answer_later(weak, id, std::move(result));
        }).detach();
    }

    // From any thread: the held reply `id` gets its answer on the UI thread, unless the runtime
    // or the reply is gone by then.
    static void answer_later(std::weak_ptr<Impl> weak, std::uint64_t id,
                             std::expected<std::string, std::string> result) {
        std::string envelope = result ? ok_envelope(*result) : err_envelope(result.error());
        post_to_ui([weak = std::move(weak), id, envelope = std::move(envelope)] {
            auto self = weak.lock();
            if (!self) return;
            auto it = self->pending_.find(id);
            if (it == self->pending_.end()) return;
            self->finish_reply(it->second, envelope);
            self->pending_.erase(it);
        });
    }

    // The runtime's own services ("plugin:<service>|<op>"), after the access table allows them.
    std::string builtin(const std::string& label, const std::string& key, const nlohmann::json& args) {
        const auto text_arg = [&](const char* name) -> std::optional<std::string> {
            if (!args.is_object()) return std::nullopt;
            auto it = args.find(name);
            if (it == args.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        // The opener's scope is part of the decision: the table sees the URL to open.
        std::optional<std::string> url;
        if (key == access::kOpenerOpenUrl) url = text_arg("url").value_or(std::string());
        auto allowed = options_.access
                           ? options_.access(label, key, url)
                           : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
        if (!allowed) return err_envelope(allowed.error());
        if (key == access::kOpenerOpenUrl) {
            if (!options_.open_url) return err_envelope(key + " is not available");
            auto opened = options_.open_url(*url);
            return opened ? ok_envelope("null") : err_envelope(opened.error());
        }
        if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
            auto event = text_arg("event");
            if (!event || event->empty())
                return err_envelope("invalid args `event` for command `" + key.substr(13) +
                                    "`: expected a non-empty string");
            return ok_envelope("null");
        }
        if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
            auto event = text_arg("event");
            if (!event || event->empty())
                return err_envelope("invalid args `event` for command `" + key.substr(13) +
                                    "`: expected a non-empty string");
            const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
            if (key == "plugin:event|emit") {
                deliver_event(*event, json_text(payload));
            } else {
                auto target = text_arg("target");
                if (!target)
                    return err_envelope("invalid args `target` for command `emit_to`: expected a string");
                deliver_event_to(*target, *event, json_text(payload));
            }
            return ok_envelope("null");
        }
        // Pages free resources they no longer need; this runtime gives them none to free.
        if (key == "plugin:resources|close") return ok_envelope("null");
        if (key == "plugin:app|version") return ok_envelope(json_text(std::string(app_config::kVersion)));
        if (key == "plugin:app|name") return ok_envelope(json_text(std::string(app_config::kProductName)));
        if (key == "plugin:app|identifier")
            return ok_envelope(json_text(std::string(app_config::kIdentifier)));
        if (key == "plugin:window|title") {
            Window* w = find(label);
            const char* title = w != nullptr ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
            return ok_envelope(json_text(title != nullptr ? std::string(title) : std::string()));
        }
        return err_envelope(key + " is not available");
    }

    // ---- File dialogs ----

    static bool is_dialog(std::string_view key) {
        return key == kDialogSave || key == kDialogOpen;
    }

    // "plugin:dialog|save" and "plugin:dialog|open": a file chooser modal to the calling window.
    // The page's promise is answered when the user closes it: the chosen path (a list for
    // "multiple"), or null when cancelled.
    void run_dialog(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& label,
                    const std::string& key, const nlohmann::json& args) {
        auto allowed = options_.access
                           ? options_.access(label, key, std::nullopt)
                           : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
        if (!allowed) return reply_now(message, reply, err_envelope(allowed.error()));
        auto request = decode_dialog_request(key, args);
        if (!request) return reply_now(message, reply, err_envelope(request.error()));
#ifdef KELVO_DESKTOP_TEST_MODE
        if (!test_dialog_dir_.empty())
            return reply_now(message, reply,
                             ok_envelope(json_text(test_dialog_answer(test_dialog_dir_, *request))));
#endif
        if (stopped_) return reply_now(message, reply, err_envelope(kShuttingDown));
        Window* parent = find(label);
        GtkWidget* dialog =
            make_file_chooser(*request, parent != nullptr ? GTK_WINDOW(parent->window) : nullptr);
        const std::uint64_t id = ++next_reply_;
        pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                    JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
        struct Waiting {
            std::weak_ptr<Impl> impl;
            std::uint64_t id;
            bool multiple;
        };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                auto* waiting = static_cast<Waiting*>(data);
                nlohmann::json answer = nullptr;
                if (response == GTK_RESPONSE_ACCEPT)
                    answer = chosen_paths(GTK_FILE_CHOOSER(d), waiting->multiple);
                if (auto self = waiting->impl.lock()) {
                    auto it = self->pending_.find(waiting->id);
                    if (it != self->pending_.end()) {
                        self->finish_reply(it->second, ok_envelope(json_text(answer)));
                        self->pending_.erase(it);
                    }
                }
                gtk_widget_destroy(GTK_WIDGET(d));
            }),
            new Waiting{weak_from_this(), id, request->multiple && !request->save},
            [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags{});
        gtk_widget_show(dialog);
    }

    static nlohmann::json chosen_paths(GtkFileChooser* chooser, bool multiple) {
        if (!multiple) {
            gchar* name = gtk_file_chooser_get_filename(chooser);
            if (name == nullptr) return nullptr;
            nlohmann::json out = std::string(name);
            g_free(name);
            return out;
        }
        nlohmann::json out = nlohmann::json::array();
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* n = names; n != nullptr; n = n->next)
            out.push_back(std::string(static_cast<char*>(n->data)));
        g_slist_free_full(names, g_free);
        return out.empty() ? nlohmann::json() : out;
    }

    static GtkWidget* make_file_chooser(const DialogRequest& request, GtkWindow* parent) {
        const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                            : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
        const char* accept = request.save ? "_Save" : request.directory ? "_Select" : "_Open";
        GtkWidget* dialog =
            gtk_file_chooser_dialog_new(request.title ? request.title->c_str() : nullptr, parent, action,
                                        "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
        gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_local_only(chooser, TRUE);
        if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (request.multiple && !request.save) gtk_file_chooser_set_select_multiple(chooser, TRUE);
        // Without a folder of its own the chooser would open in the program's working directory (for
        // the run command, the source tree): start in the user's documents, else the home folder.
        bool folder_set = false;
        if (request.default_path && !request.default_path->empty()) {
            const std::filesystem::path proposed(*request.default_path);
            std::error_code ec;
            if (std::filesystem::is_directory(proposed, ec)) {
                folder_set = gtk_file_chooser_set_current_folder(chooser, proposed.c_str());
            } else {
                const auto folder = proposed.parent_path();
                if (!folder.empty() && std::filesystem::is_directory(folder, ec))
                    folder_set = gtk_file_chooser_set_current_folder(chooser, folder.c_str());
                if (request.save && !proposed.filename().empty())
                    gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
                else if (!request.save && std::filesystem::exists(proposed, ec))
                    folder_set = gtk_file_chooser_set_filename(chooser, proposed.c_str());
            }
        }
        if (!folder_set) {
            const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
            std::error_code ec;
            if (documents && std::filesystem::is_directory(documents, ec))
                gtk_file_chooser_set_current_folder(chooser, documents);
            else
                gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
        }
        for (const auto& filter : request.filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, filter.name.c_str());
            for (const auto& ext : filter.extensions)
                gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
            gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
        }
        return dialog;
    }

    // ---- Navigation lock ----

    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            self->hand_to_opener(view, uri);
            return TRUE;
        }
        // The address itself is not printed: links can carry secrets (share keys in fragments).
        std::fputs("navigation refused: not a page of the program\n", stderr);
        return TRUE;
    }

    // A new window never opens inside the program: the opener may show the address in the
    // user's browser, if the page may call the opener and the address is in its scope.
    void hand_to_opener(WebKitWebView* view, const char* uri) {
        const char* label = label_of_view(view);
        const bool may = uri != nullptr && label != nullptr && options_.access &&
                         options_.access(label, access::kOpenerOpenUrl, std::string_view(uri)).has_value();
        if (may && options_.new_window && options_.new_window(uri)) return;
        std::fputs("new window refused\n", stderr);
    }

    // window.open comes here without a policy decision first.
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self_ptr) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<Impl*>(self_ptr)->hand_to_opener(view, uri);
        return nullptr;
    }

    static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
        gtk_widget_hide(widget);
        return TRUE;  // closing only hides: the page keeps running
    }

    static gboolean on_focus_in(GtkWidget* widget, GdkEvent*, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        if (self->options_.on_window_focus) {
            for (auto& [label, w] : self->windows_) {
                if (w.window == widget) self->options_.on_window_focus(label);
            }
        }
        return FALSE;
    }

#ifdef KELVO_DESKTOP_TEST_MODE
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self_ptr) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, std::string(app_config::kProductName).c_str());
        webkit_application_info_set_version(info, app_config::kVersionParsed.major,
                                            app_config::kVersionParsed.minor,
                                            app_config::kVersionParsed.patch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self_ptr);
    }

    // The driver's browsing context is the window on screen; the main window when none is.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self_ptr) {
        auto* self = static_cast<Impl*>(self_ptr);
        for (const auto label : {windows::kUnlockLabel, windows::kMainLabel}) {
            Window* w = self->find(label);
            if (w != nullptr && gtk_widget_get_visible(w->window)) return w->view;
        }
        self->present_main_now();
        Window* main = self->find(windows::kMainLabel);
        return main != nullptr ? main->view : nullptr;
    }
#endif

    Options options_;
    WebKitWebContext* context_ = nullptr;
    std::map<std::string, Window, std::less<>> windows_;
    std::map<std::uint64_t, PendingReply> pending_;
    std::uint64_t next_reply_ = 0;
    std::unique_ptr<CommandWorker> worker_;
    bool stopped_ = false;
    std::filesystem::path test_dialog_dir_;  // test builds: dialogs answer from here
};

// ---- Handles for other threads ------------------------------------------------------------------

class EventSinkImpl final : public EventSink {
   public:
    explicit EventSinkImpl(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::json& payload) noexcept override {
        try {
            return send(event, json_text(payload));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // The text goes to the pages as it is, so its key order survives.
    std::expected<void, std::string> emit_text(std::string_view event,
                                               std::string_view payload_json) noexcept override {
        try {
            if (!nlohmann::json::accept(payload_json))
                return std::unexpected(std::string("invalid event payload"));
            return send(event, std::string(payload_json));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

   private:
    std::expected<void, std::string> send(std::string_view event, std::string payload) {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string(kWindowsGone));
        if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
            return std::unexpected(std::string("invalid event name"));
        }
        impl->post([name = std::string(event), payload = std::move(payload)](Impl& self) {
            // The fresh pages learn the locked state as they start.
            if (name == kEventVaultLocked) return self.renew_pages();
            self.deliver_event(name, payload);
        });
        return {};
    }

    // Held weakly: a sink kept by a background thread must not keep the windows alive.
    std::weak_ptr<Impl> impl_;
};

class WindowControlImpl final : public windows::WindowControl {
   public:
    WindowControlImpl(std::weak_ptr<Impl> impl, std::shared_ptr<EventSink> events)
        : impl_(std::move(impl)), events_(std::move(events)) {}
    void present_main_window() noexcept override {
        post([](Impl& self) { self.present_main_now(); });
    }
    void present_unlock_window() noexcept override {
        post([events = events_](Impl& self) {
            self.present_unlock_now();
            emit_ignoring_failure(events.get(), windows::kUnlockFocusEvent);
        });
    }
    void hide_unlock_window() noexcept override {
        post([](Impl& self) { self.hide_unlock_now(); });
    }

   private:
    void post(std::function<void(Impl&)> task) noexcept {
        try {
            if (auto impl = impl_.lock()) impl->post(std::move(task));
        } catch (...) {
            // A task that cannot be posted is dropped: the window keeps its state.
        }
    }
    std::weak_ptr<Impl> impl_;
    std::shared_ptr<EventSink> events_;
};

class RuntimeHandle final : public Runtime {
   public:
    explicit RuntimeHandle(std::shared_ptr<Impl> impl)
        : impl_(std::move(impl)),
          events_(std::make_shared<EventSinkImpl>(impl_)),
          windows_(std::make_shared<WindowControlImpl>(impl_, events_)) {}
    ~RuntimeHandle() override {
        shutdown();
        impl_.reset();
    }
    std::shared_ptr<EventSink> events() override { return events_; }
    std::shared_ptr<windows::WindowControl> windows() override { return windows_; }
    void apply_launch_window_mode() override { impl_->apply_launch_mode(); }
    void present_main_window_now() override { impl_->present_main_now(); }
    void present_unlock_window_now() override { impl_->present_unlock_now(); }
    GtkWindow* window(std::string_view label) override {
        Window* w = impl_->find(label);
        return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
    }
    WebKitWebView* web_view(std::string_view label) override {
        Window* w = impl_->find(label);
        return w != nullptr ? w->view : nullptr;
    }
    void shutdown() override {
        if (impl_) impl_->shutdown();
    }

   private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<windows::WindowControl> windows_;
};

}  // namespace

std::string resolve_server_url(const char* env_value, std::string_view built_in) {
    std::string url =
        env_value != nullptr && *env_value != '\0' ? std::string(env_value) : std::string(built_in);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
    auto impl = std::make_shared<Impl>(std::move(options));
    if (auto ok = impl->init(); !ok) return std::unexpected(std::move(ok.error()));
    return std::unique_ptr<Runtime>(std::make_unique<RuntimeHandle>(std::move(impl)));
}

}  // namespace kelvo_desktop::runtime
