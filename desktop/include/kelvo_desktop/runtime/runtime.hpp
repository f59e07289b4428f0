#pragma once
// The program's runtime on the toolkit's web view: one application, one web
// context with its own data directory, the app's own URI scheme serving the
// built-in pages, the page -> native command channel with promise replies,
// events to every window, the navigation lock and the two windows.
//
// Pages get a global `window.__KELVO__` with:
//   invoke(name, args) -> Promise: resolves with the command's JSON answer,
//                         rejects with its error text (a string);
//   listen(event, fn)  -> Promise of an unlisten function; fn gets {event, payload};
//   unlisten(event, id) -> Promise;
//   serverUrl          -> the cloud service's base URL, without a trailing "/".
// Commands run one at a time, in arrival order, on one worker thread; the UI
// thread only posts them and their replies.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/runtime/dialog_request.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/shell/windows.hpp"

// Toolkit types, opaque here so that users of this header need no toolkit headers.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kelvo_desktop::runtime {

// The app's own scheme and origin: the only pages that may reach the command channel.
inline constexpr std::string_view kScheme = "kelvovault";
inline constexpr std::string_view kOrigin = "kelvovault://localhost";

// Whether an address is a page of the app's own origin (null is not).
bool is_own_page(const char* uri);

// Where a server address comes from when none is built in (the run script sets it).
inline constexpr std::string_view kServerUrlEnv = "KELVOVAULT_SERVER_URL";
// Launch argument that lets the web view's WebDriver drive the program (test builds only).
inline constexpr std::string_view kAutomationArg = "--automation";

// Commands that could not run because the program is ending.
inline constexpr std::string_view kShuttingDown = "The program is shutting down";
// Events sent after the windows are gone.
inline constexpr std::string_view kWindowsGone = "The program's windows are gone";

// A served file: what the scheme handler answers for one request path.
struct ServedAsset {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. the content security policy
};

// Runs on the worker thread: (window label, command name, JSON argument text) ->
// compact JSON answer, or the error text the page's promise is rejected with.
using CommandHandler = std::function<std::expected<std::string, std::string>(
    std::string_view window, std::string_view name, std::string_view args_json)>;
// Runs on the UI thread: may the page of `window` call the built-in operation `key`
// ("plugin:service|op"; for the opener, with the URL it would open)? Refused: the text the
// page's call fails with.
using AccessCheck = std::function<std::expected<void, std::string>(
    std::string_view window, std::string_view key, std::optional<std::string_view> url)>;
// Resolves a request path ("/index.html") of the app's scheme. Any thread.
using AssetResolver = std::function<ServedAsset(std::string_view path)>;
// A page asked for a new window (a link with a target, window.open). Answers whether the
// URL was handed to the opener; refused URLs never load in the program's windows.
using NewWindowHandler = std::function<bool(std::string_view url)>;
// The opener: shows a URL that the access table allowed in the user's browser, or says why not.
// UI thread; returns once a handler has started.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view url)>;
// Built-in operations ("plugin:service|op") served outside the runtime, such as the updater
// and the process restart. Each call that `serves` claims and the access table allows runs
// `run` on a thread of its own (an update download may take minutes), answering like a command.
struct BackgroundServices {
    std::function<bool(std::string_view key)> serves;
    CommandHandler run;
};

struct Options {
    // The launch arguments, the program path first.
    std::vector<std::string> args;
    // Web storage and caches of the pages (created 0700).
    std::filesystem::path web_data_dir;
    CommandHandler commands;
    AccessCheck access;
    AssetResolver assets;
    NewWindowHandler new_window;
    // "plugin:opener|open_url", after the access table allowed the page and the URL.
    UrlOpener open_url;
    BackgroundServices services;
    // A window of this label gained the focus (UI thread; must not wait for locks).
    std::function<void(std::string_view label)> on_window_focus;
    // A page's command is queued behind those still running (UI thread; must not wait for locks):
    // lets a command that must act at once interrupt the work ahead of it.
    std::function<void(std::string_view label, std::string_view command)> on_command_queued;
    // Let WebKitWebDriver drive the program. Honoured only in test builds.
    bool automation = false;
    // The cloud service's base URL the pages use (see resolve_server_url).
    std::string server_url;
};

// The cloud service's base URL: the environment's value when set and not empty, else the one
// built in; trailing "/" removed.
std::string resolve_server_url(const char* env_value, std::string_view built_in);

class Runtime {
   public:
    // Creates the web context and the hidden unlock window. Call on the UI thread after
    // gtk_init.
    static std::expected<std::unique_ptr<Runtime>, std::string> create(Options options);
    virtual ~Runtime() = default;

    // Sends events to every window; usable from any thread and after the runtime ended
    // (then it reports a failure).
    virtual std::shared_ptr<EventSink> events() = 0;
    // Window presentation from any thread.
    virtual std::shared_ptr<windows::WindowControl> windows() = 0;

    // UI thread only.
    virtual void apply_launch_window_mode() = 0;
    virtual void present_main_window_now() = 0;
    virtual void present_unlock_window_now() = 0;
    // Nothing when the window does not exist (yet).
    virtual GtkWindow* window(std::string_view label) = 0;
    virtual WebKitWebView* web_view(std::string_view label) = 0;
    // The queued command worker stops after the current command; later invocations are
    // rejected. Called by the destructor too.
    virtual void shutdown() = 0;
};

// The built-in front end as the scheme handler serves it (the content security policy
// with fresh nonces on pages; an unknown path answers the main page).
ServedAsset serve_built_in_asset(std::string_view path);

// Queues the task for the UI thread's event loop, from any thread; it never runs inline.
void post_to_ui(std::function<void()> task);

// The program: builds the session, the dispatch, the runtime and runs the event loop.
// Returns the process exit status.
int run(int argc, char** argv);

}  // namespace kelvo_desktop::runtime
