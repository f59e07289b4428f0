#include "kelvo_desktop/bridge/token.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/config_dir.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::bridge {

namespace {

// Larger files are not a token we wrote; they are replaced.
constexpr std::size_t kMaxTokenFileBytes = 4096;

// The file's token: its trimmed text when that is non-blank UTF-8.
std::optional<std::string> read_token_file(const std::filesystem::path& path) {
    auto content = files::read_file(path, kMaxTokenFileBytes);
    if (!content) return std::nullopt;
    std::optional<std::string> token;
    if (kelvo_core::text::is_valid_utf8(*content)) {
        const std::string_view trimmed = kelvo_core::text::trim_unicode_whitespace(*content);
        if (!trimmed.empty()) token.emplace(trimmed);
    }
    kelvo_core::secret::wipe(content->data(), content->size());
    return token;
}

}  // namespace

std::string new_bridge_token() {
    std::array<std::uint8_t, 32> bytes{};
    kelvo_core::crypto::random_bytes(bytes);
    std::string token = kelvo_core::crypto::base64_encode(bytes);
    kelvo_core::secret::wipe(bytes.data(), bytes.size());
    return token;
}

void restrict_token_file_permissions(const std::filesystem::path& path) noexcept {
    (void)::chmod(path.c_str(), 0600);
}

std::string TokenStore::token() {
    const std::lock_guard lock(mutex_);
    const std::filesystem::path file = path();
    (void)files::create_private_dirs(dir_);
    restrict_token_file_permissions(file);
    std::optional<std::string> stored = read_token_file(file);
    if (!token_) {
        if (stored) {
            token_ = std::move(stored);
            return *token_;
        }
        token_ = new_bridge_token();
    } else if (stored == token_) {
        return *token_;
    }
    // Written whole through a private temporary file: the token never lies in a readable file,
    // and a link planted at the name is replaced, not followed. A failure keeps it in memory.
    (void)files::replace_private_file(file, *token_);
    return *token_;
}

std::string load_or_create_token() {
    static TokenStore store(config_dir());
    return store.token();
}

std::uint16_t bridge_listen_port() {
    const char* e2e = std::getenv("KELVOVAULT_E2E");
    if (e2e == nullptr || std::strcmp(e2e, "1") != 0) return kDefaultPort;
    const char* raw = std::getenv("KELVOVAULT_E2E_BRIDGE_PORT");
    if (raw == nullptr) return kTestModeDefaultPort;
    std::string_view text(raw);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return kTestModeDefaultPort;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return kTestModeDefaultPort;
    return static_cast<std::uint16_t>(value);
}

}  // namespace kelvo_desktop::bridge
