// The input-order gate on a WebKitGTK view. Input events are met on the view's "event" signal,
// before the view's own handlers; a held event is a copy, replayed later through the toolkit's
// normal dispatch, so grabs, focus and the view's handling stay what they would have been.

#include "runtime/view_input.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_desktop/runtime/input_order.hpp"

namespace kelvo_desktop::runtime {
namespace {

using input_order::Kind;

// A page that reports nothing for this long about a key it was handed has lost the count
// (a key it never saw); the held input then goes on without it.
constexpr guint kResyncAfterMs = 2000;
// Key events already handed to the view that the gate remembers, to tell the view's own
// re-dispatch of a key the page left unhandled from a new key.
constexpr std::size_t kRememberedKeys = 64;

std::optional<Kind> kind_of(const GdkEvent* event) {
    switch (event->type) {
        case GDK_KEY_PRESS:
            return Kind::key_press;
        case GDK_KEY_RELEASE:
            return Kind::key_release;
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
            return Kind::button;
        case GDK_MOTION_NOTIFY:
        case GDK_TOUCH_UPDATE:
            return Kind::motion;
        case GDK_SCROLL:
            return Kind::scroll;
        default:
            return std::nullopt;
    }
}

// What tells one key event from another: the same press seen again (the view forwarding a key
// its page did not handle, or an input method passing a key on) has the same type, time and key.
struct KeyId {
    GdkEventType type;
    guint32 time;
    guint16 keycode;
    bool operator==(const KeyId&) const = default;
};

KeyId key_id(const GdkEvent* event) {
    return KeyId{event->type, event->key.time, event->key.hardware_keycode};
}

}  // namespace

struct ViewInput::State {
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    input_order::Gate<GdkEvent*> gate;
    std::deque<KeyId> handed;  // key events already handed to the view, newest last
    bool replaying = false;
    bool registered = false;  // the report channel is ours to unregister
    guint resync_timer = 0;

    bool seen_before(const KeyId& id) const { return std::ranges::find(handed, id) != handed.end(); }
    void remember(const KeyId& id) {
        handed.push_back(id);
        if (handed.size() > kRememberedKeys) handed.pop_front();
    }

    // Held events go on through the toolkit, oldest first; the gate lets them pass this time.
    void replay(const std::vector<GdkEvent*>& events) {
        for (GdkEvent* event : events) {
            replaying = true;
            gtk_main_do_event(event);
            replaying = false;
            gdk_event_free(event);
        }
    }

    // While input is held the page has kResyncAfterMs from its last report to report again.
    void rearm() {
        if (resync_timer != 0) {
            g_source_remove(resync_timer);
            resync_timer = 0;
        }
        if (gate.holding()) resync_timer = g_timeout_add(kResyncAfterMs, on_resync, this);
    }

    static gboolean on_resync(gpointer data) {
        auto* self = static_cast<State*>(data);
        self->resync_timer = 0;
        self->replay(self->gate.resync());
        return G_SOURCE_REMOVE;
    }

    static gboolean on_event(GtkWidget*, GdkEvent* event, gpointer data) {
        auto* self = static_cast<State*>(data);
        const auto kind = kind_of(event);
        if (!kind) return FALSE;
        const bool key = *kind == Kind::key_press || *kind == Kind::key_release;
        if (self->replaying) {
            if (key) self->remember(key_id(event));
            return FALSE;
        }
        // A key the view already had comes back when its page left it unhandled (or an input
        // method passes it on): it goes at once, as the view expects, and is not counted again.
        if (key && self->seen_before(key_id(event))) return FALSE;
        const bool was_holding = self->gate.holding();
        if (self->gate.admit(*kind, [event] { return gdk_event_copy(event); })) {
            if (key) self->remember(key_id(event));
            return FALSE;
        }
        if (!was_holding) self->rearm();
        return TRUE;  // held; replayed when its turn comes
    }

    static void on_report(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<State*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (value == nullptr || !jsc_value_is_number(value)) return;
        const double count = jsc_value_to_double(value);
        // Any page may post here; a count that is no count is ignored.
        if (!std::isfinite(count) || count < 0 || count > 9007199254740992.0) return;
        self->gate.page_saw(static_cast<std::uint64_t>(count));
        self->replay(self->gate.take_ready());
        self->rearm();
    }

    // A new document counts from zero again; a page that is gone reports nothing more.
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent load_event, gpointer data) {
        if (load_event != WEBKIT_LOAD_COMMITTED) return;
        auto* self = static_cast<State*>(data);
        self->replay(self->gate.restart());
        self->rearm();
    }

    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
        auto* self = static_cast<State*>(data);
        self->replay(self->gate.restart());
        self->rearm();
    }
};

std::unique_ptr<ViewInput> ViewInput::attach(WebKitWebView* view, WebKitUserContentManager* content) {
    auto state = std::make_unique<State>();
    state->view = WEBKIT_WEB_VIEW(g_object_ref(view));
    state->content = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
    State* s = state.get();
    const std::string signal = std::string("script-message-received::") + kInputChannelName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(State::on_report), s);
    std::unique_ptr<ViewInput> out(new ViewInput(std::move(state)));
    if (!webkit_user_content_manager_register_script_message_handler(content, kInputChannelName))
        return nullptr;
    s->registered = true;
    g_signal_connect(view, "event", G_CALLBACK(State::on_event), s);
    g_signal_connect(view, "load-changed", G_CALLBACK(State::on_load_changed), s);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(State::on_terminated), s);
    return out;
}

ViewInput::ViewInput(std::unique_ptr<State> state) : state_(std::move(state)) {}

ViewInput::~ViewInput() {
    State& s = *state_;
    if (s.resync_timer != 0) g_source_remove(s.resync_timer);
    g_signal_handlers_disconnect_by_data(s.view, &s);
    g_signal_handlers_disconnect_by_data(s.content, &s);
    // A view that replaces this one registers the channel again on the same content manager.
    if (s.registered)
        webkit_user_content_manager_unregister_script_message_handler(s.content, kInputChannelName);
    // Input held for a view that goes away goes nowhere.
    for (GdkEvent* event : s.gate.restart()) gdk_event_free(event);
    g_object_unref(s.view);
    g_object_unref(s.content);
}

}  // namespace kelvo_desktop::runtime
