// Sharing between users: published sharing keys, shares and the share inbox,
// and share links. The client only moves opaque ciphertexts and keys.

#include <limits>
#include <nlohmann/json.hpp>

#include "api_internal.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/srp_auth.hpp"

namespace kelvo_core::api {

// ---- Records ---------------------------------------------------------------------------

const json::RecordSpec& json_spec(const ShareInboxPage*) {
    using R = ShareInboxPage;
    // next_cursor is defaulted, so a last page may leave it out. get_share_inbox takes a missing
    // cursor and an empty one alike as the end.
    static const json::RecordSpec spec = json::record<R>("ShareInboxPage",
                                                         {
                                                             json::required<&R::items>("items"),
                                                             json::defaulted<&R::next_cursor>("next_cursor"),
                                                         },
                                                         true);
    return spec;
}

// ---- Path segments ---------------------------------------------------------------------

std::string urlencoding_encode(std::string_view text) {
    // Uppercase digits, indexed by the high and then the low four bits of a byte: '@' is 0x40 and
    // becomes %40, '+' is 0x2B and becomes %2B.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Exact when nothing needs escaping; otherwise the string grows, to three times the input at
    // most.
    out.reserve(text.size());
    for (const char c : text) {
        // A plain char may be signed. Without the cast a byte such as 0xC3 would be negative, and
        // the shift below would index in front of the table.
        const auto b = static_cast<unsigned char>(c);
        // Explicit ASCII ranges keep the result independent of the locale. Everything else is
        // escaped byte by byte, the slash included, so an id such as "a/b" becomes "a%2Fb" and
        // stays one path segment.
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0f]);
        }
    }
    return out;
}

// ---- Endpoints -------------------------------------------------------------------------

namespace {

// With the page cap below, one call of get_share_inbox collects up to 100 * 1000 = 100000 items
// from a service that keeps to the requested page size.
constexpr std::uint32_t kInboxPageSize = 100;
constexpr std::size_t kInboxMaxPages = 1000;

using detail::is_success;

// A JSON integer within the signed 64-bit range.
std::optional<std::int64_t> as_i64(const json::Value* v) {
    // Accepting null lets the result of member be passed straight in, so a missing key and a value
    // of the wrong type both end as an empty optional.
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) {
        const auto u = v->get<std::uint64_t>();
        // nlohmann parses non-negative integers as unsigned, so a value like 9223372036854775808,
        // one above the signed maximum, gets this far and would turn negative in the cast.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // is_number_integer is true for unsigned values too, but those have returned above. Fractions
    // such as 5.0 are not accepted.
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// A non-negative JSON integer within the unsigned 64-bit range.
std::optional<std::uint64_t> as_u64(const json::Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto i = v->get<std::int64_t>();
        // A negative count is refused rather than cast: -1 would otherwise become the largest
        // 64-bit number.
        if (i < 0) return std::nullopt;
        return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

// Link counters are 32-bit on this side. A larger count is shown as the
// largest one rather than wrapped to a small number: a wrapped claim count or
// limit would misstate how often a link was used or may still be used.
std::uint32_t saturate_u32(std::uint64_t v) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // A count of 4294967296 would wrap to 0 in a bare cast; here it becomes 4294967295.
    return v > kMax ? kMax : static_cast<std::uint32_t>(v);
}

// Returns a pointer into the object, valid only while that object lives unchanged. A value that is
// not an object is treated like a missing key. A key holding JSON null does give a pointer, so
// callers still have to check the type.
const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    return it == object.end() ? nullptr : &*it;
}

// Reads one entry of the link list, or gives nothing if a needed field is missing or has the wrong
// type. All checks come before the record is filled, so a half-read link is never returned.
std::optional<models::ShareLinkMetadata> link_from(const json::Value& element) {
    if (!element.is_object()) return std::nullopt;
    const json::Value* id = member(element, "id");
    const json::Value* revoked = member(element, "revoked");
    if (id == nullptr || !id->is_string()) return std::nullopt;
    // The type is tested first because nlohmann's get throws on a mismatch, and these endpoints
    // report failures as values.
    if (revoked == nullptr || !revoked->is_boolean()) return std::nullopt;
    const auto created_at = as_i64(member(element, "created_at"));
    const auto max_claims = as_u64(member(element, "max_claims"));
    const auto claim_count = as_u64(member(element, "claim_count"));
    if (!created_at || !max_claims || !claim_count) return std::nullopt;
    models::ShareLinkMetadata link;
    link.id = id->get<std::string>();
    link.created_at = *created_at;
    // The one field that may be absent: a missing or null expiry leaves the optional empty and the
    // link is still listed.
    link.expires_at = as_i64(member(element, "expires_at"));
    link.max_claims = saturate_u32(*max_claims);
    link.claim_count = saturate_u32(*claim_count);
    link.revoked = revoked->get<bool>();
    return link;
}

}  // namespace

std::expected<void, std::string> ApiClient::register_share_key(std::string_view public_key) {
    const std::string body = json::dump(nlohmann::json{{"public_key", std::string(public_key)}});
    auto reply = send(HttpMethod::Post, "/api/share/key", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(status_failure("Register share key", reply->status));
    }
    return {};
}

std::expected<std::optional<UserShareKey>, std::string> ApiClient::get_user_share_key(
    std::string_view email) {
    auto reply = send(HttpMethod::Get, "/api/share/key/" + urlencoding_encode(email), true);
    if (!reply) return std::unexpected(reply.error());
    // Must come before the general status test, which would turn it into an error. Callers see
    // three outcomes: an error, an empty optional when the service answers 404, or a key.
    if (reply->status == 404) return std::optional<UserShareKey>();
    if (!is_success(reply->status)) return std::unexpected(status_failure("Get share key", reply->status));
    auto body = json::parse(reply->body.view());
    if (!body) return std::unexpected(body.error());

    // A body that is valid JSON but not an object also ends here, since member finds nothing in
    // it.
    const auto user_id = as_i64(member(*body, "user_id"));
    if (!user_id) return std::unexpected(std::string(kMissingUserId));
    UserShareKey key;
    key.user_id = *user_id;
    // The address is optional: without a string here key.email keeps its initial value. The user
    // id and the public key, in contrast, are required and fail the call when missing.
    if (const json::Value* email_value = member(*body, "email"); email_value && email_value->is_string()) {
        key.email = srp_auth::srp_identity(email_value->get<std::string>());
    }
    const json::Value* public_key = member(*body, "public_key");
    if (public_key == nullptr || !public_key->is_string()) {
        return std::unexpected(std::string(kMissingPublicKey));
    }
    key.public_key = public_key->get<std::string>();
    return key;
}

std::expected<void, std::string> ApiClient::share_with_user(
    std::string_view recipient_email, std::string_view encrypted_payload, std::string_view wrapped_key,
    std::string_view wrapped_key_nonce, std::string_view ephemeral_pub,
    const models::SharePermissions& permissions, std::string_view item_type) {
    // The value form sorts keys, the permissions object's too.
    const nlohmann::json body_value = {
        {"encrypted_payload", std::string(encrypted_payload)},
        {"ephemeral_pub", std::string(ephemeral_pub)},
        {"item_type", std::string(item_type)},
        {"permissions", json::to_value(permissions)},
        {"recipient_email", std::string(recipient_email)},
        {"wrapped_key", std::string(wrapped_key)},
        {"wrapped_key_nonce", std::string(wrapped_key_nonce)},
    };
    // Dumped from one finished value, so quotes and other special characters in the arguments are
    // escaped and cannot break the body's structure.
    const std::string body = json::dump(body_value);
    auto reply = send(HttpMethod::Post, "/api/share/send", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(status_failure_with_body("Share", reply->status, reply->body.view()));
    }
    return {};
}

std::expected<ShareInboxPage, std::string> ApiClient::get_share_inbox_page(
    std::optional<std::uint32_t> limit, std::optional<std::string_view> cursor) {
    // Each parameter is added only if given: a limit of 100 with the cursor "a=b" gives
    // /api/share/inbox?limit=100&cursor=a%3Db, and neither gives the bare path. The cursor is
    // escaped because an '&' or '=' in it would otherwise be read as query syntax.
    std::string path = "/api/share/inbox";
    std::string query;
    if (limit) query += "limit=" + std::to_string(*limit);
    if (cursor) {
        if (!query.empty()) query += "&";
        query += "cursor=" + urlencoding_encode(*cursor);
    }
    if (!query.empty()) path += "?" + query;
    auto reply = send(HttpMethod::Get, path, true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Get inbox", reply->status));
    return json::from_text<ShareInboxPage>(reply->body.view());
}

// Follows the cursors from page to page and joins the items in the order received. An error on a
// later page fails the whole call, and the items gathered before it are dropped.
std::expected<std::vector<models::InboxItem>, std::string> ApiClient::get_share_inbox() {
    std::vector<models::InboxItem> items;
    std::optional<std::string> cursor;
    for (std::size_t pages = 1;; ++pages) {
        // The view points into cursor, which is not changed until the call has returned. The first
        // round has no cursor and asks for the start of the inbox.
        auto page = get_share_inbox_page(kInboxPageSize,
                                         cursor ? std::optional<std::string_view>(*cursor) : std::nullopt);
        if (!page) return std::unexpected(page.error());
        for (auto& item : page->items) items.push_back(std::move(item));
        // An empty cursor has to end the loop too: sent back, it would ask for a page without a
        // position.
        if (!page->next_cursor || page->next_cursor->empty()) return items;
        // A service that keeps handing out cursors is not followed forever.
        if (pages >= kInboxMaxPages) return items;
        // Moved into the variable outside the loop because page is destroyed at the end of this
        // round, and a view into it would dangle in the next request.
        cursor = std::move(page->next_cursor);
    }
}

std::expected<void, std::string> ApiClient::claim_share_item(std::string_view share_id) {
    // The share is named in the path alone, and no body is sent.
    auto reply = send(HttpMethod::Post, "/api/share/claim/" + urlencoding_encode(share_id), true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Claim", reply->status));
    return {};
}

std::expected<ShareLinkCreated, std::string> ApiClient::create_share_link(std::string_view encrypted_payload,
                                                                          std::uint32_t expires_in_days,
                                                                          std::uint32_t max_claims) {
    // The lifetime goes out as a number of days, while the reply gives the expiry as a single
    // integer.
    const std::string body = json::dump(nlohmann::json{
        {"encrypted_payload", std::string(encrypted_payload)},
        {"expires_in_days", expires_in_days},
        {"max_claims", max_claims},
    });
    auto reply = send(HttpMethod::Post, "/api/share/link", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Create share link", reply->status, reply->body.view()));
    }
    auto parsed = json::parse(reply->body.view());
    if (!parsed) return std::unexpected(parsed.error());
    const json::Value* share_id = member(*parsed, "share_id");
    if (share_id == nullptr || !share_id->is_string()) return std::unexpected(std::string(kMissingShareId));
    // The id is required, but the expiry is not: without an integer there, the link is returned
    // with an empty expiry.
    return ShareLinkCreated{share_id->get<std::string>(), as_i64(member(*parsed, "expires_at"))};
}

std::expected<std::vector<models::ShareLinkMetadata>, std::string> ApiClient::list_share_links() {
    auto reply = send(HttpMethod::Get, "/api/share/links", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("List share links", reply->status, reply->body.view()));
    }
    auto parsed = json::parse(reply->body.view());
    if (!parsed) return std::unexpected(parsed.error());
    const json::Value* links = member(*parsed, "links");
    // A missing or mistyped "links" is an error, whereas an empty array is a valid answer and
    // gives an empty list. That keeps a malformed reply from looking like a user without links.
    if (links == nullptr || !links->is_array()) return std::unexpected(std::string(kMissingLinksArray));
    std::vector<models::ShareLinkMetadata> out;
    // The result may be shorter than the array: of three entries, one without a "revoked" flag is
    // left out and the other two are returned in their order.
    for (const auto& element : *links) {
        // One unreadable link does not hide the others.
        if (auto link = link_from(element)) out.push_back(std::move(*link));
    }
    return out;
}

std::expected<void, std::string> ApiClient::revoke_share_link(std::string_view link_id) {
    // The id stands between two fixed parts of the path, so escaping its slashes is what keeps
    // "/revoke" the segment directly after it.
    auto reply = send(HttpMethod::Post, "/api/share/link/" + urlencoding_encode(link_id) + "/revoke", true);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Revoke share link", reply->status, reply->body.view()));
    }
    return {};
}

}  // namespace kelvo_core::api
