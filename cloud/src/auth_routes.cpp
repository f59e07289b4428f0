// Accounts and sign-in: registration, capabilities, the server side of the
// SRP-6a exchange (with the move of version-1 accounts to version 2), and
// token refresh. The service keeps only the SRP salt and verifier: nothing
// from which the password could be recovered.

#include <algorithm>
#include <array>

#include "context.hpp"
#include "exchange.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_cloud {

namespace api = kelvo_core::api;
namespace crypto = kelvo_core::crypto;
namespace srp6a = kelvo_core::srp_auth::srp6a;

namespace {

// Versions accepted for new accounts; version 1 stays accepted so that
// accounts of older clients (and their upgrade at sign-in) can be exercised.
constexpr std::array<std::uint32_t, 2> kSrpVersions = {2, 1};
constexpr std::size_t kMinV2SaltBytes = 8;
constexpr std::size_t kMaxSaltBytes = 1024;
constexpr std::size_t kMaxEmailBytes = 320;
constexpr std::size_t kMaxFieldBytes = 4096;
constexpr std::string_view kInvalidCredentials = "invalid credentials";

const srp6a::Group& group() {
    return srp6a::rfc5054_2048_sha256();
}

bool known_version(std::uint32_t version) {
    return std::ranges::find(kSrpVersions, version) != kSrpVersions.end();
}

bool has_control_chars(std::string_view text) {
    return std::ranges::any_of(text,
                               [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A salt usable for the version: valid Base64 of a sensible length.
std::optional<std::vector<std::uint8_t>> usable_salt(std::string_view b64, std::uint32_t version) {
    auto salt = crypto::base64_decode(b64);
    if (!salt || salt->size() > kMaxSaltBytes) return std::nullopt;
    if (version == 2 && salt->size() < kMinV2SaltBytes) return std::nullopt;
    return std::move(*salt);
}

// A verifier that is a group element: valid Base64, at most as wide as N, not 0 mod N.
std::optional<std::vector<std::uint8_t>> usable_verifier(std::string_view b64) {
    auto v = crypto::base64_decode(b64);
    if (!v || !srp6a::public_value_acceptable(group(), *v)) return std::nullopt;
    return std::move(*v);
}

std::string random_id() {
    std::array<std::uint8_t, 24> bytes{};
    crypto::random_bytes(bytes);
    return crypto::base64url_nopad_encode(bytes);
}

// Provisioned once a vault has been stored for the account.
bool vault_provisioned(State& state, const AccountRow& account) {
    auto vault = state.store->find_vault(account.id);
    return vault && vault->has_value();
}

void capabilities(State&, const httplib::Request&, httplib::Response& res) {
    api::SrpCapabilitiesResponse reply{{kSrpVersions.begin(), kSrpVersions.end()}};
    send_json_text(res, 200, kelvo_core::json::to_text(reply));
}

void register_account(State& state, const httplib::Request& req, httplib::Response& res) {
    auto request = read_body<api::RegisterRequest>(req, res);
    if (!request) return;

    const std::string email_key = kelvo_core::srp_auth::srp_identity(request->email);
    if (email_key.empty() || request->email.size() > kMaxEmailBytes || has_control_chars(email_key)) {
        return send_error(res, 400, "invalid email");
    }
    if (request->account_id.empty() || request->account_id.size() > 128 ||
        has_control_chars(request->account_id)) {
        return send_error(res, 400, "invalid account_id");
    }
    if (!known_version(request->srp_version)) return send_error(res, 400, "unsupported srp_version");
    if (!usable_salt(request->srp_salt, request->srp_version))
        return send_error(res, 400, "invalid srp_salt");
    if (!usable_verifier(request->srp_verifier)) return send_error(res, 400, "invalid srp_verifier");
    for (const std::string* field :
         {&request->muk_salt, &request->wrapped_account_key, &request->wrap_nonce}) {
        if (field->size() > kMaxFieldBytes) return send_error(res, 400, "key material too long");
    }
    // Costs every client would refuse to derive with would lock the account out for good.
    if (auto problem = crypto::kdf_params_problem(request->kdf_params)) {
        return send_error(res, 400, "invalid kdf_params: " + std::string(*problem));
    }

    AccountRow row;
    row.id = request->account_id;
    row.email = request->email;
    row.email_key = email_key;
    row.muk_salt = request->muk_salt;
    row.kdf_m_cost = request->kdf_params.m_cost;
    row.kdf_t_cost = request->kdf_params.t_cost;
    row.kdf_p_cost = request->kdf_params.p_cost;
    row.wrapped_account_key = request->wrapped_account_key;
    row.wrap_nonce = request->wrap_nonce;
    row.srp_salt = request->srp_salt;
    row.srp_verifier = request->srp_verifier;
    row.srp_version = request->srp_version;
    row.created_at = now_secs();

    if (auto inserted = state.store->insert_account(row); !inserted) {
        if (inserted.error().kind != DbError::Kind::Constraint)
            return send_error(res, 500, "storage failure");
        auto by_email = state.store->find_account_by_email_key(email_key);
        if (by_email && *by_email) {
            return send_error(res, 409, "An account with this email " + std::string(api::kAlreadyExists));
        }
        return send_error(res, 409, "account id is taken");
    }
    send_json(res, 200, nlohmann::json{{"account_id", row.id}});
}

void login_start(State& state, const httplib::Request& req, httplib::Response& res) {
    auto request = read_body<api::LoginStartRequest>(req, res);
    if (!request) return;

    auto client_public = crypto::base64_decode(request->client_public_a);
    if (!client_public || !srp6a::public_value_acceptable(group(), *client_public)) {
        return send_error(res, 400, "invalid client_public_a");
    }
    const std::string identity = kelvo_core::srp_auth::srp_identity(request->email);
    auto account = state.store->find_account_by_email_key(identity);
    if (!account) return send_error(res, 500, "storage failure");
    if (!*account) return send_error(res, 401, kInvalidCredentials);
    const AccountRow& row = **account;

    // A client that names its versions must be able to use the account's.
    if (request->client_srp_versions && std::ranges::find(*request->client_srp_versions, row.srp_version) ==
                                            request->client_srp_versions->end()) {
        return send_error(res, 400, "client does not support SRP version " + std::to_string(row.srp_version));
    }
    auto salt = crypto::base64_decode(row.srp_salt);
    auto verifier = crypto::base64_decode(row.srp_verifier);
    if (!salt || !verifier) return send_error(res, 500, "stored SRP credentials are unreadable");

    PendingLogin login;
    login.server_secret = kelvo_core::secret::SecretBytes(32);
    crypto::random_bytes(login.server_secret.span());
    auto server_public = srp6a::server_public(group(), login.server_secret.span(), *verifier);
    if (!server_public) return send_error(res, 500, "SRP failure");

    login.account_id = row.id;
    login.identity = identity;
    login.salt = std::move(*salt);
    login.verifier = std::move(*verifier);
    login.srp_version = row.srp_version;
    login.client_public = std::move(*client_public);
    login.server_public = *server_public;
    login.device_id = request->device_id;
    login.device_name = request->device_name;
    const std::int64_t now = now_secs();
    login.expires_at = now + state.config.login_session_ttl.count();

    const std::string session_id = random_id();
    state.logins.insert(session_id, std::move(login), now, state.config.max_pending_logins,
                        state.config.max_pending_logins_per_account);

    api::LoginStartResponse reply;
    reply.session_id = session_id;
    reply.server_public_b = crypto::base64_encode(*server_public);
    reply.srp_salt = row.srp_salt;
    reply.account_id = row.id;
    reply.muk_salt = row.muk_salt;
    reply.kdf_params = {row.kdf_m_cost, row.kdf_t_cost, row.kdf_p_cost};
    reply.wrapped_account_key = row.wrapped_account_key;
    reply.wrap_nonce = row.wrap_nonce;
    reply.srp_version = row.srp_version;
    send_json_text(res, 200, kelvo_core::json::to_text(reply));
}

void login_finish(State& state, const httplib::Request& req, httplib::Response& res) {
    auto request = read_body<api::LoginFinishRequest>(req, res);
    if (!request) return;

    auto login = state.logins.take(request->session_id, now_secs());
    if (!login) return send_error(res, 401, "unknown or expired login session");

    auto m1 = crypto::base64_decode(request->client_proof_m1);
    const auto u = srp6a::scrambler_u(group(), login->client_public, login->server_public);
    auto premaster = srp6a::server_premaster(group(), login->server_secret.span(), login->client_public,
                                             login->verifier, u);
    if (!premaster) return send_error(res, 500, "SRP failure");
    const auto key = srp6a::session_key(group(), premaster->span());
    const auto expected_m1 = srp6a::client_proof_m1(group(), login->identity, login->salt,
                                                    login->client_public, login->server_public, key.span());
    if (!m1 || !srp6a::proofs_equal(*m1, expected_m1)) return send_error(res, 401, kInvalidCredentials);

    auto account = state.store->find_account_by_id(login->account_id);
    if (!account) return send_error(res, 500, "storage failure");
    if (!*account) return send_error(res, 401, kInvalidCredentials);
    AccountRow row = std::move(**account);

    if (request->srp_upgrade) {
        const api::SrpUpgradeRequest& upgrade = *request->srp_upgrade;
        // Only a version-1 account moves; a later change of the verifier is a
        // password change, which has its own guarded flow.
        if (login->srp_version != 1)
            return send_error(res, 400, "SRP upgrade is only accepted for version 1");
        if (upgrade.srp_version != 2) return send_error(res, 400, "unsupported srp_upgrade version");
        if (!usable_salt(upgrade.srp_salt, 2)) return send_error(res, 400, "invalid srp_upgrade salt");
        if (!usable_verifier(upgrade.srp_verifier))
            return send_error(res, 400, "invalid srp_upgrade verifier");
        auto updated = state.store->upgrade_srp(row.id, 1, upgrade.srp_salt, upgrade.srp_verifier, 2);
        if (!updated) return send_error(res, 500, "storage failure");
        // Another sign-in may have upgraded meanwhile; either way the account is at 2 now.
        row.srp_version = 2;
    }

    // ---- Devices: the signed-in device is one of the account's from now on ----
    if (!record_device_sign_in(*state.store, row.id, login->device_id, login->device_name)) {
        return send_error(res, 500, "storage failure");
    }
    auto tokens = issue_tokens(state, row, login->device_id);
    if (!tokens) return send_error(res, 500, "storage failure");

    api::LoginFinishResponse reply;
    reply.token = std::move(tokens->access);
    reply.refresh_token = std::move(tokens->refresh);
    reply.server_proof_m2 =
        crypto::base64_encode(srp6a::server_proof_m2(group(), login->client_public, expected_m1, key.span()));
    reply.vault_provisioned = vault_provisioned(state, row);
    reply.srp_version = row.srp_version;
    send_json_text(res, 200, kelvo_core::json::to_text(reply));
}

void refresh(State& state, const httplib::Request& req, httplib::Response& res) {
    auto request = read_body<api::RefreshRequest>(req, res);
    if (!request) return;
    auto owner = state.store->take_refresh_token(token_hash(request->refresh_token.view()), now_secs());
    if (!owner) return send_error(res, 500, "storage failure");
    if (!*owner) return send_error(res, 401, "invalid refresh token");
    auto account = state.store->find_account_by_id((*owner)->account_id);
    if (!account) return send_error(res, 500, "storage failure");
    if (!*account) return send_error(res, 401, "invalid refresh token");
    auto tokens = issue_tokens(state, **account, (*owner)->device_id);
    if (!tokens) return send_error(res, 500, "storage failure");
    api::RefreshResponse reply{std::move(tokens->access), std::move(tokens->refresh)};
    send_json_text(res, 200, kelvo_core::json::to_text(reply));
}

}  // namespace

void register_auth_routes(State& state) {
    add_route(state, Verb::Get, "/api/auth/capabilities", &capabilities);
    add_route(state, Verb::Post, "/api/auth/register", &register_account);
    add_route(state, Verb::Post, "/api/auth/login/start", &login_start);
    add_route(state, Verb::Post, "/api/auth/login/finish", &login_finish);
    add_route(state, Verb::Post, "/api/auth/refresh", &refresh);
}

}  // namespace kelvo_cloud
