// Sharing through its commands against the development service on loopback, with real accounts:
// the publication of the sharing key, recipient lookup and confirmation, a share from one account
// to another and its acceptance, the inbox's paging, share links, and the session guards (a lock
// or a switch of account between the two holds of the session lock, an address the page names).

#include "kelvo_desktop/sharing/sharing.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/share.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/commands/sharing_cmds.hpp"
#include "kelvo_desktop/session/context.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace sharing = kelvo_desktop::sharing;
namespace share = kelvo_core::share;

std::string error_of(const kd::CommandResult& r) {
    return r ? std::string("(success: ") + r->dump() + ")" : r.error();
}

class Sharing : public SyncCloudTest {
   protected:
    void TearDown() override {
        sharing::set_between_locks_hook_for_testing(nullptr);
        SyncCloudTest::TearDown();
    }

    // A command's answer as the page receives it (written by the dispatch).
    static std::string page_answer(const Device& d, std::string_view name, const json& args) {
        auto r = kd::dispatch::invoke_command(kd::dispatch::AppContext{d.ctx}, "main", name, args);
        return r ? *r : "ERROR: " + r.error();
    }
    static api::ApiClient client_of(const Device& d) {
        auto c = api::ApiClient::new_(url());
        c.set_token(*d.session()->access_token);
        return c;
    }
    static json lookup_args(const std::string& email) { return {{"email", email}, {"serverUrl", url()}}; }
    static std::uint64_t key_posts() { return requests("POST", "/api/share/key"); }
};

// ---- The own key pair and its publication -------------------------------------------------------

TEST_F(Sharing, RegisterPublishesOnceAndNeverOverAnotherKey) {
    Device a;
    register_on(a);
    // The service takes the key from the vault upload of the sync; here it answers the first
    // look-up with "none published", so the command publishes the key itself.
    arm({{"path", "/api/share/key/" + a.email}, {"status", 404}, {"count", 1}});
    const std::uint64_t posts_before = key_posts();
    auto first = kd::register_share_key_cmd(a.ctx, json::object());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->is_string());
    const std::string key = first->get<std::string>();
    {
        auto s = a.session();
        ASSERT_TRUE(s->vault->sharing_keypair.has_value());
        EXPECT_EQ(s->vault->sharing_keypair->public_key, key);
        EXPECT_TRUE(s->vault->sharing_keypair->derived_from_account_key);
        EXPECT_EQ(key, kelvo_core::crypto::derive_share_keypair(s->account_key->span()).public_key);
    }
    EXPECT_EQ(key_posts(), posts_before + 1);
    auto published = client_of(a).get_user_share_key(a.email);
    ASSERT_TRUE(published && *published);
    EXPECT_EQ((*published)->public_key, key);
    EXPECT_EQ(cloud_vault(a).sharing_keypair->public_key, key);

    // Already published: nothing sent again.
    auto again = kd::register_share_key_cmd(a.ctx, json::object());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, key);
    EXPECT_EQ(key_posts(), posts_before + 1);
    EXPECT_EQ(kd::ensure_share_keypair_cmd(a.ctx, json::object()).value(), key);

    // The service holds another key for the account: refused, and nothing published over it.
    const std::string other = kelvo_core::crypto::base64_encode(std::vector<std::uint8_t>(32, 9));
    arm({{"path", "/api/share/key/" + a.email}, {"set_keys", {{"public_key", other}}}, {"count", 1}});
    EXPECT_EQ(error_of(kd::register_share_key_cmd(a.ctx, json::object())), sharing::kErrPublishedKeyDiffers);
    EXPECT_EQ(key_posts(), posts_before + 1);
    // After a publication the service still gives another key: not confirmed.
    arm({{"path", "/api/share/key/" + a.email},
         {"set_keys", {{"public_key", other}}},
         {"skip", 1},
         {"count", 1}});
    EXPECT_EQ(error_of(kd::register_share_key_cmd(a.ctx, json::object())),
              sharing::kErrPublicationUnconfirmed);
}

TEST_F(Sharing, RegisterRefusesALockedOrSignedOutOrChangedSession) {
    Device a;
    register_on(a);
    const std::uint64_t posts = key_posts();

    // Locked and unlocked again between the capture and the commit: another unlock, nothing saved.
    sharing::set_between_locks_hook_for_testing([&](std::string_view op) {
        if (op != "register") return;
        auto s = a.session();
        auto key = *s->account_key;
        auto vault = *s->vault;
        auto container = *s->container;
        s->lock_vault_only();
        s->account_key = std::move(key);
        s->container = std::move(container);
        s->set_vault(std::move(vault));
    });
    EXPECT_EQ(error_of(kd::register_share_key_cmd(a.ctx, json::object())),
              sharing::kErrSessionChangedRegistering);
    sharing::set_between_locks_hook_for_testing(nullptr);
    EXPECT_FALSE(a.session()->vault->sharing_keypair.has_value());
    EXPECT_FALSE(decrypt_file(a.vault(), *a.session()->account_key).sharing_keypair.has_value());

    // Unlocked but signed out: nothing committed.
    std::string token = *a.session()->access_token;
    a.session()->access_token.reset();
    EXPECT_EQ(error_of(kd::register_share_key_cmd(a.ctx, json::object())), sharing::kErrNotAuthenticated);
    EXPECT_FALSE(a.session()->vault->sharing_keypair.has_value());
    a.session()->access_token = token;

    a.session()->lock_vault_only();
    EXPECT_EQ(error_of(kd::register_share_key_cmd(a.ctx, json::object())), sharing::kErrVaultLocked);
    EXPECT_EQ(error_of(kd::ensure_share_keypair_cmd(a.ctx, json::object())), sharing::kErrVaultLocked);
    EXPECT_EQ(key_posts(), posts);
}

// ---- Two accounts end to end -----------------------------------------------------------------------

TEST_F(Sharing, AnEntryTravelsFromOneAccountToAnotherAfterItsKeyIsConfirmed) {
    Device a;
    Device b;
    register_on(a);
    register_on(b);
    const std::string entry_id = a.add_entry("Mail", false);
    ASSERT_TRUE(kd::register_share_key_cmd(a.ctx, json::object()).has_value());
    auto b_key = kd::register_share_key_cmd(b.ctx, json::object());
    ASSERT_TRUE(b_key.has_value()) << b_key.error();

    // The recipient typed with blanks and capitals: looked up as typed, answered normalized.
    const std::string typed = "  " + kelvo_core::text::ascii_lowercase(b.email) + " ";
    std::string typed_upper = typed;
    for (auto& ch : typed_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string first = page_answer(a, "get_user_share_key_cmd", lookup_args(typed_upper));
    const std::string fingerprint = share::fingerprint_public_key(b_key->get<std::string>()).value();
    auto status = json::parse(first, nullptr, false);
    ASSERT_TRUE(status.is_object()) << first;
    const std::int64_t b_user = status["user_id"].get<std::int64_t>();
    EXPECT_EQ(first, R"({"user_id":)" + std::to_string(b_user) + R"(,"email":")" +
                         kelvo_core::text::ascii_lowercase(b.email) + R"(","public_key":")" +
                         b_key->get<std::string>() + R"(","fingerprint":")" + fingerprint +
                         R"(","trusted":false,"retired":false,"previous_fingerprint":null})");

    const json prepare = {{"entryId", entry_id},
                          {"recipientEmail", typed_upper},
                          {"recipientUserId", b_user},
                          {"recipientPubKey", b_key->get<std::string>()},
                          {"showPassword", true}};
    EXPECT_EQ(error_of(kd::prepare_shared_entry_cmd(a.ctx, prepare)), sharing::kErrNotPinned);

    // A page that names another server gets nothing, and the token goes nowhere.
    json elsewhere = lookup_args(typed_upper);
    elsewhere["serverUrl"] = "http://127.0.0.1:9";
    EXPECT_EQ(error_of(kd::get_user_share_key_cmd(a.ctx, elsewhere)), sharing::kErrServerMismatch);

    const json confirm = {{"email", status["email"]},
                          {"expectedUserId", b_user},
                          {"expectedPublicKey", b_key->get<std::string>()},
                          {"expectedFingerprint", fingerprint},
                          {"serverUrl", url() + "/"}};
    json wrong_fp = confirm;
    wrong_fp["expectedFingerprint"] = "SHA256:" + std::string(64, 'a');
    EXPECT_EQ(error_of(kd::confirm_recipient_share_key_cmd(a.ctx, wrong_fp)),
              sharing::kErrRecipientFingerprintChanged);
    json wrong_user = confirm;
    wrong_user["expectedUserId"] = b_user + 1;
    EXPECT_EQ(error_of(kd::confirm_recipient_share_key_cmd(a.ctx, wrong_user)),
              sharing::kErrRecipientKeyChanged);
    EXPECT_TRUE(a.session()->vault->recipient_key_pins.empty());

    auto confirmed = kd::confirm_recipient_share_key_cmd(a.ctx, confirm);
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error();
    EXPECT_EQ(*confirmed, fingerprint);
    EXPECT_EQ(decrypt_file(a.vault(), *a.session()->account_key).recipient_key_pins.size(), 1u);
    EXPECT_TRUE(
        json::parse(page_answer(a, "get_user_share_key_cmd", lookup_args(b.email)))["trusted"].get<bool>());

    auto prepared = kd::prepare_shared_entry_cmd(a.ctx, prepare);
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    ASSERT_TRUE(prepared->is_array() && prepared->size() == 4u);
    const json send = {
        {"recipientEmail", typed_upper},
        {"encryptedPayload", (*prepared)[0]},
        {"wrappedKey", (*prepared)[1]},
        {"wrappedKeyNonce", (*prepared)[2]},
        {"ephemeralPub", (*prepared)[3]},
        {"permissions",
         {{"can_view", true}, {"can_edit", true}, {"can_reshare", true}, {"show_password", true}}},
        {"itemType", "entry"},
        {"serverUrl", url()}};
    auto sent = kd::share_with_user_cmd(a.ctx, send);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    EXPECT_TRUE(sent->is_null());

    // The recipient's inbox, as the page receives it: every key in the record's order.
    const std::string inbox_text = page_answer(b, "get_share_inbox_cmd", {{"serverUrl", url()}});
    auto inbox = json::parse(inbox_text, nullptr, false);
    ASSERT_TRUE(inbox.is_array() && inbox.size() == 1u) << inbox_text;
    EXPECT_EQ(inbox_text.rfind(R"([{"id":")", 0), 0u) << inbox_text;
    EXPECT_NE(inbox_text.find(R"(","permissions":{"can_view":true,"can_edit":true,"can_reshare":true,)"
                              R"("show_password":true},"item_type":"Entry","created_at":)"),
              std::string::npos)
        << inbox_text;
    EXPECT_EQ(inbox[0]["encrypted_payload"], (*prepared)[0]);

    // The sender's key pair changes meanwhile: the retired key still opens the share.
    {
        auto s = b.session();
        auto& pair = *s->vault->sharing_keypair;
        pair.alternate_keys.push_back({pair.public_key, pair.private_key, true});
        auto fresh = kelvo_core::crypto::derive_share_keypair(std::vector<std::uint8_t>(32, 77));
        pair.public_key = fresh.public_key;
        pair.private_key = std::string(fresh.private_key.view());
        pair.derived_from_account_key = false;
    }
    const json accept = {{"inboxItem", inbox[0]}};
    ASSERT_EQ(error_of(kd::accept_shared_entry_cmd(b.ctx, accept)), "(success: null)");
    ASSERT_EQ(error_of(kd::accept_shared_entry_cmd(b.ctx, accept)), "(success: null)");
    {
        auto s = b.session();
        std::vector<models::VaultEntry> shared;
        for (const auto& e : s->vault->entries)
            if (e.id.starts_with("shared:")) shared.push_back(e);
        ASSERT_EQ(shared.size(), 1u);
        EXPECT_EQ(shared[0].id, "shared:" + inbox[0]["id"].get<std::string>());
        EXPECT_EQ(shared[0].name, "Mail");
        EXPECT_EQ(shared[0].password, "pw");
        EXPECT_EQ(shared[0].shared_by, inbox[0]["sender_email"].get<std::string>());
        // What the sender encrypted, not what the service said beside it.
        EXPECT_EQ(shared[0].shared_permissions, (models::SharePermissions{true, false, false, true}));
        EXPECT_GT(shared[0].version.counter, 0u);
    }

    // An item for a key the recipient never held.
    json foreign = inbox[0];
    auto stranger = kelvo_core::crypto::derive_share_keypair(std::vector<std::uint8_t>(32, 5));
    auto rewrapped = share::prepare_shared_entry(models::VaultEntry::new_("x", {}, {}, {}, {}, "Login"),
                                                 stranger.public_key, {true, false, false, true});
    foreign["id"] = "other";
    foreign["encrypted_payload"] = rewrapped->encrypted_payload;
    foreign["wrapped_key"] = rewrapped->wrapped_key;
    foreign["wrapped_key_nonce"] = rewrapped->wrapped_key_nonce;
    foreign["ephemeral_pub"] = rewrapped->ephemeral_pub;
    EXPECT_EQ(error_of(kd::accept_shared_entry_cmd(b.ctx, {{"inboxItem", foreign}})),
              share::kNoKeyCanDecrypt);

    ASSERT_EQ(error_of(kd::claim_share_item_cmd(b.ctx, {{"itemId", inbox[0]["id"]}, {"serverUrl", url()}})),
              "(success: null)");
    EXPECT_EQ(page_answer(b, "get_share_inbox_cmd", {{"serverUrl", url()}}), "[]");
}

TEST_F(Sharing, AConfirmationNeverPinsIntoAnotherSession) {
    Device a;
    Device b;
    register_on(a);
    register_on(b);
    auto b_key = kd::register_share_key_cmd(b.ctx, json::object());
    ASSERT_TRUE(b_key.has_value()) << b_key.error();
    auto status = json::parse(page_answer(a, "get_user_share_key_cmd", lookup_args(b.email)));
    const json confirm = {{"email", status["email"]},
                          {"expectedUserId", status["user_id"]},
                          {"expectedPublicKey", status["public_key"]},
                          {"expectedFingerprint", status["fingerprint"]},
                          {"serverUrl", url()}};

    // Signed in as another account meanwhile (same vault file and key held, as a switch leaves it).
    sharing::set_between_locks_hook_for_testing([&](std::string_view op) {
        if (op != "confirm") return;
        auto s = a.session();
        const std::string token = *s->access_token;
        s->remember_cloud_session("someone-else@example.com", url(), token);
        s->auth_generation += 1;
    });
    EXPECT_EQ(error_of(kd::confirm_recipient_share_key_cmd(a.ctx, confirm)),
              kd::session_context::kErrSessionChanged);
    EXPECT_TRUE(a.session()->vault->recipient_key_pins.empty());

    // Locked meanwhile: nothing to pin into.
    Device c;
    register_on(c);
    sharing::set_between_locks_hook_for_testing([&](std::string_view op) {
        if (op == "confirm") c.session()->lock_vault_only();
    });
    EXPECT_EQ(error_of(kd::confirm_recipient_share_key_cmd(c.ctx, confirm)), "Cofre bloqueado");
}

TEST_F(Sharing, AnInboxOf250ItemsTakesThreeRequests) {
    Device a;
    Device b;
    register_on(a);
    register_on(b);
    auto sender = client_of(a);
    for (int i = 0; i < 250; ++i) {
        auto sent = sender.share_with_user(b.email, "n:" + std::to_string(i), "k", "nonce", "pub",
                                           {true, false, false, false}, "entry");
        ASSERT_TRUE(sent.has_value()) << sent.error();
    }
    const std::uint64_t before = requests("GET", "/api/share/inbox");
    auto listed = kd::get_share_inbox_cmd(b.ctx, {{"serverUrl", url()}});
    ASSERT_TRUE(listed.has_value()) << listed.error();
    ASSERT_EQ(listed->size(), 250u);
    EXPECT_EQ((*listed)[0]["encrypted_payload"], "n:0");
    EXPECT_EQ((*listed)[249]["encrypted_payload"], "n:249");
    EXPECT_EQ(requests("GET", "/api/share/inbox"), before + 3);

    // Without a token nothing is sent.
    b.session()->access_token.reset();
    EXPECT_EQ(error_of(kd::get_share_inbox_cmd(b.ctx, {{"serverUrl", url()}})),
              sharing::kErrNotAuthenticated);
    EXPECT_EQ(requests("GET", "/api/share/inbox"), before + 3);
}

// ---- Share links -------------------------------------------------------------------------------------

TEST_F(Sharing, LinksAreCreatedListedAndRevoked) {
    Device a;
    register_on(a);
    const std::string entry_id = a.add_entry("Router", false);
    json create = {{"entryId", entry_id}, {"showUsername", true}, {"showPassword", true},
                   {"showUrl", true},     {"showNotes", false},   {"expiresInDays", 0},
                   {"maxClaims", 2},      {"serverUrl", url()}};
    EXPECT_EQ(error_of(kd::create_share_link_cmd(a.ctx, create)), sharing::kErrExpirationRequired);
    create["expiresInDays"] = 7;
    json missing = create;
    missing["entryId"] = "nope";
    EXPECT_EQ(error_of(kd::create_share_link_cmd(a.ctx, missing)), sharing::kErrEntryNotFound);

    auto created = kd::create_share_link_cmd(a.ctx, create);
    ASSERT_TRUE(created.has_value()) << created.error();
    ASSERT_TRUE(created->is_array() && created->size() == 2u);
    const std::string id = (*created)[0].get<std::string>();
    const std::string key = (*created)[1].get<std::string>();
    EXPECT_EQ(key.size(), 44u);

    const std::string listed = page_answer(a, "list_share_links_cmd", {{"serverUrl", url()}});
    EXPECT_EQ(listed.rfind(R"([{"id":")" + id + R"(","created_at":)", 0), 0u) << listed;
    EXPECT_NE(listed.find(R"(,"max_claims":2,"claim_count":0,"revoked":false}])"), std::string::npos)
        << listed;

    ASSERT_EQ(error_of(kd::revoke_share_link_cmd(a.ctx, {{"linkId", id}, {"serverUrl", url()}})),
              "(success: null)");
    EXPECT_NE(page_answer(a, "list_share_links_cmd", {{"serverUrl", url()}}).find(R"("revoked":true)"),
              std::string::npos);

    // Prepared without the service: the payload opens with the key, as the link's page opens it.
    auto prepared = kd::prepare_share_link_cmd(a.ctx, {{"entryId", entry_id},
                                                       {"showUsername", false},
                                                       {"showPassword", false},
                                                       {"showUrl", false},
                                                       {"showNotes", false}});
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
    const std::string text = (*prepared)[0].get<std::string>();
    auto raw = kelvo_core::crypto::base64_url_decode((*prepared)[1].get<std::string>());
    auto plain = kelvo_core::crypto::decrypt_share_payload(text.substr(17), text.substr(0, 16), *raw);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_NE(std::string(plain->view()).find(R"("password":null)"), std::string::npos);

    // List and revoke need only the token; prepare needs the vault.
    a.session()->lock_vault_only();
    EXPECT_EQ(error_of(kd::create_share_link_cmd(a.ctx, create)), sharing::kErrVaultNotUnlocked);
    EXPECT_TRUE(kd::list_share_links_cmd(a.ctx, {{"serverUrl", url()}}).has_value());
}

}  // namespace
