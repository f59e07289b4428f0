#include "kelvo_desktop/session/lifecycle.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "kelvo_core/account.hpp"
#include "kelvo_core/account_flow.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/device.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/policy.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/sync.hpp"
#include "kelvo_desktop/session/auth.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/session.hpp"
#include "kelvo_desktop/session/sync.hpp"
#include "kelvo_desktop/session/threads.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop::vault_session::lifecycle {

namespace {

namespace fs = std::filesystem;
namespace flow = kelvo_core::account_flow;
namespace storage = kelvo_core::storage;
using kelvo_core::models::EncryptedVaultContainer;
using kelvo_core::models::Vault;
using kelvo_core::secret::SecretString;

using Unexpected = std::unexpected<std::string>;

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}
std::optional<std::string_view> view_of(const std::optional<SecretString>& text) {
    if (!text) return std::nullopt;
    return text->view();
}

bool blank(std::string_view text) {
    return state::trim_unicode_space(text).empty();
}

// Entries report failures as values. An exception from below (allocation) ends the entry with its
// text; a session guard it unwound has marked the lock poisoned on the way.
template <class F>
auto contained(F&& body) noexcept -> decltype(body()) {
    try {
        return std::forward<F>(body)();
    } catch (const std::exception& e) {
        return Unexpected(std::string(e.what()));
    } catch (...) {
        return Unexpected(std::string("unexpected failure"));
    }
}

// Records the activity of a finished entry; a poisoned session simply goes without.
void touch_activity(const state::SharedSession& session) {
    if (auto locked = session->lock()) (*locked)->last_activity = state::monotonic_now();
}

// The Secret Key of the session belongs to the session's account: it is set only when the session
// is this account's or has none, and only once an unlock succeeded.
std::expected<void, std::string> adopt_secret_key(const state::SharedSession& session, std::string_view email,
                                                  const SecretString& key) {
    auto locked = session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    if (s.email && !state::same_email(*s.email, email)) return {};
    if (s.secret_key) s.secret_key->clear();
    s.secret_key.emplace(key.view());
    return {};
}

// Before a vault of `email` is installed: a session that belongs to another account is signed out,
// so that vault is never pushed with the other account's token.
void sign_out_other_account(state::SessionState& s, std::string_view email) {
    if (s.email && !state::same_email(*s.email, email)) (void)vault_session::logout(s);
}

// What the cloud entries capture before their network work and compare before installing.
struct Identity {
    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    std::optional<fs::path> vault_path;
    std::optional<std::string> email;
    std::optional<std::string> server_url;

    static Identity capture(const state::SessionState& s) {
        return {s.auth_generation, s.plaintext_generation, s.vault_path, s.email, s.server_url};
    }
    // Paths compare as paths, texts byte for byte.
    bool still(const state::SessionState& s) const {
        return s.auth_generation == auth_generation && s.plaintext_generation == plaintext_generation &&
               s.vault_path == vault_path && s.email == email && s.server_url == server_url;
    }
};

// Anything at all standing at the path (a dangling link included) counts as an existing file.
bool something_at(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::exists(status);
}

#ifdef KELVO_TEST_BUILD
std::mutex& trigger_mutex() {
    static std::mutex m;
    return m;
}
PostUnlockSyncTrigger& trigger_slot() {
    static PostUnlockSyncTrigger trigger;
    return trigger;
}
#endif

void trigger_post_unlock_sync(const CommandContext& ctx) {
#ifdef KELVO_TEST_BUILD
    PostUnlockSyncTrigger replacement;
    {
        std::lock_guard lock(trigger_mutex());
        replacement = trigger_slot();
    }
    if (replacement) {
        replacement(ctx);
        return;
    }
#endif
    vault_session::sync::trigger_post_unlock_sync(ctx);
}

}  // namespace

// ---- The first sync after an unlock ----------------------------------------------------------------

#ifdef KELVO_TEST_BUILD
void set_post_unlock_sync_trigger_for_testing(PostUnlockSyncTrigger trigger) {
    std::lock_guard lock(trigger_mutex());
    trigger_slot() = std::move(trigger);
}
#endif

Vault finish_local_unlock(const CommandContext& ctx, open::LocalUnlockResult result) {
    if (auto* await = std::get_if<open::AwaitAuth>(&result.handoff)) {
        if (result.from_remote) {
            // The pulled vault is the cloud's own: nothing to sync, the thread ends on its own.
            open::release_auth(std::move(await->thread));
        } else {
            spawn_detached([ctx, thread = std::move(await->thread)]() mutable noexcept {
                try {
                    auto joined = open::join_auth(thread);
                    if (joined) {
                        trigger_post_unlock_sync(ctx);
                    } else if (auth::is_password_refusal(joined.error())) {
                        // This password opened the local file, yet the service refuses it.
                        emit_ignoring_failure(ctx.events.get(), vault_session::sync::kEventSyncError,
                                              std::string(auth::kErrPasswordChangedElsewhere));
                        emit_ignoring_failure(ctx.events.get(), vault_session::sync::kEventSyncStatus,
                                              std::string(vault_session::sync::kStatusOffline));
                    }
                } catch (...) {
                    // Dropped on purpose: it ends this waiting thread only; the next sync trigger starts
                    // afresh.
                }
            });
        }
    } else if (std::holds_alternative<open::SyncNow>(result.handoff) && !result.from_remote) {
        trigger_post_unlock_sync(ctx);
    }
    return std::move(result.vault);
}

// ---- Cloud unlock ------------------------------------------------------------------------------------

namespace {

std::expected<Vault, std::string> unlock_with(const CommandContext& ctx, std::string_view email,
                                              std::string_view password, std::string_view server_url,
                                              const std::optional<std::string>& vault_path, bool copy_vault) {
    return contained([&]() -> std::expected<Vault, std::string> {
        fs::path path;
        SecretString key;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            state::SessionState& s = **locked;
            path = state::resolve_selected_vault_path(vault_path, s);
            auto resolved = auth::resolve_secret_key_parts(*ctx.secrets, email, std::nullopt,
                                                           view_of(s.email), view_of(s.secret_key));
            if (!resolved) return Unexpected(std::move(resolved.error()));
            key = std::move(*resolved);
        }

        // Nobody waits for this write: the unlock does not depend on the store being reachable.
        spawn_detached([secrets = ctx.secrets, email = std::string(email), copy = SecretString(key.view())] {
            try {
                (void)secrets->store_secret_key(email, copy.view());
            } catch (...) {
                // Dropped on purpose: nobody waits for this write (see above).
            }
        });

        // The resolved key is handed over as it is: the write above may not have landed yet, and
        // the session's copy is only set once the unlock succeeded.
        auto opened = open::open_vault(ctx.session, ctx.secrets, email, password, key.view(), server_url,
                                       path, true, copy_vault);
        if (!opened) return Unexpected(std::move(opened.error()));
        if (auto adopted = adopt_secret_key(ctx.session, email, key); !adopted) {
            return Unexpected(std::move(adopted.error()));
        }

        emit_ignoring_failure(ctx.events.get(), kEventVaultUnlocked);
        Vault vault = finish_local_unlock(ctx, std::move(*opened));
        touch_activity(ctx.session);
        return vault;
    });
}

}  // namespace

std::expected<Vault, std::string> unlock(const CommandContext& ctx, std::string_view email,
                                         std::string_view password, std::string_view server_url,
                                         const std::optional<std::string>& vault_path) {
    return unlock_with(ctx, email, password, server_url, vault_path, true);
}

std::expected<void, std::string> unlock_in_session(const CommandContext& ctx, std::string_view email,
                                                   std::string_view password, std::string_view server_url,
                                                   const std::optional<std::string>& vault_path) {
    auto unlocked = unlock_with(ctx, email, password, server_url, vault_path, false);
    if (!unlocked) return Unexpected(std::move(unlocked.error()));
    return {};
}

// ---- Sign-in -------------------------------------------------------------------------------------------

std::expected<void, std::string> login(const CommandContext& ctx, std::string_view email,
                                       std::string_view password, std::optional<std::string_view> secret_key,
                                       std::string_view server_url) {
    return contained([&]() -> std::expected<void, std::string> {
        SecretString key;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            const state::SessionState& s = **locked;
            auto resolved = auth::resolve_secret_key_parts(*ctx.secrets, email, secret_key, view_of(s.email),
                                                           view_of(s.secret_key));
            if (!resolved) return Unexpected(std::move(resolved.error()));
            key = std::move(*resolved);
        }
        if (auto valid = kelvo_core::secret_key::validate_secret_key(key.view()); !valid) {
            return Unexpected(std::move(valid.error()));
        }
        // A fresh sign-in replaces the stored tokens; one that cannot be deleted is replaced anyway.
        (void)ctx.secrets->clear_session_token_report(email);
        (void)ctx.secrets->clear_refresh_token_report(email);

        auto signed_in =
            auth::srp_login_and_commit(ctx.session, *ctx.secrets, email, password, key.view(), server_url);
        if (!signed_in) return Unexpected(std::move(signed_in.error()));
        touch_activity(ctx.session);
        return {};
    });
}

// ---- Registration --------------------------------------------------------------------------------------

std::expected<std::string, std::string> register_(const CommandContext& ctx, std::string_view email,
                                                  std::string_view password, std::string_view secret_key,
                                                  std::string_view server_url,
                                                  const std::optional<std::string>& vault_path,
                                                  bool save_recovery_kit, bool include_master_password) {
    return contained([&]() -> std::expected<std::string, std::string> {
        Identity before;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            before = Identity::capture(**locked);
        }
        fs::path path;
        if (vault_path && !blank(*vault_path)) {
            path = *vault_path;
        } else if (before.vault_path) {
            path = *before.vault_path;
        } else {
            path = storage::default_vault_path();
        }
        // The new account's vault could not be saved over an existing file; refusing now keeps a
        // retry from creating the cloud account again and again without ever installing it.
        if (something_at(path)) return Unexpected(std::string(storage::kErrAlreadyExists));
        // The device id and the tokens are stored at the end. A keyring that is locked, missing
        // or whose prompt the user dismisses is found out now, before the account exists on the
        // service, rather than after it (which left an account this device had not finished).
        if (auto ready = ctx.secrets->ensure_store_writable(); !ready)
            return Unexpected(std::move(ready.error()));

        const std::string device_id = kelvo_core::device::generate_device_id();
        flow::RegisterCloudAccountRequest request;
        request.email = std::string(email);
        request.password.assign(password);
        request.secret_key.assign(secret_key);
        request.server_url = std::string(server_url);
        request.device_id = device_id;
        request.device_name = std::string(auth::kDesktopDeviceName);
        if (save_recovery_kit) request.recovery_kit = include_master_password;
        auto account = flow::register_cloud_account(std::move(request));
        if (!account) return Unexpected(std::move(account.error()));

        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        if (!before.still(s)) return Unexpected(std::string(kErrRegistrationChanged));
        // The device id first: when it cannot be stored, no local file is left behind, so that a
        // retry of the registration (which then signs in to the existing account) or a sign-in
        // finishes the account on this device.
        if (auto stored = ctx.secrets->store_device_id(email, device_id); !stored) {
            return Unexpected(std::move(stored.error()));
        }
        if (auto saved = storage::save_local_vault_if_absent(path, account->container); !saved) {
            return Unexpected(std::move(saved.error()));
        }

        sign_out_other_account(s, email);
        s.vault_path = path;
        s.container = std::move(account->container);
        s.account_key = std::move(account->account_key);
        s.set_vault(std::move(account->vault));
        std::optional<std::string_view> refresh;
        if (account->refresh_token) refresh = account->refresh_token->view();
        auth::commit_srp_login(s, *ctx.secrets, email, server_url, account->token.view(), refresh,
                               secret_key);
        s.last_activity = state::monotonic_now();
        return std::string(secret_key);
    });
}

// ---- Sign-in with sync ------------------------------------------------------------------------------------

std::expected<Vault, std::string> login_and_sync(const CommandContext& ctx, std::string_view email,
                                                 std::string_view password,
                                                 std::optional<std::string_view> secret_key,
                                                 std::string_view server_url,
                                                 const std::optional<std::string>& vault_path) {
    return contained([&]() -> std::expected<Vault, std::string> {
        fs::path path;
        SecretString key;
        Identity before;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            const state::SessionState& s = **locked;
            path = state::resolve_selected_vault_path(vault_path, s);
            auto resolved = auth::resolve_secret_key_parts(*ctx.secrets, email, secret_key, view_of(s.email),
                                                           view_of(s.secret_key));
            if (!resolved) return Unexpected(std::move(resolved.error()));
            key = std::move(*resolved);
            before = Identity::capture(s);
        }
        (void)ctx.secrets->clear_session_token_report(email);
        (void)ctx.secrets->clear_refresh_token_report(email);

        // An unreadable local file counts as none: the cloud copy is then saved only where no file is.
        std::optional<EncryptedVaultContainer> local;
        if (auto loaded = storage::load_local_vault(path)) local = std::move(*loaded);

        auto device_id = ctx.secrets->load_or_create_device_id(email);
        if (!device_id) return Unexpected(std::move(device_id.error()));

        flow::LoginAndHydrateRequest request;
        request.email = std::string(email);
        request.password.assign(password);
        request.secret_key.assign(key.view());
        request.server_url = std::string(server_url);
        request.device_id = std::move(*device_id);
        request.device_name = std::string(auth::kDesktopDeviceName);
        request.local_container = local;
        auto account = flow::login_and_hydrate(std::move(request));
        if (!account) {
            return Unexpected(auth::explain_password_refusal(std::move(account.error()), email, password,
                                                             key.view(), local));
        }

        Vault installed;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            state::SessionState& s = **locked;
            if (!before.still(s)) return Unexpected(std::string(kErrLoginAndSyncChanged));
            if (local) {
                // The cloud copy wins over a local file that did not open with these credentials:
                // the file is kept beside it first, so edits that never reached the cloud survive.
                // A file that was merged is all in the result already.
                if (!account->local_merged) {
                    auto backup = open::backup_local_vault_file(path);
                    if (!backup) return Unexpected(std::move(backup.error()));
                }
                auto saved =
                    storage::save_local_vault_with_sync_intent(path, *local, account->container, false);
                if (!saved) return Unexpected(std::move(saved.error()));
            } else if (auto saved = storage::save_local_vault_if_absent(path, account->container); !saved) {
                return Unexpected(std::move(saved.error()));
            }

            sign_out_other_account(s, email);
            s.vault_path = path;
            s.container = std::move(account->container);
            s.account_key = std::move(account->account_key);
            s.set_vault(account->vault);
            s.sync_pending = false;
            std::optional<std::string_view> refresh;
            if (account->refresh_token) refresh = account->refresh_token->view();
            auth::commit_srp_login(s, *ctx.secrets, email, server_url, account->token.view(), refresh,
                                   key.view());
            s.last_activity = state::monotonic_now();
            installed = std::move(account->vault);
        }

        emit_ignoring_failure(ctx.events.get(), kEventVaultUnlocked);
        trigger_post_unlock_sync(ctx);
        return installed;
    });
}

// ---- Bridge unlock
// -----------------------------------------------------------------------------------------

std::expected<std::string, std::string> unlock_bridge(const CommandContext& ctx, std::string_view password) {
    return contained([&]() -> std::expected<std::string, std::string> {
        std::string email;
        std::string server_url;
        fs::path path;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            const state::SessionState& s = **locked;
            if (!s.email) return Unexpected(std::string(kErrBridgeNotSignedIn));
            if (!s.server_url) return Unexpected(std::string(kErrBridgeNoServerUrl));
            email = *s.email;
            server_url = *s.server_url;
            path = s.vault_path ? *s.vault_path : storage::default_vault_path();
        }
        SecretString key;
        {
            auto locked = ctx.session->lock();
            if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
            const state::SessionState& s = **locked;
            auto resolved = auth::resolve_secret_key_parts(*ctx.secrets, email, std::nullopt,
                                                           view_of(s.email), view_of(s.secret_key));
            if (!resolved) return Unexpected(std::move(resolved.error()));
            key = std::move(*resolved);
        }
        if (auto stored = ctx.secrets->store_secret_key(email, key.view()); !stored) {
            return Unexpected(std::move(stored.error()));
        }

        auto opened =
            open::open_vault(ctx.session, ctx.secrets, email, password, key.view(), server_url, path, true);
        if (!opened) return Unexpected(std::move(opened.error()));
        if (auto adopted = adopt_secret_key(ctx.session, email, key); !adopted) {
            return Unexpected(std::move(adopted.error()));
        }

        if (ctx.events) {
            emit_ignoring_failure(ctx.events.get(), kEventVaultUnlocked);
            (void)finish_local_unlock(ctx, std::move(*opened));
        } else if (auto* await = std::get_if<open::AwaitAuth>(&opened->handoff)) {
            if (auto joined = open::join_auth(await->thread); !joined) {
                // The file opened with this password: a refusal means it was changed elsewhere.
                if (auth::is_password_refusal(joined.error())) {
                    return Unexpected(std::string(auth::kErrPasswordChangedElsewhere));
                }
                return Unexpected(std::move(joined.error()));
            }
        }
        touch_activity(ctx.session);
        return email;
    });
}

// ---- The foreground sync and the bridge's save ----------------------------------------------

namespace models = kelvo_core::models;
namespace api = kelvo_core::api;
namespace core_sync = kelvo_core::sync;

std::expected<void, std::string> sync_in_session(const CommandContext& ctx, std::string_view email,
                                                 std::optional<std::string_view> password,
                                                 std::optional<std::string_view> secret_key,
                                                 std::string_view server_url,
                                                 const std::filesystem::path& vault_path, bool force) {
    // Taken first: a lock asked for from now on stops this sync's network work.
    api::CancelCheck cancelled = sync::network_work_token(ctx.session);
    if (password) {
        auto opened = open::open_vault(ctx.session, ctx.secrets, email, password, secret_key, server_url,
                                       vault_path, force, /*copy_vault=*/false);
        if (!opened) return Unexpected(std::move(opened.error()));
        // The typed Secret Key just opened this account's vault: the device keeps it, as a sign-in
        // does, so that after a lock the master password alone unlocks. A device that joined with
        // a pairing code signs in with the pairing's tokens and never runs the login that would
        // store it otherwise.
        if (secret_key && !blank(*secret_key)) {
            const SecretString key(*secret_key);
            (void)ctx.secrets->store_secret_key(email, key.view());
            if (auto adopted = adopt_secret_key(ctx.session, email, key); !adopted) {
                return Unexpected(std::move(adopted.error()));
            }
        }
        if (auto* await = std::get_if<open::AwaitAuth>(&opened->handoff)) {
            auto joined = open::join_auth(await->thread);
            if (!joined) return Unexpected(std::move(joined.error()));
        }
        if (opened->from_remote) return {};
    }

    sync::ForegroundSnapshot snap;
    {
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        const state::SessionState& s = **locked;
        if (!password) {
            // Without a password only the session that is already open on this account, server
            // and file can be synced: nothing else may be opened or switched to.
            const bool open_here = s.is_unlocked() && s.container && s.email && *s.email == email &&
                                   s.server_url && *s.server_url == server_url && s.vault_path &&
                                   *s.vault_path == vault_path;
            if (!open_here) return Unexpected(std::string(open::kErrMasterPasswordRequired));
        }
        if (!s.container || !s.vault || !s.account_key)
            return Unexpected(std::string(sync::kErrNoVaultLoaded));
        snap.server_revision = s.container->server_revision;
        snap.pending =
            state::effective_sync_pending(s.sync_pending, s.vault_path ? *s.vault_path : vault_path);
        snap.auth_generation = s.auth_generation;
        snap.plaintext_generation = s.plaintext_generation;
        snap.cancelled = std::move(cancelled);
    }
    return sync::run_cloud_sync(ctx, email, server_url, vault_path, std::move(snap));
}

std::expected<models::Vault, std::string> sync(const CommandContext& ctx, std::string_view email,
                                               std::optional<std::string_view> password,
                                               std::optional<std::string_view> secret_key,
                                               std::string_view server_url,
                                               const std::filesystem::path& vault_path, bool force) {
    if (auto synced = sync_in_session(ctx, email, password, secret_key, server_url, vault_path, force);
        !synced) {
        return Unexpected(std::move(synced.error()));
    }
    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    if (!(*locked)->vault) return Unexpected(std::string(open::kErrVaultIsLocked));
    return *(*locked)->vault;
}

std::expected<std::string, std::string> save_entry(const CommandContext& ctx,
                                                   const bridge::SaveEntryRequest& request) {
    std::string id;
    std::filesystem::path path;
    models::EncryptedVaultContainer container;
    models::Vault vault;
    kelvo_core::secret::SecretBytes key;
    std::optional<std::string> token;
    std::optional<std::string> server_url;
    std::uint64_t local_edit_generation = 0;
    std::uint64_t auth_generation = 0;
    std::uint64_t plaintext_generation = 0;
    {
        auto locked = ctx.session->lock();
        if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
        state::SessionState& s = **locked;
        if (!s.account_key || !s.vault) return Unexpected(std::string(sync::kErrBridgeVaultLocked));
        s.last_activity = state::monotonic_now();

        std::optional<std::string> created;
        auto committed = commit::commit_vault_in_place(
            s, *ctx.secrets,
            [&](models::Vault& v) -> std::expected<void, std::string> {
                auto entry = models::VaultEntry::new_(request.name, request.username, request.password,
                                                      request.url, std::nullopt, "Login");
                created = entry.id;
                v.entries.push_back(std::move(entry));
                return {};
            },
            commit::CommitOptions{});
        if (!committed) return Unexpected(std::move(committed.error()));

        if (!s.vault_path) return Unexpected(std::string(sync::kErrBridgeNoVaultPath));
        if (!s.container) return Unexpected(std::string(sync::kErrBridgeNoContainer));
        if (!s.vault) return Unexpected(std::string(sync::kErrBridgeNoVault));
        if (!s.account_key) return Unexpected(std::string(sync::kErrBridgeNoKey));
        if (!created) return Unexpected(std::string(sync::kErrBridgeEntryNotCreated));
        id = std::move(*created);
        path = *s.vault_path;
        container = *s.container;
        vault = *s.vault;
        key = *s.account_key;
        token = s.access_token;
        server_url = s.server_url;
        local_edit_generation = s.local_edit_generation;
        auth_generation = s.auth_generation;
        plaintext_generation = s.plaintext_generation;
    }
    // Signed out: the entry stays local and pending until the next sync.
    if (!token || !server_url) return id;

    // One plain push: the page is waiting for the capture to be confirmed, so no revision probe,
    // no retries and no refresh here; anything left over is the debounced push's to do.
    api::ApiClient client = api::ApiClient::new_(*server_url);
    client.set_token(*token);
    auto pushed = sync::with_cloud_sync_lock(
        [&] { return core_sync::sync_vault_with_cloud(client, std::move(vault), container, key.span()); });
    if (!pushed) return id;

    bool follow_up = false;
    {
        auto locked = ctx.session->lock();
        if (locked) {
            auto applied =
                sync::apply_completed_sync_result(**locked, path, local_edit_generation, auth_generation,
                                                  plaintext_generation, pushed->container, pushed->vault);
            follow_up = applied && *applied;
        }
    }
    if (follow_up && ctx.events) sync::schedule_debounced_push(ctx);
    return id;
}

}  // namespace kelvo_desktop::vault_session::lifecycle

// ---- Local vaults and device readiness ----------------------------------------------------------------

namespace kelvo_desktop::vault_session::lifecycle {

namespace {
namespace fs = std::filesystem;
namespace storage = kelvo_core::storage;
using kelvo_core::secret::SecretString;
using Unexpected = std::unexpected<std::string>;
}  // namespace

std::expected<kelvo_core::models::Vault, std::string> unlock_local(
    const CommandContext& ctx, std::string_view path, std::string_view email, std::string_view password,
    std::optional<std::string_view> given_key) {
    auto container = storage::load_local_vault(path);
    if (!container) return Unexpected(std::move(container.error()));

    // A given Secret Key is used as it is, even blank: the key derivation rejects it then.
    SecretString key;
    if (given_key) {
        key.assign(*given_key);
    } else {
        auto stored = ctx.secrets->load_secret_key(email);
        if (!stored || !*stored || (*stored)->empty()) {
            return Unexpected(std::string(kErrSecretKeyRequiredToUnlock));
        }
        key = std::move(**stored);
    }

    auto account_key = kelvo_core::account::unlock_account_key(email, password, key.view(), *container);
    if (!account_key) return Unexpected(std::move(account_key.error()));
    auto vault =
        kelvo_core::crypto::decrypt_vault(container->ciphertext, container->nonce, account_key->span());
    if (!vault) return Unexpected(std::move(vault.error()));

    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    // This vault is another account's than the signed-in one: that session goes first, or a
    // later sync would push this vault with the other account's token.
    if (s.email && !state::same_email(*s.email, email)) (void)vault_session::logout(s);
    s.vault_path = fs::path(path);
    s.container = std::move(*container);
    s.account_key = std::move(*account_key);
    s.set_vault(*vault);
    s.email = std::string(email);
    s.last_activity = state::monotonic_now();
    locked->unlock();
    return std::move(*vault);
}

std::expected<void, std::string> initialize_local(const CommandContext& ctx, std::string_view path,
                                                  std::string_view password, std::string_view secret_key) {
    if (auto policy = kelvo_core::policy::validate_master_password(password); !policy) {
        return Unexpected(policy.error().to_string());
    }
    if (auto valid = kelvo_core::secret_key::validate_secret_key(secret_key); !valid) {
        return Unexpected(std::move(valid.error()));
    }
    auto made = kelvo_core::account::create_local_container(kLocalPlaceholderAccount, password, secret_key);
    if (!made) return Unexpected(std::move(made.error()));
    if (auto saved = storage::save_local_vault_if_absent(path, made->container); !saved) {
        return Unexpected(std::move(saved.error()));
    }

    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    state::SessionState& s = **locked;
    // A local-only vault under a signed-in session would be pushed to that account.
    if (s.email && !state::same_email(*s.email, kLocalPlaceholderAccount)) {
        (void)vault_session::logout(s);
    }
    s.vault_path = fs::path(path);
    s.container = std::move(made->container);
    s.account_key = std::move(made->account_key);
    s.set_vault(std::move(made->vault));
    s.last_activity = state::monotonic_now();
    return {};
}

std::expected<bool, std::string> is_device_ready(const CommandContext& ctx, std::string_view email) {
    if (state::trim_unicode_space(email).empty()) return false;

    auto stored = ctx.secrets->load_secret_key(email);
    if (!stored) return Unexpected(std::move(stored.error()));
    if (*stored && !(*stored)->empty()) return true;

    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    const state::SessionState& s = **locked;
    return s.email.has_value() && state::same_email(*s.email, email) && s.secret_key.has_value();
}

std::expected<void, std::string> sync_selected_vault(const CommandContext& ctx, std::string_view email,
                                                     std::optional<std::string_view> password,
                                                     std::optional<std::string_view> secret_key,
                                                     std::string_view server_url,
                                                     const std::optional<std::string>& path, bool force) {
    std::filesystem::path vault_path;
    {
        // A poisoned session only loses its own path here: the default path is chosen.
        auto locked = ctx.session->lock();
        vault_path = locked ? state::resolve_selected_vault_path(path, **locked)
                            : state::resolve_selected_vault_path(path, state::SessionState{});
    }
    return sync_in_session(ctx, email, password, secret_key, server_url, vault_path, force);
}

}  // namespace kelvo_desktop::vault_session::lifecycle
