// The project-environment commands through the command surface: the list's shape and byte-wise
// order, changes through the session's commit, the reveal, the session guard, the request reader,
// and that a refused change leaves the file and the counters as they were.

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "kelvo_core/json.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/environments/environments.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "support/unlocked_commands.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace dispatch = kelvo_desktop::dispatch;
namespace envs = kelvo_desktop::environments;

// Sends commands through the command surface by name. mutate() and reveal() each ask the list for
// a new session_context and send it back as expectedSession, so they pass the session guard. A
// test that wants the guard to refuse has to call invoke() itself with a context it saved earlier.
class EnvironmentCommands : public UnlockedCommandsTest {
   protected:
    // On failure this records the error and returns a null json, so context() yields null too and
    // the test goes on to report more. The macro evaluates r.error() just when the expectation
    // fails, which matters because error() on a result that holds a value is undefined.
    json list() {
        auto r = invoke("list_project_environments_cmd");
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? json::parse(*r) : json();
    }
    json context() { return list()["session_context"]; }
    // The input goes through unchanged, as an object or as an array, so tests can also send shapes
    // that the reader must refuse.
    std::expected<std::string, std::string> mutate(const json& input) {
        return invoke("mutate_project_environment_cmd", {{"input", input}, {"expectedSession", context()}});
    }
    // Returns the new id, or an empty string once the failure is recorded. Callers have to keep
    // the id because names may repeat.
    std::string create(std::string_view name) {
        auto r = mutate({{"operation", "create"}, {"name", name}});
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? json::parse(*r)["environment_id"].get<std::string>() : "";
    }
    // The result is raw JSON text: a value v1 comes back with its quotes, as "v1", while an error
    // is plain text.
    std::expected<std::string, std::string> reveal(std::string_view id, std::string_view name) {
        return invoke("reveal_environment_variable_cmd",
                      {{"id", id}, {"name", name}, {"expectedSession", context()}});
    }
};

TEST_F(EnvironmentCommands, ListIsSortedByBytesAndCarriesNoValues) {
    // With nothing created yet the list must still hold an empty array, not null or a missing key.
    const json empty = list();
    EXPECT_EQ(empty["environments"], json::array());
    EXPECT_EQ(empty["session_context"]["email"], kEmail);
    // The order of creation (alpha, Zulu, alpha) differs from the expected order (Zulu, alpha,
    // alpha), so an unsorted list fails here, and so does one sorted without regard to case.
    const std::string a = create("alpha");
    const std::string z = create("Zulu");
    const std::string a2 = create("alpha");
    const std::string gone = create("gone");
    ASSERT_TRUE(
        mutate({{"operation", "set"}, {"id", a}, {"name", "TOKEN"}, {"value", "s3cret"}, {"masked", true}}));
    ASSERT_TRUE(
        mutate({{"operation", "set"}, {"id", a}, {"name", "HOST"}, {"value", "h"}, {"masked", false}}));
    ASSERT_TRUE(mutate({{"operation", "delete"}, {"id", gone}}));

    auto text = invoke("list_project_environments_cmd");
    ASSERT_TRUE(text.has_value());
    // The search runs over the raw text, so the secret would be found under whatever key it
    // appeared.
    EXPECT_EQ(text->find("s3cret"), std::string::npos);
    // The order of keys is checked on the text because nlohmann::json sorts object keys when it
    // parses, which loses the order that was sent.
    EXPECT_TRUE(text->starts_with(R"({"session_context":{"auth_generation":)")) << *text;
    const json l = json::parse(*text);
    ASSERT_EQ(l["environments"].size(), 3u);
    EXPECT_EQ(l["environments"][0]["name"], "Zulu");  // "Z" is byte 0x5A, before "a"
    // The test does not assume which of the two ids is smaller. minmax returns references, which
    // stay valid because a and a2 are named strings that live to the end of the test.
    const auto [first, second] = std::minmax(a, a2);
    EXPECT_EQ(l["environments"][1]["id"], first);  // equal names: by id
    EXPECT_EQ(l["environments"][2]["id"], second);
    // The variables were set on the first alpha, whose place depends on the ids: index 1 if its id
    // is the smaller one, otherwise 2.
    const json& entry = l["environments"][a == first ? 1 : 2];
    // TOKEN stays before HOST, so variables keep the order in which they were set. Comparing whole
    // objects also rules out an extra field such as a value.
    EXPECT_EQ(entry["variables"],
              json::parse(R"([{"name":"TOKEN","masked":true},{"name":"HOST","masked":false}])"));
    EXPECT_TRUE(entry["updated_at"].get<std::string>().ends_with("+00:00"));
    // This entry was parsed and dumped again, so its keys are in sorted order: the seven
    // characters show that id comes first among them.
    EXPECT_EQ(l["environments"][0].dump().substr(0, 7), R"({"id":")");
    (void)z;
}

TEST(EnvironmentMutationReader, TagAnywhereFieldsOfTheVariantOnly) {
    using M = envs::EnvironmentMutation;
    struct Ok {
        const char* text;
        M::Op op;
        const char* id;
        const char* name;
        const char* value;
        bool masked;
    };
    // Fields that belong to another operation are skipped without a type check: create accepts
    // masked "junk" and id 7, and both members stay at their defaults. In the array form the tag
    // comes first and the fields follow by position, so an empty value has to be written out.
    const Ok oks[] = {
        {R"({"name":"n","operation":"create","masked":"junk","id":7})", M::Op::Create, "", "n", "", false},
        {R"({"masked":true,"value":"v","name":"K","id":"e","operation":"set"})", M::Op::Set, "e", "K", "v",
         true},
        {R"(["set","e","K","",false])", M::Op::Set, "e", "K", "", false},
        {R"(["unset","e","K"])", M::Op::Unset, "e", "K", "", false},
        {R"({"operation":"delete","id":"e","name":5})", M::Op::Delete, "e", "", "", false},
    };
    for (const auto& c : oks) {
        auto m = kelvo_core::json::from_text<M>(c.text);
        ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
        EXPECT_EQ(m->op, c.op) << c.text;
        EXPECT_EQ(m->id, c.id) << c.text;
        EXPECT_EQ(m->name, c.name) << c.text;
        EXPECT_EQ(m->value.view(), c.value) << c.text;
        EXPECT_EQ(m->masked, c.masked) << c.text;
    }
    // The messages are matched as parts of the full error. "with 1 element" states how many fields
    // the variant takes after the tag, not how many were sent: ["delete"] sends none,
    // ["create","a","b"] sends two, and both texts say 1. The masked row shows that 1 is not
    // converted to true.
    const std::pair<const char*, const char*> errors[] = {
        {R"({"name":"x"})", "missing field `operation`"},
        {R"({"operation":"set","id":"a","name":"B","value":"v"})", "missing field `masked`"},
        {R"({"operation":"rename","id":"a","id":"b","name":"n"})", "duplicate field `id`"},
        {R"({"operation":"delete","id":5})", "invalid type: integer `5`, expected a string"},
        {R"({"operation":"set","id":"a","name":"B","value":"v","masked":1})", "expected a boolean"},
        {R"({"operation":"upsert","id":"a"})", "unknown variant `upsert`"},
        {R"(["delete"])", "struct variant EnvironmentMutation::Delete with 1 element"},
        {R"(["create","a","b"])", "struct variant EnvironmentMutation::Create with 1 element"},
        {"5", "internally tagged enum EnvironmentMutation"},
    };
    for (const auto& [text, message] : errors) {
        auto m = kelvo_core::json::from_text<M>(text);
        ASSERT_FALSE(m.has_value()) << text;
        EXPECT_NE(m.error().find(message), std::string::npos) << text << ": " << m.error();
    }
    // A value that is not a string is described, never quoted.
    auto hidden = kelvo_core::json::from_text<M>(
        R"({"operation":"set","id":"a","name":"B","value":["s3cret"],"masked":true})");
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().find("s3cret"), std::string::npos) << hidden.error();
}

TEST_F(EnvironmentCommands, UpdatedAtFormat) {
    struct Case {
        kelvo_core::time::UtcInstant t;
        const char* text;
    };
    // The second number counts nanoseconds, and the fraction has as many groups of three digits as
    // the value needs: none for 0, .005 for 5'000'000, .000005 for 5'000 and all nine digits for
    // 5.
    const Case cases[] = {{{0, 0}, "1970-01-01T00:00:00+00:00"},
                          {{0, 5'000'000}, "1970-01-01T00:00:00.005+00:00"},
                          {{0, 5'000}, "1970-01-01T00:00:00.000005+00:00"},
                          {{0, 5}, "1970-01-01T00:00:00.000000005+00:00"}};
    for (const auto& c : cases) EXPECT_EQ(envs::format_updated_at(c.t), c.text);
}

TEST_F(EnvironmentCommands, ChangesAreCommittedAndAnswered) {
    auto created = mutate({{"operation", "create"}, {"name", " api "}});
    ASSERT_TRUE(created.has_value()) << created.error();
    const std::string id = json::parse(*created)["environment_id"];
    EXPECT_EQ(*created, R"({"environment_id":")" + id + R"("})");
    const json set = {{"masked", true}, {"value", "v1"}, {"name", "KEY"}, {"id", id}, {"operation", "set"}};
    // Changes other than create answer with a null id; the key itself stays in the answer.
    EXPECT_EQ(mutate(set), std::string(R"({"environment_id":null})"));
    // The positional form must work through the command too, not just in the reader: tag, id, new
    // name.
    EXPECT_EQ(mutate(json::array({"rename", id, "renamed"})), std::string(R"({"environment_id":null})"));
    EXPECT_EQ(reveal(id, "KEY"), std::string(R"("v1")"));

    // In the session and in the file, stamped by the commit.
    const auto on_disk = decrypt_file(vault_.path, vault_.account_key);
    ASSERT_EQ(on_disk.environments.size(), 1u);
    EXPECT_EQ(on_disk.environments[0].name, "renamed");
    EXPECT_EQ(on_disk.environments[0].variables.at(0).value.value.view(), "v1");
    EXPECT_TRUE(on_disk.environments[0].version.is_stamped());
    // Create, set and rename make three edits. The list calls inside mutate() and the reveal above
    // add nothing to the counter.
    EXPECT_EQ(inspect(*session_)->local_edit_generation, 3u);

    ASSERT_TRUE(mutate({{"operation", "unset"}, {"id", id}, {"name", "KEY"}}));
    // The two errors tell the levels apart: after unset the environment is still found and the
    // variable is not, after delete the environment itself is missing.
    EXPECT_EQ(reveal(id, "KEY"), std::unexpected(std::string("Variable not found")));
    ASSERT_TRUE(mutate({{"operation", "delete"}, {"id", id}}));
    EXPECT_EQ(reveal(id, "KEY"), std::unexpected(std::string("Environment not found")));
    EXPECT_EQ(list()["environments"], json::array());
}

TEST_F(EnvironmentCommands, ARefusedChangeLeavesFileCountersAndSessionAlone) {
    const std::string id = create("app");
    // This "Path" is what the first refused case below, "PATH", collides with.
    ASSERT_TRUE(
        mutate({{"operation", "set"}, {"id", id}, {"name", "Path"}, {"value", "/bin"}, {"masked", true}}));
    // The stored bytes are compared without decrypting, so a rewrite that alters them shows up
    // even if the content stays the same.
    const std::string file_before = read_file(vault_.path);
    const auto generation = inspect(*session_)->local_edit_generation;
    // This has to be a copy; a reference would compare the session's vault with itself at the end.
    const auto vault_before = *inspect(*session_)->vault;
    struct Case {
        json input;
        std::string message;
    };
    // The rename row has two faults, an unknown id and a blank name. The answer names the blank
    // name, so the name is checked before the environment is looked up.
    const std::vector<Case> cases = {
        {{{"operation", "set"}, {"id", id}, {"name", "PATH"}, {"value", "x"}, {"masked", true}},
         "Variable names conflict ignoring case"},
        {{{"operation", "set"}, {"id", id}, {"name", "1X"}, {"value", "x"}, {"masked", true}},
         "Invalid environment variable name or NUL value"},
        {{{"operation", "rename"}, {"id", "nothing"}, {"name", "  "}}, "Invalid environment name"},
        {{{"operation", "delete"}, {"id", "nothing"}}, "Environment not found"},
        {{{"operation", "create"}, {"name", "\t"}}, "Invalid environment name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mutate(c.input), std::unexpected(c.message)) << c.input.dump();
    }
    // Refused by the reader before the command runs.
    auto no_masked = mutate({{"operation", "set"}, {"id", id}, {"name", "A"}, {"value", "x"}});
    ASSERT_FALSE(no_masked.has_value());
    EXPECT_NE(no_masked.error().find("missing field `masked`"), std::string::npos) << no_masked.error();
    // The error also has to say which command argument could not be read.
    EXPECT_NE(no_masked.error().find("`input`"), std::string::npos);
    auto unknown = mutate({{"operation", "upsert"}, {"id", id}});
    ASSERT_FALSE(unknown.has_value());
    EXPECT_NE(unknown.error().find("unknown variant"), std::string::npos) << unknown.error();
    EXPECT_NE(unknown.error().find("`create`"), std::string::npos) << unknown.error();
    // In order: no tag, a wrong type for the id, too few fields and too many fields.
    for (const json& bad : {json{{"name", "x"}}, json{{"operation", "delete"}, {"id", 5}},
                            json::array({"create"}), json::array({"delete", "a", "b"})}) {
        EXPECT_FALSE(mutate(bad).has_value()) << bad.dump();
    }
    // Checked once after the whole series, so a trace left by any one of the refusals fails the
    // test.
    EXPECT_EQ(read_file(vault_.path), file_before);
    EXPECT_EQ(inspect(*session_)->local_edit_generation, generation);
    EXPECT_EQ(*inspect(*session_)->vault, vault_before);
}

TEST_F(EnvironmentCommands, TheSessionGuard) {
    const std::string id = create("app");
    ASSERT_TRUE(mutate({{"operation", "set"}, {"id", id}, {"name", "K"}, {"value", "v"}, {"masked", true}}));
    // Saved before the relock below; a context fetched after it would be accepted.
    const json stale = context();
    // A lock and unlock moves the plaintext generation.
    {
        // The inner scope ends g before the next command needs the session.
        auto g = inspect(*session_);
        // The vault is copied out before locking so that the same one can be put back. Key and
        // content are then as before, and the stale context is refused although nothing else about
        // the vault differs.
        auto vault = *g->vault;
        g->lock_vault_only();
        g->account_key = vault_.account_key;
        g->set_vault(vault);
    }
    // Built by hand because mutate() would fetch a current context and pass the guard.
    const json args = {{"input", {{"operation", "delete"}, {"id", id}}}, {"expectedSession", stale}};
    EXPECT_EQ(invoke("mutate_project_environment_cmd", args),
              std::unexpected(std::string("Session changed; reload before continuing")));
    EXPECT_EQ(
        invoke("reveal_environment_variable_cmd", {{"id", id}, {"name", "K"}, {"expectedSession", stale}}),
        std::unexpected(std::string("Session changed; reload before continuing")));
    // The reveal counts as activity; the list does not.
    clock_.advance(10min);
    // The clock has moved ten minutes since the last command, so a list that counted as activity
    // would change this time.
    const auto before = inspect(*session_)->last_activity;
    (void)list();
    EXPECT_EQ(inspect(*session_)->last_activity, before);
    EXPECT_EQ(reveal(id, "K"), std::string(R"("v")"));
    EXPECT_EQ(inspect(*session_)->last_activity, clock_.now());

    // Signed out: the list asks for a sign-in, the others see a changed session.
    const json fresh = context();
    inspect(*session_)->clear_cloud_fields();
    EXPECT_EQ(invoke("list_project_environments_cmd"),
              std::unexpected(std::string("Sign in before using environments")));
    EXPECT_EQ(
        invoke("reveal_environment_variable_cmd", {{"id", id}, {"name", "K"}, {"expectedSession", fresh}}),
        std::unexpected(std::string("Session changed; reload before continuing")));
    // Locked.
    inspect(*session_)->lock_vault_only();
    EXPECT_EQ(invoke("list_project_environments_cmd"), std::unexpected(std::string("Vault is locked")));
    // A poisoned lock.
    poison(*session_);
    EXPECT_EQ(invoke("list_project_environments_cmd"), std::unexpected(std::string("Session unavailable")));
}

TEST_F(EnvironmentCommands, AWholeVaultSaveKeepsTheSessionsEnvironments) {
    const std::string id = create("app");
    ASSERT_TRUE(mutate({{"operation", "set"}, {"id", id}, {"name", "K"}, {"value", "v"}, {"masked", true}}));
    const auto kept = inspect(*session_)->vault->environments;
    // Stands for a page that sends the whole vault back without its environments. The save must
    // not take their absence as a deletion.
    models::Vault page = *inspect(*session_)->vault;
    page.environments.clear();
    auto saved = invoke("save_vault_cmd", {{"vault", json::parse(kelvo_core::json::to_text(page))}});
    ASSERT_TRUE(saved.has_value()) << saved.error();
    // Both places are compared, because a merge done just in memory or just in the file would
    // leave the two apart.
    EXPECT_EQ(inspect(*session_)->vault->environments, kept);
    EXPECT_EQ(decrypt_file(vault_.path, vault_.account_key).environments, kept);
    // The module's own form of the rule.
    models::Vault other;
    // Starting from an empty vault, the call has to copy the session's environments in.
    ASSERT_TRUE(envs::preserve_current_environments(*inspect(*session_), other));
    EXPECT_EQ(other.environments, kept);
    // With the vault locked there are no current environments to copy, so the call has to fail
    // instead of passing the other vault through.
    inspect(*session_)->lock_vault_only();
    EXPECT_EQ(envs::preserve_current_environments(*inspect(*session_), other),
              std::unexpected(std::string("Vault is locked")));
}

}  // namespace
