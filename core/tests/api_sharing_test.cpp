// The sharing methods of the cloud client where no service is needed: the
// path-segment encoder, the inbox page reader and the bearer guard. (Against
// the development service: cloud/tests/sharing_test.)

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "api_test_support.hpp"
#include "kelvo_core/api.hpp"

using namespace kelvo_core::api;
namespace json = kelvo_core::json;
namespace models = kelvo_core::models;

using namespace api_test;

TEST(PathSegments, PercentEncodingKeepsOnlyUnreservedCharacters) {
    // Every byte outside letters, digits and "-._~" becomes a percent sign and two upper-case hex
    // digits. Text is handled byte by byte, so é, two bytes in UTF-8, gives two escapes. The
    // percent sign is escaped as well, so encoding twice would turn "/" into "%252F". The case
    // with a NUL passes its length, 2, because a plain C string would end at that byte.
    const std::pair<std::string, std::string> cases[] = {
        {"a-b.c_d~e", "a-b.c_d~e"},
        {"AZaz09", "AZaz09"},
        {" ", "%20"},
        {"@", "%40"},
        {"/", "%2F"},
        {"%", "%25"},
        {"?&=#+", "%3F%26%3D%23%2B"},
        {"\xC3\xA9", "%C3%A9"},         // é
        {"\xE2\x82\xAC", "%E2%82%AC"},  // €
        {"bob@example.com", "bob%40example.com"},
        {std::string("\0x", 2), "%00x"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases) EXPECT_EQ(urlencoding_encode(text), encoded) << text;
}

TEST(ReplyRecords, InboxPages) {
    // A complete item without "expires_at", reused below as it is and in a damaged form. The first
    // two pieces end in a comma and the closing brace comes last, which the damaged case relies
    // on.
    const std::string item =
        R"({"id":"i","sender_email":"s","encrypted_payload":"p","wrapped_key":"w","wrapped_key_nonce":"n",)"
        R"("ephemeral_pub":"e","permissions":{"can_view":true,"can_edit":false,"can_reshare":false,)"
        R"("show_password":true},"item_type":"Entry","created_at":5})";
    struct Case {
        std::string text;
        bool ok;
        // Compared only when the page is readable; for refused texts it stays nullopt and has no
        // meaning.
        std::optional<std::string> cursor;
    };
    // A repeated unknown key is ignored, but a repeated "next_cursor" is an error. In the
    // positional form the cursor may be left off, while a third element is refused. The last case
    // cuts the item's closing brace and appends a second "item_type", so that one bad item makes
    // the whole page fail.
    const Case cases[] = {
        {R"({"items":[]})", true, std::nullopt},
        {R"({"items":[],"next_cursor":null})", true, std::nullopt},
        {R"({"items":[],"next_cursor":"c","other":1,"other":2})", true, "c"},
        {R"({"items":[)" + item + R"(],"next_cursor":""})", true, ""},
        {R"([[],"c"])", true, "c"},
        {R"([[]])", true, std::nullopt},
        {R"([[],"c",1])", false, std::nullopt},
        {R"({"items":null})", false, std::nullopt},
        {R"({"next_cursor":"c"})", false, std::nullopt},
        {R"({"items":[],"next_cursor":"a","next_cursor":"b"})", false, std::nullopt},
        {R"({"items":[{"id":"i"}]})", false, std::nullopt},
        {R"({"items":[)" + item.substr(0, item.size() - 1) + R"(,"item_type":"Folder"}]})", false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        auto page = json::from_text<ShareInboxPage>(c.text);
        // Fatal, so the cursor is looked at only when the outcome matched. The reader's own error
        // is printed to explain an unexpected refusal.
        ASSERT_EQ(page.has_value(), c.ok) << c.text << ": " << error_of(page);
        if (page) {
            // Comparing the optionals keeps an empty cursor apart from a missing one: "" must
            // arrive as a value.
            EXPECT_EQ(page->next_cursor, c.cursor) << c.text;
        }
    }
    auto with_item = json::from_text<ShareInboxPage>(R"({"items":[)" + item + "]}");
    ASSERT_TRUE(with_item.has_value()) << with_item.error();
    ASSERT_EQ(with_item->items.size(), 1u);
    // The four flags are in the order view, edit, reshare, show password, matching the true,
    // false, false, true of the item's text.
    EXPECT_EQ(with_item->items[0].permissions, (models::SharePermissions{true, false, false, true}));
    EXPECT_FALSE(with_item->items[0].expires_at.has_value());
}

TEST(Guards, SharingMethodsFailBeforeAnyRequestWithoutAToken) {
    auto client = ApiClient::new_(kDeadUrl);
    // Methods with several arguments get dummy values, and the permissions are default-made. None
    // of this is judged, because the missing token ends the call first.
    expect_guarded(
        client, {
                    {"register_share_key", [&] { return error_of(client.register_share_key("k")); }},
                    {"get_user_share_key", [&] { return error_of(client.get_user_share_key("e")); }},
                    {"share_with_user",
                     [&] { return error_of(client.share_with_user("e", "p", "w", "n", "x", {}, "entry")); }},
                    {"get_share_inbox_page", [&] { return error_of(client.get_share_inbox_page(1, "c")); }},
                    {"get_share_inbox", [&] { return error_of(client.get_share_inbox()); }},
                    {"claim_share_item", [&] { return error_of(client.claim_share_item("i")); }},
                    {"create_share_link", [&] { return error_of(client.create_share_link("p", 1, 1)); }},
                    {"list_share_links", [&] { return error_of(client.list_share_links()); }},
                    {"revoke_share_link", [&] { return error_of(client.revoke_share_link("l")); }},
                });
}
