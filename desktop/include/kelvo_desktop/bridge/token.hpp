#pragma once
// The bridge token (the secret the paired extension presents), its file "bridge-token" in the
// configuration directory, and the port the bridge listens on.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace kelvo_desktop::bridge {

inline constexpr std::string_view kTokenFileName = "bridge-token";
inline constexpr std::uint16_t kDefaultPort = 37421;
inline constexpr std::uint16_t kTestModeDefaultPort = 37422;

// 32 random bytes, standard Base64 with padding (44 characters).
std::string new_bridge_token();

// Sets the file's mode to 0600 when it exists; errors are ignored.
void restrict_token_file_permissions(const std::filesystem::path& path) noexcept;

// The token file of one directory. The first `token()` reads the file (trimmed, any non-blank
// text counts) or makes a new token and writes it; every later call hands out that same token,
// writing it back when the file no longer holds it, so whatever is handed out is what the
// running bridge accepts. Thread-safe; never fails (a file that cannot be written leaves the
// token in memory only).
class TokenStore {
   public:
    explicit TokenStore(std::filesystem::path dir) : dir_(std::move(dir)) {}
    std::string token();
    std::filesystem::path path() const { return dir_ / kTokenFileName; }

   private:
    std::filesystem::path dir_;
    std::mutex mutex_;
    std::optional<std::string> token_;
};

// The process's token, from the store of the configuration directory (`config_dir`, whose
// location is read once, at the first call).
std::string load_or_create_token();

// 37421; in end-to-end test mode (`KELVOVAULT_E2E` exactly "1") `KELVOVAULT_E2E_BRIDGE_PORT`
// when it is a whole decimal number up to 65535 (an optional "+", nothing else), else 37422.
std::uint16_t bridge_listen_port();

}  // namespace kelvo_desktop::bridge
