#include "kelvo_core/ids.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace kelvo_core::ids {
namespace {

#ifdef KELVO_TEST_BUILD
std::mutex& source_mutex() {
    static std::mutex m;
    return m;
}
std::function<std::string()>& source() {
    static std::function<std::string()> f;
    return f;
}
#endif

}  // namespace

std::string new_uuid_v4() {
#ifdef KELVO_TEST_BUILD
    {
        std::lock_guard lock(source_mutex());
        if (source()) return source()();
    }
#endif
    std::array<std::uint8_t, 16> b{};
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        // Without a working random generator no identifier is safe to hand out.
        std::abort();
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[b[i] >> 4]);
        out.push_back(kHex[b[i] & 0x0F]);
    }
    return out;
}

#ifdef KELVO_TEST_BUILD
void set_uuid_source_for_testing(std::function<std::string()> source_fn) {
    std::lock_guard lock(source_mutex());
    source() = std::move(source_fn);
}
#endif

}  // namespace kelvo_core::ids
