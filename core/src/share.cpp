// Sharing between users and by link. The payload writers put the entry's secrets straight into
// wiped buffers; every share and link key is drawn fresh and wiped when released.

#include "kelvo_core/share.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/pin_merge.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_core::share {

namespace {

using models::RecipientKeyPin;
using models::Vault;
using models::VaultEntry;

// ---- Compact JSON into a wiped buffer ------------------------------------------------------------

class PayloadWriter {
   public:
    // Opens the object; `key` then writes "," (after the first member), the key and ":".
    PayloadWriter() { out_.append("{"); }

    void key(std::string_view k) {
        if (!first_) out_.append(",");
        first_ = false;
        text(k);
        out_.append(":");
    }
    void text(std::string_view s) {
        std::string scratch;
        scratch.reserve(s.size() * 6 + 2);
        json::write_string(scratch, s);
        out_.append(scratch);
        secret::wipe(scratch.data(), scratch.size());
    }
    void text_or_null(const std::optional<std::string>& s) {
        if (s) {
            text(*s);
        } else {
            out_.append("null");
        }
    }
    void flag(bool b) { out_.append(b ? "true" : "false"); }
    void time(const time::UtcInstant& t) { out_.append("\"" + time::format_rfc3339(t) + "\""); }
    void time_or_null(const std::optional<time::UtcInstant>& t) {
        if (t) {
            time(*t);
        } else {
            out_.append("null");
        }
    }
    void raw(std::string_view s) { out_.append(s); }

    // A nested object: a writer of its own, closed and spliced in.
    void object(PayloadWriter&& nested) {
        const secret::SecretString closed = std::move(nested).finish();
        out_.append(closed.view());
    }
    // The value when `shown` and present, else null.
    void text_if(bool shown, const std::optional<std::string>& s) {
        if (shown && s) {
            text(*s);
        } else {
            out_.append("null");
        }
    }

    secret::SecretString finish() && {
        out_.append("}");
        return std::move(out_);
    }

   private:
    secret::SecretString out_;
    bool first_ = true;
};

void write_identity(PayloadWriter& w, const std::optional<models::IdentityFields>& identity) {
    if (!identity) {
        w.raw("null");
        return;
    }
    PayloadWriter id;
    id.key("address");
    id.text_or_null(identity->address);
    id.key("document_id");
    id.text_or_null(identity->document_id);
    id.key("email");
    id.text_or_null(identity->email);
    id.key("full_name");
    id.text_or_null(identity->full_name);
    id.key("phone");
    id.text_or_null(identity->phone);
    w.object(std::move(id));
}

// Standard Base64, then the URL-safe alphabet: the same 32 bytes may reach us in either.
std::optional<std::vector<std::uint8_t>> decode_key_text(std::string_view text) {
    if (auto url = crypto::base64_url_decode(text)) return std::move(*url);
    if (auto standard = crypto::base64_decode(text)) return std::move(*standard);
    return std::nullopt;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// The encrypted payload text: Base64 nonce, ":", Base64 ciphertext and tag.
std::expected<std::string, std::string> seal_payload(const secret::SecretString& payload,
                                                     std::span<const std::uint8_t> key) {
    auto sealed = crypto::encrypt_share_payload(payload.bytes().span(), key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    return sealed->nonce + ":" + sealed->ciphertext;
}

secret::SecretBytes fresh_key() {
    secret::SecretBytes key(crypto::kKeyLen);
    crypto::random_bytes(key.span());
    return key;
}

// The one member of a payload that the entry reader does not take.
struct PayloadPermissions {
    models::SharePermissions permissions;
};
const json::RecordSpec& json_spec(const PayloadPermissions*) {
    static const json::RecordSpec spec = json::record<PayloadPermissions>(
        "SharePayload", {json::required<&PayloadPermissions::permissions>("permissions")}, false);
    return spec;
}

}  // namespace

// ---- Own key pair ---------------------------------------------------------------------------

std::expected<std::string, std::string> ensure_keypair(Vault& vault,
                                                       std::span<const std::uint8_t> account_key) {
    if (vault.sharing_keypair) return vault.sharing_keypair->public_key;
    crypto::ShareKeypair derived = crypto::derive_share_keypair(account_key);
    models::UserKeyPair pair;
    pair.public_key = derived.public_key;
    pair.private_key = std::string(derived.private_key.view());
    pair.derived_from_account_key = true;
    vault.sharing_keypair = std::move(pair);
    return std::move(derived.public_key);
}

// ---- Recipient keys ---------------------------------------------------------------------------

std::expected<std::string, std::string> fingerprint_public_key(std::string_view public_key) {
    auto bytes = decode_key_text(public_key);
    if (!bytes) return std::unexpected(std::string(kInvalidKeyEncoding));
    if (bytes->size() != 32) return std::unexpected(std::string(kInvalidKeyLength));
    return "SHA256:" + hex_lower(crypto::sha256(*bytes));
}

std::string normalize_recipient_email(std::string_view email) {
    return text::normalize_email(email);
}

std::expected<RecipientKeyVerification, std::string> verify_recipient_key(const Vault& vault,
                                                                          std::int64_t user_id,
                                                                          std::string_view email,
                                                                          std::string_view public_key) {
    auto fingerprint = fingerprint_public_key(public_key);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    const std::string normalized = normalize_recipient_email(email);

    // A stored pin whose fingerprint no longer matches its own key is never trusted.
    for (const RecipientKeyPin& pin : vault.recipient_key_pins) {
        if (pin.user_id == user_id && pin.public_key == public_key && pin.fingerprint != *fingerprint) {
            return RecipientKeyVerification{false, std::move(*fingerprint), true};
        }
    }
    const std::vector<RecipientKeyPin> merged =
        models::merge_recipient_key_pins(vault.recipient_key_pins, {});
    bool retired = false;
    for (const RecipientKeyPin& pin : merged) {
        if (pin.user_id != user_id || normalize_recipient_email(pin.email) != normalized ||
            pin.public_key != public_key) {
            continue;
        }
        if (pin.fingerprint == *fingerprint && pin.active) return RecipientKeyVerification{true, {}, false};
        retired = true;
    }
    return RecipientKeyVerification{false, std::move(*fingerprint), retired};
}

std::expected<std::string, std::string> pin_recipient_key(Vault& vault, std::int64_t user_id,
                                                          std::string_view email,
                                                          std::string_view public_key) {
    auto fingerprint = fingerprint_public_key(public_key);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    const std::string normalized = normalize_recipient_email(email);

    std::optional<std::uint64_t> stored_max;
    for (const RecipientKeyPin& pin : vault.recipient_key_pins) {
        if (pin.user_id == user_id) stored_max = std::max(stored_max.value_or(0), pin.trust_revision);
    }
    std::vector<RecipientKeyPin> work = models::merge_recipient_key_pins(vault.recipient_key_pins, {});
    std::uint64_t merged_max = 0;
    for (const RecipientKeyPin& pin : work) {
        if (pin.user_id == user_id) merged_max = std::max(merged_max, pin.trust_revision);
    }
    const std::uint64_t current = std::max(stored_max.value_or(0), merged_max);
    if (current == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(std::string(kTrustRevisionExhausted));
    }
    const std::uint64_t revision = current + 1;

    std::vector<models::RecipientTrustDecision> decisions;
    for (const RecipientKeyPin& pin : work) {
        if (pin.user_id == user_id) {
            decisions = pin.trust_decisions;
            break;
        }
    }
    models::RecipientTrustDecision decision;
    decision.decision_id = ids::new_uuid_v4();
    decision.user_id = user_id;
    for (const auto& d : decisions) decision.observed_decisions.push_back(d.decision_id);
    decision.email = normalized;
    decision.public_key = std::string(public_key);
    decision.fingerprint = *fingerprint;
    decision.trust_revision = revision;
    decision.blocked = false;
    decisions.push_back(std::move(decision));

    RecipientKeyPin* target = nullptr;
    for (RecipientKeyPin& pin : work) {
        if (pin.user_id != user_id) continue;
        pin.active = false;
        pin.conflicted = false;
        pin.trust_revision = revision;
        pin.trust_decisions = decisions;
        if (target == nullptr && pin.public_key == public_key) target = &pin;
    }
    if (target != nullptr) {
        target->email = normalized;
        target->fingerprint = *fingerprint;
        target->active = true;
    } else {
        RecipientKeyPin pin;
        pin.user_id = user_id;
        pin.email = normalized;
        pin.public_key = std::string(public_key);
        pin.fingerprint = *fingerprint;
        pin.active = true;
        pin.trust_revision = revision;
        pin.conflicted = false;
        pin.trust_decisions = std::move(decisions);
        work.push_back(std::move(pin));
    }
    vault.recipient_key_pins = models::merge_recipient_key_pins(std::move(work), {});
    return std::move(*fingerprint);
}

// ---- Shares to a user ---------------------------------------------------------------------------

secret::SecretString share_payload(const VaultEntry& entry, const models::SharePermissions& permissions) {
    PayloadWriter w;
    w.key("category");
    w.text(entry.category);
    w.key("deleted_at");
    w.time_or_null(entry.deleted_at);
    w.key("favorite");
    w.flag(entry.favorite);
    w.key("id");
    w.text(entry.id);
    w.key("identity");
    write_identity(w, entry.identity);
    w.key("name");
    w.text(entry.name);
    w.key("notes");
    w.text_or_null(entry.notes);
    w.key("password");
    w.text_if(permissions.show_password, entry.password);
    w.key("permissions");
    PayloadWriter p;
    p.key("can_edit");
    p.flag(permissions.can_edit);
    p.key("can_reshare");
    p.flag(permissions.can_reshare);
    p.key("can_view");
    p.flag(permissions.can_view);
    p.key("show_password");
    p.flag(permissions.show_password);
    w.object(std::move(p));
    w.key("secret_key");
    w.text_or_null(entry.secret_key);
    w.key("totp_secret");
    w.text_or_null(entry.totp_secret);
    w.key("updated_at");
    w.time(entry.updated_at);
    w.key("url");
    w.text_or_null(entry.url);
    w.key("username");
    w.text_or_null(entry.username);
    w.key("vault_id");
    w.text_or_null(entry.vault_id);
    return std::move(w).finish();
}

std::expected<PreparedShare, std::string> prepare_shared_entry(const VaultEntry& entry,
                                                               std::string_view recipient_public_key,
                                                               const models::SharePermissions& permissions) {
    const secret::SecretBytes share_key = fresh_key();
    auto encrypted = seal_payload(share_payload(entry, permissions), share_key.span());
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    auto wrapped = crypto::wrap_share_key(recipient_public_key, share_key.span());
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    return PreparedShare{std::move(*encrypted), std::move(wrapped->ciphertext), std::move(wrapped->nonce),
                         std::move(wrapped->ephemeral_public_key)};
}

// ---- Received shares ----------------------------------------------------------------------------

std::expected<VaultEntry, std::string> inbox_item_to_entry(const models::InboxItem& item,
                                                           std::string_view private_key) {
    auto share_key =
        crypto::unwrap_share_key(private_key, item.ephemeral_pub, item.wrapped_key, item.wrapped_key_nonce);
    if (!share_key) return std::unexpected(std::move(share_key.error()));
    const std::string_view payload = item.encrypted_payload;
    const std::size_t colon = payload.find(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kInvalidPayloadFormat));
    auto plain =
        crypto::decrypt_share_payload(payload.substr(colon + 1), payload.substr(0, colon), share_key->span());
    if (!plain) return std::unexpected(std::move(plain.error()));

    auto entry = json::from_text<VaultEntry>(plain->view());
    if (!entry) {
        // Text that is not JSON at all is a parse failure; JSON of another shape is not an entry.
        const bool is_json = nlohmann::json::accept(plain->view());
        return std::unexpected(std::string(is_json ? kDeserializeInboxEntryPrefix : kParseInboxItemPrefix) +
                               entry.error());
    }
    auto carried = json::from_text<PayloadPermissions>(plain->view());
    if (!carried) return std::unexpected(std::string(kDeserializeInboxEntryPrefix) + carried.error());

    entry->id = std::string(kSharedEntryIdPrefix) + item.id;
    entry->vault_id = "personal";
    entry->updated_at = time::now();
    entry->version = {};
    entry->deleted_at.reset();
    entry->history.clear();
    entry->shared_by = item.sender_email;
    entry->shared_permissions = carried->permissions;
    return std::move(*entry);
}

std::expected<VaultEntry, std::string> inbox_item_to_entry_with_keypair(const models::InboxItem& item,
                                                                        const models::UserKeyPair& keypair) {
    if (auto entry = inbox_item_to_entry(item, keypair.private_key)) return entry;
    for (const models::RetiredShareKey& retired : keypair.alternate_keys) {
        if (auto entry = inbox_item_to_entry(item, retired.private_key)) return entry;
    }
    return std::unexpected(std::string(kNoKeyCanDecrypt));
}

std::expected<bool, std::string> accept_inbox_item(Vault& vault, const models::InboxItem& item) {
    if (!vault.sharing_keypair) return std::unexpected(std::string(kNoSharingKeypair));
    auto entry = inbox_item_to_entry_with_keypair(item, *vault.sharing_keypair);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const bool present =
        std::ranges::any_of(vault.entries, [&](const VaultEntry& e) { return e.id == entry->id; });
    if (present) return false;
    vault.entries.push_back(std::move(*entry));
    return true;
}

// ---- Share links ----------------------------------------------------------------------------------

secret::SecretString share_link_payload(const VaultEntry& entry,
                                        const models::ShareLinkFieldVisibility& visibility) {
    PayloadWriter w;
    w.key("category");
    w.text(entry.category);
    w.key("deleted_at");
    w.time_or_null(entry.deleted_at);
    w.key("favorite");
    w.flag(entry.favorite);
    w.key("id");
    w.text(entry.id);
    w.key("name");
    w.text(entry.name);
    w.key("notes");
    w.text_if(visibility.show_notes, entry.notes);
    w.key("password");
    w.text_if(visibility.show_password, entry.password);
    w.key("updated_at");
    w.time(entry.updated_at);
    w.key("url");
    w.text_if(visibility.show_url, entry.url);
    w.key("username");
    w.text_if(visibility.show_username, entry.username);
    w.key("vault_id");
    w.text_or_null(entry.vault_id);
    return std::move(w).finish();
}

std::expected<PreparedShareLink, std::string> prepare_share_link(
    const VaultEntry& entry, const models::ShareLinkFieldVisibility& visibility) {
    const secret::SecretBytes link_key = fresh_key();
    auto encrypted = seal_payload(share_link_payload(entry, visibility), link_key.span());
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    std::string key_text = crypto::base64_url_encode(link_key.span());
    PreparedShareLink out{std::move(*encrypted), secret::SecretString(key_text)};
    secret::wipe(key_text.data(), key_text.size());
    return out;
}

}  // namespace kelvo_core::share
