#include "kelvo_desktop/session/vault_ui.hpp"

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

}  // namespace kelvo_desktop::vault_ui
