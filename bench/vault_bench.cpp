// Reading, writing and merging large vault documents: a user waits for these
// at every unlock and sync.
#include <benchmark/benchmark.h>

#include "kelvo_core/vault.hpp"

namespace {

using namespace kelvo_core;
using models::Vault;

Vault make_vault(std::size_t n, const std::string& salt) {
    Vault v;
    v.vaults.push_back(models::VaultInfo::personal());
    v.vaults[0].version = models::CausalStamp{1700000000000, "base"};
    auto t = *time::parse_rfc3339("2024-01-01T00:00:00.123456Z");
    for (std::size_t i = 0; i < n; ++i) {
        models::VaultEntry e;
        e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        e.vault_id = "personal";
        e.name = "Account " + std::to_string(i) + salt;
        e.username = "user" + std::to_string(i) + "@example.com";
        e.password = "correct horse battery staple " + std::to_string(i * 7919);
        e.url = "https://site" + std::to_string(i % 500) + ".example.com/login";
        e.notes = "Some notes about this account with a \"quote\" and a line\nbreak.";
        e.category = "Login";
        e.updated_at = t;
        e.version = models::CausalStamp{1700000000000 + i, "replica-a"};
        if (i % 10 == 0) {
            e.history.push_back(models::EntrySnapshot{
                .timestamp = t, .name = e.name, .password = "old", .category = "Login"});
        }
        v.entries.push_back(std::move(e));
    }
    return v;
}

void BM_WriteVault10k(benchmark::State& state) {
    Vault v = make_vault(10000, "");
    for (auto _ : state) {
        std::string text = json::to_text(v);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WriteVault10k)->Unit(benchmark::kMillisecond);

void BM_ReadVault10k(benchmark::State& state) {
    std::string text = json::to_text(make_vault(10000, ""));
    for (auto _ : state) {
        auto v = json::from_text<Vault>(text);
        if (!v) state.SkipWithError(v.error().c_str());
        benchmark::DoNotOptimize(v);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadVault10k)->Unit(benchmark::kMillisecond);

// Two 10,000-entry vaults that differ in 10% of their records (edited remotely).
void BM_Merge10kTenPercentDiffer(benchmark::State& state) {
    Vault local = make_vault(10000, "");
    Vault remote = local;
    for (std::size_t i = 0; i < remote.entries.size(); i += 10) {
        remote.entries[i].name += " (edited)";
        remote.entries[i].version = models::CausalStamp{1800000000000 + i, "replica-b"};
    }
    for (auto _ : state) {
        state.PauseTiming();
        Vault a = local;
        Vault b = remote;
        state.ResumeTiming();
        Vault merged = models::merge_vaults(std::move(a), std::move(b));
        benchmark::DoNotOptimize(merged);
    }
}
BENCHMARK(BM_Merge10kTenPercentDiffer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
