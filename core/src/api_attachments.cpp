// Attachment blobs on the cloud service: storage figures, upload reservation
// and confirmation, download grants and deletion. The blobs themselves travel
// to and from the URLs these replies name, not through this client.

#include <nlohmann/json.hpp>

#include "api_internal.hpp"
#include "kelvo_core/api.hpp"

namespace kelvo_core::api {

// ---- Records ---------------------------------------------------------------------------

const json::RecordSpec& json_spec(const AttachmentQuotaResponse*) {
    using R = AttachmentQuotaResponse;
    static const json::RecordSpec spec = json::record<R>("AttachmentQuotaResponse",
                                                         {
                                                             json::required<&R::used_bytes>("used_bytes"),
                                                             json::required<&R::limit_bytes>("limit_bytes"),
                                                             json::required<&R::can_upload>("can_upload"),
                                                         },
                                                         true);
    return spec;
}

const json::RecordSpec& json_spec(const InitAttachmentUploadResponse*) {
    using R = InitAttachmentUploadResponse;
    static const json::RecordSpec spec =
        json::record<R>("InitAttachmentUploadResponse",
                        {
                            json::required<&R::attachment_id>("attachment_id"),
                            json::required<&R::storage_key>("storage_key"),
                            json::required<&R::upload_url>("upload_url"),
                            json::defaulted<&R::upload_token>("upload_token"),
                            json::required<&R::upload_expires_at>("upload_expires_at"),
                        },
                        true);
    return spec;
}

const json::RecordSpec& json_spec(const InitAttachmentDownloadResponse*) {
    using R = InitAttachmentDownloadResponse;
    static const json::RecordSpec spec =
        json::record<R>("InitAttachmentDownloadResponse",
                        {
                            json::required<&R::download_url>("download_url"),
                            json::defaulted<&R::download_token>("download_token"),
                            json::required<&R::download_expires_at>("download_expires_at"),
                            json::required<&R::ciphertext_size_bytes>("ciphertext_size_bytes"),
                        },
                        true);
    return spec;
}

// ---- Endpoints -------------------------------------------------------------------------

namespace {

using detail::is_success;

template <class T>
std::expected<T, std::string> read_reply(const HttpReply& reply, std::string_view parse_prefix) {
    auto parsed = json::from_text<T>(reply.body.view());
    if (!parsed) return std::unexpected(std::string(parse_prefix) + parsed.error());
    return std::move(*parsed);
}

}  // namespace

std::expected<AttachmentQuotaResponse, std::string> ApiClient::get_attachment_quota() {
    auto reply = send(HttpMethod::Get, "/api/attachments/quota", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Attachment quota", reply->status));
    return read_reply<AttachmentQuotaResponse>(*reply, "Failed to parse quota response: ");
}

std::expected<InitAttachmentUploadResponse, std::string> ApiClient::init_attachment_upload(
    std::uint64_t ciphertext_size_bytes) {
    const std::string body = json::dump(nlohmann::json{{"ciphertext_size_bytes", ciphertext_size_bytes}});
    auto reply = send(HttpMethod::Post, "/api/attachments/upload/init", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Init attachment upload", reply->status, reply->body.view()));
    }
    return read_reply<InitAttachmentUploadResponse>(*reply, "Failed to parse init upload response: ");
}

std::expected<void, std::string> ApiClient::confirm_attachment_upload(std::string_view attachment_id,
                                                                      std::string_view storage_key,
                                                                      std::uint64_t ciphertext_size_bytes) {
    const std::string body = json::dump(nlohmann::json{
        {"attachment_id", std::string(attachment_id)},
        {"ciphertext_size_bytes", ciphertext_size_bytes},
        {"storage_key", std::string(storage_key)},
    });
    auto reply = send(HttpMethod::Post, "/api/attachments/upload/confirm", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Confirm attachment upload", reply->status, reply->body.view()));
    }
    return {};
}

std::expected<InitAttachmentDownloadResponse, std::string> ApiClient::init_attachment_download(
    std::string_view attachment_id) {
    const std::string body = json::dump(nlohmann::json{{"attachment_id", std::string(attachment_id)}});
    auto reply = send(HttpMethod::Post, "/api/attachments/download/init", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Init attachment download", reply->status, reply->body.view()));
    }
    return read_reply<InitAttachmentDownloadResponse>(*reply, "Failed to parse init download response: ");
}

std::expected<void, std::string> ApiClient::delete_attachment_object(std::string_view attachment_id) {
    const std::string body = json::dump(nlohmann::json{{"attachment_id", std::string(attachment_id)}});
    auto reply = send(HttpMethod::Post, "/api/attachments/delete", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Delete attachment", reply->status, reply->body.view()));
    }
    return {};
}

}  // namespace kelvo_core::api
