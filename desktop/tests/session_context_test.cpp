// The stale-session token (capture, byte-exact check, both JSON forms) and the
// vault view the front end receives.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kelvo_desktop/session/context.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using kelvo_desktop::session_context::SessionContext;
using state::SessionState;
using ::testing::HasSubstr;
namespace vault_ui = kelvo_desktop::vault_ui;

SessionState signed_in_session() {
    SessionState s;
    s.remember_cloud_session("Ana@Example.com", std::string(kServerUrl), "tok");
    s.auth_generation = 7;
    s.plaintext_generation = 12;
    return s;
}

TEST(SessionContextCapture, DecimalCountersAndCopies) {
    SessionState s = signed_in_session();
    auto c = SessionContext::capture(s);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(*c, (SessionContext{"7", "12", "Ana@Example.com", std::string(kServerUrl)}));

    s.auth_generation = 0;
    s.plaintext_generation = UINT64_MAX;
    c = SessionContext::capture(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->auth_generation, "0");
    EXPECT_EQ(c->plaintext_generation, "18446744073709551615");
}

TEST(SessionContextCapture, NeedsACloudSessionButNoUnlock) {
    for (int missing = 0; missing < 3; ++missing) {
        SessionState s = signed_in_session();
        if (missing == 0) s.access_token.reset();
        if (missing == 1) s.email.reset();
        if (missing == 2) s.server_url.reset();
        auto c = SessionContext::capture(s);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error(), "Cloud session is not authenticated");
    }
}

TEST(SessionContextCheck, ByteExactAgainstTheSession) {
    struct Row {
        const char* name;
        std::function<void(SessionContext&, SessionState&)> change;
        bool ok;
    };
    const std::vector<Row> table = {
        {"unchanged", [](SessionContext&, SessionState&) {}, true},
        {"leading zero", [](SessionContext& c, SessionState&) { c.auth_generation = "07"; }, false},
        {"plus sign", [](SessionContext& c, SessionState&) { c.plaintext_generation = "+12"; }, false},
        {"e-mail case", [](SessionContext& c, SessionState&) { c.email = "ana@example.com"; }, false},
        {"e-mail white space", [](SessionContext& c, SessionState&) { c.email += " "; }, false},
        {"server slash", [](SessionContext& c, SessionState&) { c.server_url += "/"; }, false},
        {"after lock", [](SessionContext&, SessionState& s) { s.lock_vault_only(); }, false},
        {"after sign-out",
         [](SessionContext&, SessionState& s) {
             kelvo_desktop::vault_session::logout(s);
             s.remember_cloud_session("Ana@Example.com", std::string(kServerUrl), "tok");
         },
         false},
        {"token gone", [](SessionContext&, SessionState& s) { s.access_token.reset(); }, false},
        {"token refreshed", [](SessionContext&, SessionState& s) { s.set_cloud_token("tok2"); }, true},
        {"commits and syncs",
         [](SessionContext&, SessionState& s) {
             s.local_edit_generation += 3;
             s.sync_pending = true;
             s.remote_revision = 4;
         },
         true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        SessionState s = signed_in_session();
        auto c = SessionContext::capture(s);
        ASSERT_TRUE(c);
        row.change(*c, s);
        auto r = c->check(s);
        EXPECT_EQ(r.has_value(), row.ok);
        if (!r) {
            EXPECT_EQ(r.error(), "Session changed; reload before continuing");
        }
    }
}

TEST(SessionContextJson, ObjectFormInOrder) {
    SessionContext c{"7", "12", "Ana@Example.com", "http://h"};
    EXPECT_EQ(
        kelvo_desktop::session_context::to_json_text(c),
        R"({"auth_generation":"7","plaintext_generation":"12","email":"Ana@Example.com","server_url":"http://h"})");
    EXPECT_EQ(kelvo_desktop::session_context::to_json(c), nlohmann::json({{"auth_generation", "7"},
                                                                          {"plaintext_generation", "12"},
                                                                          {"email", "Ana@Example.com"},
                                                                          {"server_url", "http://h"}}));
}

TEST(SessionContextJson, ReadsObjectAndArrayForms) {
    using kelvo_desktop::session_context::from_json;
    const SessionContext want{"7", "12", "Ana@Example.com", "http://h"};

    auto obj = from_json(nlohmann::json::parse(
        R"({"server_url":"http://h","email":"Ana@Example.com","plaintext_generation":"12","auth_generation":"7","extra":1})"));
    ASSERT_TRUE(obj) << obj.error();
    EXPECT_EQ(*obj, want);

    auto arr = from_json(nlohmann::json::parse(R"(["7","12","Ana@Example.com","http://h"])"));
    ASSERT_TRUE(arr) << arr.error();
    EXPECT_EQ(*arr, want);

    // A context read back checks like the captured one.
    SessionState s = signed_in_session();
    s.email = "Ana@Example.com";
    s.server_url = "http://h";
    EXPECT_TRUE(arr->check(s));
}

TEST(SessionContextJson, RejectsOtherShapesWithTheReaderText) {
    using kelvo_desktop::session_context::from_json;
    struct Row {
        const char* text;
        const char* error_part;
    };
    const std::vector<Row> table = {
        {R"({"auth_generation":7,"plaintext_generation":"12","email":"e","server_url":"s"})", "integer `7`"},
        {R"({"auth_generation":"7","plaintext_generation":"12","email":"e"})", "missing field `server_url`"},
        {R"({"auth_generation":"7","plaintext_generation":null,"email":"e","server_url":"s"})", "null"},
        {R"(["7","12","e"])", "invalid length 3"},
        {R"(["7","12","e","s","x"])", "invalid length"},
        {R"("7,12,e,s")", "invalid type"},
        {R"(null)", "invalid type"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        auto r = from_json(nlohmann::json::parse(row.text));
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), HasSubstr(row.error_part));
    }
}

// ---- Vault view -----------------------------------------------------------------------

TEST(UiVault, AllEightKeysInOrderEvenWhenEmpty) {
    const auto text = vault_ui::to_json_text(vault_ui::from_vault(models::Vault{}));
    EXPECT_EQ(text,
              R"({"vaults":[],"entries":[],"stored_passkeys":[],"attachment_refs":[],"sharing_keypair":null,)"
              R"("recipient_key_pins":[],"security_findings":[],"environment_revisions":[]})");
}

TEST(UiVault, EnvironmentsBecomeRevisionsWithoutValues) {
    models::Vault v = models::new_cloud_account_vault();
    auto env1 = models::Environment::new_("prod");
    env1.updated_at = kelvo_core::time::UtcInstant{1700000000, 123000000};
    env1.variables.push_back({"API_KEY", models::EnvironmentValue::literal("s3cr3t-value"), true});
    auto env2 = models::Environment::new_("dev");
    env2.updated_at = kelvo_core::time::UtcInstant{1600000000, 0};
    v.environments = {env1, env2};
    v.sharing_keypair = models::UserKeyPair{.public_key = "pub", .private_key = "priv"};

    const auto ui = vault_ui::from_vault(v);
    ASSERT_EQ(ui.environment_revisions.size(), 2u);
    EXPECT_EQ(ui.environment_revisions[0].id, env1.id);
    EXPECT_EQ(ui.environment_revisions[1].id, env2.id);

    const auto text = vault_ui::to_json_text(ui);
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos);
    EXPECT_EQ(text.find("API_KEY"), std::string::npos);
    // The same text form as the environment record's own "updated_at".
    const auto env_text = kelvo_core::json::to_text(env1);
    const auto at = env_text.find("\"updated_at\":");
    ASSERT_NE(at, std::string::npos);
    const auto stamp = env_text.substr(at, env_text.find(',', at) - at);
    EXPECT_THAT(text, HasSubstr("{\"id\":\"" + env1.id + "\"," + stamp + "}"));
    EXPECT_THAT(text, HasSubstr(R"("sharing_keypair":{"public_key":"pub")"));

    const auto value = vault_ui::to_json(ui);
    EXPECT_EQ(value.size(), 8u);
    EXPECT_EQ(value["environment_revisions"][1]["id"], env2.id);
    EXPECT_EQ(value["vaults"][0]["id"], "personal");
}

TEST(UiVault, SnapshotIsNormalizedCopyOnlyWhileUnlocked) {
    SessionState s;
    EXPECT_FALSE(vault_ui::unlocked_snapshot(s));
    s.vault = models::Vault{};  // no built-in vault: the view repairs it, the session keeps its own
    EXPECT_FALSE(vault_ui::unlocked_snapshot(s)) << "a vault without key is locked";
    s.account_key = kelvo_core::secret::SecretBytes(32);
    auto snap = vault_ui::unlocked_snapshot(s);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->vaults.size(), 1u);
    EXPECT_EQ(snap->vaults[0].id, "personal");
    EXPECT_TRUE(s.vault->vaults.empty());
}

}  // namespace
