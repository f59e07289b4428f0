#pragma once
// Helpers shared by the endpoint sources of the cloud client.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kelvo_core/api.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"

namespace kelvo_core::api::detail {

// `check_url_allowed`, telling whether the allowed URL's host is a loopback one (curl is set up).
std::expected<bool, std::string> allowed_url_is_loopback(std::string_view url);

inline bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// Replies without a "srp_version" come from accounts of the first password version.
inline std::uint32_t default_srp_version() {
    return 1;
}

// Request bodies can carry tokens, proofs and verifiers: keep them in wiped buffers.
template <class T>
secret::SecretString body_of(const T& record) {
    std::string text = json::to_text(record);
    secret::SecretString out(text);
    secret::wipe(text.data(), text.size());
    return out;
}

// Replies carry tokens and secrets; the reader's message names no value.
template <class T>
std::expected<T, std::string> read_reply(const HttpReply& reply, std::string_view parse_prefix = {}) {
    auto parsed = json::from_text<T>(reply.body.view());
    if (!parsed) return std::unexpected(std::string(parse_prefix) + parsed.error());
    return std::move(*parsed);
}

}  // namespace kelvo_core::api::detail
