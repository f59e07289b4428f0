#pragma once
// The session's small operations behind the commands: lock and state queries, the
// activity ping, sign-out, account removal and session restore.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop {

// ---- Operations ---------------------------------------------------------------------------

// Locks; "vault-locked" is emitted before the session lock is released. On a poisoned
// session the key and vault are still wiped (and the event sent), then the poisoned text.
std::expected<void, std::string> lock_vault(const CommandContext& ctx);
std::expected<bool, std::string> is_unlocked(const CommandContext& ctx);
std::expected<bool, std::string> has_cloud_session(const CommandContext& ctx);
// The vault view, or none while locked.
std::expected<vault_ui::SharedText, std::string> unlocked_vault_text(const CommandContext& ctx);
// Never waits for the session lock.
void record_user_activity(const CommandContext& ctx);

// Signs out, then deletes the stored tokens of the account that was signed in.
std::expected<void, std::string> sign_out(const CommandContext& ctx);
// Fails with the partial-clear message naming every failed step.
std::expected<void, std::string> remove_account_from_device(const CommandContext& ctx,
                                                            const std::string& email);
// True when a cloud session for the account is now held.
std::expected<bool, std::string> restore_cloud_session(const CommandContext& ctx, std::string email,
                                                       std::string server_url);

}  // namespace kelvo_desktop
