#pragma once
// Running one approved agent request: the vault entry it names, the child process started directly
// (no shell) with that entry's credentials in its environment, at most 60 seconds of waiting, both
// output streams captured up to a cap, every known secret redacted from them, and the result stored
// in the request with one audit record.
//
// The child gets nothing of the desktop but the approved command and its environment: descriptors
// above 2 closed, default signal dispositions and an empty signal mask, standard input from
// /dev/null, a process group of its own (killed as a whole at the deadline). The program is found
// through the desktop's own PATH, whatever the request's variables say.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/agents/records.hpp"
#include "kelvo_desktop/agents/redact.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::agent {

// ---- Fixed values and messages ------------------------------------------------------------

inline constexpr std::size_t kOutputCap = 8192;
// Kept per stream before redaction: enough that a secret straddling the cap is still seen whole.
inline constexpr std::size_t kCaptureLimit = kOutputCap + 16385;
inline constexpr std::size_t kReadSize = 4096;
inline constexpr std::chrono::milliseconds kRunDeadline{60'000};
inline constexpr std::chrono::milliseconds kWaitPollInterval{25};
// How long the streams are still read once the child is gone: a process it left behind can hold
// the pipes open for as long as it likes, and must not hold the run.
inline constexpr std::chrono::milliseconds kDrainAfterExit{2'000};

inline constexpr std::string_view kOutputTruncatedNotice = "[output truncated at 8192 bytes]";
inline constexpr std::string_view kTimedOutNotice = "[command timed out after 60s]";
inline constexpr std::string_view kErrRequestNotFound = "request not found";
inline constexpr std::string_view kErrRequestRunning = "request is already running";
inline constexpr std::string_view kErrVaultLocked = "vault is locked";
inline constexpr std::string_view kRunLockPoisoned = "poisoned lock: another task failed inside";

// "request is pending (must be approved)" and the like.
std::string not_approved_message(AgentRequestStatus status);

// ---- Choosing the entry --------------------------------------------------------------------

// The lower-cased host of a URL or a bare domain: scheme, path and port dropped, a leading "www."
// dropped, user information kept.
std::string host_of(std::string_view address);

// The entry that `entry_ref` (an id, else a name compared trimmed and lower-cased) or else `domain`
// names among the active entries with a non-blank password: the entry, none (nullptr), or the
// message when several match.
std::expected<const kelvo_core::models::VaultEntry*, std::string> resolve_entry_for_execution(
    const kelvo_core::models::Vault& vault, const std::optional<std::string>& entry_ref,
    const std::optional<std::string>& domain);

// An optional text as a debug form: None, or Some("text") with quotes, backslashes and control
// characters escaped.
std::string debug_text(const std::optional<std::string>& value);

// ---- The child command ------------------------------------------------------------------------

// Variables that make the dynamic loader or the C library load code or data of the caller's choice.
// An agent's extra environment may not set them.
bool is_loader_variable(std::string_view name);

struct ChildCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> cwd;  // absent: the desktop's own working directory
    // Set over the desktop's environment in this order; a later name replaces an earlier one.
    std::vector<std::pair<std::string, kelvo_core::secret::SecretString>> env;

    void set_env(std::string_view name, std::string_view value);
};

// Sets the request's extra variables on `command`, resolving "kelvo://" references against the
// snapshot's vault. Answers the values set, or the message that stops the run.
std::expected<SecretList, std::string> apply_extra_env(ChildCommand& command,
                                                       const SessionExecutionSnapshot& snapshot,
                                                       const std::map<std::string, std::string>& extra_env);

// ---- Running and capturing -----------------------------------------------------------------------

struct CapturedOutput {
    kelvo_core::secret::SecretBytes bytes;  // unredacted: wiped when released
    bool truncated = false;                 // more than the cap was read
};

// Decodes (invalid UTF-8 becomes U+FFFD), redacts, cuts to 8192 bytes at a character boundary and
// appends the truncation notice when the stream was truncated.
std::string format_captured_output(const CapturedOutput& output, const SecretList& secrets);

struct RunLimits {
    std::chrono::milliseconds deadline = kRunDeadline;
    std::chrono::milliseconds drain_after_exit = kDrainAfterExit;
};

// Starts the child, captures both streams, waits and builds the result (the notices of a timed-out
// or failed wait included). A child that cannot be started fails with "failed to spawn '...': ...".
AgentRequestResult execute_approved_request_with_timeout(const ChildCommand& command,
                                                         const SecretList& secrets,
                                                         const RunLimits& limits = {});

// ---- The whole run of one request -------------------------------------------------------------

struct RunContext {
    vault_session::state::SharedSession session;
    SharedAgentRequestTable agent_requests;
    // Puts the result into the request record (its `result`), under the request table's lock.
    std::function<void(AgentRequest& request, const AgentRequestResult& result)> keep_result;
    // Appends one record to the audit log; never fails the run.
    std::function<void(const nlohmann::json& record)> append_audit;
    // Wall-clock seconds since the Unix epoch, for the one-time code and the audit record.
    std::function<std::int64_t()> unix_now;
    RunLimits limits;
};

// Runs the Approved request `request_id`: its result, or the message when the run is refused before
// it starts ("request not found", "request is ... (must be approved)", a poisoned lock). Every run
// past those checks stores its result, when the request is still Approved, and is audited.
std::expected<AgentRequestResult, std::string> execute(const RunContext& context,
                                                       std::string_view request_id);

// Stores the result when the request is still Approved (it becomes Finished), then appends the
// "agent_request_finished" audit record.
void store_finished_request(const RunContext& context, std::string_view request_id,
                            const AgentRequest& request, const AgentRequestResult& result);

}  // namespace kelvo_desktop::agent
