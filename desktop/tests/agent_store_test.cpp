// The agent registry, the trusted list, the audit log and the local agent credentials on real
// files: formats, owner-only modes, damaged files, and concurrent writers.

#include <atomic>
#include <fstream>
#include <thread>

#include "kelvo_core/json.hpp"
#include "support/agent_fixture.hpp"

namespace {

using namespace kelvo_desktop::agent;
using desktop_test::AgentTest;

// An ofstream does not create folders, so the parent is made first. The stream is a temporary that
// is flushed and closed at the end of its statement, so a read right after sees the whole content.
// Binary mode keeps "\r\n" as given.
void write(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// Sets four fields only; the rest, created_at among them, keep the defaults of AgentRecord.
AgentRecord approved(std::string id, std::string name, std::string token) {
    AgentRecord r;
    r.agent_id = std::move(id);
    r.agent_name = std::move(name);
    r.agent_token = std::move(token);
    r.status = AgentRecordStatus::Approved;
    return r;
}

class AgentStoreTest : public AgentTest {};

TEST_F(AgentStoreTest, RegistryHoldsApprovedAgentsSortedByNameBytes) {
    {
        // The table is keyed by names of its own here ("reg-1"), while a load keys by agent id.
        // The block drops the lock before the save, which is handed the lockable table and not
        // this handle.
        auto t = agents_->lock();
        (**t)["reg-1"] = approved("id-b", "beta", "tok-b");
        (**t)["reg-2"] = approved("id-a", "Zulu", "tok-a");
        // Its status stays at the default, which is not Approved, so the save has to leave it out.
        AgentRecord pending;
        pending.agent_name = "waiting";
        (**t)["reg-3"] = pending;
    }
    save_persisted_agents(*agents_);
    const auto text = read(kRegistryFile);
    const auto records = nlohmann::json::parse(text);
    // Three records in the table, two in the file: the waiting one is skipped.
    ASSERT_EQ(records.size(), 2u);
    // An upper-case initial sorts before every lower-case one.
    EXPECT_EQ(records[0]["agent_name"], "Zulu");
    EXPECT_EQ(records[1]["agent_name"], "beta");
    // The raw text is compared because parsing would hide the key order and the spacing.
    EXPECT_TRUE(
        text.starts_with(R"([{"agent_id":"id-a","agent_name":"Zulu","agent_token":"tok-a","approved_at":)"))
        << text;
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(mode(kRegistryFile), 0600u);

    const auto loaded = load_persisted_agents(clock_.now());
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded.at("id-a").agent_token, "tok-a");
    EXPECT_EQ(loaded.at("id-a").status, AgentRecordStatus::Approved);
    // The creation time of a loaded record is the time passed to the load, so the check needs
    // clock_ to stand still between the two calls.
    EXPECT_EQ(loaded.at("id-a").created_at, clock_.now());
    EXPECT_FALSE(loaded.at("id-a").registered_this_run);
}

TEST_F(AgentStoreTest, RegistryLoadTable) {
    // Each text becomes the whole registry file. An empty expectation means that nothing at all is
    // taken from it, not even the records that are well formed.
    const struct {
        std::string text;
        std::vector<std::pair<std::string, std::string>> expected;  // id -> token
    } cases[] = {
        {R"([{"agent_id":"a","agent_name":"n","agent_token":"t","approved_at":1,"extra":true}])",
         {{"a", "t"}}},
        // One record without "approved_at" discards the whole file.
        {R"([{"agent_id":"a","agent_name":"n","agent_token":"t","approved_at":1},)"
         R"({"agent_id":"b","agent_name":"n","agent_token":"t"}])",
         {}},
        // The later record with the same id wins.
        {R"([{"agent_id":"a","agent_name":"n","agent_token":"t1","approved_at":1},)"
         R"({"agent_id":"a","agent_name":"n","agent_token":"t2","approved_at":2}])",
         {{"a", "t2"}}},
        // A key given twice, a negative time, a wrong type, not an array, not JSON.
        {R"([{"agent_id":"a","agent_id":"b","agent_name":"n","agent_token":"t","approved_at":1}])", {}},
        {R"([{"agent_id":"a","agent_name":"n","agent_token":"t","approved_at":-1}])", {}},
        {R"([{"agent_id":1,"agent_name":"n","agent_token":"t","approved_at":1}])", {}},
        {R"({"agent_id":"a"})", {}},
        {"not json", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        write(file(kRegistryFile), c.text);
        const auto loaded = load_persisted_agents(clock_.now());
        std::vector<std::pair<std::string, std::string>> got;
        // The map's key and the record's token are both compared, which shows that a load files
        // records under their agent_id.
        for (const auto& [key, record] : loaded) got.emplace_back(key, record.agent_token);
        EXPECT_EQ(got, c.expected) << c.text;
        // The load never rewrites the file.
        EXPECT_EQ(read(kRegistryFile), c.text);
    }
}

TEST_F(AgentStoreTest, ConcurrentRegistrySavesNeverLeaveHalfAFileOrAnOlderSnapshot) {
    // Atomics, because the reader thread and the test thread use both values without a lock.
    std::atomic<bool> done{false};
    std::atomic<int> unreadable{0};
    // Polls the file while the writers replace it. A text cut short, or an empty one as left by
    // truncating before writing, is not JSON and counts as unreadable. No file at all is skipped,
    // since the reader may start before the first save.
    std::thread reader([&] {
        while (!done.load()) {
            std::ifstream in(file(kRegistryFile), std::ios::binary);
            if (!in) continue;
            const std::string text((std::istreambuf_iterator<char>(in)), {});
            if (!nlohmann::json::accept(text)) ++unreadable;
        }
    });
    std::vector<std::thread> writers;
    // Each writer has its own key and id, so the four never overwrite each other's record; only
    // the name changes, from "agent 0" to "agent 49".
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                {
                    // The change and the save are separate steps. Another writer may get in
                    // between, so a save that took its snapshot early must not land on top of a
                    // newer one.
                    auto t = agents_->lock();
                    (**t)["w" + std::to_string(w)] = approved(
                        "id" + std::to_string(w), "agent " + std::to_string(i), std::string(64, 'x'));
                }
                save_persisted_agents(*agents_);
            }
        });
    }
    // The writers are joined before done is set, so the reader polls through all the saves.
    // Without the flag its loop would not end, and its join makes the count final.
    for (auto& t : writers) t.join();
    done = true;
    reader.join();
    EXPECT_EQ(unreadable.load(), 0);
    // The last save collected the final table: every writer's last name is there.
    const auto loaded = load_persisted_agents(clock_.now());
    ASSERT_EQ(loaded.size(), 4u);
    for (const auto& [id, record] : loaded) EXPECT_EQ(record.agent_name, "agent 49") << id;
    // No temporary file is left beside it.
    std::size_t entries = 0;
    // Counts whatever is in the config folder; the registry file is the one entry expected.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(config())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(AgentStoreTest, TrustedListLoadDropsTheMcpSession) {
    // The list holds a duplicate and the refused name. The load returns the cleaned set and also
    // writes it back, in byte order: "A" comes before "z".
    write(file(kTrustedFile), R"(["zed","mcp-session","Alpha","zed"])");
    EXPECT_EQ(load_trusted_agents(), (std::set<std::string>{"Alpha", "zed"}));
    EXPECT_EQ(read(kTrustedFile), R"(["Alpha","zed"])");

    // A damaged list is an empty set and stays as it is.
    write(file(kTrustedFile), R"({"a":1})");
    EXPECT_TRUE(load_trusted_agents().empty());
    EXPECT_EQ(read(kTrustedFile), R"({"a":1})");
}

TEST_F(AgentStoreTest, TrustChangesAreSavedAndAudited) {
    // The refusal comes before any effect: no trusted file is created and no audit line is
    // written.
    EXPECT_EQ(set_agent_trusted(*trusted_, "mcp-session", true).error(), kMcpTrustRefused);
    EXPECT_FALSE(exists(kTrustedFile));
    EXPECT_TRUE(audit().empty());

    // "b" is added before "a" so that the file's order shows sorting, not insertion.
    ASSERT_TRUE(set_agent_trusted(*trusted_, "b", true));
    ASSERT_TRUE(set_agent_trusted(*trusted_, "a", true));
    ASSERT_TRUE(set_agent_trusted(*trusted_, "a", true));  // again: rewritten and audited again
    EXPECT_EQ(read(kTrustedFile), R"(["a","b"])");
    EXPECT_EQ(mode(kTrustedFile), 0600u);
    EXPECT_TRUE(is_agent_trusted(*trusted_, "a"));
    // Withdrawing trust from the MCP session is accepted although granting it is refused. It
    // leaves the list as it was but still adds an audit line, hence two revocations below.
    ASSERT_TRUE(set_agent_trusted(*trusted_, "mcp-session", false));
    ASSERT_TRUE(set_agent_trusted(*trusted_, "b", false));
    EXPECT_EQ(read(kTrustedFile), R"(["a"])");
    EXPECT_EQ(audit_actions(),
              (std::vector<std::string>{"agent_trust_enabled", "agent_trust_enabled", "agent_trust_enabled",
                                        "agent_trust_revoked", "agent_trust_revoked"}));
    // One line: the keys in ascending order.
    const auto line = read(kAuditFile).substr(0, read(kAuditFile).find('\n'));
    EXPECT_TRUE(line.starts_with(R"({"action":"agent_trust_enabled","agent_id":"b","ts":)")) << line;

    // Even a trusted-set holding it never makes the MCP session trusted.
    (*trusted_->lock())->insert("mcp-session");
    EXPECT_FALSE(is_agent_trusted(*trusted_, "mcp-session"));
}

TEST_F(AgentStoreTest, AuditTailSkipsBlankAndBrokenLinesAndKeepsTheLast) {
    std::string log;
    // Gives n from 0 to 59. With n 60 and the final 42 the log has 62 usable lines; the default
    // tail of 50 skips the first 12, so it starts at n 12, has n 60 at index 48 and ends with 42.
    for (int i = 0; i < 60; ++i) log += R"({"action":"x","n":)" + std::to_string(i) + "}\n";
    log += "not json\n   \n\r\n";
    log += R"({"action":"x","n":60})"
           "\r\n";
    log += "42";  // the last line lacks its line end and is any JSON value
    write(file(kAuditFile), log);

    const auto tail = read_audit_log_tail(std::nullopt);
    ASSERT_EQ(tail.size(), 50u);
    EXPECT_EQ(tail.front()["n"], 12);
    EXPECT_EQ(tail[48]["n"], 60);
    EXPECT_EQ(tail.back(), 42);
    // Zero asks for no lines, unlike nullopt, which asks for the default number.
    EXPECT_TRUE(read_audit_log_tail(0).empty());
    EXPECT_EQ(read_audit_log_tail(2).size(), 2u);

    // A log that does not exist reads as empty, and the next append creates it with the owner-only
    // mode.
    std::filesystem::remove(file(kAuditFile));
    EXPECT_TRUE(read_audit_log_tail(std::nullopt).empty());
    append_audit_event(audit_record("agent_revoked"));
    EXPECT_EQ(mode(kAuditFile), 0600u);
    // A log made readable by others is owner-only again after the next append.
    std::filesystem::permissions(file(kAuditFile), std::filesystem::perms(0644));
    append_audit_event(audit_record("agent_revoked"));
    EXPECT_EQ(mode(kAuditFile), 0600u);
    // The two appended events are all there is, as the earlier log was removed.
    EXPECT_EQ(audit().size(), 2u);
}

TEST_F(AgentStoreTest, LocalCredentialsAreTrimmedOwnerOnlyAndClearedOnlyForTheirAgent) {
    ASSERT_TRUE(save_agent_credentials_disk("  id-1 \n", "\ttoken-1  "));
    EXPECT_EQ(read(kAgentIdFile), "id-1");
    EXPECT_EQ(read(kAgentTokenFile), "token-1");
    EXPECT_EQ(mode(kAgentIdFile), 0600u);
    EXPECT_EQ(mode(kAgentTokenFile), 0600u);
    EXPECT_EQ(read_local_agent_id_disk(), "id-1");

    // The stored id is compared first: another agent's id leaves the files alone, the matching one
    // removes both.
    clear_local_agent_credentials_if("id-2");
    EXPECT_TRUE(exists(kAgentIdFile));
    clear_local_agent_credentials_if("id-1");
    EXPECT_FALSE(exists(kAgentIdFile));
    EXPECT_FALSE(exists(kAgentTokenFile));
    EXPECT_EQ(read_local_agent_id_disk(), std::nullopt);

    // Only white space is left to trim, so the file counts as holding no id, just like an absent
    // one.
    write(file(kAgentIdFile), "\n");
    EXPECT_EQ(read_local_agent_id_disk(), std::nullopt);

    // A directory standing where the token goes: the id is written, the token's failure named.
    std::filesystem::remove(file(kAgentIdFile));
    // The child "x" keeps the directory from being empty, so simply removing the path cannot clear
    // the way for the token.
    std::filesystem::create_directories(file(kAgentTokenFile) / "x");
    const auto failed = save_agent_credentials_disk("id-3", "token-3");
    ASSERT_FALSE(failed);
    // Only the start is compared; the reason after the colon is left open.
    EXPECT_TRUE(failed.error().starts_with("failed to write " + file(kAgentTokenFile).string() + ": "))
        << failed.error();
    // The id is written before the token and is not taken back when the token fails.
    EXPECT_EQ(read(kAgentIdFile), "id-3");
}

}  // namespace
