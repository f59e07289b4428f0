// The vault and master-password change parts of the cloud client that need no
// service: exact request bodies, reply reading, the revision rule of replies,
// and the failures that happen before or instead of a reply.
// (The endpoints against the development service are tested under cloud/tests.)

#include <gtest/gtest.h>

#include <string>

#include "kelvo_core/api.hpp"

using namespace kelvo_core::api;
namespace json = kelvo_core::json;
using kelvo_core::models::EncryptedVaultContainer;

namespace {

// Nothing listens on port 1: a request that gets that far fails at once.
constexpr std::string_view kDeadUrl = "http://127.0.0.1:1";

// Cutting text to the prefix length can't throw: substr clamps, so a text shorter than the prefix
// compares unequal and an empty prefix matches everything.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Gives each text field its own short value, so that two swapped fields show up when a whole
// request body is compared. Only the revision varies between tests. The account id, the salt and
// the KDF parameters are filled in too, although the upload bodies expected below carry none of
// them.
EncryptedVaultContainer container_at(std::uint64_t revision) {
    EncryptedVaultContainer c;
    c.account_id = "acc";
    c.muk_salt = "salt";
    c.wrapped_account_key = "wak";
    c.wrap_nonce = "wn";
    c.nonce = "n";
    c.kdf_params = {65536, 3, 4};
    c.ciphertext = "ct";
    c.server_revision = revision;
    return c;
}

}  // namespace

// Compares the complete text, which fixes key order, escaping and the absence of extra keys at
// once. The container's server_revision of 7 has to come out as expected_revision 7, the revision
// the upload is based on.
TEST(ApiVault, UploadBodyLeavesOutAnAbsentShareKey) {
    const EncryptedVaultContainer c = container_at(7);
    EXPECT_EQ(
        json::to_text(SyncRequest::from_container(c, std::nullopt)),
        R"({"nonce":"n","ciphertext":"ct","wrapped_account_key":"wak","wrap_nonce":"wn","expected_revision":7})");
    // The quote inside the key must be escaped in the body, and public_key follows
    // expected_revision as the last key.
    EXPECT_EQ(
        json::to_text(SyncRequest::from_container(c, std::string("pk\"1"))),
        R"({"nonce":"n","ciphertext":"ct","wrapped_account_key":"wak","wrap_nonce":"wn","expected_revision":7,)"
        R"("public_key":"pk\"1"})");
    // An absent key is left out altogether, not written as null. The parsed form is asked here, so
    // this holds whatever the text layout.
    EXPECT_FALSE(json::to_value(SyncRequest::from_container(c, std::nullopt)).contains("public_key"));
    EXPECT_EQ(json::to_value(SyncRequest::from_container(c, std::string("pk")))["public_key"], "pk");

    // The service reads both forms back; null counts as absent there.
    for (const auto& key : {std::optional<std::string>(), std::optional<std::string>("pk")}) {
        // Sending and reading back must give an equal request in both forms, so no field is lost
        // on either side.
        const SyncRequest sent = SyncRequest::from_container(c, key);
        auto read = json::from_text<SyncRequest>(json::to_text(sent));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(*read, sent);
    }
    // Reading is more lenient than writing: an explicit null, which to_text does not produce here,
    // ends up as an empty optional.
    auto with_null = json::from_text<SyncRequest>(
        R"({"nonce":"n","ciphertext":"ct","wrapped_account_key":"w","wrap_nonce":"x","expected_revision":1,"public_key":null})");
    ASSERT_TRUE(with_null.has_value()) << with_null.error();
    EXPECT_FALSE(with_null->public_key.has_value());
}

TEST(ApiVault, DownloadReplyIsReadByItsRules) {
    // Holds the keys without the surrounding braces, so each variant below can append its own keys
    // before closing the object.
    const std::string base =
        R"("account_id":"acc","muk_salt":"salt","nonce":"n","ciphertext":"","kdf_params":{"m_cost":8,"t_cost":1,"p_cost":1},"wrapped_account_key":"wak","wrap_nonce":"wn")";

    auto without_revision = json::from_text<SyncResponse>("{" + base + "}");
    ASSERT_TRUE(without_revision.has_value()) << without_revision.error();
    // The conversion is called on an rvalue, so the reply is given up here and must not be read
    // afterwards. The missing revision arrives in the container as 0.
    EncryptedVaultContainer c = std::move(*without_revision).into_container();
    EXPECT_EQ(c.server_revision, 0u);
    EXPECT_EQ(c.ciphertext, "");  // an empty remote is a valid reply
    EXPECT_EQ(c.account_id, "acc");
    EXPECT_EQ(c.muk_salt, "salt");
    EXPECT_EQ(c.wrapped_account_key, "wak");
    EXPECT_EQ(c.wrap_nonce, "wn");
    EXPECT_EQ(c.nonce, "n");
    EXPECT_EQ(c.kdf_params, (kelvo_core::models::KdfParams{8, 1, 1}));

    // Blanks around the object and an unknown key, even one with a nested value, do not disturb
    // reading.
    auto with_extra = json::from_text<SyncResponse>(" {" + base + R"(,"revision":9,"extra":[1,{}]} )");
    ASSERT_TRUE(with_extra.has_value()) << with_extra.error();
    EXPECT_EQ(with_extra->revision, 9u);

    // The last entry lacks kdf_params and both wrapped-key fields. Of the keys in a download
    // reply, only revision is seen to have a default.
    const std::string bad_replies[] = {
        "{" + base + R"(,"revision":null})",  // null is a type error, also for the defaulted key
        "{" + base + R"(,"revision":-1})",
        "{" + base + R"(,"nonce":"again"})",  // a key twice
        R"({"account_id":"acc","muk_salt":"s","nonce":"n","ciphertext":"c"})",
    };
    for (const std::string& bad : bad_replies) {
        EXPECT_FALSE(json::from_text<SyncResponse>(bad).has_value()) << bad;
    }
}

TEST(ApiVault, RevisionRepliesNeedANonNegativeWholeNumber) {
    // An empty optional means that revision_of must find no usable revision in the body.
    struct Case {
        std::string body;
        std::optional<std::uint64_t> revision;
    };
    // The accepted range ends at 18446744073709551615, the largest 64-bit value, and one more is
    // refused instead of wrapping to 0. The written form counts as well: 5.0 and 1e2 are whole in
    // value, yet they are refused like -0 and the quoted "5".
    const Case cases[] = {
        {R"({"revision":0})", 0},
        {R"({"revision":42,"other":"x"})", 42},
        {R"({"revision":18446744073709551615})", 18446744073709551615ull},
        {R"({"revision":18446744073709551616})", std::nullopt},
        {R"({"revision":-1})", std::nullopt},
        {R"({"revision":-0})", std::nullopt},
        {R"({"revision":1.5})", std::nullopt},
        {R"({"revision":5.0})", std::nullopt},
        {R"({"revision":1e2})", std::nullopt},
        {R"({"revision":"5"})", std::nullopt},
        {R"({"revision":null})", std::nullopt},
        {R"({"rev":5})", std::nullopt},
        {R"([5])", std::nullopt},
        {R"(5)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.body);
        // All bodies are valid JSON, including the number beyond 64 bits, so a refusal has to come
        // from revision_of and not from the parser.
        ASSERT_TRUE(value.has_value()) << c.body;
        EXPECT_EQ(revision_of(*value), c.revision) << c.body;
    }
}

TEST(ApiVault, ConflictTextAndRecord) {
    EXPECT_EQ(sync_conflict_text(9), "Sync conflict at revision 9: download, merge, and retry");
    auto full = json::from_text<VaultConflictResponse>(R"({"current_revision":12,"message":"m"})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->current_revision, 12u);
    // Both keys are required: a conflict reply without its message, or an empty body, is an error
    // and not a record with defaults.
    EXPECT_FALSE(json::from_text<VaultConflictResponse>(R"({"current_revision":12})").has_value());
    EXPECT_FALSE(json::from_text<VaultConflictResponse>("").has_value());
}

TEST(ApiVault, PasswordChangeRecords) {
    // srp_version is not set here, yet the expected body carries 2, so that value comes from the
    // request type's own default.
    UpdatePasswordRequest update;
    update.step_up_proof.assign("proof");
    update.srp_salt = "s";
    update.srp_verifier = "v";
    update.nonce = "n";
    update.ciphertext = "c";
    update.wrapped_account_key = "w";
    update.wrap_nonce = "wn";
    update.expected_revision = 3;
    EXPECT_EQ(json::to_text(update),
              R"({"step_up_proof":"proof","srp_salt":"s","srp_verifier":"v","srp_version":2,"nonce":"n",)"
              R"("ciphertext":"c","wrapped_account_key":"w","wrap_nonce":"wn","expected_revision":3})");
    EXPECT_EQ(json::to_text(PasswordStepUpStartRequest{"A"}), R"({"client_public_a":"A"})");
    EXPECT_EQ(json::to_text(PasswordStepUpFinishRequest{"sid", "M1"}),
              R"({"session_id":"sid","client_proof_m1":"M1"})");

    auto start = json::from_text<PasswordStepUpStartResponse>(
        R"({"session_id":"s","server_public_b":"B","srp_salt":"x"})");
    ASSERT_TRUE(start.has_value()) << start.error();
    EXPECT_EQ(start->srp_version, 1u);  // absent: version 1
    // The version may be left out, but null does not stand for leaving it out.
    EXPECT_FALSE(json::from_text<PasswordStepUpStartResponse>(
                     R"({"session_id":"s","server_public_b":"B","srp_salt":"x","srp_version":null})")
                     .has_value());

    // A negative expiry is read without complaint: the field is signed and reading does not judge
    // its value.
    EXPECT_TRUE(json::from_text<PasswordStepUpFinishResponse>(
                    R"({"step_up_proof":"p","expires_at":-5,"server_proof_m2":"m"})")
                    .has_value());
    // Required although never used.
    EXPECT_FALSE(
        json::from_text<PasswordStepUpFinishResponse>(R"({"step_up_proof":"p","server_proof_m2":"m"})")
            .has_value());

    EXPECT_TRUE(
        json::from_text<UpdatePasswordResponse>(R"({"revision":4,"access_token":"a","refresh_token":"r"})")
            .has_value());
    // Without the refresh token the whole reply is refused, so a caller never gets half of the new
    // token pair.
    EXPECT_FALSE(json::from_text<UpdatePasswordResponse>(R"({"revision":4,"access_token":"a"})").has_value());
}

TEST(ApiVault, BearerMethodsRefuseWithoutAToken) {
    // With the dead address, a method that skipped its token check would return a network error
    // instead of the expected text.
    auto client = ApiClient::new_(kDeadUrl);
    const std::string not_auth(kNotAuthenticated);
    EXPECT_EQ(client.download_vault().error(), not_auth);
    EXPECT_EQ(client.get_vault_revision().error(), not_auth);
    EXPECT_EQ(client.upload_vault_with_share_key(container_at(1), std::nullopt).error(), not_auth);
    EXPECT_EQ(client.password_step_up_start({"A"}).error(), not_auth);
    EXPECT_EQ(client.password_step_up_finish({"s", "m"}).error(), not_auth);
    EXPECT_EQ(
        client.password_step_up("a@b.c", "pw", "A3B4C-5D6E7-F8G9H-2J3K4-L5M6N-7P8Q9-R2S3T-4U5V6").error(),
        not_auth);
    // Even a request with nothing filled in gets the token error, so the missing token is what the
    // caller hears about.
    EXPECT_EQ(client.update_password(UpdatePasswordRequest{}).error(), not_auth);
    EXPECT_FALSE(client.token().has_value());
}

TEST(ApiVault, NoReplyTexts) {
    auto client = ApiClient::new_(kDeadUrl);
    // Any token will do: it gets the calls past the local check, and the connection then fails
    // before a service could judge it.
    client.set_token("t");
    client.set_refresh_token("r");
    // The list is built first, so all four calls have run before the first text is compared.
    for (const std::string& error : {client.download_vault().error(), client.get_vault_revision().error(),
                                     client.upload_vault_with_share_key(container_at(1), "pk").error(),
                                     client.password_step_up_start({"A"}).error()}) {
        EXPECT_TRUE(starts_with(error, kNetworkErrorPrefix)) << error;
    }
    // The update may have happened on the service: its text says the outcome is open.
    auto update = client.update_password(UpdatePasswordRequest{});
    // Stops the test here, because error() below may only be read when there is no value.
    ASSERT_FALSE(update.has_value());
    EXPECT_TRUE(starts_with(update.error(), "Network error (result unknown): ")) << update.error();
    // The constant is checked beside the literal text, so code that searches errors for
    // kResultUnknown recognises this one.
    EXPECT_NE(update.error().find(kResultUnknown), std::string::npos);
    // An open outcome must leave both tokens as they were, since no reply brought replacements.
    EXPECT_EQ(client.token()->view(), "t");
    EXPECT_EQ(client.refresh_token()->view(), "r");
}

TEST(ApiVault, ClientIsTheSyncTransport) {
    auto client = ApiClient::new_(kDeadUrl);
    // Calls through the base reference show that the client's own methods are reached by code that
    // knows only the transport interface.
    kelvo_core::sync::VaultSyncTransport& transport = client;
    EXPECT_EQ(transport.download_vault().error(), kNotAuthenticated);
    EXPECT_EQ(transport.upload_vault_with_share_key(container_at(0), std::nullopt).error(),
              kNotAuthenticated);
}
