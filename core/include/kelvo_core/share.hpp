#pragma once
// Sharing between users and by link: the account's sharing key pair, fingerprints and trust pins
// of other users' keys, the encrypted payload of a share and of a share link, and opening a
// received share into an entry. Pure operations on values; the only I/O is the random generator.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/models.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"

namespace kelvo_core::models {

// Which of the four optional fields a share link carries. In memory only.
struct ShareLinkFieldVisibility {
    bool show_username = false;
    bool show_password = false;
    bool show_url = false;
    bool show_notes = false;
};

}  // namespace kelvo_core::models

namespace kelvo_core::share {

inline constexpr std::string_view kInvalidKeyEncoding = "Invalid recipient public key encoding";
inline constexpr std::string_view kInvalidKeyLength = "Invalid recipient public key length";
inline constexpr std::string_view kTrustRevisionExhausted = "Recipient trust revision exhausted";
inline constexpr std::string_view kNoSharingKeypair = "No sharing keypair";
inline constexpr std::string_view kNoKeyCanDecrypt = "No sharing key can decrypt this inbox item";
inline constexpr std::string_view kInvalidPayloadFormat = "Invalid payload format";
inline constexpr std::string_view kParseInboxItemPrefix = "Failed to parse inbox item: ";
inline constexpr std::string_view kDeserializeInboxEntryPrefix = "Failed to deserialize inbox entry: ";
// The prefix of accepted entries' ids, before the inbox item's id.
inline constexpr std::string_view kSharedEntryIdPrefix = "shared:";

// ---- Own key pair ---------------------------------------------------------------------------

// The vault's public sharing key; a vault without a pair first gets the pair derived from the
// account key. An existing pair is never replaced, whatever it was derived from.
std::expected<std::string, std::string> ensure_keypair(models::Vault& vault,
                                                       std::span<const std::uint8_t> account_key);

// ---- Recipient keys ---------------------------------------------------------------------------

// "SHA256:" and the lower-case hexadecimal SHA-256 of the 32 key bytes. The key text may use
// either Base64 alphabet (canonical padding).
std::expected<std::string, std::string> fingerprint_public_key(std::string_view public_key);

// White space trimmed at both ends, ASCII letters lower-cased.
std::string normalize_recipient_email(std::string_view email);

struct RecipientKeyVerification {
    bool trusted = false;
    // Set when not trusted: the fingerprint of the key asked about, and whether that key was
    // pinned for the user before (superseded since, or its pin holds another fingerprint).
    std::string fingerprint;
    bool retired = false;

    bool operator==(const RecipientKeyVerification&) const = default;
};

// Whether the vault's pins make `public_key` the trusted key of the user. Never changes the vault.
std::expected<RecipientKeyVerification, std::string> verify_recipient_key(const models::Vault& vault,
                                                                          std::int64_t user_id,
                                                                          std::string_view email,
                                                                          std::string_view public_key);

// Records a new trust decision that makes `public_key` the user's trusted key; answers its
// fingerprint. On failure the vault is unchanged.
std::expected<std::string, std::string> pin_recipient_key(models::Vault& vault, std::int64_t user_id,
                                                          std::string_view email,
                                                          std::string_view public_key);

// ---- Shares to a user ---------------------------------------------------------------------------

struct PreparedShare {
    std::string encrypted_payload;  // Base64 nonce ":" Base64 ciphertext and tag
    std::string wrapped_key;
    std::string wrapped_key_nonce;
    std::string ephemeral_pub;
};

// The plaintext of a share: the entry's fields and the permissions as compact JSON, 15 keys in
// byte order. It holds the entry's secrets.
secret::SecretString share_payload(const models::VaultEntry& entry,
                                   const models::SharePermissions& permissions);

// Encrypts the entry under a fresh share key and wraps that key for the recipient.
std::expected<PreparedShare, std::string> prepare_shared_entry(const models::VaultEntry& entry,
                                                               std::string_view recipient_public_key,
                                                               const models::SharePermissions& permissions);

// ---- Received shares ----------------------------------------------------------------------------

// Opens an item with one private key. The accepted entry's permissions are those inside the
// encrypted payload (the service's copy beside it is not authenticated); its sender is the
// service's record of who sent it, since the payload names none.
std::expected<models::VaultEntry, std::string> inbox_item_to_entry(const models::InboxItem& item,
                                                                   std::string_view private_key);
// The current private key first, then each retired one in list order.
std::expected<models::VaultEntry, std::string> inbox_item_to_entry_with_keypair(
    const models::InboxItem& item, const models::UserKeyPair& keypair);
// True: the entry was appended; false: an entry of its id (deleted or not) was already there.
std::expected<bool, std::string> accept_inbox_item(models::Vault& vault, const models::InboxItem& item);

// ---- Share links ----------------------------------------------------------------------------------

struct PreparedShareLink {
    std::string encrypted_payload;
    secret::SecretString link_key;  // URL-safe Base64 with padding, 44 characters
};

// The plaintext of a share link: 11 keys in byte order, the four optional fields as chosen.
secret::SecretString share_link_payload(const models::VaultEntry& entry,
                                        const models::ShareLinkFieldVisibility& visibility);

std::expected<PreparedShareLink, std::string> prepare_share_link(
    const models::VaultEntry& entry, const models::ShareLinkFieldVisibility& visibility);

}  // namespace kelvo_core::share
