// kelvo-cloud: the development cloud service on loopback.
//
//   kelvo-cloud --db PATH|:memory: [--listen 127.0.0.1:PORT] [--test-hooks]
//
// The first line of standard output is "listening on 127.0.0.1:PORT" once the
// port is bound (PORT 0 picks a free one). SIGINT or SIGTERM stop it.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "kelvo_cloud/service.hpp"

namespace {

constexpr char kUsage[] = "usage: kelvo-cloud --db PATH|:memory: [--listen 127.0.0.1:PORT] [--test-hooks]\n";

int usage_error(const std::string& message) {
    std::fprintf(stderr, "kelvo-cloud: %s\n%s", message.c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    kelvo_cloud::ServiceConfig config;
    config.db_path.clear();
    std::string listen = "127.0.0.1:8787";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--test-hooks") {
            config.test_hooks = true;
        } else if ((arg == "--listen" || arg == "--db") && i + 1 < argc) {
            (arg == "--listen" ? listen : config.db_path) = argv[++i];
        } else {
            return usage_error("unknown or incomplete argument " + std::string(arg));
        }
    }
    if (config.db_path.empty()) return usage_error("--db is required");

    const auto colon = listen.rfind(':');
    if (colon == std::string::npos) return usage_error("--listen needs HOST:PORT");
    const std::string host = listen.substr(0, colon);
    const std::string port_text = listen.substr(colon + 1);
    int port = -1;
    if (!port_text.empty() && port_text.size() <= 5 &&
        port_text.find_first_not_of("0123456789") == std::string::npos) {
        port = std::stoi(port_text);
    }
    if (port < 0 || port > 65535) return usage_error("invalid port " + port_text);
    if (!kelvo_cloud::is_loopback_ipv4(host)) return usage_error("--listen must name a 127.0.0.0/8 address");

    // Signals are taken by one thread; every other thread inherits the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    auto service = kelvo_cloud::Service::create(config);
    if (!service) {
        std::fprintf(stderr, "kelvo-cloud: %s\n", service.error().c_str());
        return 1;
    }
    auto bound = (*service)->bind(host, port);
    if (!bound) {
        std::fprintf(stderr, "kelvo-cloud: %s\n", bound.error().c_str());
        return 1;
    }

    std::atomic<bool> done{false};
    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // A stop that lands before the server accepts is repeated until it takes.
        while (!done.load()) {
            (*service)->stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::printf("listening on %s:%d\n", host.c_str(), *bound);
    std::fflush(stdout);
    const bool ok = (*service)->listen();
    done.store(true);
    // Wake the stopper if the server ended on its own.
    // The stopper waits for SIGTERM in sigwait; this only wakes it.
    // NOLINTNEXTLINE(bugprone-bad-signal-to-kill-thread)
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return ok ? 0 : 1;
}
