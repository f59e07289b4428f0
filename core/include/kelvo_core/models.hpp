#pragma once
// The records of the vault document and of the sharing exchange, with their
// exact JSON forms. Pure data code: no I/O, no threads, no locks.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::models {

using time::UtcInstant;

// The vault id of an entry, passkey or attachment record read without "vault_id".
std::string default_entry_vault_id();

// ---- Version stamp ----------------------------------------------------------------

// Hybrid logical clock of one mergeable record: never moves backwards, always
// moves forward on a local change, whatever the device clocks say.
struct CausalStamp {
    std::uint64_t counter = 0;
    std::string replica_id;

    // Stamped when both the counter and the replica id are set.
    bool is_stamped() const noexcept { return counter != 0 && !replica_id.empty(); }
    // Records a local change made at `now` by `replica_id`.
    void bump(std::string_view replica_id, const UtcInstant& now);

    bool operator==(const CausalStamp&) const = default;
};
const json::RecordSpec& json_spec(const CausalStamp*);

// ---- Local edits of stored records ----------------------------------------------------------

// The `updated_at` that a local edit gives a stored record last changed at `previous`, when this
// device's clock reads `now`: the later of `now` and one millisecond after `previous`. The version
// being replaced may come from a device whose clock runs ahead; an edit dated before it would not
// be stamped on commit and could then lose the merge to the very version it replaced. The result
// never goes past the last instant of year 9999, which is the latest that can be written.
UtcInstant local_edit_time(const UtcInstant& previous, const UtcInstant& now) noexcept;

// Moves a stored record's `updated_at` to the time of a local edit made at `now` (see
// `local_edit_time`) and returns it. Every edit of an existing record goes through here; new
// records simply take the current time.
template <class Record>
UtcInstant mark_edited(Record& record, const UtcInstant& now) noexcept {
    record.updated_at = local_edit_time(record.updated_at, now);
    return record.updated_at;
}
template <class Record>
UtcInstant mark_edited(Record& record) {
    return mark_edited(record, time::now());
}

// ---- Passkeys -----------------------------------------------------------------------

struct StoredPasskey {
    std::string id;
    std::optional<std::string> vault_id;
    std::string relying_party_id;
    std::string credential_id;
    std::string user_handle;
    std::optional<std::string> user_name;
    std::optional<std::string> display_name;
    std::optional<std::string> private_key_material;
    std::uint32_t sign_count = 0;
    UtcInstant created_at;
    UtcInstant updated_at;
    CausalStamp version;
    std::optional<UtcInstant> deleted_at;
    // Keys this system does not know, kept and written back after "deleted_at".
    json::ExtraMap extra;

    bool operator==(const StoredPasskey&) const = default;
};
const json::RecordSpec& json_spec(const StoredPasskey*);

// ---- Attachment metadata ----------------------------------------------------------------

struct AttachmentRef {
    std::string id;
    std::string entry_id;
    std::optional<std::string> vault_id;
    std::string display_name;
    std::optional<std::string> content_type;
    std::uint64_t ciphertext_size_bytes = 0;
    std::string storage_key;
    std::string encryption_nonce;
    std::optional<std::string> encryption_key_material;
    UtcInstant created_at;
    UtcInstant updated_at;
    CausalStamp version;
    std::optional<UtcInstant> deleted_at;
    json::ExtraMap extra;

    // A new live record with a fresh id, both instants the current time and the default stamp.
    static AttachmentRef new_(std::string entry_id, std::optional<std::string> vault_id,
                              std::string display_name, std::optional<std::string> content_type,
                              std::uint64_t ciphertext_size_bytes, std::string storage_key,
                              std::string encryption_nonce, std::string encryption_key_material);
    // Tombstone made at `at` on this device's clock: the key material goes, and both instants
    // move to the time of that edit (`mark_edited`).
    void mark_deleted_at(const UtcInstant& at);

    bool operator==(const AttachmentRef&) const = default;
};
const json::RecordSpec& json_spec(const AttachmentRef*);

// ---- Environments ---------------------------------------------------------------------------

// The value of a variable; its text is wiped whenever it is released.
struct EnvironmentValue {
    enum class Kind { Literal };
    Kind kind = Kind::Literal;
    secret::SecretString value;

    static EnvironmentValue literal(std::string_view text) {
        EnvironmentValue v;
        v.value.assign(text);
        return v;
    }
    bool operator==(const EnvironmentValue&) const = default;
};

struct EnvironmentVariable {
    std::string name;
    EnvironmentValue value;
    bool masked = true;

    bool operator==(const EnvironmentVariable&) const = default;
};
const json::RecordSpec& json_spec(const EnvironmentVariable*);

struct Environment {
    std::string id;
    std::string name;
    std::vector<EnvironmentVariable> variables;
    UtcInstant updated_at;
    CausalStamp version;
    std::optional<UtcInstant> deleted_at;

    // A new live, empty, unstamped environment.
    static Environment new_(std::string name);
    // Tombstone made at `at` on this device's clock: every variable is released (values wiped),
    // and both instants move to the time of that edit (`mark_edited`).
    void mark_deleted_at(const UtcInstant& at);

    bool operator==(const Environment&) const = default;
};
const json::RecordSpec& json_spec(const Environment*);

// ---- Security findings ------------------------------------------------------------------------

enum class FindingType { WeakPassword, ReusedPassword, BreachedPassword, StalePassword, MissingTotp };
enum class FindingSeverity { Critical, High, Medium, Low };
std::span<const std::string_view> json_enum_names(const FindingType*);
std::span<const std::string_view> json_enum_names(const FindingSeverity*);
std::string_view to_string(FindingType t);
std::string_view to_string(FindingSeverity s);

struct SecurityFinding {
    std::string id;
    std::string entry_id;
    FindingType finding_type = FindingType::WeakPassword;
    FindingSeverity severity = FindingSeverity::Critical;
    std::string reason;
    std::string recommended_action;
    UtcInstant created_at;
    UtcInstant updated_at;
    CausalStamp version;
    bool dismissed = false;

    bool operator==(const SecurityFinding&) const = default;
};
const json::RecordSpec& json_spec(const SecurityFinding*);

// ---- Recipient key pins ----------------------------------------------------------------------

struct RecipientTrustDecision {
    std::string decision_id;
    std::int64_t user_id = 0;
    std::vector<std::string> observed_decisions;
    std::string email;
    std::string public_key;
    std::string fingerprint;
    std::uint64_t trust_revision = 0;
    bool blocked = false;

    bool operator==(const RecipientTrustDecision&) const = default;
};
const json::RecordSpec& json_spec(const RecipientTrustDecision*);

struct RecipientKeyPin {
    std::int64_t user_id = 0;
    std::string email;
    std::string public_key;
    std::string fingerprint;
    bool active = true;
    std::uint64_t trust_revision = 0;
    bool conflicted = false;
    std::vector<RecipientTrustDecision> trust_decisions;

    bool operator==(const RecipientKeyPin&) const = default;
};
const json::RecordSpec& json_spec(const RecipientKeyPin*);

// ---- Sharing key pair ----------------------------------------------------------------------------

struct RetiredShareKey {
    std::string public_key;
    std::string private_key;
    bool derived_from_account_key = false;

    bool operator==(const RetiredShareKey&) const = default;
};
const json::RecordSpec& json_spec(const RetiredShareKey*);

struct UserKeyPair {
    std::string public_key;
    std::string private_key;
    bool derived_from_account_key = false;
    std::vector<RetiredShareKey> alternate_keys;

    bool operator==(const UserKeyPair&) const = default;
};
const json::RecordSpec& json_spec(const UserKeyPair*);

// ---- Share exchange ---------------------------------------------------------------------------------

struct SharePermissions {
    bool can_view = false;
    bool can_edit = false;
    bool can_reshare = false;
    bool show_password = false;

    bool operator==(const SharePermissions&) const = default;
};
const json::RecordSpec& json_spec(const SharePermissions*);

enum class SharedItemType { Entry, VaultKey, Link };
std::span<const std::string_view> json_enum_names(const SharedItemType*);

struct InboxItem {
    std::string id;
    std::string sender_email;
    std::string encrypted_payload;
    std::string wrapped_key;
    std::string wrapped_key_nonce;
    std::string ephemeral_pub;
    SharePermissions permissions;
    SharedItemType item_type = SharedItemType::Entry;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;

    bool operator==(const InboxItem&) const = default;
};
const json::RecordSpec& json_spec(const InboxItem*);

// Only ever written (towards the front end).
struct ShareLinkMetadata {
    std::string id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> expires_at;
    std::uint32_t max_claims = 0;
    std::uint32_t claim_count = 0;
    bool revoked = false;

    bool operator==(const ShareLinkMetadata&) const = default;
};
const json::RecordSpec& json_spec(const ShareLinkMetadata*);

// ---- Identity block ----------------------------------------------------------------------------------

struct IdentityFields {
    std::optional<std::string> full_name;
    std::optional<std::string> email;
    std::optional<std::string> phone;
    std::optional<std::string> document_id;
    std::optional<std::string> address;

    bool operator==(const IdentityFields&) const = default;
};
const json::RecordSpec& json_spec(const IdentityFields*);

}  // namespace kelvo_core::models

namespace kelvo_core::json {
// Internally tagged by "kind"; its own reading rules.
template <>
struct Codec<models::EnvironmentValue> {
    static Res<void> read(Source& src, models::EnvironmentValue& out);
    static void write(std::string& out, const models::EnvironmentValue& v);
    static Value value(const models::EnvironmentValue& v);
};
}  // namespace kelvo_core::json
