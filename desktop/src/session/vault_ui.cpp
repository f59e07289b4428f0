/*
 * Turns a vault into the view the pages receive and writes that view as JSON text. The text is
 * cached in the session, stamped with four generation counters, and is handed out again only while
 * all four still match. unlocked_text and answer_text look in the cache first and write a new text
 * when it does not serve, while text_of_next and keep_text split the writing and the caching into
 * two steps. changes_text instead writes only the differences between two vaults. No function here
 * takes a lock, so the caller must keep the session and the vaults from changing during a call.
 */
#include "kelvo_desktop/session/vault_ui.hpp"

#include <string>
#include <utility>

namespace kelvo_desktop::vault_ui {

namespace json = kelvo_core::json;

// The pointer parameter has no name and is never read: its type alone selects this overload.
const json::RecordSpec& json_spec(const EnvironmentRevision*) {
    using R = EnvironmentRevision;
    // Built once, on the first call, and shared by later calls.
    static const json::RecordSpec spec = json::record<R>("EnvironmentRevision",
                                                         {
                                                             json::required<&R::id>("id"),
                                                             json::required<&R::updated_at>("updated_at"),
                                                         },
                                                         false);
    return spec;
}

const json::RecordSpec& json_spec(const UiVault*) {
    using U = UiVault;
    // These eight keys are also written by hand in changes_text, and from_vault and write_lent
    // fill the same fields. A new field has to be added in all of these places, or the whole view
    // and the change text will disagree.
    static const json::RecordSpec spec =
        json::record<U>("UiVault",
                        {
                            json::required<&U::vaults>("vaults"),
                            json::required<&U::entries>("entries"),
                            json::required<&U::stored_passkeys>("stored_passkeys"),
                            json::required<&U::attachment_refs>("attachment_refs"),
                            json::optional<&U::sharing_keypair>("sharing_keypair"),
                            json::required<&U::recipient_key_pins>("recipient_key_pins"),
                            json::required<&U::security_findings>("security_findings"),
                            json::required<&U::environment_revisions>("environment_revisions"),
                        },
                        false);
    return spec;
}

namespace {

// What the pages see of the environments: their ids and times, never their variables.
std::vector<EnvironmentRevision> revisions_of(
    const std::vector<kelvo_core::models::Environment>& environments) {
    std::vector<EnvironmentRevision> revisions;
    revisions.reserve(environments.size());
    for (const auto& environment : environments)
        revisions.push_back({environment.id, environment.updated_at});
    return revisions;
}

}  // namespace

// Takes the vault by value, so a caller that no longer needs it can move it in and no list is
// copied. The environments are the exception: they are read for their ids and times and stay
// behind in the parameter.
UiVault from_vault(kelvo_core::models::Vault vault) {
    return UiVault{
        .vaults = std::move(vault.vaults),
        .entries = std::move(vault.entries),
        .stored_passkeys = std::move(vault.stored_passkeys),
        .attachment_refs = std::move(vault.attachment_refs),
        .sharing_keypair = std::move(vault.sharing_keypair),
        .recipient_key_pins = std::move(vault.recipient_key_pins),
        .security_findings = std::move(vault.security_findings),
        .environment_revisions = revisions_of(vault.environments),
    };
}

// Gives nothing for a locked session. Otherwise the view is built from the normalized form of the
// vault, and the session's own vault is left as it is.
std::optional<UiVault> unlocked_snapshot(const vault_session::state::SessionState& session) {
    if (!session.is_unlocked()) return std::nullopt;
    return from_vault(session.vault->normalized());
}

std::string to_json_text(const UiVault& vault) {
    return json::to_text(vault);
}

nlohmann::json to_json(const UiVault& vault) {
    return json::to_value(vault);
}

namespace {

// A list as its length and the records that differ from the sent list's record at their place.
// False when more than half of them differ.
template <class T>
bool append_list_changes(std::string& out, std::string_view key, const std::vector<T>& now,
                         const std::vector<T>& sent) {
    // Counts the records written so far; it decides both about giving up and about the comma
    // between records.
    std::size_t changed = 0;
    out += '"';
    out += key;
    out += R"(":{"keep":)";
    // The length is that of the new list, so records removed at the end show only here: with 5
    // sent and 3 left unchanged, the result is keep 3 and an empty set.
    out += std::to_string(now.size());
    out += R"(,"set":[)";
    for (std::size_t i = 0; i < now.size(); ++i) {
        // Records are compared by position, not by id. One record inserted at the front therefore
        // makes nearly the whole list differ, and a record beyond the end of the sent list counts
        // as changed.
        if (i < sent.size() && now[i] == sent[i]) continue;
        // Up to 16 changes are accepted whatever the length of the list. With 20 records the 17th
        // change gives up, as 34 is more than 20; with 100 records it takes the 51st.
        if (++changed > 16 && changed * 2 > now.size()) return false;
        if (changed > 1) out += ',';
        out += '[';
        out += std::to_string(i);
        out += ',';
        json::append_text(out, now[i]);
        out += ']';
    }
    // The comma is written without knowing whether another key follows; changes_text replaces the
    // last one.
    out += "]},";
    return true;
}

// For values sent complete each time, without a comparison. It leaves a trailing comma, as
// append_list_changes does.
template <class T>
void append_whole(std::string& out, std::string_view key, const T& value) {
    out += '"';
    out += key;
    out += R"(":{"value":)";
    json::append_text(out, value);
    out += "},";
}

}  // namespace

// Writes what turns the sent vault into the present one, or returns null when one of the lists
// differs too much. Both vaults are read as they are, without normalizing them.
SharedText changes_text(const kelvo_core::models::Vault& now, const kelvo_core::models::Vault& sent) {
    std::string out = R"({"from":"vault","keys":{)";
    // The first list that gives up stops the chain and leaves a half-written list in the text, so
    // from then on the text can only be thrown away.
    const bool small =
        append_list_changes(out, "vaults", now.vaults, sent.vaults) &&
        append_list_changes(out, "entries", now.entries, sent.entries) &&
        append_list_changes(out, "stored_passkeys", now.stored_passkeys, sent.stored_passkeys) &&
        append_list_changes(out, "attachment_refs", now.attachment_refs, sent.attachment_refs);
    if (small) {
        append_whole(out, "sharing_keypair", now.sharing_keypair);
        if (append_list_changes(out, "recipient_key_pins", now.recipient_key_pins, sent.recipient_key_pins) &&
            append_list_changes(out, "security_findings", now.security_findings, sent.security_findings)) {
            append_whole(out, "environment_revisions", revisions_of(now.environments));
            // Overwrites the comma after the last key with the brace that closes "keys"; the next
            // brace closes the outer object.
            out.back() = '}';
            out += '}';
            return kelvo_core::secret::share_and_wipe(out);
        }
    }
    // The abandoned text may already hold vault records, so it is overwritten before its memory is
    // freed.
    kelvo_core::secret::wipe(out.data(), out.size());
    return nullptr;
}

SharedText write_text(const UiVault& vault, std::size_t size_hint) {
    // A hint of 1,000,000 bytes reserves 1,254,096, and a hint of 0 still reserves 4096.
    std::string out;
    // Room for growth, so the writer rarely reallocates (a freed block would keep plaintext).
    out.reserve(size_hint + size_hint / 4 + 4096);
    json::append_text(out, vault);
    return kelvo_core::secret::share_and_wipe(out);
}

namespace {

namespace state = vault_session::state;

// The cached text, when it was made for the session's vault as it stands.
const state::UiVaultText* current_text(const state::SessionState& s) {
    // The returned pointer leads into the session and is valid only until the cached text is
    // replaced or dropped.
    const auto& c = s.ui_vault_text;
    if (!c || !c->text || !s.is_unlocked()) return nullptr;
    // One differing counter is enough to reject the text.
    if (c->vault_generation != s.vault_generation || c->plaintext_generation != s.plaintext_generation ||
        c->auth_generation != s.auth_generation || c->local_edit_generation != s.local_edit_generation) {
        return nullptr;
    }
    return &*c;
}

// The view of a vault already in its canonical shape, written without a copy of it: its lists
// are lent to the view for the write and given back after it, also when the write throws.
SharedText write_lent(kelvo_core::models::Vault& vault, std::size_t size_hint) {
    // Only the revisions are made anew; the other fields start empty. While the text is being
    // written, the vault holds those empty fields, so nothing else may read it.
    UiVault ui{.environment_revisions = revisions_of(vault.environments)};
    const auto swap_lists = [&] {
        std::swap(ui.vaults, vault.vaults);
        std::swap(ui.entries, vault.entries);
        std::swap(ui.stored_passkeys, vault.stored_passkeys);
        std::swap(ui.attachment_refs, vault.attachment_refs);
        std::swap(ui.sharing_keypair, vault.sharing_keypair);
        std::swap(ui.recipient_key_pins, vault.recipient_key_pins);
        std::swap(ui.security_findings, vault.security_findings);
    };
    // The lists are lent before the guard exists. Its destructor runs the same swap a second time,
    // which puts everything back.
    swap_lists();
    struct GiveBack {
        const decltype(swap_lists)& swap_back;
        ~GiveBack() { swap_back(); }
    } give_back{swap_lists};
    // The result is complete before the guard returns the lists, and the view outlives the guard
    // because it was declared first.
    return write_text(ui, size_hint);
}

const state::UiVaultText& cache_text(state::SessionState& s, bool source_normalized, SharedText text) {
    // The stamps are taken from the session now, so the text must have been written from the vault
    // the session holds at this moment.
    s.ui_vault_text = state::UiVaultText{
        .vault_generation = s.vault_generation,
        .plaintext_generation = s.plaintext_generation,
        .auth_generation = s.auth_generation,
        .local_edit_generation = s.local_edit_generation,
        .source_normalized = source_normalized,
        .text = std::move(text),
    };
    return *s.ui_vault_text;
}

// Needs an unlocked session: the vault is used here without a check, and both callers have made
// it.
const state::UiVaultText& make_text(state::SessionState& s) {
    // Read before the drop, since the size of the old text is the better hint.
    const std::size_t hint = text_size_hint(s);
    s.drop_ui_vault_text();
    const bool source_normalized = s.vault->is_normalized();
    SharedText text =
        source_normalized ? write_lent(*s.vault, hint) : write_text(from_vault(s.vault->normalized()), hint);
    return cache_text(s, source_normalized, std::move(text));
}

}  // namespace

std::size_t text_size_hint(const state::SessionState& s) {
    // The last text's size, or else the encrypted document's (Base64, a third larger than the
    // plaintext the view is written from): a text grown step by step would copy itself over and
    // over, and right after an unlock every step is fresh memory.
    if (s.ui_vault_text && s.ui_vault_text->text) return s.ui_vault_text->text->size();
    // Four Base64 characters carry three bytes, so 4,000,000 characters give a hint of 3,000,000.
    // Dividing first keeps the product from overflowing.
    if (s.container) return s.container->ciphertext.size() / 4 * 3;
    return 0;
}

// The vault is not const because its lists may be lent during the write; it has them back on
// return. Nothing is cached here.
SharedText text_of_next(kelvo_core::models::Vault& vault, std::size_t size_hint) {
    if (vault.is_normalized()) return write_lent(vault, size_hint);
    return write_text(from_vault(vault.normalized()), size_hint);
}

void keep_text(state::SessionState& session, SharedText text) {
    // Without a text, an unlocked session or a vault in canonical shape, the call does nothing.
    // The text itself is not compared with the vault, so passing the right one is up to the
    // caller.
    if (!text || !session.is_unlocked() || !session.vault->is_normalized()) return;
    cache_text(session, true, std::move(text));
}

SharedText unlocked_text(state::SessionState& session) {
    if (!session.is_unlocked()) return nullptr;
    if (const auto* cached = current_text(session)) return cached->text;
    return make_text(session).text;
}

// The answer shows the given vault as it stands, without normalizing it. When it equals the
// session's vault, the session's text can serve, and is made first if needed.
SharedText answer_text(state::SessionState& session, kelvo_core::models::Vault vault) {
    if (session.is_unlocked() && *session.vault == vault) {
        const auto* cached = current_text(session);
        if (cached == nullptr) cached = &make_text(session);
        // A text made from a normalized copy could differ from the vault given here, so it is
        // reused only when the source was already canonical.
        if (cached->source_normalized) return cached->text;
    }
    // Only a hint: the present text is likely to be near in size, and 0 merely means a smaller
    // first reservation.
    const std::size_t hint =
        session.ui_vault_text && session.ui_vault_text->text ? session.ui_vault_text->text->size() : 0;
    return write_text(from_vault(std::move(vault)), hint);
}

}  // namespace kelvo_desktop::vault_ui
