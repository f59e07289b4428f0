// Request submission, status, the user's approval and denial, and the guarded run.

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/secret_ref.hpp"
#include "kelvo_desktop/agents/access.hpp"
#include "kelvo_desktop/agents/run.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "kelvo_desktop/session/event_table.hpp"

namespace kelvo_desktop::agent {

namespace {

// Monotonic, so a change of the system clock neither expires a request nor keeps it alive.
vault_session::state::Instant now() {
    return vault_session::state::monotonic_now();
}

// Guards only the g_runner variable. execute copies the runner under this lock and calls it after
// releasing it, so a long command does not block install_request_runner.
std::mutex g_runner_mutex;
RequestRunner g_runner;  // tests put a stand-in here; by default the command really runs

// The default runner. Its keep_result callback stores the outcome in the request itself, which is
// where request_status later finds it.
std::expected<AgentRequestResult, std::string> run_approved_command(const AgentAccessLifecycle& context,
                                                                    std::string_view request_id) {
    return agent::execute(
        RunContext{.session = context.session,
                   .agent_requests = context.agent_requests,
                   .keep_result = [](AgentRequest& request,
                                     const AgentRequestResult& result) { request.result = result; },
                   .append_audit = [](const nlohmann::json& record) { append_audit_event(record); },
                   .unix_now = {},
                   .limits = {}},
        request_id);
}

// Requests whose command runs now, by table and id: a request runs once at a time.
std::mutex g_running_mutex;
// The table's address is part of the key, so equal ids in two tables do not block each other.
std::set<std::pair<const void*, std::string>> g_running;

// Holds the claim on one request for as long as the object lives. The destructor gives it back on
// every way out of the scope, an exception included.
class RunningMark {
   public:
    RunningMark(const void* table, std::string id) : key_(table, std::move(id)) {
        const std::lock_guard lock(g_running_mutex);
        // insert reports false if the key is already there, which means that another run holds the
        // claim.
        marked_ = g_running.insert(key_).second;
    }
    ~RunningMark() {
        // The key then belongs to the other run; erasing it would let a third call start the same
        // command beside it.
        if (!marked_) return;
        const std::lock_guard lock(g_running_mutex);
        g_running.erase(key_);
    }
    // The destructor of a copy would release the claim while the original still relies on it.
    RunningMark(const RunningMark&) = delete;
    RunningMark& operator=(const RunningMark&) = delete;
    bool marked() const { return marked_; }

   private:
    std::pair<const void*, std::string> key_;
    bool marked_ = false;
};

nlohmann::json optional_text(const std::optional<std::string>& text) {
    // An absent value appears in the audit as an explicit null, so the key is present either way.
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

event_table::AgentRequestEvent request_event(const AgentRequest& request) {
    event_table::AgentRequestEvent event;
    event.agent_id = request.agent_id;
    event.agent_name = request.agent_name;
    event.args = request.args;
    event.command = request.command;
    // Wall-clock time taken when the event is built. The created_at of the request is a monotonic
    // instant, which is no calendar time.
    event.created_at = unix_seconds();
    event.cwd = request.cwd;
    event.domain = request.domain;
    event.entry_ref = request.entry_ref;
    for (const auto& [name, value] : request.extra_env) {
        event.env_keys.push_back(name);
        // Only a reference is named; a literal value, which may be a secret, never leaves here.
        event.env_refs.emplace(name, value.starts_with(kelvo_core::secret_ref::kScheme)
                                         ? std::optional<std::string>(value)
                                         : std::nullopt);
    }
    event.request_id = request.request_id;
    return event;
}

// Joins with single spaces and no quoting: "ls" with the arguments "-l" and "a b" gives "ls -l a
// b". Argument boundaries are lost, so the line is for reading and cannot be split back into the
// same arguments.
std::string approved_command_line(const AgentRequest& request) {
    std::string line = request.command;
    for (const auto& arg : request.args) line += " " + arg;
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    // Trimming happens after joining, so an empty last argument leaves no trailing space. A line
    // of only whitespace becomes empty.
    const auto first = std::ranges::find_if_not(line, space);
    line.erase(line.begin(), first);
    while (!line.empty() && space(line.back())) line.pop_back();
    return line;
}

// The wording for an unknown request comes from the caller, because approve_request and
// approve_request_after_unlock describe that case differently.
std::string refusal_text(ApprovalRefusal refusal, std::string_view not_found) {
    switch (refusal) {
        case ApprovalRefusal::AlreadyDenied:
            return std::string(kRequestAlreadyDenied);
        case ApprovalRefusal::RequestNotFound:
            return std::string(not_found);
        case ApprovalRefusal::RequestExpired:
            return std::string(kRequestExpired);
        case ApprovalRefusal::VaultLocked:
            return std::string(kVaultLocked);
    }
    // Reached only by a value outside the cases above; it gives every path a return value.
    return std::string(not_found);
}

// Appends to out in a fixed key order, with null where there is no exit code.
void write_result(std::string& out, const AgentRequestResult& result) {
    out += R"({"exit_code":)";
    out += result.exit_code ? std::to_string(*result.exit_code) : "null";
    const auto str = [](std::string_view text) {
        // Command output can hold any bytes. Invalid UTF-8 is replaced, where the default handler
        // would throw and lose the whole reply.
        return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    out += R"(,"stdout":)" + str(result.stdout_text);
    out += R"(,"stderr":)" + str(result.stderr_text);
    out += R"(,"status":)" + str(execution_status_text(result.status));
    out += "}";
}

}  // namespace

void install_request_runner(RequestRunner runner) {
    const std::lock_guard lock(g_runner_mutex);
    // An empty runner brings back the default, since execute falls back to run_approved_command
    // when none is set.
    g_runner = std::move(runner);
}

// Returns the reason for the first variable refused, in name order, or nothing if all can be set.
std::optional<std::string> extra_env_refusal(const std::map<std::string, std::string>& extra_env) {
    for (const auto& [name, value] : extra_env) {
        // An environment entry is a C string "name=value": an '=' in the name would move the
        // split, and a null byte would cut the entry short.
        if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
            value.find('\0') != std::string::npos)
            return "extra_env holds a variable that cannot be set: " +
                   nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        // Three characters decide it, in any letter case, so "ld_preload" is refused like
        // "LD_PRELOAD". Such variables can make the dynamic loader bring other libraries into the
        // command.
        std::string upper = name.substr(0, 3);
        for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        if (upper == "LD_")
            return "extra_env may not set the loader variable " +
                   nlohmann::json(name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    return std::nullopt;
}

std::string status_reply_text(const RequestStatusReply& reply) {
    std::string out = R"({"status":)" + nlohmann::json(reply.status).dump();
    out += R"(,"result":)";
    if (reply.result) {
        write_result(out, *reply.result);
    } else {
        out += "null";
    }
    out += R"(,"approved_command":)";
    out += reply.approved_command ? nlohmann::json(*reply.approved_command)
                                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                  : "null";
    out += "}";
    return out;
}

// The same fields as write_result, but as a JSON value. The output is stored unchanged, so whoever
// dumps it must choose an error handler; a plain dump throws on invalid UTF-8.
nlohmann::json result_value(const AgentRequestResult& result) {
    nlohmann::json value = nlohmann::json::object();
    value["exit_code"] = result.exit_code ? nlohmann::json(*result.exit_code) : nlohmann::json(nullptr);
    value["status"] = execution_status_text(result.status);
    value["stderr"] = result.stderr_text;
    value["stdout"] = result.stdout_text;
    return value;
}

// Takes the table lock itself, so a caller must not hold it already. The callers here hold the
// session lock meanwhile, which keeps the vault from being locked between their check and the
// approval. The order is session first, then table; taking the two the other way round elsewhere
// could deadlock.
std::expected<AgentRequest, ApprovalRefusal> approve_agent_request(AgentRequestTable& requests, bool unlocked,
                                                                   std::string_view request_id) {
    if (!unlocked) return std::unexpected(ApprovalRefusal::VaultLocked);
    auto locked = requests.lock();
    // A table lock that cannot be had looks to the caller like an unknown request.
    if (!locked) return std::unexpected(ApprovalRefusal::RequestNotFound);
    const auto it = (**locked).find(std::string(request_id));
    if (it == (**locked).end()) return std::unexpected(ApprovalRefusal::RequestNotFound);
    AgentRequest& request = it->second;
    // Age is judged before status, so a request past its window becomes Expired even if it had
    // been denied.
    if (outside_window(request.created_at, now())) {
        request.status = AgentRequestStatus::Expired;
        return std::unexpected(ApprovalRefusal::RequestExpired);
    }
    if (request.status == AgentRequestStatus::Denied) return std::unexpected(ApprovalRefusal::AlreadyDenied);
    // approve_request_after_unlock clears this flag before it calls here. A request filed while
    // the vault was locked is therefore refused on the ordinary path, even with the vault open by
    // now.
    if (request.awaiting_unlock) return std::unexpected(ApprovalRefusal::VaultLocked);
    request.status = AgentRequestStatus::Approved;
    auto audit = audit_record("agent_request_approved");
    audit["agent_id"] = request.agent_id;
    audit["agent_name"] = request.agent_name;
    audit["command"] = request.command;
    audit["cwd"] = optional_text(request.cwd);
    audit["decision"] = "approved";
    audit["domain"] = optional_text(request.domain);
    audit["entry_ref"] = optional_text(request.entry_ref);
    audit["request_id"] = request_id;
    append_audit_event(audit);
    // Returns a copy, which stays usable after the lock is gone and the table has changed.
    return request;
}

// Files a request and returns its id. Refusals carry an HTTP status: 400 for a variable that
// cannot be set, 500 for a failed lock and 409 if another request already waits for the unlock.
// The session and table locks are taken one after the other, so neither is held while windows are
// shown or a command runs.
std::expected<std::string, HttpRefusal> AgentAccessLifecycle::submit_request(
    std::string_view agent_id, std::string_view agent_name, AgentRequestBody body, std::string_view action,
    const nlohmann::json& audit_extra) const {
    if (auto refused = extra_env_refusal(body.extra_env)) return std::unexpected(HttpRefusal{400, *refused});
    // Records the state at this moment. The session lock is released right after, so the trusted
    // path below checks the vault again before approving.
    bool unlocked = false;
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(HttpRefusal{500, std::string(kPoisonedLock)});
        unlocked = (*locked)->is_unlocked();
    }
    AgentRequest stored;
    {
        auto locked = agent_requests->lock();
        if (!locked) return std::unexpected(HttpRefusal{500, std::string(kPoisonedLock)});
        auto& table = **locked;
        const auto at = now();
        if (!unlocked) {
            // While the vault is locked, only one live request may wait. One that has left its
            // time window no longer counts and does not block a new one.
            for (const auto& [id, request] : table) {
                if (request.awaiting_unlock && request.status == AgentRequestStatus::Pending &&
                    !outside_window(request.created_at, at))
                    return std::unexpected(HttpRefusal{409, std::string(kUnlockPending)});
            }
        }
        AgentRequest request;
        request.request_id = random_token();
        request.agent_id = agent_id;
        request.agent_name = agent_name;
        request.entry_ref = std::move(body.entry_ref);
        request.domain = std::move(body.domain);
        request.command = std::move(body.command);
        request.args = std::move(body.args);
        request.cwd = std::move(body.cwd);
        request.extra_env = std::move(body.extra_env);
        request.created_at = at;
        request.awaiting_unlock = !unlocked;
        request.status = AgentRequestStatus::Pending;
        stored = request;
        // The table's copy keeps the values; this copy only feeds the event and the audit, so it
        // keeps the secret references (which name a secret without holding it) and no literal value.
        for (auto& [name, value] : stored.extra_env) {
            if (value.starts_with(kelvo_core::secret_ref::kScheme)) continue;
            // clear only sets the length to zero and would leave the characters in the buffer, so
            // they are overwritten first.
            kelvo_core::secret::wipe(value.data(), value.size());
            value.clear();
        }
        // std::move is only a cast here. The pair builds its key first, so the id is copied before
        // the request is moved from.
        table.emplace(request.request_id, std::move(request));
    }
    const std::string& request_id = stored.request_id;

    if (unlocked) {
        if (is_agent_trusted(*trusted_agents, agent_id)) {
            auto locked = session->lock();
            // Between the first check and this lock the vault may have been locked again; then
            // nothing is approved and the request stays pending.
            if (locked && (*locked)->is_unlocked()) {
                auto approved = approve_agent_request(*agent_requests, true, request_id);
                if (approved) {
                    auto audit = audit_record("agent_request_auto_trusted");
                    audit["agent_id"] = agent_id;
                    audit["agent_name"] = approved->agent_name;
                    audit["command"] = approved->command;
                    audit["decision"] = "auto_trusted";
                    audit["request_id"] = request_id;
                    append_audit_event(audit);
                    // Without this the session would stay locked for the whole run of the command,
                    // while the runner works with that same session. The return value of execute
                    // is dropped, as the agent asks for the outcome through request_status.
                    locked->unlock();
                    (void)execute(request_id);
                }
            }
        }
        // The user is asked only about agents without trust; a request from a trusted one brings
        // up no window on this path.
        if (app_handle && !is_agent_trusted(*trusted_agents, agent_id)) {
            event_table::emit_agent_request(app_handle->events.get(), request_event(stored), false);
            if (app_handle->windows) app_handle->windows->present_main_window();
        }
    } else if (app_handle) {
        // With the vault locked, trust is not consulted: the unlock window appears for any agent.
        event_table::emit_agent_request(app_handle->events.get(), request_event(stored), true);
        if (app_handle->windows) app_handle->windows->present_unlock_window();
    }

    auto audit = audit_record(action);
    audit["agent_id"] = agent_id;
    audit["agent_name"] = agent_name;
    audit["command"] = stored.command;
    audit["cwd"] = optional_text(stored.cwd);
    audit["decision"] = unlocked ? "pending" : "awaiting_master_password";
    audit["domain"] = optional_text(stored.domain);
    audit["entry_ref"] = optional_text(stored.entry_ref);
    audit["request_id"] = request_id;
    // Written last, so an extra key with the name of a field above replaces it. Anything but an
    // object is ignored.
    if (audit_extra.is_object()) {
        for (const auto& [key, value] : audit_extra.items()) audit[key] = value;
    }
    append_audit_event(audit);
    return request_id;
}

RequestStatusReply AgentAccessLifecycle::request_status(std::string_view request_id) const {
    // The answer for an unknown id, a failed lock and a pending request past its window alike, so
    // the caller cannot tell these apart.
    RequestStatusReply reply{"expired", std::nullopt, std::nullopt};
    auto locked = agent_requests->lock();
    if (!locked) return reply;
    const auto it = (**locked).find(std::string(request_id));
    if (it == (**locked).end()) return reply;
    const AgentRequest& request = it->second;
    // Only a pending request ages out here, and the table is left unchanged. The result of an
    // approved one can still be read after the window.
    if (request.status == AgentRequestStatus::Pending && outside_window(request.created_at, now()))
        return reply;
    // "awaiting_unlock" is not a stored status; it is derived from Pending together with the flag.
    reply.status = request.status == AgentRequestStatus::Pending && request.awaiting_unlock
                       ? "awaiting_unlock"
                       : std::string(request_status_text(request.status));
    reply.result = request.result;
    if (request.status == AgentRequestStatus::Approved)
        reply.approved_command = approved_command_line(request);
    return reply;
}

std::expected<AgentRequestResult, std::string> AgentAccessLifecycle::execute(
    std::string_view request_id) const {
    // The runner of this object comes first, then the installed one, then the default.
    RequestRunner run = runner;
    if (!run) {
        const std::lock_guard lock(g_runner_mutex);
        run = g_runner;
    }
    if (!run) run = &run_approved_command;
    // Lives until the function returns and so covers the whole run. A second call for the same id
    // in that time gets kRequestRunning and starts nothing.
    const RunningMark mark(agent_requests.get(), std::string(request_id));
    if (!mark.marked()) return std::unexpected(std::string(kRequestRunning));
    return run(*this, request_id);
}

std::expected<AgentRequestResult, std::string> AgentAccessLifecycle::approve_request(
    std::string_view request_id, bool trust_agent) const {
    // Read in a scope of its own, because approve_agent_request takes the table lock again below.
    // An unknown id leaves this empty, and the approval then reports it.
    std::optional<std::string> agent_id;
    {
        auto locked = agent_requests->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        if (const auto it = (**locked).find(std::string(request_id)); it != (**locked).end())
            agent_id = it->second.agent_id;
    }
    {
        auto locked = session->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        auto approved = approve_agent_request(*agent_requests, (*locked)->is_unlocked(), request_id);
        if (!approved) return std::unexpected(refusal_text(approved.error(), kRequestNotFound));
        // The shared id kMcpSessionId is never marked as trusted here; the request itself is still
        // approved and run.
        if (trust_agent && agent_id && *agent_id != kMcpSessionId) {
            if (auto trusted = set_agent_trusted(*trusted_agents, *agent_id, true); !trusted)
                return std::unexpected(std::move(trusted.error()));
        }
    }
    // Runs after the block above has released the session lock, as in the other paths that approve
    // and run.
    return execute(request_id);
}

std::expected<AgentRequestResult, std::string> AgentAccessLifecycle::approve_request_after_unlock(
    std::string_view request_id) const {
    {
        // Held over the check, the clearing of the flag and the approval, so the vault cannot be
        // locked between these steps.
        auto locked = session->lock();
        if (!locked) return std::unexpected(std::string(kPoisonedLock));
        if (!(*locked)->is_unlocked()) return std::unexpected(std::string(kVaultLocked));
        {
            // This inner scope ends before approve_agent_request, which needs the same table lock.
            auto requests = agent_requests->lock();
            if (!requests) return std::unexpected(std::string(kNotAwaitingUnlock));
            const auto it = (**requests).find(std::string(request_id));
            if (it == (**requests).end()) return std::unexpected(std::string(kNotAwaitingUnlock));
            AgentRequest& request = it->second;
            if (outside_window(request.created_at, now())) {
                request.status = AgentRequestStatus::Expired;
                return std::unexpected(std::string(kRequestExpired));
            }
            // Both conditions are needed: the flag stays set when a waiting request is denied, and
            // the status check then stops it.
            if (!request.awaiting_unlock || request.status != AgentRequestStatus::Pending)
                return std::unexpected(std::string(kNotAwaitingUnlock));
            // Must come before the approval, which answers VaultLocked as long as the flag is set.
            request.awaiting_unlock = false;
        }
        auto approved = approve_agent_request(*agent_requests, true, request_id);
        if (!approved) return std::unexpected(refusal_text(approved.error(), kNotAwaitingUnlock));
    }
    return execute(request_id);
}

// Does not look at the session, so a request can be turned down while the vault is locked.
std::expected<void, std::string> AgentAccessLifecycle::deny_request(std::string_view request_id) const {
    auto locked = agent_requests->lock();
    if (!locked) return std::unexpected(std::string(kRequestNotFound));
    const auto it = (**locked).find(std::string(request_id));
    if (it == (**locked).end()) return std::unexpected(std::string(kRequestNotFound));
    AgentRequest& request = it->second;
    // Past the window there is nothing left to deny: the request is marked as expired, the caller
    // gets an error and no denial is audited.
    if (outside_window(request.created_at, now())) {
        request.status = AgentRequestStatus::Expired;
        return std::unexpected(std::string(kRequestExpired));
    }
    // From here on approve_agent_request answers AlreadyDenied, or RequestExpired once the window
    // has passed.
    request.status = AgentRequestStatus::Denied;
    auto audit = audit_record("agent_request_denied");
    audit["agent_id"] = request.agent_id;
    audit["agent_name"] = request.agent_name;
    audit["command"] = request.command;
    audit["decision"] = "denied";
    audit["request_id"] = request_id;
    append_audit_event(audit);
    return {};
}

}  // namespace kelvo_desktop::agent
