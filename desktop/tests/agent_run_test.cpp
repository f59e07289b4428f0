// Running approved agent requests: real child processes (a helper program of the tests), output
// caps and truncation, exit codes and signals, the deadline, what the child inherits, processes
// it leaves behind, redaction of every secret the run knows, the entry a request names, the extra
// environment, and what is stored and audited.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/agents/run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace agent = kelvo_desktop::agent;
namespace models = kelvo_core::models;
namespace state = kelvo_desktop::vault_session::state;
using agent::AgentExecutionStatus;
using agent::AgentRequest;
using agent::AgentRequestResult;
using agent::AgentRequestStatus;
using kelvo_core::secret::SecretString;

constexpr const char* kChild = KELVO_AGENT_RUN_CHILD;
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecretKey = "A3-ABCDEF-GHJKLM-NPQRST-VWXYZ2-34567-89ABC";
const std::string kNotice = "\n[output truncated at 8192 bytes]";

// Polls `done` until it holds; the bound only turns a hang into a failure.
bool eventually(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Gone, or a zombie nobody has reaped yet: either way it runs no more.
bool process_ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        out.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kDigits[static_cast<unsigned char>(c) & 0xF]);
    }
    return out;
}

models::VaultEntry entry(std::string id, std::string name, std::optional<std::string> password,
                         std::optional<std::string> url = std::nullopt) {
    models::VaultEntry e = models::VaultEntry::new_(std::move(name), std::nullopt, std::move(password),
                                                    std::move(url), std::nullopt, "Login");
    e.id = std::move(id);
    return e;
}

class AgentRun : public ::testing::Test {
   protected:
    void SetUp() override {
        models::Vault vault = models::new_cloud_account_vault();
        models::VaultEntry github = entry("e-github", "GitHub", "hunter2-pass-9", "https://github.com/login");
        github.username = "octo-bob";
        github.totp_secret = "JBSWY3DPEHPK3PXP";
        vault.entries.push_back(github);
        vault.entries.push_back(entry("e-mail", "Mail Login", "mail-secret-77"));
        auto s = session_->lock();
        ASSERT_TRUE(s.has_value());
        (*s)->account_key = kelvo_core::secret::SecretBytes(32);
        (*s)->vault = std::move(vault);
        (*s)->access_token = "access-token-abc";
        (*s)->secret_key = SecretString(kSecretKey);
    }

    // An Approved request for GitHub's credentials running the helper with `args`.
    std::string add_request(std::vector<std::string> args, std::optional<std::string> entry_ref = "GitHub",
                            std::map<std::string, std::string> extra_env = {}) {
        AgentRequest r;
        r.request_id = "req-" + std::to_string(++next_id_);
        r.agent_id = "agent-1";
        r.agent_name = "Build agent";
        r.entry_ref = std::move(entry_ref);
        r.command = kChild;
        r.args = std::move(args);
        r.extra_env = std::move(extra_env);
        r.status = AgentRequestStatus::Approved;
        return add(std::move(r));
    }

    std::string add(AgentRequest r) {
        const std::string id = r.request_id;
        auto t = requests_->lock();
        (*t)->emplace(id, std::move(r));
        return id;
    }

    AgentRequest request(const std::string& id) {
        auto t = requests_->lock();
        return (*t)->at(id);
    }

    void set_status(const std::string& id, AgentRequestStatus status) {
        auto t = requests_->lock();
        (*t)->at(id).status = status;
    }

    agent::RunContext context() {
        agent::RunContext c;
        c.session = session_;
        c.agent_requests = requests_;
        c.keep_result = [this](AgentRequest& r, const AgentRequestResult& result) {
            std::lock_guard lock(mutex_);
            stored_[r.request_id] = result;
        };
        c.append_audit = [this](const nlohmann::json& record) {
            std::lock_guard lock(mutex_);
            audit_.push_back(record);
        };
        c.unix_now = [] { return kNow; };
        c.limits = limits_;
        return c;
    }

    std::expected<AgentRequestResult, std::string> run(const std::string& id) {
        return agent::execute(context(), id);
    }

    std::optional<AgentRequestResult> stored(const std::string& id) {
        std::lock_guard lock(mutex_);
        const auto it = stored_.find(id);
        if (it == stored_.end()) return std::nullopt;
        return it->second;
    }

    std::vector<nlohmann::json> audit() {
        std::lock_guard lock(mutex_);
        return audit_;
    }

    state::SharedSession session_ = state::make_shared_session();
    agent::SharedAgentRequestTable requests_ = std::make_shared<agent::AgentRequestTable>();
    agent::RunLimits limits_;
    std::mutex mutex_;
    std::map<std::string, AgentRequestResult> stored_;
    std::vector<nlohmann::json> audit_;
    int next_id_ = 0;
    desktop_test::TempDir dir_{"kelvo-agent-run"};
};

// ---- Output, exit codes, start failures -----------------------------------------------------------

TEST_F(AgentRun, ExecutionTable) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::optional<std::int32_t> exit_code;
        AgentExecutionStatus status;
        std::string out;
        std::string err;
        std::string command = kChild;
        std::optional<std::string> cwd = std::nullopt;
    };
    const std::string cut_char = std::string(8191, 'a') + "\xC3\xA9" + "b";
    const std::vector<Case> cases = {
        {"8192 bytes come back whole",
         {"write", "8192", "0"},
         0,
         AgentExecutionStatus::Success,
         std::string(8192, 'a'),
         ""},
        {"8193 bytes are cut with the notice",
         {"write", "8193", "0"},
         0,
         AgentExecutionStatus::OutputTruncated,
         std::string(8192, 'a') + kNotice,
         ""},
        {"truncated standard error with exit 0",
         {"write", "0", "8193"},
         0,
         AgentExecutionStatus::OutputTruncated,
         "",
         std::string(8192, 'a') + kNotice},
        {"non-zero exit with truncation",
         {"write", "9000", "0", "3"},
         3,
         AgentExecutionStatus::Failed,
         std::string(8192, 'a') + kNotice,
         ""},
        {"far past the capture limit, both streams",
         {"write", "300000", "300000"},
         0,
         AgentExecutionStatus::OutputTruncated,
         std::string(8192, 'a') + kNotice,
         std::string(8192, 'a') + kNotice},
        {"nothing written", {"write", "0", "0"}, 0, AgentExecutionStatus::Success, "", ""},
        {"exit code 255", {"write", "1", "1", "255"}, 255, AgentExecutionStatus::Failed, "a", "a"},
        {"cut back to a character boundary",
         {"bytes", hex(cut_char)},
         0,
         AgentExecutionStatus::OutputTruncated,
         std::string(8191, 'a') + kNotice,
         ""},
        {"invalid UTF-8 becomes U+FFFD",
         {"bytes", "61ff62e282"},
         0,
         AgentExecutionStatus::Success,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD",
         ""},
        {"missing program",
         {},
         1,
         AgentExecutionStatus::Failed,
         "",
         "failed to spawn 'kelvo-no-such-program-7f3a': No such file or directory",
         "kelvo-no-such-program-7f3a"},
        {"a directory is no program",
         {},
         1,
         AgentExecutionStatus::Failed,
         "",
         "failed to spawn '/': Permission denied",
         "/"},
        {"missing working directory",
         {"cwd"},
         1,
         AgentExecutionStatus::Failed,
         "",
         std::string("failed to spawn '") + kChild + "': No such file or directory",
         kChild,
         "/nonexistent-kelvo-dir"},
        {"working directory as asked", {"cwd"}, 0, AgentExecutionStatus::Success, "/usr", "", kChild, "/usr"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentRequest r = request(add_request(c.args));
        r.request_id = "table-" + std::to_string(next_id_);
        r.command = c.command;
        r.cwd = c.cwd;
        const std::string id = add(r);
        const auto result = run(id);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->exit_code, c.exit_code);
        EXPECT_EQ(result->status, c.status);
        EXPECT_EQ(result->stdout_text, c.out);
        EXPECT_EQ(result->stderr_text, c.err);
        EXPECT_EQ(request(id).status, AgentRequestStatus::Finished);
        EXPECT_EQ(stored(id), *result);
        const nlohmann::json last = audit().back();
        EXPECT_EQ(last["request_id"], id);
        EXPECT_EQ(last["execution_status"], agent::execution_status_text(c.status));
        EXPECT_EQ(last["exit_code"], c.exit_code ? nlohmann::json(*c.exit_code) : nlohmann::json(nullptr));
        EXPECT_EQ(last["result_stored"], true);
    }
}

TEST_F(AgentRun, AuditRecordOfAFinishedRunHoldsNoArgumentsEnvironmentOrOutput) {
    AgentRequest r = request(add_request({"env", "LITERAL"}, "GitHub", {{"LITERAL", "literal-value-5"}}));
    r.request_id = "audited";
    r.cwd = "/tmp";
    add(r);
    ASSERT_TRUE(run("audited").has_value());
    ASSERT_EQ(audit().size(), 1u);
    EXPECT_EQ(audit()[0],
              nlohmann::json::parse(std::string(R"({"action":"agent_request_finished","agent_id":"agent-1",
        "agent_name":"Build agent","command":")") +
                                    kChild + R"(","cwd":"/tmp","decision":"executed",
        "execution_status":"success","exit_code":0,"request_id":"audited","result_stored":true,"ts":1700000000})"));
}

// ---- What the child gets -----------------------------------------------------------------------

TEST_F(AgentRun, ChildGetsOnlyTheCommandNothingOfTheDesktop) {
    // What a busy desktop holds: a descriptor without close-on-exec, an ignored SIGPIPE, a handler,
    // a blocked signal on the calling thread.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 3);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe{};
    ::sigaction(SIGPIPE, &ignore, &old_pipe);
    struct sigaction handler{};
    handler.sa_handler = [](int) {};
    struct sigaction old_usr2{};
    ::sigaction(SIGUSR2, &handler, &old_usr2);
    sigset_t block;
    sigset_t old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    const auto result = run(add_request({"isolation"}));

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGUSR2, &old_usr2, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ::close(leaked);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stdout_text, "fds: 0 1 2\nstdin: /dev/null\nown group: yes\nblocked:\nnot default:\n");
    EXPECT_EQ(result->stderr_text, "");
    EXPECT_EQ(result->status, AgentExecutionStatus::Success);
}

TEST_F(AgentRun, KilledChildFailsWithoutExitCode) {
    const auto pid_file = dir_.path() / "pid";
    const std::string id = add_request({"pid-file", pid_file.string()});
    auto pending = std::async(std::launch::async, [&] { return run(id); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    ASSERT_EQ(::kill(std::stoi(read_text(pid_file)), SIGKILL), 0);
    const auto result = pending.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->exit_code, std::nullopt);
    EXPECT_EQ(result->status, AgentExecutionStatus::Failed);
    EXPECT_EQ(result->stdout_text, "");
    EXPECT_EQ(audit().back()["exit_code"], nullptr);
}

TEST_F(AgentRun, DeadlineKillsTheWholeProcessGroup) {
    // Long enough for the child to write its pid file first; the run itself waits for nothing else.
    limits_.deadline = std::chrono::milliseconds(1500);
    struct Case {
        const char* mode;
        std::string err;
    };
    for (const Case& c : {Case{"pid-file", "[command timed out after 60s]"},
                          Case{"group-sleep", "started\n[command timed out after 60s]"}}) {
        SCOPED_TRACE(c.mode);
        const auto pid_file = dir_.path() / (std::string(c.mode) + ".pid");
        const auto result = run(add_request({c.mode, pid_file.string()}));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, AgentExecutionStatus::TimedOut);
        EXPECT_EQ(result->exit_code, std::nullopt);
        EXPECT_EQ(result->stdout_text, "");
        EXPECT_EQ(result->stderr_text, c.err);
        // The process it started in its group goes with it.
        ASSERT_TRUE(std::filesystem::exists(pid_file));
        const pid_t pid = std::stoi(read_text(pid_file));
        EXPECT_TRUE(eventually([&] { return process_ended(pid); })) << "pid " << pid << " still runs";
        EXPECT_EQ(audit().back()["execution_status"], "timed_out");
    }
}

TEST_F(AgentRun, ProcessLeftBehindDoesNotHoldTheRun) {
    limits_.drain_after_exit = std::chrono::milliseconds(200);
    // No entry: its six-digit one-time code could otherwise hide inside the printed pid.
    const auto result = run(add_request({"leave-behind"}, "no such entry", {{"X", "plain-value"}}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, AgentExecutionStatus::Success);
    EXPECT_EQ(result->exit_code, 0);
    const pid_t left = std::stoi(result->stdout_text);
    // The run came back while the process it left still runs and holds the output pipe.
    EXPECT_FALSE(process_ended(left));
    ::kill(left, SIGKILL);
}

// ---- Redaction of the run's secrets -------------------------------------------------------------

TEST_F(AgentRun, EverySecretOfTheRunIsRedactedInBothStreams) {
    desktop_test::ScopedEnv auth("KELVO_TEST_AUTH_SOCK", "/run/kelvo-test/auth.sock");
    // Printed by the child although its name does not look secret: only the session's exact
    // values can hide it.
    desktop_test::ScopedEnv echo("KELVO_TEST_SESSION_ECHO",
                                 ("access-token-abc " + std::string(kSecretKey)).c_str());
    const std::map<std::string, std::string> extra = {{"DB_PASS", "kelvo://personal/Mail Login"},
                                                      {"LITERAL", "literal-value-5"}};
    const std::vector<std::string> names = {"KELVO_USERNAME",      "KELVO_PASSWORD", "KELVO_URL",
                                            "KELVO_TOTP",          "DB_PASS",        "LITERAL",
                                            "KELVO_TEST_AUTH_SOCK"};
    const std::string redacted_lines =
        "KELVO_USERNAME=[REDACTED]\nKELVO_PASSWORD=[REDACTED]\nKELVO_URL=[REDACTED]\nKELVO_TOTP=[REDACTED]\n"
        "DB_PASS=[REDACTED]\nLITERAL=[REDACTED]\nKELVO_TEST_AUTH_SOCK=[REDACTED]\n";
    const std::string shapes =
        "password=not-listed-1 Authorization: Bearer a1.b2.c3\n"
        "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n";

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    std::vector<std::string> env_args = {"env"};
    env_args.insert(env_args.end(), names.begin(), names.end());
    std::vector<std::string> err_args = {"env-stderr"};
    err_args.insert(err_args.end(), names.begin(), names.end());
    const std::vector<Case> cases = {
        {"printed on standard output", env_args, redacted_lines, ""},
        {"printed on standard error", err_args, "", redacted_lines},
        {"split across two reads",
         {"straddle", "KELVO_PASSWORD"},
         std::string(4094, 'x') + "[REDACTED]\n",
         ""},
        {"the session's token and Secret Key",
         {"env", "KELVO_TEST_SESSION_ECHO"},
         "KELVO_TEST_SESSION_ECHO=[REDACTED] [REDACTED]\n",
         ""},
        {"secrets known only by their shape",
         {"bytes", hex(shapes)},
         "password=[REDACTED] Authorization: [REDACTED] [REDACTED]\n[REDACTED]\n",
         ""},
    };
    const std::vector<std::string> secrets = {
        "octo-bob",        "hunter2-pass-9", "github.com",       "mail-secret-77",
        "literal-value-5", "auth.sock",      "access-token-abc", std::string(kSecretKey),
        "not-listed-1",    "MIIEvQ"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(add_request(c.args, "GitHub", extra));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->status, AgentExecutionStatus::Success);
        EXPECT_EQ(result->stdout_text, c.out);
        EXPECT_EQ(result->stderr_text, c.err);
        for (const std::string& s : secrets) {
            EXPECT_EQ(result->stdout_text.find(s), std::string::npos) << s;
            EXPECT_EQ(result->stderr_text.find(s), std::string::npos) << s;
        }
    }
}

TEST_F(AgentRun, SpawnFailureMessageIsRedactedToo) {
    AgentRequest r = request(add_request({}));
    r.request_id = "secret-command";
    r.command = "hunter2-pass-9";  // an agent that puts the password where the program goes
    add(r);
    const auto result = run("secret-command");
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->stderr_text, "failed to spawn '[REDACTED]': No such file or directory");
}

// ---- Refusals and failures before the start -------------------------------------------------------

TEST_F(AgentRun, RequestThatIsNotApprovedIsRefusedAndLeftAlone) {
    const struct {
        AgentRequestStatus status;
        const char* message;
    } cases[] = {
        {AgentRequestStatus::Pending, "request is pending (must be approved)"},
        {AgentRequestStatus::Denied, "request is denied (must be approved)"},
        {AgentRequestStatus::Expired, "request is expired (must be approved)"},
        {AgentRequestStatus::Finished, "request is finished (must be approved)"},
    };
    for (const auto& c : cases) {
        const std::string id = add_request({"write", "1", "0"});
        set_status(id, c.status);
        EXPECT_EQ(run(id), std::unexpected(std::string(c.message)));
        EXPECT_EQ(request(id).status, c.status);
        EXPECT_FALSE(stored(id).has_value());
    }
    EXPECT_EQ(run("no-such-request"), std::unexpected(std::string("request not found")));
    EXPECT_TRUE(audit().empty());
}

TEST_F(AgentRun, PoisonedLocksRefuseTheRun) {
    const std::string id = add_request({"write", "1", "0"});
    try {
        auto s = session_->lock();
        throw std::runtime_error("failed while holding the session");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(run(id), std::unexpected(std::string("poisoned lock: another task failed inside")));
    try {
        auto t = requests_->lock();
        throw std::runtime_error("failed while holding the requests");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(run(id), std::unexpected(std::string("poisoned lock: another task failed inside")));
    EXPECT_TRUE(audit().empty());
}

TEST_F(AgentRun, LockedVaultFinishesTheRequestWithoutStartingIt) {
    {
        auto s = session_->lock();
        (*s)->lock_vault_only();
    }
    const auto pid_file = dir_.path() / "never";
    const std::string id = add_request({"pid-file", pid_file.string()});
    const auto result = run(id);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, (AgentRequestResult{1, "", "vault is locked", AgentExecutionStatus::Failed}));
    EXPECT_EQ(request(id).status, AgentRequestStatus::Finished);
    EXPECT_EQ(stored(id), *result);
    EXPECT_FALSE(std::filesystem::exists(pid_file));
}

TEST_F(AgentRun, ExtraEnvironmentFailuresStopTheRunBeforeTheStart) {
    const struct {
        const char* name;
        const char* value;
        std::string message;
    } cases[] = {
        {"LD_PRELOAD", "/tmp/evil.so",
         "extra env variable 'LD_PRELOAD' is not allowed: it changes how programs are loaded"},
        {"LD_LIBRARY_PATH", "/tmp",
         "extra env variable 'LD_LIBRARY_PATH' is not allowed: it changes how programs are loaded"},
        {"LD_AUDIT", "/tmp/a.so",
         "extra env variable 'LD_AUDIT' is not allowed: it changes how programs are loaded"},
        {"ld_preload", "/tmp/evil.so",
         "extra env variable 'ld_preload' is not allowed: it changes how programs are loaded"},
        {"GCONV_PATH", "/tmp",
         "extra env variable 'GCONV_PATH' is not allowed: it changes how programs are loaded"},
        {"A=B", "x", "invalid extra env variable name 'A=B'"},
        {"TOKEN", "kelvo://personal/Nothing Here",
         "could not resolve kelvo:// ref: kelvo://personal/Nothing Here"},
        {"TOKEN", "kelvo://personal", "malformed kelvo:// ref: kelvo://personal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pid_file = dir_.path() / "never";
        const auto result = run(add_request({"pid-file", pid_file.string()}, "GitHub", {{c.name, c.value}}));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, (AgentRequestResult{1, "", c.message, AgentExecutionStatus::Failed}));
        EXPECT_FALSE(std::filesystem::exists(pid_file));
    }
}

TEST_F(AgentRun, ExtraVariableReplacesTheEntrysAndNoEntryMeansNoEntryVariables) {
    const auto overridden =
        run(add_request({"reversed", "KELVO_PASSWORD"}, "GitHub", {{"KELVO_PASSWORD", "mine-42"}}));
    ASSERT_TRUE(overridden.has_value());
    EXPECT_EQ(overridden->stdout_text, "24-enim");

    const auto no_entry =
        run(add_request({"env", "KELVO_USERNAME", "KELVO_PASSWORD", "KELVO_URL", "KELVO_TOTP", "X"},
                        "no such entry", {{"X", "plain"}}));
    ASSERT_TRUE(no_entry.has_value());
    EXPECT_EQ(
        no_entry->stdout_text,
        "KELVO_USERNAME unset\nKELVO_PASSWORD unset\nKELVO_URL unset\nKELVO_TOTP unset\nX=[REDACTED]\n");
}

TEST_F(AgentRun, NoEntryAndNoExtraEnvironmentShowsBothValuesInDebugForm) {
    AgentRequest r = request(add_request({"write", "1", "0"}, "  no \"such\" entry "));
    r.request_id = "both";
    r.domain = "example.org";
    add(r);
    r.request_id = "neither";
    r.entry_ref.reset();
    r.domain.reset();
    add(r);
    EXPECT_EQ(
        run("both")->stderr_text,
        "no entry matched ref 'Some(\"  no \\\"such\\\" entry \")' / domain 'Some(\"example.org\")' and no "
        "extra env provided");
    EXPECT_EQ(run("neither")->stderr_text,
              "no entry matched ref 'None' / domain 'None' and no extra env provided");
}

// ---- Concurrent changes -------------------------------------------------------------------------

TEST_F(AgentRun, DenialDuringTheRunKeepsTheDenialAndAuditsTheResultAsNotStored) {
    const auto pid_file = dir_.path() / "pid";
    const std::string id = add_request({"pid-file", pid_file.string()});
    auto pending = std::async(std::launch::async, [&] { return run(id); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    set_status(id, AgentRequestStatus::Denied);
    ::kill(std::stoi(read_text(pid_file)), SIGKILL);
    const auto result = pending.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, AgentExecutionStatus::Failed);
    EXPECT_EQ(request(id).status, AgentRequestStatus::Denied);
    EXPECT_FALSE(stored(id).has_value());
    EXPECT_EQ(audit().back()["result_stored"], false);
}

TEST_F(AgentRun, RequestRunsOnceAtATime) {
    const auto pid_file = dir_.path() / "pid";
    const std::string id = add_request({"pid-file", pid_file.string()});
    auto first = std::async(std::launch::async, [&] { return run(id); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
    EXPECT_EQ(run(id), std::unexpected(std::string("request is already running")));
    ::kill(std::stoi(read_text(pid_file)), SIGKILL);
    ASSERT_TRUE(first.get().has_value());
    EXPECT_EQ(run(id), std::unexpected(std::string("request is finished (must be approved)")));
    EXPECT_EQ(audit().size(), 1u);
}

// ---- The program and the entry ---------------------------------------------------------------------

TEST_F(AgentRun, ProgramIsFoundThroughTheDesktopsPathOnly) {
    desktop_test::TempDir bin("kelvo-agent-bin");
    std::filesystem::copy_file(kChild, bin.path() / "kelvo-run-helper");
    const std::string absolute = bin.path().string();
    const auto run_helper = [&](std::map<std::string, std::string> extra, std::optional<std::string> cwd) {
        AgentRequest r = request(add_request({"cwd"}, "GitHub", std::move(extra)));
        r.request_id = "path-" + std::to_string(next_id_);
        r.command = "kelvo-run-helper";
        r.cwd = std::move(cwd);
        add(r);
        return run(r.request_id);
    };
    {
        desktop_test::ScopedEnv path("PATH", (absolute + ":/usr/bin:/bin").c_str());
        const auto found = run_helper({}, "/usr");
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->stdout_text, "/usr");
    }
    const std::string not_found = "failed to spawn 'kelvo-run-helper': No such file or directory";
    {
        // The request's own PATH does not choose the program.
        desktop_test::ScopedEnv path("PATH", "/usr/bin:/bin");
        EXPECT_EQ(run_helper({{"PATH", absolute}}, std::nullopt)->stderr_text, not_found);
    }
    {
        // Nor does the working directory it asks for, through a relative PATH entry.
        desktop_test::ScopedEnv path("PATH", ".:/usr/bin:/bin");
        EXPECT_EQ(run_helper({}, absolute)->stderr_text, not_found);
    }
}

TEST(AgentRunEntry, ResolveTable) {
    models::Vault vault = models::new_cloud_account_vault();
    vault.entries.push_back(entry("id-1", "  MAIL login ", "p1", "https://www.Mail.example.com:443/inbox"));
    vault.entries.push_back(entry("Mail Login", "Other", "p2"));
    vault.entries.push_back(entry("id-3", "No Password", std::nullopt));
    vault.entries.push_back(entry("id-4", "Blank", " \t\xE2\x80\x83"));
    vault.entries.push_back(entry("id-5", "Deleted", "p5"));
    vault.entries.back().deleted_at.emplace();
    vault.entries.push_back(entry("id-6", "Dup", "p6", "https://dup.example"));
    vault.entries.push_back(entry("id-7", "dup", "p7", "http://DUP.example/"));
    vault.entries.push_back(entry("id-8",
                                  "\xC3\x89"
                                  "COLE Portal",
                                  "p8"));

    using Opt = std::optional<std::string>;
    const struct {
        Opt ref;
        Opt domain;
        std::expected<const char*, std::string> want;  // id, nullptr for none, or the message
    } cases[] = {
        {"id-1", std::nullopt, "id-1"},
        {"Mail Login", std::nullopt, "Mail Login"},  // an id wins over another entry's name
        {"  Mail Login ", std::nullopt, "id-1"},     // not an id: the trimmed, lower-cased name
        {"id-3", std::nullopt, nullptr},
        {"id-4", std::nullopt, nullptr},
        {"Blank", std::nullopt, nullptr},
        {"id-5", std::nullopt, nullptr},
        {"DUP", std::nullopt,
         std::unexpected("entry reference 'DUP' matches multiple entries; use the entry ID")},
        {"\xC3\xA9"
         "cole portal",
         std::nullopt, "id-8"},
        {"nothing", "mail.example.com", nullptr},  // a reference that misses never falls back to the domain
        {std::nullopt, "mail.example.com", "id-1"},
        {std::nullopt, "https://www.MAIL.example.com/other", "id-1"},
        {std::nullopt, "https://dup.example/path",
         std::unexpected("domain 'https://dup.example/path' matches multiple entries; use the entry ID")},
        {std::nullopt, "unknown.example", nullptr},
        {std::nullopt, std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref.value_or("-") + " / " + c.domain.value_or("-"));
        const auto got = agent::resolve_entry_for_execution(vault, c.ref, c.domain);
        if (!c.want) {
            EXPECT_EQ(got, std::unexpected(c.want.error()));
        } else if (*c.want == nullptr) {
            EXPECT_EQ(got, nullptr);
        } else {
            ASSERT_TRUE(got.has_value() && *got != nullptr);
            EXPECT_EQ((*got)->id, *c.want);
        }
    }
}

TEST(AgentRunEntry, HostOfAndDebugText) {
    const struct {
        const char* in;
        const char* host;
    } hosts[] = {
        {"https://www.Example.COM:8443/path?q=1", "example.com"},
        {"example.com", "example.com"},
        {"www.example.com", "example.com"},
        {"WWW.Example.com", "www.example.com"},
        {"https://user@Host.example/x", "user@host.example"},
        {"\xC3\x84"
         "BC.example",
         "\xC3\xA4"
         "bc.example"},
        {"www.", ""},
        {"", ""},
    };
    for (const auto& h : hosts) EXPECT_EQ(agent::host_of(h.in), h.host) << h.in;

    EXPECT_EQ(agent::debug_text(std::nullopt), "None");
    EXPECT_EQ(agent::debug_text("plain"), "Some(\"plain\")");
    std::string tricky = "q\"b\\n\n\r\t";
    tricky.push_back('\0');
    tricky += "\x01\x7f\xC3\xA9";
    EXPECT_EQ(agent::debug_text(tricky), "Some(\"q\\\"b\\\\n\\n\\r\\t\\0\\u{1}\\u{7f}\xC3\xA9\")");
}

}  // namespace
