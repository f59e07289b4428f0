// Sharing between users: published sharing keys, shares relayed into the
// recipient's inbox (paged by cursor, claimed by the recipient), and share
// links. Every ciphertext, wrapped key and public key is stored and returned
// as the sender gave it; the service never sees an item in the clear.

#include <charconv>
#include <limits>

#include "exchange.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/srp_auth.hpp"
#include "share_link_page.hpp"

namespace kelvo_cloud {

namespace api = kelvo_core::api;
namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

namespace {

// Share payloads carry whole entries (notes included): far more room than the
// authentication routes allow, within the service's body limit.
constexpr std::size_t kMaxShareBodyBytes = 24u * 1024u * 1024u;
// Both the default and the ceiling: no limit gives 100 items, a limit of 20 gives 20, and 500 is
// cut to 100.
constexpr std::uint32_t kMaxInboxPage = 100;
constexpr std::int64_t kSecondsPerDay = 24 * 60 * 60;

// Body of a key publication. The key stays in its Base64 text form and is stored that way once its
// decoded length has been checked.
struct ShareKeyRequest {
    std::string public_key;
};
// The pointer parameter only selects the overload for this type; its value is not read. The static
// spec is built on the first call and shared by later ones.
const json::RecordSpec& json_spec(const ShareKeyRequest*) {
    static const json::RecordSpec spec = json::record<ShareKeyRequest>(
        "ShareKeyRequest", {json::required<&ShareKeyRequest::public_key>("public_key")}, false);
    return spec;
}

// Body of a share. The item type arrives as free text, so that send_share() can refuse an
// unsupported one with its own message. The sender is not a field here, since it comes from the
// bearer.
struct ShareSendRequest {
    std::string encrypted_payload;
    std::string ephemeral_pub;
    std::string item_type;
    models::SharePermissions permissions;
    std::string recipient_email;
    std::string wrapped_key;
    std::string wrapped_key_nonce;
};
// The quoted names are the JSON keys clients send; renaming a member leaves the protocol alone,
// renaming a string changes it.
const json::RecordSpec& json_spec(const ShareSendRequest*) {
    using R = ShareSendRequest;
    static const json::RecordSpec spec =
        json::record<R>("ShareSendRequest",
                        {
                            json::required<&R::encrypted_payload>("encrypted_payload"),
                            json::required<&R::ephemeral_pub>("ephemeral_pub"),
                            json::required<&R::item_type>("item_type"),
                            json::required<&R::permissions>("permissions"),
                            json::required<&R::recipient_email>("recipient_email"),
                            json::required<&R::wrapped_key>("wrapped_key"),
                            json::required<&R::wrapped_key_nonce>("wrapped_key_nonce"),
                        },
                        false);
    return spec;
}

// For max_claims, 0 means no limit, because claim_link() compares the count only when it is above
// 0. For expires_in_days, 0 is refused by create_link().
struct ShareLinkRequest {
    std::string encrypted_payload;
    std::uint32_t expires_in_days = 0;
    std::uint32_t max_claims = 0;
};
// All three keys are required, so a client that wants no claim limit has to send max_claims as 0.
const json::RecordSpec& json_spec(const ShareLinkRequest*) {
    using R = ShareLinkRequest;
    static const json::RecordSpec spec =
        json::record<R>("ShareLinkRequest",
                        {
                            json::required<&R::encrypted_payload>("encrypted_payload"),
                            json::required<&R::expires_in_days>("expires_in_days"),
                            json::required<&R::max_claims>("max_claims"),
                        },
                        false);
    return spec;
}

// Gives clients one fixed text for any database error, so SQLite's own message stays out of the
// reply.
void storage_failure(httplib::Response& res) {
    send_error(res, 500, kStorageFailure);
}

// The inbox reader knows the item types only by their stored names; the web
// front end sends "entry". Anything else is refused here, since one item the
// reader cannot take would fail every listing of the recipient's inbox.
std::optional<models::SharedItemType> item_type_of(std::string_view text) {
    // Case and separators are dropped before comparing, so "VaultKey", "vault_key" and "vault-key"
    // all become "vaultkey". Folding by hand covers ASCII letters and does not depend on the
    // locale.
    std::string folded;
    for (const char c : text) {
        if (c == '_' || c == '-') continue;
        folded.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    if (folded == "entry") return models::SharedItemType::Entry;
    if (folded == "vaultkey") return models::SharedItemType::VaultKey;
    if (folded == "link") return models::SharedItemType::Link;
    return std::nullopt;
}

// The null pointer only picks the overload. The enumerator's value is the index, so the names must
// be listed in enumerator order. Shares are stored under these names, and inbox() reads them back
// through item_type_of().
std::string_view item_type_name(models::SharedItemType type) {
    return json_enum_names(
        static_cast<const models::SharedItemType*>(nullptr))[static_cast<std::size_t>(type)];
}

// Cursors are the position of the last item handed out, in decimal.
std::optional<std::int64_t> parse_position(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12x" stops early at the "x", an empty text or a leading
    // "+" or space is no number, and a value past the 64-bit range sets an error. "-5" parses and
    // is refused for its sign.
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

// ---- Sharing keys ----------------------------------------------------------------------

void publish_key(State& state, const httplib::Request& req, httplib::Response& res) {
    // When this or read_body() yields nothing, the handler just returns, leaving the refusal to
    // the helper that was given res. The other bearer routes begin the same way.
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<ShareKeyRequest>(req, res);
    if (!request) return;
    // publish_share_key() makes the same check, but its failures are answered with 500 here;
    // testing first turns a malformed key into a 400.
    if (!is_share_public_key(request->public_key)) return send_error(res, 400, "invalid public_key");
    if (!publish_share_key(*state.store, owner->account_id, request->public_key)) return storage_failure(res);
    send_json(res, 200, nlohmann::json::object());
}

void lookup_key(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    // send_share() derives its lookup key with the same function, so an address that finds a key
    // here finds the same account there.
    const std::string email_key = kelvo_core::srp_auth::srp_identity(req.matches[1].str());
    auto account = state.store->find_account_by_email_key(email_key);
    // Two layers: an empty outer value is a failed query, an empty inner one means there is no
    // such account.
    if (!account) return storage_failure(res);
    // Worded like the answer for an account without a key, so this reply does not tell the two
    // cases apart.
    if (!*account) return send_error(res, 404, "no sharing key published");
    struct Published {
        std::int64_t user_id;
        std::string public_key;
    };
    auto key = state.store->with_db([&](sqlite3* db) -> DbResult<std::optional<Published>> {
        Statement st(db, "SELECT user_id, public_key FROM share_keys WHERE account_id = ?");
        st.bind(1, (*account)->id);
        const int rc = st.step();
        // SQLITE_DONE on the first step means no row, which is a normal result; any code other
        // than SQLITE_ROW after that is a failure.
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        return Published{st.column_int(0), st.column_text(1)};
    });
    if (!key) return storage_failure(res);
    if (!*key) return send_error(res, 404, "no sharing key published");
    // The address comes from the account record, not from the request, so the caller sees it as
    // stored.
    send_json(
        res, 200,
        nlohmann::json{
            {"user_id", (*key)->user_id}, {"email", (*account)->email}, {"public_key", (*key)->public_key}});
}

// ---- Shares and the inbox ----------------------------------------------------------------

void send_share(State& state, const httplib::Request& req, httplib::Response& res) {
    // Stores a share for another account. The type is checked before any lookup, and both accounts
    // must be found before the row is written, so a refused request leaves nothing behind.
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<ShareSendRequest>(req, res, kMaxShareBodyBytes);
    if (!request) return;
    const auto item_type = item_type_of(request->item_type);
    if (!item_type) return send_error(res, 400, "unsupported item_type");

    auto sender = state.store->find_account_by_id(owner->account_id);
    // A bearer whose account cannot be found is treated as a storage failure, not as a client
    // error.
    if (!sender || !*sender) return storage_failure(res);
    auto recipient =
        state.store->find_account_by_email_key(kelvo_core::srp_auth::srp_identity(request->recipient_email));
    if (!recipient) return storage_failure(res);
    if (!*recipient) return send_error(res, 404, "recipient not found");

    // The recipient sees this id in the inbox and names it when claiming.
    const std::string id = kelvo_core::ids::new_uuid_v4();
    auto stored = state.store->with_db([&](sqlite3* db) {
        // seq and claimed_at are not in the column list, so the table supplies them; inbox() pages
        // by the first and shows rows where the second is NULL.
        Statement st(db,
                     "INSERT INTO shares (id, recipient_account_id, sender_account_id, sender_email, "
                     "encrypted_payload, wrapped_key, wrapped_key_nonce, ephemeral_pub, can_view, can_edit, "
                     "can_reshare, show_password, item_type, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        const models::SharePermissions& p = request->permissions;
        // Parameters are numbered from 1 in the order of the column list, while result columns are
        // read from 0. The sender's email is copied from the account, so the request cannot choose
        // it. The type is written under its canonical name, whatever spelling was sent.
        st.bind(1, id)
            .bind(2, (*recipient)->id)
            .bind(3, owner->account_id)
            .bind(4, (*sender)->email)
            .bind(5, request->encrypted_payload)
            .bind(6, request->wrapped_key)
            .bind(7, request->wrapped_key_nonce)
            .bind(8, request->ephemeral_pub)
            .bind(9, std::int64_t{p.can_view})
            .bind(10, std::int64_t{p.can_edit})
            .bind(11, std::int64_t{p.can_reshare})
            .bind(12, std::int64_t{p.show_password})
            .bind(13, item_type_name(*item_type))
            .bind(14, now_secs());
        return exec_statement(db, st);
    });
    if (!stored) return storage_failure(res);
    send_json(res, 200, nlohmann::json{{"id", id}});
}

// Lists the caller's unclaimed shares, oldest position first. Reading changes nothing: an item is
// listed until claim() marks it. Because a page starts after a position and not at an offset,
// claiming items between two requests does not make the next page skip any.
void inbox(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    std::int64_t limit = kMaxInboxPage;
    if (req.has_param("limit")) {
        auto parsed = parse_position(req.get_param_value("limit"));
        // A limit of 0 would stop at the first row with an empty page and the cursor it was given,
        // and a client following it would never advance.
        if (!parsed || *parsed == 0) return send_error(res, 400, "invalid limit");
        limit = std::min<std::int64_t>(*parsed, kMaxInboxPage);
    }
    // Without a cursor the query asks for seq > 0.
    std::int64_t after = 0;
    if (req.has_param("cursor")) {
        auto parsed = parse_position(req.get_param_value("cursor"));
        if (!parsed) return send_error(res, 400, "invalid cursor");
        after = *parsed;
    }

    auto page = state.store->with_db([&](sqlite3* db) -> DbResult<api::ShareInboxPage> {
        // One row more than the page tells whether another page follows.
        Statement st(db,
                     "SELECT seq, id, sender_email, encrypted_payload, wrapped_key, wrapped_key_nonce, "
                     "ephemeral_pub, can_view, can_edit, can_reshare, show_password, item_type, created_at "
                     "FROM shares WHERE recipient_account_id = ? AND claimed_at IS NULL AND seq > ? "
                     "ORDER BY seq LIMIT ?");
        st.bind(1, owner->account_id).bind(2, after).bind(3, limit + 1);
        api::ShareInboxPage out;
        std::int64_t last_seq = 0;
        int rc = 0;
        while ((rc = st.step()) == SQLITE_ROW) {
            // With limit 2 and rows at 5, 7 and 9, the items at 5 and 7 are taken and the third
            // row sets the cursor to "7"; the next request asks for seq > 7 and starts at 9. With
            // just two rows the loop runs out and no cursor is set.
            if (static_cast<std::int64_t>(out.items.size()) == limit) {
                out.next_cursor = std::to_string(last_seq);
                break;
            }
            models::InboxItem item;
            // Assigned after the page-full check, so the cursor names the last item included and
            // not the extra row.
            last_seq = st.column_int(0);
            item.id = st.column_text(1);
            item.sender_email = st.column_text(2);
            item.encrypted_payload = st.column_text(3);
            item.wrapped_key = st.column_text(4);
            item.wrapped_key_nonce = st.column_text(5);
            item.ephemeral_pub = st.column_text(6);
            // The values are given by position, in the order of the SELECT: view, edit, reshare,
            // show password. The members of SharePermissions have to be in that order too.
            item.permissions = {st.column_int(7) != 0, st.column_int(8) != 0, st.column_int(9) != 0,
                                st.column_int(10) != 0};
            // A stored type that cannot be read is shown as an entry, so one such row does not
            // fail the page.
            item.item_type = item_type_of(st.column_text(11)).value_or(models::SharedItemType::Entry);
            item.created_at = st.column_int(12);
            out.items.push_back(std::move(item));
        }
        // After the early break rc is still SQLITE_ROW, and after the last row it is SQLITE_DONE;
        // both are success.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(Store::error_of(db));
        return out;
    });
    if (!page) return storage_failure(res);
    send_json_text(res, 200, json::to_text(*page));
}

// Marks a share as claimed, which removes it from the inbox listing. The row stays in the table.
void claim(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    const std::string id = req.matches[1].str();
    auto found = state.store->with_db([&](sqlite3* db) -> DbResult<bool> {
        // Claiming again is harmless: the first claim's time stays.
        Statement st(db,
                     "UPDATE shares SET claimed_at = COALESCE(claimed_at, ?) "
                     "WHERE id = ? AND recipient_account_id = ?");
        // Matching the recipient as well makes someone else's share look the same as an unknown
        // id: both end in 404.
        st.bind(1, now_secs()).bind(2, id).bind(3, owner->account_id);
        if (auto r = exec_statement(db, st); !r) return std::unexpected(r.error());
        // SQLite counts matched rows even if the value stays the same, so a repeated claim still
        // gives 1 and is answered with 200.
        return sqlite3_changes(db) == 1;
    });
    if (!found) return storage_failure(res);
    if (!*found) return send_error(res, 404, "share not found");
    send_json(res, 200, nlohmann::json::object());
}

// ---- Share links -------------------------------------------------------------------------

void create_link(State& state, const httplib::Request& req, httplib::Response& res) {
    // Creates a link whose id and ciphertext are all the service holds; the key is not part of the
    // request. A max_claims of 0 is accepted and sets no limit.
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<ShareLinkRequest>(req, res, kMaxShareBodyBytes);
    if (!request) return;
    if (request->expires_in_days == 0) return send_error(res, 400, "expires_in_days must be at least 1");
    // Read once, so the stored creation and expiry times are exactly the requested days apart: 7
    // days are 604800 seconds.
    const std::int64_t now = now_secs();
    // At most 2^32 - 1 days: far inside the 64-bit range.
    const std::int64_t expires_at =
        now + static_cast<std::int64_t>(request->expires_in_days) * kSecondsPerDay;
    const std::string id = kelvo_core::ids::new_uuid_v4();
    auto stored = state.store->with_db([&](sqlite3* db) {
        Statement st(db,
                     "INSERT INTO share_links (id, account_id, encrypted_payload, created_at, expires_at, "
                     "max_claims) VALUES (?, ?, ?, ?, ?, ?)");
        // claim_count and revoked are not listed, so they start at the table's defaults.
        st.bind(1, id)
            .bind(2, owner->account_id)
            .bind(3, request->encrypted_payload)
            .bind(4, now)
            .bind(5, expires_at)
            .bind(6, static_cast<std::int64_t>(request->max_claims));
        return exec_statement(db, st);
    });
    if (!stored) return storage_failure(res);
    send_json(res, 200, nlohmann::json{{"share_id", id}, {"expires_at", expires_at}});
}

// Lists the caller's links in order of creation, including revoked and expired ones. The
// ciphertext is not selected, which keeps the reply small however large the items are.
void list_links(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto links = state.store->with_db([&](sqlite3* db) -> DbResult<std::vector<models::ShareLinkMetadata>> {
        Statement st(db,
                     "SELECT id, created_at, expires_at, max_claims, claim_count, revoked FROM share_links "
                     "WHERE account_id = ? ORDER BY seq");
        st.bind(1, owner->account_id);
        std::vector<models::ShareLinkMetadata> out;
        int rc = 0;
        while ((rc = st.step()) == SQLITE_ROW) {
            models::ShareLinkMetadata link;
            link.id = st.column_text(0);
            link.created_at = st.column_int(1);
            link.expires_at = st.column_int(2);
            // create_link() writes this from a 32-bit value, so the cast loses nothing.
            link.max_claims = static_cast<std::uint32_t>(st.column_int(3));
            // A link without a limit can be claimed without end. The count is capped before
            // narrowing, since a plain cast would turn 4294967296 into 0.
            link.claim_count = static_cast<std::uint32_t>(
                std::min<std::int64_t>(st.column_int(4), std::numeric_limits<std::uint32_t>::max()));
            link.revoked = st.column_int(5) != 0;
            out.push_back(std::move(link));
        }
        // This loop has no early exit, so only SQLITE_DONE is a proper end.
        if (rc != SQLITE_DONE) return std::unexpected(Store::error_of(db));
        return out;
    });
    if (!links) return storage_failure(res);
    send_json_text(res, 200, "{\"links\":" + json::to_text(*links) + "}");
}

// Sets a flag and keeps the row, so the owner still sees the link in the list and claim_link() can
// answer "revoked" instead of "not found". Revoking twice succeeds both times.
void revoke_link(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    const std::string id = req.matches[1].str();
    auto found = state.store->with_db([&](sqlite3* db) -> DbResult<bool> {
        Statement st(db, "UPDATE share_links SET revoked = 1 WHERE id = ? AND account_id = ?");
        st.bind(1, id).bind(2, owner->account_id);
        if (auto r = exec_statement(db, st); !r) return std::unexpected(r.error());
        return sqlite3_changes(db) == 1;
    });
    if (!found) return storage_failure(res);
    if (!*found) return send_error(res, 404, "share link not found");
    send_json(res, 200, nlohmann::json::object());
}

// ---- Opening a share link ------------------------------------------------------------------

// Whoever holds the link may claim its ciphertext (the key is in the link, never here), as long
// as the link is neither revoked nor expired and has claims left. Each answered claim counts.
void claim_link(State& state, const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.matches[1].str();
    enum class Outcome { Claimed, NotFound, Revoked, Expired, Exhausted };
    struct Claim {
        // An id without a row returns the struct untouched, so the default outcome has to be
        // NotFound.
        Outcome outcome = Outcome::NotFound;
        std::string encrypted_payload;
        std::int64_t expires_at = 0;
        std::int64_t max_claims = 0;
        std::int64_t claim_count = 0;
    };
    // The store's lock spans the read and the count, so two claims never share the last one.
    auto claim = state.store->with_db([&](sqlite3* db) -> DbResult<Claim> {
        Statement st(
            db,
            "SELECT encrypted_payload, expires_at, max_claims, claim_count, revoked FROM share_links "
            "WHERE id = ?");
        st.bind(1, id);
        const int rc = st.step();
        Claim out;
        if (rc == SQLITE_DONE) return out;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        out.encrypted_payload = st.column_text(0);
        out.expires_at = st.column_int(1);
        out.max_claims = st.column_int(2);
        out.claim_count = st.column_int(3);
        // The first reason that applies wins, so a link both revoked and expired is reported as
        // revoked. A link counts as expired from the very second of expires_at. With max_claims 3,
        // a count of 2 still passes and becomes 3; the next request finds 3 and is refused.
        if (st.column_int(4) != 0) {
            out.outcome = Outcome::Revoked;
        } else if (now_secs() >= out.expires_at) {
            out.outcome = Outcome::Expired;
        } else if (out.max_claims > 0 && out.claim_count >= out.max_claims) {
            out.outcome = Outcome::Exhausted;
        } else {
            // Only a granted claim is counted; refusals leave the row as it was. If this update
            // fails, the error return keeps the ciphertext from being sent.
            Statement up(db, "UPDATE share_links SET claim_count = claim_count + 1 WHERE id = ?");
            up.bind(1, id);
            if (auto r = exec_statement(db, up); !r) return std::unexpected(r.error());
            // Brings the copy read earlier in line with the row, so the reply's count includes
            // this claim.
            out.claim_count += 1;
            out.outcome = Outcome::Claimed;
        }
        return out;
    });
    if (!claim) return storage_failure(res);
    // Set before the switch so that refusals carry it as well as the ciphertext.
    res.set_header("Cache-Control", "no-store");
    // An unknown id gives 404, a link that no longer works gives 410. The share-link page looks
    // these texts up in its REFUSALS table, so a reworded one would make it fall back to its
    // general message.
    switch (claim->outcome) {
        case Outcome::NotFound:
            return send_error(res, 404, "share link not found");
        case Outcome::Revoked:
            return send_error(res, 410, "share link revoked");
        case Outcome::Expired:
            return send_error(res, 410, "share link expired");
        case Outcome::Exhausted:
            return send_error(res, 410, "share link has no claims left");
        case Outcome::Claimed:
            break;
    }
    send_json(res, 200,
              nlohmann::json{{"encrypted_payload", claim->encrypted_payload},
                             {"expires_at", claim->expires_at},
                             {"max_claims", claim->max_claims},
                             {"claim_count", claim->claim_count}});
}

// Test hook: the link's expiry moves to the past.
void expire_link_for_testing(State& state, const httplib::Request& req, httplib::Response& res) {
    // The checks run in order, so "id" is read only from an object that has it as a string.
    auto body = kelvo_core::json::parse(req.body);
    if (!body || !body->is_object() || !body->contains("id") || !(*body)["id"].is_string()) {
        return send_error(res, 400, "id is required");
    }
    const std::string id = (*body)["id"].get<std::string>();
    auto found = state.store->with_db([&](sqlite3* db) -> DbResult<bool> {
        Statement st(db, "UPDATE share_links SET expires_at = ? WHERE id = ?");
        // One second in the past satisfies the expiry test in claim_link() at once, without
        // waiting.
        st.bind(1, now_secs() - 1).bind(2, id);
        if (auto r = exec_statement(db, st); !r) return std::unexpected(r.error());
        return sqlite3_changes(db) == 1;
    });
    if (!found) return storage_failure(res);
    if (!*found) return send_error(res, 404, "share link not found");
    send_json(res, 200, nlohmann::json::object());
}

}  // namespace

// Only the decoded length is tested: 32 bytes, which padded Base64 writes as 44 characters.
bool is_share_public_key(std::string_view public_key) {
    auto bytes = kelvo_core::crypto::base64_decode(public_key);
    return bytes && bytes->size() == 32;
}

// Checks the key itself, so callers other than the route get the same rule. An account has one
// row: a second key for it replaces the first and renews updated_at.
std::expected<void, std::string> publish_share_key(Store& store, std::string_view account_id,
                                                   std::string_view public_key) {
    if (!is_share_public_key(public_key)) {
        return std::unexpected(std::string("invalid public_key: not Base64 of a 32-byte key"));
    }
    auto stored = store.with_db([&](sqlite3* db) {
        // The user id stays with the account when its key changes.
        Statement st(db,
                     "INSERT INTO share_keys (account_id, public_key, updated_at) VALUES (?, ?, ?) "
                     "ON CONFLICT (account_id) DO UPDATE SET public_key = excluded.public_key, "
                     "updated_at = excluded.updated_at");
        st.bind(1, account_id).bind(2, public_key).bind(3, now_secs());
        return exec_statement(db, st);
    });
    // The database's message is replaced by the fixed text before it reaches the caller.
    if (!stored) return std::unexpected(std::string(kStorageFailure));
    return {};
}

// Routes that carry an id or an address take it from the first group of their pattern, which the
// handlers read as req.matches[1].
void register_sharing_routes(State& state) {
    add_route(state, Verb::Post, "/api/share/key", &publish_key);
    // Path parameters arrive decoded: an encoded "/" or "?" stays inside its value.
    add_route(state, Verb::Get, R"(/api/share/key/(.+))", &lookup_key);
    add_route(state, Verb::Post, "/api/share/send", &send_share);
    add_route(state, Verb::Get, "/api/share/inbox", &inbox);
    add_route(state, Verb::Post, R"(/api/share/claim/(.+))", &claim);
    add_route(state, Verb::Post, "/api/share/link", &create_link);
    add_route(state, Verb::Get, "/api/share/links", &list_links);
    add_route(state, Verb::Post, R"(/api/share/link/(.+)/revoke)", &revoke_link);
    // No bearer: the link is the permission. One path segment, so it never meets the routes above.
    add_route(state, Verb::Post, R"(/api/share/l/([^/]+)/claim)", &claim_link);
    // Registered together with the claim route, which the page's script calls.
    register_share_link_page(state);
    // Without test hooks this path does not exist, so expiry times cannot be moved through it.
    if (state.config.test_hooks) {
        add_route(state, Verb::Post, "/api/test/expire-share-link", &expire_link_for_testing);
    }
}

}  // namespace kelvo_cloud
