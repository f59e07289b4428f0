/*
 * Finds a command by name in a sorted compile-time table, runs its adapter on the application
 * context and turns the result into JSON text. Callers enter with either a parsed value or the
 * page's raw text, and get back a plain string, a shared text, or a reply that may also carry
 * changes. The text entry tries a direct reader first, then a parsed value, and falls back to the
 * strict parser for exact errors. The last part holds argument records and decoders for
 * attachment, finding and agent request commands.
 */
#include "kelvo_desktop/commands/dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <memory>
#include <utility>

#include "kelvo_core/api.hpp"
#include "kelvo_desktop/commands/agent_cmds.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/commands/attachments_cmds.hpp"
#include "kelvo_desktop/commands/autostart_cmds.hpp"
#include "kelvo_desktop/commands/bridge_cmds.hpp"
#include "kelvo_desktop/commands/clipboard_cmds.hpp"
#include "kelvo_desktop/commands/devices_cmds.hpp"
#include "kelvo_desktop/commands/environments_cmds.hpp"
#include "kelvo_desktop/commands/lifecycle_cmds.hpp"
#include "kelvo_desktop/commands/recovery_kit.hpp"
#include "kelvo_desktop/commands/secret_key.hpp"
#include "kelvo_desktop/commands/security_cmds.hpp"
#include "kelvo_desktop/commands/session_cmds.hpp"
#include "kelvo_desktop/commands/sharing_cmds.hpp"
#include "kelvo_desktop/commands/utility.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/secrets/secrets.hpp"
#include "kelvo_desktop/session/commands.hpp"
#include "kelvo_desktop/session/devices.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/password.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"
#include "kelvo_desktop/sharing/sharing.hpp"
#include "kelvo_desktop/shell/clipboard.hpp"

namespace kelvo_desktop::dispatch {

namespace {

// The session's commands take the session context alone.
template <CommandResult (*F)(const CommandContext&, const nlohmann::json&)>
CommandResult session(const AppContext& app, const nlohmann::json& args) {
    // F is a template argument, so each command gets its own function with the adapter's
    // signature, whose address can stand in the constexpr table.
    return F(app.commands, args);
}

// The agent commands work on the tables the bridge shares, with the desktop's windows.
template <CommandResult (*F)(const agent_cmds::AgentCommandContext&, const nlohmann::json&)>
CommandResult agents(const AppContext& app, const nlohmann::json& args) {
    // Built anew on the stack for each call, so a command must not keep a reference to it
    // afterwards. The fields are filled by position and have to follow the order of the struct's
    // declaration.
    const agent_cmds::AgentCommandContext context{app.commands.session, app.commands.events,
                                                  app.windows,          app.agents,
                                                  app.agent_requests,   app.trusted_agents};
    return F(context, args);
}

// The pairing approval works on the bridge's pairing table.
CommandResult approve_bridge_pairing(const AppContext& app, const nlohmann::json& args) {
    // The table pointer is dereferenced here, so the application context must have its pairings
    // set before this command can run.
    return bridge_cmds::approve_bridge_pairing_cmd(*app.pairings, args);
}

// Answers whose key order is fixed by their record.
constexpr AnswerWriter kUiVaultAnswer = &write_record_answer<std::optional<vault_ui::UiVault>>;
constexpr AnswerWriter kDevicesAnswer = &write_record_answer<std::vector<kelvo_core::api::DeviceInfo>>;
constexpr AnswerWriter kPairingCreateAnswer = &write_record_answer<kelvo_core::api::PairingCreateResponse>;
constexpr AnswerWriter kPairingStatusAnswer = &write_record_answer<kelvo_core::api::PairingStatusResponse>;
// The optional is part of the written type, because this command may answer that there is no
// status.
constexpr AnswerWriter kShareKeyStatusAnswer =
    &write_record_answer<std::optional<sharing::RecipientShareKeyStatus>>;
constexpr AnswerWriter kInboxAnswer = &write_record_answer<std::vector<kelvo_core::models::InboxItem>>;
constexpr AnswerWriter kShareLinksAnswer =
    &write_record_answer<std::vector<kelvo_core::models::ShareLinkMetadata>>;

// Sorted by name. A command of a later module is registered by naming its adapter
// (and, when its answer's key order is fixed, its writer) on its line.
constexpr std::array kCommands = std::to_array<CommandEntry>({
    {"accept_pairing_cmd", Owner::Session, &session<accept_pairing_cmd>, nullptr},
    {"accept_shared_entry_cmd", Owner::Sharing, &session<accept_shared_entry_cmd>, nullptr},
    {"approve_agent_register_cmd", Owner::Agent, &agents<agent_cmds::approve_agent_register_cmd>, nullptr},
    {"approve_agent_request_after_unlock_cmd", Owner::Agent,
     &agents<agent_cmds::approve_agent_request_after_unlock_cmd>, nullptr},
    {"approve_agent_request_cmd", Owner::Agent, &agents<agent_cmds::approve_agent_request_cmd>, nullptr},
    {"approve_bridge_pairing_cmd", Owner::Bridge, &approve_bridge_pairing, nullptr},
    {"approve_pairing_cmd", Owner::Session, &session<approve_pairing_cmd>, nullptr},
    {"change_master_password_cmd", Owner::Session, &session<change_master_password_cmd>, nullptr},
    {"check_breached_passwords_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<check_breached_passwords_cmd>, nullptr},
    {"claim_share_item_cmd", Owner::Sharing, &session<claim_share_item_cmd>, nullptr},
    {"clear_clipboard_if_matches_cmd", Owner::Shell, &session<clipboard::clear_clipboard_if_matches_cmd>,
     nullptr},
    {"confirm_recipient_share_key_cmd", Owner::Sharing, &session<confirm_recipient_share_key_cmd>, nullptr},
    {"create_pairing_cmd", Owner::Session, &session<create_pairing_cmd>, kPairingCreateAnswer},
    {"create_share_link_cmd", Owner::Sharing, &session<create_share_link_cmd>, nullptr},
    {"delete_entry_attachment_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<delete_entry_attachment_cmd>, nullptr},
    {"deny_agent_register_cmd", Owner::Agent, &agents<agent_cmds::deny_agent_register_cmd>, nullptr},
    {"deny_agent_request_cmd", Owner::Agent, &agents<agent_cmds::deny_agent_request_cmd>, nullptr},
    {"dismiss_security_finding_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<dismiss_security_finding_cmd>, nullptr},
    {"download_entry_attachment_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<download_entry_attachment_cmd>, nullptr},
    {"ensure_share_keypair_cmd", Owner::Sharing, &session<ensure_share_keypair_cmd>, nullptr},
    {"execute_approved_agent_request_cmd", Owner::Agent,
     &agents<agent_cmds::execute_approved_agent_request_cmd>, nullptr},
    {"export_backup_cmd", Owner::Session, &session<vault_session::open::export_backup_cmd>, nullptr},
    {"export_local_encrypted_vault_cmd", Owner::Session,
     &session<vault_session::open::export_local_encrypted_vault_cmd>, nullptr},
    {"export_recovery_kit_cmd", Owner::Shell, &session<recovery_kit::export_recovery_kit_cmd>, nullptr},
    {"generate_mcp_config_cmd", Owner::Agent, &agents<agent_cmds::generate_mcp_config_cmd>, nullptr},
    {"generate_password_cmd", Owner::Shell, &session<password_gen::generate_password_cmd>, nullptr},
    {"generate_secret_key_cmd", Owner::Session, &session<generate_secret_key_cmd>, nullptr},
    {"generate_totp_code_cmd", Owner::Shell, &session<generate_totp_code_cmd>, nullptr},
    {"get_active_security_findings_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<get_active_security_findings_cmd>, nullptr},
    {"get_attachment_quota_cmd", Owner::SecurityEnvironmentsAttachments, &session<get_attachment_quota_cmd>,
     nullptr},
    {"get_bridge_token_cmd", Owner::Bridge, &session<bridge_cmds::get_bridge_token_cmd>, nullptr},
    {"get_default_vault_path_cmd", Owner::Shell, &session<get_default_vault_path_cmd>, nullptr},
    {"get_share_inbox_cmd", Owner::Sharing, &session<get_share_inbox_cmd>, kInboxAnswer},
    {"get_unlocked_vault_cmd", Owner::Session, &session<get_unlocked_vault_cmd>, kUiVaultAnswer},
    {"get_user_share_key_cmd", Owner::Sharing, &session<get_user_share_key_cmd>, kShareKeyStatusAnswer},
    {"has_cloud_session_cmd", Owner::Session, &session<has_cloud_session_cmd>, nullptr},
    {"has_stored_secret_key_cmd", Owner::Session, &session<has_stored_secret_key_cmd>, nullptr},
    {"hide_unlock_window_cmd", Owner::Shell},
    {"import_backup_cmd", Owner::Session, &session<vault_session::open::import_backup_cmd>, kUiVaultAnswer},
    {"initialize_vault_cmd", Owner::Session, &session<initialize_vault_cmd>, nullptr},
    {"is_autostart_enabled_cmd", Owner::Shell, &session<autostart_cmds::is_autostart_enabled_cmd>, nullptr},
    {"is_device_ready_cmd", Owner::Session, &session<is_device_ready_cmd>, nullptr},
    {"is_unlocked_cmd", Owner::Session, &session<is_unlocked_cmd>, nullptr},
    {"list_agents_cmd", Owner::Agent, &agents<agent_cmds::list_agents_cmd>, nullptr},
    {"list_devices_cmd", Owner::Session, &session<list_devices_cmd>, kDevicesAnswer},
    {"list_entry_attachments_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<list_entry_attachments_cmd>, nullptr},
    {"list_project_environments_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<list_project_environments_cmd>, nullptr},
    {"list_share_links_cmd", Owner::Sharing, &session<list_share_links_cmd>, kShareLinksAnswer},
    {"list_trusted_agents_cmd", Owner::Agent, &agents<agent_cmds::list_trusted_agents_cmd>, nullptr},
    {"lock_vault_cmd", Owner::Session, &session<lock_vault_cmd>, nullptr},
    {"login_and_sync_vault_cmd", Owner::Session, &session<login_and_sync_vault_cmd>, kUiVaultAnswer},
    {"login_user_cmd", Owner::Session, &session<login_user_cmd>, nullptr},
    {"logout_cmd", Owner::Session, &session<logout_cmd>, nullptr},
    {"mutate_project_environment_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<mutate_project_environment_cmd>, nullptr},
    {"open_external_url_cmd", Owner::Shell, &session<open_external_url_cmd>, nullptr},
    {"open_main_window_cmd", Owner::Shell},
    {"pairing_status_cmd", Owner::Session, &session<pairing_status_cmd>, kPairingStatusAnswer},
    {"prepare_share_link_cmd", Owner::Sharing, &session<prepare_share_link_cmd>, nullptr},
    {"prepare_shared_entry_cmd", Owner::Sharing, &session<prepare_shared_entry_cmd>, nullptr},
    {"read_agent_audit_log_cmd", Owner::Agent, &agents<agent_cmds::read_agent_audit_log_cmd>, nullptr},
    {"read_local_agent_id_cmd", Owner::Agent, &agents<agent_cmds::read_local_agent_id_cmd>, nullptr},
    {"record_user_activity_cmd", Owner::Session, &session<record_user_activity_cmd>, nullptr},
    {"register_share_key_cmd", Owner::Sharing, &session<register_share_key_cmd>, nullptr},
    {"register_user_cmd", Owner::Session, &session<register_user_cmd>, nullptr},
    {"remove_account_from_device_cmd", Owner::Session, &session<remove_account_from_device_cmd>, nullptr},
    {"replace_local_vault_from_remote_cmd", Owner::Session,
     &session<vault_session::open::replace_local_vault_from_remote_cmd>, nullptr},
    {"restore_cloud_session_cmd", Owner::Session, &session<restore_cloud_session_cmd>, nullptr},
    {"reveal_environment_variable_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<reveal_environment_variable_cmd>, nullptr},
    {"revoke_agent_cmd", Owner::Agent, &agents<agent_cmds::revoke_agent_cmd>, nullptr},
    {"revoke_device_cmd", Owner::Session, &session<revoke_device_cmd>, nullptr},
    {"revoke_share_link_cmd", Owner::Sharing, &session<revoke_share_link_cmd>, nullptr},
    {"run_advanced_security_audit_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<run_advanced_security_audit_cmd>, nullptr},
    {"run_security_scan_cmd", Owner::SecurityEnvironmentsAttachments, &session<run_security_scan_cmd>,
     nullptr},
    {"save_vault_cmd", Owner::Session, &session<save_vault_cmd>, kUiVaultAnswer},
    {"set_agent_trusted_cmd", Owner::Agent, &agents<agent_cmds::set_agent_trusted_cmd>, nullptr},
    {"share_with_user_cmd", Owner::Sharing, &session<share_with_user_cmd>, nullptr},
    {"start_agent_register_cmd", Owner::Agent, &agents<agent_cmds::start_agent_register_cmd>, nullptr},
    {"sync_vault_cmd", Owner::Session, &session<sync_vault_cmd>, kUiVaultAnswer},
    {"toggle_autostart_cmd", Owner::Shell, &session<autostart_cmds::toggle_autostart_cmd>, nullptr},
    {"unlock_cloud_vault_cmd", Owner::Session, &session<unlock_cloud_vault_cmd>, kUiVaultAnswer},
    {"unlock_vault_cmd", Owner::Session, &session<unlock_vault_cmd>, kUiVaultAnswer},
    {"upload_entry_attachment_cmd", Owner::SecurityEnvironmentsAttachments,
     &session<upload_entry_attachment_cmd>, nullptr},
    {"write_clipboard_cmd", Owner::Shell, &session<clipboard::write_clipboard_cmd>, nullptr},
});

// Adding or removing a row stops the build until this number is changed as well, so a row cannot
// vanish unnoticed in a merge.
static_assert(kCommands.size() == 83);
// find_command does a binary search, which needs this order. Names compare byte by byte:
// prepare_share_link_cmd comes before prepare_shared_entry_cmd, because after the common
// prepare_share the underscore is smaller than the letter d.
static_assert(std::ranges::is_sorted(kCommands, {}, &CommandEntry::name));
// In a sorted table equal names stand next to each other, so comparing neighbours is enough to
// prove the names unique. With a duplicate, the search would find the first row and never reach
// the second.
static_assert(std::ranges::adjacent_find(kCommands, {}, &CommandEntry::name) == kCommands.end());

// Empty text counts as blank too, since the search then finds nothing. The four characters are the
// ones JSON allows as whitespace.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

// The span points into the constexpr table, so it stays valid for the whole run of the program.
std::span<const CommandEntry> command_table() noexcept {
    return kCommands;
}

namespace {

// Turns a command's result into the reply in one of three ways: the error, text the command has
// already written, or a JSON value that is written here.
std::expected<Reply, std::string> written_reply(const CommandEntry& entry, CommandResult result) {
    // A failure's text goes to the page unchanged, also when it is empty.
    if (!result) return std::unexpected(std::move(result.error()));
    // Text the command wrote itself bypasses the row's writer, so a writer set on such a row has
    // no effect. This is also the one path in this file that passes changes on; the replies built
    // elsewhere set them to null.
    if (result->text) return Reply{.text = std::move(result->text), .changes = std::move(result->changes)};
    // A row with a null writer uses the general value writer; a row with its own writer gets the
    // key order of its record.
    std::string text = entry.writer != nullptr ? entry.writer(*result) : write_value_answer(*result);
    // Answers may be secrets (a generated password, a revealed value): only the wiped copy stays.
    return Reply{.text = kelvo_core::secret::share_and_wipe(text), .changes = nullptr};
}

// Drops the changes of a reply, for the callers that return the text alone.
std::expected<AnswerText, std::string> text_of(std::expected<Reply, std::string> reply) {
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::move(reply->text);
}

std::expected<AnswerText, std::string> written_answer(const CommandEntry& entry, CommandResult result) {
    return text_of(written_reply(entry, std::move(result)));
}

// Calls the adapter without checking it, so the caller must first rule out rows that have none.
// The prompt scope is a local declared before the call and therefore stays open until the answer
// is written.
std::expected<AnswerText, std::string> run_entry_text(const AppContext& app, const CommandEntry& entry,
                                                      const nlohmann::json& args) {
    // A command is something the user just asked for: the keyring may ask them to unlock it or
    // to create one. Work that runs on its own never prompts.
    const secrets::PromptScope prompts;
    return written_answer(entry, entry.adapter(app, args));
}

// Commands whose argument can be megabytes (a whole vault) read it straight from the page's
// text into their record, without a parsed value in between. No result: the text takes the
// value path, which gives the same record or the exact error.
using TextAdapter = std::optional<CommandResult> (*)(const AppContext& app, std::string_view args_json);
// The name must also stand in kCommands: the lookup there comes first, and that row's writer is
// used for the result.
struct TextReader {
    std::string_view name;
    TextAdapter adapter;
};
template <std::optional<CommandResult> (*F)(const CommandContext&, std::string_view)>
std::optional<CommandResult> session_text(const AppContext& app, std::string_view args_json) {
    return F(app.commands, args_json);
}
// Searched from front to back, so unlike kCommands the rows may stand in any order.
constexpr std::array kTextReaders = std::to_array<TextReader>({
    {"save_vault_cmd", &session_text<save_vault_cmd_text>},
});

// Whether the argument value reads exactly as the argument text the page sent would: the text
// reader refuses nesting past its limit, and the value's writer turns numbers beyond the double
// range into null. Values near either edge take the text path, so their answers stay the same.
constexpr int kValuePathDepth = 64;
bool reads_as_text_would(const nlohmann::json& value, int depth) {
    if (value.is_structured()) {
        // The outermost container has depth 0, so 64 nested containers pass and the 65th is
        // refused, even when it is empty. The check also bounds this function's own recursion.
        if (depth >= kValuePathDepth) return false;
        // For an object this loop visits the member values; the keys have no influence on the
        // outcome.
        for (const auto& item : value) {
            if (!reads_as_text_would(item, depth + 1)) return false;
        }
        return true;
    }
    // Strings, booleans, null and integers pass. A float passes unless it is infinite or not a
    // number.
    return !value.is_number_float() || std::isfinite(value.get<double>());
}

}  // namespace

// Copies the text out of its shared holder into an ordinary string that then belongs to the
// caller. The callers in this file that need a shared text again pass that string to
// share_and_wipe.
std::expected<std::string, std::string> run_entry(const AppContext& app, const CommandEntry& entry,
                                                  const nlohmann::json& args) {
    auto text = run_entry_text(app, entry, args);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::string((*text)->view());
}

std::expected<AnswerText, std::string> answer_command(const AppContext& app, std::string_view window_label,
                                                      std::string_view name,
                                                      const nlohmann::json& args) noexcept {
    // The function is noexcept, so an exception leaving it would end the program. Work that can
    // throw, string building and parsing included, therefore belongs inside the lambda given to
    // contained_command.
    return contained_command([&]() -> std::expected<AnswerText, std::string> {
        const CommandEntry* entry = find_command(name);
        // A row without an adapter is answered like an unknown name. The table has such rows, for
        // example hide_unlock_window_cmd, which is listed with just its name and owner.
        if (entry == nullptr || entry->adapter == nullptr) return std::unexpected(not_found_text(name));
        if (!reads_as_text_would(args, 0)) {
            // Writes compact JSON. The replace handler puts the Unicode replacement character
            // where a string holds invalid UTF-8; the default handler would throw instead.
            std::string text = args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            // The explicit string_view selects the text overload. That overload parses again and
            // continues in the value overload of invoke_command, which does not repeat the depth
            // and number check, so the call cannot come back here.
            auto answered = invoke_command(app, window_label, name, std::string_view(text));
            // Wiped before the result is looked at, so the argument text is cleared on success and
            // on failure alike.
            kelvo_core::secret::wipe(text.data(), text.size());
            if (!answered) return std::unexpected(std::move(answered.error()));
            return kelvo_core::secret::share_and_wipe(*answered);
        }
        return run_entry_text(app, *entry, args);
    });
}

// Tries the cheapest way first: a direct text reader if the command has one, then a parsed value,
// and the strict parser when the quick parse fails. An unknown name is refused before the
// arguments are read.
std::expected<Reply, std::string> answer_command_reply(const AppContext& app, std::string_view window_label,
                                                       std::string_view name,
                                                       std::string_view args_json) noexcept {
    return contained_command([&]() -> std::expected<Reply, std::string> {
        const CommandEntry* entry = find_command(name);
        if (entry == nullptr || entry->adapter == nullptr) return std::unexpected(not_found_text(name));
        const auto reader = std::ranges::find(kTextReaders, name, &TextReader::name);
        if (reader != kTextReaders.end()) {
            // The direct reader does not pass through run_entry_text, so it needs a prompt scope
            // of its own. This one closes at the end of the block, before the value path opens
            // another.
            const secrets::PromptScope prompts;
            // An empty optional lets the command run again through the value path below. A reader
            // may therefore give up only before it has done any of the command's work. A command
            // error is a result and is returned at once.
            if (auto result = reader->adapter(app, args_json))
                return written_reply(*entry, std::move(*result));
        }
        // Wraps a finished text as a reply without changes, for the two paths below.
        const auto whole =
            [](std::expected<AnswerText, std::string> text) -> std::expected<Reply, std::string> {
            if (!text) return std::unexpected(std::move(text.error()));
            return Reply{.text = std::move(*text), .changes = nullptr};
        };
        // With exceptions turned off, the parser marks bad input as a discarded value instead of
        // throwing.
        const nlohmann::json args = nlohmann::json::parse(args_json, nullptr, false);
        if (args.is_discarded()) {
            // Two kinds of text arrive here. Blank text, such as an empty string, is no JSON, but
            // the text overload treats it as an empty object and runs the command. Malformed text
            // fails there again, this time with the message the page expects to see.
            auto answered = invoke_command(app, window_label, name, args_json);
            if (!answered) return std::unexpected(std::move(answered.error()));
            return whole(kelvo_core::secret::share_and_wipe(*answered));
        }
        // The parsed value still goes through answer_command, which checks its depth and numbers
        // before the command runs.
        return whole(answer_command(app, window_label, name, args));
    });
}

// The same as answer_command_reply with the changes left out, for callers that have no use for
// them.
std::expected<AnswerText, std::string> answer_command_text(const AppContext& app,
                                                           std::string_view window_label,
                                                           std::string_view name,
                                                           std::string_view args_json) noexcept {
    return text_of(answer_command_reply(app, window_label, name, args_json));
}

const CommandEntry* find_command(std::string_view name) noexcept {
    // Gives the first row whose name is not less than the one asked for, which may be a different
    // command. Asked for "lock", it stops at lock_vault_cmd, and the comparison below rejects
    // that.
    const auto it = std::ranges::lower_bound(kCommands, name, {}, &CommandEntry::name);
    // The end test has to come first: a name that sorts after the last row gives the end iterator,
    // which must not be dereferenced.
    if (it == kCommands.end() || it->name != name) return nullptr;
    return &*it;
}

// For the name "foo" this gives "Command foo not found", with the name exactly as it was received.
std::string not_found_text(std::string_view name) {
    std::string out = "Command ";
    out += name;
    out += " not found";
    return out;
}

std::string write_value_answer(const nlohmann::json& answer) {
    return kelvo_core::json::dump(answer);
}

// Runs the command on a value that is already parsed, without the depth and number check of
// answer_command. The window label is left unnamed because it plays no part here.
std::expected<std::string, std::string> invoke_command(const AppContext& app, std::string_view,
                                                       std::string_view name,
                                                       const nlohmann::json& args) noexcept {
    return contained_command([&]() -> std::expected<std::string, std::string> {
        const CommandEntry* entry = find_command(name);
        if (entry == nullptr || entry->adapter == nullptr) return std::unexpected(not_found_text(name));
        return run_entry(app, *entry, args);
    });
}

std::expected<std::string, std::string> invoke_command(const AppContext& app, std::string_view window_label,
                                                       std::string_view name,
                                                       std::string_view args_json) noexcept {
    return contained_command([&]() -> std::expected<std::string, std::string> {
        // The name decides first: an unknown command is not found whatever its arguments.
        const CommandEntry* entry = find_command(name);
        if (entry == nullptr || entry->adapter == nullptr) return std::unexpected(not_found_text(name));
        // Blank text leaves this empty object in place, so a command without arguments can be
        // called with an empty string.
        nlohmann::json args = nlohmann::json::object();
        if (!blank(args_json)) {
            auto parsed = kelvo_core::json::parse(args_json);
            if (!parsed) {
                // For lock_vault_cmd the message starts with "invalid args for command
                // `lock_vault_cmd`: " and ends with the parser's own error.
                std::string out = "invalid args for command `";
                out += name;
                out += "`: ";
                out += parsed.error();
                return std::unexpected(std::move(out));
            }
            args = std::move(*parsed);
        }
        // args is a JSON value here, so this picks the overload above and does not call itself.
        // The name is looked up a second time there.
        return invoke_command(app, window_label, name, args);
    });
}

// ---- The commands whose decoding the dispatch owns -------------------------------------------------

namespace json = kelvo_core::json;

// These specs stand outside the unnamed namespace because their argument structs are not declared
// in it. Each key string is what the page must send, so renaming a field leaves the page
// unaffected, while changing a string does not.
const json::RecordSpec& json_spec(const UploadAttachmentArgs*) {
    static const json::RecordSpec spec = json::record<UploadAttachmentArgs>(
        "UploadAttachmentArgs", {json::required<&UploadAttachmentArgs::entry_id>("entryId"),
                                 json::required<&UploadAttachmentArgs::file_path>("filePath")});
    return spec;
}
const json::RecordSpec& json_spec(const DownloadAttachmentArgs*) {
    static const json::RecordSpec spec = json::record<DownloadAttachmentArgs>(
        "DownloadAttachmentArgs",
        {json::required<&DownloadAttachmentArgs::attachment_id>("attachmentId"),
         json::required<&DownloadAttachmentArgs::destination_path>("destinationPath")});
    return spec;
}
const json::RecordSpec& json_spec(const AttachmentIdArgs*) {
    static const json::RecordSpec spec = json::record<AttachmentIdArgs>(
        "AttachmentIdArgs", {json::required<&AttachmentIdArgs::attachment_id>("attachmentId")});
    return spec;
}
const json::RecordSpec& json_spec(const FindingIdArgs*) {
    static const json::RecordSpec spec = json::record<FindingIdArgs>(
        "FindingIdArgs", {json::required<&FindingIdArgs::finding_id>("findingId")});
    return spec;
}
const json::RecordSpec& json_spec(const AgentRequestIdArgs*) {
    static const json::RecordSpec spec = json::record<AgentRequestIdArgs>(
        "AgentRequestIdArgs", {json::required<&AgentRequestIdArgs::request_id>("requestId")});
    return spec;
}

// This decoder and the ones below turn the argument value into a typed record or an error text,
// and run nothing themselves. The command name given to read_args repeats the name in the table,
// so a rename has to reach both places.
std::expected<UploadAttachmentArgs, std::string> decode_upload_entry_attachment(const nlohmann::json& args) {
    return read_args<UploadAttachmentArgs>(args, "upload_entry_attachment_cmd");
}

std::expected<DownloadAttachmentArgs, std::string> decode_download_entry_attachment(
    const nlohmann::json& args) {
    return read_args<DownloadAttachmentArgs>(args, "download_entry_attachment_cmd");
}

std::expected<AttachmentIdArgs, std::string> decode_delete_entry_attachment(const nlohmann::json& args) {
    return read_args<AttachmentIdArgs>(args, "delete_entry_attachment_cmd");
}

std::expected<FindingIdArgs, std::string> decode_dismiss_security_finding(const nlohmann::json& args) {
    return read_args<FindingIdArgs>(args, "dismiss_security_finding_cmd");
}

// Takes the command name from the caller, unlike the decoders above, so that several agent
// commands can share the one record.
std::expected<AgentRequestIdArgs, std::string> decode_agent_request_id(const nlohmann::json& args,
                                                                       std::string_view command) {
    return read_args<AgentRequestIdArgs>(args, command);
}

}  // namespace kelvo_desktop::dispatch
