#pragma once
// Accounts, cheap sign-ins and fault arming for the tests of the client against
// the development service.

#include <httplib.h>

#include <array>
#include <atomic>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_cloud::testing {

namespace api = kelvo_core::api;
namespace crypto = kelvo_core::crypto;
namespace srp = kelvo_core::srp_auth;

struct Account {
    std::string email;
    std::string password;
    std::string secret_key;
};

// A fresh address each call, so tests sharing a service never collide.
inline Account new_account(std::string_view tag) {
    static std::atomic<int> counter{0};
    return Account{std::string(tag) + "-" + std::to_string(counter.fetch_add(1)) + "-" +
                       kelvo_core::ids::new_uuid_v4().substr(0, 8) + "@Example.com",
                   "Tr0ub4dor&3 horse", "A3B4C-5D6E7-F8G9H-2J3K4-L5M6N-7P8Q9-R2S3T-4U5V6"};
}

// The registration record of an account whose verifier has the given version
// (version 2 costs one Argon2id run).
inline std::expected<api::RegisterRequest, std::string> register_request(const Account& a,
                                                                         std::uint32_t version) {
    std::array<std::uint8_t, 16> salt{};
    crypto::random_bytes(salt);
    auto verifier = srp::compute_verifier_versioned(a.email, a.password, a.secret_key, salt, version);
    if (!verifier) return std::unexpected(verifier.error());
    api::RegisterRequest r;
    r.email = a.email;
    r.account_id = kelvo_core::ids::new_uuid_v4();
    r.muk_salt = "AAAAAAAAAAAAAAAAAAAAAA==";
    r.kdf_params = {65536, 3, 4};
    r.srp_salt = crypto::base64_encode(salt);
    r.srp_verifier = *verifier;
    r.srp_version = version;
    r.wrapped_account_key = std::string(64, 'A');
    r.wrap_nonce = "AAAAAAAAAAAAAAAA";
    r.device_id = "device-registering";
    r.device_name = "Test device";
    return r;
}

inline std::expected<api::RegisterRequest, std::string> register_account(const std::string& base_url,
                                                                         const Account& a,
                                                                         std::uint32_t version) {
    auto request = register_request(a, version);
    if (!request) return request;
    auto client = api::ApiClient::new_(base_url);
    if (auto r = client.register_(*request); !r) return std::unexpected(r.error());
    return request;
}

// Signs a version-1 account in without moving it to version 2, so no Argon2id
// runs: the two halves of the exchange driven by hand.
inline std::expected<api::LoginFinishResponse, std::string> sign_in_v1_without_upgrade(api::ApiClient& client,
                                                                                       const Account& a) {
    auto exchange = srp::client_login_start(a.email, a.password, a.secret_key);
    if (!exchange) return std::unexpected(exchange.error());
    auto start = client.login_start({a.email, exchange->first, "device-cheap", "Cheap device", std::nullopt});
    if (!start) return std::unexpected(start.error());
    auto proof =
        srp::client_prepare_finish_versioned(a.email, a.password, a.secret_key, exchange->second.view(),
                                             start->server_public_b, start->srp_salt, start->srp_version);
    if (!proof) return std::unexpected(proof.error());
    auto finish = client.login_finish({start->session_id, crypto::base64_encode(proof->client_proof_m1), {}});
    if (!finish) return finish;
    if (auto ok = proof->verify_server_m2_b64(finish->server_proof_m2); !ok)
        return std::unexpected(ok.error());
    return finish;
}

// Arms a fault of the service's test hooks; the JSON is the fault description.
inline std::expected<void, std::string> arm_fault(int port, const nlohmann::json& fault) {
    httplib::Client http("127.0.0.1", port);
    auto res = http.Post("/api/test/faults", fault.dump(), "application/json");
    if (!res) return std::unexpected(std::string("no reply from the test hook"));
    if (res->status != 200) return std::unexpected("test hook refused: " + res->body);
    return {};
}

inline std::expected<void, std::string> expire_access_tokens(int port) {
    httplib::Client http("127.0.0.1", port);
    auto res = http.Post("/api/test/expire-access-tokens", "{}", "application/json");
    if (!res || res->status != 200) return std::unexpected(std::string("expiring tokens failed"));
    return {};
}

// A bearer request as later endpoints will make it: the test route answering
// who the token belongs to, in the client's short status shape.
inline std::expected<std::string, std::string> whoami(api::ApiClient& client) {
    auto reply = client.send(api::HttpMethod::Get, "/api/test/whoami", true);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299)
        return std::unexpected(api::status_failure("Who am I", reply->status));
    auto body = nlohmann::json::parse(reply->body.view(), nullptr, false);
    if (!body.is_object() || !body.contains("account_id"))
        return std::unexpected(std::string("bad whoami reply"));
    return body["account_id"].get<std::string>();
}

// The JSON payload of an access token ("header.payload.random"), read as the
// client reads it: Base64url without padding.
inline std::expected<nlohmann::json, std::string> token_payload(std::string_view token) {
    const auto first = token.find('.');
    const auto second = token.find('.', first == std::string_view::npos ? 0 : first + 1);
    if (first == std::string_view::npos || second == std::string_view::npos) {
        return std::unexpected(std::string("token has no payload part"));
    }
    auto bytes = crypto::base64url_nopad_decode(token.substr(first + 1, second - first - 1));
    if (!bytes) return std::unexpected(bytes.error());
    auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("payload is not JSON"));
    return json;
}

}  // namespace kelvo_cloud::testing
