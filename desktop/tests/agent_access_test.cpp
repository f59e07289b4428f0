// Registration, request submission, the user's decisions and agent management through the
// agent-access context, with a fake monotonic clock for the approval window and a stand-in
// command runner that records its run as the real one does.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelvo_desktop/session/event_table.hpp"
#include "support/agent_fixture.hpp"

namespace {

using namespace kelvo_desktop::agent;
using namespace std::chrono_literals;
using desktop_test::AgentTest;

// Stores a fixed result as the runner of the program does: an Approved request becomes Finished,
// and the run's audit record follows.
std::expected<AgentRequestResult, std::string> stand_in_run(const AgentAccessLifecycle& context,
                                                            std::string_view request_id) {
    // The fields are exit code, standard output, standard error and status; the reply text checked
    // further down shows these same values.
    AgentRequestResult result{0, "ran", "", AgentExecutionStatus::Success};
    bool stored = false;
    {
        // The lock covers the check and the change together, so two runs cannot both find the
        // request Approved. It is released before the audit record is written.
        auto table = context.agent_requests->lock();
        auto it = (**table).find(std::string(request_id));
        if (it == (**table).end()) return std::unexpected(std::string("request not found"));
        // Runs nothing unless the user's approval is on record. The wording matters, since a test
        // below compares it for a denied request.
        if (it->second.status != AgentRequestStatus::Approved)
            return std::unexpected("request is " + std::string(request_status_text(it->second.status)) +
                                   " (must be approved)");
        // Status and result change under the same lock, so a status query never sees a finished
        // request without its result.
        it->second.status = AgentRequestStatus::Finished;
        it->second.result = result;
        stored = true;
    }
    auto audit = audit_record("agent_request_finished");
    audit["request_id"] = request_id;
    audit["result_stored"] = stored;
    append_audit_event(audit);
    return result;
}

class AgentAccessTest : public AgentTest {
   protected:
    // Builds a new context on every call, but the agents, requests, trusted set and events behind
    // it are shared, so what one call stores the next one sees.
    AgentAccessLifecycle access() const {
        auto c = context();
        c.runner = &stand_in_run;
        return c;
    }
    // An approved agent named `name`: its id and token.
    ApprovedAgent approved_agent(std::string_view name = "builder") {
        // Goes through the real registration and approval, so the registry, the credential files
        // and the audit log are written as well. Tests that count audit records or events have to
        // allow for that.
        auto id = access().start_registration(name);
        EXPECT_TRUE(id);
        auto agent = access().approve_registration(*id);
        EXPECT_TRUE(agent) << agent.error();
        return *agent;
    }
    // Submits under a fixed agent id that is never registered, which submission does not require.
    // A refusal is reported as a test failure and gives back an empty id.
    std::string submit(std::string_view agent_id = "agent-1", AgentRequestBody body = {.command = "ls"}) {
        auto id = access().submit_request(agent_id, "Agent One", std::move(body), "agent_request_created");
        // error() may only be read when there is one, hence the condition inside the message.
        EXPECT_TRUE(id) << (id ? "" : id.error().error);
        return id ? *id : std::string();
    }
};

TEST_F(AgentAccessTest, RegistrationIsTrimmedAnnouncedAuditedAndRefusedWhenBlank) {
    // The third name holds U+3000, a space outside ASCII, so trimming has to know Unicode white
    // space and not just blanks, tabs and line ends.
    for (const char* blank : {"", "   ", "\t\u3000\n"}) {
        EXPECT_EQ(access().start_registration(blank).error(), kAgentNameRequired) << blank;
    }
    // The refusal comes before any effect: no record, no event, no audit entry.
    EXPECT_TRUE((**agents_->lock()).empty());
    EXPECT_TRUE(events_->events().empty());
    EXPECT_TRUE(audit().empty());

    const auto id = access().start_registration("  Claude Desktop ");
    ASSERT_TRUE(id);
    // 64 hexadecimal digits stand for 32 bytes.
    EXPECT_EQ(id->size(), 64u);
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Takes a copy, because the lock is held only until the end of this statement and a reference
    // would outlive it.
    const auto record = (**agents_->lock()).at(*id);
    EXPECT_EQ(record.agent_name, "Claude Desktop");
    EXPECT_EQ(record.status, AgentRecordStatus::Pending);
    ASSERT_EQ(events_->count(kelvo_desktop::event_table::kAgentRegisterRequest), 1u);
    // The event and the audit record carry the trimmed name, the same one that is stored.
    EXPECT_EQ(events_->events()[0].payload["agent_name"], "Claude Desktop");
    EXPECT_EQ(events_->events()[0].payload["register_id"], *id);
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0]["action"], "agent_register_requested");
    EXPECT_EQ(audit()[0]["agent_name"], "Claude Desktop");
}

TEST_F(AgentAccessTest, RegistrationStatusThroughTheApprovalWindow) {
    // The window runs from the registration and approval does not restart it. Approving at 60 s
    // and asking at 120 s still gives the token; one nanosecond later the answer is expired.
    const auto id = *access().start_registration("builder");
    // A pending answer has the token field with null in it, not an answer without the field; the
    // comparison of whole objects would fail on either difference.
    EXPECT_EQ(access().registration_status(id),
              (nlohmann::json{{"agent_token", nullptr}, {"status", "pending"}}));
    clock_.advance(60s);
    const auto agent = access().approve_registration(id);
    ASSERT_TRUE(agent);
    const nlohmann::json approved{
        {"agent_id", agent->agent_id}, {"agent_token", agent->agent_token}, {"status", "approved"}};
    EXPECT_EQ(access().registration_status(id), approved);
    clock_.advance(60s);  // 120 s after the registration: still inside
    EXPECT_EQ(access().registration_status(id), approved);
    clock_.advance(1ns);
    EXPECT_EQ(access().registration_status(id),
              (nlohmann::json{{"agent_token", nullptr}, {"status", "expired"}}));
    // An id that was never registered gets the same status as one that ran out, so the answer does
    // not reveal which ids exist.
    EXPECT_EQ(access().registration_status("unknown")["status"], "expired");

    // The approval saved the registry, audited, wrote the local credentials and told the windows.
    const auto registry = nlohmann::json::parse(read(kRegistryFile));
    // Must hold before the first registry entry is read.
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry[0]["agent_token"], agent->agent_token);
    EXPECT_EQ(read(kAgentIdFile), agent->agent_id);
    EXPECT_EQ(read(kAgentTokenFile), agent->agent_token);
    EXPECT_EQ(audit_actions(),
              (std::vector<std::string>{"agent_register_requested", "agent_register_approved"}));
    const auto resolved = events_->events().back();
    EXPECT_EQ(resolved.name, kelvo_desktop::event_table::kAgentRegisterResolved);
    // The whole payload is compared, which also proves that the token is not sent to the windows
    // with the event.
    EXPECT_EQ(resolved.payload,
              (nlohmann::json{{"agent_id", agent->agent_id}, {"approved", true}, {"register_id", id}}));
}

TEST_F(AgentAccessTest, ApprovalOfAnUnknownIdAndARepeatedApproval) {
    // Approval does not insist on an earlier registration: it creates the agent on the spot. With
    // no name given, the agent is called "agent-" and the first six characters of its new id.
    const auto agent = access().approve_registration("never-registered");
    ASSERT_TRUE(agent);
    EXPECT_EQ((**agents_->lock()).at("never-registered").agent_name, "agent-" + agent->agent_id.substr(0, 6));
    EXPECT_EQ(access().registration_status("never-registered")["status"], "approved");

    const auto again = access().approve_registration("never-registered");
    ASSERT_TRUE(again);
    // A second approval issues a new token and the first stops working at once, so whoever holds
    // the old one must fetch the new.
    EXPECT_NE(again->agent_token, agent->agent_token);
    EXPECT_EQ(access().agent_name_for_token(agent->agent_token, agent->agent_id).error(), kInvalidAgentToken);
    EXPECT_TRUE(access().agent_name_for_token(again->agent_token, again->agent_id));
    // Both approvals rewrote the credential files: they hold the latest agent.
    EXPECT_EQ(read(kAgentIdFile), again->agent_id);

    // An agent loaded at start-up never hands out its token on the status route.
    const auto loaded = load_persisted_agents(clock_.now());
    ASSERT_EQ(loaded.size(), 1u);
    auto fresh = context();
    // Replaces the table by one read back from disk, which is the state after a restart.
    fresh.agents = std::make_shared<AgentTable>(loaded);
    EXPECT_EQ(fresh.registration_status(again->agent_id)["status"], "expired");
    // The token itself is still good; it is just no longer given out.
    EXPECT_TRUE(fresh.agent_name_for_token(again->agent_token, again->agent_id));
}

TEST_F(AgentAccessTest, AgentTokenChecks) {
    const auto a = approved_agent("alpha");
    const auto b = approved_agent("beta");
    EXPECT_EQ(*access().agent_name_for_token(a.agent_token, a.agent_id), "alpha");
    // The two errors differ: a token that belongs to another agent is a mismatch, while a token
    // nobody holds is invalid.
    EXPECT_EQ(access().agent_name_for_token(a.agent_token, b.agent_id).error(), kAgentIdMismatch);
    EXPECT_EQ(access().agent_name_for_token("", "").error(), kInvalidAgentToken);
    EXPECT_EQ(access().agent_name_for_token(a.agent_token + "x", a.agent_id).error(), kInvalidAgentToken);
    // A pending registration has an empty token: it never matches.
    ASSERT_TRUE(access().start_registration("pending"));
    // Without a guard for the empty token, a caller sending none would be taken for the agent
    // whose registration is still pending.
    EXPECT_EQ(access().agent_id_for_token(""), std::nullopt);
}

// Denial works after approval too, and then has to undo it in memory and on disk; clearing only
// memory would bring the agent back at the next start.
TEST_F(AgentAccessTest, DenyingAnApprovedAgentRemovesItFromTheRegistryToo) {
    const auto id = *access().start_registration("builder");
    const auto agent = *access().approve_registration(id);
    ASSERT_EQ(nlohmann::json::parse(read(kRegistryFile)).size(), 1u);
    ASSERT_TRUE(access().deny_registration(id));
    EXPECT_TRUE((**agents_->lock()).empty());
    // The registry stays as an empty list and is not deleted.
    EXPECT_EQ(read(kRegistryFile), "[]");
    EXPECT_TRUE(load_persisted_agents(clock_.now()).empty());
    EXPECT_EQ(access().agent_name_for_token(agent.agent_token, agent.agent_id).error(), kInvalidAgentToken);

    // Denying an unknown id succeeds and is still announced and audited. The payload then has no
    // agent id, since none was ever issued.
    ASSERT_TRUE(access().deny_registration("not-there"));
    EXPECT_EQ(events_->events().back().payload,
              (nlohmann::json{{"approved", false}, {"register_id", "not-there"}}));
    EXPECT_EQ(audit_actions().back(), "agent_register_denied");
}

// Follows one request from a locked vault to its run. The fixture starts locked, so the first
// submission goes to the unlock window instead of the ordinary approval prompt.
TEST_F(AgentAccessTest, LockedVaultFlowWith409AndTheApprovalAfterUnlock) {
    const auto first = submit();
    EXPECT_TRUE(request(first).awaiting_unlock);
    EXPECT_EQ(access().request_status(first).status, "awaiting_unlock");
    EXPECT_EQ(events_->count(kelvo_desktop::event_table::kAgentUnlockRequest), 1u);
    EXPECT_EQ(audit().back()["decision"], "awaiting_master_password");

    // Only one request may wait for an unlock, whoever asks.
    const auto second = access().submit_request("agent-2", "Two", {.command = "ls"}, "agent_request_created");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().status, 409);
    EXPECT_EQ(second.error().error, kUnlockPending);
    // The refused request was not stored, so it cannot come up for approval later.
    EXPECT_EQ((**requests_->lock()).size(), 1u);

    EXPECT_EQ(access().approve_request(first, false).error(), kVaultLocked);
    // The vault is checked before the id is looked up, so an unknown id gets the same answer as a
    // known one while the vault is locked.
    EXPECT_EQ(access().approve_request("no-such-id", false).error(), kVaultLocked);
    EXPECT_EQ(access().approve_request_after_unlock(first).error(), kVaultLocked);
    unlock();
    // The plain approval still refuses a request that waits for the unlock.
    EXPECT_EQ(access().approve_request(first, false).error(), kVaultLocked);
    EXPECT_EQ(access().approve_request_after_unlock("no-such-id").error(), kNotAwaitingUnlock);
    // This route both approves and runs: the result comes back directly and no separate execution
    // is needed.
    const auto ran = access().approve_request_after_unlock(first);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->stdout_text, "ran");
    EXPECT_EQ(access().request_status(first).status, "finished");
    // Once run, the request no longer waits for an unlock, so repeating the call cannot run the
    // command a second time through this route.
    EXPECT_EQ(access().approve_request_after_unlock(first).error(), kNotAwaitingUnlock);

    // An undecided waiting request stops blocking new ones once its window has passed.
    lock();
    // The first request is finished by now and no longer holds the one waiting place, so this one
    // can take it.
    const auto third = submit();
    EXPECT_FALSE(access().submit_request("agent-2", "Two", {.command = "ls"}, "agent_request_created"));
    // One nanosecond beyond the window of 120 s, the first moment at which the place is free
    // again.
    clock_.advance(120s + 1ns);
    EXPECT_EQ(access().request_status(third).status, "expired");
    EXPECT_TRUE(access().submit_request("agent-2", "Two", {.command = "ls"}, "agent_request_created"));
}

TEST_F(AgentAccessTest, ApprovalAndDenialAtTheEdgeOfTheWindow) {
    unlock();
    // Each decision is tried at exactly 120 s, which still counts as inside, and one nanosecond
    // later, which does not. An empty error means the decision was accepted.
    const struct {
        std::chrono::nanoseconds age;
        bool deny;
        std::optional<std::string_view> error;
        AgentRequestStatus status;
    } cases[] = {
        {120s, false, std::nullopt, AgentRequestStatus::Finished},
        {120s + 1ns, false, kRequestExpired, AgentRequestStatus::Expired},
        {120s, true, std::nullopt, AgentRequestStatus::Denied},
        {120s + 1ns, true, kRequestExpired, AgentRequestStatus::Expired},
    };
    // The clock is not set back between cases; each request's age counts from its own submission,
    // so the cases do not disturb one another.
    for (const auto& c : cases) {
        const auto id = submit();
        clock_.advance(c.age);
        std::optional<std::string> error;
        if (c.deny) {
            if (auto r = access().deny_request(id); !r) error = r.error();
        } else {
            if (auto r = access().approve_request(id, false); !r) error = r.error();
        }
        EXPECT_EQ(error, c.error) << c.age.count() << (c.deny ? " deny" : " approve");
        // A late decision does more than return an error: the request itself is marked Expired, so
        // a denial that comes too late does not read as Denied.
        EXPECT_EQ(request(id).status, c.status);
    }
}

TEST_F(AgentAccessTest, DecisionsOnDeniedAndFinishedRequests) {
    unlock();
    const auto id = submit();
    ASSERT_TRUE(access().deny_request(id));
    // The count is taken after the denial, so the comparison below shows that the refused approval
    // adds no record of its own.
    const auto records = audit().size();
    EXPECT_EQ(access().approve_request(id, true).error(), kRequestAlreadyDenied);
    EXPECT_EQ(audit().size(), records);
    EXPECT_EQ(request(id).status, AgentRequestStatus::Denied);
    // The refused approval was called with true as its second argument; the agent must not end up
    // trusted through a decision that did not take effect.
    EXPECT_TRUE((**trusted_->lock()).empty());
    EXPECT_EQ(access().deny_request("no-such-id").error(), kRequestNotFound);
    EXPECT_EQ(access().approve_request("no-such-id", false).error(), kRequestNotFound);

    // A finished request may be approved again inside the window: it runs again.
    const auto done = submit();
    ASSERT_TRUE(access().approve_request(done, false));
    ASSERT_TRUE(access().approve_request(done, false));
    std::size_t approvals = 0;
    // Counts approvals only, because each run adds other records between them.
    for (const auto& action : audit_actions()) approvals += action == "agent_request_approved" ? 1u : 0u;
    EXPECT_EQ(approvals, 2u);
    // A finished request can still be denied inside the window, and its status then changes from
    // finished to denied.
    ASSERT_TRUE(access().deny_request(done));
    EXPECT_EQ(access().request_status(done).status, "denied");
    // Execution refuses anything not approved.
    EXPECT_EQ(access().execute(done).error(), "request is denied (must be approved)");
}

TEST_F(AgentAccessTest, TrustedAgentRunsAtOnceWithTheAuditInOrder) {
    unlock();
    ASSERT_TRUE(set_agent_trusted(*trusted_, "agent-1", true));
    const auto id = submit();
    EXPECT_EQ(request(id).status, AgentRequestStatus::Finished);
    // The creation record comes last because a trusted request is approved and run inside the
    // submission, before that call writes its own record. The order shows how the calls are
    // nested, not the order a reader might expect.
    EXPECT_EQ(audit_actions(), (std::vector<std::string>{"agent_trust_enabled", "agent_request_approved",
                                                         "agent_request_auto_trusted",
                                                         "agent_request_finished", "agent_request_created"}));
    // The creation record says "pending" even though the run is already over.
    EXPECT_EQ(audit().back()["decision"], "pending");
    // Nobody is asked, so the approval event must not go out either.
    EXPECT_EQ(events_->count(kelvo_desktop::event_table::kAgentRequest), 0u);
    const auto status = access().request_status(id);
    EXPECT_EQ(status.status, "finished");
    EXPECT_EQ(status.approved_command, std::nullopt);
    // Compared as text and not as parsed JSON, which fixes the order of the fields and requires
    // the null for the absent command to be written out.
    EXPECT_EQ(
        kelvo_desktop::agent::status_reply_text(status),
        R"({"status":"finished","result":{"exit_code":0,"stdout":"ran","stderr":"","status":"success"},)"
        R"("approved_command":null})");

    // The MCP session is never run without the user, even when the set somehow holds it.
    (**trusted_->lock()).insert(std::string(kMcpSessionId));
    // The id was put into the set directly, past set_agent_trusted, so what is tested is the check
    // made at submission.
    const auto mcp = submit(kMcpSessionId);
    EXPECT_EQ(request(mcp).status, AgentRequestStatus::Pending);
    EXPECT_EQ(events_->count(kelvo_desktop::event_table::kAgentRequest), 1u);

    // A trusted agent's request made while locked waits like any other.
    lock();
    // Trust does not get round a locked vault: the request stays Pending and its audit record
    // shows it waiting for the master password.
    const auto waiting = submit();
    EXPECT_EQ(request(waiting).status, AgentRequestStatus::Pending);
    EXPECT_EQ(audit().back()["decision"], "awaiting_master_password");
}

TEST_F(AgentAccessTest, AnUntrustedRequestAsksTheUserWithoutShowingValues) {
    unlock();
    AgentRequestBody body{.entry_ref = "GitHub", .command = "git", .args = {"log", "-n", "3"}};
    // Literal values that merely look like references, or hold one further in, stay literals.
    body.extra_env = {{"API_KEY", "literal-secret"},
                      {"REF", "kelvo://vault/item/field"},
                      {"NEAR", " kelvo://vault/near-secret"},
                      {"UPPER", "KELVO://vault/upper-secret"},
                      {"EMPTY", ""}};
    // Passes a copy of the body, which is used once more at the end of the test.
    const auto id = submit("agent-1", body);
    ASSERT_EQ(events_->count(kelvo_desktop::event_table::kAgentRequest), 1u);
    const auto payload = events_->events().back().payload;
    EXPECT_EQ(payload["command"], "git");
    // The names come out sorted, not in the order they were filled in above; an empty value still
    // has its name listed.
    EXPECT_EQ(payload["env_keys"], (nlohmann::json{"API_KEY", "EMPTY", "NEAR", "REF", "UPPER"}));
    EXPECT_EQ(payload["env_refs"], (nlohmann::json{{"API_KEY", nullptr},
                                                   {"EMPTY", nullptr},
                                                   {"NEAR", nullptr},
                                                   {"REF", "kelvo://vault/item/field"},
                                                   {"UPPER", nullptr}}));
    // Searches the full event and the audit file, so a value that slipped into some other field
    // would be found too.
    for (const char* literal : {"literal-secret", "near-secret", "upper-secret"}) {
        EXPECT_EQ(payload.dump().find(literal), std::string::npos) << literal;
        EXPECT_EQ(read(kAuditFile).find(literal), std::string::npos) << literal;
    }
    // The run still gets every value: only the event's copy lost them.
    EXPECT_EQ(request(id).extra_env.at("API_KEY"), "literal-secret");
    EXPECT_EQ(access().request_status(id).status, "pending");

    // The approved command line, while approved and not yet run.
    auto no_run = context();
    no_run.runner = [](const AgentAccessLifecycle&, std::string_view) {
        return std::expected<AgentRequestResult, std::string>(std::unexpected(std::string("not run")));
    };
    EXPECT_EQ(no_run.approve_request(id, false).error(), "not run");
    // The command and its arguments are joined by single spaces. After a finished run the field is
    // empty, as the trusted agent's test shows.
    EXPECT_EQ(access().request_status(id).approved_command, "git log -n 3");
    EXPECT_EQ(access().request_status(id).status, "approved");

    // The unlock window's event is built the same way.
    lock();
    submit("agent-1", body);
    ASSERT_EQ(events_->count(kelvo_desktop::event_table::kAgentUnlockRequest), 1u);
    const auto locked = events_->events().back().payload;
    EXPECT_EQ(locked["env_refs"], payload["env_refs"]);
    EXPECT_EQ(locked.dump().find("literal-secret"), std::string::npos);
}

TEST_F(AgentAccessTest, LoaderVariablesAndImpossibleNamesAreRefusedBeforeAnythingIsStored) {
    unlock();
    // The lower-case spelling is refused as well. An empty name or one with an equals sign cannot
    // name a variable, because the environment separates name and value at that sign.
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "ld_audit", "", "A=B"}) {
        AgentRequestBody body{.command = "ls"};
        // One harmless variable goes along each time: a single bad name refuses the whole request,
        // and is not just dropped from it.
        body.extra_env = {{"SAFE", "1"}, {name, "/tmp/x.so"}};
        const auto refused =
            access().submit_request("agent-1", "One", std::move(body), "agent_request_created");
        ASSERT_FALSE(refused) << name;
        EXPECT_EQ(refused.error().status, 400) << name;
    }
    // Not even a refusal is recorded, so the check has to come before the table and the audit log
    // are touched.
    EXPECT_TRUE((**requests_->lock()).empty());
    EXPECT_TRUE(audit().empty());
}

TEST_F(AgentAccessTest, ARequestRunsOnceAtATime) {
    unlock();
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    auto blocking = context();
    blocking.runner = [&](const AgentAccessLifecycle& c, std::string_view id) {
        {
            // Signals that the run has begun and then holds it there. Waiting releases the mutex,
            // which the test needs in order to set release.
            std::unique_lock lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return release; });
        }
        return stand_in_run(c, id);
    };
    const auto id = submit();
    // Holds a placeholder error until the thread assigns the real result; it is read only after
    // the join, so it needs no lock of its own.
    std::expected<AgentRequestResult, std::string> first = std::unexpected(std::string());
    std::thread runner([&] { first = blocking.approve_request(id, false); });
    {
        std::unique_lock lock(m);
        // Without this wait the second call could come before the first has started, and would
        // then run the request itself.
        cv.wait(lock, [&] { return entered; });
    }
    EXPECT_EQ(blocking.execute(id).error(), kRequestRunning);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // The runner uses this function's local variables by reference, so the thread must end before
    // they go out of scope.
    runner.join();
    EXPECT_TRUE(first) << first.error();
    EXPECT_EQ(request(id).status, AgentRequestStatus::Finished);
}

TEST_F(AgentAccessTest, ListingTrustAndRevocation) {
    const auto a = approved_agent("alpha");
    const auto b = approved_agent("beta");
    ASSERT_TRUE(access().start_registration("pending one"));
    const auto listed = *access().list_agents();
    // Two and not three: the pending registration is left out of the list.
    ASSERT_EQ(listed.size(), 2u);
    for (const auto& item : listed) EXPECT_EQ(item.size(), 3u);

    ASSERT_TRUE(set_agent_trusted(*trusted_, a.agent_id, true));
    // Trust can be given to an id no agent has; such entries stay in the list, so the user can see
    // them.
    ASSERT_TRUE(set_agent_trusted(*trusted_, "zz-no-agent", true));
    ASSERT_TRUE(set_agent_trusted(*trusted_, "Zz-no-agent", true));
    // Sorted by the ids' bytes (upper case before lower case); an id without an agent is named by itself.
    std::vector<std::pair<std::string, std::string>> expected{
        {a.agent_id, "alpha"}, {"Zz-no-agent", "Zz-no-agent"}, {"zz-no-agent", "zz-no-agent"}};
    // The agent's id is only known at run time, so its place among the others is worked out here.
    // "Zz" sorts before "zz" because Z is byte 0x5A and z is 0x7A.
    std::ranges::sort(expected);
    nlohmann::json want = nlohmann::json::array();
    for (const auto& [id, name] : expected) want.push_back({{"agent_id", id}, {"agent_name", name}});
    EXPECT_EQ(*access().list_trusted_agents(), want);

    // The local credentials hold beta (approved last): revoking alpha leaves them.
    EXPECT_EQ(access().revoke_agent("nobody").error(), std::string(kAgentNotFound) + "nobody");
    // The message is the fixed text followed by the id, so an empty id leaves the fixed text
    // alone.
    EXPECT_EQ(access().revoke_agent("").error(), kAgentNotFound);
    EXPECT_EQ(access().list_agents()->size(), 2u);
    ASSERT_TRUE(access().revoke_agent(a.agent_id));
    // Revoking also withdraws trust; an entry left behind would still be listed, and trusted,
    // without its agent.
    EXPECT_FALSE((**trusted_->lock()).contains(a.agent_id));
    // The credential files hold a single agent, so they may be removed only when that very agent
    // is revoked; beta is, a few lines further down.
    EXPECT_EQ(read_local_agent_id_disk(), b.agent_id);
    const auto registry = nlohmann::json::parse(read(kRegistryFile));
    ASSERT_EQ(registry.size(), 1u);
    EXPECT_EQ(registry[0]["agent_id"], b.agent_id);
    ASSERT_TRUE(access().revoke_agent(b.agent_id));
    EXPECT_FALSE(exists(kAgentIdFile));
    EXPECT_FALSE(exists(kAgentTokenFile));
    EXPECT_EQ(audit_actions().back(), "agent_revoked");
    // Revocation takes effect in memory at once, not only at the next start.
    EXPECT_EQ(access().agent_name_for_token(b.agent_token, b.agent_id).error(), kInvalidAgentToken);
    // The pending registration is not an agent and stays.
    EXPECT_EQ((**agents_->lock()).size(), 1u);
}

}  // namespace
