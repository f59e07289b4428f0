// The devices of an account and the pairing of a further device.
//
// A signed-in device offers a pairing and approves it; the new device, which
// holds only the pairing id and its secret, polls the status and, once it is
// approved, receives its own tokens exactly once. The service keeps only a
// hash of the pairing secret, and a status request with a wrong secret is
// answered as if the pairing did not exist.

#include "exchange.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_cloud {

namespace api = kelvo_core::api;
namespace json = kelvo_core::json;
using kelvo_core::secret::SecretString;

namespace {

// Seconds, added to `now_secs()` when the pairing is created. A pairing made at 1000 expires at
// 1600: 1599 is still in time, 1600 is not, since both checks use `expires_at <= now`.
constexpr std::int64_t kPairingTtlSecs = 10 * 60;
// Counted in bytes, not characters: 256 bytes hold 128 two-byte UTF-8 letters.
constexpr std::size_t kMaxDeviceNameBytes = 256;
// Random bytes before encoding; as unpadded Base64url they become 43 characters.
constexpr std::size_t kPairingSecretBytes = 32;

// The first three are the values of the `status` column and go pending, approved, completed.
// `kExpired` is never written to a row: it is worked out from `expires_at` when asked. Changing
// one of the stored texts would strand the rows that already hold it.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kApproved = "approved";
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kExpired = "expired";

struct DeviceIdRequest {
    std::string device_id;
};
// The unnamed pointer only selects the overload by type. The spec is built on the first call and
// shared afterwards, so the returned reference stays valid.
const json::RecordSpec& json_spec(const DeviceIdRequest*) {
    static const json::RecordSpec spec = json::record<DeviceIdRequest>(
        "DeviceIdRequest", {json::required<&DeviceIdRequest::device_id>("device_id")}, false);
    return spec;
}

struct PairingCreateRequest {
    std::string device_name;
};
const json::RecordSpec& json_spec(const PairingCreateRequest*) {
    static const json::RecordSpec spec = json::record<PairingCreateRequest>(
        "PairingCreateRequest", {json::required<&PairingCreateRequest::device_name>("device_name")}, false);
    return spec;
}

struct PairingStatusRequest {
    std::string pairing_id;
    // Read only to be hashed; the lookup compares hashes, never the secret itself.
    SecretString pairing_secret;
};
const json::RecordSpec& json_spec(const PairingStatusRequest*) {
    using R = PairingStatusRequest;
    static const json::RecordSpec spec =
        json::record<R>("PairingStatusRequest",
                        {
                            json::required<&R::pairing_id>("pairing_id"),
                            json::required<&R::pairing_secret>("pairing_secret"),
                        },
                        false);
    return spec;
}

// Text time for the `devices` columns. Pairings keep integer seconds instead, because their expiry
// is compared as a number.
std::string now_rfc3339() {
    return kelvo_core::time::format_rfc3339({now_secs(), 0});
}

// Returns void so that a handler can answer and leave in one `return`. The database's own message
// is not put in the reply.
void storage_failure(httplib::Response& res) {
    send_error(res, 500, kStorageFailure);
}

// ---- Devices ---------------------------------------------------------------------------

void list_devices(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto devices = state.store->with_db([&](sqlite3* db) -> DbResult<std::vector<api::DeviceInfo>> {
        // Row order keeps the list stable: a device that signs in again is updated in place by
        // `record_device_sign_in` and so keeps its position.
        Statement st(db,
                     "SELECT device_id, name, trusted_at, revoked_at FROM devices WHERE account_id = ? "
                     "ORDER BY rowid");
        st.bind(1, owner->account_id);
        std::vector<api::DeviceInfo> out;
        int rc = 0;
        while ((rc = st.step()) == SQLITE_ROW) {
            api::DeviceInfo device{st.column_text(0), st.column_text(1), st.column_text(2), std::nullopt};
            // NULL means the device is not revoked, which an empty string could not express
            // clearly, so the field stays unset.
            if (!st.column_is_null(3)) device.revoked_at = st.column_text(3);
            out.push_back(std::move(device));
        }
        // The loop also ends on an error. Without this check a list cut short would be sent as if
        // it were complete.
        if (rc != SQLITE_DONE) return std::unexpected(Store::error_of(db));
        return out;
    });
    if (!devices) return storage_failure(res);
    send_json_text(res, 200, json::to_text(*devices));
}

void revoke_device(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<DeviceIdRequest>(req, res);
    if (!request) return;
    const std::string revoked_at = now_rfc3339();
    // The mark and the end of the device's tokens happen together.
    auto found = state.store->with_db([&](sqlite3* db) {
        return in_transaction(db, [&]() -> DbResult<bool> {
            // COALESCE keeps the time of the first revocation. A repeat still matches the row, so
            // it counts as found, clears the tokens again and answers 200. The account in the
            // WHERE clause makes another account's device id look like an unknown one.
            Statement mark(db,
                           "UPDATE devices SET revoked_at = COALESCE(revoked_at, ?) "
                           "WHERE account_id = ? AND device_id = ?");
            mark.bind(1, revoked_at).bind(2, owner->account_id).bind(3, request->device_id);
            if (auto r = exec_statement(db, mark); !r) return std::unexpected(r.error());
            // Must be read before the deletes below, which would overwrite the count. Returning
            // false is a value and not an error, so the transaction commits, with nothing changed.
            if (sqlite3_changes(db) == 0) return false;
            for (const char* sql : {"DELETE FROM access_tokens WHERE account_id = ? AND device_id = ?",
                                    "DELETE FROM refresh_tokens WHERE account_id = ? AND device_id = ?"}) {
                Statement drop(db, sql);
                drop.bind(1, owner->account_id).bind(2, request->device_id);
                if (auto r = exec_statement(db, drop); !r) return std::unexpected(r.error());
            }
            return true;
        });
    });
    if (!found) return storage_failure(res);
    if (!*found) return send_error(res, 404, "device not found");
    send_json(res, 200, nlohmann::json::object());
}

// ---- Pairing ---------------------------------------------------------------------------

void create_pairing(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<PairingCreateRequest>(req, res);
    if (!request) return;
    if (request->device_name.size() > kMaxDeviceNameBytes)
        return send_error(res, 400, "device_name is too long");

    api::PairingCreateResponse offer;
    offer.pairing_id = kelvo_core::ids::new_uuid_v4();
    offer.pairing_secret = random_secret_token(kPairingSecretBytes);
    // Fixed here once; approval does not extend it, so approving and fetching the tokens both have
    // to fit in the same ten minutes.
    offer.expires_at = now_secs() + kPairingTtlSecs;
    // What the new device scans: the pairing id and the secret it polls with.
    {
        std::string qr = "{\"pairing_id\":";
        json::write_string(qr, offer.pairing_id);
        qr += ",\"pairing_secret\":";
        json::write_string(qr, offer.pairing_secret.view());
        qr += "}";
        offer.qr_payload = std::move(qr);
    }
    // Chosen now and stored with the pairing, so that a status request repeated after a failure
    // signs in the same device instead of adding a second one.
    const std::string new_device_id = kelvo_core::ids::new_uuid_v4();

    auto stored = state.store->with_db([&](sqlite3* db) {
        Statement st(db,
                     "INSERT INTO pairings (id, account_id, device_name, secret_hash, status, new_device_id, "
                     "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
        st.bind(1, offer.pairing_id)
            .bind(2, owner->account_id)
            .bind(3, request->device_name)
            .bind(4, token_hash(offer.pairing_secret.view()))
            .bind(5, kPending)
            .bind(6, new_device_id)
            .bind(7, now_secs())
            .bind(8, offer.expires_at);
        return exec_statement(db, st);
    });
    if (!stored) return storage_failure(res);
    send_json_text(res, 200, json::to_text(offer));
}

void approve_pairing(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<api::PairingApproveRequest>(req, res);
    if (!request) return;
    const std::int64_t now = now_secs();
    enum class Outcome { Approved, NotFound, Expired, Completed };
    // The lookup and the update share one hold of the store's lock, so no other request can move
    // the pairing on between them.
    auto outcome = state.store->with_db([&](sqlite3* db) -> DbResult<Outcome> {
        // Only a pairing that the same account offered can be approved.
        Statement find(db, "SELECT status, expires_at FROM pairings WHERE id = ? AND account_id = ?");
        find.bind(1, request->pairing_id).bind(2, owner->account_id);
        const int rc = find.step();
        if (rc == SQLITE_DONE) return Outcome::NotFound;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        const std::string status = find.column_text(0);
        // Completed is tested before the expiry, so a finished pairing answers 409 even after its
        // time has run out. Expiry in turn comes before approved: repeating an approval succeeds
        // within the ten minutes and gets 410 afterwards.
        if (status == kCompleted) return Outcome::Completed;
        if (find.column_int(1) <= now) return Outcome::Expired;
        if (status == kApproved) return Outcome::Approved;
        Statement approve(db, "UPDATE pairings SET status = ? WHERE id = ? AND status = ?");
        approve.bind(1, kApproved).bind(2, request->pairing_id).bind(3, kPending);
        if (auto r = exec_statement(db, approve); !r) return std::unexpected(r.error());
        return Outcome::Approved;
    });
    if (!outcome) return storage_failure(res);
    switch (*outcome) {
        case Outcome::NotFound:
            return send_error(res, 404, "pairing not found");
        case Outcome::Expired:
            return send_error(res, 410, "pairing expired");
        case Outcome::Completed:
            return send_error(res, 409, "pairing already completed");
        case Outcome::Approved:
            break;
    }
    send_json(res, 200, nlohmann::json::object());
}

// A copy of the row that outlives the lock. Its status may be out of date by the time it is used,
// which is why the claim in `pairing_status` tests the column again.
struct PairingRow {
    std::string account_id;
    std::string device_name;
    std::string status;
    std::string new_device_id;
    std::int64_t expires_at = 0;
};

// Takes no bearer token, as the new device has none yet: the pairing id and secret stand in for
// it. The work is split over several holds of the lock because `record_device_sign_in` takes the
// lock itself and would deadlock if called inside `with_db`.
void pairing_status(State& state, const httplib::Request& req, httplib::Response& res) {
    auto request = read_body<PairingStatusRequest>(req, res);
    if (!request) return;
    const std::string secret_hash = token_hash(request->pairing_secret.view());

    auto found = state.store->with_db([&](sqlite3* db) -> DbResult<std::optional<PairingRow>> {
        Statement st(db,
                     "SELECT account_id, device_name, status, new_device_id, expires_at FROM pairings "
                     "WHERE id = ? AND secret_hash = ?");
        st.bind(1, request->pairing_id).bind(2, secret_hash);
        const int rc = st.step();
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        return PairingRow{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                          st.column_int(4)};
    });
    if (!found) return storage_failure(res);
    // A wrong secret learns nothing, not even that the pairing exists.
    if (!*found) return send_error(res, 404, "pairing not found");
    const PairingRow& pairing = **found;

    api::PairingStatusResponse reply;
    if (pairing.status == kCompleted) {
        reply.status = kCompleted;
        return send_json_text(res, 200, json::to_text(reply));
    }
    // Applies to approved pairings too: one approved in time but not fetched before `expires_at`
    // gives no tokens.
    if (pairing.expires_at <= now_secs()) {
        reply.status = kExpired;
        return send_json_text(res, 200, json::to_text(reply));
    }
    if (pairing.status != kApproved) {
        reply.status = kPending;
        return send_json_text(res, 200, json::to_text(reply));
    }

    // The tokens go out once: whoever moves the pairing on to completed hands them over.
    auto claimed = state.store->with_db([&](sqlite3* db) -> DbResult<bool> {
        // Two polls may both have read approved above. The first update changes one row and goes
        // on to the tokens; the second finds the status already completed, changes none and is
        // told so.
        Statement st(db, "UPDATE pairings SET status = ? WHERE id = ? AND status = ?");
        st.bind(1, kCompleted).bind(2, request->pairing_id).bind(3, kApproved);
        if (auto r = exec_statement(db, st); !r) return std::unexpected(r.error());
        return sqlite3_changes(db) == 1;
    });
    if (!claimed) return storage_failure(res);
    if (!*claimed) {
        reply.status = kCompleted;
        return send_json_text(res, 200, json::to_text(reply));
    }
    // Puts the pairing back to approved when a later step fails, so the device can poll again
    // until the expiry. It takes the lock itself, so it must be called outside `with_db`. The
    // request answers with a storage failure whatever happens here.
    auto undo_claim = [&] {
        (void)state.store->with_db([&](sqlite3* db) {
            Statement st(db, "UPDATE pairings SET status = ? WHERE id = ? AND status = ?");
            st.bind(1, kApproved).bind(2, request->pairing_id).bind(3, kCompleted);
            return exec_statement(db, st);
        });
    };

    auto account = state.store->find_account_by_id(pairing.account_id);
    // A missing account is treated like a failed read.
    if (!account || !*account) {
        undo_claim();
        return storage_failure(res);
    }
    // The device is recorded before its tokens are issued. If issuing then fails, the row stays,
    // and the next poll updates that same row.
    if (!record_device_sign_in(*state.store, pairing.account_id, pairing.new_device_id,
                               pairing.device_name)) {
        undo_claim();
        return storage_failure(res);
    }
    auto tokens = issue_tokens(state, **account, pairing.new_device_id);
    if (!tokens) {
        undo_claim();
        return storage_failure(res);
    }
    // The reply says approved although the row now says completed: this is the one answer that
    // carries tokens, and later polls see completed.
    reply.status = kApproved;
    reply.token = std::move(tokens->access);
    reply.refresh_token = std::move(tokens->refresh);
    reply.device_id = pairing.new_device_id;
    send_json_text(res, 200, json::to_text(reply));
}

}  // namespace

// Inserts the device or updates the row it already has. A device trusted on Monday that signs in
// on Tuesday keeps Monday; if it is revoked on Wednesday and signs in on Thursday, it is trusted
// from Thursday and the revocation is cleared. The CASE sees the old `revoked_at` even though the
// same statement sets it to NULL.
DbResult<void> record_device_sign_in(Store& store, std::string_view account_id, std::string_view device_id,
                                     std::string_view device_name) {
    const std::string now = now_rfc3339();
    return store.with_db([&](sqlite3* db) {
        Statement st(db,
                     "INSERT INTO devices (account_id, device_id, name, trusted_at, revoked_at) "
                     "VALUES (?, ?, ?, ?, NULL) "
                     "ON CONFLICT (account_id, device_id) DO UPDATE SET name = excluded.name, "
                     "trusted_at = CASE WHEN devices.revoked_at IS NULL THEN devices.trusted_at "
                     "ELSE excluded.trusted_at END, revoked_at = NULL");
        st.bind(1, account_id).bind(2, device_id).bind(3, device_name).bind(4, now);
        return exec_statement(db, st);
    });
}

// The handlers are stateless functions that share what they know through the `devices` and
// `pairings` tables. All but the status route demand a bearer token.
void register_device_routes(State& state) {
    add_route(state, Verb::Get, "/api/devices", &list_devices);
    add_route(state, Verb::Post, "/api/devices/revoke", &revoke_device);
    add_route(state, Verb::Post, "/api/devices/pair/create", &create_pairing);
    add_route(state, Verb::Post, "/api/devices/pair/approve", &approve_pairing);
    add_route(state, Verb::Post, "/api/devices/pair/status", &pairing_status);
}

}  // namespace kelvo_cloud
