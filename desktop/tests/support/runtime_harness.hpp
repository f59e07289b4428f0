#pragma once
// The runtime in-process with the real built-in pages, the real access table
// and the real dispatch, plus a few test commands (echo, sleep, fail, emit)
// whose calls are recorded with their thread.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gui.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/runtime/app.hpp"
#include "kelvo_desktop/runtime/runtime.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "kelvo_desktop/shell/windows.hpp"

namespace desktop_test {

namespace rt = kelvo_desktop::runtime;

struct CommandLog {
    struct Call {
        std::string window;
        std::string name;
        std::string args;
        std::thread::id thread;
    };
    std::mutex mutex;
    std::vector<Call> calls;
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};

    std::vector<Call> snapshot() {
        std::lock_guard lock(mutex);
        return calls;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

struct Harness {
    TempDir dir;
    std::shared_ptr<CommandLog> log = std::make_shared<CommandLog>();
    std::shared_ptr<kelvo_desktop::dispatch::AppContext> app =
        std::make_shared<kelvo_desktop::dispatch::AppContext>();
    std::shared_ptr<std::vector<std::string>> opened = std::make_shared<std::vector<std::string>>();
    std::unique_ptr<rt::Runtime> runtime;

    std::string origin() const { return std::string(rt::kOrigin) + "/"; }

    // Creates the runtime; the launch mode is applied separately. With `quiet_pages` the two
    // pages keep their URLs and headers but run no script of their own, so the only commands
    // that arrive are the test's.
    static std::unique_ptr<Harness> make(std::vector<std::string> args = {"kelvovault"},
                                         std::string server_url = {}, bool quiet_pages = false) {
        auto h = std::make_unique<Harness>();
        h->app->commands.session = kelvo_desktop::vault_session::state::make_shared_session();
        rt::Options options;
        options.args = std::move(args);
        options.server_url = std::move(server_url);
        options.web_data_dir = h->dir.path() / "webview";
        options.assets = rt::serve_built_in_asset;
        if (quiet_pages) {
            options.assets = [](std::string_view path) {
                rt::ServedAsset served = rt::serve_built_in_asset(path);
                if (served.content_type.starts_with("text/html"))
                    served.body =
                        "<!doctype html><html><head><title>Brennmark</title></head><body></body></html>";
                return served;
            };
        }
        options.access = [](std::string_view window, std::string_view key,
                            std::optional<std::string_view> url) {
            return kelvo_desktop::access::decide(window, key, url);
        };
        auto events = std::make_shared<std::shared_ptr<kelvo_desktop::EventSink>>();
        auto windows = std::make_shared<std::shared_ptr<kelvo_desktop::windows::WindowControl>>();
        options.commands = [log = h->log, app = h->app, events, windows](
                               std::string_view window, std::string_view name,
                               std::string_view call_args) -> std::expected<rt::CommandReply, std::string> {
            // The test commands see the argument in its compact form, keys in order.
            const std::string args_json = nlohmann::json::parse(call_args).dump(
                -1, ' ', false, nlohmann::json::error_handler_t::replace);
            const auto shared = [](const std::string& answer) {
                return std::make_shared<const kelvo_core::secret::SecretString>(answer);
            };
            const auto text = [&](const std::string& answer) -> std::expected<rt::CommandReply, std::string> {
                return shared(answer);
            };
            const int now = ++log->running;
            int seen = log->most_running.load();
            while (now > seen && !log->most_running.compare_exchange_weak(seen, now)) {
            }
            {
                std::lock_guard lock(log->mutex);
                log->calls.push_back({std::string(window), std::string(name), std::string(args_json),
                                      std::this_thread::get_id()});
            }
            struct Done {
                CommandLog& log;
                ~Done() { --log.running; }
            } done{*log};
            const auto parsed = nlohmann::json::parse(args_json, nullptr, false);
            if (name == "echo_cmd") return text(args_json);
            // The argument's member "vault" as the answer (a large answer the page then holds).
            if (name == "vault_echo_cmd") return text(parsed.value("vault", nlohmann::json()).dump());
            if (name == "sleep_cmd") {
                std::this_thread::sleep_for(std::chrono::milliseconds(parsed.value("ms", 0)));
                return text(parsed.value("tag", std::string()).empty()
                                ? "null"
                                : nlohmann::json(parsed["tag"]).dump());
            }
            if (name == "fail_cmd") return std::unexpected(parsed.value("message", std::string()));
            // The answer `answer`, also written as the changes `changes` to the call's argument.
            if (name == "changes_cmd")
                return rt::CommandReply(shared(parsed["answer"].dump()), shared(parsed["changes"].dump()));
            if (name == "emit_cmd") {
                (void)(*events)->emit(parsed.value("event", std::string()),
                                      parsed.value("payload", nlohmann::json()));
                return text("null");
            }
            if (auto answered = kelvo_desktop::windows::run_window_command(**windows, name))
                return text(*answered);
            auto reply = kelvo_desktop::dispatch::answer_command_reply(*app, window, name, call_args);
            if (!reply) return std::unexpected(std::move(reply.error()));
            return rt::CommandReply(std::move(reply->text), std::move(reply->changes));
        };
        options.new_window = [opened = h->opened](std::string_view url) {
            opened->emplace_back(url);
            return true;
        };
        auto made = rt::Runtime::create(std::move(options));
        if (!made) {
            ADD_FAILURE() << made.error();
            return nullptr;
        }
        h->runtime = std::move(*made);
        *events = h->runtime->events();
        *windows = h->runtime->windows();
        h->app->commands.events = h->runtime->events();
        return h;
    }

    WebKitWebView* view(std::string_view label) { return runtime->web_view(label); }
    GtkWidget* widget(std::string_view label) {
        GtkWindow* w = runtime->window(label);
        return w != nullptr ? GTK_WIDGET(w) : nullptr;
    }
    bool visible(std::string_view label) {
        GtkWidget* w = widget(label);
        return w != nullptr && gtk_widget_get_visible(w);
    }
    bool page_ready(std::string_view label, std::string_view page) {
        WebKitWebView* v = view(label);
        return v != nullptr && wait_for_page(v, origin() + std::string(page));
    }
    std::expected<nlohmann::json, std::string> js(std::string_view label, const std::string& body) {
        return run_js(view(label), body);
    }
};

}  // namespace desktop_test
