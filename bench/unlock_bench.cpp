// A whole local unlock of a 10,000-entry vault into a session (Argon2id with the default costs,
// unwrap, read, decrypt, parse, normalize, install) against the bare Argon2id derivation with the
// same parameters, in one run. The unlock costs little beyond the derivation when the path holds
// no whole-document copies; the closing line prints the ratio of the two medians.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/open.hpp"

namespace {

using namespace kelvo_core;
namespace state = kelvo_desktop::vault_session::state;
namespace vo = kelvo_desktop::vault_session::open;

constexpr std::size_t kEntries = 10000;
constexpr std::string_view kEmail = "bench@example.com";
constexpr std::string_view kPassword = "Correct horse 9 battery!";
constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";

// The unlock under test is given its Secret Key and a fresh sign-in: it never reaches the store.
class UnusedStore final : public kelvo_desktop::secrets::SecretStore {
   public:
    std::expected<std::unique_ptr<kelvo_desktop::secrets::SecretEntry>, std::string> open(
        std::string_view, std::string_view) override {
        return std::unexpected(std::string("no secret store in the benchmark"));
    }
};

models::Vault make_vault(std::size_t n) {
    models::Vault v = models::new_cloud_account_vault();
    for (std::size_t i = 0; i < n; ++i) {
        auto e = models::VaultEntry::new_("Account " + std::to_string(i),
                                          "user" + std::to_string(i) + "@example.com",
                                          "Tr0ub4dor&3-" + std::to_string(i * 7919),
                                          "https://site" + std::to_string(i % 500) + ".example.com/login",
                                          "Notes with a \"quote\" and a line\nbreak.", "Login");
        e.version = models::CausalStamp{1700000000000 + i, "replica-a"};
        if (i % 10 == 0) e.totp_secret = "JBSWY3DPEHPK3PXP";
        v.entries.push_back(std::move(e));
    }
    return v.normalized();
}

struct Fixture {
    std::filesystem::path dir;
    std::filesystem::path path;
    models::EncryptedVaultContainer container;
    std::shared_ptr<kelvo_desktop::secrets::DeviceSecrets> secrets;

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-unlock-bench-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        path = dir / "vault.db";
        // A real container with the default costs, holding 10,000 entries.
        auto made = account::create_local_container(kEmail, kPassword, kSecretKey);
        if (!made || made->container.kdf_params != account::kDefaultKdfParams) std::abort();
        container = made->container;
        auto sealed = crypto::encrypt_vault(make_vault(kEntries), made->account_key.span());
        if (!sealed) std::abort();
        container.nonce = sealed->nonce;
        container.ciphertext = sealed->ciphertext;
        if (!storage::save_local_vault_if_absent(path, container)) std::abort();
        secrets = std::make_shared<kelvo_desktop::secrets::DeviceSecrets>(
            std::make_shared<UnusedStore>(),
            kelvo_desktop::secrets::DeviceSecretsConfig{.secret_key_file_base = dir});
    }
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// Wall time of every timed iteration, per benchmark, for the closing ratio.
std::mutex g_times_mutex;
std::map<std::string, std::vector<double>> g_times;

void record(const std::string& name, double seconds) {
    std::lock_guard lock(g_times_mutex);
    g_times[name].push_back(seconds);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One derivation with the container's salt and costs, as the unlock runs it.
double time_bare_argon2id(const Fixture& f, const std::vector<std::uint8_t>& salt) {
    const auto t0 = std::chrono::steady_clock::now();
    auto muk = crypto::derive_muk(kEmail, kPassword, kSecretKey, salt, f.container.kdf_params);
    const auto t1 = std::chrono::steady_clock::now();
    if (!muk) std::abort();
    benchmark::DoNotOptimize(muk->data());
    return std::chrono::duration<double>(t1 - t0).count();
}

// One whole unlock into a locked session that signed in a moment ago (so it starts no thread and
// sends nothing): read the file, derive, unwrap, decrypt, parse, normalize, install.
double time_whole_unlock(const Fixture& f, const state::SharedSession& session) {
    {
        auto g = session->lock();
        (*g)->lock_vault_only();
        (*g)->remember_cloud_session(std::string(kEmail), "http://127.0.0.1:9", "token");
        (*g)->last_cloud_auth = state::monotonic_now();
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto r =
        vo::open_vault(session, f.secrets, kEmail, kPassword, kSecretKey, "http://127.0.0.1:9", f.path, true);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r || r->vault.entries.size() != kEntries) std::abort();
    return std::chrono::duration<double>(t1 - t0).count();
}

void BM_BareArgon2id(benchmark::State& st) {
    Fixture& f = fixture();
    const auto salt = crypto::decode_salt_b64(f.container.muk_salt, "salt").value();
    for (auto _ : st) st.SetIterationTime(time_bare_argon2id(f, salt));
}

void BM_WholeLocalUnlock10k(benchmark::State& st) {
    Fixture& f = fixture();
    auto session = state::make_shared_session();
    for (auto _ : st) st.SetIterationTime(time_whole_unlock(f, session));
}

// The two alternated, so that load from elsewhere on the machine hits both alike; the counters
// carry the medians and their ratio.
void BM_UnlockOverArgon2id(benchmark::State& st) {
    Fixture& f = fixture();
    const auto salt = crypto::decode_salt_b64(f.container.muk_salt, "salt").value();
    auto session = state::make_shared_session();
    std::vector<double> argon, unlock;
    for (auto _ : st) {
        argon.push_back(time_bare_argon2id(f, salt));
        unlock.push_back(time_whole_unlock(f, session));
        st.SetIterationTime(argon.back() + unlock.back());
    }
    const double a = median(argon), u = median(unlock);
    st.counters["argon2id_ms"] = a * 1e3;
    st.counters["unlock_ms"] = u * 1e3;
    st.counters["ratio"] = u / a;
    record("argon2id", a);
    record("unlock", u);
}

BENCHMARK(BM_BareArgon2id)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_WholeLocalUnlock10k)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_UnlockOverArgon2id)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    // As the desktop program should at start: multi-megabyte buffers (a vault's file, ciphertext
    // and plaintext) come from the heap and freed memory stays there for the next unlock, instead
    // of each buffer being mapped fresh and faulted in page by page.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    (void)fixture();  // built before anything is timed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double argon = median(g_times["argon2id"]);
    const double unlock = median(g_times["unlock"]);
    if (argon > 0 && unlock > 0) {
        std::printf("median Argon2id %.1f ms, median whole unlock %.1f ms, ratio %.3f\n", argon * 1e3,
                    unlock * 1e3, unlock / argon);
    }
    return 0;
}
