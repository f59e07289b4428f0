#pragma once
// The command surface of the pages: the fixed table of the 83 command names and
// `invoke_command`, which the runtime's command channel calls once per invocation (on
// its command thread, one at a time). The argument readers are in commands/args.hpp.
//
// A name in the table whose command is not built yet has no adapter: it answers
// exactly as a name that is not in the table, until its module registers it.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/agents/records.hpp"
#include "kelvo_desktop/bridge/state.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::dispatch {

// Everything a command may be handed besides its arguments. Built once at start-up;
// commands of later modules add their shared objects here.
struct AppContext {
    CommandContext commands;
    // The tables the local bridge shares with the commands: the same instances are handed to it.
    bridge::SharedPairingTable pairings = std::make_shared<bridge::PairingTable>();
    agent::SharedAgentTable agents = std::make_shared<agent::AgentTable>();
    agent::SharedAgentRequestTable agent_requests = std::make_shared<agent::AgentRequestTable>();
    agent::SharedTrustedAgents trusted_agents = std::make_shared<agent::TrustedAgents>();
    // The windows the agent commands bring forward; absent without windows.
    std::shared_ptr<windows::WindowControl> windows;
};

// Decodes the arguments, runs the operation, answers its value or its message text.
using Adapter = CommandResult (*)(const AppContext& app, const nlohmann::json& args);
// Writes a successful answer as compact JSON text. Without one, the value form is
// written (object keys in ascending order); records whose key order is fixed
// (the vault view, devices, pairing) name their writer in the table.
using AnswerWriter = std::string (*)(const nlohmann::json& answer);

enum class Owner : std::uint8_t { Session, Shell, Sharing, SecurityEnvironmentsAttachments, Bridge, Agent };

struct CommandEntry {
    std::string_view name;
    Owner owner;
    Adapter adapter = nullptr;  // null: not built yet, answered as an unknown name
    AnswerWriter writer = nullptr;
};

// The 83 names in one fixed table (sorted by name).
std::span<const CommandEntry> command_table() noexcept;
// Exact match: whole text, case-sensitive, no trimming. Null when the name is not in the table.
const CommandEntry* find_command(std::string_view name) noexcept;

// "Command <name> not found"
std::string not_found_text(std::string_view name);

// One invocation from a page of `window_label` ("main" or "unlock"; the program's
// commands are open to both). `args_json` is the argument object as JSON text (empty
// text counts as an object without keys). The answer is compact JSON text; a failure
// is the message text, unchanged (an empty text stays empty). Never throws.
std::expected<std::string, std::string> invoke_command(const AppContext& app, std::string_view window_label,
                                                       std::string_view name,
                                                       std::string_view args_json) noexcept;
// An answer's compact JSON text in a buffer that is wiped when released; the vault view's text
// is the session's cached one, shared.
using AnswerText = kelvo_core::secret::SharedSecretString;
// The runtime's call: `invoke_command` with the argument value the channel parsed from the
// page's message, answered without copies of the text. Never throws; never null when it succeeds.
std::expected<AnswerText, std::string> answer_command(const AppContext& app, std::string_view window_label,
                                                      std::string_view name,
                                                      const nlohmann::json& args) noexcept;
// The argument as the JSON text the page sent. Large arguments are read straight from it; the
// answers, errors included, are those of `answer_command`.
std::expected<AnswerText, std::string> answer_command_text(const AppContext& app,
                                                           std::string_view window_label,
                                                           std::string_view name,
                                                           std::string_view args_json) noexcept;
// An answer, and the same answer written as its changes to the call's argument when the command
// wrote them (see `CommandAnswer::changes`).
struct Reply {
    AnswerText text;
    AnswerText changes;
};
// The runtime's call: `answer_command_text` with the changes kept.
std::expected<Reply, std::string> answer_command_reply(const AppContext& app, std::string_view window_label,
                                                       std::string_view name,
                                                       std::string_view args_json) noexcept;
// Runs one table entry (it must have an adapter) and writes its answer.
std::expected<std::string, std::string> run_entry(const AppContext& app, const CommandEntry& entry,
                                                  const nlohmann::json& args);
// The same with an argument object that is already parsed.
std::expected<std::string, std::string> invoke_command(const AppContext& app, std::string_view window_label,
                                                       std::string_view name,
                                                       const nlohmann::json& args) noexcept;

// ---- Answer writers ---------------------------------------------------------------------------

// Compact text of the value form (keys in ascending order).
std::string write_value_answer(const nlohmann::json& answer);

// Writes the answer with the key order of record type T (a record, an optional record,
// or a list of them). The value is read back as T first; a value that does not read as
// T is written in its value form.
template <class T>
std::string write_record_answer(const nlohmann::json& answer) {
    auto record = kelvo_core::json::from_value<T>(answer);
    if (!record) return write_value_answer(answer);
    return kelvo_core::json::to_text(*record);
}

// ---- Arguments of the commands whose decoding the dispatch owns --------------------------------

struct UploadAttachmentArgs {
    std::string entry_id;
    std::string file_path;
};
struct DownloadAttachmentArgs {
    std::string attachment_id;
    std::string destination_path;
};
struct AttachmentIdArgs {
    std::string attachment_id;
};
struct FindingIdArgs {
    std::string finding_id;
};
struct AgentRequestIdArgs {
    std::string request_id;
};
const kelvo_core::json::RecordSpec& json_spec(const UploadAttachmentArgs*);
const kelvo_core::json::RecordSpec& json_spec(const DownloadAttachmentArgs*);
const kelvo_core::json::RecordSpec& json_spec(const AttachmentIdArgs*);
const kelvo_core::json::RecordSpec& json_spec(const FindingIdArgs*);
const kelvo_core::json::RecordSpec& json_spec(const AgentRequestIdArgs*);

std::expected<UploadAttachmentArgs, std::string> decode_upload_entry_attachment(const nlohmann::json& args);
std::expected<DownloadAttachmentArgs, std::string> decode_download_entry_attachment(
    const nlohmann::json& args);
std::expected<AttachmentIdArgs, std::string> decode_delete_entry_attachment(const nlohmann::json& args);
std::expected<FindingIdArgs, std::string> decode_dismiss_security_finding(const nlohmann::json& args);
// For `approve_agent_request_after_unlock_cmd` and `execute_approved_agent_request_cmd`.
std::expected<AgentRequestIdArgs, std::string> decode_agent_request_id(const nlohmann::json& args,
                                                                       std::string_view command);

}  // namespace kelvo_desktop::dispatch
