/*
 * Holds the JSON shape of the library's data records and the few operations that create, stamp or
 * delete them. Each record type has a json_spec overload, picked by an unused pointer argument,
 * that returns a field table tying JSON names to members and saying whether a field is required,
 * defaulted or optional. Enumerations supply name lists in the same way, and those lists also back
 * to_string. EnvironmentValue has no table: the hand-written codec at the end reads its tagged
 * form straight from a Source, so that secret text goes directly into its buffer and error
 * messages describe a wrong value by type. Constructors take the clock once and leave the version
 * untouched, while deletion goes through mark_edited and drops secret content but keeps the
 * record.
 */
#include "kelvo_core/models.hpp"

#include <algorithm>

#include "kelvo_core/ids.hpp"

namespace kelvo_core::models {

using json::defaulted;
using json::optional;
using json::required;

// The vault that a passkey or attachment falls back to when none is named. The text is matched
// against stored data, so changing it would move records that lack a vault_id.
std::string default_entry_vault_id() {
    return "personal";
}

namespace {
// Same value wrapped in an optional, because the vault_id members are optional strings and the
// field tables take a function whose result fits the member.
std::optional<std::string> default_vault_id() {
    return default_entry_vault_id();
}
// Passed as a template argument to the field tables, for flags whose absence has to mean true.
bool default_true() {
    return true;
}
}  // namespace

// ---- CausalStamp ----------------------------------------------------------------------

void CausalStamp::bump(std::string_view replica, const UtcInstant& now) {
    // The replica becomes the author of the stamp even when the counter can no longer rise.
    replica_id.assign(replica);
    std::int64_t ms = now.unix_millis();
    // A clock set before 1970 gives negative milliseconds, which would turn into a huge unsigned
    // number and push the counter close to its limit, so it counts as 0.
    std::uint64_t t = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    // Taking the larger of the old counter and the clock keeps the counter rising when the clock
    // runs backwards. With counter 5000, a clock of 9000 gives 9001, while a clock of 1000 gives
    // 5001.
    std::uint64_t m = std::max(counter, t);
    // The counter stops at its maximum instead of wrapping to 0, which would make the newest stamp
    // look like the oldest.
    counter = m == UINT64_MAX ? UINT64_MAX : m + 1;
}

// ---- Local edits --------------------------------------------------------------------------

UtcInstant local_edit_time(const UtcInstant& previous, const UtcInstant& now) noexcept {
    // Gives an edit a time at least one millisecond after the previous one, even if the clock
    // stood still or went back. The clock's own time wins when it is later than that. The
    // exception is the upper end of the range, where the step is cut short or no longer possible.
    constexpr std::uint32_t kMilli = 1'000'000;
    constexpr std::uint32_t kSecond = 1'000'000'000;
    // The last nanosecond of 31 December 9999: whole days turned into seconds, plus 86,399 for
    // 23:59:59. It is static, so it is computed on the first call only.
    static const UtcInstant latest{time::days_from_civil(9999, 12, 31) * 86'400 + 86'399, kSecond - 1};
    // Nothing later can be written; such a record cannot have been read from a document anyway.
    if (previous >= latest) return std::max(previous, now);
    // Inside a leap second the nanoseconds run on to two seconds before the next second begins.
    const std::uint32_t second_end = previous.nanos >= kSecond ? 2 * kSecond : kSecond;
    // The earliest acceptable result: the previous time plus one millisecond, with the carry into
    // the next second done by hand.
    UtcInstant after = previous;
    // The comparison is strict, so a sum that lands exactly on the end of the second carries over.
    // Nanoseconds of 999,000,000 become 0 in the next second.
    if (previous.nanos < second_end - kMilli) {
        after.nanos += kMilli;
    } else {
        // For example, 999,500,000 ns plus 1,000,000 less 1,000,000,000 leaves 500,000 ns in the
        // next second. From 1,999,500,000 inside a leap second, second_end is 2,000,000,000 and
        // the result is the same 500,000. The addition comes first, so the unsigned value cannot
        // drop below zero, and it still fits 32 bits.
        after.secs += 1;
        after.nanos = previous.nanos + kMilli - second_end;
    }
    // The cap comes last so that neither a far-off clock nor the added millisecond can pass the
    // limit. As previous is below the limit here, the result is still later than previous.
    return std::min(std::max(now, after), latest);
}

// The pointer serves only to select the overload and is never read, so a null of the right type
// will do. The same holds for the other json_spec and json_enum_names overloads.
const json::RecordSpec& json_spec(const CausalStamp*) {
    // A function-local static is built once, on first use, and its initialisation is thread-safe.
    // The reference returned below therefore stays valid for the rest of the program; the other
    // tables rely on this too.
    static const json::RecordSpec spec =
        json::record<CausalStamp>("CausalStamp", {
                                                     defaulted<&CausalStamp::counter>("counter"),
                                                     defaulted<&CausalStamp::replica_id>("replica_id"),
                                                 });
    return spec;
}

// ---- StoredPasskey ----------------------------------------------------------------------

const json::RecordSpec& json_spec(const StoredPasskey*) {
    using P = StoredPasskey;
    // Unlike the stamp's table, this one is also bound to the record's extra member. The vault_id
    // entry names its own default function, so a passkey without that field lands in the default
    // vault rather than in none.
    static const json::RecordSpec spec = json::record_with_extra<P, &P::extra>(
        "StoredPasskey", {
                             required<&P::id>("id"),
                             defaulted<&P::vault_id, default_vault_id>("vault_id"),
                             required<&P::relying_party_id>("relying_party_id"),
                             required<&P::credential_id>("credential_id"),
                             required<&P::user_handle>("user_handle"),
                             optional<&P::user_name>("user_name"),
                             optional<&P::display_name>("display_name"),
                             optional<&P::private_key_material>("private_key_material"),
                             defaulted<&P::sign_count>("sign_count"),
                             required<&P::created_at>("created_at"),
                             required<&P::updated_at>("updated_at"),
                             defaulted<&P::version>("version"),
                             optional<&P::deleted_at>("deleted_at"),
                         });
    return spec;
}

// ---- AttachmentRef ------------------------------------------------------------------------

AttachmentRef AttachmentRef::new_(std::string entry_id, std::optional<std::string> vault_id,
                                  std::string display_name, std::optional<std::string> content_type,
                                  std::uint64_t ciphertext_size_bytes, std::string storage_key,
                                  std::string encryption_nonce, std::string encryption_key_material) {
    // One reading of the clock serves both timestamps, so a new attachment has created_at exactly
    // equal to updated_at.
    UtcInstant now = time::now();
    AttachmentRef r;
    r.id = ids::new_uuid_v4();
    r.entry_id = std::move(entry_id);
    // Only an absent vault falls back to the default. An empty string that was passed in counts as
    // given and is kept.
    r.vault_id = vault_id ? std::move(vault_id) : default_vault_id();
    r.display_name = std::move(display_name);
    r.content_type = std::move(content_type);
    r.ciphertext_size_bytes = ciphertext_size_bytes;
    r.storage_key = std::move(storage_key);
    r.encryption_nonce = std::move(encryption_nonce);
    r.encryption_key_material = std::move(encryption_key_material);
    r.created_at = now;
    r.updated_at = now;
    return r;
}

void AttachmentRef::mark_deleted_at(const UtcInstant& at) {
    // The deletion time is what mark_edited returns, not the raw argument, so it follows the edit
    // time given to the record.
    deleted_at = mark_edited(*this, at);
    // Drops the key from the record while the id, storage_key and nonce stay, so the deleted
    // attachment can still be identified.
    encryption_key_material.reset();
}

const json::RecordSpec& json_spec(const AttachmentRef*) {
    using A = AttachmentRef;
    // The key material is optional while the nonce is required, which matches mark_deleted_at: a
    // deleted attachment has no key but must still be readable.
    static const json::RecordSpec spec = json::record_with_extra<A, &A::extra>(
        "AttachmentRef", {
                             required<&A::id>("id"),
                             required<&A::entry_id>("entry_id"),
                             defaulted<&A::vault_id, default_vault_id>("vault_id"),
                             required<&A::display_name>("display_name"),
                             optional<&A::content_type>("content_type"),
                             required<&A::ciphertext_size_bytes>("ciphertext_size_bytes"),
                             required<&A::storage_key>("storage_key"),
                             required<&A::encryption_nonce>("encryption_nonce"),
                             optional<&A::encryption_key_material>("encryption_key_material"),
                             required<&A::created_at>("created_at"),
                             required<&A::updated_at>("updated_at"),
                             defaulted<&A::version>("version"),
                             optional<&A::deleted_at>("deleted_at"),
                         });
    return spec;
}

// ---- Environments ---------------------------------------------------------------------------

Environment Environment::new_(std::string name) {
    // A new environment starts without variables. There is no creation time in this record, just
    // updated_at.
    Environment e;
    e.id = ids::new_uuid_v4();
    e.name = std::move(name);
    e.updated_at = time::now();
    return e;
}

void Environment::mark_deleted_at(const UtcInstant& at) {
    // The id and name survive, so what remains is a marker of the deletion without its values.
    variables.clear();  // each value wipes itself when released
    deleted_at = mark_edited(*this, at);
}

const json::RecordSpec& json_spec(const EnvironmentVariable*) {
    using V = EnvironmentVariable;
    // A variable whose document says nothing about masking is read as masked, so a missing flag
    // does not expose the value on display.
    static const json::RecordSpec spec =
        json::record<V>("EnvironmentVariable", {
                                                   required<&V::name>("name"),
                                                   required<&V::value>("value"),
                                                   defaulted<&V::masked, default_true>("masked"),
                                               });
    return spec;
}

const json::RecordSpec& json_spec(const Environment*) {
    using E = Environment;
    // Here deleted_at goes through defaulted, where passkeys and attachments use optional, and no
    // extra member is bound.
    static const json::RecordSpec spec =
        json::record<E>("Environment", {
                                           required<&E::id>("id"),
                                           required<&E::name>("name"),
                                           defaulted<&E::variables>("variables"),
                                           required<&E::updated_at>("updated_at"),
                                           defaulted<&E::version>("version"),
                                           defaulted<&E::deleted_at>("deleted_at"),
                                       });
    return spec;
}

// ---- Security findings ------------------------------------------------------------------------

namespace {
// The position of a name is the numeric value of its enumerator, so the order must match the enum
// declaration. The array size must be kept in step as well: too few names would leave empty
// strings at the end, while too many do not compile. The two lists below follow the same rule.
constexpr std::array<std::string_view, 5> kFindingTypeNames = {
    "WeakPassword", "ReusedPassword", "BreachedPassword", "StalePassword", "MissingTotp"};
constexpr std::array<std::string_view, 4> kSeverityNames = {"Critical", "High", "Medium", "Low"};
constexpr std::array<std::string_view, 3> kSharedItemTypeNames = {"Entry", "VaultKey", "Link"};
}  // namespace

// The span points into an array with static storage, so callers may keep it.
std::span<const std::string_view> json_enum_names(const FindingType*) {
    return kFindingTypeNames;
}
std::span<const std::string_view> json_enum_names(const FindingSeverity*) {
    return kSeverityNames;
}
std::span<const std::string_view> json_enum_names(const SharedItemType*) {
    return kSharedItemTypeNames;
}
// Uses the same list as the JSON form, so renaming an entry changes the stored documents as well
// as the text returned here. The argument must be one of the declared enumerators, as the cast
// value is used directly as an index.
std::string_view to_string(FindingType t) {
    return kFindingTypeNames[static_cast<std::size_t>(t)];
}
std::string_view to_string(FindingSeverity s) {
    return kSeverityNames[static_cast<std::size_t>(s)];
}

const json::RecordSpec& json_spec(const SecurityFinding*) {
    using F = SecurityFinding;
    // All fields but version are required, including dismissed, so a finding with no stated
    // dismissal is rejected instead of being taken as open.
    static const json::RecordSpec spec =
        json::record<F>("SecurityFinding", {
                                               required<&F::id>("id"),
                                               required<&F::entry_id>("entry_id"),
                                               required<&F::finding_type>("finding_type"),
                                               required<&F::severity>("severity"),
                                               required<&F::reason>("reason"),
                                               required<&F::recommended_action>("recommended_action"),
                                               required<&F::created_at>("created_at"),
                                               required<&F::updated_at>("updated_at"),
                                               defaulted<&F::version>("version"),
                                               required<&F::dismissed>("dismissed"),
                                           });
    return spec;
}

// ---- Recipient key pins -----------------------------------------------------------------------

const json::RecordSpec& json_spec(const RecipientTrustDecision*) {
    using D = RecipientTrustDecision;
    // Nothing here has a default: a decision that lacks any part, such as blocked or
    // trust_revision, is not accepted with a guessed value.
    static const json::RecordSpec spec =
        json::record<D>("RecipientTrustDecision", {
                                                      required<&D::decision_id>("decision_id"),
                                                      required<&D::user_id>("user_id"),
                                                      required<&D::observed_decisions>("observed_decisions"),
                                                      required<&D::email>("email"),
                                                      required<&D::public_key>("public_key"),
                                                      required<&D::fingerprint>("fingerprint"),
                                                      required<&D::trust_revision>("trust_revision"),
                                                      required<&D::blocked>("blocked"),
                                                  });
    return spec;
}

const json::RecordSpec& json_spec(const RecipientKeyPin*) {
    using P = RecipientKeyPin;
    // The first four fields identify the key and must be there. The rest have defaults, and active
    // falls back to true, so a pin written without that flag still counts as active.
    static const json::RecordSpec spec =
        json::record<P>("RecipientKeyPin", {
                                               required<&P::user_id>("user_id"),
                                               required<&P::email>("email"),
                                               required<&P::public_key>("public_key"),
                                               required<&P::fingerprint>("fingerprint"),
                                               defaulted<&P::active, default_true>("active"),
                                               defaulted<&P::trust_revision>("trust_revision"),
                                               defaulted<&P::conflicted>("conflicted"),
                                               defaulted<&P::trust_decisions>("trust_decisions"),
                                           });
    return spec;
}

// ---- Sharing key pair ----------------------------------------------------------------------------

const json::RecordSpec& json_spec(const RetiredShareKey*) {
    using K = RetiredShareKey;
    // Both halves of the pair are required, so a retired key cannot be loaded with one half
    // missing.
    static const json::RecordSpec spec = json::record<K>(
        "RetiredShareKey", {
                               required<&K::public_key>("public_key"),
                               required<&K::private_key>("private_key"),
                               defaulted<&K::derived_from_account_key>("derived_from_account_key"),
                           });
    return spec;
}

const json::RecordSpec& json_spec(const UserKeyPair*) {
    using K = UserKeyPair;
    // Has the same three fields as the retired key plus alternate_keys, which may be left out, so
    // a document holding just one pair can still be read.
    static const json::RecordSpec spec = json::record<K>(
        "UserKeyPair", {
                           required<&K::public_key>("public_key"),
                           required<&K::private_key>("private_key"),
                           defaulted<&K::derived_from_account_key>("derived_from_account_key"),
                           defaulted<&K::alternate_keys>("alternate_keys"),
                       });
    return spec;
}

// ---- Share exchange -----------------------------------------------------------------------------------

const json::RecordSpec& json_spec(const SharePermissions*) {
    using S = SharePermissions;
    // Every permission must be stated. With no defaults, a missing flag makes the read fail rather
    // than silently granting or refusing something.
    static const json::RecordSpec spec =
        json::record<S>("SharePermissions", {
                                                required<&S::can_view>("can_view"),
                                                required<&S::can_edit>("can_edit"),
                                                required<&S::can_reshare>("can_reshare"),
                                                required<&S::show_password>("show_password"),
                                            });
    return spec;
}

const json::RecordSpec& json_spec(const InboxItem*) {
    using I = InboxItem;
    // The wrapped key, its nonce and the ephemeral public key are required alongside the payload,
    // while expires_at may be absent for an item without an end date.
    static const json::RecordSpec spec =
        json::record<I>("InboxItem", {
                                         required<&I::id>("id"),
                                         required<&I::sender_email>("sender_email"),
                                         required<&I::encrypted_payload>("encrypted_payload"),
                                         required<&I::wrapped_key>("wrapped_key"),
                                         required<&I::wrapped_key_nonce>("wrapped_key_nonce"),
                                         required<&I::ephemeral_pub>("ephemeral_pub"),
                                         required<&I::permissions>("permissions"),
                                         required<&I::item_type>("item_type"),
                                         required<&I::created_at>("created_at"),
                                         optional<&I::expires_at>("expires_at"),
                                     });
    return spec;
}

const json::RecordSpec& json_spec(const ShareLinkMetadata*) {
    using L = ShareLinkMetadata;
    // Both max_claims and claim_count are required, so the two can be compared without guessing
    // either one.
    static const json::RecordSpec spec =
        json::record<L>("ShareLinkMetadata", {
                                                 required<&L::id>("id"),
                                                 required<&L::created_at>("created_at"),
                                                 optional<&L::expires_at>("expires_at"),
                                                 required<&L::max_claims>("max_claims"),
                                                 required<&L::claim_count>("claim_count"),
                                                 required<&L::revoked>("revoked"),
                                             });
    return spec;
}

// ---- Identity block
// ----------------------------------------------------------------------------------------

const json::RecordSpec& json_spec(const IdentityFields*) {
    using F = IdentityFields;
    // No field is required, so an empty object is a valid identity block and a partly filled one
    // loads as far as it goes.
    static const json::RecordSpec spec =
        json::record<F>("IdentityFields", {
                                              defaulted<&F::full_name>("full_name"),
                                              defaulted<&F::email>("email"),
                                              defaulted<&F::phone>("phone"),
                                              defaulted<&F::document_id>("document_id"),
                                              defaulted<&F::address>("address"),
                                          });
    return spec;
}

}  // namespace kelvo_core::models

// ---- EnvironmentValue
// ----------------------------------------------------------------------------------------

namespace kelvo_core::json {

namespace {
// The accepted tags, also handed to the unknown-variant error as the list of expected names. The
// writers below spell the same tag out themselves, so a change here has to be made there too.
constexpr std::array<std::string_view, 1> kValueKinds = {"literal"};
// Expectation text for the error raised when the array form holds a tag but no value.
constexpr std::string_view kLiteralVariant = "struct variant EnvironmentValue::Literal with 1 element";

// The tag: a string naming the one kind.
Res<void> read_kind(Source& src) {
    // Used by both the object and the array form, once the source is positioned on the tag.
    // Closing the container on failure is left to the caller.
    auto s = src.string("variant identifier");
    if (!s) return std::unexpected(s.error());
    if (*s != kValueKinds[0]) return std::unexpected(src.fix(unknown_variant(*s, kValueKinds)));
    return {};
}
}  // namespace

Res<void> Codec<models::EnvironmentValue>::read(Source& src, models::EnvironmentValue& out) {
    // Accepts two shapes, chosen by the next token: {"kind":"literal","value":"x"} or
    // ["literal","x"]. A failed read may leave out partly filled, for instance when a second
    // "value" key turns up after the first was stored, so callers must not use it after an error.
    auto kind = src.peek();
    if (!kind) return std::unexpected(kind.error());
    out.kind = models::EnvironmentValue::Kind::Literal;
    if (*kind == Kind::Object) {
        if (auto r = src.begin_object("internally tagged enum EnvironmentValue"); !r) return r;
        // Once the object is open, errors inside it go through this helper, which closes the
        // object before reporting. A failed begin_object returns directly, since nothing was
        // opened.
        auto fail = [&](Error e) -> Res<void> {
            src.end_object_after_error();
            return std::unexpected(src.fix(std::move(e)));
        };
        // A repeated tag fails on the spot, but problems with the value are only noted here and
        // judged once the whole object has been read. That way the tag may stand before or after
        // the value.
        bool seen_kind = false;
        std::size_t value_count = 0;
        bool value_ok = false;
        std::string value_found;  // what stood under "value" when it was not a string
        for (;;) {
            auto key = src.next_key();
            if (!key) return fail(key.error());
            // An empty key marks the end of the object.
            if (!*key) break;
            if (**key == "kind") {
                if (seen_kind) return fail(duplicate_field("kind"));
                if (auto r = src.enter_value(); !r) return fail(r.error());
                if (auto r = read_kind(src); !r) return fail(r.error());
                seen_kind = true;
            } else if (**key == "value") {
                if (auto r = src.enter_value(); !r) return fail(r.error());
                // Counted before the type is looked at, so 1 means the value being read now is the
                // first.
                ++value_count;
                // The text goes straight into the secret buffer. Anything else is only
                // described, never copied: a container or a repeated value may hold secret text.
                auto k = src.peek();
                if (!k) return fail(k.error());
                if (value_count == 1 && *k == Kind::String) {
                    auto s = src.string("a string");
                    if (!s) return fail(s.error());
                    out.value.assign(*s);
                    value_ok = true;
                } else if (value_count == 1 && (*k == Kind::Array || *k == Kind::Object)) {
                    // Only the word for the container type is kept, and the contents are skipped
                    // unread.
                    value_found = *k == Kind::Array ? "sequence" : "map";
                    if (auto r = src.skip(); !r) return fail(r.error());
                } else if (value_count == 1 && *k == Kind::Number) {
                    // The number as written: a parsed value would name its nearest
                    // double instead ("integer `18446744073709551616`", not a float).
                    auto n = src.number("a string");
                    if (!n) return fail(n.error());
                    value_found = describe(*n);
                } else if (value_count == 1) {
                    // Strings, containers and numbers are handled above, so what arrives here is a
                    // simple value such as null or a boolean, which can be parsed and described.
                    auto v = src.any();
                    if (!v) return fail(v.error());
                    value_found = describe(*v);
                } else if (auto r = src.skip(); !r) {
                    // A repeated value is skipped whatever its type, so out.value keeps the first
                    // text. The skip is still needed to move the source on to the next key.
                    return fail(r.error());
                }
            } else {
                // Unknown keys are passed over rather than refused, but their values must still be
                // consumed.
                if (auto r = src.enter_value(); !r) return fail(r.error());
                if (auto r = src.skip(); !r) return fail(r.error());
            }
        }
        // The fields are checked in the order they stood: a wrong first value is
        // reported before a repeated one.
        if (!seen_kind) return fail(missing_field("kind"));
        // An empty object never gets this far, because the missing tag is reported first.
        if (value_count == 0) return fail(missing_field("value"));
        // With {"kind":"literal","value":5,"value":"x"} the count is 2 and value_ok is false, so
        // the error is about the number 5 and not about the repetition.
        if (!value_ok) return fail(invalid_type(value_found, "a string"));
        if (value_count > 1) return fail(duplicate_field("value"));
        return src.end_object();
    }
    if (*kind == Kind::Array) {
        if (auto r = src.begin_array("internally tagged enum EnvironmentValue"); !r) return r;
        // The array counterpart of the helper above: it closes the array before the error is
        // returned.
        auto fail = [&](Error e) -> Res<void> {
            src.end_array_after_error();
            return std::unexpected(src.fix(std::move(e)));
        };
        auto more = src.next_element();
        if (!more) return fail(more.error());
        // An empty array is reported as a missing tag, just like an empty object.
        if (!*more) return fail(missing_field("kind"));
        if (auto r = read_kind(src); !r) return fail(r.error());
        more = src.next_element();
        if (!more) return fail(more.error());
        // The length leaves out the tag, so ["literal"] counts as 0 elements where 1 is expected.
        if (!*more) return fail(invalid_length(0, kLiteralVariant));
        // The position fixes the meaning here, so a value of another type can be refused at once,
        // with no need to remember what was found.
        auto s = src.string("a string");
        if (!s) return fail(s.error());
        out.value.assign(*s);
        // Extra elements are read to the end so that the error can give the full count.
        std::size_t surplus = 0;
        for (;;) {
            more = src.next_element();
            if (!more) return fail(more.error());
            if (!*more) break;
            if (auto r = src.skip(); !r) return fail(r.error());
            ++surplus;
        }
        // The 1 stands for the value itself, and the tag is again left out: ["literal","x",1,2]
        // has a surplus of 2 and is reported as length 3.
        if (surplus != 0) return fail(invalid_length(surplus + 1, "1 element in sequence"));
        return src.end_array();
    }
    // Anything that is neither object nor array, including a bare string, is refused.
    return std::unexpected(src.invalid_type("internally tagged enum EnvironmentValue"));
}

void Codec<models::EnvironmentValue>::write(std::string& out, const models::EnvironmentValue& v) {
    // Appends to out without clearing it, so it can be used in the middle of a larger document.
    // The tag is fixed text, as there is a single kind, and v.kind is not consulted. The object
    // form is written even if the value was read from an array.
    out += "{\"kind\":\"literal\",\"value\":";
    // The text goes through write_string, not plain appending, because it may contain quotes or
    // other characters that JSON has to escape.
    write_string(out, v.value.view());
    out.push_back('}');
}

Value Codec<models::EnvironmentValue>::value(const models::EnvironmentValue& v) {
    Value obj = Value::object();
    obj["kind"] = "literal";
    // The tree gets its own std::string copy, separate from the buffer in v, so it does not depend
    // on v staying alive.
    obj["value"] = std::string(v.value.view());
    return obj;
}

}  // namespace kelvo_core::json
