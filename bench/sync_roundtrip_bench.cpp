// A full pull-merge-push round trip of a 10,000-entry vault against the
// development cloud service on loopback (in-process, real HTTP), and the
// parts such a round trip is made of, each measured on its own: the network
// requests, the JSON reading and writing of the document, the sealing and
// opening, Base64, normalization, the merge and the contribution check.
//
// One round trip: device A has edited 50 entries while device B pushed edits
// of 50 others. A pulls (download, open, read, merge), finds local
// contributions and pushes (seal, upload) through the sync engine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "kelvo_cloud/service.hpp"
#include "kelvo_core/account.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/sync.hpp"

namespace {

using namespace kelvo_core;
using models::EncryptedVaultContainer;
using models::Vault;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kEntries = 10000;
constexpr std::size_t kEditsPerSide = 50;

Vault make_vault(std::size_t n) {
    Vault v = models::new_cloud_account_vault();
    v.vaults[0].version = models::CausalStamp{1700000000000, "base"};
    const auto t = *time::parse_rfc3339("2024-01-01T00:00:00.123456Z");
    for (std::size_t i = 0; i < n; ++i) {
        models::VaultEntry e;
        e.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
        e.vault_id = "personal";
        e.name = "Account " + std::to_string(i);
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

// Edits `count` entries starting at `first`, as a device commits them.
void edit(Vault& v, std::size_t first, std::size_t count, std::string_view replica, int round) {
    const Vault before = v;
    const auto now = time::now();
    for (std::size_t i = first; i < first + count && i < v.entries.size(); ++i) {
        v.entries[i].password = "changed by " + std::string(replica) + " in round " + std::to_string(round);
        v.entries[i].updated_at = now;
    }
    v.stamp_local_mutations(replica, &before);
}

// The client as the engine's transport, adding up the time spent in requests
// (client and service both: HTTP on loopback, the service's storage, and the
// reading of the reply record).
class TimedTransport : public sync::VaultSyncTransport {
   public:
    explicit TimedTransport(api::ApiClient& client) : client_(client) {}
    std::expected<EncryptedVaultContainer, std::string> download_vault() override {
        const auto t0 = Clock::now();
        auto r = client_.download_vault();
        network += Clock::now() - t0;
        return r;
    }
    std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const EncryptedVaultContainer& c, const std::optional<std::string>& key) override {
        const auto t0 = Clock::now();
        auto r = client_.upload_vault_with_share_key(c, key);
        network += Clock::now() - t0;
        return r;
    }
    Clock::duration network{};

   private:
    api::ApiClient& client_;
};

// One account on an in-process service, its cloud copy holding the 10,000 entries.
struct Cloud {
    std::unique_ptr<kelvo_cloud::RunningService> service;
    std::optional<account_flow::HydratedAccount> account;
    std::string error;
    Vault base;
    EncryptedVaultContainer base_container;

    Cloud() {
        kelvo_cloud::ServiceConfig config;
        auto running = kelvo_cloud::RunningService::start(config);
        if (!running) {
            error = running.error();
            return;
        }
        service = std::move(*running);
        // The account's own key derivation is not what is measured here.
        account::set_kdf_params_for_testing(models::KdfParams{256, 1, 1});
        account_flow::RegisterCloudAccountRequest r;
        r.email = "bench@example.com";
        r.password.assign("Tr0ub4dor&3 horse");
        r.secret_key.assign("A3B4C-5D6E7-F8G9H-2J3K4-L5M6N-7P8Q9-R2S3T-4U5V6");
        r.server_url = service->base_url();
        r.device_id = "bench";
        r.device_name = "Bench";
        auto created = account_flow::register_cloud_account(std::move(r));
        if (!created) {
            error = created.error();
            return;
        }
        account = std::move(*created);
        auto client = api_client();
        auto pushed = sync::push_vault(client, make_vault(kEntries), account->container, key());
        if (!pushed) {
            error = pushed.error();
            return;
        }
        base = std::move(pushed->vault);
        base_container = std::move(pushed->container);
    }

    api::ApiClient api_client() const {
        auto client = api::ApiClient::new_(account->server_url);
        client.set_token(account->token.view());
        return client;
    }
    std::span<const std::uint8_t> key() const { return account->account_key.span(); }
};

Cloud& cloud() {
    static Cloud c;
    return c;
}

void BM_SyncRoundTrip10k(benchmark::State& state) {
    Cloud& c = cloud();
    if (!c.error.empty()) {
        state.SkipWithError(c.error.c_str());
        return;
    }
    auto client_a = c.api_client();
    auto client_b = c.api_client();
    TimedTransport a(client_a);
    TimedTransport b(client_b);
    Vault vault_a = c.base;
    Vault vault_b = c.base;
    EncryptedVaultContainer container_b = c.base_container;
    Clock::duration network{}, total{};
    int round = 0;
    std::int64_t ciphertext_bytes = 0;

    for (auto _ : state) {
        ++round;
        // Not timed: B pushes edits of its own, so that A's pull has something to merge.
        auto pulled_b = sync::pull_and_merge_with_status(b, vault_b, c.key());
        if (!pulled_b) return state.SkipWithError(pulled_b.error().c_str());
        vault_b = std::move(pulled_b->vault);
        edit(vault_b, kEntries / 2, kEditsPerSide, "replica-b", round);
        auto pushed_b = sync::sync_vault_with_cloud(b, vault_b, pulled_b->container, c.key());
        if (!pushed_b) return state.SkipWithError(pushed_b.error().c_str());
        vault_b = std::move(pushed_b->vault);
        container_b = std::move(pushed_b->container);
        edit(vault_a, 0, kEditsPerSide, "replica-a", round);

        // Timed: A's round trip through the sync engine.
        a.network = {};
        const auto t0 = Clock::now();
        auto pulled = sync::pull_and_merge_with_status(a, vault_a, c.key());
        if (!pulled) return state.SkipWithError(pulled.error().c_str());
        if (!pulled->has_local_contributions) return state.SkipWithError("A's edits were not seen as local");
        auto pushed = sync::sync_vault_with_cloud(a, pulled->vault, pulled->container, c.key());
        if (!pushed) return state.SkipWithError(pushed.error().c_str());
        const auto elapsed = Clock::now() - t0;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        network += a.network;
        vault_a = std::move(pushed->vault);
        ciphertext_bytes = static_cast<std::int64_t>(pushed->container.ciphertext.size());
    }
    const double n = static_cast<double>(state.iterations());
    const auto ms = [n](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / n;
    };
    state.counters["network_ms"] = ms(network);
    state.counters["local_ms"] = ms(total - network);
    state.counters["ciphertext_b64_bytes"] = static_cast<double>(ciphertext_bytes);
}
BENCHMARK(BM_SyncRoundTrip10k)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// ---- The parts, each on the same 10,000-entry document ----------------------------------

void BM_Part_JsonWrite(benchmark::State& state) {
    const Vault v = make_vault(kEntries);
    for (auto _ : state) benchmark::DoNotOptimize(json::to_text(v));
}
BENCHMARK(BM_Part_JsonWrite)->Unit(benchmark::kMillisecond);

void BM_Part_JsonRead(benchmark::State& state) {
    const std::string text = json::to_text(make_vault(kEntries));
    for (auto _ : state) benchmark::DoNotOptimize(json::from_text<Vault>(text));
    state.counters["plaintext_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Part_JsonRead)->Unit(benchmark::kMillisecond);

void BM_Part_Seal(benchmark::State& state) {
    const std::string text = json::to_text(make_vault(kEntries));
    const auto key = crypto::generate_account_key();
    std::array<std::uint8_t, crypto::kNonceLen> nonce{};
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::detail::chacha20_poly1305_seal(key.span(), nonce, {}, plain));
}
BENCHMARK(BM_Part_Seal)->Unit(benchmark::kMillisecond);

void BM_Part_Open(benchmark::State& state) {
    const std::string text = json::to_text(make_vault(kEntries));
    const auto key = crypto::generate_account_key();
    std::array<std::uint8_t, crypto::kNonceLen> nonce{};
    const auto sealed = *crypto::detail::chacha20_poly1305_seal(
        key.span(), nonce, {}, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::detail::chacha20_poly1305_open(key.span(), nonce, {}, sealed));
}
BENCHMARK(BM_Part_Open)->Unit(benchmark::kMillisecond);

void BM_Part_Base64EncodeDecode(benchmark::State& state) {
    const std::string text = json::to_text(make_vault(kEntries));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    for (auto _ : state) {
        const std::string encoded = crypto::base64_encode(bytes);
        benchmark::DoNotOptimize(crypto::base64_decode_secret(encoded));
    }
}
BENCHMARK(BM_Part_Base64EncodeDecode)->Unit(benchmark::kMillisecond);

void BM_Part_EncryptVault(benchmark::State& state) {
    const Vault v = make_vault(kEntries);
    const auto key = crypto::generate_account_key();
    for (auto _ : state) benchmark::DoNotOptimize(crypto::encrypt_vault(v, key.span()));
}
BENCHMARK(BM_Part_EncryptVault)->Unit(benchmark::kMillisecond);

void BM_Part_DecryptVault(benchmark::State& state) {
    const auto key = crypto::generate_account_key();
    const auto sealed = *crypto::encrypt_vault(make_vault(kEntries), key.span());
    for (auto _ : state)
        benchmark::DoNotOptimize(crypto::decrypt_vault(sealed.ciphertext, sealed.nonce, key.span()));
}
BENCHMARK(BM_Part_DecryptVault)->Unit(benchmark::kMillisecond);

void BM_Part_Normalize(benchmark::State& state) {
    const Vault v = make_vault(kEntries);
    for (auto _ : state) benchmark::DoNotOptimize(v.normalized());
}
BENCHMARK(BM_Part_Normalize)->Unit(benchmark::kMillisecond);

void BM_Part_Merge(benchmark::State& state) {
    Vault local = make_vault(kEntries);
    Vault remote = local;
    edit(local, 0, kEditsPerSide, "replica-a", 1);
    edit(remote, kEntries / 2, kEditsPerSide, "replica-b", 1);
    for (auto _ : state) benchmark::DoNotOptimize(models::merge_vaults(local, remote));
}
BENCHMARK(BM_Part_Merge)->Unit(benchmark::kMillisecond);

void BM_Part_LocalContributions(benchmark::State& state) {
    Vault local = make_vault(kEntries);
    Vault remote = local;
    edit(local, 0, kEditsPerSide, "replica-a", 1);
    edit(remote, kEntries / 2, kEditsPerSide, "replica-b", 1);
    const Vault merged = models::merge_vaults(local, remote);
    for (auto _ : state) benchmark::DoNotOptimize(sync::has_local_contributions(local, remote, merged));
}
BENCHMARK(BM_Part_LocalContributions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
