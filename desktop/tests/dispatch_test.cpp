// The command table, the argument readers with their exact texts, the answers as
// compact JSON (fixed key orders where a record fixes them), and the event table.

#include "kelvo_desktop/commands/dispatch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "kelvo_desktop/session/event_table.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace dispatch = kelvo_desktop::dispatch;
namespace events = kelvo_desktop::event_table;
using dispatch::Owner;

// The command names by owner, as the front end invokes them.
const std::map<Owner, std::vector<std::string_view>>& expected_names() {
    // Built on the first call and kept for the life of the program, so the returned reference and
    // the string views, which point at literals, stay valid. The groups hold 30, 11, 13, 13, 2 and
    // 14 names, 83 together. A new command needs a line here under its owner, and both counts of
    // 83 in the table test have to move with it.
    static const std::map<Owner, std::vector<std::string_view>> names = {
        {Owner::Session,
         {"accept_pairing_cmd",
          "approve_pairing_cmd",
          "change_master_password_cmd",
          "create_pairing_cmd",
          "export_backup_cmd",
          "export_local_encrypted_vault_cmd",
          "generate_secret_key_cmd",
          "get_unlocked_vault_cmd",
          "has_cloud_session_cmd",
          "has_stored_secret_key_cmd",
          "import_backup_cmd",
          "initialize_vault_cmd",
          "is_device_ready_cmd",
          "is_unlocked_cmd",
          "list_devices_cmd",
          "lock_vault_cmd",
          "login_and_sync_vault_cmd",
          "login_user_cmd",
          "logout_cmd",
          "pairing_status_cmd",
          "record_user_activity_cmd",
          "register_user_cmd",
          "remove_account_from_device_cmd",
          "replace_local_vault_from_remote_cmd",
          "restore_cloud_session_cmd",
          "revoke_device_cmd",
          "save_vault_cmd",
          "sync_vault_cmd",
          "unlock_cloud_vault_cmd",
          "unlock_vault_cmd"}},
        {Owner::Shell,
         {"hide_unlock_window_cmd", "open_main_window_cmd", "is_autostart_enabled_cmd",
          "toggle_autostart_cmd", "clear_clipboard_if_matches_cmd", "generate_password_cmd",
          "generate_totp_code_cmd", "get_default_vault_path_cmd", "open_external_url_cmd",
          "write_clipboard_cmd", "export_recovery_kit_cmd"}},
        {Owner::Sharing,
         {"accept_shared_entry_cmd", "claim_share_item_cmd", "confirm_recipient_share_key_cmd",
          "create_share_link_cmd", "ensure_share_keypair_cmd", "get_share_inbox_cmd",
          "get_user_share_key_cmd", "list_share_links_cmd", "prepare_share_link_cmd",
          "prepare_shared_entry_cmd", "register_share_key_cmd", "revoke_share_link_cmd",
          "share_with_user_cmd"}},
        {Owner::SecurityEnvironmentsAttachments,
         {"check_breached_passwords_cmd", "delete_entry_attachment_cmd", "dismiss_security_finding_cmd",
          "download_entry_attachment_cmd", "get_active_security_findings_cmd", "get_attachment_quota_cmd",
          "list_entry_attachments_cmd", "list_project_environments_cmd", "mutate_project_environment_cmd",
          "reveal_environment_variable_cmd", "run_advanced_security_audit_cmd", "run_security_scan_cmd",
          "upload_entry_attachment_cmd"}},
        {Owner::Bridge, {"approve_bridge_pairing_cmd", "get_bridge_token_cmd"}},
        {Owner::Agent,
         {"approve_agent_register_cmd", "approve_agent_request_cmd", "approve_agent_request_after_unlock_cmd",
          "deny_agent_register_cmd", "deny_agent_request_cmd", "execute_approved_agent_request_cmd",
          "generate_mcp_config_cmd", "list_agents_cmd", "list_trusted_agents_cmd", "read_agent_audit_log_cmd",
          "read_local_agent_id_cmd", "revoke_agent_cmd", "set_agent_trusted_cmd",
          "start_agent_register_cmd"}},
    };
    return names;
}

// Fixture for tests that go through the dispatch. One session, one recording sink and one
// in-memory secret store live as long as the test, so what one invoke changes, the next one sees.
// The session starts locked; a test that needs an open vault calls unlock() first.
class Dispatch : public ::testing::Test {
   protected:
    // Builds a new context on each call, but around the same shared session, sink and device
    // secrets, so no state is lost between calls.
    dispatch::AppContext app() const { return {kd::CommandContext{session_, events_, secrets_.device}}; }
    std::expected<std::string, std::string> invoke(std::string_view name, std::string_view args = "{}",
                                                   std::string_view window = "main") {
        // The window label comes before the command name here, the reverse of this helper's own
        // parameter order, which lets tests leave out the window and the arguments.
        return dispatch::invoke_command(app(), window, name, args);
    }
    // Puts the opened vault straight into the session instead of invoking an unlock command, so
    // the tests depend neither on that command's arguments nor on its result.
    void unlock() { install_unlocked(*inspect(*session_), vault_); }

    FakeMonotonicClock clock_;
    // Has to stay above vault_ and secrets_: members are initialised in declaration order and both
    // of those take a path from this directory. Destruction runs the other way, so the directory
    // outlives them.
    TempDir dir_;
    VaultOnDisk vault_ = make_vault_file(dir_.path() / "vault.db");
    state::SharedSession session_ = state::make_shared_session();
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    MemorySecrets secrets_{dir_.path() / "home"};
};

// ---- The table -----------------------------------------------------------------------------------

TEST(CommandTable, HoldsEveryNameOnceWithItsOwner) {
    const auto table = dispatch::command_table();
    // Fixes the size first. Together with the duplicate check and the lookups below, it shows that
    // the table and the expected list hold the same names, with no extra entry on either side.
    ASSERT_EQ(table.size(), 83u);

    std::map<std::string_view, Owner> in_table;
    for (const auto& entry : table) {
        EXPECT_TRUE(entry.name.ends_with("_cmd")) << entry.name;
        // emplace reports false in second when the key is already there, so a name listed twice
        // fails here even if both rows have the same owner.
        EXPECT_TRUE(in_table.emplace(entry.name, entry.owner).second) << "twice: " << entry.name;
        // Compares addresses, not contents: the lookup has to return the very row of the table,
        // not a copy or another row with the same name.
        EXPECT_EQ(dispatch::find_command(entry.name), &entry) << entry.name;
    }
    std::size_t expected_total = 0;
    for (const auto& [owner, names] : expected_names()) {
        expected_total += names.size();
        for (std::string_view name : names) {
            auto it = in_table.find(name);
            // Asserts rather than expects, because the iterator is dereferenced on the next line
            // and end() must not be.
            ASSERT_NE(it, in_table.end()) << "missing: " << name;
            EXPECT_EQ(it->second, owner) << name;
        }
    }
    // Guards the list above against a dropped line. If a name were missing from both the list and
    // the table, the two totals would fall short of 83.
    EXPECT_EQ(expected_total, 83u);
}

TEST(CommandTable, EverySessionCommandHasItsAdapter) {
    for (std::string_view name : expected_names().at(Owner::Session)) {
        const auto* entry = dispatch::find_command(name);
        ASSERT_NE(entry, nullptr);
        // A row without an adapter is answered as "not found", so a session command that lost its
        // adapter would still be in the table and yet be unusable.
        EXPECT_NE(entry->adapter, nullptr) << name;
    }
}

// Names are compared byte for byte: no trimming, no case folding and no completion of a missing
// suffix.
TEST_F(Dispatch, NamesMatchExactlyOrAreNotFound) {
    for (std::string_view name : {"lock_vault_cmd ", " lock_vault_cmd", "Lock_vault_cmd", "LOCK_VAULT_CMD",
                                  "lock_vault", "lock_vault_cmd\n", "", "nope_cmd", "plugin:app|version"}) {
        EXPECT_EQ(dispatch::find_command(name), nullptr) << name;
        // The refused name is repeated as it came, including blanks and line breaks. For the empty
        // name the text therefore has two spaces in a row: "Command  not found".
        EXPECT_EQ(invoke(name), std::unexpected("Command " + std::string(name) + " not found")) << name;
    }
    // A name decides before its arguments are read.
    EXPECT_EQ(invoke("Is_unlocked_cmd", "{not json"),
              std::unexpected(std::string("Command Is_unlocked_cmd not found")));
}

TEST_F(Dispatch, ACommandNotBuiltYetAnswersAsAnUnknownName) {
    // The window commands are answered by the runtime before the dispatch: the table has no adapter.
    const auto* entry = dispatch::find_command("hide_unlock_window_cmd");
    ASSERT_NE(entry, nullptr);
    // The precondition of this test. If this command is ever given an adapter, the test stops here
    // and needs another row without one.
    ASSERT_EQ(entry->adapter, nullptr);
    EXPECT_EQ(invoke("hide_unlock_window_cmd", "{}"),
              std::unexpected(std::string("Command hide_unlock_window_cmd not found")));
}

// ---- Invocations ------------------------------------------------------------------------------

TEST_F(Dispatch, AnswersAreCompactJsonFromEitherWindow) {
    // Answers are JSON text, not C++ values: a boolean is the word false, and a command with
    // nothing to return gives null. The window label makes no difference to these commands.
    EXPECT_EQ(invoke("is_unlocked_cmd"), "false");
    EXPECT_EQ(invoke("get_unlocked_vault_cmd", "{}", "unlock"), "null");
    EXPECT_EQ(invoke("record_user_activity_cmd", "", "unlock"), "null");  // no argument text at all
    unlock();
    EXPECT_EQ(invoke("is_unlocked_cmd", "{}", "unlock"), "true");
    // Keys the command does not know are ignored whatever their type, so a caller that sends more
    // than is needed still gets its lock.
    EXPECT_EQ(invoke("lock_vault_cmd", R"({"unused": [1, {"x": null}], "force": "yes"})"), "null");
    // Exactly one event for one lock; a second one would have the front end handle the same lock
    // twice.
    EXPECT_EQ(events_->count(events::kVaultLocked), 1u);
    EXPECT_EQ(invoke("is_unlocked_cmd"), "false");
}

TEST_F(Dispatch, ArgumentTextThatIsNotJsonIsRejectedBeforeTheCommandRuns) {
    unlock();
    // The text breaks off after the colon, so it cannot be parsed. The message names the command
    // but no key, because reading had not reached the keys yet.
    auto answer = invoke("lock_vault_cmd", "{\"a\":");
    ASSERT_FALSE(answer);
    // Checks just the beginning, as the rest is the parser's own wording, which the test leaves
    // open.
    EXPECT_THAT(answer.error(), ::testing::StartsWith("invalid args for command `lock_vault_cmd`: "));
    // The vault is still unlocked and no lock event was sent, which shows that the command itself
    // did not run.
    EXPECT_EQ(invoke("is_unlocked_cmd"), "true");
    EXPECT_EQ(events_->count(events::kVaultLocked), 0u);
}

TEST_F(Dispatch, RequiredTextMissingNullOrWrongTypeNamesKeyAndCommand) {
    const std::string prefix = "invalid args `email` for command `has_stored_secret_key_cmd`: ";
    // Three different inputs give the same "missing" text: an absent key, a key in other letter
    // case, and an explicit null. An array in place of the argument object is treated likewise, as
    // an object without the key. For wrong types the message repeats numbers and booleans, but
    // neither strings nor the items of a list.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"({})", "missing required key email"},
        {R"({"Email":"ana@example.com"})", "missing required key email"},
        {R"({"email":null})", "missing required key email"},
        {R"({"email":5})", "invalid type: integer `5`, expected a string"},
        {R"({"email":true})", "invalid type: boolean `true`, expected a string"},
        {R"({"email":["a"]})", "invalid type: sequence, expected a string"},
        {R"([])", "missing required key email"},
    };
    for (const auto& [args, reason] : cases) {
        EXPECT_EQ(invoke("has_stored_secret_key_cmd", args), std::unexpected(prefix + reason)) << args;
    }
    // The second key of a command is reached only when the first decodes.
    EXPECT_EQ(invoke("restore_cloud_session_cmd", R"({"email":"ana@example.com"})"),
              std::unexpected(std::string("invalid args `serverUrl` for command `restore_cloud_session_cmd`: "
                                          "missing required key serverUrl")));
}

TEST_F(Dispatch, ADecodingFailureChangesNothing) {
    // Starts unlocked so that a change would show: on a locked session, a command that wrongly
    // cleared it would leave no trace.
    unlock();
    // "path" is required by the local unlock; the session stays as it was.
    auto answer = invoke("unlock_vault_cmd", R"({"email":"ana@example.com","password":"x"})");
    EXPECT_EQ(answer, std::unexpected(std::string(
                          "invalid args `path` for command `unlock_vault_cmd`: missing required key path")));
    EXPECT_EQ(invoke("is_unlocked_cmd"), "true");
}

TEST_F(Dispatch, OperationFailuresPassThroughUnchanged) {
    // The dispatch adds nothing to a failure's text: the same text as the command's own.
    const json args = {{"path", (dir_.path() / "backup.json").string()}};
    // Calls the command's own function, past the dispatch, to get the text to compare with. The
    // session was not unlocked in this test, and the call is expected to fail.
    const kd::CommandResult direct = kd::vault_session::open::export_backup_cmd(app().commands, args);
    ASSERT_FALSE(direct);
    // An empty text would make the comparison below pass without showing that the text is carried
    // through.
    ASSERT_FALSE(direct.error().empty());
    EXPECT_EQ(invoke("export_backup_cmd", args.dump()), std::unexpected(direct.error()));
}

// A store whose every lookup throws, as a fault deep below (memory exhausted) would.
class ThrowingStore final : public kd::secrets::SecretStore {
   public:
    // The flag picks what open() throws: true gives a standard exception that carries a text,
    // false gives a plain int, which has no what() to read.
    explicit ThrowingStore(bool standard) : standard_(standard) {}
    std::expected<std::unique_ptr<kd::secrets::SecretEntry>, std::string> open(std::string_view,
                                                                               std::string_view) override {
        if (standard_) throw std::runtime_error("out of memory in the store");
        // Not derived from std::exception, so a guard that catches just that type would let it
        // escape; a catch-all is needed as well.
        throw 42;
    }

   private:
    bool standard_;
};

TEST_F(Dispatch, AnExceptionFromACommandEndsItWithItsTextAndPoisonsAHeldSession) {
    // The dispatch's guard is the only one: the adapters let exceptions through to it.
    for (const bool standard : {true, false}) {
        SCOPED_TRACE(standard ? "std::exception" : "other");
        const auto throwing = std::make_shared<kd::secrets::DeviceSecrets>(
            std::make_shared<ThrowingStore>(standard), kd::secrets::DeviceSecretsConfig{});
        // A new session for each round. The round ends with a poisoned session, and reusing it
        // would make the second round fail at its first check.
        const state::SharedSession session = state::make_shared_session();
        const dispatch::AppContext app{kd::CommandContext{session, events_, throwing}};
        // The exception's own text is passed on where there is one; for the int a fixed text
        // stands in.
        const std::string text = standard ? "out of memory in the store" : "unexpected failure";

        // Thrown without the session held: the session stays usable.
        EXPECT_EQ(dispatch::invoke_command(app, "main", "has_stored_secret_key_cmd",
                                           std::string_view(R"({"email":"ana@example.com"})")),
                  std::unexpected(text));
        // The guard returned by lock() is a temporary and is released at the end of this
        // statement, so it does not block the command that follows.
        EXPECT_TRUE(session->lock().has_value());

        // Thrown while the command holds the session: the lock says so from now on.
        EXPECT_EQ(dispatch::invoke_command(app, "main", "remove_account_from_device_cmd",
                                           std::string_view(R"({"email":"ana@example.com"})")),
                  std::unexpected(text));
        // From here on lock() gives an error instead of access, because the exception may have
        // left the session half changed.
        EXPECT_FALSE(session->lock().has_value());
        // Even a plain query is now refused, and with the lock's own text rather than an answer
        // such as "false" that could be taken for the real state.
        EXPECT_EQ(dispatch::invoke_command(app, "main", "is_unlocked_cmd", std::string_view("{}")),
                  std::unexpected(std::string(state::kSessionLockPoisoned)));
    }
}

TEST_F(Dispatch, AnEmptyFailureTextStaysEmpty) {
    // An entry made by hand and run directly with run_entry, so the table needs no row that exists
    // just for this test.
    const dispatch::CommandEntry failing{"failing_cmd", Owner::Session,
                                         [](const dispatch::AppContext&, const json&) -> kd::CommandResult {
                                             return std::unexpected(std::string());
                                         }};
    // An empty error is still an error: the dispatch neither turns it into a success nor fills in
    // a text of its own.
    EXPECT_EQ(dispatch::run_entry(app(), failing, json::object()), std::unexpected(std::string()));
}

TEST_F(Dispatch, SecretKeyCommands) {
    auto generated = invoke("generate_secret_key_cmd", R"({"ignored":1})");
    ASSERT_TRUE(generated);
    const json key = json::parse(*generated);
    ASSERT_TRUE(key.is_string());
    // The generated key is random, so the test checks it with the core's validator instead of
    // against a fixed value.
    EXPECT_TRUE(kelvo_core::secret_key::validate_secret_key(key.get<std::string>()));

    const std::string args = R"({"email":"ana@example.com"})";
    EXPECT_EQ(invoke("has_stored_secret_key_cmd", args), "false");
    // Stored through the same object that app() hands to the commands, which is why the next
    // invoke finds it. The lookup goes by email: bob still has none.
    ASSERT_TRUE(secrets_.device->store_secret_key("ana@example.com", kSecretKey));
    EXPECT_EQ(invoke("has_stored_secret_key_cmd", args, "unlock"), "true");
    EXPECT_EQ(invoke("has_stored_secret_key_cmd", R"({"email":"bob@example.com"})"), "false");
}

// ---- Key order of record answers ---------------------------------------------------------------

TEST_F(Dispatch, TheVaultViewKeepsItsDeclaredKeyOrder) {
    unlock();
    auto answer = invoke("get_unlocked_vault_cmd");
    ASSERT_TRUE(answer);
    auto snapshot = kd::vault_ui::unlocked_snapshot(*inspect(*session_));
    ASSERT_TRUE(snapshot);
    // Compares text with text. Parsing both sides first would hide a wrong order, since
    // nlohmann::json objects do not keep the order in which keys were written.
    EXPECT_EQ(*answer, kd::vault_ui::to_json_text(*snapshot));
    EXPECT_TRUE(answer->starts_with(R"({"vaults":[{)")) << *answer;
}

TEST(AnswerWriters, RecordsRoundTripToTheirOwnKeyOrder) {
    namespace models = kelvo_core::models;
    kd::vault_ui::UiVault vault;
    vault.vaults = models::default_vaults();
    models::StoredPasskey passkey;
    passkey.id = "pk-1";
    passkey.relying_party_id = "example.com";
    passkey.credential_id = "cred";
    passkey.user_handle = "handle";
    passkey.sign_count = 7;
    // A field the record does not know, with b written before a inside it. It has to survive the
    // way to JSON, back into the record and out as text again.
    passkey.extra = {{"zz_unknown", json{{"b", 1}, {"a", json::array({1.5, "x", nullptr})}}}};
    vault.stored_passkeys.push_back(passkey);

    const std::string ordered = kd::vault_ui::to_json_text(vault);
    // The value passed in has its keys sorted by nlohmann::json. The writer has to read it back as
    // the named record type to recover the declared order; dumping it directly would give sorted
    // keys.
    EXPECT_EQ(
        dispatch::write_record_answer<std::optional<kd::vault_ui::UiVault>>(kd::vault_ui::to_json(vault)),
        ordered);
    // The record type is an optional here, so null is a valid value of it and comes out as null,
    // which is the answer for a locked vault.
    EXPECT_EQ(dispatch::write_record_answer<std::optional<kd::vault_ui::UiVault>>(json(nullptr)), "null");

    kelvo_core::api::DeviceInfo device;
    device.id = "d1";
    device.name = "Laptop";
    device.trusted_at = "2024-01-01T00:00:00Z";
    const json devices = kelvo_core::json::to_value(std::vector{device});
    // The declared order shows in the last two keys: sorted, revoked_at would come before
    // trusted_at. An unset field is written as null, not left out.
    EXPECT_EQ(dispatch::write_record_answer<std::vector<kelvo_core::api::DeviceInfo>>(devices),
              R"([{"id":"d1","name":"Laptop","trusted_at":"2024-01-01T00:00:00Z","revoked_at":null}])");

    kelvo_core::api::PairingStatusResponse status;
    status.status = "pending";
    // Sorted, this record would begin with device_id; declared, it begins with status. The three
    // unset fields stay as null.
    EXPECT_EQ(dispatch::write_record_answer<kelvo_core::api::PairingStatusResponse>(
                  kelvo_core::json::to_value(status)),
              R"({"status":"pending","token":null,"refresh_token":null,"device_id":null})");

    // A value that is not the record is written as it is rather than lost.
    EXPECT_EQ(dispatch::write_record_answer<kelvo_core::api::PairingStatusResponse>(json{{"b", 1}, {"a", 2}}),
              R"({"a":2,"b":1})");
}

TEST(AnswerWriters, ValueFormIsCompactSortedAndValidUtf8) {
    // Answers without a record type have no order of their own, so the sorted order applies: b is
    // given first and comes out second.
    EXPECT_EQ(dispatch::write_value_answer(json{{"b", true}, {"a", {1, "x"}}}), R"({"a":[1,"x"],"b":true})");
    // A lone 0xFF byte is not valid UTF-8, and the library's default dump would throw on it. The
    // writer puts the replacement character U+FFFD, the bytes EF BF BD, in its place.
    EXPECT_EQ(dispatch::write_value_answer(json(std::string("a\xff", 2))), "\"a\xEF\xBF\xBD\"");
}

// ---- Argument readers --------------------------------------------------------------------------

// The argument object of a command that takes one value under key K.
template <std::size_t N>
struct Key {
    // N counts the closing zero byte of the literal: "maxClaims" has 9 characters, so N is 10 and
    // view() leaves the last one off. The member has to be public, or the type could not be used
    // as a template parameter.
    char text[N];
    // Not explicit, so that a string literal can be written directly as a template argument, as in
    // read_one<bool, "trusted">.
    constexpr Key(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};
template <class T, Key K>
struct One {
    // Value-initialised, so a number starts at 0 and an optional starts empty.
    T value{};
};
template <class T>
constexpr bool kIsOptional = false;
// Picks out std::optional so that json_spec can choose between a required and an optional field at
// compile time.
template <class T>
constexpr bool kIsOptional<std::optional<T>> = true;
// The pointer has no name and is not read; it serves to select the overload for one pair of value
// type and key.
template <class T, Key K>
const kelvo_core::json::RecordSpec& json_spec(const One<T, K>*) {
    namespace j = kelvo_core::json;
    // One static per pair of T and K, built on first use. K.view() stays valid for as long, since
    // a template parameter object has static storage duration.
    static const j::RecordSpec spec = [] {
        // A required field turns a missing or null key into an error; an optional one turns both
        // into an empty value. With the wrong branch, optional arguments would be refused when
        // left out.
        if constexpr (kIsOptional<T>) {
            return j::record<One<T, K>>("One", {j::optional<&One<T, K>::value>(K.view())});
        } else {
            return j::record<One<T, K>>("One", {j::required<&One<T, K>::value>(K.view())});
        }
    }();
    return spec;
}
// The value of key K in `args`, read as a command's single argument.
template <class T, Key K>
std::expected<T, std::string> read_one(const json& args, std::string_view command) {
    // The command name goes into the error texts; the command itself is not run, so a test can
    // pair a key with whichever command it likes.
    auto read = dispatch::read_args<One<T, K>>(args, command);
    if (!read) return std::unexpected(std::move(read.error()));
    // The explicit move is needed because value is a member of the local result, and returning a
    // member would otherwise copy it.
    return std::move(read->value);
}

TEST(ArgumentReaders, UnsignedAndSignedIntegersKeepTheirWidth) {
    constexpr std::string_view kCmd = "create_share_link_cmd";
    const std::string prefix = "invalid args `maxClaims` for command `create_share_link_cmd`: ";
    // Two kinds of refusal. An integer outside the range is an "invalid value": -1 is below it,
    // and 4294967296 is 2^32, one above the largest u32. Anything that is not an integer is an
    // "invalid type", and null counts as missing.
    const std::pair<json, std::string> refused[] = {
        {json(-1), "invalid value: integer `-1`, expected u32"},
        {json(3.5), "invalid type: floating point `3.5`, expected u32"},
        {json(4294967296ull), "invalid value: integer `4294967296`, expected u32"},
        {json("7"), "invalid type: string, expected u32"},
        {json(true), "invalid type: boolean `true`, expected u32"},
        {json(nullptr), "missing required key maxClaims"},
    };
    for (const auto& [value, reason] : refused) {
        // The inner parentheses are needed: the preprocessor would take the comma between the
        // template arguments as the start of another macro argument.
        EXPECT_EQ((read_one<std::uint32_t, "maxClaims">(json{{"maxClaims", value}}, kCmd)),
                  std::unexpected(prefix + reason))
            << value.dump();
    }
    // The two ends of the range, 2^32 - 1 and 0, are both accepted.
    EXPECT_EQ((read_one<std::uint32_t, "maxClaims">(json{{"maxClaims", 4294967295u}}, kCmd)), 4294967295u);
    EXPECT_EQ((read_one<std::uint32_t, "maxClaims">(json{{"maxClaims", 0}}, kCmd)), 0u);

    EXPECT_EQ((read_one<std::int64_t, "expectedUserId">(json{{"expectedUserId", -9}}, kCmd)), -9);
    // 2.0 is a whole number but is held as floating point, and the reader goes by the type, not by
    // whether the value would fit.
    EXPECT_FALSE((read_one<std::int64_t, "expectedUserId">(json{{"expectedUserId", 2.0}}, kCmd)));
}

TEST(ArgumentReaders, OptionalValuesAndFlags) {
    constexpr std::string_view kCmd = "read_agent_audit_log_cmd";
    using OptU32 = std::optional<std::uint32_t>;
    // value() takes off the outer expected and leaves the optional to compare. An absent key and a
    // null one both give the empty optional.
    EXPECT_EQ((read_one<OptU32, "limit">(json::object(), kCmd).value()), OptU32());
    EXPECT_EQ((read_one<OptU32, "limit">(json{{"limit", nullptr}}, kCmd).value()), OptU32());
    EXPECT_EQ((read_one<OptU32, "limit">(json{{"limit", 30}}, kCmd).value()), OptU32(30));
    // Being optional does not loosen the check: a value that is there has to be a valid u32, or
    // the whole read fails.
    EXPECT_EQ((read_one<OptU32, "limit">(json{{"limit", -1}}, kCmd)),
              std::unexpected(std::string(
                  "invalid args `limit` for command `read_agent_audit_log_cmd`: invalid value: integer `-1`, "
                  "expected u32")));

    // Compares the bool inside the result, so it passes for a successful read of false and fails
    // for an error.
    EXPECT_EQ((read_one<bool, "trusted">(json{{"trusted", false}}, kCmd)), false);
    // Numbers are not taken as flags; 1 is refused rather than read as true.
    EXPECT_EQ((read_one<bool, "trusted">(json{{"trusted", 1}}, kCmd)),
              std::unexpected(std::string("invalid args `trusted` for command `read_agent_audit_log_cmd`: "
                                          "invalid type: integer `1`, expected a boolean")));
    EXPECT_EQ((read_one<std::optional<bool>, "trustAgent">(json{{"trustAgent", nullptr}}, kCmd).value()),
              std::optional<bool>());
}

TEST(ArgumentReaders, RecordsReadInTheirOwnForm) {
    constexpr std::string_view kCmd = "mutate_project_environment_cmd";
    using VaultInfo = kelvo_core::models::VaultInfo;
    const VaultInfo personal = kelvo_core::models::default_vaults().front();
    // A record is written to JSON by the core and read back as an argument, so both directions
    // have to agree on its keys for the comparison below to hold.
    auto info = read_one<VaultInfo, "vault">(json{{"vault", kelvo_core::json::to_value(personal)}}, kCmd);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, personal);

    auto wrong = read_one<VaultInfo, "vault">(json{{"vault", "personal"}}, kCmd);
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error(),
                ::testing::StartsWith("invalid args `vault` for command `mutate_project_environment_cmd`: "));
    // A string's content never appears in a reader's error.
    EXPECT_THAT(wrong.error(), ::testing::Not(::testing::HasSubstr("personal")));
}

// ---- The six commands the dispatch decodes -------------------------------------------------------

TEST(OwnedDecoding, AttachmentFindingAndAgentArguments) {
    // Fields arrive in camel case, such as entryId, and land in snake case members; the unknown
    // key x is ignored.
    auto upload =
        dispatch::decode_upload_entry_attachment(json{{"entryId", "e1"}, {"filePath", "/tmp/a"}, {"x", 1}});
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->entry_id, "e1");
    EXPECT_EQ(upload->file_path, "/tmp/a");
    EXPECT_EQ(
        dispatch::decode_upload_entry_attachment(json{{"entryId", nullptr}, {"filePath", "/tmp/a"}}).error(),
        "invalid args `entryId` for command `upload_entry_attachment_cmd`: missing required key entryId");

    // The first key is there and decodes, so the error names the second one.
    EXPECT_EQ(
        dispatch::decode_download_entry_attachment(json{{"attachmentId", "a1"}}).error(),
        "invalid args `destinationPath` for command `download_entry_attachment_cmd`: missing required key "
        "destinationPath");
    auto download =
        dispatch::decode_download_entry_attachment(json{{"attachmentId", "a1"}, {"destinationPath", "/d"}});
    ASSERT_TRUE(download);
    EXPECT_EQ(download->destination_path, "/d");

    EXPECT_EQ(
        dispatch::decode_delete_entry_attachment(json{{"attachmentId", 3}}).error(),
        "invalid args `attachmentId` for command `delete_entry_attachment_cmd`: invalid type: integer `3`, "
        "expected a string");
    EXPECT_EQ(dispatch::decode_dismiss_security_finding(json{{"findingId", "f"}})->finding_id, "f");
    // This decoder is given the command name by its caller, so one function can serve several
    // commands that take a requestId and still name the right one in its error.
    EXPECT_EQ(
        dispatch::decode_agent_request_id(json::object(), "execute_approved_agent_request_cmd").error(),
        "invalid args `requestId` for command `execute_approved_agent_request_cmd`: missing required key "
        "requestId");
}

// ---- Events ------------------------------------------------------------------------------------------

TEST(EventTable, NamesAndPayloads) {
    // Putting the names into a set drops repeats, so two events that shared a name would bring the
    // size below 11.
    EXPECT_EQ(std::set<std::string_view>(events::kEventNames.begin(), events::kEventNames.end()).size(), 11u);

    RecordingEventSink sink;
    events::emit_vault_unlocked(&sink);
    events::emit_vault_locked(&sink);
    events::emit_vault_synced(&sink);
    events::emit_unlock_focus(&sink);
    events::emit_sync_status(&sink, events::SyncStatus::Syncing);
    events::emit_sync_status(&sink, events::SyncStatus::Synced);
    events::emit_sync_status(&sink, events::SyncStatus::Offline);
    events::emit_sync_error(&sink, "Sync conflict");
    events::emit_pairing_request(&sink, "p1", "local program");
    // The agent id decides the outcome: with one, the payload says approved true and carries
    // agent_id; without one, it says approved false and the agent_id key is left out, not set to
    // null.
    events::emit_agent_register_resolved(&sink, "r1", std::string("a1"));
    events::emit_agent_register_resolved(&sink, "r2", std::nullopt);

    using E = RecordingEventSink::Event;
    // The vector comparison checks the order of sending as well as names and payloads. Key order
    // inside a payload does not count here, as these are JSON values, not text.
    EXPECT_EQ(
        sink.events(),
        (std::vector<E>{
            {"vault-unlocked", nullptr},
            {"vault-locked", nullptr},
            {"vault-synced", nullptr},
            {"unlock-focus", nullptr},
            {"sync-status", "syncing"},
            {"sync-status", "synced"},
            {"sync-status", "offline"},
            {"sync-error", "Sync conflict"},
            {"pairing-request", {{"origin", "local program"}, {"pairing_id", "p1"}}},
            {"agent-register-resolved", {{"agent_id", "a1"}, {"approved", true}, {"register_id", "r1"}}},
            {"agent-register-resolved", {{"approved", false}, {"register_id", "r2"}}},
        }));
}

TEST(EventTable, AgentPayloads) {
    events::AgentRequestEvent request{.agent_id = "a1",
                                      .agent_name = "Cursor",
                                      .args = {"deploy", "--prod"},
                                      .command = "npm",
                                      .created_at = 1700000000,
                                      .cwd = std::nullopt,
                                      .domain = "example.com",
                                      .entry_ref = std::nullopt,
                                      .env_keys = {"API_TOKEN", "DB"},
                                      .env_refs = {{"API_TOKEN", std::nullopt}, {"DB", "kelvo://Work/DB"}},
                                      .request_id = "r1"};
    // Keys come out sorted, and unset fields such as cwd are written as null, unlike the resolved
    // event, which drops its key. A null inside env_refs keeps the variable's name even though it
    // has no reference.
    EXPECT_EQ(kelvo_core::json::dump(events::agent_request_payload(request)),
              R"({"agent_id":"a1","agent_name":"Cursor","args":["deploy","--prod"],"command":"npm",)"
              R"("created_at":1700000000,"cwd":null,"domain":"example.com","entry_ref":null,)"
              R"("env_keys":["API_TOKEN","DB"],"env_refs":{"API_TOKEN":null,"DB":"kelvo://Work/DB"},)"
              R"("request_id":"r1"})");

    RecordingEventSink sink;
    events::emit_agent_request(&sink, request, false);
    // The flag changes just the event name, not the payload, so the front end can read both events
    // in the same way.
    events::emit_agent_request(&sink, request, true);
    ASSERT_EQ(sink.events().size(), 2u);
    EXPECT_EQ(sink.events()[0].name, "agent-request");
    EXPECT_EQ(sink.events()[1].name, "agent-unlock-request");
    EXPECT_EQ(sink.events()[1].payload, events::agent_request_payload(request));

    // The register request keeps its own key order when the sink sends text.
    const events::AgentRegisterRequest reg{"r9", "Claude \"Code\"", 42};
    // Compared as text because the order matters: register_id comes first, where sorted keys would
    // begin with agent_name. The quotes in the name check the escaping.
    EXPECT_EQ(events::agent_register_request_text(reg),
              R"({"register_id":"r9","agent_name":"Claude \"Code\"","created_at":42})");
    events::emit_agent_register_request(&sink, reg);
    // The recorded event is compared as a JSON value, so the order in which the keys are listed
    // here is of no account.
    EXPECT_EQ(sink.events().back(),
              (RecordingEventSink::Event{
                  "agent-register-request",
                  {{"register_id", "r9"}, {"agent_name", "Claude \"Code\""}, {"created_at", 42}}}));
}

TEST(EventTable, EmittersIgnoreFailuresAndMissingSinks) {
    RecordingEventSink sink;
    // The sink now reports failure but still records what it is given, so the count of 2 below
    // shows that both emitters reached it and carried on after the failure.
    sink.set_failing(true);
    events::emit_sync_error(&sink, "offline");
    events::emit_agent_register_request(&sink, {"r", "n", 1});
    EXPECT_EQ(sink.events().size(), 2u);
    // With no sink there is nothing to inspect; the test passes if these calls return without a
    // crash or an exception. The last one covers the emitter that sends its own text.
    events::emit_vault_locked(nullptr);
    events::emit_sync_status(nullptr, events::SyncStatus::Synced);
    events::emit_agent_register_request(nullptr, {"r", "n", 1});
}

}  // namespace
