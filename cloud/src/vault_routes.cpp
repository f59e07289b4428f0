// The vault (download, revision, upload under the revision rule) and the
// master-password change: an SRP-6a step-up against the current verifier that
// yields a short-lived one-use proof, then the update that replaces the SRP
// credentials, the wrapped account key and the vault together.

#include <algorithm>
#include <array>
#include <cstdio>

#include "context.hpp"
#include "exchange.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_cloud {

namespace api = kelvo_core::api;
namespace crypto = kelvo_core::crypto;
namespace json = kelvo_core::json;
namespace srp6a = kelvo_core::srp_auth::srp6a;

namespace {

constexpr std::int64_t kStepUpProofTtlSecs = 5 * 60;
constexpr std::size_t kMaxKeyFieldBytes = 4096;
constexpr std::size_t kMinV2SaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 1024;

const srp6a::Group& group() {
    return srp6a::rfc5054_2048_sha256();
}

std::string random_id() {
    std::array<std::uint8_t, 24> bytes{};
    crypto::random_bytes(bytes);
    return crypto::base64url_nopad_encode(bytes);
}

// A step-up proof lets its holder replace the password: it never sits in an unwiped buffer.
kelvo_core::secret::SecretString random_proof() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    std::string text = crypto::base64url_nopad_encode(bytes);
    kelvo_core::secret::SecretString out(text);
    kelvo_core::secret::wipe(bytes.data(), bytes.size());
    kelvo_core::secret::wipe(text.data(), text.size());
    return out;
}

void send_conflict(httplib::Response& res, std::uint64_t current_revision) {
    send_json(res, 409,
              nlohmann::json{
                  {"current_revision", current_revision},
                  {"message", "the vault has changed since the revision named; download, merge and retry"}});
}

// Nothing, or why the vault fields cannot be stored.
std::optional<std::string_view> vault_fields_refusal(const std::string& nonce, const std::string& ciphertext,
                                                     const std::string& wrapped_account_key,
                                                     const std::string& wrap_nonce) {
    if (nonce.empty() || ciphertext.empty()) return "nonce and ciphertext are required";
    if (wrapped_account_key.empty() || wrap_nonce.empty())
        return "wrapped_account_key and wrap_nonce are required";
    for (const std::string* field : {&nonce, &wrapped_account_key, &wrap_nonce}) {
        if (field->size() > kMaxKeyFieldBytes) return "key material too long";
    }
    return std::nullopt;
}

// The hash of the token that `require_bearer` accepted for the request.
std::string bearer_token_hash(const httplib::Request& req) {
    constexpr std::size_t kSchemeBytes = std::string_view("bearer ").size();
    const std::string header = req.get_header_value("Authorization");
    return token_hash(std::string_view(header).substr(std::min(kSchemeBytes, header.size())));
}

std::optional<AccountRow> bearer_account(State& state, const TokenOwner& owner, httplib::Response& res) {
    auto account = state.store->find_account_by_id(owner.account_id);
    if (!account) {
        send_error(res, 500, "storage failure");
        return std::nullopt;
    }
    if (!*account) {
        send_error(res, 401, "invalid token");
        return std::nullopt;
    }
    return std::move(*account);
}

// ---- Vault ------------------------------------------------------------------------------

void download(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto account = bearer_account(state, *owner, res);
    if (!account) return;
    auto vault = state.store->find_vault(account->id);
    if (!vault) return send_error(res, 500, "storage failure");

    // A vault never uploaded still comes with the account's key material, so
    // that a new device can open the account key.
    api::SyncResponse reply;
    reply.account_id = account->id;
    reply.muk_salt = account->muk_salt;
    reply.kdf_params = {account->kdf_m_cost, account->kdf_t_cost, account->kdf_p_cost};
    reply.wrapped_account_key = account->wrapped_account_key;
    reply.wrap_nonce = account->wrap_nonce;
    if (*vault) {
        reply.nonce = (*vault)->nonce;
        reply.ciphertext = (*vault)->ciphertext;
        reply.revision = (*vault)->revision;
    }
    send_json_text(res, 200, json::to_text(reply));
}

void revision(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto vault = state.store->find_vault(owner->account_id);
    if (!vault) return send_error(res, 500, "storage failure");
    send_json(res, 200, nlohmann::json{{"revision", *vault ? (*vault)->revision : 0}});
}

void upload(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<api::SyncRequest>(req, res, state.config.max_body_bytes);
    if (!request) return;
    if (auto refusal = vault_fields_refusal(request->nonce, request->ciphertext, request->wrapped_account_key,
                                            request->wrap_nonce)) {
        return send_error(res, 400, *refusal);
    }
    if (request->public_key && request->public_key->size() > kMaxKeyFieldBytes) {
        return send_error(res, 400, "public_key too long");
    }

    VaultWrite write{std::move(request->nonce), std::move(request->ciphertext),
                     std::move(request->wrapped_account_key), std::move(request->wrap_nonce),
                     std::move(request->public_key)};
    auto outcome = state.store->store_vault(owner->account_id, request->expected_revision, write);
    if (!outcome) return send_error(res, 500, "storage failure");
    if (!outcome->stored) return send_conflict(res, outcome->revision);
    // ---- Sharing: the stored vault's "public_key" is the account's published sharing key ----
    // A key that is no sharing key is not published; the vault is kept all the
    // same, and a failed publication is made good by the next upload.
    if (write.share_public_key && is_share_public_key(*write.share_public_key)) {
        if (auto published = publish_share_key(*state.store, owner->account_id, *write.share_public_key);
            !published) {
            std::fprintf(stderr, "kelvo-cloud: publishing the sharing key failed: %s\n",
                         published.error().c_str());
        }
    }
    send_json(res, 200, nlohmann::json{{"revision", outcome->revision}});
}

// ---- Master-password change ----------------------------------------------------------------

void step_up_start(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<api::PasswordStepUpStartRequest>(req, res);
    if (!request) return;
    auto client_public = crypto::base64_decode(request->client_public_a);
    if (!client_public || !srp6a::public_value_acceptable(group(), *client_public)) {
        return send_error(res, 400, "invalid client_public_a");
    }
    auto account = bearer_account(state, *owner, res);
    if (!account) return;
    auto salt = crypto::base64_decode(account->srp_salt);
    auto verifier = crypto::base64_decode(account->srp_verifier);
    if (!salt || !verifier) return send_error(res, 500, "stored SRP credentials are unreadable");

    PendingLogin pending;
    pending.server_secret = kelvo_core::secret::SecretBytes(32);
    crypto::random_bytes(pending.server_secret.span());
    auto server_public = srp6a::server_public(group(), pending.server_secret.span(), *verifier);
    if (!server_public) return send_error(res, 500, "SRP failure");
    pending.account_id = account->id;
    pending.identity = account->email_key;
    pending.salt = std::move(*salt);
    pending.verifier = std::move(*verifier);
    pending.srp_version = account->srp_version;
    pending.client_public = std::move(*client_public);
    pending.server_public = *server_public;
    pending.device_id = owner->device_id;
    const std::int64_t now = now_secs();
    pending.expires_at = now + state.config.login_session_ttl.count();

    const std::string session_id = random_id();
    state.step_ups.insert(session_id, std::move(pending), now, state.config.max_pending_logins,
                          state.config.max_pending_logins_per_account);
    api::PasswordStepUpStartResponse reply{session_id, crypto::base64_encode(*server_public),
                                           account->srp_salt, account->srp_version};
    send_json_text(res, 200, json::to_text(reply));
}

void step_up_finish(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<api::PasswordStepUpFinishRequest>(req, res);
    if (!request) return;
    auto pending = state.step_ups.take(request->session_id, now_secs());
    // An exchange belongs to the account that started it.
    if (!pending || pending->account_id != owner->account_id) {
        return send_error(res, 401, "unknown or expired step-up session");
    }

    auto m1 = crypto::base64_decode(request->client_proof_m1);
    const auto u = srp6a::scrambler_u(group(), pending->client_public, pending->server_public);
    auto premaster = srp6a::server_premaster(group(), pending->server_secret.span(), pending->client_public,
                                             pending->verifier, u);
    if (!premaster) return send_error(res, 500, "SRP failure");
    const auto key = srp6a::session_key(group(), premaster->span());
    const auto expected_m1 =
        srp6a::client_proof_m1(group(), pending->identity, pending->salt, pending->client_public,
                               pending->server_public, key.span());
    // Not 401: the bearer token is fine, and the client would take it for an expired session.
    if (!m1 || !srp6a::proofs_equal(*m1, expected_m1)) return send_error(res, 403, "invalid credentials");

    // Only the proof's hash is kept; the text goes to the client once.
    api::PasswordStepUpFinishResponse reply;
    reply.step_up_proof = random_proof();
    reply.expires_at = now_secs() + kStepUpProofTtlSecs;
    if (!state.store->insert_step_up_proof(token_hash(reply.step_up_proof.view()), owner->account_id,
                                           reply.expires_at)) {
        return send_error(res, 500, "storage failure");
    }
    reply.server_proof_m2 = crypto::base64_encode(
        srp6a::server_proof_m2(group(), pending->client_public, expected_m1, key.span()));
    send_json_text(res, 200, json::to_text(reply));
}

void update_password(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<api::UpdatePasswordRequest>(req, res, state.config.max_body_bytes);
    if (!request) return;

    if (request->srp_version != 1 && request->srp_version != 2) {
        return send_error(res, 400, "unsupported srp_version");
    }
    auto salt = crypto::base64_decode(request->srp_salt);
    if (!salt || salt->size() > kMaxSaltBytes ||
        (request->srp_version == 2 && salt->size() < kMinV2SaltBytes)) {
        return send_error(res, 400, "invalid srp_salt");
    }
    auto verifier = crypto::base64_decode(request->srp_verifier);
    if (!verifier || !srp6a::public_value_acceptable(group(), *verifier)) {
        return send_error(res, 400, "invalid srp_verifier");
    }
    if (auto refusal = vault_fields_refusal(request->nonce, request->ciphertext, request->wrapped_account_key,
                                            request->wrap_nonce)) {
        return send_error(res, 400, *refusal);
    }
    auto account = bearer_account(state, *owner, res);
    if (!account) return;

    PasswordChange change;
    change.step_up_proof_hash = token_hash(request->step_up_proof.view());
    change.kept_access_token_hash = bearer_token_hash(req);
    change.srp_salt = std::move(request->srp_salt);
    change.srp_verifier = std::move(request->srp_verifier);
    change.srp_version = request->srp_version;
    change.vault =
        VaultWrite{std::move(request->nonce), std::move(request->ciphertext),
                   std::move(request->wrapped_account_key), std::move(request->wrap_nonce), std::nullopt};
    auto outcome = state.store->change_password(account->id, request->expected_revision, change, now_secs());
    if (!outcome) return send_error(res, 500, "storage failure");
    // Not 401: the bearer token is fine, and a refresh would not help.
    if (!outcome->proof_accepted) return send_error(res, 403, "step-up proof is invalid or expired");
    if (!outcome->revision.stored) return send_conflict(res, outcome->revision.revision);
    // Exchanges begun against the old verifier would still yield tokens or proofs.
    state.logins.drop_account(account->id);
    state.step_ups.drop_account(account->id);

    auto tokens = issue_tokens(state, *account, owner->device_id);
    if (!tokens) return send_error(res, 500, "storage failure");
    api::UpdatePasswordResponse reply{outcome->revision.revision, std::move(tokens->access),
                                      std::move(tokens->refresh)};
    send_json_text(res, 200, json::to_text(reply));
}

}  // namespace

void register_vault_routes(State& state) {
    add_route(state, Verb::Get, "/api/vault", &download);
    add_route(state, Verb::Get, "/api/vault/revision", &revision);
    add_route(state, Verb::Put, "/api/vault", &upload);
    add_route(state, Verb::Post, "/api/auth/password/step-up/start", &step_up_start);
    add_route(state, Verb::Post, "/api/auth/password/step-up/finish", &step_up_finish);
    add_route(state, Verb::Put, "/api/auth/password", &update_password);
}

}  // namespace kelvo_cloud
