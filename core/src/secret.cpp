#include "kelvo_core/secret.hpp"

#include <openssl/crypto.h>

namespace kelvo_core::secret {

void wipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
    if (this != &other) {
        clear();
        buf_.assign(other.buf_.begin(), other.buf_.end());
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        clear();
        buf_ = std::move(other.buf_);  // our old buffer is released (and wiped) by the allocator
        other.buf_.clear();
    }
    return *this;
}

void SecretBytes::clear() noexcept {
    wipe(buf_.data(), buf_.capacity());
    buf_.clear();
}

void SecretBytes::resize(std::size_t size) {
    if (size < buf_.size()) wipe(buf_.data() + size, buf_.size() - size);
    buf_.resize(size, 0);
}

void SecretBytes::append(std::span<const std::uint8_t> data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
    if (a.size() != b.size()) return false;
    return a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

SharedSecretString share_and_wipe(std::string& text) {
    auto shared = std::make_shared<const SecretString>(text);
    wipe(text.data(), text.size());
    return shared;
}

}  // namespace kelvo_core::secret
