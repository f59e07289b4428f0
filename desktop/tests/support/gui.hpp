#pragma once
// Helpers for tests that run the runtime in-process under a private X server:
// the toolkit set up once per test program, the main loop pumped until a
// condition holds, and scripts run in a page with their JSON result.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "temp_dir.hpp"
#include "xvfb.hpp"

namespace desktop_test {

// Starts Xvfb and the toolkit before the first test and stops the server after the last.
class GuiEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus in tests
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display at " << xvfb_.display();
    }
    void TearDown() override {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        xvfb_.stop();
    }
    const std::string& display() const { return xvfb_.display(); }

   private:
    Xvfb xvfb_;
};

// How long a GUI test waits for a condition before it fails. Only a bound on failure: every wait
// ends as soon as its condition holds, so a generous value costs nothing on a healthy run and keeps
// a machine loaded by other builds from failing a page that is merely slow to load.
inline constexpr std::chrono::milliseconds kGuiWaitLimit = std::chrono::seconds(90);

inline void pump_once() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

template <class Pred>
bool pump_until(Pred pred, std::chrono::milliseconds timeout = kGuiWaitLimit) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pump_once();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline void pump_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    (void)pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration * 2);
}

// A script running in a page: the body of an async function (it may `await` and `return`).
class JsCall {
   public:
    JsCall(WebKitWebView* view, const std::string& body) : state_(std::make_shared<State>()) {
        auto* keep = new std::shared_ptr<State>(state_);
        webkit_web_view_call_async_javascript_function(
            view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(data));
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, &error);
                if (value == nullptr) {
                    (*state)->result =
                        std::unexpected(std::string(error != nullptr ? error->message : "failed"));
                    if (error != nullptr) g_error_free(error);
                } else {
                    nlohmann::json out;  // undefined and functions come back as null
                    if (!jsc_value_is_undefined(value)) {
                        gchar* text = jsc_value_to_json(value, 0);
                        if (text != nullptr) {
                            out = nlohmann::json::parse(text, nullptr, false);
                            g_free(text);
                        }
                    }
                    (*state)->result = std::move(out);
                    g_object_unref(value);
                }
                (*state)->done = true;
            },
            keep);
    }
    bool done() const { return state_->done; }
    std::expected<nlohmann::json, std::string> wait(std::chrono::milliseconds timeout = kGuiWaitLimit) {
        if (!pump_until([&] { return state_->done; }, timeout))
            return std::unexpected(std::string("timed out"));
        return state_->result;
    }

   private:
    struct State {
        bool done = false;
        std::expected<nlohmann::json, std::string> result = std::unexpected(std::string());
    };
    std::shared_ptr<State> state_;
};

inline std::expected<nlohmann::json, std::string> run_js(WebKitWebView* view, const std::string& body) {
    return JsCall(view, body).wait();
}

// Waits until the view shows a loaded page of the app and its shim is installed. The view's
// loading flag is not enough: a load that has not started yet also reads as "not loading".
inline bool wait_for_page(WebKitWebView* view, std::string_view uri_prefix,
                          std::chrono::milliseconds timeout = 2 * kGuiWaitLimit) {
    return pump_until(
        [&] {
            const char* uri = webkit_web_view_get_uri(view);
            if (webkit_web_view_is_loading(view) || uri == nullptr ||
                !std::string_view(uri).starts_with(uri_prefix)) {
                return false;
            }
            auto ready = run_js(
                view, "return document.readyState === 'complete' && typeof window.__KELVO__ === 'object';");
            return ready && *ready == true;
        },
        timeout);
}

}  // namespace desktop_test
