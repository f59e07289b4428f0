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
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kelvo_core/attachments.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::sync {

// The two operations through which syncing reaches the cloud service. It is
// declared with the client, its one implementation, so that the sync engine
// stacks on the client and not the other way round.
class VaultSyncTransport {
   public:
    virtual ~VaultSyncTransport() = default;
    virtual std::expected<models::EncryptedVaultContainer, std::string> download_vault() = 0;
    // The new remote revision.
    virtual std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const models::EncryptedVaultContainer& container,
        const std::optional<std::string>& share_public_key) = 0;
};

}  // namespace kelvo_core::sync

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
#ifdef KELVO_TEST_BUILD
// Test builds only: tests whose subject is not the time-out (a transfer of tens of MiB on a loaded
// machine under the sanitizers) may give new clients a longer one; `std::nullopt` restores
// kRequestTimeout.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout);
#endif
// The largest reply body read from the service. The biggest reply is a vault container: at most
// 16 MiB of ciphertext, about 22.4 MiB once in base64. A longer reply is stopped while it arrives.
inline constexpr std::size_t kMaxReplyBodyBytes = 64u * 1024u * 1024u;
inline constexpr std::string_view kReplyTooLarge =
    "The service's reply is larger than 64 MiB, more than any valid reply; the transfer was stopped";
// The failure of a request stopped by its client's cancellation check.
inline constexpr std::string_view kRequestCancelled = "Request cancelled";
// How much of a reply body an error text quotes: the body comes from outside and can be huge.
inline constexpr std::size_t kMaxQuotedBodyBytes = 200;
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

// ---- Vault and master-password change records ---------------------------------------

// A revision conflict (vault upload, password update) starts with this text;
// callers answer it by download, merge and retry.
inline constexpr std::string_view kSyncConflict = "Sync conflict";
// A password update whose outcome is open: the caller downloads the vault to find out.
inline constexpr std::string_view kResultUnknown = "result unknown";
inline constexpr std::string_view kResponseUnknown = "response unknown";
inline constexpr std::string_view kPasswordUpdateNetworkErrorPrefix = "Network error (result unknown): ";
inline constexpr std::string_view kPasswordUpdateParsePrefix =
    "Network response unknown: failed to parse password update: ";
inline constexpr std::string_view kMissingRevision = "Missing revision";
inline constexpr std::string_view kUploadRevisionMissing = "Upload succeeded but revision was missing";

// "Sync conflict at revision {revision}: download, merge, and retry"
std::string sync_conflict_text(std::uint64_t revision);

// The reply of the vault download.
struct SyncResponse {
    std::string account_id;
    std::string muk_salt;
    std::string nonce;
    std::string ciphertext;  // empty: the account never uploaded a vault
    models::KdfParams kdf_params;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::uint64_t revision = 0;

    models::EncryptedVaultContainer into_container() &&;
    bool operator==(const SyncResponse&) const = default;
};
const json::RecordSpec& json_spec(const SyncResponse*);

// The body of the vault upload. "public_key" is left out when absent, never
// written as null (its codec is below).
struct SyncRequest {
    std::string nonce;
    std::string ciphertext;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::uint64_t expected_revision = 0;
    std::optional<std::string> public_key;

    static SyncRequest from_container(const models::EncryptedVaultContainer& container,
                                      const std::optional<std::string>& share_public_key);
    bool operator==(const SyncRequest&) const = default;
};

// The body of a 409 reply to an upload or a password update.
struct VaultConflictResponse {
    std::uint64_t current_revision = 0;
    std::string message;

    bool operator==(const VaultConflictResponse&) const = default;
};
const json::RecordSpec& json_spec(const VaultConflictResponse*);

// The revision a reply states: member "revision" of an object, written as a
// non-negative integer that fits 64 bits. None for any other shape.
std::optional<std::uint64_t> revision_of(const json::Value& reply);

struct PasswordStepUpStartRequest {
    std::string client_public_a;

    bool operator==(const PasswordStepUpStartRequest&) const = default;
};
const json::RecordSpec& json_spec(const PasswordStepUpStartRequest*);

struct PasswordStepUpStartResponse {
    std::string session_id;
    std::string server_public_b;
    std::string srp_salt;
    std::uint32_t srp_version = 1;

    bool operator==(const PasswordStepUpStartResponse&) const = default;
};
const json::RecordSpec& json_spec(const PasswordStepUpStartResponse*);

struct PasswordStepUpFinishRequest {
    std::string session_id;
    std::string client_proof_m1;

    bool operator==(const PasswordStepUpFinishRequest&) const = default;
};
const json::RecordSpec& json_spec(const PasswordStepUpFinishRequest*);

struct PasswordStepUpFinishResponse {
    secret::SecretString step_up_proof;  // lets its holder replace the password: kept secret
    std::int64_t expires_at = 0;
    std::string server_proof_m2;

    bool operator==(const PasswordStepUpFinishResponse&) const = default;
};
const json::RecordSpec& json_spec(const PasswordStepUpFinishResponse*);

struct UpdatePasswordRequest {
    secret::SecretString step_up_proof;
    std::string srp_salt;
    std::string srp_verifier;
    std::uint32_t srp_version = 2;
    std::string nonce;
    std::string ciphertext;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::uint64_t expected_revision = 0;

    bool operator==(const UpdatePasswordRequest&) const = default;
};
const json::RecordSpec& json_spec(const UpdatePasswordRequest*);

struct UpdatePasswordResponse {
    std::uint64_t revision = 0;
    secret::SecretString access_token;
    secret::SecretString refresh_token;

    bool operator==(const UpdatePasswordResponse&) const = default;
};
const json::RecordSpec& json_spec(const UpdatePasswordResponse*);

// ---- Devices and pairing records ---------------------------------------------------------

// A pairing offer whose reply carries no (or an empty) pairing secret is refused:
// the new device's tokens must never be handed over for the pairing id alone.
inline constexpr std::string_view kPairingSecretMissing = "Pairing offer has no pairing secret";

struct DeviceInfo {
    std::string id;
    std::string name;
    std::string trusted_at;
    std::optional<std::string> revoked_at;

    bool operator==(const DeviceInfo&) const = default;
};
const json::RecordSpec& json_spec(const DeviceInfo*);

struct PairingCreateResponse {
    std::string pairing_id;
    std::string qr_payload;
    std::int64_t expires_at = 0;
    secret::SecretString pairing_secret;  // empty when the reply has none

    bool operator==(const PairingCreateResponse&) const = default;
};
const json::RecordSpec& json_spec(const PairingCreateResponse*);

struct PairingStatusResponse {
    std::string status;  // the new device goes on only at "approved"
    std::optional<secret::SecretString> token;
    std::optional<secret::SecretString> refresh_token;
    std::optional<std::string> device_id;

    bool operator==(const PairingStatusResponse&) const = default;
};
const json::RecordSpec& json_spec(const PairingStatusResponse*);

struct PairingApproveRequest {
    std::string pairing_id;

    bool operator==(const PairingApproveRequest&) const = default;
};
const json::RecordSpec& json_spec(const PairingApproveRequest*);

// ---- Sharing records -----------------------------------------------------------------------

inline constexpr std::string_view kMissingUserId = "Missing user_id";
inline constexpr std::string_view kMissingPublicKey = "Missing public_key";
inline constexpr std::string_view kMissingShareId = "Missing share_id";
inline constexpr std::string_view kMissingLinksArray = "Missing links array";

// One page of the share inbox; only ever read.
struct ShareInboxPage {
    std::vector<models::InboxItem> items;
    std::optional<std::string> next_cursor;  // none or empty: no further page

    bool operator==(const ShareInboxPage&) const = default;
};
const json::RecordSpec& json_spec(const ShareInboxPage*);

// A user's published sharing key.
struct UserShareKey {
    std::int64_t user_id = 0;
    std::optional<std::string> email;  // trimmed, ASCII lower-cased
    std::string public_key;            // as published (Base64 of the X25519 key)

    bool operator==(const UserShareKey&) const = default;
};

struct ShareLinkCreated {
    std::string share_id;
    std::optional<std::int64_t> expires_at;

    bool operator==(const ShareLinkCreated&) const = default;
};

// Percent-encodes everything but ASCII letters, digits and "-._~", byte by
// byte of the UTF-8 text, with upper-case hexadecimal digits (RFC 3986).
std::string urlencoding_encode(std::string_view text);

// ---- Attachment records ------------------------------------------------------------------

struct AttachmentQuotaResponse {
    std::uint64_t used_bytes = 0;
    std::uint64_t limit_bytes = 0;
    bool can_upload = false;

    bool operator==(const AttachmentQuotaResponse&) const = default;
};
const json::RecordSpec& json_spec(const AttachmentQuotaResponse*);

struct InitAttachmentUploadResponse {
    std::string attachment_id;
    std::string storage_key;
    std::string upload_url;
    secret::SecretString upload_token;  // empty when the reply has none
    std::int64_t upload_expires_at = 0;

    bool operator==(const InitAttachmentUploadResponse&) const = default;
};
const json::RecordSpec& json_spec(const InitAttachmentUploadResponse*);

struct InitAttachmentDownloadResponse {
    std::string download_url;
    secret::SecretString download_token;  // empty when the reply has none
    std::int64_t download_expires_at = 0;
    std::uint64_t ciphertext_size_bytes = 0;

    bool operator==(const InitAttachmentDownloadResponse&) const = default;
};
const json::RecordSpec& json_spec(const InitAttachmentDownloadResponse*);

// ---- Status texts and the authentication-failure test ---------------------------------

// "409 Conflict"; a code without a standard reason phrase: "599 <unknown status code>".
std::string status_text(long status);
// Short shape: "{label} failed ({status})".
std::string status_failure(std::string_view label, long status);
// Long shape: "{label} failed ({status}): {body}", the body cut to its first
// kMaxQuotedBodyBytes bytes (on a character boundary) followed by "...".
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

// Polled from the requesting thread while a request is in flight, at least about once a second
// even while nothing arrives; true stops the request with kRequestCancelled. It is meant to read
// a flag that another thread sets.
using CancelCheck = std::function<bool()>;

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

    // Every later request is stopped once `cancelled` answers true (empty: never).
    void set_cancel_check(CancelCheck cancelled);

    // The reply of any status, or the transport's description of why none came. `extra_headers`
    // are whole header lines ("Name: value").
    std::expected<HttpReply, std::string> send(HttpMethod method, const std::string& url,
                                               const secret::SecretString* bearer,
                                               std::optional<std::string_view> json_body,
                                               std::span<const std::string_view> extra_headers = {});

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- Blob transfers ------------------------------------------------------------------------

// The attachment blob store's own transfers, streamed both ways and authorised by
// "Authorization: KelvoBlob <token>". Only https (or http to a loopback host) is spoken,
// certificates are checked and redirects are not followed (a 3xx is answered as a status). The
// connection attempt has a time limit; the transfer has none while it moves, and ends once no
// byte has moved for `stall_timeout`. `cancelled` is polled at least about once a second.
struct BlobTransferOptions {
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
    CancelCheck cancelled;
};

// The transport's description of a transfer that was ended for moving no byte.
inline constexpr std::string_view kBlobTransferStalled = "the transfer stalled: no data moved";

// PUT of exactly `size` bytes read from `body`. The reply's status, whatever it is (its body is not
// read), or the transport's description of why none came.
std::expected<long, std::string> put_blob(const std::string& url, std::string_view token,
                                          attachments::ByteReader& body, std::uint64_t size,
                                          const BlobTransferOptions& options);

struct BlobGetReply {
    long status = 0;
    // Set when `sink` refused the body: the transfer stopped there.
    std::optional<std::string> sink_error;
};
// GET; the body goes to `sink` as it arrives, only when the status is from 200 to 299.
std::expected<BlobGetReply, std::string> get_blob(const std::string& url, std::string_view token,
                                                  attachments::ByteWriter& sink,
                                                  const BlobTransferOptions& options);

// ---- The client -----------------------------------------------------------------------

// The one transport of the sync engine: its two operations are the vault
// methods below.
class ApiClient : public sync::VaultSyncTransport {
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
    // Stops the client's requests, in flight or later, once `cancelled` answers true.
    void set_cancel_check(CancelCheck cancelled);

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

    // ---- Vault endpoints (bearer) ----
    // The stored container; an account that never uploaded gets its key
    // material with an empty ciphertext.
    std::expected<models::EncryptedVaultContainer, std::string> download_vault() override;
    std::expected<std::uint64_t, std::string> get_vault_revision();
    // Stored only when the container's server_revision is the service's current
    // revision; returns the new revision. A refusal reads "Sync conflict ...".
    std::expected<std::uint64_t, std::string> upload_vault_with_share_key(
        const models::EncryptedVaultContainer& container,
        const std::optional<std::string>& share_public_key) override;

    // ---- Master-password change endpoints (bearer) ----
    // Proves the current password with an SRP-6a exchange of its own and
    // checks the server's proof; the tokens stay as they are.
    std::expected<PasswordStepUpFinishResponse, std::string> password_step_up(std::string_view email,
                                                                              std::string_view password,
                                                                              std::string_view secret_key);
    std::expected<PasswordStepUpStartResponse, std::string> password_step_up_start(
        const PasswordStepUpStartRequest& request);
    std::expected<PasswordStepUpFinishResponse, std::string> password_step_up_finish(
        const PasswordStepUpFinishRequest& request);
    // Replaces the SRP credentials, the wrapped account key and the vault under
    // the revision rule; on success the client holds the new token pair. A
    // failure containing "result unknown" or "response unknown" may have taken effect.
    std::expected<UpdatePasswordResponse, std::string> update_password(const UpdatePasswordRequest& request);

    // ---- Devices and pairing (bearer, except the pairing status) ----
    std::expected<std::vector<DeviceInfo>, std::string> list_devices();
    std::expected<void, std::string> revoke_device(std::string_view device_id);
    // Refuses an offer without a pairing secret (kPairingSecretMissing).
    std::expected<PairingCreateResponse, std::string> create_pairing(std::string_view device_name);
    std::expected<void, std::string> approve_pairing(std::string_view pairing_id);
    // Sent without the bearer token; the tokens of the reply are the caller's
    // to keep, the client's own stay as they are.
    std::expected<PairingStatusResponse, std::string> pairing_status_with_secret(
        std::string_view pairing_id, std::string_view pairing_secret);

    // ---- Sharing (bearer) ----
    std::expected<void, std::string> register_share_key(std::string_view public_key);
    // None when the service has no key for the address (404).
    std::expected<std::optional<UserShareKey>, std::string> get_user_share_key(std::string_view email);
    std::expected<void, std::string> share_with_user(
        std::string_view recipient_email, std::string_view encrypted_payload, std::string_view wrapped_key,
        std::string_view wrapped_key_nonce, std::string_view ephemeral_pub,
        const models::SharePermissions& permissions, std::string_view item_type);
    std::expected<ShareInboxPage, std::string> get_share_inbox_page(std::optional<std::uint32_t> limit,
                                                                    std::optional<std::string_view> cursor);
    // Every page of 100, following "next_cursor", at most 1000 pages; any
    // failing page fails the whole read.
    std::expected<std::vector<models::InboxItem>, std::string> get_share_inbox();
    std::expected<void, std::string> claim_share_item(std::string_view share_id);
    std::expected<ShareLinkCreated, std::string> create_share_link(std::string_view encrypted_payload,
                                                                   std::uint32_t expires_in_days,
                                                                   std::uint32_t max_claims);
    // Elements that cannot be read are left out; counters above 32 bits saturate.
    std::expected<std::vector<models::ShareLinkMetadata>, std::string> list_share_links();
    std::expected<void, std::string> revoke_share_link(std::string_view link_id);

    // ---- Attachments (bearer) ----
    std::expected<AttachmentQuotaResponse, std::string> get_attachment_quota();
    std::expected<InitAttachmentUploadResponse, std::string> init_attachment_upload(
        std::uint64_t ciphertext_size_bytes);
    std::expected<void, std::string> confirm_attachment_upload(std::string_view attachment_id,
                                                               std::string_view storage_key,
                                                               std::uint64_t ciphertext_size_bytes);
    std::expected<InitAttachmentDownloadResponse, std::string> init_attachment_download(
        std::string_view attachment_id);
    std::expected<void, std::string> delete_attachment_object(std::string_view attachment_id);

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

namespace kelvo_core::json {
// The upload body writes "public_key" only when there is one.
template <>
struct Codec<api::SyncRequest> {
    static Res<void> read(Source& src, api::SyncRequest& out);
    static void write(std::string& out, const api::SyncRequest& v);
    static Value value(const api::SyncRequest& v);
};
}  // namespace kelvo_core::json
