// The navigation lock: a view follows links only within the app's own pages, and new windows
// never open inside the program.

#include "runtime/navigation.hpp"

#include <cstdio>
#include <string_view>

#include "kelvo_desktop/shell/access.hpp"

namespace kelvo_desktop::runtime {

void NavigationPolicy::attach(WebKitWebView* view) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
}

void NavigationPolicy::detach(WebKitWebView* view) {
    g_signal_handlers_disconnect_by_data(view, this);
}

gboolean NavigationPolicy::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                            WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<NavigationPolicy*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // the default: use
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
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
void NavigationPolicy::hand_to_opener(WebKitWebView* view, const char* uri) {
    const char* label = windows_.label_of_view(view);
    const bool may = uri != nullptr && label != nullptr && options_.access &&
                     options_.access(label, access::kOpenerOpenUrl, std::string_view(uri)).has_value();
    if (may && options_.new_window && options_.new_window(uri)) return;
    std::fputs("new window refused\n", stderr);
}

// window.open comes here without a policy decision first.
GtkWidget* NavigationPolicy::on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                       gpointer self_ptr) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<NavigationPolicy*>(self_ptr)->hand_to_opener(view, uri);
    return nullptr;
}

}  // namespace kelvo_desktop::runtime
