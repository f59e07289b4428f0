/*
 * Connects the attachment commands to the attachments module. Those with arguments read them into
 * a record first, and a missing, null or mistyped key ends the command there, before the module is
 * called. The quota, list and upload results are answered through written, the download and delete
 * results through dispatch::answer. Nothing is kept between calls; state comes in with the
 * CommandContext.
 */
#include "kelvo_desktop/commands/attachments_cmds.hpp"

#include <string>
#include <utility>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/attachments/attachments.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop {

namespace {

namespace json = kelvo_core::json;
namespace att = attachments;
using dispatch::read_args;
using dispatch::written;

struct EntryIdArgs {
    std::string entry_id;
};
// Found through the type of its pointer argument, so each record that read_args is used with here
// needs such an overload.
const json::RecordSpec& json_spec(const EntryIdArgs*) {
    static const json::RecordSpec spec =
        json::record<EntryIdArgs>("EntryIdArgs", {json::required<&EntryIdArgs::entry_id>("entryId")});
    return spec;
}

// The file is named by its path; its contents do not travel in the arguments.
struct UploadArgs {
    std::string entry_id;
    std::string file_path;
};
const json::RecordSpec& json_spec(const UploadArgs*) {
    static const json::RecordSpec spec =
        json::record<UploadArgs>("UploadArgs", {json::required<&UploadArgs::entry_id>("entryId"),
                                                json::required<&UploadArgs::file_path>("filePath")});
    return spec;
}

// The attachment id is enough to find the file, so no entry id is asked for.
struct DownloadArgs {
    std::string attachment_id;
    std::string destination_path;
};
const json::RecordSpec& json_spec(const DownloadArgs*) {
    static const json::RecordSpec spec = json::record<DownloadArgs>(
        "DownloadArgs", {json::required<&DownloadArgs::attachment_id>("attachmentId"),
                         json::required<&DownloadArgs::destination_path>("destinationPath")});
    return spec;
}

struct AttachmentIdArgs {
    std::string attachment_id;
};
const json::RecordSpec& json_spec(const AttachmentIdArgs*) {
    static const json::RecordSpec spec = json::record<AttachmentIdArgs>(
        "AttachmentIdArgs", {json::required<&AttachmentIdArgs::attachment_id>("attachmentId")});
    return spec;
}

}  // namespace

// The quota belongs to no single entry, so the arguments are left unread.
CommandResult get_attachment_quota_cmd(const CommandContext& ctx, const nlohmann::json&) {
    return written(att::get_attachment_quota(ctx));
}

CommandResult list_entry_attachments_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<EntryIdArgs>(args, "list_entry_attachments_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return written(att::list_entry_attachments(ctx, a->entry_id));
}

// The path is passed on exactly as the page gave it, with no check at this level.
CommandResult upload_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<UploadArgs>(args, "upload_entry_attachment_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return written(att::upload_entry_attachment(ctx, a->entry_id, a->file_path));
}

// Both strings go on unchanged, so any rule about the destination has to be kept by
// download_entry_attachment.
CommandResult download_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<DownloadArgs>(args, "download_entry_attachment_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(att::download_entry_attachment(ctx, a->attachment_id, a->destination_path));
}

// Deletes by attachment id without asking back; a confirmation has to happen before this command
// is sent.
CommandResult delete_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args) {
    auto a = read_args<AttachmentIdArgs>(args, "delete_entry_attachment_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(att::delete_entry_attachment(ctx, a->attachment_id));
}

}  // namespace kelvo_desktop
