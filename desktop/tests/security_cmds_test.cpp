// The password-health commands through the command surface, on a session unlocked on a real vault
// file: scan, listing and dismissal and how findings survive a rescan; the breached-password check
// against a stand-in range service on loopback (repeat runs, a failure part-way, a login changed
// and the vault locked while a request is out) and against the development cloud service; the
// audit; and the refusals of a locked or poisoned session.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud_process.hpp"
#include "kelvo_core/security.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "kelvo_desktop/security/security.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "support/unlocked_commands.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace dispatch = kelvo_desktop::dispatch;
namespace sec = kelvo_desktop::security;
namespace commit = kelvo_desktop::vault_session::commit;
using models::FindingType;

// SHA-1 of "password": 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8.
constexpr std::string_view kBreachedSuffix = "1E4C9B93F3F0682250B6CF8331B7EE68FD8";
// Its hash is prefix 5BAA6 followed by kBreachedSuffix, so `listing` reports it as breached. A
// login given this password is a hit in every test that leaves the default listing in place.
constexpr std::string_view kBreached = "password";
// Long enough that the scan raises no weak-password finding, and absent from both the test's
// listing and the development service's. Two logins sharing it still count as reuse in the audit.
constexpr std::string_view kStrong = "Unl1kely-to-be-listed-0451";

// A range service of the test's own: each request is answered by `answer` (status, body), with its
// index; it lists "password" unless told otherwise.
class RangeStandIn {
   public:
    using Answer = std::function<std::pair<int, std::string>(std::size_t index, const std::string& prefix)>;

    // An empty `answer` selects `listing`. The port is bound and the accept loop is running before
    // the constructor returns, so `url()` can be used at once.
    explicit RangeStandIn(Answer answer = {}) : answer_(std::move(answer)) {
        server_.Get(R"(/range/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::size_t index = 0;
            {
                // The lock covers only the bookkeeping. `answer_` runs after it is released, so an
                // answer that blocks for a long time does not block `requests()`.
                std::lock_guard lock(mutex_);
                index = prefixes_.size();
                prefixes_.push_back(req.matches[1]);
            }
            // Runs on a thread of the server, not the test's. An answer that touches the test's
            // variables or the session must take their locks itself.
            auto [status, body] = answer_ ? answer_(index, req.matches[1]) : listing(req.matches[1]);
            res.status = status;
            res.set_content(body, "text/plain");
        });
        // The system picks a free port, so tests running side by side do not collide. Binding
        // comes before the thread starts, because `url()` needs the port.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // A stop before the accept loop runs would be missed and the loop would never end.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RangeStandIn() {
        // `stop` makes `listen_after_bind` return, which lets the join finish. Destroying a thread
        // that is still joinable would terminate the program.
        server_.stop();
        thread_.join();
    }
    static std::pair<int, std::string> listing(const std::string& prefix) {
        // Each listing holds this line with a count of 0, so a prefix other than 5BAA6 also gets
        // status 200 and a body that can be parsed.
        std::string body = "0018A45C4D1DEF81644B54AB7F969B88D65:0\r\n";
        if (prefix == "5BAA6") body += std::string(kBreachedSuffix) + ":3861493\r\n";
        return {200, body};
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Counts requests as they arrive, including one whose answer is still being held back.
    std::size_t requests() {
        std::lock_guard lock(mutex_);
        return prefixes_.size();
    }

   private:
    Answer answer_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    // Prefixes in order of arrival, guarded by `mutex_`. The length before a push is the index of
    // the new request: the first gets 0, the second 1.
    std::vector<std::string> prefixes_;
};

class SecurityCommands : public UnlockedCommandsTest {
   protected:
    // The range service address is held outside the fixture and outlives a test. Without the
    // reset, a later test could send its requests to the port of a server that is already gone.
    void TearDown() override {
        UnlockedCommandsTest::TearDown();
        sec::set_range_service_url(std::string(sec::kDefaultRangeServiceUrl));
    }

    // For commands expected to succeed. A refusal is recorded as a failure and gives a null value;
    // a fatal assertion cannot be used here because the function returns a value.
    json ok(std::string_view name, const json& args = json::object()) {
        auto r = invoke(name, args);
        EXPECT_TRUE(r.has_value()) << name << ": " << r.error();
        return r ? json::parse(*r) : json();
    }
    // Hands back the raw answer or error, so callers can compare refusals too. The address is set
    // on each call, which lets one test use two services in turn.
    std::expected<std::string, std::string> check(const RangeStandIn& standin,
                                                  const json& args = json::object()) {
        sec::set_range_service_url(standin.url());
        return invoke("check_breached_passwords_cmd", args);
    }

    // Builds a login with an id the test chooses, replacing whatever `new_` put there. The name
    // "Name a" for id "a" reappears in the reason text of a breached finding.
    static models::VaultEntry login(std::string id, std::string_view password,
                                    std::string vault_id = "personal") {
        models::VaultEntry e = models::VaultEntry::new_("Name " + id, std::nullopt, std::string(password),
                                                        std::nullopt, std::nullopt, "Login");
        // `id` may be moved from only now: the name above was built from it first.
        e.id = std::move(id);
        e.vault_id = std::move(vault_id);
        return e;
    }
    // Goes through the normal commit, so the session and the file both hold the entries, in the
    // order given. The assertion ends this helper only; the calling test carries on.
    void add(std::vector<models::VaultEntry> entries, std::vector<models::SecurityFinding> findings = {}) {
        auto g = inspect(*session_);
        auto r = commit::commit_vault_in_place(
            *g, *secrets_.device,
            [&](models::Vault& v) -> std::expected<void, std::string> {
                for (auto& e : entries) v.entries.push_back(e);
                for (auto& f : findings) v.security_findings.push_back(f);
                return {};
            },
            commit::CommitOptions{});
        ASSERT_TRUE(r.has_value()) << r.error();
    }
    // Decrypts the file afresh with the account key, so a test sees what was really written and
    // not what the session remembers. It takes no session lock.
    models::Vault on_disk() const { return decrypt_file(vault_.path, vault_.account_key); }
    // The copy is made while the guard is held, so the result stays valid after the lock is
    // released. The session must be unlocked, as `vault` is dereferenced unchecked.
    std::vector<models::SecurityFinding> findings_in_memory() {
        auto g = inspect(*session_);
        return g->vault->security_findings;
    }
};

// Keeps the order of the findings, so comparing two results checks their sequence as well as their
// content.
std::vector<std::pair<std::string, std::string>> keys_of(const json& findings) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : findings) out.emplace_back(f["entry_id"], f["finding_type"]);
    return out;
}

TEST_F(SecurityCommands, ScanCommitsFindingsAndARescanKeepsDismissedAndBreachedOnes) {
    models::SecurityFinding breached;
    breached.id = "stored-breach";
    breached.entry_id = "weak";
    breached.finding_type = FindingType::BreachedPassword;
    breached.severity = models::FindingSeverity::Critical;
    add({login("weak", "short"), login("fine", kStrong)}, {breached});

    // The raw text is kept because parsing loses the key order: `nlohmann::json` sorts object keys
    // by name.
    const auto raw = invoke("run_security_scan_cmd");
    ASSERT_TRUE(raw.has_value()) << raw.error();
    EXPECT_TRUE(
        raw->starts_with(R"([{"id":"stored-breach","entry_id":"weak","finding_type":"BreachedPassword",)"))
        << "keys in declared order: " << *raw;
    const json first = json::parse(*raw);
    // The stored finding keeps its place at the front and the fresh one follows. "fine" yields
    // nothing, as its password is strong and used once.
    EXPECT_EQ(keys_of(first), (std::vector<std::pair<std::string, std::string>>{{"weak", "BreachedPassword"},
                                                                                {"weak", "WeakPassword"}}));
    EXPECT_EQ(first[0]["id"], "stored-breach");
    // The answer is the vault as committed: stamped, and what the file holds.
    const auto disk = on_disk().security_findings;
    ASSERT_EQ(disk.size(), 2u);
    EXPECT_TRUE(disk[1].version.is_stamped());
    EXPECT_EQ(json::parse(kelvo_core::json::to_text(disk)), first);

    // A rescan replaces an open finding by a fresh one; after dismissal it stays and blocks new ones.
    const json second = ok("run_security_scan_cmd");
    // Index 1 is the weak-password finding in both answers. A new id shows that it was made again
    // and not carried over.
    EXPECT_NE(second[1]["id"], first[1]["id"]);
    const std::string weak_id = second[1]["id"];
    EXPECT_EQ(ok("dismiss_security_finding_cmd", {{"findingId", weak_id}}), json(nullptr));
    const json third = ok("run_security_scan_cmd");
    // Still two findings: the dismissed one stands for its login and type, so the scan does not
    // add a second weak-password finding for "weak".
    EXPECT_EQ(keys_of(third), keys_of(second));
    EXPECT_EQ(third[1]["id"], weak_id);
    EXPECT_EQ(third[1]["dismissed"], true);
    const json active = ok("get_active_security_findings_cmd");
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["id"], "stored-breach");
}

TEST_F(SecurityCommands, ScopedScanLeavesOtherVaultsAlone) {
    models::SecurityFinding foreign;
    foreign.id = "foreign";
    foreign.entry_id = "home";
    foreign.finding_type = FindingType::WeakPassword;
    foreign.severity = models::FindingSeverity::Medium;
    add({login("home", "short"), login("office", "short", "work")}, {foreign});

    // "home" lies in the default vault "personal", outside this scope. Only "office" is scanned,
    // and its finding is appended after the stored one.
    const json scoped = ok("run_security_scan_cmd", {{"vaultId", "work"}});
    EXPECT_EQ(keys_of(scoped), (std::vector<std::pair<std::string, std::string>>{
                                   {"home", "WeakPassword"}, {"office", "WeakPassword"}}));
    // The id tells the stored finding from a fresh one: an unscoped scan would have replaced this
    // open finding with one under a new id.
    EXPECT_EQ(scoped[0]["id"], "foreign");
    EXPECT_EQ(ok("get_active_security_findings_cmd", {{"vaultId", "work"}}).size(), 1u);
    // A null vault id means no scope, so the findings of "home" and "office" both count.
    EXPECT_EQ(ok("get_active_security_findings_cmd", {{"vaultId", nullptr}}).size(), 2u);

    // A vault id that names no vault: nothing scanned, every stored finding stays.
    EXPECT_EQ(ok("run_security_scan_cmd", {{"vaultId", "nope"}}), scoped);
}

TEST_F(SecurityCommands, DismissalIsStampedEvenAfterAClockThatRanAhead) {
    models::SecurityFinding f;
    f.id = "f1";
    f.entry_id = "e";
    f.finding_type = FindingType::StalePassword;
    f.severity = models::FindingSeverity::Low;
    // Written by a device whose clock runs an hour ahead.
    f.updated_at = kelvo_core::time::now();
    f.updated_at.secs += 3600;
    add({login("e", kStrong)}, {f});
    // Read back from the file, since the commit may have stamped the finding; `f` itself would be
    // the wrong baseline for the counter.
    const auto before = on_disk().security_findings.at(0);

    // Ids are matched by exact case: "F1" does not find "f1", and the refusal leaves the stored
    // finding as it was.
    EXPECT_EQ(invoke("dismiss_security_finding_cmd", {{"findingId", "F1"}}),
              std::unexpected(std::string("Finding not found")));
    EXPECT_EQ(on_disk().security_findings.at(0), before);
    ASSERT_TRUE(invoke("dismiss_security_finding_cmd", {{"findingId", "f1"}}));
    const auto after = on_disk().security_findings.at(0);
    EXPECT_TRUE(after.dismissed);
    // The current time alone would fail here. With 13:00 stored and the clock at 12:00, the
    // dismissal must still be stamped later than 13:00, or the older state could look newer.
    EXPECT_GT(after.updated_at, before.updated_at);
    EXPECT_GT(after.version.counter, before.version.counter);
}

TEST_F(SecurityCommands, AFailedScanCommitLeavesMemoryAsTheFile) {
    add({login("weak", "short")});
    // Another process commits to the same file first.
    {
        // Only the path and the key are set here; the container and the vault are copied from the
        // session below, so the second session starts from the same state.
        VaultOnDisk current{vault_.path, {}, vault_.account_key, {}};
        {
            auto mine = inspect(*session_);
            current.container = *mine->container;
            current.vault = *mine->vault;
        }
        // A separate session on the same file plays the other process. It shares no memory with
        // `session_`, which therefore does not learn of the commit.
        auto other = state::make_shared_session();
        auto g = inspect(*other);
        install_unlocked(*g, current);
        // The change is empty, but the commit still rewrites the file, and that is enough for the
        // first session to find it changed.
        ASSERT_TRUE(commit::commit_vault_in_place(
            *g, *secrets_.device, [](models::Vault&) -> std::expected<void, std::string> { return {}; },
            commit::CommitOptions{}));
    }
    auto r = invoke("run_security_scan_cmd");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(kelvo_core::storage::kChangedOnDisk), std::string::npos) << r.error();
    // "short" would have given a weak-password finding. It must not stay in memory when the file
    // could not take it.
    EXPECT_EQ(findings_in_memory(), std::vector<models::SecurityFinding>{});
}

TEST_F(SecurityCommands, LockedAndPoisonedSessions) {
    RangeStandIn standin;
    sec::set_range_service_url(standin.url());
    // The dismissal answers a locked vault with a different text from the other commands, so each
    // case carries its own.
    struct Case {
        std::string_view command;
        json args;
        std::string_view locked;
    };
    const std::vector<Case> cases = {
        {"run_security_scan_cmd", json::object(), "Vault is locked"},
        {"get_active_security_findings_cmd", json::object(), "Vault is locked"},
        {"dismiss_security_finding_cmd", {{"findingId", "x"}}, "Cofre bloqueado"},
        {"check_breached_passwords_cmd", json::object(), "Vault is locked"},
        {"run_advanced_security_audit_cmd", json::object(), "Vault is locked"},
    };
    // The guard is a temporary and is released at the end of this statement; the commands below
    // need the lock.
    inspect(*session_)->lock_vault_only();
    for (const Case& c : cases) EXPECT_EQ(invoke(c.command, c.args), std::unexpected(std::string(c.locked)));
    // The session is now both locked and poisoned, and the poisoning is what gets reported, so it
    // is tested for first.
    poison(*session_);
    for (const Case& c : cases) {
        EXPECT_EQ(invoke(c.command, c.args), std::unexpected(std::string("Session lock poisoned")))
            << c.command;
    }
    EXPECT_EQ(standin.requests(), 0u);
}

TEST_F(SecurityCommands, ArgumentsAreRefusedBeforeTheCommandRuns) {
    auto r = invoke("run_security_scan_cmd", {{"vaultId", 5}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("invalid args `vaultId` for command `run_security_scan_cmd`"))
        << r.error();
    r = invoke("dismiss_security_finding_cmd");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("invalid args `findingId` for command `dismiss_security_finding_cmd`"))
        << r.error();
}

// ---- Breached-password check ----------------------------------------------------------------------

TEST_F(SecurityCommands, RepeatedChecksStoreOneFindingUntilItIsDismissed) {
    // "c" has two spaces before the breached password and is still a hit below, so the check trims
    // a password before hashing it.
    add({login("a", kBreached), login("b", kStrong), login("c", std::string("  ") + std::string(kBreached))});
    RangeStandIn standin;
    EXPECT_EQ(check(standin), json(std::vector<std::string>{"a", "c"}).dump());
    EXPECT_EQ(check(standin), json(std::vector<std::string>{"a", "c"}).dump());
    // Three logins in each of two runs. "a" and "c" lead to the same prefix, yet each gets a
    // request of its own.
    EXPECT_EQ(standin.requests(), 6u);
    auto disk = on_disk().security_findings;
    ASSERT_EQ(disk.size(), 2u) << "a second run adds no second open finding";
    EXPECT_EQ(disk[0].entry_id, "a");
    EXPECT_EQ(disk[0].reason, "Senha de 'Name a' encontrada em vazamentos de dados conhecidos");
    EXPECT_TRUE(disk[0].version.is_stamped());

    // The scan keeps breached findings; a dismissed one takes its login out of later checks.
    ok("run_security_scan_cmd");
    // The id was read before the scan. That it can still be dismissed shows the scan kept this
    // very finding.
    ASSERT_TRUE(invoke("dismiss_security_finding_cmd", {{"findingId", disk[0].id}}));
    EXPECT_EQ(check(standin), json(std::vector<std::string>{"c"}).dump());
    // Six requests from before plus one each for "b" and "c"; nothing is asked about "a" any more.
    EXPECT_EQ(standin.requests(), 8u);
}

TEST_F(SecurityCommands, AnEmptyCheckStillCommits) {
    RangeStandIn standin;
    const auto generation = inspect(*session_)->local_edit_generation;
    EXPECT_EQ(check(standin), "[]");
    // With no logins there is nothing to ask or store, yet the edit generation rises by one, which
    // is the mark of a commit.
    EXPECT_EQ(inspect(*session_)->local_edit_generation, generation + 1);
    EXPECT_EQ(standin.requests(), 0u);
}

TEST_F(SecurityCommands, AScopedCheckAsksOnlyAboutThatVault) {
    models::SecurityFinding dismissed;
    dismissed.id = "d";
    dismissed.entry_id = "home";
    dismissed.finding_type = FindingType::BreachedPassword;
    dismissed.severity = models::FindingSeverity::Critical;
    dismissed.dismissed = true;
    add({login("home", kBreached), login("office", kBreached, "work"), login("office2", kStrong, "work")},
        {dismissed});
    RangeStandIn standin;
    EXPECT_EQ(check(standin, {{"vaultId", "work"}}), R"(["office"])");
    // One request each for "office" and "office2"; the strong password has to be asked about too
    // before it can be ruled out.
    EXPECT_EQ(standin.requests(), 2u);
    // Without a scope the dismissed finding of "home" keeps it out.
    EXPECT_EQ(check(standin), R"(["office"])");
    EXPECT_EQ(standin.requests(), 4u);
}

TEST_F(SecurityCommands, AFailurePartWayStoresTheHitsAndReportsTheCheckIncomplete) {
    add({login("a", kBreached), login("b", kBreached), login("c", kBreached)});
    // The first request succeeds and the later ones fail, so "a" is a hit and the run breaks at
    // "b".
    RangeStandIn failing_second([](std::size_t index, const std::string& prefix) {
        if (index == 0) return RangeStandIn::listing(prefix);
        return std::pair{500, std::string()};
    });
    EXPECT_EQ(check(failing_second),
              std::unexpected(std::string(
                  "Verificacao incompleta: 1 login(s) com senha vazada encontrado(s) e "
                  "salvo(s) antes da falha: HIBP retornou erro HTTP: 500 Internal Server Error")));
    // The run ends at the first failure: "c" is never asked about.
    EXPECT_EQ(failing_second.requests(), 2u);
    auto disk = on_disk().security_findings;
    ASSERT_EQ(disk.size(), 1u);
    EXPECT_EQ(disk[0].entry_id, "a");

    // A failure before any hit stores nothing.
    const auto generation = inspect(*session_)->local_edit_generation;
    RangeStandIn failing([](std::size_t, const std::string&) { return std::pair{404, std::string()}; });
    EXPECT_EQ(check(failing), std::unexpected(std::string("HIBP retornou erro HTTP: 404 Not Found")));
    // An unchanged generation means no commit took place, unlike a run that completes without
    // hits. The open finding of "a" did not keep it from being asked about again.
    EXPECT_EQ(inspect(*session_)->local_edit_generation, generation);
}

TEST_F(SecurityCommands, ALoginChangedDuringTheRunIsNotReportedForItsOldPassword) {
    add({login("a", kBreached), login("b", kBreached)});
    // The session is free while a request is out: the page changes the password of "b" then.
    RangeStandIn standin([&](std::size_t index, const std::string& prefix) {
        // Changes the password once, during the request for "a". This takes the session lock on
        // the server's thread, so a check that held the lock while waiting would block here.
        if (index == 0) {
            auto g = inspect(*session_);
            auto r = commit::commit_vault_in_place(
                *g, *secrets_.device,
                [](models::Vault& v) -> std::expected<void, std::string> {
                    // `add` appended "b" last, so `back()` is that login.
                    v.entries.back().password = std::string(kStrong);  // "b"
                    v.entries.back().updated_at = kelvo_core::time::now();
                    return {};
                },
                commit::CommitOptions{});
            EXPECT_TRUE(r.has_value());
        }
        return RangeStandIn::listing(prefix);
    });
    EXPECT_EQ(check(standin), R"(["a"])");
    EXPECT_EQ(standin.requests(), 2u);
    EXPECT_EQ(on_disk().security_findings.size(), 1u);
}

TEST_F(SecurityCommands, ALockWhileARequestIsOutEndsTheRun) {
    add({login("a", kBreached), login("b", kBreached)});
    // Declared before the service and the future, so they are destroyed last. If an assertion ends
    // the test early, the future waits for the check and the service joins its thread while these
    // still exist.
    std::mutex m;
    std::condition_variable cv;
    bool arrived = false;
    bool released = false;
    RangeStandIn standin([&](std::size_t, const std::string& prefix) {
        // `m` is given up while `wait_for` sleeps, which lets the test thread see `arrived` and
        // later set `released`.
        std::unique_lock lock(m);
        arrived = true;
        cv.notify_all();
        // Held until the test has locked the vault (bounded: a check that held the session lock
        // would otherwise hang the test instead of failing it).
        cv.wait_for(lock, 30s, [&] { return released; });
        return RangeStandIn::listing(prefix);
    });
    // Needs its own thread: the check does not return until its request is answered, and this
    // thread has to lock the vault in the meantime.
    auto running = std::async(std::launch::async, [&] { return check(standin); });
    {
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return arrived; }));
    }
    // The lock goes through while the request is still held by the service.
    ASSERT_TRUE(kd::lock_vault(ctx()).has_value());
    bool lock_came_first = false;
    {
        std::lock_guard lock(m);
        lock_came_first = !released;
        released = true;
    }
    // `released` was set under `m`, the mutex the handler's condition is tested under, so this
    // wakeup cannot be missed.
    cv.notify_all();
    EXPECT_TRUE(lock_came_first);
    EXPECT_EQ(running.get(), std::unexpected(std::string(sec::kErrLockedDuringCheck)));
    // The run stops after the first answer, so no request goes out for "b".
    EXPECT_EQ(standin.requests(), 1u);
    // The answer did list the password of "a", but with the vault locked the hit is dropped and
    // not written.
    EXPECT_EQ(on_disk().security_findings.size(), 0u);
}

TEST(SecurityDevCloud, TheDevelopmentServiceAnswersRangeRequests) {
    std::string error;
    // The database is kept in memory, so the service starts empty and leaves no file behind.
    auto proc = kelvo_cloud::testing::CloudProcess::start({"--db", ":memory:"}, &error);
    ASSERT_TRUE(proc.has_value()) << error;
    // Calls the core function directly, without a session or a command, so this covers only the
    // exchange with the real service.
    const kelvo_core::security::RangeService service{proc->base_url(), 5s, {}};
    for (std::string_view listed : {"password", "123456", "qwerty"}) {
        auto r = kelvo_core::security::check_password_hibp(service, listed);
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_TRUE(*r) << listed;
    }
    auto r = kelvo_core::security::check_password_hibp(service, kStrong);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(*r);
    // Also checks that the service process ends with exit code 0 when told to stop.
    EXPECT_EQ(proc->stop(), std::optional<int>(0));
}

// ---- Audit ---------------------------------------------------------------------------------------

TEST_F(SecurityCommands, AuditOfTheSessionOrOneVault) {
    add({login("home", "short"), login("a", kStrong, "work"), login("b", kStrong, "work")});
    const json all = ok("run_advanced_security_audit_cmd");
    EXPECT_EQ(all["total_active_logins"], 3);
    // "home" costs 14 for its weak password, and "a" and "b" cost 18 each for sharing one: 100 -
    // 14 - 36 = 50.
    EXPECT_EQ(all["score"], 100 - 14 - 18 - 18);
    const json work = ok("run_advanced_security_audit_cmd", {{"vaultId", "work"}});
    EXPECT_EQ(work["total_active_logins"], 2);
    // Without "home" only the two shares of 18 remain: 100 - 36 = 64.
    EXPECT_EQ(work["score"], 64);
    EXPECT_EQ(work["reuse_clusters"][0]["entry_ids"], json({"a", "b"}));
    // Invoked again for the raw text, because the order of the keys is checked and parsing would
    // sort them.
    const auto raw = invoke("run_advanced_security_audit_cmd", {{"vaultId", "work"}});
    ASSERT_TRUE(raw.has_value());
    EXPECT_TRUE(raw->starts_with(R"({"score":64,"total_active_logins":2,"priorities":[{"priority_rank":1,)"))
        << *raw;
    // The audit stores nothing.
    EXPECT_EQ(on_disk().security_findings.size(), 0u);
}

}  // namespace
