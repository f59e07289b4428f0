// Password health of a 10,000-login vault: the scan, the audit built on it, and the local part of
// the breached-password check (selecting the logins and hashing their passwords; the range requests
// themselves are left out). Target: each well under 1 s of CPU.
#include <benchmark/benchmark.h>

#include <string>

#include "kelvo_core/security.hpp"
#include "kelvo_core/time.hpp"

namespace {

using namespace kelvo_core;

constexpr std::size_t kLogins = 10000;

// A mix of what real vaults hold: one login in 5 shares its password with a few others, one in 7 is
// weak, one in 3 is older than a year, most have a web address and one in 4 a one-time-code secret.
const models::Vault& vault() {
    static const models::Vault v = [] {
        models::Vault out;
        const time::UtcInstant now = time::now();
        out.entries.reserve(kLogins);
        for (std::size_t i = 0; i < kLogins; ++i) {
            models::VaultEntry e;
            e.id = "entry-" + std::to_string(i);
            e.name = "Service " + std::to_string(i);
            e.vault_id = "personal";
            e.category = "Login";
            if (i % 7 == 0) {
                e.password = "pw" + std::to_string(i);
            } else if (i % 5 == 0) {
                e.password = "Shared-Passw0rd-" + std::to_string(i % 97);
            } else {
                e.password = "Un1que-" + std::to_string(i * 7919) + "-Passphrase";
            }
            e.url = i % 10 == 0 ? std::string() : "https://service" + std::to_string(i) + ".example";
            if (i % 4 == 0) e.totp_secret = "JBSWY3DPEHPK3PXPJBSWY3DP";
            e.updated_at = now;
            if (i % 3 == 0) e.updated_at.secs -= 2 * 31536000;
            out.entries.push_back(std::move(e));
        }
        return out;
    }();
    return v;
}

void BM_ScanVault(benchmark::State& state) {
    const models::Vault& v = vault();
    for (auto _ : state) {
        auto findings = security::scan_vault(v);
        benchmark::DoNotOptimize(findings.data());
    }
    state.counters["logins"] = static_cast<double>(kLogins);
}
BENCHMARK(BM_ScanVault)->Unit(benchmark::kMillisecond);

void BM_AdvancedAudit(benchmark::State& state) {
    const models::Vault& v = vault();
    for (auto _ : state) {
        auto audit = security::advanced_security_audit(v);
        benchmark::DoNotOptimize(audit.score);
    }
}
BENCHMARK(BM_AdvancedAudit)->Unit(benchmark::kMillisecond);

void BM_BreachedCheckQueries(benchmark::State& state) {
    const models::Vault& v = vault();
    for (auto _ : state) {
        auto queries = security::breached_check_queries(v, {});
        benchmark::DoNotOptimize(queries.data());
    }
}
BENCHMARK(BM_BreachedCheckQueries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
