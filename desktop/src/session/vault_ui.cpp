#include "kelvo_desktop/session/vault_ui.hpp"

#include <string>
#include <utility>

namespace kelvo_desktop::vault_ui {

namespace json = kelvo_core::json;

const json::RecordSpec& json_spec(const EnvironmentRevision*) {
    using R = EnvironmentRevision;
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

UiVault from_vault(kelvo_core::models::Vault vault) {
    UiVault ui{
        .vaults = std::move(vault.vaults),
        .entries = std::move(vault.entries),
        .stored_passkeys = std::move(vault.stored_passkeys),
        .attachment_refs = std::move(vault.attachment_refs),
        .sharing_keypair = std::move(vault.sharing_keypair),
        .recipient_key_pins = std::move(vault.recipient_key_pins),
        .security_findings = std::move(vault.security_findings),
        .environment_revisions = {},
    };
    ui.environment_revisions.reserve(vault.environments.size());
    for (const auto& environment : vault.environments) {
        ui.environment_revisions.push_back({environment.id, environment.updated_at});
    }
    return ui;
}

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

SharedText write_text(const UiVault& vault, std::size_t size_hint) {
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
    const auto& c = s.ui_vault_text;
    if (!c || !c->text || !s.is_unlocked()) return nullptr;
    if (c->vault_generation != s.vault_generation || c->plaintext_generation != s.plaintext_generation ||
        c->auth_generation != s.auth_generation || c->local_edit_generation != s.local_edit_generation) {
        return nullptr;
    }
    return &*c;
}

const state::UiVaultText& make_text(state::SessionState& s) {
    const std::size_t hint = s.ui_vault_text && s.ui_vault_text->text ? s.ui_vault_text->text->size() : 0;
    s.drop_ui_vault_text();
    kelvo_core::models::Vault normalized = s.vault->normalized();
    const bool source_normalized = normalized == *s.vault;
    SharedText text = write_text(from_vault(std::move(normalized)), hint);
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

}  // namespace

SharedText unlocked_text(state::SessionState& session) {
    if (!session.is_unlocked()) return nullptr;
    if (const auto* cached = current_text(session)) return cached->text;
    return make_text(session).text;
}

SharedText answer_text(state::SessionState& session, kelvo_core::models::Vault vault) {
    if (session.is_unlocked() && *session.vault == vault) {
        const auto* cached = current_text(session);
        if (cached == nullptr) cached = &make_text(session);
        if (cached->source_normalized) return cached->text;
    }
    const std::size_t hint =
        session.ui_vault_text && session.ui_vault_text->text ? session.ui_vault_text->text->size() : 0;
    return write_text(from_vault(std::move(vault)), hint);
}

}  // namespace kelvo_desktop::vault_ui
