#pragma once
// The app's own URI scheme on the web context: marked secure and CORS-enabled, and served from
// the asset resolver, for the app's own origin only; and the IPC scheme, whose one address takes
// the pages' calls. UI thread.

#include <webkit2/webkit2.h>

#include <functional>
#include <utility>

#include "kelvo_desktop/runtime/options.hpp"

namespace kelvo_desktop::runtime {

class SchemeServer {
   public:
    // `resolver` may be empty (every request then answers 404); it must outlive this server.
    explicit SchemeServer(const AssetResolver& resolver) : resolver_(resolver) {}
    SchemeServer(const SchemeServer&) = delete;
    SchemeServer& operator=(const SchemeServer&) = delete;

    // Registers both schemes on `context`; this server must outlive the context.
    void attach(WebKitWebContext* context);
    // Who answers the calls posted to the call address (none: they fail).
    void set_command_sink(std::function<void(WebKitURISchemeRequest*)> sink) {
        command_sink_ = std::move(sink);
    }

   private:
    void serve(WebKitURISchemeRequest* request);
    void serve_call(WebKitURISchemeRequest* request);

    const AssetResolver& resolver_;
    std::function<void(WebKitURISchemeRequest*)> command_sink_;
};

}  // namespace kelvo_desktop::runtime
