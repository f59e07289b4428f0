#pragma once
// Buffers for secret material: every byte they ever held is wiped before the
// memory goes back to the allocator (destruction, reallocation, assignment,
// clearing), and there is no inline small buffer that could escape the wipe.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_core::secret {

// Overwrites memory so that the compiler cannot elide the store.
void wipe(void* data, std::size_t size) noexcept;

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

class SecretBytes {
   public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : buf_(size, 0) {}
    SecretBytes(const std::uint8_t* data, std::size_t size) : buf_(data, data + size) {}
    explicit SecretBytes(std::span<const std::uint8_t> data) : buf_(data.begin(), data.end()) {}
    SecretBytes(const SecretBytes&) = default;
    SecretBytes(SecretBytes&& other) noexcept : buf_(std::move(other.buf_)) { other.buf_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes() { clear(); }

    std::uint8_t* data() noexcept { return buf_.data(); }
    const std::uint8_t* data() const noexcept { return buf_.data(); }
    std::size_t size() const noexcept { return buf_.size(); }
    bool empty() const noexcept { return buf_.empty(); }
    std::span<const std::uint8_t> span() const noexcept { return {buf_.data(), buf_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {buf_.data(), buf_.size()}; }
    std::string_view view() const noexcept {
        return {reinterpret_cast<const char*>(buf_.data()), buf_.size()};
    }
    std::uint8_t& operator[](std::size_t i) noexcept { return buf_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return buf_[i]; }

    // Wipes the current contents, keeps no bytes.
    void clear() noexcept;
    // Wipes what is dropped when shrinking; growth reallocates through the wiping allocator.
    void resize(std::size_t size);
    void append(std::span<const std::uint8_t> data);
    void append(std::string_view text) {
        append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;

   private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> buf_;
};

// Text held as secret bytes (UTF-8).
class SecretString {
   public:
    SecretString() = default;
    explicit SecretString(std::string_view text) { bytes_.append(text); }
    explicit SecretString(const char* text) : SecretString(std::string_view(text)) {}

    std::string_view view() const noexcept { return bytes_.view(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }
    void clear() noexcept { bytes_.clear(); }
    void assign(std::string_view text) {
        bytes_.clear();
        bytes_.append(text);
    }
    void append(std::string_view text) { bytes_.append(text); }
    const SecretBytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
        return a.bytes_ == b.bytes_;
    }

   private:
    SecretBytes bytes_;
};

// Secret text shared by several holders (a written answer, a cache); wiped when the last one lets go.
using SharedSecretString = std::shared_ptr<const SecretString>;

// Moves `text` into shared secret text and wipes the plain string it was in.
SharedSecretString share_and_wipe(std::string& text);

}  // namespace kelvo_core::secret
