// The whole-vault save of the desktop session: a 10,000-entry vault comes back from the page
// with one entry changed and is committed (pins merged, changed records stamped, normalized,
// sealed under the held key, saved by compare-and-swap with the sync-pending marker, installed).
// Preparing the edited copy is not timed: the page hands the save a vault it already parsed.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace {

using namespace kelvo_core;
namespace session_state = kelvo_desktop::vault_session::state;
namespace commit = kelvo_desktop::vault_session::commit;
namespace desktop_secrets = kelvo_desktop::secrets;

constexpr std::size_t kEntries = 10000;

// Builds the vault that is both committed and sent as the save argument. The passwords all differ,
// since i * 7919 never repeats, while the sites repeat every 500 entries, which gives 20 logins
// per host at 10,000. The notes hold a quote and a line break, so writing them as JSON has
// characters to escape.
models::Vault make_vault(std::size_t n) {
    models::Vault v = models::new_cloud_account_vault();
    for (std::size_t i = 0; i < n; ++i) {
        auto e = models::VaultEntry::new_("Account " + std::to_string(i),
                                          "user" + std::to_string(i) + "@example.com",
                                          "Tr0ub4dor&3-" + std::to_string(i * 7919),
                                          "https://site" + std::to_string(i % 500) + ".example.com/login",
                                          "Notes with a \"quote\" and a line\nbreak.", "Login");
        // Each entry gets its own stamp, for example 1700000000042 for entry 42, from a replica
        // whose name differs from the "bench-device" the secret store answers.
        e.version = models::CausalStamp{1700000000000 + i, "replica-a"};
        if (i % 10 == 0) e.totp_secret = "JBFHX9CSUMMI2IFV";
        v.entries.push_back(std::move(e));
    }
    // Normalized here, so the first commit starts from a vault already in that form.
    return v.normalized();
}

// Device secrets that answer the replica id from memory, as a warm secret store does.
class OneDeviceStore final : public desktop_secrets::SecretStore {
   public:
    // Both names are ignored: whatever is asked for, the entry returned answers with the same
    // device id.
    std::expected<std::unique_ptr<desktop_secrets::SecretEntry>, std::string> open(
        std::string_view, std::string_view) override {
        return std::make_unique<Entry>();
    }

   private:
    class Entry final : public desktop_secrets::SecretEntry {
       public:
        std::expected<std::optional<desktop_secrets::SecretString>, std::string> read() override {
            return std::optional<desktop_secrets::SecretString>(
                desktop_secrets::SecretString("bench-device"));
        }
        // Writes are accepted and dropped, so a later read still answers "bench-device".
        std::expected<void, std::string> write(std::string_view) override { return {}; }
        std::expected<desktop_secrets::DeleteOutcome, std::string> remove() override {
            return desktop_secrets::DeleteOutcome::deleted;
        }
    };
};

// An unlocked session over a real vault file in its own temporary directory. The file, the
// session's container and the vault in memory all start with the same content, which a
// compare-and-swap save relies on.
struct Fixture {
    std::filesystem::path dir;
    session_state::SessionState session;
    desktop_secrets::DeviceSecrets secrets{std::make_shared<OneDeviceStore>(), {}};

    Fixture() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-save-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so the string must be writable and `dir`
        // is set only afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        const auto path = dir / "vault.db";
        secret::SecretBytes key = crypto::generate_account_key();
        models::Vault vault = make_vault(kEntries);
        // Sealing has to come before the vault and the key are moved into the session below.
        auto sealed = crypto::encrypt_vault(vault, key.span());
        if (!sealed) std::abort();
        models::EncryptedVaultContainer container;
        container.account_id = "bench";
        container.muk_salt = crypto::random_salt_b64();
        container.wrapped_account_key = std::string(64, 'A');
        container.wrap_nonce = "AAAAAAAAAAAAAAAA";
        container.kdf_params = {65536, 3, 4};
        container.nonce = sealed->nonce;
        container.ciphertext = sealed->ciphertext;
        // The directory is new, so no file is there yet. The container is stored before it is
        // moved into the session, which then holds exactly what is on disk.
        if (!storage::save_local_vault_if_absent(path, container)) std::abort();
        session.vault_path = path;
        session.container = std::move(container);
        session.account_key = std::move(key);
        session.vault = std::move(vault);
        session.email = "bench@example.com";
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void BM_SaveVaultCommit10kOneChanged(benchmark::State& state) {
    // Made anew each time the library calls this function, and outside the timed loop.
    Fixture f;
    std::size_t round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Copied from the session's current vault rather than the first one, so the edit below is
        // the one difference the commit finds.
        models::Vault edited = *f.session.vault;
        // Steps through the vault by 37: entries 0, 37, 74 and so on, with round 271 wrapping to
        // 27. As 37 shares no factor with 10,000, every entry is changed once before any repeats.
        auto& changed = edited.entries[(round * 37) % kEntries];
        // The round number makes the note new even when an entry comes up again. It is incremented
        // here, after the index above has used it.
        changed.notes = "Edited in round " + std::to_string(round++);
        changed.updated_at = time::now();
        state.ResumeTiming();

        auto done = commit::commit_vault(f.session, f.secrets, std::move(edited), commit::CommitOptions{});
        if (!done) {
            state.SkipWithError(done.error().c_str());
            break;
        }
    }
    state.counters["ciphertext_bytes"] = static_cast<double>(f.session.container->ciphertext.size());
}
// Measured in wall time, because CPU time would leave out the waits for the disk.
BENCHMARK(BM_SaveVaultCommit10kOneChanged)->Unit(benchmark::kMillisecond)->UseRealTime();

// The save's argument as it arrives from the page: {"vault": the document} as text. Read into the
// command's record through a parsed value (the general path) and straight from the text (the
// path the save takes); the ratio of the two is the point, measured in one process.
struct SaveArgs {
    models::Vault vault;
};
// The pointer is never read; its type alone selects this overload. The spec is built on the first
// call and then reused.
const json::RecordSpec& json_spec(const SaveArgs*) {
    static const json::RecordSpec spec =
        json::record<SaveArgs>("SaveArgs", {json::required<&SaveArgs::vault>("vault")});
    return spec;
}

// Built once and shared by the two argument benchmarks, so their ratio compares the same text.
// Each fetches it before its loop, which keeps the building out of the timing.
const std::string& save_argument_text() {
    static const std::string text = [] {
        std::string out = "{\"vault\":";
        json::append_text(out, make_vault(kEntries));
        out += "}";
        return out;
    }();
    return text;
}

void BM_SaveArgumentThroughValue10k(benchmark::State& state) {
    const std::string& text = save_argument_text();
    for (auto _ : state) {
        // Parsed inside the loop because building the value is part of this path's cost. With
        // exceptions off, bad text yields a discarded value instead of a throw.
        const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
        auto args = kelvo_desktop::dispatch::read_args<SaveArgs>(value, "save_vault_cmd");
        if (!args) {
            state.SkipWithError(args.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(args->vault.entries.size());
    }
    state.counters["argument_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SaveArgumentThroughValue10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SaveArgumentFromText10k(benchmark::State& state) {
    const std::string& text = save_argument_text();
    for (auto _ : state) {
        auto args = kelvo_desktop::dispatch::read_args_text<SaveArgs>(text);
        if (!args) {
            // A refusal ends the run rather than falling back to the parsed path, so this timing
            // never mixes the two.
            state.SkipWithError("the text reader stepped aside");
            break;
        }
        benchmark::DoNotOptimize(args->vault.entries.size());
    }
}
BENCHMARK(BM_SaveArgumentFromText10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Stands outside the unnamed namespace because it defines main. The benchmarks above register
// themselves during static initialization, before main runs.
BENCHMARK_MAIN();
