#pragma once
// Shared helpers of the vault file tests: throw-away directories and
// recognisable containers (the file layer never decrypts, so fake Base64 will do).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "kelvo_core/storage.hpp"

namespace storage_test {

using kelvo_core::models::EncryptedVaultContainer;

// Container number `n`: every field derived from `n`, so a reader can tell
// which save it sees and whether it is whole.
inline EncryptedVaultContainer make_container(std::uint64_t n, std::size_t ciphertext_len = 64) {
    EncryptedVaultContainer c;
    c.account_id = "0b5c6a8e-1f0e-4f6b-9a57-" + std::to_string(100000000000 + n);
    c.muk_salt = "c2FsdHNhbHRzYWx0c2FsdA==";
    c.wrapped_account_key = std::string(64, 'W');
    c.wrap_nonce = "bm9uY2Vub25jZW5v";
    c.nonce = "Tk9OQ0VOT05DRU5P";
    c.kdf_params = {65536, 3, 4};
    c.ciphertext = std::string(ciphertext_len, static_cast<char>('A' + n % 26));
    c.server_revision = n;
    return c;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class TempDir {
   public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-storage-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

   private:
    std::filesystem::path path_;
};

}  // namespace storage_test
