// Sharing against the real `kelvo-cloud` executable on loopback: sharing keys,
// shares through the inbox (paging, the page cap, a failing later page),
// claims and share links, and the client's reading of the replies.

#include <gtest/gtest.h>

#include "exchange_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

namespace {

// Takes url(), port() and the running service from ServiceSuite. The class of its own gives these
// tests their suite name.
class Sharing : public ServiceSuite {};

// Random bytes will do as a key because nothing in these tests encrypts to it. The service is only
// seen to ask for 32 bytes in standard Base64.
std::string random_public_key() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    return crypto::base64_encode(bytes);
}

// Makes an address that differs from the stored one in case and outer white space, to test that
// the service normalizes it. The cast to unsigned char is needed because toupper is undefined for
// negative char values.
std::string shouted(std::string email) {
    for (char& c : email) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return " " + email + "\t";
}

// The form in which the service is expected to give an address back.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A share from `from` to `to` whose payload text is `payload`.
std::expected<void, std::string> send_share(ApiClient& from, const std::string& to,
                                            const std::string& payload,
                                            std::string_view item_type = "entry") {
    // The wrapped key, nonce and ephemeral key are placeholders. The service passes them on
    // without opening them, so only the payload tells one share from another.
    return from.share_with_user(to, payload, "wrapped", "nonce", "ephemeral", {true, false, false, true},
                                item_type);
}

}  // namespace

// Follows a sharing key from unpublished to published, replaced and wrongly replaced, always
// looking it up from another account.
TEST_F(Sharing, PublishedKeysAreFoundByAddress) {
    auto a = new_signed_in(url(), "keys-a");
    auto b = new_signed_in(url(), "keys-b");
    ASSERT_TRUE(a.has_value() && b.has_value());

    // Nothing published yet, and an address without an account: both none.
    for (const std::string& email : {a->account.email, std::string("nobody@example.com")}) {
        // There are two layers in the result: the outer one says whether the call worked, the
        // inner one whether a key exists. A missing key is a successful call with an empty value.
        auto none = b->client.get_user_share_key(email);
        ASSERT_TRUE(none.has_value()) << none.error();
        EXPECT_FALSE(none->has_value()) << email;
    }

    const std::string key = random_public_key();
    ASSERT_TRUE(a->client.register_share_key(key).has_value());
    auto found = b->client.get_user_share_key(shouted(a->account.email));
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->public_key, key);
    EXPECT_EQ((*found)->email, lowered(a->account.email));
    // Kept to show below that a new key belongs to the same user and does not create another
    // record.
    const std::int64_t user_id = (*found)->user_id;

    // Publishing again replaces the key; the user keeps its id.
    const std::string next = random_public_key();
    ASSERT_TRUE(a->client.register_share_key(next).has_value());
    found = b->client.get_user_share_key(a->account.email);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->public_key, next);
    EXPECT_EQ((*found)->user_id, user_id);

    // Not a 32-byte key in standard Base64: refused, the published key stays.
    for (const std::string& bad :
         {std::string("not base64"), crypto::base64_encode(std::vector<std::uint8_t>(31))}) {
        // The second bad key is valid Base64 of 31 bytes, one short, so it is the length check
        // that refuses it.
        auto refused = a->client.register_share_key(bad);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Register share key failed (400 Bad Request)");
    }
    found = b->client.get_user_share_key(a->account.email);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->public_key, next);

    // The lookup needs a signed-in caller.
    auto anonymous = ApiClient::new_(url());
    // Some token has to be set, or the client would answer "Not authenticated" itself and the
    // service would never be asked.
    anonymous.set_token("not-a-token");
    EXPECT_EQ(error_text(anonymous.get_user_share_key(a->account.email)),
              "Get share key failed (401 Unauthorized)");
}

// An upload can carry a sharing key, and the key is published only when the vault itself is
// stored. The sequence mixes accepted and refused uploads and looks the key up after them.
TEST_F(Sharing, AStoredVaultUploadPublishesItsSharingKey) {
    auto a = new_signed_in(url(), "vault-key");
    ASSERT_TRUE(a.has_value()) << a.error();
    // The revision is the one that the upload builds on, so stored uploads have to count 0, 1, 2,
    // 3. The other fields are placeholders.
    auto sealed = [](std::uint64_t revision) {
        models::EncryptedVaultContainer c;
        c.nonce = "nonce";
        c.ciphertext = "ciphertext";
        c.wrapped_account_key = "wrapped";
        c.wrap_nonce = "wrap-nonce";
        c.server_revision = revision;
        return c;
    };

    const std::string key = random_public_key();
    ASSERT_TRUE(a->client.upload_vault_with_share_key(sealed(0), key).has_value());
    auto found = a->client.get_user_share_key(a->account.email);
    ASSERT_TRUE(found.has_value() && found->has_value()) << error_text(found);
    EXPECT_EQ((*found)->public_key, key);

    // An upload without a key, one refused for its revision, and one whose key
    // is no sharing key leave the published key as it was.
    ASSERT_TRUE(a->client.upload_vault_with_share_key(sealed(1), std::nullopt).has_value());
    // Revision 0 is out of date by now, so the vault is refused. The key sent with it must not be
    // published on its own.
    EXPECT_FALSE(a->client.upload_vault_with_share_key(sealed(0), random_public_key()).has_value());
    // The same kind of key makes register_share_key fail, but here the vault is stored and the key
    // is passed over.
    ASSERT_TRUE(a->client.upload_vault_with_share_key(sealed(2), std::string("share-pk")).has_value());
    found = a->client.get_user_share_key(a->account.email);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->public_key, key);

    const std::string next = random_public_key();
    // Revision 3 is accepted only because the upload with the unusable key counted as a stored
    // one.
    ASSERT_TRUE(a->client.upload_vault_with_share_key(sealed(3), next).has_value());
    found = a->client.get_user_share_key(a->account.email);
    ASSERT_TRUE(found.has_value() && found->has_value());
    EXPECT_EQ((*found)->public_key, next);
}

// Lets the service give a good reply and has a fault rewrite one part of it, to pin down what the
// client accepts. A bad user id or public key fails the lookup, while a bad email merely reads as
// none.
TEST_F(Sharing, KeyLookupRepliesAreReadByTheirRules) {
    auto a = new_signed_in(url(), "lookup");
    ASSERT_TRUE(a.has_value()) << a.error();
    // Without a published key the reply would have no fields to rewrite.
    ASSERT_TRUE(a->client.register_share_key(random_public_key()).has_value());
    // Faults match the path as the service sees it: decoded.
    const std::string path = "/api/share/key/" + a->account.email;

    struct Case {
        std::string name;
        nlohmann::json fault;
        std::string error;  // empty: read
        // An empty value here means that the reply's email is expected to read as none. The call
        // itself still succeeds.
        std::optional<std::string> email;
        std::int64_t user_id = 0;
    };
    // The id must be a JSON integer that fits 64 signed bits: 7.0 is refused although it is whole,
    // 9223372036854775808 is one above the largest value, and -3 is accepted. In the spaced email
    // the trimming has to remove a no-break space and a line feed as well as plain spaces, and the
    // letters come back in lower case.
    const std::vector<Case> cases = {
        {"float user id", {{"set_keys", {{"user_id", 7.0}}}}, "Missing user_id"},
        {"text user id", {{"set_keys", {{"user_id", "7"}}}}, "Missing user_id"},
        {"user id above i64", {{"set_keys", {{"user_id", 9223372036854775808ull}}}}, "Missing user_id"},
        {"no public key", {{"remove_keys", {"public_key"}}}, "Missing public_key"},
        {"numeric public key", {{"set_keys", {{"public_key", 5}}}}, "Missing public_key"},
        {"negative user id", {{"set_keys", {{"user_id", -3}}}}, "", lowered(a->account.email), -3},
        {"numeric email", {{"set_keys", {{"email", 12}, {"user_id", 4}}}}, "", std::nullopt, 4},
        {"null email", {{"set_keys", {{"email", nullptr}, {"user_id", 4}}}}, "", std::nullopt, 4},
        {"spaced email",
         {{"set_keys", {{"email", "\u00a0 MiXed@Example.COM \n"}, {"user_id", 4}}}},
         "",
         std::string("mixed@example.com"),
         4},
        {"forced 500", {{"status", 500}}, "Get share key failed (500 Internal Server Error)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The table is const, so the path is added to a copy.
        nlohmann::json fault = c.fault;
        fault["path"] = path;
        // A fault without a count is used up by one matching request, so each case arms its own
        // and leaves nothing for the next.
        ASSERT_TRUE(arm_fault(port(), fault).has_value());
        auto got = a->client.get_user_share_key(a->account.email);
        if (!c.error.empty()) {
            EXPECT_EQ(error_text(got), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->user_id, c.user_id);
        EXPECT_EQ((*got)->email, c.email);
    }
}

// Takes one share through its whole life: sent to a badly typed address, read field by field,
// refused to the wrong account, claimed, and claimed again.
TEST_F(Sharing, ASentShareReachesTheRecipientsInboxAndIsClaimed) {
    auto a = new_signed_in(url(), "sender");
    auto b = new_signed_in(url(), "recipient");
    ASSERT_TRUE(a.has_value() && b.has_value());

    ASSERT_TRUE(a->client
                    .share_with_user(shouted(b->account.email), "nonce:cipher", "wk", "wkn", "eph",
                                     {true, false, true, false}, "entry")
                    .has_value());
    auto inbox = b->client.get_share_inbox();
    ASSERT_TRUE(inbox.has_value()) << inbox.error();
    ASSERT_EQ(inbox->size(), 1u);
    // A copy, because inbox is assigned again below while the id is still needed.
    const models::InboxItem item = inbox->front();
    EXPECT_FALSE(item.id.empty());
    // The sender was not part of the request, so the service must have taken it from the bearer
    // token.
    EXPECT_EQ(item.sender_email, a->account.email);
    EXPECT_EQ(item.encrypted_payload, "nonce:cipher");
    EXPECT_EQ(item.wrapped_key, "wk");
    EXPECT_EQ(item.wrapped_key_nonce, "wkn");
    EXPECT_EQ(item.ephemeral_pub, "eph");
    EXPECT_EQ(item.permissions, (models::SharePermissions{true, false, true, false}));
    // The web front end's "entry" is stored as the form the inbox reader knows.
    EXPECT_EQ(item.item_type, models::SharedItemType::Entry);
    EXPECT_GT(item.created_at, 0);
    EXPECT_FALSE(item.expires_at.has_value());

    // Only the recipient sees it, and only the recipient claims it.
    auto senders = a->client.get_share_inbox();
    ASSERT_TRUE(senders.has_value());
    EXPECT_TRUE(senders->empty());
    // The sender gets the same 404 as for an id that does not exist, so the answer does not reveal
    // that the item is there.
    EXPECT_EQ(error_text(a->client.claim_share_item(item.id)), "Claim failed (404 Not Found)");

    ASSERT_TRUE(b->client.claim_share_item(item.id).has_value());
    inbox = b->client.get_share_inbox();
    ASSERT_TRUE(inbox.has_value());
    EXPECT_TRUE(inbox->empty());
    // Claiming again does no harm; an id holding "/" or "?" stays one path segment.
    EXPECT_TRUE(b->client.claim_share_item(item.id).has_value());
    // Sent unescaped, the "?" would begin a query string and the "/" a further segment. Escaped,
    // the whole text is one id, and no item has it.
    EXPECT_EQ(error_text(b->client.claim_share_item(item.id + "/x?y")), "Claim failed (404 Not Found)");
}

// A type that the inbox reader does not know would make the recipient's whole page unreadable, so
// the service has to refuse it when it is sent.
TEST_F(Sharing, SharesThatTheInboxCouldNotReadAreRefused) {
    auto a = new_signed_in(url(), "types-a");
    auto b = new_signed_in(url(), "types-b");
    ASSERT_TRUE(a.has_value() && b.has_value());

    // Two spellings for each of the three types. The text on the left is sent, the value on the
    // right is what the inbox must return.
    const std::vector<std::pair<std::string, models::SharedItemType>> accepted = {
        {"entry", models::SharedItemType::Entry},       {"Entry", models::SharedItemType::Entry},
        {"VaultKey", models::SharedItemType::VaultKey}, {"vault_key", models::SharedItemType::VaultKey},
        {"link", models::SharedItemType::Link},         {"Link", models::SharedItemType::Link},
    };
    for (const auto& [text, type] : accepted) {
        // The type text doubles as the payload, which lets the loop below tell the items apart and
        // check their order.
        ASSERT_TRUE(send_share(a->client, b->account.email, text, text).has_value()) << text;
    }
    auto refused = send_share(a->client, b->account.email, "x", "folder");
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(contains(refused.error(), "Share failed (400 Bad Request): {\"error\":")) << refused.error();

    auto inbox = b->client.get_share_inbox();
    ASSERT_TRUE(inbox.has_value()) << inbox.error();
    // The sizes are equal only if the refused "folder" share left nothing behind.
    ASSERT_EQ(inbox->size(), accepted.size());
    for (std::size_t i = 0; i < accepted.size(); ++i) {
        EXPECT_EQ((*inbox)[i].encrypted_payload, accepted[i].first);
        EXPECT_EQ((*inbox)[i].item_type, accepted[i].second) << accepted[i].first;
    }

    // No account behind the address: the long shape carries the service's reason.
    auto nobody = send_share(a->client, "nobody-here@example.com", "x");
    EXPECT_EQ(error_text(nobody), "Share failed (404 Not Found): {\"error\":\"recipient not found\"}");
}

// Reads 250 shares first as a whole and then by single pages, and ends with later pages that fail
// or cannot be read.
TEST_F(Sharing, TheInboxIsReadPageByPage) {
    auto a = new_signed_in(url(), "pages-a");
    auto b = new_signed_in(url(), "pages-b");
    ASSERT_TRUE(a.has_value() && b.has_value());
    constexpr int kItems = 250;
    for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(send_share(a->client, b->account.email, "payload-" + std::to_string(i)).has_value());
    }

    // Three pages of at most 100, in the order sent.
    auto all = b->client.get_share_inbox();
    ASSERT_TRUE(all.has_value()) << all.error();
    ASSERT_EQ(all->size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i)
        EXPECT_EQ((*all)[static_cast<std::size_t>(i)].encrypted_payload, "payload-" + std::to_string(i));

    auto first = b->client.get_share_inbox_page(100, std::nullopt);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->items.size(), 100u);
    ASSERT_TRUE(first->next_cursor.has_value());
    // A cursor marks a position and is not tied to a page size: seven items from the same cursor
    // start at payload-100, just as the page of 100 below does.
    auto small = b->client.get_share_inbox_page(7, first->next_cursor);
    ASSERT_TRUE(small.has_value()) << small.error();
    ASSERT_EQ(small->items.size(), 7u);
    EXPECT_EQ(small->items.front().encrypted_payload, "payload-100");
    // The first cursor is used a second time, so reading a page does not use it up.
    auto second = b->client.get_share_inbox_page(100, first->next_cursor);
    ASSERT_TRUE(second.has_value() && second->next_cursor.has_value());
    // With no limit given, the service's default applies. It is large enough for the 50 items that
    // remain after two pages of 100.
    auto last = b->client.get_share_inbox_page(std::nullopt, second->next_cursor);
    ASSERT_TRUE(last.has_value()) << last.error();
    EXPECT_EQ(last->items.size(), 50u);
    EXPECT_EQ(last->items.back().encrypted_payload, "payload-249");
    EXPECT_FALSE(last->next_cursor.has_value());
    // A cursor that cannot be read is an error. Treating it as the beginning would make a client
    // read the same items again.
    EXPECT_EQ(error_text(b->client.get_share_inbox_page(100, "not-a-cursor")),
              "Get inbox failed (400 Bad Request)");

    // A later page that fails fails the whole read; the earlier pages are dropped.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/share/inbox"}, {"skip", 2}, {"status", 500}}).has_value());
    EXPECT_EQ(error_text(b->client.get_share_inbox()), "Get inbox failed (500 Internal Server Error)");
    // So does a page holding one item that the inbox reader refuses.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/share/inbox"},
                                   {"skip", 1},
                                   {"set_keys", {{"items", {{{"id", "only-an-id"}}}}}}})
                    .has_value());
    auto unreadable = b->client.get_share_inbox();
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_TRUE(contains(unreadable.error(), "missing field `sender_email`")) << unreadable.error();
}

// Covers both ends of the paging loop: an empty page must not stop it too early, and a service
// that never stops naming a next page must not keep it going for ever.
TEST_F(Sharing, TheInboxReadStopsAfterAThousandPages) {
    auto a = new_signed_in(url(), "cap-a");
    auto b = new_signed_in(url(), "cap-b");
    ASSERT_TRUE(a.has_value() && b.has_value());
    ASSERT_TRUE(send_share(a->client, b->account.email, "only").has_value());

    // An empty page that names a next page does not end the read.
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/share/inbox"},
                                   {"set_keys", {{"items", nlohmann::json::array()}, {"next_cursor", "0"}}}})
                    .has_value());
    auto after_empty = b->client.get_share_inbox();
    ASSERT_TRUE(after_empty.has_value()) << after_empty.error();
    EXPECT_EQ(after_empty->size(), 1u);

    // A service that always names a next page (here: the first page again) is
    // followed for 1000 pages, whose items all come back, and no further.
    ASSERT_TRUE(
        arm_fault(port(),
                  {{"path", "/api/share/inbox"}, {"count", 1001}, {"set_keys", {{"next_cursor", "0"}}}})
            .has_value());
    auto capped = b->client.get_share_inbox();
    ASSERT_TRUE(capped.has_value()) << capped.error();
    // One item comes back on each of 1000 pages. Reaching the cap ends the read as a success, not
    // as an error.
    EXPECT_EQ(capped->size(), 1000u);
    // Exactly one rewrite is left: the read sent 1000 requests.
    auto leftover = b->client.get_share_inbox_page(100, std::nullopt);
    ASSERT_TRUE(leftover.has_value());
    EXPECT_EQ(leftover->next_cursor, std::optional<std::string>("0"));
    leftover = b->client.get_share_inbox_page(100, std::nullopt);
    ASSERT_TRUE(leftover.has_value());
    EXPECT_FALSE(leftover->next_cursor.has_value());
}

// Creates two links with different limits and checks the owner's list, the view of another
// account, revocation and the refused inputs.
TEST_F(Sharing, ShareLinksAreCreatedListedAndRevoked) {
    auto a = new_signed_in(url(), "links-a");
    auto other = new_signed_in(url(), "links-b");
    ASSERT_TRUE(a.has_value() && other.has_value());

    // The numbers are the days until expiry and the number of claims allowed. A claim limit of 0,
    // as in the second link, stands for no limit.
    auto first = a->client.create_share_link("nonce:cipher-1", 7, 3);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->share_id.empty());
    ASSERT_TRUE(first->expires_at.has_value());
    auto second = a->client.create_share_link("nonce:cipher-2", 1, 0);
    ASSERT_TRUE(second.has_value()) << second.error();

    auto links = a->client.list_share_links();
    ASSERT_TRUE(links.has_value()) << links.error();
    ASSERT_EQ(links->size(), 2u);
    // Refers into links, so it must not be used once links is assigned again further down.
    const models::ShareLinkMetadata& l1 = (*links)[0];
    EXPECT_EQ(l1.id, first->share_id);
    EXPECT_EQ(l1.expires_at, first->expires_at);
    // Seven days are 604800 seconds. The difference is exact because it compares two times from
    // the same record, not the test's own clock.
    EXPECT_EQ(*l1.expires_at - l1.created_at, 7 * 24 * 3600);
    EXPECT_EQ(l1.max_claims, 3u);
    EXPECT_EQ(l1.claim_count, 0u);
    EXPECT_FALSE(l1.revoked);
    EXPECT_EQ((*links)[1].id, second->share_id);
    EXPECT_EQ((*links)[1].max_claims, 0u);

    // Another account neither lists nor revokes them.
    auto others = other->client.list_share_links();
    ASSERT_TRUE(others.has_value());
    EXPECT_TRUE(others->empty());
    // Another account's link gets the same answer as an unknown one, so the refusal does not
    // confirm that it exists.
    EXPECT_TRUE(contains(error_text(other->client.revoke_share_link(first->share_id)),
                         "Revoke share link failed (404 Not Found): {"));

    ASSERT_TRUE(a->client.revoke_share_link(first->share_id).has_value());
    links = a->client.list_share_links();
    ASSERT_TRUE(links.has_value());
    // Revoking marks the link but keeps it in the list and in its place.
    EXPECT_TRUE((*links)[0].revoked);
    EXPECT_FALSE((*links)[1].revoked);

    EXPECT_EQ(
        error_text(a->client.create_share_link("p", 0, 1)),
        "Create share link failed (400 Bad Request): {\"error\":\"expires_in_days must be at least 1\"}");
    // The message comes from the revoke handler itself, which shows that the escaped text reached
    // it as one id and did not miss the route.
    EXPECT_EQ(error_text(a->client.revoke_share_link("a/b?c")),
              "Revoke share link failed (404 Not Found): {\"error\":\"share link not found\"}");
}

// Shows which parts of a reply the client insists on. The share id and the links array are
// required, an unusable expiry reads as none, and an unusable list element is skipped.
TEST_F(Sharing, ShareLinkRepliesAreReadByTheirRules) {
    auto a = new_signed_in(url(), "link-replies");
    ASSERT_TRUE(a.has_value()) << a.error();

    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/share/link"}, {"remove_keys", {"expires_at"}}}).has_value());
    // The link exists by the time the reply is read, so a missing expiry does not turn the call
    // into a failure.
    auto no_expiry = a->client.create_share_link("p", 1, 1);
    ASSERT_TRUE(no_expiry.has_value()) << no_expiry.error();
    EXPECT_FALSE(no_expiry->expires_at.has_value());
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/share/link"}, {"set_keys", {{"expires_at", "soon"}}}}).has_value());
    auto text_expiry = a->client.create_share_link("p", 1, 1);
    ASSERT_TRUE(text_expiry.has_value()) << text_expiry.error();
    EXPECT_FALSE(text_expiry->expires_at.has_value());
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/share/link"}, {"remove_keys", {"share_id"}}}).has_value());
    // The id is different: without it the caller could neither pass the link on nor revoke it.
    EXPECT_EQ(error_text(a->client.create_share_link("p", 1, 1)), "Missing share_id");

    // Unreadable elements are left out, the others keep their order; counters
    // beyond 32 bits saturate instead of wrapping.
    const nlohmann::json links = nlohmann::json::array({
        {{"id", "keep-1"},
         {"created_at", 10},
         {"expires_at", 20},
         {"max_claims", 1},
         {"claim_count", 0},
         {"revoked", false}},
        {{"id", "no-revoked"}, {"created_at", 10}, {"max_claims", 1}, {"claim_count", 0}},
        {{"id", "text-created"},
         {"created_at", "10"},
         {"max_claims", 1},
         {"claim_count", 0},
         {"revoked", false}},
        {{"id", "negative"}, {"created_at", 10}, {"max_claims", -1}, {"claim_count", 0}, {"revoked", false}},
        {{"id", "fraction"}, {"created_at", 10}, {"max_claims", 1.5}, {"claim_count", 0}, {"revoked", false}},
        "not an object",
        {{"id", "keep-2"},
         {"created_at", -5},
         {"max_claims", 4294967296ull},
         {"claim_count", 18446744073709551615ull},
         {"revoked", true}},
    });
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/share/links"}, {"set_keys", {{"links", links}}}}).has_value());
    auto listed = a->client.list_share_links();
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0], (models::ShareLinkMetadata{"keep-1", 10, 20, 1, 0, false}));
    EXPECT_EQ((*listed)[1],
              (models::ShareLinkMetadata{"keep-2", -5, std::nullopt, 4294967295u, 4294967295u, true}));

    // An object in place of the array leaves nothing to go through, so the whole reply is refused
    // and not read as an empty list.
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/share/links"}, {"set_keys", {{"links", {{"a", 1}}}}}}).has_value());
    EXPECT_EQ(error_text(a->client.list_share_links()), "Missing links array");
    ASSERT_TRUE(arm_fault(port(), {{"path", "/api/share/links"}, {"status", 503}}).has_value());
    EXPECT_TRUE(contains(error_text(a->client.list_share_links()),
                         "List share links failed (503 Service Unavailable): {\"error\":"));
}

// Checks the exact bytes that the client sends, using a server that records requests and gives
// prepared answers. The same server then supplies failures and unreadable bodies, to compare the
// error texts of all the calls.
TEST_F(Sharing, RequestsAreSentAsSpecified) {
    CaptureServer capture;
    auto client = ApiClient::new_(capture.base_url());
    client.set_token("tok");

    // This answer stays in force for the calls that follow. The inbox reads need the items array,
    // and the other calls succeed with the same body.
    capture.answer(200, R"({"items":[]})");
    ASSERT_TRUE(client.register_share_key("PK").has_value());
    ASSERT_TRUE(client
                    .share_with_user(" Bob@Example.com ", "enc", "wk", "wkn", "eph",
                                     {true, false, true, false}, "entry")
                    .has_value());
    ASSERT_TRUE(client.get_share_inbox_page(std::nullopt, std::nullopt).has_value());
    // The cursor is escaped byte by byte: the space becomes %20, the slash %2F, and the accented
    // letter its two UTF-8 bytes, %C3%A9.
    ASSERT_TRUE(client.get_share_inbox_page(100, "c 1/é").has_value());
    // An empty cursor is still a cursor and is sent as "cursor=", whereas an absent one is left
    // out of the address.
    ASSERT_TRUE(client.get_share_inbox_page(std::nullopt, "").has_value());
    ASSERT_TRUE(client.claim_share_item("id/1?x").has_value());
    capture.answer(200, R"({"share_id":"s"})");
    ASSERT_TRUE(client.create_share_link("enc", 365, 0).has_value());
    ASSERT_TRUE(client.revoke_share_link("l 1").has_value());
    capture.answer(404, "");
    // A 404 on this lookup means that there is no key, so the call succeeds with an empty value.
    ASSERT_TRUE(client.get_user_share_key("a b@c.d").has_value());

    struct Expected {
        std::string method, target, body;
    };
    // Follows the order of the calls above, one entry for each. The body keys are in alphabetical
    // order because the JSON library sorts them, so the texts can be compared as they are.
    const std::vector<Expected> expected = {
        {"POST", "/api/share/key", R"({"public_key":"PK"})"},
        {"POST", "/api/share/send",
         R"({"encrypted_payload":"enc","ephemeral_pub":"eph","item_type":"entry",)"
         R"("permissions":{"can_edit":false,"can_reshare":true,"can_view":true,"show_password":false},)"
         R"("recipient_email":" Bob@Example.com ","wrapped_key":"wk","wrapped_key_nonce":"wkn"})"},
        {"GET", "/api/share/inbox", ""},
        {"GET", "/api/share/inbox?limit=100&cursor=c%201%2F%C3%A9", ""},
        {"GET", "/api/share/inbox?cursor=", ""},
        {"POST", "/api/share/claim/id%2F1%3Fx", ""},
        {"POST", "/api/share/link", R"({"encrypted_payload":"enc","expires_in_days":365,"max_claims":0})"},
        {"POST", "/api/share/link/l%201/revoke", ""},
        {"GET", "/api/share/key/a%20b%40c.d", ""},
    };
    const auto seen = capture.seen();
    // An ASSERT, because the loop below indexes seen by the size of the expected list.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].body, expected[i].body);
        EXPECT_EQ(seen[i].authorization, "Bearer tok");
    }

    // The whole inbox: limit 100 first, then the cursor of the page before.
    CaptureServer pages;
    auto paging = ApiClient::new_(pages.base_url());
    paging.set_token("tok");
    pages.answer(200, R"({"items":[],"next_cursor":null})");
    ASSERT_TRUE(paging.get_share_inbox().has_value());
    pages.answer(200, R"({"items":[],"next_cursor":""})");
    ASSERT_TRUE(paging.get_share_inbox().has_value());
    pages.answer(200, R"({"items":[]})");
    ASSERT_TRUE(paging.get_share_inbox().has_value());
    const auto requests = pages.seen();
    ASSERT_EQ(requests.size(), 3u);
    // A null, an empty and a missing next_cursor all end the read after one page, which makes
    // three reads exactly three requests. An empty cursor in a reply is therefore an end, although
    // a caller may send one.
    for (const auto& r : requests) EXPECT_EQ(r.target, "/api/share/inbox?limit=100");

    // Statuses: short shapes carry no body, long shapes the whole body.
    capture.answer(502, "upstream <down>");
    // The calls run while the list is built, and the results are compared afterwards, so one wrong
    // text does not hide the others.
    const std::vector<std::pair<std::string, std::string>> failures = {
        {error_text(client.register_share_key("k")), "Register share key failed (502 Bad Gateway)"},
        {error_text(client.get_user_share_key("e")), "Get share key failed (502 Bad Gateway)"},
        {error_text(client.share_with_user("e", "p", "w", "n", "x", {}, "entry")),
         "Share failed (502 Bad Gateway): upstream <down>"},
        {error_text(client.get_share_inbox_page(1, std::nullopt)), "Get inbox failed (502 Bad Gateway)"},
        {error_text(client.get_share_inbox()), "Get inbox failed (502 Bad Gateway)"},
        {error_text(client.claim_share_item("i")), "Claim failed (502 Bad Gateway)"},
        {error_text(client.create_share_link("p", 1, 1)),
         "Create share link failed (502 Bad Gateway): upstream <down>"},
        {error_text(client.list_share_links()), "List share links failed (502 Bad Gateway): upstream <down>"},
        {error_text(client.revoke_share_link("l")),
         "Revoke share link failed (502 Bad Gateway): upstream <down>"},
    };
    for (const auto& [got, want] : failures) EXPECT_EQ(got, want);

    // Bodies that are not JSON fail with the reader's description alone.
    capture.answer(200, "not json");
    for (const std::string& got :
         {error_text(client.get_user_share_key("e")), error_text(client.list_share_links()),
          error_text(client.create_share_link("p", 1, 1)),
          error_text(client.get_share_inbox_page(1, std::nullopt))}) {
        // The position belongs to the JSON parser's message. Only this part is checked, which
        // leaves the rest of the wording free.
        EXPECT_TRUE(contains(got, "at line 1 column")) << got;
    }
}

namespace {

// A claim of the link as a browser sends it: no token, no body.
httplib::Result claim_link(int port, const std::string& id) {
    // Uses a plain HTTP client because ApiClient would add what a browser visitor does not have.
    // The result is empty if the connection fails, so callers test it before they read the status
    // where that matters.
    httplib::Client http("127.0.0.1", port);
    return http.Post("/api/share/l/" + kelvo_core::api::urlencoding_encode(id) + "/claim");
}

}  // namespace

// Brings three links to three different ends: one uses up its claims, one is revoked and one
// expires. They all answer 410 with their own reason, while a link that never existed answers 404.
TEST_F(Sharing, ShareLinksAreClaimedUpToTheirLimitUntilExpiryOrRevocation) {
    auto a = new_signed_in(url(), "claims-a");
    ASSERT_TRUE(a.has_value()) << a.error();
    // The links are listed in the order they are created here, and the checks at the end rely on
    // that order.
    auto twice = a->client.create_share_link("nonce:twice", 7, 2);
    auto unlimited = a->client.create_share_link("nonce:unlimited", 1, 0);
    auto expiring = a->client.create_share_link("nonce:expiring", 1, 0);
    ASSERT_TRUE(twice && unlimited && expiring);

    for (int n = 1; n <= 2; ++n) {
        auto r = claim_link(port(), twice->share_id);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        // A cached reply would hand out the payload without the claim being counted.
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
        const auto body = nlohmann::json::parse(r->body);
        EXPECT_EQ(body["encrypted_payload"], "nonce:twice");
        // The count in the reply already includes the claim being answered: 1 for the first and 2
        // for the second, which is also the last one allowed.
        EXPECT_EQ(body["claim_count"], n);
        EXPECT_EQ(body["max_claims"], 2);
        EXPECT_EQ(body["expires_at"], *twice->expires_at);
    }
    auto spent = claim_link(port(), twice->share_id);
    ASSERT_TRUE(spent);
    EXPECT_EQ(spent->status, 410);
    EXPECT_EQ(spent->body, R"({"error":"share link has no claims left"})");

    // Five claims on a limit of 0 show that zero does not mean none.
    for (int n = 0; n < 5; ++n) ASSERT_EQ(claim_link(port(), unlimited->share_id)->status, 200);

    // The service is a separate process, so the test cannot move its clock and uses a test route
    // to expire the link instead.
    httplib::Client hooks("127.0.0.1", port());
    auto expire = hooks.Post("/api/test/expire-share-link", nlohmann::json{{"id", expiring->share_id}}.dump(),
                             "application/json");
    ASSERT_TRUE(expire);
    ASSERT_EQ(expire->status, 200) << expire->body;
    // This link has no claim limit and was not revoked, which leaves expiry as the only possible
    // reason.
    auto expired = claim_link(port(), expiring->share_id);
    EXPECT_EQ(expired->status, 410);
    EXPECT_EQ(expired->body, R"({"error":"share link expired"})");

    ASSERT_TRUE(a->client.revoke_share_link(unlimited->share_id).has_value());
    auto revoked = claim_link(port(), unlimited->share_id);
    EXPECT_EQ(revoked->status, 410);
    EXPECT_EQ(revoked->body, R"({"error":"share link revoked"})");
    EXPECT_EQ(claim_link(port(), "no-such-link")->status, 404);

    // The owner's list shows the counts; refused claims are not counted.
    auto links = a->client.list_share_links();
    ASSERT_TRUE(links.has_value()) << links.error();
    ASSERT_EQ(links->size(), 3u);
    // The third attempt on the first link and the attempt after the revocation were both refused,
    // so the counts stay at 2 and 5. The expired link was never claimed and stays at 0.
    EXPECT_EQ((*links)[0].claim_count, 2u);
    EXPECT_EQ((*links)[1].claim_count, 5u);
    EXPECT_TRUE((*links)[1].revoked);
    EXPECT_EQ((*links)[2].claim_count, 0u);
}

// The page and its two assets must carry the same strict headers. The policy denies everything by
// default and allows scripts, styles and connections from the same origin only.
TEST_F(Sharing, TheLinkPageServesOnlyItsOwnScriptAndStyle) {
    httplib::Client http("127.0.0.1", port());
    // No link with this id exists, yet the page answers 200. Whether a link can be used is decided
    // by the claim request, not by the page.
    for (const char* path : {"/share/l/some-id", "/share/assets/link.js", "/share/assets/link.css"}) {
        auto r = http.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_EQ(
            r->get_header_value("Content-Security-Policy"),
            "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; base-uri 'none'; "
            "form-action 'none'; frame-ancestors 'none'")
            << path;
        // The address of the page contains the link id, which a Referer header would pass on to
        // other sites.
        EXPECT_EQ(r->get_header_value("Referrer-Policy"), "no-referrer") << path;
        EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << path;
    }
    auto page = http.Get("/share/l/some-id");
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The script has to be a file of its own, because the policy above blocks inline code and the
    // page would do nothing with it.
    EXPECT_NE(page->body.find(R"(<script src="/share/assets/link.js" defer></script>)"), std::string::npos);
    // No inline script or style at all.
    EXPECT_EQ(page->body.find("<script>"), std::string::npos);
    EXPECT_EQ(page->body.find("style="), std::string::npos);
    // A link id is one path segment, so a further slash matches no route.
    EXPECT_EQ(http.Get("/share/l/a/b")->status, 404);
}
