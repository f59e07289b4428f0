// Project environment edits: the access rules, the name and variable checks, the order in which
// checks decide the message, tombstones, and that a refused edit leaves the vault untouched.
#include "kelvo_core/environments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::environments {
namespace {

using models::Environment;
using models::Vault;
using secret::SecretString;
using time::UtcInstant;

// Each test seeds a vault through the fixture, calls the edit functions with owner or grantee
// access, and compares the resulting fields, error or serialized text. Time comes from a clock
// hook that reads the fixture's now_, so it moves when a test advances it and edit dates can be
// compared exactly. Seeded environments are dated an hour before kNow, which leaves room for a
// first edit to take the clock reading itself. The refusal table depends on its cases leaving the
// vault alone, since they share one vault and one reference text.
constexpr UtcInstant kNow{1'700'000'000, 0};

// Drops the new id so that create calls fit the same case table as the edits that return nothing;
// the error passes through unchanged.
std::expected<void, std::string> void_of(std::expected<std::string, std::string> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

class EnvironmentsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // The hook reads now_ at each call, so a test that advances now_ changes the date of its
        // next edit without installing the clock again.
        time::set_clock_for_testing([this] { return now_; });
    }
    // The hook holds a pointer to this fixture, which is destroyed after its test, so it must not
    // stay installed.
    void TearDown() override { time::set_clock_for_testing(nullptr); }

    // An environment with variables, as stored before this device's edit.
    std::string add_env(std::string name, std::vector<std::pair<std::string, std::string>> vars = {}) {
        Environment e = Environment::new_(std::move(name));
        e.updated_at = {kNow.secs - 3600, 0};
        for (auto& [n, v] : vars) {
            models::EnvironmentVariable var;
            var.name = n;
            var.value = models::EnvironmentValue::literal(v);
            // Seeded as masked so that a later set with false shows that the flag is replaced
            // along with the value.
            var.masked = true;
            e.variables.push_back(std::move(var));
        }
        // Pushed as a copy, which keeps e.id valid for the return below.
        vault_.environments.push_back(e);
        return e.id;
    }
    // Keeps the stored order, so comparing the result checks positions as well as names.
    std::vector<std::string> names(std::size_t i) const {
        std::vector<std::string> out;
        for (const auto& v : vault_.environments.at(i).variables) out.push_back(v.name);
        return out;
    }
    std::string text() const { return json::to_text(vault_); }

    UtcInstant now_ = kNow;
    Vault vault_;
    EnvironmentAccess owner_ = EnvironmentAccess::owner();
};

TEST_F(EnvironmentsTest, VariableNamesFollowThePatternAndValuesRefuseNul) {
    struct Case {
        std::string name;
        std::string value;
        bool ok;
    };
    // An underscore may be followed by a digit, but a digit may not come first. Values may be
    // empty or hold spaces and equals signs. The last value is built with an explicit length of 3,
    // since a plain literal would end at the NUL and be just "a".
    const Case cases[] = {
        {"_", "", true},
        {"_123", "x", true},
        {"A1", "x", true},
        {"path_to_Z9", "with spaces and = signs", true},
        {"", "x", false},
        {"1A", "x", false},
        {"MY-VAR", "x", false},
        {"MY VAR", "x", false},
        {"CAF\xC3\x89", "x", false},  // a non-ASCII letter
        {"OK", std::string("a\0b", 3), false},
    };
    for (const auto& c : cases) {
        auto r = validate_variable(c.name, c.value);
        EXPECT_EQ(r.has_value(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error(), kErrInvalidVariable) << c.name;
        }
    }
}

TEST_F(EnvironmentsTest, GrantsAreCheckedPerRightAndId) {
    // The flags are read, then write. "env-w" and "ENV-W" are separate grants, so the full rights
    // of the second don't give "env-w" read access, and "env-W" matches neither.
    const std::vector<EnvironmentGrant> grants = {
        {"env-w", false, true}, {"env-r", true, false}, {"ENV-W", true, true}};
    const auto grantee = EnvironmentAccess::grantee(grants);
    struct Case {
        const char* id;
        bool write;
        bool ok;
    };
    const Case cases[] = {
        {"env-w", true, true},  {"env-w", false, false},    // write does not imply read
        {"env-r", false, true}, {"env-r", true, false},     //
        {"env-W", true, false}, {"missing", false, false},  // byte-exact, existence not needed
    };
    for (const auto& c : cases) {
        auto r = grantee.authorize(c.id, c.write);
        EXPECT_EQ(r.has_value(), c.ok) << c.id << " write=" << c.write;
        if (!c.ok) {
            EXPECT_EQ(r.error(), kErrAccessDenied);
        }
        EXPECT_TRUE(owner_.authorize(c.id, c.write).has_value());
    }
    // Even the read and write grant on "ENV-W" doesn't allow creation.
    EXPECT_EQ(grantee.authorize_create().error(), kErrCreateNeedsOwner);
    EXPECT_TRUE(owner_.authorize_create().has_value());
}

TEST_F(EnvironmentsTest, CreateStoresTheNameUnchangedAndAppends) {
    add_env("first");
    auto id = create_environment(vault_, owner_, "  api staging  ");
    ASSERT_TRUE(id.has_value()) << id.error();
    auto again = create_environment(vault_, owner_, "  api staging  ");  // names need not be unique
    ASSERT_TRUE(again.has_value());
    // One seeded and two created; index 1 is the first creation, so new environments go behind
    // existing ones.
    ASSERT_EQ(vault_.environments.size(), 3u);
    const Environment& e = vault_.environments[1];
    EXPECT_EQ(e.id, *id);
    EXPECT_EQ(e.name, "  api staging  ");
    EXPECT_TRUE(e.variables.empty());
    EXPECT_EQ(e.updated_at, kNow);
    EXPECT_FALSE(e.deleted_at);
    EXPECT_FALSE(e.version.is_stamped());
    EXPECT_NE(*again, *id);
}

// Every refusal, in the order the checks run: the first that applies names the message, and the
// vault's text stays byte for byte what it was.
TEST_F(EnvironmentsTest, RefusalsFollowTheCheckOrderAndChangeNothing) {
    // "Path" and "KEY" let the case conflict be reached from both sides: by "PATH" against mixed
    // case and by "key" against upper case.
    const std::string live = add_env("live", {{"Path", "/bin"}, {"KEY", "v"}});
    const std::string dead = add_env("dead");
    // add_env has just appended this environment, so back() is the dead one. It stays in the list
    // as a tombstone.
    vault_.environments.back().mark_deleted_at({kNow.secs - 60, 0});
    const std::vector<EnvironmentGrant> grants = {{live, false, true}};
    const auto writer = EnvironmentAccess::grantee(grants);
    const std::vector<EnvironmentGrant> no_grants;
    const auto stranger = EnvironmentAccess::grantee(no_grants);
    const std::string nul_name("a\0b", 3);

    struct Case {
        const char* what;
        std::function<std::expected<void, std::string>()> run;
        std::string_view message;
    };
    auto set = [&](const EnvironmentAccess& a, std::string id, std::string name, std::string value) {
        // The access, id, name and value are captured by copy because the parameters of set are
        // gone by the time the case runs.
        return
            [&, a, id, name, value] { return set_variable(vault_, a, id, name, SecretString(value), false); };
    };
    // Many cases carry two faults, so the message shows which check came first. Create looks at
    // access before the name, while rename looks at the name before access. In set, the stranger
    // with "1bad" is denied, the owner on the tombstone with "1bad" gets not found, and "PATH"
    // with a NUL is invalid although it also clashes with "Path".
    const std::vector<Case> cases = {
        {"create by a grantee, bad name too",
         [&] { return void_of(create_environment(vault_, writer, " ")); }, kErrCreateNeedsOwner},
        {"create with a blank name", [&] { return void_of(create_environment(vault_, owner_, " \t\u3000")); },
         kErrInvalidName},
        {"create with NUL", [&] { return void_of(create_environment(vault_, owner_, nul_name)); },
         kErrInvalidName},
        {"rename: name before access", [&] { return rename_environment(vault_, stranger, "nothing", "  "); },
         kErrInvalidName},
        {"rename: access before lookup", [&] { return rename_environment(vault_, stranger, "nothing", "n"); },
         kErrAccessDenied},
        {"rename a tombstone", [&] { return rename_environment(vault_, owner_, dead, "n"); }, kErrNotFound},
        {"delete an unknown id", [&] { return delete_environment(vault_, owner_, "nothing"); }, kErrNotFound},
        {"delete without a grant", [&] { return delete_environment(vault_, stranger, live); },
         kErrAccessDenied},
        {"unset on a tombstone", [&] { return unset_variable(vault_, owner_, dead, "X"); }, kErrNotFound},
        {"set: access before lookup", set(stranger, "nothing", "1bad", "v"), kErrAccessDenied},
        {"set: lookup before validation", set(owner_, dead, "1bad", "v"), kErrNotFound},
        {"set: validation before conflict", set(owner_, live, "PATH", std::string("a\0", 2)),
         kErrInvalidVariable},
        {"set: case conflict", set(owner_, live, "PATH", "/usr/bin"), kErrCaseConflict},
        {"set: case conflict, other letters", set(writer, live, "key", "v"), kErrCaseConflict},
    };
    const std::string before = text();
    for (const auto& c : cases) {
        // A date written by a refused call would come from this new reading and show up in the
        // text comparison.
        now_.secs += 10;
        auto r = c.run();
        // Stops here on an unexpected success, because error() may not be read from a result that
        // holds a value.
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error(), c.message) << c.what;
        EXPECT_EQ(text(), before) << c.what;
    }
}

TEST_F(EnvironmentsTest, SetReplacesExactNamesAndMovesThemToTheEnd) {
    const std::string id = add_env("app", {{"A", "1"}, {"PATH", "/bin"}, {"B", "2"}});
    ASSERT_TRUE(set_variable(vault_, owner_, id, "PATH", SecretString("/usr/bin"), false));
    // PATH stood between A and B; the replacement is appended, giving A, B, PATH.
    EXPECT_EQ(names(0), (std::vector<std::string>{"A", "B", "PATH"}));
    // This reference points into the variables vector, so it is used before the next set, which
    // may reallocate the storage.
    const auto& path = vault_.environments[0].variables.back();
    EXPECT_EQ(path.value.value.view(), "/usr/bin");
    EXPECT_FALSE(path.masked);
    ASSERT_TRUE(set_variable(vault_, owner_, id, "EMPTY", SecretString(""), true));
    EXPECT_EQ(vault_.environments[0].variables.back().value.value.view(), "");
    // Two edits at one clock reading: the second is still dated after the first.
    EXPECT_EQ(vault_.environments[0].updated_at, (UtcInstant{kNow.secs, 1'000'000}));
}

TEST_F(EnvironmentsTest, UnsetRenameAndDeleteMoveTheTime) {
    const std::string id = add_env("app", {{"A", "1"}, {"B", "2"}});
    ASSERT_TRUE(unset_variable(vault_, owner_, id, "missing"));  // not an error, time still moves
    EXPECT_EQ(vault_.environments[0].updated_at, kNow);
    now_.secs += 1;
    ASSERT_TRUE(unset_variable(vault_, owner_, id, "A"));
    EXPECT_EQ(names(0), std::vector<std::string>{"B"});
    now_.secs += 1;
    ASSERT_TRUE(rename_environment(vault_, owner_, id, "app"));  // same name still counts as an edit
    // The clock has advanced twice by one second since kNow, so the rename to the same name took
    // the current reading.
    EXPECT_EQ(vault_.environments[0].updated_at, (UtcInstant{kNow.secs + 2, 0}));
    now_.secs += 1;
    ASSERT_TRUE(rename_environment(vault_, owner_, id, " new name "));
    EXPECT_EQ(vault_.environments[0].name, " new name ");
    now_.secs += 1;
    ASSERT_TRUE(delete_environment(vault_, owner_, id));
    // The entry is still at index 0 after deletion: its variables are cleared and both dates are
    // set to the same instant.
    const Environment& e = vault_.environments[0];
    EXPECT_TRUE(e.variables.empty());
    ASSERT_TRUE(e.deleted_at);
    EXPECT_EQ(*e.deleted_at, e.updated_at);
    EXPECT_EQ(e.updated_at, (UtcInstant{kNow.secs + 4, 0}));
    // A tombstone doesn't count as found, so a second delete is refused.
    EXPECT_EQ(delete_environment(vault_, owner_, id).error(), kErrNotFound);
}

// The edited version may come from a device whose clock runs ahead: an edit is still dated after it.
TEST_F(EnvironmentsTest, EditsAreDatedAfterTheVersionTheyReplace) {
    const std::string id = add_env("app");
    const UtcInstant ahead{kNow.secs + 120, 0};
    // The clock stays at kNow, 120 seconds behind this date, so taking the plain reading would
    // date the edit before the version it replaces.
    vault_.environments[0].updated_at = ahead;
    ASSERT_TRUE(set_variable(vault_, owner_, id, "A", SecretString("1"), true));
    EXPECT_GT(vault_.environments[0].updated_at, ahead);
    // Copied by value, since the delete below overwrites the field it is compared with.
    const UtcInstant after_set = vault_.environments[0].updated_at;
    ASSERT_TRUE(delete_environment(vault_, owner_, id));
    EXPECT_GT(vault_.environments[0].updated_at, after_set);
}

TEST_F(EnvironmentsTest, TheLiveCopyOfAnIdIsFoundPastItsTombstone) {
    const std::string id = add_env("old");
    vault_.environments[0].mark_deleted_at(kNow);
    // The copy keeps the id but also the deletion mark, which has to be cleared to make it live.
    // The tombstone stays first in the list, so a lookup that stopped at the first matching id
    // would report not found.
    Environment live = vault_.environments[0];
    live.deleted_at.reset();
    live.name = "live";
    vault_.environments.push_back(live);
    ASSERT_TRUE(set_variable(vault_, owner_, id, "X", SecretString("1"), true));
    EXPECT_TRUE(vault_.environments[0].variables.empty());
    EXPECT_EQ(names(1), std::vector<std::string>{"X"});
}

TEST_F(EnvironmentsTest, AWriteOnlyGrantMayEditButNeverCreate) {
    const std::string id = add_env("shared");
    const std::vector<EnvironmentGrant> grants = {{id, false, true}};
    const auto writer = EnvironmentAccess::grantee(grants);
    EXPECT_TRUE(set_variable(vault_, writer, id, "A", SecretString("1"), true));
    EXPECT_TRUE(unset_variable(vault_, writer, id, "A"));
    EXPECT_TRUE(rename_environment(vault_, writer, id, "renamed"));
    // The edits above passed with write alone, and they did not bring read access with them.
    EXPECT_FALSE(writer.authorize(id, false));
    // Deletion comes last among the edits because the others would be refused on a tombstone.
    EXPECT_TRUE(delete_environment(vault_, writer, id));
    EXPECT_EQ(create_environment(vault_, writer, "mine").error(), kErrCreateNeedsOwner);
}

}  // namespace
}  // namespace kelvo_core::environments
