// The program: the shared session, the command dispatch and the runtime, then
// the toolkit's event loop on this thread (the UI thread from then on).

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kelvo_desktop/access.hpp"
#include "kelvo_desktop/app_config.hpp"
#include "kelvo_desktop/assets.hpp"
#include "kelvo_desktop/auto_lock.hpp"
#include "kelvo_desktop/vault_session/sync.hpp"
#include "kelvo_desktop/dispatch.hpp"
#include "kelvo_desktop/runtime.hpp"
#include "kelvo_desktop/secrets.hpp"
#include "kelvo_desktop/vault_session/state.hpp"

namespace kelvo_desktop::runtime {

ServedAsset serve_built_in_asset(std::string_view path) {
    auto resolved = assets::resolve_asset(assets::built_in_assets(), path);
    ServedAsset out;
    if (!resolved) {
        std::fprintf(stderr, "built-in page could not be served: %s\n", resolved.error().c_str());
        out.status = 500;
        out.content_type = "text/plain; charset=utf-8";
        out.body = "The built-in page could not be served.";
        return out;
    }
    if (!resolved->debug_log.empty()) g_debug("%s", resolved->debug_log.c_str());
    out.status = resolved->status;
    out.content_type = std::move(resolved->content_type);
    out.body = std::move(resolved->body);
    out.headers = std::move(resolved->headers);
    return out;
}

namespace {

std::filesystem::path app_data_dir() {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return ".";
    return std::filesystem::path(base) / std::string(app_config::kIdentifier);
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    g_set_prgname(std::string(app_config::kMainBinaryName).c_str());
    g_set_application_name(std::string(app_config::kProductName).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("kelvovault: cannot open the display (is a desktop session running?)\n", stderr);
        return 1;
    }

    auto session = vault_session::state::make_shared_session();
    auto app = std::make_shared<dispatch::AppContext>();
    app->commands.session = session;
    app->commands.secrets = secrets::DeviceSecrets::from_environment();
    std::shared_ptr<windows::WindowControl> window_control;

    Options options;
    options.args = args;
    options.web_data_dir = app_data_dir() / "webview";
    options.assets = serve_built_in_asset;
    options.access = [](std::string_view window, std::string_view key, std::optional<std::string_view> url) {
        return access::decide(window, key, url);
    };
    // The app context is complete before the event loop starts, so before any command runs.
    options.commands = [app, &window_control](
                           std::string_view window, std::string_view name,
                           std::string_view args_json) -> std::expected<std::string, std::string> {
        if (auto answered = windows::run_window_command(*window_control, name)) return std::move(*answered);
        return dispatch::invoke_command(*app, window, name, args_json);
    };
    options.on_window_focus = [session](std::string_view label) {
        windows::record_focus_activity(session, label);
    };
    for (const auto& a : args) {
        if (a == kAutomationArg) options.automation = true;
    }

    auto runtime = Runtime::create(std::move(options));
    if (!runtime) {
        std::fprintf(stderr, "kelvovault: running the application failed: %s\n", runtime.error().c_str());
        return 1;
    }
    app->commands.events = (*runtime)->events();
    window_control = (*runtime)->windows();

    std::jthread auto_lock = auto_lock::run_auto_lock(app->commands.events, session);
    std::jthread background_sync = vault_session::sync::run_background_sync(app->commands);

    // Ctrl+C in a terminal or a polite kill ends the event loop, so the runtime shuts down cleanly.
    for (const int sig : {SIGINT, SIGTERM}) {
        g_unix_signal_add(
            sig,
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    }
    Runtime* rt = runtime->get();
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            static_cast<Runtime*>(data)->apply_launch_window_mode();
            return G_SOURCE_REMOVE;
        },
        rt, nullptr);

    gtk_main();

    auto_lock.request_stop();
    background_sync.request_stop();
    (*runtime)->shutdown();
    runtime->reset();
    return 0;
}

}  // namespace kelvo_desktop::runtime
