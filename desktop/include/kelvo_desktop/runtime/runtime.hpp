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
//   serverUrl          -> the cloud service's base URL, without a trailing "/";
//   releasesUrl        -> the product's public releases page.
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
#include "kelvo_desktop/runtime/options.hpp"
#include "kelvo_desktop/session/events.hpp"
#include "kelvo_desktop/shell/windows.hpp"

// Toolkit types, opaque here so that users of this header need no toolkit headers.
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace kelvo_desktop::runtime {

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

}  // namespace kelvo_desktop::runtime
