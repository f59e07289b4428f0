#pragma once
// The app's own URI scheme on the web context: marked secure and CORS-enabled, and served from
// the asset resolver, for the app's own origin only. UI thread.

#include <webkit2/webkit2.h>

#include "kelvo_desktop/runtime/options.hpp"

namespace kelvo_desktop::runtime {

class SchemeServer {
   public:
    // `resolver` may be empty (every request then answers 404); it must outlive this server.
    explicit SchemeServer(const AssetResolver& resolver) : resolver_(resolver) {}
    SchemeServer(const SchemeServer&) = delete;
    SchemeServer& operator=(const SchemeServer&) = delete;

    // Registers the scheme on `context`; this server must outlive the context.
    void attach(WebKitWebContext* context);

   private:
    void serve(WebKitURISchemeRequest* request);

    const AssetResolver& resolver_;
};

}  // namespace kelvo_desktop::runtime
