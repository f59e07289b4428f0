// The program: the shared session, the command dispatch and the runtime, then
// the toolkit's event loop on this thread (the UI thread from then on).

#include "kelvo_desktop/runtime/app.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "kelvo_desktop/agents/mcp_config.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "kelvo_desktop/bridge/server.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/commands/utility.hpp"
#include "kelvo_desktop/runtime/assets.hpp"
#include "kelvo_desktop/runtime/runtime.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/security/security.hpp"
#include "kelvo_desktop/session/app_config.hpp"
#include "kelvo_desktop/session/auto_lock.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "kelvo_desktop/shell/clipboard.hpp"
#include "kelvo_desktop/shell/native_messaging.hpp"
#include "kelvo_desktop/shell/single_instance.hpp"
#include "kelvo_desktop/shell/startup.hpp"
#include "kelvo_desktop/shell/tray.hpp"
#include "kelvo_desktop/shell/updater.hpp"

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

// Everything here runs on the UI thread, which is the only one that touches this state.
struct Shell {
    std::vector<std::string> args;
    bool test_mode = false;
    vault_session::state::SharedSession session;
    std::shared_ptr<EventSink> events;
    std::shared_ptr<windows::WindowControl> windows;
    Runtime* runtime = nullptr;
    std::shared_ptr<dispatch::AppContext> app;
    std::shared_ptr<tray::Tray> tray;
    int exit_code = 0;
    std::atomic<bool> restart{false};
};

// Clipboard work comes from the command thread and must run on the UI thread, which the caller
// waits for. Once the event loop has ended nothing runs there any more: a waiting call then gives
// up instead of holding up the shutdown, which waits for the running command.
class UiCalls : public std::enable_shared_from_this<UiCalls> {
   public:
    void close() {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        done_.notify_all();
    }

    clipboard::UiInvoker invoker() {
        return [self = shared_from_this()](const std::function<void()>& task) { self->run(task); };
    }

   private:
    struct Call {
        const std::function<void()>* task;
        bool done = false;
        bool abandoned = false;
    };

    void run(const std::function<void()>& task) {
        auto call = std::make_shared<Call>(Call{&task});
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        post_to_ui([self = shared_from_this(), call] {
            {
                const std::lock_guard lock(self->mutex_);
                if (call->abandoned) return;
            }
            // Only the UI thread closes, so the waiter cannot give up while the task runs.
            (*call->task)();
            const std::lock_guard lock(self->mutex_);
            call->done = true;
            self->done_.notify_all();
        });
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return call->done || closed_; });
        if (!call->done) call->abandoned = true;
    }

    std::mutex mutex_;
    std::condition_variable done_;
    bool closed_ = false;
};

std::optional<std::filesystem::path> executable_dir() {
    auto exe = updater::current_executable();
    if (!exe) return std::nullopt;
    return exe->parent_path();
}

// Runs once when the event loop starts, before anything else: the bridge, the tray, the native-messaging
// host, start at login at the first run and the first window. A tray that cannot be installed
// stops the program.
void setup(Shell& shell) {
    // The browser extension's bridge comes first, also in test mode: the same tables the
    // commands use.
    bridge::start_bridge(
        shell.session, bridge::AppHandle{shell.events, shell.windows, shell.app->commands.secrets},
        shell.app->pairings, shell.app->agents, shell.app->agent_requests, shell.app->trusted_agents);
    tray::TrayContext context{
        .session = shell.session,
        .events = shell.events,
        .windows = shell.windows,
        .autostart = autostart::StartAtLogin::for_this_program(),
        .quit =
            [&shell](int code) {
                shell.exit_code = code;
                gtk_main_quit();
            },
        .resource_dir = executable_dir(),
        .icon_dir = {},
    };
    auto private_dir = single_instance::runtime_directory();
    context.icon_dir = private_dir ? *private_dir : startup::app_data_dir() / "tray";
    auto installed = tray::install(std::move(context));
    if (!installed) {
        std::fprintf(stderr, "Failed to setup app: %s\n", installed.error().c_str());
        shell.exit_code = 1;
        gtk_main_quit();
        return;
    }
    shell.tray = std::move(*installed);
    if (!shell.test_mode) {
        std::thread([] { native_messaging::register_at_startup(); }).detach();
        startup::first_run_autostart(startup::app_data_dir(), autostart::StartAtLogin::for_this_program());
    }
    shell.runtime->apply_launch_window_mode();
}

// After an update: the same program again, showing its main window.
void relaunch() {
    auto exe = updater::current_executable();
    if (!exe) {
        std::fprintf(stderr, "kelvovault: restart failed: %s\n", exe.error().c_str());
        return;
    }
    const std::string path = exe->string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execv(path.c_str(), argv);
    std::fprintf(stderr, "kelvovault: restart failed: %s\n", std::strerror(errno));
}

// Keeps the program's memory (keys, the unlocked vault) out of core files and away from other
// processes of the same user: not dumpable means no core file and no ptrace or /proc/PID/mem
// access without privilege. The core limit of zero also covers the page processes, which
// inherit it.
void protect_process_memory() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        std::fprintf(stderr, "kelvovault: cannot keep the memory out of core dumps: %s\n",
                     std::strerror(errno));
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
}

// Test builds only: a run that ends on a fatal signal says so in its output, with the stack, since
// no core file is written (see above) and the driver that started it only sees it gone.
#ifdef KELVO_DESKTOP_TEST_MODE
// Appends `text`, or `value` in decimal, to `out` while there is room for them and a last byte.
// Only plain stores: these run in signal handlers.
void append_text(char* out, std::size_t& n, std::size_t room, const char* text) {
    while (*text != '\0' && n + 1 < room) out[n++] = *text++;
}

void append_decimal(char* out, std::size_t& n, std::size_t room, long value) {
    char digits[24];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && count < sizeof digits);
    while (count > 0 && n + 1 < room) out[n++] = digits[--count];
}

// "kelvovault: <what> <number>[ from process <pid> (<name>)]", written with nothing but open,
// read and write, which are safe in a signal handler.
void write_signal_line(const char* what, int sig, long from) {
    char line[160];
    std::size_t n = 0;
    append_text(line, n, sizeof line, "kelvovault: ");
    append_text(line, n, sizeof line, what);
    append_text(line, n, sizeof line, " ");
    append_decimal(line, n, sizeof line, sig);
    if (from > 0) {
        append_text(line, n, sizeof line, " from process ");
        append_decimal(line, n, sizeof line, from);
        char path[48];
        std::size_t p = 0;
        append_text(path, p, sizeof path, "/proc/");
        append_decimal(path, p, sizeof path, from);
        append_text(path, p, sizeof path, "/comm");
        path[p] = '\0';
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char name[32];
            const ssize_t got = ::read(fd, name, sizeof name - 1);
            ::close(fd);
            if (got > 0) {
                name[got] = '\0';
                for (ssize_t i = 0; i < got; ++i)
                    if (name[i] == '\n') name[i] = '\0';
                append_text(line, n, sizeof line, " (");
                append_text(line, n, sizeof line, name);
                append_text(line, n, sizeof line, ")");
            }
        }
    }
    line[n++] = '\n';
    (void)!::write(STDERR_FILENO, line, n);
}

void on_fatal_signal(int sig) {
    write_signal_line("fatal signal", sig, 0);
    void* frames[64];
    ::backtrace_symbols_fd(frames, ::backtrace(frames, 64), STDERR_FILENO);
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void record_fatal_signals() {
    // The stack of a fault caused by running out of stack needs a stack of its own.
    static std::array<char, 64 * 1024> alternate{};
    stack_t stack{};
    stack.ss_sp = alternate.data();
    stack.ss_size = alternate.size();
    (void)::sigaltstack(&stack, nullptr);
    struct sigaction action{};
    action.sa_handler = on_fatal_signal;
    action.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        // A sanitizer's own handler, when there is one, reports better.
        struct sigaction current{};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            (void)::sigaction(sig, &action, nullptr);
    }
    std::atexit([] { std::fputs("kelvovault: exit\n", stderr); });
}

// A polite end (SIGINT, SIGTERM) names its sender, then goes to the event loop's own handler: a
// driver that ends the program says so.
std::array<struct sigaction, 2> g_polite_before{};

void on_polite_signal(int sig, siginfo_t* info, void* context) {
    write_signal_line("signal", sig, info != nullptr ? static_cast<long>(info->si_pid) : 0);
    const struct sigaction& before = g_polite_before[sig == SIGTERM ? 1 : 0];
    if ((before.sa_flags & SA_SIGINFO) != 0) {
        if (before.sa_sigaction != nullptr) before.sa_sigaction(sig, info, context);
    } else if (before.sa_handler != SIG_DFL && before.sa_handler != SIG_IGN) {
        before.sa_handler(sig);
    } else {
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

void record_polite_signals() {
    struct sigaction action{};
    action.sa_sigaction = on_polite_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    (void)::sigaction(SIGINT, &action, &g_polite_before[0]);
    (void)::sigaction(SIGTERM, &action, &g_polite_before[1]);
}
#endif

}  // namespace

int run(int argc, char** argv) {
    startup::restrict_file_modes();
    protect_process_memory();
#ifdef KELVO_DESKTOP_TEST_MODE
    record_fatal_signals();
#endif
    auto shell = std::make_shared<Shell>();
    shell->args.assign(argv, argv + argc);
    shell->test_mode = startup::is_test_mode();

    // A second launch hands its arguments to the running instance and ends; it needs no display.
    std::optional<single_instance::Primary> instance;
    if (!shell->test_mode) {
        std::weak_ptr<Shell> weak = shell;
        auto acquired = single_instance::acquire(
            shell->args, [weak](std::vector<std::string> launch_args, const std::string&) {
                post_to_ui([weak, launch_args = std::move(launch_args)] {
                    auto s = weak.lock();
                    if (s && s->windows) startup::on_second_launch(launch_args, *s->windows, s->session);
                });
            });
        if (!acquired && acquired.error().starts_with(single_instance::kErrNotTaken)) {
            // Never a second instance on the same vault: this launch ends without windows.
            std::fprintf(stderr, "kelvovault: %s\n", acquired.error().c_str());
            return 1;
        }
        if (!acquired) {
            std::fprintf(stderr, "kelvovault: running without the single-instance guard: %s\n",
                         acquired.error().c_str());
        } else if (std::holds_alternative<single_instance::Forwarded>(*acquired)) {
            return 0;
        } else {
            instance.emplace(std::move(std::get<single_instance::Primary>(*acquired)));
        }
    }

    g_set_prgname(std::string(app_config::kMainBinaryName).c_str());
    g_set_application_name(std::string(app_config::kProductName).c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("kelvovault: cannot open the display (is a desktop session running?)\n", stderr);
        return 1;
    }

    auto session = vault_session::state::make_shared_session();
    shell->session = session;
    auto app = std::make_shared<dispatch::AppContext>();
    shell->app = app;
    app->commands.session = session;
    app->commands.secrets = secrets::DeviceSecrets::from_environment();
    // Approved agents and the trusted list come back from the configuration directory before
    // the bridge or any command can use them.
    app->agents = std::make_shared<agent::AgentTable>(
        agent::load_persisted_agents(vault_session::state::monotonic_now()));
    app->trusted_agents = std::make_shared<agent::TrustedAgents>(agent::load_trusted_agents());
    std::shared_ptr<windows::WindowControl> window_control;

    auto update_service = std::make_shared<updater::Service>(updater::Updater::from_build(),
                                                             [weak = std::weak_ptr<Shell>(shell)] {
                                                                 post_to_ui([weak] {
                                                                     if (auto s = weak.lock()) {
                                                                         s->restart = true;
                                                                         gtk_main_quit();
                                                                     }
                                                                 });
                                                             });

    Options options;
    options.args = shell->args;
    options.web_data_dir = startup::app_data_dir() / "webview";
    startup::secure_data_dir(startup::app_data_dir());
    options.assets = serve_built_in_asset;
    options.server_url =
        resolve_server_url(std::getenv(std::string(kServerUrlEnv).c_str()), KELVO_SERVER_URL);
    options.releases_url = std::string(agent::releases_url());
    security::set_range_service_url(resolve_server_url(
        std::getenv(std::string(security::kRangeServiceUrlEnv).c_str()), KELVO_BREACHED_PASSWORDS_URL));
    options.access = [](std::string_view window, std::string_view key, std::optional<std::string_view> url) {
        return access::decide(window, key, url);
    };
    // The app context is complete before the event loop starts, so before any command runs.
    options.commands = [app, &window_control](
                           std::string_view window, std::string_view name,
                           std::string_view args_json) -> std::expected<CommandReply, std::string> {
        if (auto answered = windows::run_window_command(*window_control, name))
            return std::make_shared<const kelvo_core::secret::SecretString>(*answered);
        auto reply = dispatch::answer_command_reply(*app, window, name, args_json);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return CommandReply(std::move(reply->text), std::move(reply->changes));
    };
    options.open_url = [](std::string_view url) { return open_with_opener(url, current_url_launcher()); };
    // Links with a target and window.open: web addresses open in the user's browser.
    options.new_window = [](std::string_view url) {
        if (!url.starts_with("http://") && !url.starts_with("https://")) return false;
        auto opened = open_with_opener(url, current_url_launcher());
        // A refusal names the address, which is not printed (links can carry secrets).
        if (!opened && !opened.error().starts_with("Not allowed to open url")) {
            std::fprintf(stderr, "kelvovault: the link could not be opened: %s\n", opened.error().c_str());
        }
        return opened.has_value();
    };
    options.services.serves = &updater::Service::serves;
    options.services.run = [update_service](std::string_view, std::string_view key,
                                            std::string_view args_json) {
        return update_service->call(key, args_json);
    };
    options.on_window_focus = [session](std::string_view label) {
        windows::record_focus_activity(session, label);
    };
    // Commands run one at a time: a lock would otherwise wait for a sync's requests to time out.
    options.on_command_queued = [session](std::string_view, std::string_view command) {
        if (command == "lock_vault_cmd") vault_session::sync::cancel_network_work(session);
    };
    for (const auto& a : shell->args) {
        if (a == kAutomationArg) options.automation = true;
    }

    auto runtime = Runtime::create(std::move(options));
    if (!runtime) {
        std::fprintf(stderr, "kelvovault: running the application failed: %s\n", runtime.error().c_str());
        return 1;
    }
    app->commands.events = (*runtime)->events();
    window_control = (*runtime)->windows();
    app->windows = window_control;
    shell->events = app->commands.events;
    shell->windows = window_control;
    shell->runtime = runtime->get();

    auto ui_calls = std::make_shared<UiCalls>();
    clipboard::set_clipboard(clipboard::make_gtk_clipboard(ui_calls->invoker()));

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
#ifdef KELVO_DESKTOP_TEST_MODE
    record_polite_signals();  // after the loop's own handlers, which it passes the signals on to
#endif
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            setup(*static_cast<Shell*>(data));
            return G_SOURCE_REMOVE;
        },
        shell.get(), nullptr);

    gtk_main();

    ui_calls->close();
    auto_lock.request_stop();
    background_sync.request_stop();
    shell->tray.reset();
    clipboard::set_clipboard(nullptr);
    (*runtime)->shutdown();
    runtime->reset();
    shell->runtime = nullptr;
    if (shell->restart) {
        instance.reset();  // the new process becomes the running instance
        relaunch();
        return 1;
    }
    return shell->exit_code;
}

}  // namespace kelvo_desktop::runtime
