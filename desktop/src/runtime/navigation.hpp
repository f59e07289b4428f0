#pragma once
// The navigation lock on every view: only the app's own pages load in the program's windows; a
// page that asks for a new window hands the address to the opener, or is refused. UI thread only.

#include <webkit2/webkit2.h>

#include "kelvo_desktop/runtime/options.hpp"
#include "runtime/windows.hpp"

namespace kelvo_desktop::runtime {

class NavigationPolicy {
   public:
    // Reads the access table and the new-window handler of `options`; both must outlive this.
    NavigationPolicy(const Options& options, Windows& windows) : options_(options), windows_(windows) {}
    NavigationPolicy(const NavigationPolicy&) = delete;
    NavigationPolicy& operator=(const NavigationPolicy&) = delete;

    void attach(WebKitWebView* view);
    void detach(WebKitWebView* view);

   private:
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self_ptr);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self_ptr);
    void hand_to_opener(WebKitWebView* view, const char* uri);

    const Options& options_;
    Windows& windows_;
};

}  // namespace kelvo_desktop::runtime
