#pragma once
// Shared pieces of the session tests: throw-away directories, a session that
// is unlocked on a real vault file (small Argon2 costs: the cost is not under
// test here), device secrets over an in-memory store, and a fake monotonic clock.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "memory_secret_store.hpp"
#include "recording_event_sink.hpp"
#include "temp_dir.hpp"

namespace desktop_test {

namespace state = kelvo_desktop::vault_session::state;
namespace secrets = kelvo_desktop::secrets;
namespace models = kelvo_core::models;

inline constexpr std::string_view kEmail = "ana@example.com";
inline constexpr std::string_view kPassword = "Correct horse 9 battery!";
inline constexpr std::string_view kSecretKey = "ABCDE-FGHJK-LMNPQ-RSTUV-WXYZ2-34567-89ABC-DEFGH";
inline constexpr std::string_view kServerUrl = "http://127.0.0.1:8787";

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The monotonic clock of the session, moved by hand. Restores the real clock when destroyed.
class FakeMonotonicClock {
   public:
    FakeMonotonicClock()
        : now_(std::make_shared<state::Instant>(state::Instant{} + std::chrono::hours(1000))) {
        auto now = now_;
        state::set_monotonic_clock_for_testing([now] { return *now; });
    }
    ~FakeMonotonicClock() { state::set_monotonic_clock_for_testing(nullptr); }
    FakeMonotonicClock(const FakeMonotonicClock&) = delete;
    FakeMonotonicClock& operator=(const FakeMonotonicClock&) = delete;

    state::Instant now() const { return *now_; }
    template <class D>
    void advance(D d) {
        *now_ += std::chrono::duration_cast<state::MonotonicClock::duration>(d);
    }

   private:
    std::shared_ptr<state::Instant> now_;
};

// Device secrets over a fresh in-memory store; no test-mode files, Secret Key files under `base`.
struct MemorySecrets {
    std::shared_ptr<secrets::testing::MemorySecretStore> store =
        std::make_shared<secrets::testing::MemorySecretStore>();
    std::shared_ptr<secrets::DeviceSecrets> device;

    explicit MemorySecrets(std::filesystem::path base = ".",
                           std::optional<std::filesystem::path> e2e_dir = {})
        : device(std::make_shared<secrets::DeviceSecrets>(
              store, secrets::DeviceSecretsConfig{.e2e_data_dir = std::move(e2e_dir),
                                                  .secret_key_file_base = std::move(base)})) {}
};

// A local vault written to `path`, its key and document.
struct VaultOnDisk {
    std::filesystem::path path;
    models::EncryptedVaultContainer container;
    kelvo_core::secret::SecretBytes account_key;
    models::Vault vault;
};

inline VaultOnDisk make_vault_file(const std::filesystem::path& path, std::string_view email = kEmail) {
    kelvo_core::account::set_kdf_params_for_testing(models::KdfParams{8, 1, 1});
    auto made = kelvo_core::account::create_local_container(email, kPassword, kSecretKey);
    kelvo_core::account::set_kdf_params_for_testing(std::nullopt);
    if (!made) throw std::runtime_error(made.error());
    auto saved = kelvo_core::storage::save_local_vault_if_absent(path, made->container);
    if (!saved) throw std::runtime_error(saved.error());
    return {path, made->container, made->account_key, made->vault};
}

// Installs an opened vault in the session as an unlock would.
inline void install_unlocked(state::SessionState& s, const VaultOnDisk& v) {
    s.vault_path = v.path;
    s.container = v.container;
    s.account_key = v.account_key;
    s.set_vault(v.vault);
    s.last_activity = state::monotonic_now();
}

inline void sign_in(state::SessionState& s, std::string_view email = kEmail) {
    s.remember_cloud_session(std::string(email), std::string(kServerUrl), "access-token-1");
    s.secret_key = kelvo_core::secret::SecretString(kSecretKey);
    s.last_cloud_auth = state::monotonic_now();
    s.remote_revision = 3;
    s.remote_revision_at = state::monotonic_now();
}

// The vault that the file at `path` holds, opened with `key`.
inline models::Vault decrypt_file(const std::filesystem::path& path,
                                  const kelvo_core::secret::SecretBytes& key) {
    auto c = kelvo_core::storage::load_local_vault(path);
    if (!c) throw std::runtime_error(c.error());
    auto v = kelvo_core::crypto::decrypt_vault(c->ciphertext, c->nonce, key.span());
    if (!v) throw std::runtime_error(v.error());
    return std::move(*v);
}

// Marks the session lock poisoned the way it happens: a holder unwinds by an exception.
inline void poison(state::SessionMutex& mutex) {
    try {
        auto guard = mutex.lock();
        throw std::runtime_error("fault while holding the session");
    } catch (const std::runtime_error&) {
    }
}

// The record behind a possibly poisoned mutex, for inspection.
inline state::SessionGuard inspect(state::SessionMutex& mutex) {
    auto r = mutex.lock();
    return r ? std::move(*r) : std::move(r.error()).into_guard();
}

}  // namespace desktop_test
