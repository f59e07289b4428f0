// Autofill through the bridge under HTTP load: `wrk` on loopback asks GET /entries for one page's
// origin on an unlocked 10,000-entry vault, first at fixed request rates, then with more and more
// connections that send as fast as they are answered. The same steps are run, in the same run,
// against a bare server of the same HTTP library whose one route answers a fixed body. Reported:
// the 99th percentile at 500 requests per second (goal: under 5 ms), the rate at which the 99th
// percentile reaches 5 ms, and the highest rate each server sustains with its 99th percentile
// under 5 ms, with their ratio.
//
//   bridge_autofill_bench [seconds per step, default 5]      (needs `wrk` on the PATH)
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/bridge/server.hpp"
#include "kelvo_desktop/session/state.hpp"

extern char** environ;

namespace {

namespace models = kelvo_core::models;
namespace bridge = kelvo_desktop::bridge;
namespace session_state = kelvo_desktop::vault_session::state;

constexpr std::size_t kEntries = 10000;
constexpr std::size_t kDomains = 997;
constexpr std::string_view kToken = "bench-bridge-token-AAAAAAAAAAAAAAAAAAAAAAAAA=";
constexpr double kGoalMs = 5.0;

// Logins spread over ~1,000 registrable domains, each under several subdomains; every tenth
// has a one-time code.
models::Vault make_vault() {
    models::Vault v = models::new_cloud_account_vault();
    for (std::size_t i = 0; i < kEntries; ++i) {
        const std::string site = "site" + std::to_string(i % kDomains) + ".co.uk";
        const std::string host = (i % 3 == 0 ? "login." : i % 3 == 1 ? "www." : "") + site;
        auto e = models::VaultEntry::new_(
            "Account " + std::to_string(i), "user" + std::to_string(i), "pw-" + std::to_string(i * 7919),
            "https://" + host + "/signin?i=" + std::to_string(i), std::nullopt, "Login");
        if (i % 10 == 0) e.totp_secret = "JBSWY3DPEHPK3PXP";
        v.entries.push_back(std::move(e));
    }
    return v;
}

struct Step {
    std::string label;
    double target = 0;  // requests per second asked for; 0: as fast as answered
    int connections = 1;
    int delay_ms = 0;  // pause of each connection between its requests
};

struct Measured {
    double rate = 0;  // answered per second
    double p50_ms = 0;
    double p99_ms = 0;
    long errors = 0;
    bool ok = false;
};

// Runs wrk (no shell) and reads the line the script's `done` writes.
Measured run_wrk(const std::filesystem::path& script, const std::string& url, const Step& step, int seconds) {
    const std::string threads = std::to_string(std::min(step.connections, 4));
    const std::string connections = std::to_string(step.connections);
    const std::string duration = std::to_string(seconds) + "s";
    const std::string delay = std::to_string(step.delay_ms);
    std::vector<std::string> args = {"wrk",    "-t", threads,         "-c", connections, "-d",
                                     duration, "-s", script.string(), url,  "--",        delay};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "wrk", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        std::fprintf(stderr, "cannot run wrk (install the Debian package wrk)\n");
        std::exit(2);
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    Measured m;
    const auto at = text.find("RESULT ");
    if (at == std::string::npos) return m;
    long long requests = 0, duration_us = 0, p50 = 0, p99 = 0, errors = 0, non2xx = 0;
    std::istringstream line(text.substr(at + 7));
    if (!(line >> requests >> duration_us >> p50 >> p99 >> errors >> non2xx)) return m;
    m.rate = duration_us > 0 ? static_cast<double>(requests) * 1e6 / static_cast<double>(duration_us) : 0;
    m.p50_ms = static_cast<double>(p50) / 1000.0;
    m.p99_ms = static_cast<double>(p99) / 1000.0;
    m.errors = static_cast<long>(errors + non2xx);
    m.ok = requests > 0;
    return m;
}

// First one connection sending as fast as it is answered (its median sets the pacing), then paced
// steps of eight connections that space their requests to ask for the rate, then more and more
// connections sending as fast as they are answered (up to the bridge's worker count).
constexpr int kPacedConnections = 8;

std::vector<Step> steps() {
    std::vector<Step> out;
    out.push_back({"open, 1 conn", 0, 1, 0});
    for (const int rate : {500, 1000, 2000, 4000}) {
        out.push_back(
            {"paced " + std::to_string(rate) + "/s", static_cast<double>(rate), kPacedConnections, 0});
    }
    for (const int connections : {2, 4, 8, 16}) {
        out.push_back({"open, " + std::to_string(connections) + " conn", 0, connections, 0});
    }
    return out;
}

struct Summary {
    std::optional<Measured> at_500;
    std::optional<double> p99_reaches_goal_at;  // the first step whose p99 is at the goal or above
    double sustained = 0;                       // the highest rate with p99 under the goal
};

Summary sweep(const std::string& name, const std::filesystem::path& script, const std::string& url,
              int seconds) {
    Summary summary;
    std::printf("\n%s\n%-18s %10s %10s %9s %9s %7s\n", name.c_str(), "step", "asked/s", "answered/s",
                "p50 ms", "p99 ms", "errors");
    double median_ms = 0;
    for (Step step : steps()) {
        if (step.target > 0) {
            // Each connection waits its share of the interval less the time an answer takes.
            const double interval_ms = kPacedConnections * 1000.0 / step.target - median_ms;
            step.delay_ms = std::max(0, static_cast<int>(std::lround(interval_ms)));
        }
        const Measured m = run_wrk(script, url, step, seconds);
        if (step.target == 0 && step.connections == 1) median_ms = m.p50_ms;
        if (!m.ok) {
            std::printf("%-18s  no result from wrk\n", step.label.c_str());
            continue;
        }
        std::printf("%-18s %10.0f %10.0f %9.3f %9.3f %7ld\n", step.label.c_str(), step.target, m.rate,
                    m.p50_ms, m.p99_ms, m.errors);
        std::fflush(stdout);
        if (step.target == 500) summary.at_500 = m;
        if (m.errors != 0) continue;
        if (m.p99_ms < kGoalMs) {
            summary.sustained = std::max(summary.sustained, m.rate);
        } else if (!summary.p99_reaches_goal_at) {
            summary.p99_reaches_goal_at = m.rate;
        }
    }
    return summary;
}

void write_script(const std::filesystem::path& path, std::string_view target, std::string_view bearer) {
    std::ofstream out(path);
    out << "local pause = 0\n"
           "function init(args) pause = tonumber(args[1]) or 0 end\n"
           "wrk.method = \"GET\"\n"
           "wrk.path = \""
        << target << "\"\n";
    if (!bearer.empty()) out << "wrk.headers[\"Authorization\"] = \"Bearer " << bearer << "\"\n";
    out << "function delay() return pause end\n"
           "local bad = 0\n"
           "function response(status, headers, body) if status ~= 200 then bad = bad + 1 end end\n"
           "function done(summary, latency, requests)\n"
           "  local e = summary.errors\n"
           "  io.write(string.format(\"RESULT %d %d %d %d %d %d\\n\", summary.requests, summary.duration,\n"
           "    latency:percentile(50), latency:percentile(99),\n"
           "    e.connect + e.read + e.write + e.timeout, e.status))\n"
           "end\n";
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, static_cast<int>(std::strtol(argv[1], nullptr, 10))) : 5;

    auto session = session_state::make_shared_session();
    {
        auto locked = session->lock();
        auto& s = **locked;
        kelvo_core::secret::SecretBytes key(32);
        kelvo_core::crypto::random_bytes(key.span());
        s.account_key = std::move(key);
        s.set_vault(make_vault());
        s.email = "bench@example.com";
    }
    bridge::BridgeTables tables{session,
                                std::nullopt,
                                std::make_shared<bridge::PairingTable>(),
                                std::make_shared<kelvo_desktop::agent::AgentTable>(),
                                std::make_shared<kelvo_desktop::agent::AgentRequestTable>(),
                                std::make_shared<kelvo_desktop::agent::TrustedAgents>()};
    auto server = bridge::BridgeServer::bind(std::move(tables), std::string(kToken), 0);
    if (!server) {
        std::fprintf(stderr, "bridge: %s\n", server.error().c_str());
        return 1;
    }
    std::thread serving([&] { (*server)->listen(); });

    // The bare server: the library's defaults, one route with a fixed body. Only Nagle's
    // algorithm is turned off, as the bridge does: otherwise every answer waits for the client's
    // delayed acknowledgement and the comparison measures that.
    httplib::Server bare;
    bare.set_tcp_nodelay(true);
    const std::string fixed = R"([{"id":"x","name":"fixed"}])";
    bare.Get("/fixed", [&](const httplib::Request&, httplib::Response& r) {
        r.set_content(fixed, "application/json");
    });
    const int bare_port = bare.bind_to_any_port("127.0.0.1");
    std::thread bare_serving([&] { bare.listen_after_bind(); });
    while (!(*server)->is_running() || !bare.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    char dir_template[] = "/tmp/bridge-bench-XXXXXX";
    if (::mkdtemp(dir_template) == nullptr) return 1;
    const std::filesystem::path dir = dir_template;
    // A page of one registrable domain: the bridge selects its 10 logins (one in ten with a code).
    write_script(dir / "autofill.lua", "/entries?origin=https%3A%2F%2Fshop.site42.co.uk", kToken);
    write_script(dir / "bare.lua", "/fixed", "");

    const std::string bridge_url = "http://127.0.0.1:" + std::to_string((*server)->port());
    const std::string bare_url = "http://127.0.0.1:" + std::to_string(bare_port);
    {
        httplib::Client check("127.0.0.1", (*server)->port());
        auto r = check.Get("/entries?origin=https%3A%2F%2Fshop.site42.co.uk",
                           {{"Authorization", "Bearer " + std::string(kToken)}});
        std::size_t items = 0;
        if (r) items = static_cast<std::size_t>(std::count(r->body.begin(), r->body.end(), '{'));
        std::printf("autofill on %zu entries answers %d with %zu items; %d s per step\n", kEntries,
                    r ? r->status : 0, items, seconds);
    }

    const Summary autofill =
        sweep("GET /entries (bridge, 10,000 entries)", dir / "autofill.lua", bridge_url, seconds);
    const Summary fixed_route =
        sweep("GET /fixed (bare server, fixed body)", dir / "bare.lua", bare_url, seconds);

    std::printf("\n");
    if (autofill.at_500) {
        std::printf("autofill p99 at 500 requests/s: %.3f ms (%s the %.0f ms goal)\n",
                    autofill.at_500->p99_ms, autofill.at_500->p99_ms < kGoalMs ? "under" : "NOT under",
                    kGoalMs);
    }
    const auto reach = [](const Summary& s) {
        return s.p99_reaches_goal_at ? std::to_string(static_cast<long>(*s.p99_reaches_goal_at)) + "/s"
                                     : std::string("not reached in these steps");
    };
    std::printf("p99 reaches %.0f ms at: autofill %s, bare %s\n", kGoalMs, reach(autofill).c_str(),
                reach(fixed_route).c_str());
    std::printf("highest rate with p99 under %.0f ms: autofill %.0f/s, bare %.0f/s, ratio %.3f\n", kGoalMs,
                autofill.sustained, fixed_route.sustained,
                fixed_route.sustained > 0 ? autofill.sustained / fixed_route.sustained : 0.0);

    (*server)->stop();
    bare.stop();
    serving.join();
    bare_serving.join();
    std::filesystem::remove_all(dir);
    return 0;
}
