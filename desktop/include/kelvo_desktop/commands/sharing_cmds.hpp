#pragma once
// The adapters of the sharing commands: each reads its arguments record and calls one operation
// of the sharing module.

#include <nlohmann/json.hpp>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop {

// ---- Commands (argument keys as the front end sends them) ----------------------------------------

// No arguments. The vault's public sharing key (a JSON string).
CommandResult ensure_share_keypair_cmd(const CommandContext& ctx, const nlohmann::json& args);
// No arguments. The public key the service now holds for the account.
CommandResult register_share_key_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "serverUrl". {"user_id", "email", "public_key", "fingerprint", "trusted", "retired",
// "previous_fingerprint"}, or null when the recipient published no key.
CommandResult get_user_share_key_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "email", "expectedUserId", "expectedPublicKey", "expectedFingerprint", "serverUrl". The fingerprint.
CommandResult confirm_recipient_share_key_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "entryId", "recipientEmail", "recipientUserId", "recipientPubKey", "showPassword". Four texts:
// encrypted payload, wrapped key, wrapped key nonce, ephemeral public key.
CommandResult prepare_shared_entry_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "recipientEmail", "encryptedPayload", "wrappedKey", "wrappedKeyNonce", "ephemeralPub",
// "permissions" (its four keys), "itemType", "serverUrl". null.
CommandResult share_with_user_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "serverUrl". The inbox items in the service's order.
CommandResult get_share_inbox_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "itemId", "serverUrl". null.
CommandResult claim_share_item_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "inboxItem": one item as the listing gives it. null (added, or already present).
CommandResult accept_shared_entry_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "entryId", "showUsername", "showPassword", "showUrl", "showNotes". [encrypted payload, link key].
CommandResult prepare_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args);
// The same and "expiresInDays", "maxClaims", "serverUrl". [share id, link key].
CommandResult create_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "serverUrl". The account's links: {"id", "created_at", "expires_at", "max_claims",
// "claim_count", "revoked"} each.
CommandResult list_share_links_cmd(const CommandContext& ctx, const nlohmann::json& args);
// "linkId", "serverUrl". null.
CommandResult revoke_share_link_cmd(const CommandContext& ctx, const nlohmann::json& args);

}  // namespace kelvo_desktop
