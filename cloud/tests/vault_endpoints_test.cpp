// The vault endpoints of the cloud client against the real `kelvo-cloud`:
// download of a never-uploaded vault, uploads under the revision rule with
// 409 conflicts, the revision, the texts of unusual replies (forced by the
// service's test hooks), and the push and remote check of the sync engine
// through the client.

#include <gtest/gtest.h>

#include "flow_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
using kelvo_core::models::EncryptedVaultContainer;

namespace {

// Tests get their accounts through signed_in, which makes a new one on each call, so every
// account's revision starts at 0 even though the service is shared.
class VaultEndpoints : public ServiceTest {
   protected:
    // A version-1 account signed in without the move to version 2: no Argon2 run.
    static ApiClient signed_in(std::string_view tag, api::RegisterRequest* registered = nullptr) {
        const Account account = new_account(tag);
        // What comes back is the registration record that was sent, which lets a test compare a
        // downloaded vault with the salts and wrapped key it registered.
        auto request = register_account(url(), account, 1);
        // ASSERT_TRUE only works in functions returning void, so a failure is recorded here and
        // the helper goes on to return a client.
        EXPECT_TRUE(request.has_value()) << request.error();
        if (registered != nullptr && request) *registered = *request;
        auto client = ApiClient::new_(url());
        auto login = sign_in_v1_without_upgrade(client, account);
        EXPECT_TRUE(login.has_value()) << login.error();
        return client;
    }

    // Filler texts, not real encryption: the tag in each field shows which upload a downloaded
    // container came from. In a container to be uploaded, server_revision means the revision
    // expected at the service; in a downloaded one it is the revision stored.
    static EncryptedVaultContainer sealed(const std::string& tag, std::uint64_t expected_revision) {
        EncryptedVaultContainer c;
        c.nonce = "nonce-" + tag;
        c.ciphertext = "ciphertext-" + tag;
        c.wrapped_account_key = "wrapped-" + tag;
        c.wrap_nonce = "wrap-nonce-" + tag;
        c.server_revision = expected_revision;
        return c;
    }
};

}  // namespace

TEST_F(VaultEndpoints, RevisionRuleFromAnEmptyVaultOn) {
    api::RegisterRequest registered;
    ApiClient client = signed_in("rev", &registered);

    // Never uploaded: the account's key material with an empty ciphertext.
    auto empty = client.download_vault();
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_EQ(empty->ciphertext, "");
    EXPECT_EQ(empty->nonce, "");
    EXPECT_EQ(empty->server_revision, 0u);
    EXPECT_EQ(empty->account_id, registered.account_id);
    EXPECT_EQ(empty->muk_salt, registered.muk_salt);
    EXPECT_EQ(empty->kdf_params, registered.kdf_params);
    EXPECT_EQ(empty->wrapped_account_key, registered.wrapped_account_key);
    EXPECT_EQ(empty->wrap_nonce, registered.wrap_nonce);
    EXPECT_EQ(client.get_vault_revision(), 0u);

    // Each accepted upload names the current revision and gets the next one: 0 gives 1, then 1
    // gives 2. The share key is optional, and both forms are accepted.
    EXPECT_EQ(client.upload_vault_with_share_key(sealed("one", 0), std::nullopt), 1u);
    EXPECT_EQ(client.upload_vault_with_share_key(sealed("two", 1), std::string("share-pk")), 2u);
    EXPECT_EQ(client.get_vault_revision(), 2u);

    // A stale upload is refused with the service's current revision and changes nothing.
    auto stale = client.upload_vault_with_share_key(sealed("stale", 1), std::nullopt);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(stale.error(), "Sync conflict at revision 2: download, merge, and retry");
    // An expected revision above the current one is refused as well, so the rule is equality and
    // not "at least".
    auto ahead = client.upload_vault_with_share_key(sealed("ahead", 7), std::nullopt);
    ASSERT_FALSE(ahead.has_value());
    // The text names 2, the service's revision, and not the 1 or 7 that was sent.
    EXPECT_EQ(ahead.error(), "Sync conflict at revision 2: download, merge, and retry");

    auto stored = client.download_vault();
    ASSERT_TRUE(stored.has_value()) << stored.error();
    // The upload was sent with expected revision 1, but the download reports the revision it was
    // stored as, hence 2. The next three fields are not set by sealed() and must still be those of
    // the registration.
    EncryptedVaultContainer expected = sealed("two", 2);
    expected.account_id = registered.account_id;
    expected.muk_salt = registered.muk_salt;
    expected.kdf_params = registered.kdf_params;
    EXPECT_EQ(*stored, expected);  // the wrapped key travels with the upload

    // Once a vault is stored, sign-in reports it provisioned.
    auto again = ApiClient::new_(url());
    // signed_in does not hand the account out, so it is rebuilt here. The password and secret key
    // must match the ones in new_account, or the sign-in fails.
    Account same{registered.email, "Tr0ub4dor&3 horse", "A3B4C-5D6E7-F8G9H-2J3K4-L5M6N-7P8Q9-R2S3T-4U5V6"};
    auto login = sign_in_v1_without_upgrade(again, same);
    ASSERT_TRUE(login.has_value()) << login.error();
    EXPECT_TRUE(login->vault_provisioned);
}

TEST_F(VaultEndpoints, AccountsSeeOnlyTheirOwnVault) {
    ApiClient first = signed_in("own-a");
    ApiClient second = signed_in("own-b");
    ASSERT_TRUE(first.upload_vault_with_share_key(sealed("a", 0), std::nullopt).has_value());
    auto other = second.download_vault();
    ASSERT_TRUE(other.has_value()) << other.error();
    // The upload to the first account must leave the second as if never used: empty ciphertext and
    // revision 0.
    EXPECT_EQ(other->ciphertext, "");
    EXPECT_EQ(second.get_vault_revision(), 0u);

    // A token the service does not know is an authentication failure.
    auto stranger = ApiClient::new_(url());
    // Setting a token by hand skips the sign-in, so the request goes out and the service answers
    // 401. A client with no token at all fails differently, as the last test shows.
    stranger.set_token("not.a.token");
    auto refused = stranger.download_vault();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Failed to download vault (401 Unauthorized)");
    EXPECT_TRUE(api::is_auth_error(refused));
    EXPECT_EQ(stranger.get_vault_revision().error(), "Failed to get revision (401 Unauthorized)");
    EXPECT_EQ(stranger.upload_vault_with_share_key(sealed("x", 0), std::nullopt).error(),
              "Failed to upload vault (401 Unauthorized)");
}

TEST_F(VaultEndpoints, ServiceRefusesAVaultWithoutCiphertext) {
    ApiClient client = signed_in("empty-upload");
    // Everything else is in order, including the expected revision 0, so only the missing
    // ciphertext can cause the 400.
    EncryptedVaultContainer blank = sealed("blank", 0);
    blank.ciphertext.clear();
    EXPECT_EQ(client.upload_vault_with_share_key(blank, std::nullopt).error(),
              "Failed to upload vault (400 Bad Request)");
    // A refused upload does not use up a revision number.
    EXPECT_EQ(client.get_vault_revision(), 0u);
}

TEST_F(VaultEndpoints, ExpiredAccessTokenIsRefreshedOnce) {
    ApiClient client = signed_in("refresh");
    // Must come after the sign-in, since it is the token issued there that has to expire.
    ASSERT_TRUE(expire_access_tokens(port()).has_value());
    int refreshed = 0;
    // The operation is passed as a callable so that it can run again after the refresh. The first
    // callback is told of the new tokens and here only counts: 1 means a single refresh was
    // enough.
    auto result =
        client.call_with_retry([&](std::string_view, std::optional<std::string_view>) { ++refreshed; },
                               [](ApiClient& c) { return c.download_vault(); });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(refreshed, 1);
}

TEST_F(VaultEndpoints, UnusualRepliesGiveTheirTexts) {
    ApiClient client = signed_in("replies");
    // Brings the service to revision 1, which the later uploads with expected revision 1 rely on.
    ASSERT_TRUE(client.upload_vault_with_share_key(sealed("base", 0), std::nullopt).has_value());

    struct Case {
        const char* name;
        nlohmann::json fault;
        std::function<std::string(ApiClient&)> call;
        std::string expected;  // whole text, or a prefix when it ends in ": "
    };
    // These helpers read error() without checking for success, so they belong only with faults
    // that make the call fail.
    auto download = [](ApiClient& c) { return c.download_vault().error(); };
    auto revision = [](ApiClient& c) { return c.get_vault_revision().error(); };
    // The inner lambda captures the number by value because it runs long after upload_at has
    // returned.
    auto upload_at = [](std::uint64_t expected) {
        return [expected](ApiClient& c) {
            return c.upload_vault_with_share_key(sealed("u", expected), std::nullopt).error();
        };
    };
    const Case cases[] = {
        {"download 404",
         {{"path", "/api/vault"}, {"status", 404}},
         download,
         "Failed to download vault (404 Not Found)"},
        {"download revision null",
         {{"path", "/api/vault"}, {"set_keys", {{"revision", nullptr}}}},
         download,
         "Failed to parse sync response: "},
        {"download key missing",
         {{"path", "/api/vault"}, {"remove_keys", {"wrap_nonce"}}},
         download,
         "Failed to parse sync response: "},
        {"download cut", {{"path", "/api/vault"}, {"drop", true}}, download, "Network error: "},
        {"revision 503",
         {{"path", "/api/vault/revision"}, {"status", 503}},
         revision,
         "Failed to get revision (503 Service Unavailable)"},
        {"revision negative",
         {{"path", "/api/vault/revision"}, {"set_keys", {{"revision", -1}}}},
         revision,
         "Missing revision"},
        {"revision fraction",
         {{"path", "/api/vault/revision"}, {"set_keys", {{"revision", 1.5}}}},
         revision,
         "Missing revision"},
        {"revision text",
         {{"path", "/api/vault/revision"}, {"set_keys", {{"revision", "5"}}}},
         revision,
         "Missing revision"},
        {"revision renamed",
         {{"path", "/api/vault/revision"}, {"remove_keys", {"revision"}}, {"set_keys", {{"rev", 5}}}},
         revision,
         "Missing revision"},
        // A 409 whose body is no conflict record names the revision that was sent.
        {"upload 409 without record",
         {{"path", "/api/vault"}, {"status", 409}},
         upload_at(7),
         "Sync conflict at revision 7: download, merge, and retry"},
        {"upload 412",
         {{"path", "/api/vault"}, {"status", 412}},
         upload_at(1),
         "Failed to upload vault (412 Precondition Failed)"},
    };
    // Each case arms its fault right before a single client call, so the cases must stay in step:
    // a fault left unused would hit the next call to the same path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(arm_fault(port(), c.fault).has_value());
        const std::string error = c.call(client);
        if (c.expected.ends_with(": ")) {
            EXPECT_TRUE(error.starts_with(c.expected)) << error;
            // The detail after the prefix is not pinned down, but there must be some: the bare
            // prefix alone fails.
            EXPECT_GT(error.size(), c.expected.size()) << error;
        } else {
            EXPECT_EQ(error, c.expected);
        }
    }

    // A successful upload whose reply lacks the revision: stored, but no revision learned.
    ASSERT_TRUE(
        arm_fault(port(),
                  {{"path", "/api/vault"}, {"remove_keys", {"revision"}}, {"set_keys", {{"ok", true}}}})
            .has_value());
    // Expected revision 1 is still right here because the uploads answered with a forced 409 and
    // 412 stored nothing. This one is stored as revision 2, although the caller only sees an
    // error.
    EXPECT_EQ(client.upload_vault_with_share_key(sealed("lost", 1), std::nullopt).error(),
              "Upload succeeded but revision was missing");
    EXPECT_EQ(client.get_vault_revision(), 2u);
    EXPECT_EQ(client.download_vault()->ciphertext, "ciphertext-lost");

    // Without "revision" the download reads revision 0; extra keys are skipped.
    ASSERT_TRUE(
        arm_fault(port(), {{"path", "/api/vault"}, {"remove_keys", {"revision"}}, {"set_keys", {{"x", 1}}}})
            .has_value());
    // The service is at revision 2, yet a missing key reads as 0. A key that is present but null
    // is a parse error instead, as in the table above.
    auto zero = client.download_vault();
    ASSERT_TRUE(zero.has_value()) << zero.error();
    EXPECT_EQ(zero->server_revision, 0u);
}

TEST_F(VaultEndpoints, SyncEnginePushesAndChecksThroughTheClient) {
    ApiClient client = signed_in("engine");
    // The account was registered with a filler wrapped key, so there is nothing to unwrap. Any
    // generated key will do as long as each push and open_vault in this test uses the same one.
    auto key = kelvo_core::crypto::generate_account_key();
    // For a vault never uploaded this is a template: the account's key material at revision 0.
    // Both pushes below start from it.
    auto remote = client.download_vault();
    ASSERT_TRUE(remote.has_value()) << remote.error();

    models::Vault first = models::new_cloud_account_vault();
    first.entries.push_back(models::VaultEntry::new_("first", "u", "p", std::nullopt, std::nullopt, "Login"));
    auto pushed = kelvo_core::sync::push_vault(client, first, *remote, key.span());
    ASSERT_TRUE(pushed.has_value()) << pushed.error();
    EXPECT_EQ(pushed->container.server_revision, 1u);
    // The service is at 1 after the push, so a device holding 1 is up to date and one holding 0 is
    // behind.
    EXPECT_EQ(kelvo_core::sync::remote_changed(client, 1), false);
    EXPECT_EQ(kelvo_core::sync::remote_changed(client, 0), true);

    // A push from the stale template meets the service's 409, downloads, merges and retries.
    models::Vault second = models::new_cloud_account_vault();
    second.entries.push_back(
        models::VaultEntry::new_("second", "u", "p", std::nullopt, std::nullopt, "Login"));
    // Passes the old template again and not pushed->container, so the upload expects 0 while the
    // service is at 1. That mismatch is what forces the conflict.
    auto merged = kelvo_core::sync::push_vault(client, second, *remote, key.span());
    ASSERT_TRUE(merged.has_value()) << merged.error();
    // The first push made revision 1 and the merged retry revision 2. The two entries are "first"
    // from the download and "second" from the local vault.
    EXPECT_EQ(merged->container.server_revision, 2u);
    EXPECT_EQ(merged->vault.entries.size(), 2u);
    // Downloads and decrypts again to show that the stored vault is the merged one that was
    // returned, not the one from the refused upload.
    expect_same_vault(open_vault(*client.download_vault(), key.span()), merged->vault);

    // The revision check's own failure passes through unchanged.
    auto stranger = ApiClient::new_(url());
    // This client was never given a token, so the error is the client's own constant and not a 401
    // text from a reply.
    EXPECT_EQ(kelvo_core::sync::remote_changed(stranger, 0).error(), api::kNotAuthenticated);
}
