#pragma once
// The blocking client of the cloud service's JSON API ("/api/..."), its
// request and reply records, and the one-refresh retry wrapper.
//
// Every method follows one request pattern (guard, URL, headers, send, status
// check, reply reading) and fails with one English text. A few substrings of
// those texts are matched by other components; they are the constants below.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::api {

// ---- Texts other components match ------------------------------------------------

inline constexpr std::string_view kNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kNetworkErrorPrefix = "Network error: ";
// Lower-cased markers of an authentication failure.
inline constexpr std::array<std::string_view, 3> kAuthErrorMarkers = {"401", "unauthorized", "invalid token"};
// Markers of a registration refused because the account exists.
inline constexpr std::string_view kAlreadyExists = "already exists";
inline constexpr std::string_view kConflictMarker = "(409)";

inline constexpr std::string_view kNoRefreshToken = "No refresh token available";
inline constexpr std::string_view kServerProofFailed = "Server proof verification failed";
inline constexpr std::string_view kUpgradeNotAcknowledged = "Server did not acknowledge SRP v2 migration";
inline constexpr std::string_view kCapabilityNetworkErrorPrefix =
    "Network error while checking SRP capability: ";
inline constexpr std::string_view kSrpV2NotAdvertised =
    "The server does not advertise SRP v2; update the server before registering";
inline constexpr std::string_view kSrpV2NotSupported =
    "The server does not support SRP v2; update the server before registering";

// ---- Settings ----------------------------------------------------------------------

// A base URL naming the retired address is sent to the current one.
inline constexpr std::string_view kRetiredServerAddress = "https://sync.kelvovault.com";
inline constexpr std::string_view kCurrentServerAddress = "https://api.kelvovault.com";
inline constexpr std::chrono::milliseconds kRequestTimeout{15000};
// The SRP password versions sign-in can use, in order of preference.
inline constexpr std::array<std::uint32_t, 2> kClientSrpVersions = {2, 1};

// ---- Records -------------------------------------------------------------------------

struct LoginStartRequest {
    std::string email;
    std::string client_public_a;
    std::string device_id;
    std::string device_name;
    std::optional<std::vector<std::uint32_t>> client_srp_versions;

    bool operator==(const LoginStartRequest&) const = default;
};
const json::RecordSpec& json_spec(const LoginStartRequest*);

struct LoginStartResponse {
    std::string session_id;
    std::string server_public_b;
    std::string srp_salt;
    std::string account_id;
    std::string muk_salt;
    models::KdfParams kdf_params;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::uint32_t srp_version = 1;

    bool operator==(const LoginStartResponse&) const = default;
};
const json::RecordSpec& json_spec(const LoginStartResponse*);

struct SrpUpgradeRequest {
    std::string srp_salt;
    std::string srp_verifier;
    std::uint32_t srp_version = 2;

    bool operator==(const SrpUpgradeRequest&) const = default;
};
const json::RecordSpec& json_spec(const SrpUpgradeRequest*);

struct LoginFinishRequest {
    std::string session_id;
    std::string client_proof_m1;
    std::optional<SrpUpgradeRequest> srp_upgrade;

    bool operator==(const LoginFinishRequest&) const = default;
};
const json::RecordSpec& json_spec(const LoginFinishRequest*);

struct LoginFinishResponse {
    secret::SecretString token;
    std::optional<secret::SecretString> refresh_token;
    std::string server_proof_m2;
    bool vault_provisioned = true;
    std::uint32_t srp_version = 1;

    bool operator==(const LoginFinishResponse&) const = default;
};
const json::RecordSpec& json_spec(const LoginFinishResponse*);

struct RefreshRequest {
    secret::SecretString refresh_token;

    bool operator==(const RefreshRequest&) const = default;
};
const json::RecordSpec& json_spec(const RefreshRequest*);

struct RefreshResponse {
    secret::SecretString token;
    secret::SecretString refresh_token;

    bool operator==(const RefreshResponse&) const = default;
};
const json::RecordSpec& json_spec(const RefreshResponse*);

struct SrpCapabilitiesResponse {
    std::vector<std::uint32_t> srp_versions;

    bool operator==(const SrpCapabilitiesResponse&) const = default;
};
const json::RecordSpec& json_spec(const SrpCapabilitiesResponse*);

struct RegisterRequest {
    std::string email;
    std::string account_id;
    std::string muk_salt;
    models::KdfParams kdf_params;
    std::string srp_salt;
    std::string srp_verifier;
    std::uint32_t srp_version = 2;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::string device_id;
    std::string device_name;

    bool operator==(const RegisterRequest&) const = default;
};
const json::RecordSpec& json_spec(const RegisterRequest*);

// ---- Status texts and the authentication-failure test ---------------------------------

// "409 Conflict"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(long status);
// Short shape: "{label} failed ({status})".
std::string status_failure(std::string_view label, long status);
// Long shape: "{label} failed ({status}): {body}".
std::string status_failure_with_body(std::string_view label, long status, std::string_view body);

// True when the lower-cased text contains "401", "unauthorized" or "invalid token".
bool is_auth_error_text(std::string_view error);

template <class T>
bool is_auth_error(const std::expected<T, std::string>& result) {
    return !result.has_value() && is_auth_error_text(result.error());
}

// ---- Transport ------------------------------------------------------------------------

// Nothing when the URL may be requested: https, or http to a loopback host
// (127.0.0.0/8, ::1, localhost). Otherwise a description of the refusal.
std::expected<void, std::string> check_url_allowed(std::string_view url);

enum class HttpMethod { Get, Post, Put, Patch, Delete };

struct HttpReply {
    long status = 0;
    secret::SecretString body;  // may carry tokens: wiped on release
};

// A blocking HTTP(S) client with one total time-out per request. Certificate
// checks stay on, redirects are not followed, only http and https are spoken,
// and nothing is ever logged. It keeps its connection between requests.
class HttpClient {
   public:
    // A client whose requests time out after `timeout`; when one cannot be set
    // up, a client with default settings takes its place.
    explicit HttpClient(std::chrono::milliseconds timeout);
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // The reply of any status, or the transport's description of why none came.
    std::expected<HttpReply, std::string> send(HttpMethod method, const std::string& url,
                                               const secret::SecretString* bearer,
                                               std::optional<std::string_view> json_body);

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- The client -----------------------------------------------------------------------

class ApiClient {
   public:
    using TokenCallback =
        std::function<void(std::string_view token, std::optional<std::string_view> refresh_token)>;

    static ApiClient new_(std::string_view base_url);

    ApiClient(ApiClient&&) noexcept = default;
    ApiClient& operator=(ApiClient&&) noexcept = default;

    const std::string& base_url() const noexcept { return base_url_; }
    const std::optional<secret::SecretString>& token() const noexcept { return token_; }
    const std::optional<secret::SecretString>& refresh_token() const noexcept { return refresh_token_; }
    void set_token(std::string_view token);
    void set_refresh_token(std::string_view refresh_token);

    // ---- Authentication endpoints (no bearer token) ----
    std::expected<LoginStartResponse, std::string> login_start(const LoginStartRequest& request);
    // Sets the tokens from the reply; its server proof is left to `srp_login`.
    std::expected<LoginFinishResponse, std::string> login_finish(const LoginFinishRequest& request);
    // The whole SRP-6a sign-in, moving a version-1 account to version 2 on the way.
    std::expected<LoginFinishResponse, std::string> srp_login(std::string_view email,
                                                              std::string_view password,
                                                              std::string_view secret_key,
                                                              std::string_view device_id,
                                                              std::string_view device_name);
    // Replaces both tokens with a new pair.
    std::expected<void, std::string> refresh_access_token();
    // Checks that the server takes version-2 accounts, then creates the account.
    std::expected<void, std::string> register_(const RegisterRequest& request);

    // Runs `op`; after an authentication failure, refreshes once, reports the
    // new tokens to `on_refreshed` and runs `op` once more.
    template <class Op>
    std::invoke_result_t<Op&, ApiClient&> call_with_retry(const TokenCallback& on_refreshed, Op&& op) {
        using Result = std::invoke_result_t<Op&, ApiClient&>;
        static_assert(std::is_same_v<typename Result::error_type, std::string>,
                      "the operation must return std::expected<T, std::string>");
        Result first = op(*this);
        if (!is_auth_error(first)) return first;
        if (!refresh_token_) return first;
        if (auto refreshed = refresh_access_token(); !refreshed) return std::unexpected(refreshed.error());
        std::optional<std::string_view> refresh;
        if (refresh_token_) refresh = refresh_token_->view();
        if (on_refreshed) on_refreshed(token_ ? token_->view() : std::string_view(), refresh);
        return op(*this);
    }

    // The request pattern every endpoint method is built on: the bearer guard
    // ("Not authenticated", before any I/O), base URL + path, headers, send.
    // A transport failure reads `network_prefix` + the client's description.
    // Any status is returned; the caller applies its status shape.
    std::expected<HttpReply, std::string> send(HttpMethod method, std::string_view path, bool bearer,
                                               std::optional<std::string_view> json_body = std::nullopt,
                                               std::string_view network_prefix = kNetworkErrorPrefix);

   private:
    ApiClient(std::string base_url, HttpClient client);

    std::string base_url_;
    std::optional<secret::SecretString> token_;
    std::optional<secret::SecretString> refresh_token_;
    HttpClient client_;
};

}  // namespace kelvo_core::api
