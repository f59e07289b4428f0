/*
 * Builds vault records, describes them to the JSON layer, and lets replicas of one vault be
 * combined without losing edits. A Vault is first brought into normal form, which other steps here
 * lean on: merge_vaults normalizes both inputs and its own result. Local changes go through
 * rebase_on_committed and then stamp_local_mutations, because the rebase moves the dates that the
 * stamping looks at. Stamping and merging share rank_of, which orders two records with the same id
 * by deletion, version stamp, or time and text. Apart from the JSON specs, which are built once,
 * no state is kept between calls.
 */
#include "kelvo_core/vault.hpp"

#include <map>
#include <unordered_map>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/pin_merge.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_core::models {

using json::defaulted;
using json::optional;
using json::required;

namespace {

// The array holds no enum values, so each name is tied to its enumerator by position alone.
// Reordering it, or inserting a name in the middle, would change the meaning of stored kinds.
constexpr std::array<std::string_view, 4> kKindNames = {"personal", "work", "dev", "custom"};

// Wraps the default id in an optional, so that the result fits a field that may also hold no id.
std::optional<std::string> default_vault_id() {
    return default_entry_vault_id();
}

// An absent id and an empty one count as the same thing. normalized() and is_normalized() both ask
// here, so they can't disagree on which records need the personal vault id.
bool vault_id_missing(const std::optional<std::string>& id) {
    return !id || id->empty();
}

}  // namespace

// The pointer parameter has no name and is never read; it only lets overload resolution pick the
// right function for a type. The json_spec functions below work the same way.
std::span<const std::string_view> json_enum_names(const PersonalEnvironmentKind*) {
    return kKindNames;
}

// ---- Records ------------------------------------------------------------------------

VaultInfo VaultInfo::personal() {
    // The id is a fixed constant while the date is the current time. Personal vaults made
    // separately on two replicas therefore meet under one id in a merge, where their rank decides
    // which one stays.
    VaultInfo v;
    v.id = std::string(kPersonalVaultId);
    v.name = std::string(kPersonalVaultName);
    v.kind = PersonalEnvironmentKind::Personal;
    v.updated_at = time::now();
    return v;
}

// The fallback list for a Vault read from JSON, named in the Vault spec below. It is a function
// and not a constant, so each use gets a fresh date.
std::vector<VaultInfo> default_vaults() {
    return {VaultInfo::personal()};
}

const json::RecordSpec& json_spec(const VaultInfo*) {
    using V = VaultInfo;
    // A function-local static is built on the first call and then shared, and C++ makes that first
    // construction safe across threads. The reference returned stays valid afterwards.
    static const json::RecordSpec spec =
        json::record<V>("VaultInfo", {
                                         required<&V::id>("id"),
                                         required<&V::name>("name"),
                                         defaulted<&V::kind>("kind"),
                                         required<&V::updated_at>("updated_at"),
                                         defaulted<&V::version>("version"),
                                         defaulted<&V::deleted_at>("deleted_at"),
                                     });
    return spec;
}

const json::RecordSpec& json_spec(const EntrySnapshot*) {
    using S = EntrySnapshot;
    static const json::RecordSpec spec =
        json::record<S>("EntrySnapshot", {
                                             required<&S::timestamp>("timestamp"),
                                             required<&S::name>("name"),
                                             optional<&S::username>("username"),
                                             optional<&S::password>("password"),
                                             defaulted<&S::secret_key>("secret_key"),
                                             defaulted<&S::totp_secret>("totp_secret"),
                                             optional<&S::url>("url"),
                                             optional<&S::notes>("notes"),
                                             required<&S::category>("category"),
                                             defaulted<&S::favorite>("favorite"),
                                             defaulted<&S::identity>("identity"),
                                         });
    return spec;
}

VaultEntry VaultEntry::new_(std::string name, std::optional<std::string> username,
                            std::optional<std::string> password, std::optional<std::string> url,
                            std::optional<std::string> notes, std::string category) {
    // The version is left at its default; stamp_local_mutations sets it later. A caller who wants
    // another vault has to change vault_id after this returns.
    VaultEntry e;
    e.id = ids::new_uuid_v4();
    e.vault_id = std::string(kPersonalVaultId);
    e.name = std::move(name);
    e.username = std::move(username);
    e.password = std::move(password);
    e.url = std::move(url);
    e.notes = std::move(notes);
    e.category = std::move(category);
    e.updated_at = time::now();
    return e;
}

// Uses a fixed id rather than a new UUID, so a kit made again, or made on a second replica, is the
// same record to the merge and does not pile up as a duplicate. The trimmed email goes into both
// the title and the username, which keeps the two consistent.
VaultEntry recovery_kit_entry(std::string_view email, std::string_view secret_key, std::string_view url,
                              std::optional<std::string_view> password) {
    std::string trimmed(text::trim_unicode_whitespace(email));
    VaultEntry e;
    e.id = std::string(kRecoveryKitEntryId);
    e.vault_id = std::string(kPersonalVaultId);
    e.name = "Recovery Kit KelvoVault (" + trimmed + ")";
    e.username = trimmed;
    // With no password given the field stays unset, which is different from holding an empty
    // string.
    if (password) e.password = std::string(*password);
    e.secret_key = std::string(secret_key);
    e.url = std::string(url);
    e.notes = std::string(kRecoveryKitNotes);
    e.category = std::string(kRecoveryKitCategory);
    e.updated_at = time::now();
    return e;
}

const json::RecordSpec& json_spec(const VaultEntry*) {
    using E = VaultEntry;
    static const json::RecordSpec spec =
        json::record<E>("VaultEntry", {
                                          required<&E::id>("id"),
                                          defaulted<&E::vault_id, default_vault_id>("vault_id"),
                                          required<&E::name>("name"),
                                          optional<&E::username>("username"),
                                          optional<&E::password>("password"),
                                          defaulted<&E::secret_key>("secret_key"),
                                          defaulted<&E::totp_secret>("totp_secret"),
                                          optional<&E::url>("url"),
                                          optional<&E::notes>("notes"),
                                          required<&E::category>("category"),
                                          defaulted<&E::favorite>("favorite"),
                                          defaulted<&E::identity>("identity"),
                                          required<&E::updated_at>("updated_at"),
                                          defaulted<&E::version>("version"),
                                          defaulted<&E::deleted_at>("deleted_at"),
                                          defaulted<&E::history>("history"),
                                          defaulted<&E::shared_by>("shared_by"),
                                          defaulted<&E::shared_permissions>("shared_permissions"),
                                      });
    return spec;
}

const json::RecordSpec& json_spec(const Vault*) {
    using V = Vault;
    static const json::RecordSpec spec =
        json::record<V>("Vault", {
                                     defaulted<&V::vaults, default_vaults>("vaults"),
                                     required<&V::entries>("entries"),
                                     defaulted<&V::stored_passkeys>("stored_passkeys"),
                                     defaulted<&V::attachment_refs>("attachment_refs"),
                                     defaulted<&V::sharing_keypair>("sharing_keypair"),
                                     defaulted<&V::recipient_key_pins>("recipient_key_pins"),
                                     defaulted<&V::security_findings>("security_findings"),
                                     defaulted<&V::environments>("environments"),
                                 });
    return spec;
}

const json::RecordSpec& json_spec(const KdfParams*) {
    using K = KdfParams;
    static const json::RecordSpec spec = json::record<K>("KdfParams", {
                                                                          required<&K::m_cost>("m_cost"),
                                                                          required<&K::t_cost>("t_cost"),
                                                                          required<&K::p_cost>("p_cost"),
                                                                      });
    return spec;
}

const json::RecordSpec& json_spec(const EncryptedVaultContainer*) {
    using C = EncryptedVaultContainer;
    static const json::RecordSpec spec = json::record<C>(
        "EncryptedVaultContainer", {
                                       required<&C::account_id>("account_id"),
                                       required<&C::muk_salt>("muk_salt"),
                                       required<&C::wrapped_account_key>("wrapped_account_key"),
                                       required<&C::wrap_nonce>("wrap_nonce"),
                                       required<&C::nonce>("nonce"),
                                       required<&C::kdf_params>("kdf_params"),
                                       required<&C::ciphertext>("ciphertext"),
                                       defaulted<&C::server_revision>("server_revision"),
                                   });
    return spec;
}

// Writes the container as indented JSON by hand. Names and order follow the
// EncryptedVaultContainer spec above, so a field added to that spec must be added here too.
std::string container_file_text(const EncryptedVaultContainer& c) {
    // One allocation: the ciphertext is megabytes long, and growing by doubling would copy it.
    std::string out;
    // The extra 512 bytes cover the keys, punctuation, indentation and the four numbers. If
    // escaping makes a value longer than that allows, the string simply grows, at the cost of
    // another copy.
    out.reserve(c.account_id.size() + c.muk_salt.size() + c.wrapped_account_key.size() + c.wrap_nonce.size() +
                c.nonce.size() + c.ciphertext.size() + 512);
    out += "{";
    // Starts a new line, writes the key as it is and the value through write_string, which
    // supplies the quotes. Keys must therefore be plain literals that need no escaping.
    auto text_member = [&](std::string_view key, const std::string& value, bool last = false) {
        out += "\n  \"";
        out += key;
        out += "\": ";
        json::write_string(out, value);
        if (!last) out.push_back(',');
    };
    text_member("account_id", c.account_id);
    text_member("muk_salt", c.muk_salt);
    text_member("wrapped_account_key", c.wrapped_account_key);
    text_member("wrap_nonce", c.wrap_nonce);
    text_member("nonce", c.nonce);
    out += "\n  \"kdf_params\": {";
    out += "\n    \"m_cost\": " + std::to_string(c.kdf_params.m_cost) + ",";
    out += "\n    \"t_cost\": " + std::to_string(c.kdf_params.t_cost) + ",";
    // Last member of the nested object, so no comma follows it; the comma after the closing brace
    // belongs to the outer object.
    out += "\n    \"p_cost\": " + std::to_string(c.kdf_params.p_cost);
    out += "\n  },";
    text_member("ciphertext", c.ciphertext);
    out += "\n  \"server_revision\": " + std::to_string(c.server_revision);
    out += "\n}";
    return out;
}

// ---- Normalization and constructors -----------------------------------------------------

Vault Vault::normalized() const& {
    // Copies first and then runs the rvalue overload on the copy, so the rules live in one place
    // and the original stays unchanged.
    return Vault(*this).normalized();
}

// Ensures that a personal vault exists, that entries, passkeys and attachments name a vault, that
// deleted records hold no secret material of the kinds cleared below, and that the key pins are in
// merged form. Running it twice changes nothing more in the first three. is_normalized() tests the
// same rules, so the two must be changed together.
Vault Vault::normalized() && {
    Vault v = std::move(*this);
    if (v.vaults.empty()) {
        v.vaults.push_back(VaultInfo::personal());
    } else {
        bool has_personal = false;
        for (const auto& info : v.vaults) {
            if (info.id == kPersonalVaultId) {
                has_personal = true;
                break;
            }
        }
        // Goes to the front, ahead of vaults already listed. A personal vault found further down
        // is left where it is.
        if (!has_personal) v.vaults.insert(v.vaults.begin(), VaultInfo::personal());
    }
    for (auto& env : v.environments) {
        if (env.deleted_at) env.variables.clear();  // values wipe themselves
    }
    for (auto& entry : v.entries) {
        if (vault_id_missing(entry.vault_id)) entry.vault_id = std::string(kPersonalVaultId);
    }
    for (auto& passkey : v.stored_passkeys) {
        if (vault_id_missing(passkey.vault_id)) passkey.vault_id = std::string(kPersonalVaultId);
        // The deleted record itself stays in the list, since a merge needs it to carry the
        // deletion to other replicas; only its key goes.
        if (passkey.deleted_at) passkey.private_key_material.reset();
    }
    for (auto& attachment : v.attachment_refs) {
        if (vault_id_missing(attachment.vault_id)) attachment.vault_id = std::string(kPersonalVaultId);
        if (attachment.deleted_at) attachment.encryption_key_material.reset();
    }
    // Merging with an empty list combines nothing new, but passes the pins through the same rules
    // that a real merge applies.
    v.recipient_key_pins = merge_recipient_key_pins(std::move(v.recipient_key_pins), {});
    return v;
}

// Answers without changing or copying the whole vault. An empty vault list fails at once, because
// none_of is true for an empty range. The cheap scans come first and the pin merge, which builds a
// new list, comes last.
bool Vault::is_normalized() const {
    if (std::ranges::none_of(vaults, [](const VaultInfo& info) { return info.id == kPersonalVaultId; }))
        return false;
    if (std::ranges::any_of(environments,
                            [](const Environment& env) { return env.deleted_at && !env.variables.empty(); }))
        return false;
    if (std::ranges::any_of(entries, [](const VaultEntry& e) { return vault_id_missing(e.vault_id); }))
        return false;
    if (std::ranges::any_of(stored_passkeys, [](const StoredPasskey& p) {
            return vault_id_missing(p.vault_id) || (p.deleted_at && p.private_key_material);
        }))
        return false;
    if (std::ranges::any_of(attachment_refs, [](const AttachmentRef& a) {
            return vault_id_missing(a.vault_id) || (a.deleted_at && a.encryption_key_material);
        }))
        return false;
    return merge_recipient_key_pins(recipient_key_pins, {}) == recipient_key_pins;
}

// Returns references into entries, in their stored order. They dangle once the vault is destroyed
// or entries is resized or reassigned, so use them before changing the vault.
std::vector<std::reference_wrapper<const VaultEntry>> Vault::active_entries() const {
    std::vector<std::reference_wrapper<const VaultEntry>> out;
    for (const auto& e : entries)
        if (!e.deleted_at) out.emplace_back(e);
    return out;
}

Vault new_cloud_account_vault() {
    Vault v;
    v.vaults.push_back(VaultInfo::personal());
    // The move selects the rvalue overload, which avoids a copy.
    return std::move(v).normalized();
}

// ---- Merge rank and stamping ----------------------------------------------------------------

namespace {

// The constexpr branch keeps r.deleted_at from being compiled for SecurityFinding. A finding
// therefore never ranks as deleted.
template <class T>
bool is_deleted(const T& r) {
    if constexpr (std::is_same_v<T, SecurityFinding>) {
        return false;
    } else {
        return r.deleted_at.has_value();
    }
}

// Fills one of two shapes. A stamped record is ranked by counter and replica id, and its content
// is left out, so two different contents under one stamp have equal ranks. An unstamped record is
// ranked by whole seconds and then by its JSON text, which separates edits made within the same
// second.
template <class T>
MergeRank rank_of(const T& r) {
    MergeRank rank;
    rank.deleted = is_deleted(r);
    if (r.version.is_stamped()) {
        rank.stamped = 1;
        rank.counter = r.version.counter;
        rank.replica_id = r.version.replica_id;
        return rank;
    }
    rank.seconds = r.updated_at.secs;
    rank.json.reserve(128);
    json::append_text(rank.json, r);
    return rank;
}

// Gives a new date and version to records that changed since `previous`. A record with a later
// date than its earlier self is stamped and one with an older date is not; on equal dates the
// ranks decide. Records that exist only in `previous` are ignored, so a deletion has to be a
// record with deleted_at set, not a missing one.
template <class T>
void stamp_records(std::vector<T>& records, const std::vector<T>* previous, std::string_view replica_id) {
    // The keys are views into the ids of `previous`, so that list must not change while the map is
    // in use.
    std::unordered_map<std::string_view, const T*> by_id;
    if (previous != nullptr) {
        by_id.reserve(previous->size());
        for (const T& p : *previous) by_id[p.id] = &p;  // the last record with an id wins
    }
    for (T& r : records) {
        bool stamp;
        auto it = by_id.find(r.id);
        if (it != by_id.end()) {
            const T& p = *it->second;
            if (r.updated_at > p.updated_at)
                stamp = true;
            else if (r.updated_at < p.updated_at)
                stamp = false;
            else
                stamp = rank_of(r) != rank_of(p);
        } else {
            // No earlier self is known. A record without a stamp is new here and gets one; a
            // stamped record came from elsewhere and keeps its own, so its origin isn't
            // overwritten.
            stamp = !r.version.is_stamped();
        }
        if (stamp) {
            // One clock reading serves both the date and the stamp, so they can't differ.
            UtcInstant now = time::now();
            r.updated_at = now;
            r.version.bump(replica_id, now);
        }
    }
}

// Names the types whose equality can hold although their JSON texts differ. A new record type that
// keeps unknown keys must be added here, or the shortcuts below would treat unequal texts as
// equal.
template <class T>
constexpr bool kHasExtra = std::is_same_v<T, StoredPasskey> || std::is_same_v<T, AttachmentRef>;

// Gives `r` the time and stamp of `p` when the two hold the same content apart from them; true
// then, and `r` is left as it was otherwise.
template <class T>
bool adopt_when_same_content(T& r, const T& p) {
    // The date and version take part in ==, so they are first made equal to those of `p`; after
    // that the comparison speaks only about content. The saved values are put back if it fails.
    UtcInstant updated_at = r.updated_at;
    CausalStamp version = std::move(r.version);
    r.updated_at = p.updated_at;
    r.version = p.version;
    if (r == p) {
        if constexpr (kHasExtra<T>) r = p;  // kept unknown keys compare loosely: keep the committed bytes
        return true;
    }
    r.updated_at = updated_at;
    r.version = std::move(version);
    return false;
}

// Fits records edited in memory onto the state committed meanwhile. Say the committed record has
// date 100 and counter 4. An edit with date 120 and counter 3 is kept and its counter raised to 4;
// with date 90 and another stamp it gives way to the committed record; with date 90 but the same
// stamp it is kept and dated after 100. Ids missing from `committed` are left alone, and committed
// records missing from `records` are not added.
template <class T>
void rebase_records(std::vector<T>& records, const std::vector<T>& committed) {
    if (committed.empty()) return;
    std::unordered_map<std::string_view, const T*> by_id;
    by_id.reserve(committed.size());
    for (const T& p : committed) by_id[p.id] = &p;  // the last record with an id wins
    for (T& r : records) {
        auto it = by_id.find(r.id);
        if (it == by_id.end()) continue;
        const T& p = *it->second;
        if (adopt_when_same_content(r, p)) continue;
        // An equal stamp shows that the edit began from the committed record, so an earlier date
        // means a clock that ran behind, not a stale copy. Two unstamped versions can be equal
        // without sharing an origin, hence the check on is_stamped().
        const bool from_committed = p.version.is_stamped() && r.version == p.version;
        if (!from_committed && r.updated_at < p.updated_at) {
            r = p;  // a copy older than the committed record
            continue;
        }
        // A change of the committed record: dated and counted after it, so that it is stamped
        // and its stamp ranks above the one it replaces.
        r.version.counter = std::max(r.version.counter, p.version.counter);
        if (r.updated_at <= p.updated_at) r.updated_at = local_edit_time(p.updated_at, time::now());
    }
}

// True when `incoming` should replace `held`: the greater rank, then the greater compact text.
template <class T>
bool incoming_wins(const T& incoming, const T& held) {
    // For stamped records a tie means the same counter and replica, and the text then decides.
    // Since that choice doesn't depend on which side is held, both replicas settle on the same
    // content.
    MergeRank ri = rank_of(incoming);
    MergeRank rh = rank_of(held);
    if (ri != rh) return ri > rh;
    // Equal records write equal text; kept unknown keys compare loosely, so only
    // records without them may skip the text comparison.
    if constexpr (!kHasExtra<T>) {
        if (incoming == held) return false;
    }
    return json::to_text(incoming) > json::to_text(held);
}

// Keeps one record per id, at the place where the id first appeared. Merging [x, y] with [y, z]
// gives x, y, z, where y is the winner of its two copies. Duplicates inside a single list are
// reduced in the same way.
template <class T>
std::vector<T> merge_collection(std::vector<T>&& a, std::vector<T>&& b) {
    std::vector<T> out;
    out.reserve(a.size() + b.size());
    std::unordered_map<std::string, std::size_t> index;
    index.reserve(a.size() + b.size());
    auto feed = [&](std::vector<T>& list) {
        for (T& r : list) {
            // The map owns a copy of the id, because the record is moved away just below. It
            // stores the position the record is about to take, which stays right when a later
            // winner replaces it.
            auto [it, inserted] = index.try_emplace(r.id, out.size());
            if (inserted) {
                out.push_back(std::move(r));
            } else if (incoming_wins(r, out[it->second])) {
                out[it->second] = std::move(r);
            }
        }
    };
    feed(a);
    feed(b);
    return out;
}

// Collects the keys of both sides by public key, picks one as the main pair and keeps the rest as
// alternates, so no distinct public key is dropped. With main keys A and B and neither derived
// from the account key, A becomes main and B an alternate; if only B is derived, B becomes main.
// No keys on either side gives no pair.
std::optional<UserKeyPair> merge_key_pairs(const std::optional<UserKeyPair>& a,
                                           const std::optional<UserKeyPair>& b) {
    // An ordered map makes the choice of the main key and the order of alternates depend on the
    // public keys, not on which side came first.
    std::map<std::string, RetiredShareKey> keys;
    for (const auto* pair : {&a, &b}) {
        if (!*pair) continue;
        for (const auto& alt : (*pair)->alternate_keys) keys[alt.public_key] = alt;
        // Written after the alternates, so a pair's main entry replaces an alternate with the same
        // public key. For a key held by both sides, the entry from `b` stays.
        keys[(*pair)->public_key] =
            RetiredShareKey{(*pair)->public_key, (*pair)->private_key, (*pair)->derived_from_account_key};
    }
    if (keys.empty()) return std::nullopt;
    auto primary = keys.begin();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (it->second.derived_from_account_key) {
            primary = it;
            break;
        }
    }
    UserKeyPair merged;
    merged.public_key = primary->second.public_key;
    merged.private_key = primary->second.private_key;
    merged.derived_from_account_key = primary->second.derived_from_account_key;
    // The fields were copied out above, so erasing here only keeps the main key from being listed
    // as its own alternate.
    keys.erase(primary);
    for (auto& [pub, key] : keys) merged.alternate_keys.push_back(std::move(key));
    return merged;
}

}  // namespace

// The overloads give callers access to rank_of for each record type, while the template itself
// stays private to this namespace.
MergeRank merge_rank(const VaultEntry& r) {
    return rank_of(r);
}
MergeRank merge_rank(const VaultInfo& r) {
    return rank_of(r);
}
MergeRank merge_rank(const StoredPasskey& r) {
    return rank_of(r);
}
MergeRank merge_rank(const AttachmentRef& r) {
    return rank_of(r);
}
MergeRank merge_rank(const Environment& r) {
    return rank_of(r);
}
MergeRank merge_rank(const SecurityFinding& r) {
    return rank_of(r);
}

// `previous` may be null, in which case only records that have no stamp yet get one.
void stamp_mutated_records(std::vector<VaultEntry>& records, const std::vector<VaultEntry>* previous,
                           std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}
void stamp_mutated_records(std::vector<VaultInfo>& records, const std::vector<VaultInfo>* previous,
                           std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}
void stamp_mutated_records(std::vector<StoredPasskey>& records, const std::vector<StoredPasskey>* previous,
                           std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}
void stamp_mutated_records(std::vector<AttachmentRef>& records, const std::vector<AttachmentRef>* previous,
                           std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}
void stamp_mutated_records(std::vector<Environment>& records, const std::vector<Environment>* previous,
                           std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}
void stamp_mutated_records(std::vector<SecurityFinding>& records,
                           const std::vector<SecurityFinding>* previous, std::string_view replica_id) {
    stamp_records(records, previous, replica_id);
}

// Compares each collection with its counterpart in `previous`. Call rebase_on_committed first when
// another state was committed in between: an edited record that kept its stamp and date would look
// unchanged here.
void Vault::stamp_local_mutations(std::string_view replica_id, const Vault* previous) {
    auto prev = [&](auto member) -> const auto* {
        using List = std::remove_cvref_t<decltype(this->*member)>;
        // A null and an empty list lead to the same result in stamp_records, so both are passed as
        // null.
        if (previous == nullptr || (previous->*member).empty()) return static_cast<const List*>(nullptr);
        return &(previous->*member);
    };
    stamp_mutated_records(environments, prev(&Vault::environments), replica_id);
    stamp_mutated_records(vaults, prev(&Vault::vaults), replica_id);
    stamp_mutated_records(entries, prev(&Vault::entries), replica_id);
    stamp_mutated_records(stored_passkeys, prev(&Vault::stored_passkeys), replica_id);
    stamp_mutated_records(attachment_refs, prev(&Vault::attachment_refs), replica_id);
    stamp_mutated_records(security_findings, prev(&Vault::security_findings), replica_id);
}

// Handles the collections that stamp_local_mutations covers. The key pins and the sharing key pair
// carry no stamps and are left as they are.
void Vault::rebase_on_committed(const Vault& committed) {
    rebase_records(environments, committed.environments);
    rebase_records(vaults, committed.vaults);
    rebase_records(entries, committed.entries);
    rebase_records(stored_passkeys, committed.stored_passkeys);
    rebase_records(attachment_refs, committed.attachment_refs);
    rebase_records(security_findings, committed.security_findings);
}

// Takes both vaults by value and moves their records out. Normalizing first matters for unstamped
// records, whose JSON text is part of the rank: one side lacking a vault_id would otherwise look
// like a different record.
Vault merge_vaults(Vault local, Vault remote) {
    Vault a = std::move(local).normalized();
    Vault b = std::move(remote).normalized();
    Vault merged;
    merged.environments = merge_collection(std::move(a.environments), std::move(b.environments));
    merged.vaults = merge_collection(std::move(a.vaults), std::move(b.vaults));
    merged.entries = merge_collection(std::move(a.entries), std::move(b.entries));
    merged.stored_passkeys = merge_collection(std::move(a.stored_passkeys), std::move(b.stored_passkeys));
    merged.attachment_refs = merge_collection(std::move(a.attachment_refs), std::move(b.attachment_refs));
    merged.recipient_key_pins =
        merge_recipient_key_pins(std::move(a.recipient_key_pins), std::move(b.recipient_key_pins));
    merged.security_findings =
        merge_collection(std::move(a.security_findings), std::move(b.security_findings));
    // Reading `a` and `b` is still valid here, because only their other members were moved from.
    merged.sharing_keypair = merge_key_pairs(a.sharing_keypair, b.sharing_keypair);
    return std::move(merged).normalized();
}

}  // namespace kelvo_core::models
