#pragma once
// The adapters of the attachment commands.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// No arguments. {"used_bytes", "limit_bytes", "can_upload"}.
CommandResult get_attachment_quota_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "entryId". The entry's live attachment records, in stored order.
CommandResult list_entry_attachments_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "entryId", "filePath". The new attachment record.
CommandResult upload_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "attachmentId", "destinationPath". null.
CommandResult download_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "attachmentId". null.
CommandResult delete_entry_attachment_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
