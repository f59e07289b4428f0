// The vault endpoints of the cloud client (download, revision, upload under
// the revision check) and the master-password change endpoints (step-up and
// password update), with their records.

#include <utility>

#include "api_internal.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_core::api {

namespace {

using detail::body_of;
using detail::default_srp_version;
using detail::is_success;
using detail::read_reply;

// The revision a 409 reply names; without a readable conflict record, the one
// the request expected.
std::string conflict_error(const HttpReply& reply, std::uint64_t expected_revision) {
    // Only a body that reads as a complete conflict record supplies the revision. If the request
    // expected 7 and the record says current_revision 9, the error names 9; if the body is empty
    // or some other text, it names 7.
    auto conflict = json::from_text<VaultConflictResponse>(reply.body.view());
    return sync_conflict_text(conflict ? conflict->current_revision : expected_revision);
}

// The upload body without "public_key": the key is spliced in only when present.
const json::RecordSpec& sync_request_base_spec() {
    using R = SyncRequest;
    // Each spec function in these records keeps its table in a function-local static, so it is
    // built once, on the first call, and the returned reference stays valid for later calls.
    static const json::RecordSpec spec =
        json::record<R>("SyncRequest",
                        {
                            json::required<&R::nonce>("nonce"),
                            json::required<&R::ciphertext>("ciphertext"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::required<&R::expected_revision>("expected_revision"),
                        },
                        false);
    return spec;
}

// Reading needs its own table because public_key may be absent from the text, which the optional
// entry allows. The five required entries must stay in step with the base table, or a request
// written by this client could no longer be read back.
const json::RecordSpec& sync_request_read_spec() {
    using R = SyncRequest;
    static const json::RecordSpec spec =
        json::record<R>("SyncRequest",
                        {
                            json::required<&R::nonce>("nonce"),
                            json::required<&R::ciphertext>("ciphertext"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::required<&R::expected_revision>("expected_revision"),
                            json::optional<&R::public_key>("public_key"),
                        },
                        false);
    return spec;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

std::string sync_conflict_text(std::uint64_t revision) {
    // The revision sits in the middle of the sentence: for 9 the text is the conflict constant
    // followed by " at revision 9: download, merge, and retry". Both the upload and the password
    // update report a 409 through this wording.
    return std::string(kSyncConflict) + " at revision " + std::to_string(revision) +
           ": download, merge, and retry";
}

// The pointer parameter has no name and is never read; its type alone selects the overload for a
// record. Here revision is the one field a reply may leave out, while a reply lacking another
// field fails to parse and download_vault returns the error.
const json::RecordSpec& json_spec(const SyncResponse*) {
    using R = SyncResponse;
    static const json::RecordSpec spec =
        json::record<R>("SyncResponse",
                        {
                            json::required<&R::account_id>("account_id"),
                            json::required<&R::muk_salt>("muk_salt"),
                            json::required<&R::nonce>("nonce"),
                            json::required<&R::ciphertext>("ciphertext"),
                            json::required<&R::kdf_params>("kdf_params"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::defaulted<&R::revision>("revision"),
                        },
                        false);
    return spec;
}

// Callable only on an rvalue, because the strings are moved out and the record must not be used
// for its contents afterwards. download_vault therefore calls it on std::move of the parsed reply.
models::EncryptedVaultContainer SyncResponse::into_container() && {
    models::EncryptedVaultContainer c;
    c.account_id = std::move(account_id);
    c.muk_salt = std::move(muk_salt);
    c.wrapped_account_key = std::move(wrapped_account_key);
    c.wrap_nonce = std::move(wrap_nonce);
    c.nonce = std::move(nonce);
    c.kdf_params = kdf_params;
    c.ciphertext = std::move(ciphertext);
    // This number closes the loop of the revision check: from_container later sends it back as
    // expected_revision, so an upload states which server revision it was based on.
    c.server_revision = revision;
    return c;
}

// Copies from the container, which stays usable if the upload fails and must be tried again. The
// account id, salt and KDF parameters are not part of the request.
SyncRequest SyncRequest::from_container(const models::EncryptedVaultContainer& container,
                                        const std::optional<std::string>& share_public_key) {
    // The values are matched by position, not by name. Several neighbours are of similar kind, so
    // reordering them here or in the record could compile and still send a value under the wrong
    // key.
    return SyncRequest{container.nonce,      container.ciphertext,      container.wrapped_account_key,
                       container.wrap_nonce, container.server_revision, share_public_key};
}

// Both fields are required, so a 409 body that has current_revision but no message does not count
// as a readable record, and conflict_error falls back to the expected revision.
const json::RecordSpec& json_spec(const VaultConflictResponse*) {
    using R = VaultConflictResponse;
    static const json::RecordSpec spec =
        json::record<R>("VaultConflictResponse",
                        {
                            json::required<&R::current_revision>("current_revision"),
                            json::required<&R::message>("message"),
                        },
                        false);
    return spec;
}

// Gives no value, and no error text, when the reply has no usable revision; the callers choose
// their own message. {"revision": 12} gives 12, while {"revision": "12"}, {} and [12] give
// nothing.
std::optional<std::uint64_t> revision_of(const json::Value& reply) {
    // The object check comes first because a key lookup only makes sense on an object; valid JSON
    // can also be an array, a number or null.
    if (!reply.is_object()) return std::nullopt;
    auto it = reply.find("revision");
    // The reader keeps every non-negative integer that fits 64 bits as unsigned;
    // fractions, exponents, "-0" and negatives are other number kinds.
    if (it == reply.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

const json::RecordSpec& json_spec(const PasswordStepUpStartRequest*) {
    using R = PasswordStepUpStartRequest;
    static const json::RecordSpec spec = json::record<R>(
        "PasswordStepUpStartRequest", {json::required<&R::client_public_a>("client_public_a")}, false);
    return spec;
}

// A start reply may omit srp_version, in which case default_srp_version supplies it.
// password_step_up passes the result on to the proof, so that default decides how the proof is
// computed for such a server.
const json::RecordSpec& json_spec(const PasswordStepUpStartResponse*) {
    using R = PasswordStepUpStartResponse;
    static const json::RecordSpec spec =
        json::record<R>("PasswordStepUpStartResponse",
                        {
                            json::required<&R::session_id>("session_id"),
                            json::required<&R::server_public_b>("server_public_b"),
                            json::required<&R::srp_salt>("srp_salt"),
                            json::defaulted<&R::srp_version, &default_srp_version>("srp_version"),
                        },
                        false);
    return spec;
}

// The session id is the one from the start reply and ties the two calls together; the proof is
// sent as base64 text.
const json::RecordSpec& json_spec(const PasswordStepUpFinishRequest*) {
    using R = PasswordStepUpFinishRequest;
    static const json::RecordSpec spec =
        json::record<R>("PasswordStepUpFinishRequest",
                        {
                            json::required<&R::session_id>("session_id"),
                            json::required<&R::client_proof_m1>("client_proof_m1"),
                        },
                        false);
    return spec;
}

// The server's own proof is required here, so a finish reply without it already fails as a parse
// error and never reaches the check in password_step_up. That method does not look at expires_at
// and simply hands it to the caller.
const json::RecordSpec& json_spec(const PasswordStepUpFinishResponse*) {
    using R = PasswordStepUpFinishResponse;
    static const json::RecordSpec spec =
        json::record<R>("PasswordStepUpFinishResponse",
                        {
                            json::required<&R::step_up_proof>("step_up_proof"),
                            json::required<&R::expires_at>("expires_at"),
                            json::required<&R::server_proof_m2>("server_proof_m2"),
                        },
                        false);
    return spec;
}

// One request replaces the verifier and the re-encrypted vault together, and expected_revision
// puts it under the same conflict check as an upload. The step_up_proof comes from the finish
// reply of the step-up.
const json::RecordSpec& json_spec(const UpdatePasswordRequest*) {
    using R = UpdatePasswordRequest;
    static const json::RecordSpec spec =
        json::record<R>("UpdatePasswordRequest",
                        {
                            json::required<&R::step_up_proof>("step_up_proof"),
                            json::required<&R::srp_salt>("srp_salt"),
                            json::required<&R::srp_verifier>("srp_verifier"),
                            json::required<&R::srp_version>("srp_version"),
                            json::required<&R::nonce>("nonce"),
                            json::required<&R::ciphertext>("ciphertext"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::required<&R::expected_revision>("expected_revision"),
                        },
                        false);
    return spec;
}

// The new revision is required here, unlike in SyncResponse. Without both tokens the reply does
// not parse, so update_password never stores only one of them.
const json::RecordSpec& json_spec(const UpdatePasswordResponse*) {
    using R = UpdatePasswordResponse;
    static const json::RecordSpec spec =
        json::record<R>("UpdatePasswordResponse",
                        {
                            json::required<&R::revision>("revision"),
                            json::required<&R::access_token>("access_token"),
                            json::required<&R::refresh_token>("refresh_token"),
                        },
                        false);
    return spec;
}

// ---- Vault endpoints ---------------------------------------------------------------------

std::expected<models::EncryptedVaultContainer, std::string> ApiClient::download_vault() {
    auto reply = send(HttpMethod::Get, "/api/vault", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected("Failed to download vault (" + status_text(reply->status) + ")");
    }
    auto parsed = read_reply<SyncResponse>(*reply, "Failed to parse sync response: ");
    if (!parsed) return std::unexpected(parsed.error());
    return std::move(*parsed).into_container();
}

// Asks for the revision alone, without fetching the vault. The body is parsed as a general JSON
// value and not as a record, so extra or missing fields matter only where revision itself is
// concerned.
std::expected<std::uint64_t, std::string> ApiClient::get_vault_revision() {
    auto reply = send(HttpMethod::Get, "/api/vault/revision", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected("Failed to get revision (" + status_text(reply->status) + ")");
    }
    auto value = json::parse(reply->body.view());
    if (!value) return std::unexpected(value.error());
    auto revision = revision_of(*value);
    if (!revision) return std::unexpected(std::string(kMissingRevision));
    return *revision;
}

// Sends the container with the revision it was last known to have and returns the revision the
// server reports after storing it. The container is const and keeps its old server_revision, so
// the caller must adopt the returned number, or its next upload would still name the old one.
std::expected<std::uint64_t, std::string> ApiClient::upload_vault_with_share_key(
    const models::EncryptedVaultContainer& container, const std::optional<std::string>& share_public_key) {
    const SyncRequest request = SyncRequest::from_container(container, share_public_key);
    const std::string body = json::to_text(request);
    auto reply = send(HttpMethod::Put, "/api/vault", true, body);
    if (!reply) return std::unexpected(reply.error());
    // Tested before the general status check, which would otherwise turn a 409 into the plain
    // upload failure and lose the revision to merge with.
    if (reply->status == 409) return std::unexpected(conflict_error(*reply, request.expected_revision));
    if (!is_success(reply->status)) {
        return std::unexpected("Failed to upload vault (" + status_text(reply->status) + ")");
    }
    auto value = json::parse(reply->body.view());
    if (!value) return std::unexpected("Failed to parse upload response: " + value.error());
    auto revision = revision_of(*value);
    // The vault may well be stored; the caller just learns no revision.
    if (!revision) return std::unexpected(std::string(kUploadRevisionMissing));
    return *revision;
}

// ---- Master-password change endpoints ------------------------------------------------------

std::expected<PasswordStepUpStartResponse, std::string> ApiClient::password_step_up_start(
    const PasswordStepUpStartRequest& request) {
    const std::string body = json::to_text(request);
    auto reply = send(HttpMethod::Post, "/api/auth/password/step-up/start", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Password step-up start", reply->status, reply->body.view()));
    }
    return read_reply<PasswordStepUpStartResponse>(*reply,
                                                   "Failed to parse password step-up start response: ");
}

// Second half of the step-up. It returns the reply unverified: the server proof in it is checked
// by password_step_up, so code that calls this method directly has to do that check itself.
std::expected<PasswordStepUpFinishResponse, std::string> ApiClient::password_step_up_finish(
    const PasswordStepUpFinishRequest& request) {
    const std::string body = json::to_text(request);
    auto reply = send(HttpMethod::Post, "/api/auth/password/step-up/finish", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Password step-up finish", reply->status, reply->body.view()));
    }
    return read_reply<PasswordStepUpFinishResponse>(*reply,
                                                    "Failed to parse password step-up finish response: ");
}

// Runs the whole step-up: create the client's key pair, send the public part, compute the proof
// from the server's reply, send it, then check the server's proof. Each step needs the result of
// the one before, and the first failure ends the exchange with that step's error.
std::expected<PasswordStepUpFinishResponse, std::string> ApiClient::password_step_up(
    std::string_view email, std::string_view password, std::string_view secret_key) {
    auto exchange = srp_auth::client_login_start(email, password, secret_key);
    if (!exchange) return std::unexpected(exchange.error());
    // Bound by reference, so the clear below acts on the secret held in the exchange itself and
    // not on a copy.
    auto& [a_pub, client_secret] = *exchange;

    auto start = password_step_up_start(PasswordStepUpStartRequest{a_pub});
    if (!start) return std::unexpected(start.error());

    // Proven under whatever version the current verifier has; the new verifier
    // travels with the update, so nothing is upgraded here.
    auto proof = srp_auth::client_prepare_finish_versioned(email, password, secret_key, client_secret.view(),
                                                           start->server_public_b, start->srp_salt,
                                                           start->srp_version);
    // The secret is of no use once the proof exists. Clearing it before looking at the result
    // covers the failing path as well as the good one, and it is gone before the next network
    // call.
    client_secret.clear();
    if (!proof) return std::unexpected(proof.error());

    auto finish = password_step_up_finish(
        PasswordStepUpFinishRequest{start->session_id, crypto::base64_encode(proof->client_proof_m1)});
    if (!finish) return std::unexpected(finish.error());
    // A server that cannot prove it knows the verifier gets no password update.
    if (auto checked = proof->verify_server_m2_b64(finish->server_proof_m2); !checked) {
        return std::unexpected(checked.error());
    }
    return finish;
}

// Sends the new verifier and vault, then switches this client to the tokens in the reply. On each
// error path the stored tokens stay as they were.
std::expected<UpdatePasswordResponse, std::string> ApiClient::update_password(
    const UpdatePasswordRequest& request) {
    // The body carries the step-up proof and the new verifier, so it is built in a secret string,
    // unlike the plain strings used for the other requests here.
    const secret::SecretString body = body_of(request);
    auto reply =
        send(HttpMethod::Put, "/api/auth/password", true, body.view(), kPasswordUpdateNetworkErrorPrefix);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status == 409) return std::unexpected(conflict_error(*reply, request.expected_revision));
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Password update", reply->status, reply->body.view()));
    }
    auto parsed = read_reply<UpdatePasswordResponse>(*reply, kPasswordUpdateParsePrefix);
    if (!parsed) return std::unexpected(parsed.error());
    // Both tokens are replaced only after the whole reply has parsed. They are copied, not moved,
    // because the same record is returned to the caller below.
    token_ = parsed->access_token;
    refresh_token_ = parsed->refresh_token;
    return parsed;
}

}  // namespace kelvo_core::api

namespace kelvo_core::json {

// Reading goes through the table that knows public_key; writing uses the base table and adds the
// key by hand.
Res<void> Codec<api::SyncRequest>::read(Source& src, api::SyncRequest& out) {
    return read_record(src, &out, api::sync_request_read_spec());
}

// Appends to whatever out already holds. With a key, {"nonce":"..","expected_revision":7} loses
// its closing brace and continues as ,"public_key":"..."}. The leading comma is right only because
// the base table always writes at least one field.
void Codec<api::SyncRequest>::write(std::string& out, const api::SyncRequest& v) {
    const std::size_t start = out.size();
    write_record(out, &v, api::sync_request_base_spec());
    if (!v.public_key) return;
    // Reopen the object written above and add the key before its brace.
    if (out.size() > start && out.back() == '}') out.pop_back();
    out += ",\"public_key\":";
    write_string(out, *v.public_key);
    out.push_back('}');
}

// Builds the same content as write, but as a JSON value. An absent key is left out and not set to
// null, so both forms agree on which fields exist.
Value Codec<api::SyncRequest>::value(const api::SyncRequest& v) {
    Value value = record_value(&v, api::sync_request_base_spec());
    if (v.public_key) value["public_key"] = *v.public_key;
    return value;
}

}  // namespace kelvo_core::json
