// Unlocking and committing a large vault, minus the key derivation: load the
// local vault file, decrypt and parse 10,000 entries; encrypt them and save
// the file with a compare-and-swap (marker and vault flushed, as a commit does).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/vault.hpp"

namespace {

using namespace kelvo_core;

constexpr std::size_t kEntries = 10000;

// Entries with varied content: every password is different, 500 hosts are shared by 20 logins each
// at 10,000 entries, and every tenth entry, 1,000 in all, has a one-time-code secret.
models::Vault make_vault(std::size_t n) {
    models::Vault v = models::new_cloud_account_vault();
    for (std::size_t i = 0; i < n; ++i) {
        auto e = models::VaultEntry::new_("Account " + std::to_string(i),
                                          "user" + std::to_string(i) + "@example.com",
                                          "Tr0ub4dor&3-" + std::to_string(i * 7919),
                                          "https://site" + std::to_string(i % 500) + ".example.com/login",
                                          "Notes with a \"quote\" and a line\nbreak.", "Login");
        // The stamps rise with the index, so no two entries share one: entry 0 gets 1700000000000
        // and entry 9999 gets 1700000009999.
        e.version = models::CausalStamp{1700000000000 + i, "replica-a"};
        if (i % 10 == 0) e.totp_secret = "JBFHX9CSUMMI2IFV";
        v.entries.push_back(std::move(e));
    }
    return v.normalized();
}

// A sealed vault on disk, together with its key, its plain form and its container in memory. The
// key and the vault are member initializers, so they are ready when the constructor body seals one
// with the other.
struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path path;
    secret::SecretBytes key = crypto::generate_account_key();
    models::Vault vault = make_vault(kEntries);
    models::EncryptedVaultContainer container;

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-bench-XXXXXX").string();
        // Fills in the X characters of `tmpl` itself, so the path is read from it only after this
        // call.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        path = dir / "vault.db";
        auto sealed = crypto::encrypt_vault(vault, key.span());
        if (!sealed) std::abort();
        container.account_id = "bench";
        container.muk_salt = crypto::random_salt_b64();
        container.wrapped_account_key = std::string(64, 'A');
        container.wrap_nonce = "AAAAAAAAAAAAAAAA";
        container.kdf_params = {65536, 3, 4};
        container.nonce = sealed->nonce;
        container.ciphertext = sealed->ciphertext;
        // The file now holds what `container` holds. BM_EncryptSave10k depends on this for its
        // first compare-and-swap.
        if (!storage::save_local_vault_if_absent(path, container)) std::abort();
    }
    ~Fixture() {
        // With an error code, a removal that fails is ignored instead of throwing from the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The whole unlock path: the ciphertext and nonce come from the file each round, and only the key
// comes from the fixture.
void BM_LoadDecryptParse10k(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto loaded = storage::load_local_vault(f.path);
        if (!loaded) state.SkipWithError(loaded.error().c_str());
        auto vault = crypto::decrypt_vault(loaded->ciphertext, loaded->nonce, f.key.span());
        if (!vault) state.SkipWithError(vault.error().c_str());
        benchmark::DoNotOptimize(vault->entries.size());
    }
    state.counters["ciphertext_bytes"] = static_cast<double>(f.container.ciphertext.size());
}
BENCHMARK(BM_LoadDecryptParse10k)->Unit(benchmark::kMillisecond);

void BM_EncryptSave10k(benchmark::State& state) {
    Fixture f;
    // Tracks what the file holds. Each save passes it as the expected content.
    auto current = f.container;
    for (auto _ : state) {
        auto sealed = crypto::encrypt_vault(f.vault, f.key.span());
        if (!sealed) state.SkipWithError(sealed.error().c_str());
        // Starts as a copy so that the account id, the salt, the wrapped key and the derivation
        // parameters carry over. Only the nonce and ciphertext are replaced.
        auto next = current;
        next.nonce = std::move(sealed->nonce);
        next.ciphertext = std::move(sealed->ciphertext);
        auto saved = storage::save_local_vault_with_sync_intent(f.path, current, next, true);
        if (!saved) state.SkipWithError(saved.error().c_str());
        // Moves the expected content on to what was just saved. Without this, the second round
        // would compare the file with the vault from before the first save.
        current = std::move(next);
    }
}
BENCHMARK(BM_EncryptSave10k)->Unit(benchmark::kMillisecond);

// The parts separately, to see where the time goes.
void BM_LoadOnly10k(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto loaded = storage::load_local_vault(f.path);
        benchmark::DoNotOptimize(loaded->ciphertext.size());
    }
}
BENCHMARK(BM_LoadOnly10k)->Unit(benchmark::kMillisecond);

// Takes the ciphertext from memory, so no file is read. Together with BM_LoadOnly10k it splits the
// time of BM_LoadDecryptParse10k.
void BM_DecryptParseOnly10k(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto vault = crypto::decrypt_vault(f.container.ciphertext, f.container.nonce, f.key.span());
        benchmark::DoNotOptimize(vault->entries.size());
    }
}
BENCHMARK(BM_DecryptParseOnly10k)->Unit(benchmark::kMillisecond);

// Seals the same vault as BM_EncryptSave10k but stores nothing. The difference between the two is
// the cost of copying the container and saving it.
void BM_EncryptOnly10k(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        auto sealed = crypto::encrypt_vault(f.vault, f.key.span());
        benchmark::DoNotOptimize(sealed->ciphertext.size());
    }
}
BENCHMARK(BM_EncryptOnly10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
