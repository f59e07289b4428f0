/*
 * Changes the master password while keeping the account key: the key is unwrapped with the current
 * password and wrapped again under a key derived from the new one, and the vault is sealed afresh.
 * The work runs on a copy of the session. It goes to the cloud first, if the copy has a token and
 * a server address, then to the local file, and last back into the session. The session lock is
 * not held during key derivation, the network calls or the file write, so the last step checks
 * that the session is still the one copied.
 */
#include "kelvo_desktop/session/password.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/policy.hpp"
#include "kelvo_core/srp_auth.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::vault_session::password {

namespace api = kelvo_core::api;
namespace crypto = kelvo_core::crypto;
namespace models = kelvo_core::models;
namespace storage = kelvo_core::storage;
using kelvo_core::secret::SecretBytes;
using kelvo_core::secret::SecretString;
using Container = models::EncryptedVaultContainer;

namespace {

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::unexpected<std::string> fail(std::string_view prefix, std::string_view detail) {
    std::string out(prefix);
    out += detail;
    return std::unexpected(std::move(out));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The request may have reached the service and taken effect.
bool outcome_unknown(std::string_view error) {
    // Errors are plain strings, so the case is told by a marker text anywhere inside them. An
    // error with neither marker counts as a refusal and is returned without a second try.
    return contains(error, api::kResultUnknown) || contains(error, api::kResponseUnknown);
}

// The cloud vault is the one the change sent: same wrapping of the account key, same sealed vault.
bool carries_change(const Container& cloud, const Container& sent) {
    // The revision is not compared, because the sent container still carries the one from before
    // the change. All four fields have to match, so a cloud vault with the new wrapping but other
    // contents does not count.
    return cloud.nonce == sent.nonce && cloud.ciphertext == sent.ciphertext &&
           cloud.wrapped_account_key == sent.wrapped_account_key && cloud.wrap_nonce == sent.wrap_nonce;
}

AcceptedChange from_reply(api::UpdatePasswordResponse reply) {
    return AcceptedChange{reply.revision, std::move(reply.access_token), std::move(reply.refresh_token)};
}

// The reply with the new token pair is gone. The service keeps the access token the change was
// sent with (and ends every refresh token), so that token carries the session on.
std::expected<AcceptedChange, std::string> confirmed_by_download(const api::ApiClient& client,
                                                                 const Container& cloud) {
    if (!client.token() || client.token()->empty()) return fail(kErrMissingAccessToken);
    // The revision is taken from the downloaded vault, since the reply that would have named it
    // was lost.
    AcceptedChange out{cloud.server_revision, SecretString(client.token()->view()), std::nullopt};
    if (client.refresh_token() && !client.refresh_token()->empty()) {
        out.refresh_token = SecretString(client.refresh_token()->view());
    }
    return out;
}

#ifdef KELVO_TEST_BUILD
std::mutex& scheduler_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Callers hold scheduler_mutex() while they touch the slot.
PushScheduler& scheduler_slot() {
    static PushScheduler scheduler;
    return scheduler;
}
#endif

void schedule_debounced_push(const CommandContext& ctx) {
#ifdef KELVO_TEST_BUILD
    PushScheduler replacement;
    {
        // Copied under the lock but called after its release, so a replacement may itself install
        // another scheduler without a deadlock.
        std::lock_guard lock(scheduler_mutex());
        replacement = scheduler_slot();
    }
    if (replacement) {
        replacement(ctx);
        return;
    }
#endif
    sync::schedule_debounced_push(ctx);
}

bool blank(std::string_view text) {
    return state::trim_unicode_space(text).empty();
}

// What the change works on, copied from the session in one locked step.
struct Capture {
    std::filesystem::path vault_path;
    Container container;
    models::Vault vault;
    std::optional<std::string> access_token;
    std::optional<std::string> server_url;
    std::uint64_t plaintext_generation = 0;
    bool sync_pending = false;
};

// Copies instead of referring to the session, so that slow work can run with it unlocked. A
// missing path and a missing vault both read as locked. The token and server address may be
// absent; that later makes the change local only.
std::expected<Capture, std::string> capture_session(state::SessionMutex& session) {
    auto guard = session.lock();
    if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
    const state::SessionState& s = **guard;
    if (!s.vault_path) return fail(kErrVaultLocked);
    if (!s.container) return fail(kErrNoContainer);
    if (!s.vault) return fail(kErrVaultLocked);
    return Capture{*s.vault_path, *s.container,           *s.vault,      s.access_token,
                   s.server_url,  s.plaintext_generation, s.sync_pending};
}

}  // namespace

#ifdef KELVO_TEST_BUILD
void set_debounced_push_scheduler_for_testing(PushScheduler scheduler) {
    // An empty scheduler brings the real one back, since the slot is used only when it holds
    // something callable.
    std::lock_guard lock(scheduler_mutex());
    scheduler_slot() = std::move(scheduler);
}
#endif

// ---- Cloud step --------------------------------------------------------------------------------

std::expected<AcceptedChange, std::string> commit_password_change_with_revalidation(
    api::ApiClient& client, std::string_view email, std::string_view current_password,
    std::string_view secret_key, api::UpdatePasswordRequest request, const Container& new_container) {
    // Sends the change at most twice. When a result is unclear, the cloud vault is downloaded and
    // compared with what was sent, and only a vault that differs leads to a second send. For
    // example, if the first reply is lost but the download holds the new wrapping, the downloaded
    // revision is returned with the tokens the client already has, and no second update goes out.
    auto proof = client.password_step_up(email, current_password, secret_key);
    if (!proof) return std::unexpected(std::move(proof.error()));
    request.step_up_proof = std::move(proof->step_up_proof);
    auto updated = client.update_password(request);
    if (updated) return from_reply(std::move(*updated));
    if (!outcome_unknown(updated.error())) return std::unexpected(std::move(updated.error()));

    auto cloud = client.download_vault();
    // Without the download it stays open which password the service now accepts. The separate
    // prefix tells the caller so, and the local file has not been touched yet.
    if (!cloud) return fail(kErrStatusUnknownPrefix, cloud.error());
    if (carries_change(*cloud, new_container)) return confirmed_by_download(client, *cloud);

    // The first request did not take effect; its proof may be spent, so prove again.
    proof = client.password_step_up(email, current_password, secret_key);
    if (!proof) return std::unexpected(std::move(proof.error()));
    // Only the proof is replaced. Verifier, wrapping and sealed vault stay the same, so
    // new_container describes what either attempt would leave in the cloud and the check below
    // covers both.
    request.step_up_proof = std::move(proof->step_up_proof);
    updated = client.update_password(request);
    if (updated) return from_reply(std::move(*updated));
    if (!outcome_unknown(updated.error())) return std::unexpected(std::move(updated.error()));

    cloud = client.download_vault();
    if (!cloud) return fail(kErrStatusUnknownAfterRetryPrefix, cloud.error());
    if (carries_change(*cloud, new_container)) return confirmed_by_download(client, *cloud);
    return fail(kErrResultUnknownAfterRetryPrefix, updated.error());
}

// ---- Local file ----------------------------------------------------------------------------------

std::expected<PersistedChange, std::string> persist_password_change_preserving_local_edit(
    const std::filesystem::path& vault_path, const Container& old_container, const Container& new_container,
    std::span<const std::uint8_t> account_key, const models::Vault& vault, bool sync_pending) {
    // The plain case: the file still holds old_container and is replaced in one save. Only a
    // kChangedOnDisk error leads on to the merge below; other errors are returned as they are.
    auto saved =
        storage::save_local_vault_with_sync_intent(vault_path, old_container, new_container, sync_pending);
    if (saved) return PersistedChange{new_container, vault, sync_pending};
    if (!contains(saved.error(), storage::kChangedOnDisk)) return std::unexpected(std::move(saved.error()));

    // A local edit was saved after the session was copied. Its sealed vault is under the same
    // account key, so it only needs the new key wrapping; the edit itself is still to be pushed.
    for (int attempt = 0; attempt < kPersistAttempts; ++attempt) {
        // Each round reads the file anew and hands that reading to the save as the expected
        // content. An edit that lands between the two causes another round instead of being
        // overwritten.
        auto file = storage::load_local_vault(vault_path);
        if (!file) return fail(kErrLocalNeedsRecoveryPrefix, file.error());
        // The new wrapping holds the account key of old_container's account. Put into another
        // account's file, it would leave that vault impossible to open.
        if (file->account_id != old_container.account_id) return fail(kErrOtherAccountAtPath);
        // Decrypting shows that the file really is sealed under the key the new wrapping holds,
        // and yields the vault that goes into the session. If it fails, the file stays as it is.
        auto latest = crypto::decrypt_vault(file->ciphertext, file->nonce, account_key);
        if (!latest) return fail(kErrLatestLocalUnreadable);

        // The nonce and ciphertext stay those of the file, which keeps the edit. Only the fields
        // that lead from the password to the account key are replaced.
        Container merged = *file;
        merged.muk_salt = new_container.muk_salt;
        merged.kdf_params = new_container.kdf_params;
        merged.wrapped_account_key = new_container.wrapped_account_key;
        merged.wrap_nonce = new_container.wrap_nonce;
        // With the file at revision 7 and the accepted change at 8, the result is 8. After a
        // local-only change new_container still has the captured revision, so a file already at 9
        // stays at 9.
        merged.server_revision = std::max(file->server_revision, new_container.server_revision);

        auto again = storage::save_local_vault_with_sync_intent(vault_path, *file, merged, true);
        if (again) return PersistedChange{std::move(merged), std::move(*latest).normalized(), true};
        if (!contains(again.error(), storage::kChangedOnDisk))
            return std::unexpected(std::move(again.error()));
    }
    return fail(kErrLocalKeptChanging);
}

// ---- The operation -------------------------------------------------------------------------------

std::expected<void, std::string> change_master_password(const CommandContext& ctx, std::string_view email,
                                                        std::string_view current_password,
                                                        std::string_view new_password,
                                                        std::optional<std::string_view> secret_key,
                                                        std::string_view server_url) {
    if (auto policy = kelvo_core::policy::validate_master_password(new_password); !policy) {
        return std::unexpected(policy.error().to_string());
    }

    SecretString key_text;
    // A key of nothing but spaces counts as not given. Any other key is used as typed, without
    // trimming here.
    if (secret_key && !blank(*secret_key)) {
        key_text.assign(*secret_key);
    } else {
        auto stored = ctx.secrets->load_secret_key(email);
        // A failed load, no entry and an empty entry all end in the same request for the key. The
        // order of the tests matters, as each one makes the next dereference valid.
        if (!stored || !*stored || (*stored)->empty()) return fail(kErrSecretKeyRequired);
        key_text = std::move(**stored);
    }

    auto captured = capture_session(*ctx.session);
    if (!captured) return std::unexpected(std::move(captured.error()));
    Capture& cap = *captured;

    // Everything up to the cloud request changes nothing yet.
    auto account_key =
        kelvo_core::account::unlock_account_key(email, current_password, key_text.view(), cap.container);
    // The current password and secret key have to open the captured container's account key before
    // the new password is used for anything.
    if (!account_key) return std::unexpected(std::move(account_key.error()));
    // Salt and KDF parameters are reused. The new container starts as a copy of the old one and
    // keeps both fields, so the new key must be derived from exactly these or the new password
    // would not open the vault.
    auto muk_salt = crypto::decode_salt_b64(cap.container.muk_salt, "muk_salt");
    if (!muk_salt) return std::unexpected(std::move(muk_salt.error()));
    auto muk = crypto::derive_muk(email, new_password, key_text.view(), *muk_salt, cap.container.kdf_params);
    if (!muk) return std::unexpected(std::move(muk.error()));
    // Only the wrapping changes, not the account key. Local edits sealed in the meantime therefore
    // stay readable, which the merge in persist_password_change_preserving_local_edit depends on.
    auto wrapped = crypto::wrap_account_key(account_key->span(), muk->span());
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    auto sealed = crypto::encrypt_vault(cap.vault, account_key->span());
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // The salt and the verifier computed from it belong together, so both go into the same
    // request.
    const std::vector<std::uint8_t> srp_salt = kelvo_core::account::generate_srp_salt();
    auto verifier =
        kelvo_core::srp_auth::compute_verifier_versioned(email, new_password, key_text.view(), srp_salt, 2);
    if (!verifier) return std::unexpected(std::move(verifier.error()));

    Container next = cap.container;
    next.wrapped_account_key = std::move(wrapped->ciphertext);
    next.wrap_nonce = std::move(wrapped->nonce);
    next.nonce = std::move(sealed->nonce);
    next.ciphertext = std::move(sealed->ciphertext);

    // Both must be present, otherwise the change stays on this device. A server address that is
    // present but empty still counts, and the server_url argument then takes its place.
    const bool cloud_step = cap.access_token.has_value() && cap.server_url.has_value();
    if (cloud_step) {
        auto client = api::ApiClient::new_(cap.server_url->empty() ? server_url : *cap.server_url);
        client.set_token(*cap.access_token);

        api::UpdatePasswordRequest request;
        request.srp_salt = crypto::base64_encode(srp_salt);
        request.srp_verifier = std::move(*verifier);
        // Must equal the version given to compute_verifier_versioned above.
        request.srp_version = 2;
        request.nonce = next.nonce;
        request.ciphertext = next.ciphertext;
        request.wrapped_account_key = next.wrapped_account_key;
        request.wrap_nonce = next.wrap_nonce;
        // The revision the captured vault was based on; next gets the accepted one only after the
        // reply.
        request.expected_revision = cap.container.server_revision;

        auto accepted = commit_password_change_with_revalidation(client, email, current_password,
                                                                 key_text.view(), std::move(request), next);
        if (!accepted) return std::unexpected(std::move(accepted.error()));

        // Keeping the tokens on the device is optional; the change itself has happened.
        (void)ctx.secrets->store_session_token(email, accepted->access_token.view());
        if (accepted->refresh_token)
            (void)ctx.secrets->store_refresh_token(email, accepted->refresh_token->view());
        {
            // The token goes into the session before the file is written, so a failed save below
            // does not leave the session with the earlier token.
            auto guard = ctx.session->lock();
            if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
            state::SessionState& s = **guard;
            // A session signed out or switched meanwhile must not get this account's token.
            if (s.access_token && s.email && state::same_email(*s.email, email)) {
                s.set_cloud_token(std::string(accepted->access_token.view()));
            }
        }
        // With the accepted revision, say 8, in the container, a later sync that finds the cloud
        // at 8 sees no remote change.
        next.server_revision = accepted->revision;
    }

    // A change that stayed on this device leaves an earlier unpushed edit pending.
    const bool keep_pending = !cloud_step && state::effective_sync_pending(cap.sync_pending, cap.vault_path);
    // After a cloud step keep_pending is false, because the request already carried the captured
    // vault with its unpushed edits.
    auto persisted = persist_password_change_preserving_local_edit(
        cap.vault_path, cap.container, next, account_key->span(), cap.vault, keep_pending);
    if (!persisted) return std::unexpected(std::move(persisted.error()));

    {
        auto guard = ctx.session->lock();
        if (!guard) return std::unexpected(state::poisoned_session_error(std::move(guard.error())));
        state::SessionState& s = **guard;
        // If the vault was locked meanwhile, plaintext_generation has moved on, for instance from
        // 4 to 5, and the result must not reopen it. The file is already saved, so the new
        // password holds there despite this error.
        if (s.plaintext_generation != cap.plaintext_generation || !s.vault_path ||
            *s.vault_path != cap.vault_path) {
            return fail(kErrSessionChanged);
        }
        s.container = std::move(persisted->container);
        s.set_vault(std::move(persisted->vault));
        s.account_key = std::move(*account_key);
        s.sync_pending = persisted->pending;
    }
    // The container and vault have been moved out of persisted, but the flag is still valid.
    // Without a pending edit there is nothing to push.
    if (persisted->pending) schedule_debounced_push(ctx);
    return {};
}

}  // namespace kelvo_desktop::vault_session::password
