#pragma once
// The vault document: its records, the encrypted container, constructors,
// normalization, the stamping of local changes and the record-by-record merge.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/models.hpp"

namespace kelvo_core::models {

inline constexpr std::string_view kPersonalVaultId = "personal";
inline constexpr std::string_view kPersonalVaultName = "Personal vault";
inline constexpr std::string_view kRecoveryKitEntryId = "recovery-kit";
inline constexpr std::string_view kRecoveryKitCategory = "Login";
inline constexpr std::string_view kRecoveryKitNotes =
    "KelvoVault account Recovery Kit. Store your Secret Key and master password in a safe place.";

enum class PersonalEnvironmentKind { Personal, Work, Dev, Custom };
std::span<const std::string_view> json_enum_names(const PersonalEnvironmentKind*);

struct VaultInfo {
    std::string id;
    std::string name;
    PersonalEnvironmentKind kind = PersonalEnvironmentKind::Personal;
    UtcInstant updated_at;
    CausalStamp version;
    std::optional<UtcInstant> deleted_at;

    // The built-in vault "personal", unstamped, changed now.
    static VaultInfo personal();

    bool operator==(const VaultInfo&) const = default;
};
const json::RecordSpec& json_spec(const VaultInfo*);

// The list that stands for an absent "vaults" key: the built-in vault alone.
std::vector<VaultInfo> default_vaults();

struct EntrySnapshot {
    UtcInstant timestamp;
    std::string name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> secret_key;
    std::optional<std::string> totp_secret;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    std::string category;
    bool favorite = false;
    std::optional<IdentityFields> identity;

    bool operator==(const EntrySnapshot&) const = default;
};
const json::RecordSpec& json_spec(const EntrySnapshot*);

struct VaultEntry {
    std::string id;
    std::optional<std::string> vault_id;
    std::string name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> secret_key;
    std::optional<std::string> totp_secret;
    std::optional<std::string> url;
    std::optional<std::string> notes;
    std::string category;
    bool favorite = false;
    std::optional<IdentityFields> identity;
    UtcInstant updated_at;
    CausalStamp version;
    std::optional<UtcInstant> deleted_at;
    std::vector<EntrySnapshot> history;
    std::optional<std::string> shared_by;
    std::optional<SharePermissions> shared_permissions;

    // A new live entry in the built-in vault with a fresh id, unstamped, changed now.
    static VaultEntry new_(std::string name, std::optional<std::string> username,
                           std::optional<std::string> password, std::optional<std::string> url,
                           std::optional<std::string> notes, std::string category);

    bool operator==(const VaultEntry&) const = default;
};
const json::RecordSpec& json_spec(const VaultEntry*);

// The entry that keeps the account's Recovery Kit.
VaultEntry recovery_kit_entry(std::string_view email, std::string_view secret_key, std::string_view url,
                              std::optional<std::string_view> password);

struct Vault {
    std::vector<VaultInfo> vaults;
    std::vector<VaultEntry> entries;
    std::vector<StoredPasskey> stored_passkeys;
    std::vector<AttachmentRef> attachment_refs;
    std::optional<UserKeyPair> sharing_keypair;
    std::vector<RecipientKeyPin> recipient_key_pins;
    std::vector<SecurityFinding> security_findings;
    std::vector<Environment> environments;

    // The canonical shape: the built-in vault present, every record in a vault,
    // no key material on tombstones, pins in their merged form.
    Vault normalized() &&;
    Vault normalized() const&;
    // Whether normalized() would give back the same vault; checked without a copy.
    bool is_normalized() const;

    // Stamps the records created or changed since `previous` with this device's replica id.
    void stamp_local_mutations(std::string_view replica_id, const Vault* previous);

    // Lines up a whole document edited outside the session (the page's copy, whose `updated_at`
    // and `version` may be older than what was committed since) with the committed version,
    // before it is stamped against it. Per record of the six stamped collections, with the last
    // committed record of its id:
    // - same content apart from `updated_at` and `version`: the committed record is kept, stamp
    //   and time included (a copy the page did not change never un-stamps or rolls back);
    // - changed, made from another version than the committed one and dated before it: a stale
    //   copy, the committed record is kept;
    // - changed otherwise (made from the committed stamp, or dated after it): dated after the
    //   committed record when it is not, and counted from its counter, so that stamping sees the
    //   change and the stamp ranks above the one it replaces even when that came from a clock
    //   running ahead.
    // Records without a committed counterpart, pins and the sharing key pair are left alone.
    void rebase_on_committed(const Vault& committed);

    // Entries without a deletion mark, in list order.
    std::vector<std::reference_wrapper<const VaultEntry>> active_entries() const;

    bool operator==(const Vault&) const = default;
};
const json::RecordSpec& json_spec(const Vault*);

// The document of a new account: the built-in vault and nothing else, normalized.
Vault new_cloud_account_vault();

// ---- Encrypted container ----------------------------------------------------------

struct KdfParams {
    std::uint32_t m_cost = 0;
    std::uint32_t t_cost = 0;
    std::uint32_t p_cost = 0;

    bool operator==(const KdfParams&) const = default;
};
const json::RecordSpec& json_spec(const KdfParams*);

struct EncryptedVaultContainer {
    std::string account_id;
    std::string muk_salt;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::string nonce;
    KdfParams kdf_params;
    std::string ciphertext;
    std::uint64_t server_revision = 0;

    bool operator==(const EncryptedVaultContainer&) const = default;
};
const json::RecordSpec& json_spec(const EncryptedVaultContainer*);

// The indented text of the local vault file (14 lines, no final line feed).
std::string container_file_text(const EncryptedVaultContainer& container);

// ---- Merge rank, stamping, merge -----------------------------------------------------

// Which of two versions of one record survives a merge: compared left to right.
struct MergeRank {
    std::uint8_t stamped = 0;
    std::uint64_t counter = 0;
    std::string replica_id;
    std::int64_t seconds = 0;
    bool deleted = false;
    std::string json;

    friend auto operator<=>(const MergeRank&, const MergeRank&) = default;
    friend bool operator==(const MergeRank&, const MergeRank&) = default;
};

MergeRank merge_rank(const VaultEntry& r);
MergeRank merge_rank(const VaultInfo& r);
MergeRank merge_rank(const StoredPasskey& r);
MergeRank merge_rank(const AttachmentRef& r);
MergeRank merge_rank(const Environment& r);
MergeRank merge_rank(const SecurityFinding& r);

void stamp_mutated_records(std::vector<VaultEntry>& records, const std::vector<VaultEntry>* previous,
                           std::string_view replica_id);
void stamp_mutated_records(std::vector<VaultInfo>& records, const std::vector<VaultInfo>* previous,
                           std::string_view replica_id);
void stamp_mutated_records(std::vector<StoredPasskey>& records, const std::vector<StoredPasskey>* previous,
                           std::string_view replica_id);
void stamp_mutated_records(std::vector<AttachmentRef>& records, const std::vector<AttachmentRef>* previous,
                           std::string_view replica_id);
void stamp_mutated_records(std::vector<Environment>& records, const std::vector<Environment>* previous,
                           std::string_view replica_id);
void stamp_mutated_records(std::vector<SecurityFinding>& records,
                           const std::vector<SecurityFinding>* previous, std::string_view replica_id);

// Combines two versions of the document record by record. Merged lists hold
// the local records in their order, then the records only the remote side has.
Vault merge_vaults(Vault local, Vault remote);

}  // namespace kelvo_core::models
