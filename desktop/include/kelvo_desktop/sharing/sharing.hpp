#pragma once
// Sharing on the desktop: the account's sharing key pair and its publication, looking up and
// confirming another user's key, sharing an entry with a user, the share inbox and accepting a
// share, and share links.
//
// Every operation takes the session lock to read the session and releases it before any request
// to the cloud service; a vault change goes through the session's commit and is followed by the
// debounced push. Requests go to the signed-in session's own server only: an address the page
// names is compared with it and a different one is refused, so that page script cannot send the
// session's access token elsewhere.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"
#include "kelvo_core/share.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::sharing {

inline constexpr std::string_view kErrVaultLocked = "Vault locked";
inline constexpr std::string_view kErrVaultNotUnlocked = "Vault not unlocked";
inline constexpr std::string_view kErrNotAuthenticated = "Not authenticated";
inline constexpr std::string_view kErrNoCloudServer = "No cloud server";
inline constexpr std::string_view kErrNoCloudAccount = "No cloud account";
inline constexpr std::string_view kErrNoLocalVault = "No local vault";
inline constexpr std::string_view kErrSessionChangedRegistering =
    "Vault session changed while registering share key";
inline constexpr std::string_view kErrKeyChangedRegistering =
    "Sharing key changed while registering; retry after sync";
inline constexpr std::string_view kErrPublishedKeyDiffers =
    "Published sharing key differs from the encrypted vault key";
inline constexpr std::string_view kErrPublicationUnconfirmed =
    "Sharing key publication could not be confirmed";
inline constexpr std::string_view kErrIdentityMismatch =
    "Recipient identity did not match the requested email";
inline constexpr std::string_view kErrRecipientNotFound = "Recipient not found or has no sharing key";
inline constexpr std::string_view kErrRecipientKeyChanged =
    "Recipient key changed while it was being confirmed";
inline constexpr std::string_view kErrRecipientFingerprintChanged =
    "Recipient key fingerprint changed while it was being confirmed";
inline constexpr std::string_view kErrNotPinned =
    "Recipient public key is not pinned; confirm its fingerprint before sharing";
inline constexpr std::string_view kErrEntryNotFound = "Entry not found";
inline constexpr std::string_view kErrExpirationRequired = "Expiration is required for share links";
inline constexpr std::string_view kErrServerMismatch =
    "The server address does not match the signed-in cloud account";

// The answer of a recipient lookup; keys in this order.
struct RecipientShareKeyStatus {
    std::int64_t user_id = 0;
    std::string email;
    std::string public_key;
    std::string fingerprint;
    bool trusted = false;
    bool retired = false;
    std::optional<std::string> previous_fingerprint;

    bool operator==(const RecipientShareKeyStatus&) const = default;
};
const kelvo_core::json::RecordSpec& json_spec(const RecipientShareKeyStatus*);

// ---- Own key pair ---------------------------------------------------------------------------

// Creates the pair if needed, commits (also when nothing changed) and schedules a push.
std::expected<std::string, std::string> ensure_share_keypair(const CommandContext& ctx);
// The same, then a foreground sync and the publication of the key when the service lacks it;
// answers the key the service now holds.
std::expected<std::string, std::string> register_share_key(const CommandContext& ctx);

// ---- Recipients ---------------------------------------------------------------------------------

// None: the recipient has published no key.
std::expected<std::optional<RecipientShareKeyStatus>, std::string> get_user_share_key(
    const CommandContext& ctx, std::string_view email, std::string_view server_url);
// Pins the key the user saw, after checking that the service still gives it; answers its
// fingerprint. The pin lands only in the vault of the session that started the confirmation.
std::expected<std::string, std::string> confirm_recipient_share_key(
    const CommandContext& ctx, std::string_view email, std::int64_t expected_user_id,
    std::string_view expected_public_key, std::string_view expected_fingerprint, std::string_view server_url);

// ---- Sharing with a user -------------------------------------------------------------------------

std::expected<kelvo_core::share::PreparedShare, std::string> prepare_shared_entry(
    const CommandContext& ctx, std::string_view entry_id, std::string_view recipient_email,
    std::int64_t recipient_user_id, std::string_view recipient_public_key, bool show_password);

struct ShareSend {
    std::string recipient_email;
    std::string encrypted_payload;
    std::string wrapped_key;
    std::string wrapped_key_nonce;
    std::string ephemeral_pub;
    kelvo_core::models::SharePermissions permissions;
    std::string item_type;
};
std::expected<void, std::string> share_with_user(const CommandContext& ctx, const ShareSend& share,
                                                 std::string_view server_url);

// ---- Inbox ------------------------------------------------------------------------------------------

std::expected<std::vector<kelvo_core::models::InboxItem>, std::string> get_share_inbox(
    const CommandContext& ctx, std::string_view server_url);
std::expected<void, std::string> claim_share_item(const CommandContext& ctx, std::string_view item_id,
                                                  std::string_view server_url);
// Adds the shared entry (once: a second acceptance changes nothing), commits and schedules a push.
std::expected<void, std::string> accept_shared_entry(const CommandContext& ctx,
                                                     const kelvo_core::models::InboxItem& item);

// ---- Share links ----------------------------------------------------------------------------------

// (encrypted payload text, link key text)
std::expected<std::pair<std::string, std::string>, std::string> prepare_share_link(
    const CommandContext& ctx, std::string_view entry_id,
    const kelvo_core::models::ShareLinkFieldVisibility& visibility);
// (share id, link key text)
std::expected<std::pair<std::string, std::string>, std::string> create_share_link(
    const CommandContext& ctx, std::string_view entry_id,
    const kelvo_core::models::ShareLinkFieldVisibility& visibility, std::uint32_t expires_in_days,
    std::uint32_t max_claims, std::string_view server_url);
std::expected<std::vector<kelvo_core::models::ShareLinkMetadata>, std::string> list_share_links(
    const CommandContext& ctx, std::string_view server_url);
std::expected<void, std::string> revoke_share_link(const CommandContext& ctx, std::string_view link_id,
                                                   std::string_view server_url);

#ifdef KELVO_TEST_BUILD
// Test builds only: runs between the two holds of the session lock of "register" (after the
// capture) and of "confirm" (after the lookup); empty: nothing.
void set_between_locks_hook_for_testing(std::function<void(std::string_view operation)> hook);
#endif

}  // namespace kelvo_desktop::sharing
