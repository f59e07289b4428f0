#pragma once
// Shared by the offline tests of the cloud client's endpoint methods.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_core/api.hpp"

namespace api_test {

// Nothing listens on port 1: a request that gets that far fails at once.
inline constexpr std::string_view kDeadUrl = "http://127.0.0.1:1";

template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? std::string("<no error>") : result.error();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Without a token every call fails before any request; with one, each gets
// as far as the network (where no service listens).
inline void expect_guarded(kelvo_core::api::ApiClient& client,
                           const std::vector<std::pair<std::string, std::function<std::string()>>>& calls) {
    using kelvo_core::api::kNetworkErrorPrefix;
    using kelvo_core::api::kNotAuthenticated;
    for (const auto& [name, call] : calls) EXPECT_EQ(call(), kNotAuthenticated) << name;
    client.set_token("t");
    for (const auto& [name, call] : calls) EXPECT_TRUE(starts_with(call(), kNetworkErrorPrefix)) << name;
}

}  // namespace api_test
