#include "kelvo_desktop/session/commit.hpp"

#include <optional>
#include <system_error>
#include <thread>

#include "kelvo_core/pin_merge.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop::vault_session::commit {

namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;

std::string replica_id_for(const state::SessionState& session, const secrets::DeviceSecrets& secrets) {
    if (!session.email) return std::string(kFallbackReplicaId);
    auto id = secrets.load_or_create_device_id(*session.email);
    if (!id || id->empty()) return std::string(kFallbackReplicaId);
    return std::move(*id);
}

std::expected<void, std::string> commit_vault(state::SessionState& session,
                                              const secrets::DeviceSecrets& secrets, models::Vault edited,
                                              CommitOptions options) {
    if (!session.vault_path) return std::unexpected(std::string(kErrVaultLocked));
    const std::filesystem::path path = *session.vault_path;
    if (!session.container) return std::unexpected(std::string(kErrNoContainer));
    // Not copied: the container (megabytes of ciphertext) stays in the session until the end.
    const models::EncryptedVaultContainer& expected = *session.container;
    if (!session.account_key) return std::unexpected(std::string(kErrNoAccountKey));
    const kelvo_core::secret::SecretBytes key = *session.account_key;

    if (session.vault) {
        edited.recipient_key_pins = models::merge_recipient_key_pins(session.vault->recipient_key_pins,
                                                                     std::move(edited.recipient_key_pins));
    }
    const std::string replica_id = replica_id_for(session, secrets);
    // The page sends its whole copy back, with the times and stamps it last saw: records it did
    // not change keep what is committed, and what it changed is stamped above what it replaces.
    if (session.vault) edited.rebase_on_committed(*session.vault);
    edited.stamp_local_mutations(replica_id, session.vault ? &*session.vault : nullptr);
    models::Vault normalized = std::move(edited).normalized();

    // Sealed under the vault's lock while the file is read for the comparison. Flushing the file
    // then mostly waits for the disk: the view's text is written meanwhile (should that fail, the
    // answer writes it itself).
    vault_ui::SharedText view_text;
    std::optional<std::jthread> view_writer;
    const auto seal = [&]() -> std::expected<models::EncryptedVaultContainer, std::string> {
        auto sealed = auth::encrypt_with_existing_params(normalized, expected, key.span());
        if (!sealed || !options.prepare_view_text) return sealed;
        try {
            view_writer.emplace(
                [&view_text, &normalized, hint = vault_ui::text_size_hint(session)]() noexcept {
                    try {
                        view_text = vault_ui::text_of_next(normalized, hint);
                    } catch (...) {
                        view_text = nullptr;
                    }
                });
        } catch (const std::system_error&) {
            view_writer.reset();  // no thread to spare
        }
        return sealed;
    };
    auto sealed = storage::seal_and_save_if_unchanged(
        path, expected, seal, options.sync_intent ? std::optional<bool>(true) : std::nullopt);
    view_writer.reset();
    if (!sealed) return std::unexpected(std::move(sealed.error()));

    session.container = std::move(*sealed);
    session.set_vault(std::move(normalized));
    if (options.mark_pending) {
        session.local_edit_generation = state::saturating_increment(session.local_edit_generation);
        session.sync_pending = true;
    }
    if (options.touch_activity) session.last_activity = state::monotonic_now();
    vault_ui::keep_text(session, std::move(view_text));
    return {};
}

}  // namespace kelvo_desktop::vault_session::commit
