#pragma once
// The vault as the front end sees it: the document's records in their own JSON
// forms, with the environments (and their variable values) reduced to id and
// update time.

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/vault.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::vault_ui {

struct EnvironmentRevision {
    std::string id;
    kelvo_core::time::UtcInstant updated_at;

    bool operator==(const EnvironmentRevision&) const = default;
};
const kelvo_core::json::RecordSpec& json_spec(const EnvironmentRevision*);

struct UiVault {
    std::vector<kelvo_core::models::VaultInfo> vaults;
    std::vector<kelvo_core::models::VaultEntry> entries;
    std::vector<kelvo_core::models::StoredPasskey> stored_passkeys;
    std::vector<kelvo_core::models::AttachmentRef> attachment_refs;
    std::optional<kelvo_core::models::UserKeyPair> sharing_keypair;
    std::vector<kelvo_core::models::RecipientKeyPin> recipient_key_pins;
    std::vector<kelvo_core::models::SecurityFinding> security_findings;
    std::vector<EnvironmentRevision> environment_revisions;

    bool operator==(const UiVault&) const = default;
};
const kelvo_core::json::RecordSpec& json_spec(const UiVault*);

// Moves the seven record lists over; environments become their revisions, in order.
UiVault from_vault(kelvo_core::models::Vault vault);

// Absent while locked; else a normalized copy of the session's vault (the session's stays as it is).
std::optional<UiVault> unlocked_snapshot(const vault_session::state::SessionState& session);

// Compact text with the keys in declaration order, and the JSON value form.
std::string to_json_text(const UiVault& vault);
nlohmann::json to_json(const UiVault& vault);

// ---- The view as answer text -------------------------------------------------------------

// Compact JSON text shared by the answers that carry it; it wipes itself when the last goes.
using SharedText = kelvo_core::secret::SharedSecretString;

// `to_json_text` written once into a buffer that is wiped when released. `size_hint` is the
// expected size (a previous text's), so that the writer does not leave grown-out copies behind.
SharedText write_text(const UiVault& vault, std::size_t size_hint = 0);

// What `unlocked_snapshot` gives, as text: the cached text while the session's vault stays
// the same, else written now and cached. Null while locked. The caller holds the session lock.
SharedText unlocked_text(vault_session::state::SessionState& session);

// The text of `from_vault(vault)` for a vault an operation just returned: the cached text when
// `vault` is the session's vault as it stands (the text is cached for the next answer then),
// else written for this answer alone. The caller holds the session lock.
SharedText answer_text(vault_session::state::SessionState& session, kelvo_core::models::Vault vault);

// The text of `from_vault(vault)` for a vault about to become the session's, written before it
// does (by a commit, while its file is flushed); `vault` is lent, not changed. Then kept by
// `keep_text` as the cached text of the session's vault once it is that vault.
SharedText text_of_next(kelvo_core::models::Vault& vault, std::size_t size_hint);
void keep_text(vault_session::state::SessionState& session, SharedText text);
// What a text of the session's vault is likely to take: the last text's size, else a guess
// from the encrypted document's.
std::size_t text_size_hint(const vault_session::state::SessionState& session);

// `from_vault(now)` written as its changes to `sent`, the document a page sent and still holds:
//   {"from":"vault","keys":{"vaults":{"keep":N,"set":[[index,record],...]},...,
//    "sharing_keypair":{"value":...},...,"environment_revisions":{"value":[...]}}}
// in the answer's key order. A list is `keep` records long: the records listed in `set` at their
// places, every other one the page's own at that place, which reads as the same record. Null
// when most records changed (the whole text is then cheaper).
SharedText changes_text(const kelvo_core::models::Vault& now, const kelvo_core::models::Vault& sent);

}  // namespace kelvo_desktop::vault_ui
