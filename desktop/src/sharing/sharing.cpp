/*
 * Carries out the sharing commands: the user's own key pair, the keys of recipients, entries sent
 * to a user, the inbox and share links. The session is locked only to copy what a request needs or
 * to commit a change to the vault, and requests go out after the lock is released. As the session
 * can change between two locks, the commands that commit after such a gap check again that it is
 * still the same one. Vault changes go through commit_vault_in_place, followed by a scheduled push
 * or, when registering a key, by a full sync. A server address passed in must match the session's
 * own before the token is used.
 */
#include "kelvo_desktop/sharing/sharing.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "kelvo_core/api.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/context.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/session/state.hpp"
#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::sharing {

namespace api = kelvo_core::api;
namespace models = kelvo_core::models;
namespace share = kelvo_core::share;
namespace json = kelvo_core::json;
namespace state = vault_session::state;
namespace commit = vault_session::commit;

const json::RecordSpec& json_spec(const RecipientShareKeyStatus*) {
    using R = RecipientShareKeyStatus;
    static const json::RecordSpec spec = json::record<R>(
        "RecipientShareKeyStatus",
        {json::required<&R::user_id>("user_id"), json::required<&R::email>("email"),
         json::required<&R::public_key>("public_key"), json::required<&R::fingerprint>("fingerprint"),
         json::required<&R::trusted>("trusted"), json::required<&R::retired>("retired"),
         json::defaulted<&R::previous_fingerprint>("previous_fingerprint")},
        false);
    return spec;
}

namespace {

// Errors travel as plain text, and each step hands the text of a failed call on unchanged.
template <class T>
using Result = std::expected<T, std::string>;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// The session's record under its lock, or the poisoned text (the guard released).
Result<state::SessionGuard> lock_session(const CommandContext& ctx) {
    auto locked = ctx.session->lock();
    if (!locked) return std::unexpected(state::poisoned_session_error(std::move(locked.error())));
    // The guard moves to the caller, and the lock lasts as long as the caller's result does. That
    // is why callers put it in a block of its own before they send a request.
    return std::move(*locked);
}

// Removes every slash at the end, so "host//" and "host" compare equal. The result points into the
// argument and must not outlive it.
std::string_view without_trailing_slashes(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return url;
}

// What a request needs of the session: its token and its own server. The page's address must be
// that server (trailing "/" aside): a token is never sent to a host the page chose.
struct CloudAccess {
    // Both fields are copies, so they stay usable after the session's lock is released.
    std::string token;
    std::string server_url;

    // Each call makes a new client that already carries the token.
    api::ApiClient client() const {
        auto c = api::ApiClient::new_(server_url);
        c.set_token(token);
        return c;
    }
};

// For callers that already hold the lock. A missing token is reported before a wrong address.
// Apart from slashes at the end the addresses must be identical, so a difference in letter case is
// a mismatch too.
Result<CloudAccess> cloud_access(const state::SessionState& s, std::string_view requested_server) {
    if (!s.access_token) return fail(kErrNotAuthenticated);
    if (!s.server_url ||
        without_trailing_slashes(*s.server_url) != without_trailing_slashes(requested_server)) {
        return fail(kErrServerMismatch);
    }
    // Hands on the address stored in the session, not the one requested, even though the two have
    // just been found equal.
    return CloudAccess{*s.access_token, *s.server_url};
}

// Copies the token (and checks the address) under the lock, which is released before the caller
// sends anything.
Result<CloudAccess> cloud_access(const CommandContext& ctx, std::string_view requested_server) {
    auto s = lock_session(ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    return cloud_access(**s, requested_server);
}

// The pointer leads into the vault's own list, so it may be used only while the lock is held and
// the entries do not change. An unknown id gives null.
const models::VaultEntry* find_entry(const models::Vault& vault, std::string_view id) {
    const auto it =
        std::ranges::find_if(vault.entries, [&](const models::VaultEntry& e) { return e.id == id; });
    return it == vault.entries.end() ? nullptr : &*it;
}

#ifdef KELVO_TEST_BUILD
// One hook for the whole program, kept in a function so that it is created on first use.
std::function<void(std::string_view)>& between_locks_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}
// Called where no session lock is held, so a hook can take the lock itself and change the session
// at just the point the later checks must cover.
void between_locks(std::string_view operation) {
    if (between_locks_hook()) between_locks_hook()(operation);
}
#else
// Other builds keep the calls but do nothing in them.
void between_locks(std::string_view) {}
#endif

// The key the service holds for `email`, with the request's own errors.
Result<std::optional<api::UserShareKey>> lookup(const CloudAccess& access, std::string_view email) {
    // There are three outcomes: an error when the request failed, an empty optional when the
    // service holds no key, and otherwise the key.
    auto client = access.client();
    return client.get_user_share_key(email);
}

}  // namespace

#ifdef KELVO_TEST_BUILD
// An empty function switches the hook off again, since it is tested before each call.
void set_between_locks_hook_for_testing(std::function<void(std::string_view)> hook) {
    between_locks_hook() = std::move(hook);
}
#endif

// ---- Own key pair ---------------------------------------------------------------------------

Result<std::string> ensure_share_keypair(const CommandContext& ctx) {
    // Filled inside the commit's callback and returned only after the commit has succeeded.
    std::string public_key;
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        state::SessionState& session = **s;
        if (!session.account_key) return fail(kErrVaultLocked);
        // The callback works with its own copy of the key, so it need not read the session while
        // the commit is working on it.
        const kelvo_core::secret::SecretBytes account_key = *session.account_key;
        auto committed = commit::commit_vault_in_place(
            session, *ctx.secrets,
            [&](models::Vault& vault) -> Result<void> {
                // Gives the public key of the vault's pair; the vault is passed as changeable
                // because the pair may still have to be added.
                auto key = share::ensure_keypair(vault, account_key.span());
                if (!key) return std::unexpected(std::move(key.error()));
                public_key = std::move(*key);
                return {};
            },
            commit::CommitOptions{});
        if (!committed) return std::unexpected(std::move(committed.error()));
    }
    // Reached only after a successful commit, and with the lock already released.
    vault_session::sync::schedule_debounced_push(ctx);
    return public_key;
}

// Publishes the user's public key in five steps, with the pair stored and synced before the
// service is told of it. A failure on the way leaves the finished steps in place; a repeated call
// starts again from phase 1 and accepts a key that is already published if it is the same one.
Result<std::string> register_share_key(const CommandContext& ctx) {
    // Phase 1: what the key will be, and the session it belongs to.
    std::string expected_key;
    std::string email;
    std::string server_url;
    std::filesystem::path vault_path;
    std::uint64_t generation = 0;
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        const state::SessionState& session = **s;
        if (!session.account_key || !session.vault) return fail(kErrVaultLocked);
        // The key is worked out on a copy, so the session's vault stays untouched until the checks
        // below have passed.
        models::Vault dry_run = *session.vault;
        auto key = share::ensure_keypair(dry_run, session.account_key->span());
        if (!key) return std::unexpected(std::move(key.error()));
        expected_key = std::move(*key);
        // Token, server, account and path are all checked before the first change, so a session
        // without one of them fails with nothing committed.
        if (!session.access_token) return fail(kErrNotAuthenticated);
        if (!session.server_url) return fail(kErrNoCloudServer);
        if (!session.email) return fail(kErrNoCloudAccount);
        if (!session.vault_path) return fail(kErrNoLocalVault);
        email = *session.email;
        server_url = *session.server_url;
        vault_path = *session.vault_path;
        // Phase 2 compares this number to notice that the session moved on while the lock was
        // open.
        generation = session.plaintext_generation;
    }

    between_locks("register");

    // Phase 2: the pair in the vault, only while it is still the same unlocked vault.
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        state::SessionState& session = **s;
        // Any change of the number ends the command, before the key pair is committed.
        if (session.plaintext_generation != generation) return fail(kErrSessionChangedRegistering);
        if (!session.account_key) return fail(kErrVaultLocked);
        const kelvo_core::secret::SecretBytes account_key = *session.account_key;
        auto committed = commit::commit_vault_in_place(
            session, *ctx.secrets,
            [&](models::Vault& vault) -> Result<void> {
                auto key = share::ensure_keypair(vault, account_key.span());
                if (!key) return std::unexpected(std::move(key.error()));
                // Phase 1 must have led to the same key. A different one ends the command here,
                // before the sync and before anything is published.
                if (*key != expected_key) return fail(kErrKeyChangedRegistering);
                return {};
            },
            commit::CommitOptions{});
        if (!committed) return std::unexpected(std::move(committed.error()));
    }

    // Phase 3: the vault, and with it the key, reaches the service.
    auto synced =
        vault_session::lifecycle::sync(ctx, email, std::nullopt, std::nullopt, server_url, vault_path, false);
    // Without a successful sync nothing is published, so others cannot be given a key whose pair
    // exists only in this vault.
    if (!synced) return std::unexpected(std::move(synced.error()));

    // Phase 4: the token as it is now (a sync may have refreshed it).
    CloudAccess access;
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        if (!(*s)->access_token) return fail(kErrNotAuthenticated);
        access = CloudAccess{*(*s)->access_token, server_url};
    }

    // Phase 5: publish when the service has no key, never over another key.
    auto published = lookup(access, email);
    if (!published) return std::unexpected(std::move(published.error()));
    // No key means publish, another key means stop, and the same key means there is nothing to
    // send.
    if (!*published) {
        auto client = access.client();
        if (auto r = client.register_share_key(expected_key); !r)
            return std::unexpected(std::move(r.error()));
    } else if ((*published)->public_key != expected_key) {
        return fail(kErrPublishedKeyDiffers);
    }
    // The service is asked again and must show exactly this key. This also notices a different key
    // that was published between the first lookup and the registration.
    auto confirmed = lookup(access, email);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    if (!*confirmed || (*confirmed)->public_key != expected_key) return fail(kErrPublicationUnconfirmed);
    return expected_key;
}

// ---- Recipients ---------------------------------------------------------------------------------

Result<std::optional<RecipientShareKeyStatus>> get_user_share_key(const CommandContext& ctx,
                                                                  std::string_view email,
                                                                  std::string_view server_url) {
    // The first of two locks: this one covers only the token and the address. The vault is needed
    // later, after the answer has arrived.
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    // The normalized form is used for the comparison, the pin check and the status, while the
    // lookup sends the address as it was given.
    const std::string normalized = share::normalize_recipient_email(email);
    auto found = lookup(*access, email);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return std::optional<RecipientShareKeyStatus>();
    const api::UserShareKey& key = **found;
    // The service may leave the email out, and then there is nothing to compare. If it names one,
    // it must be the requested address.
    if (key.email && *key.email != normalized) return fail(kErrIdentityMismatch);
    auto fingerprint = share::fingerprint_public_key(key.public_key);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));

    auto s = lock_session(ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    const state::SessionState& session = **s;
    // Having a token does not require an unlocked vault, so this is checked separately; the pins
    // are in the vault.
    if (!session.vault) return fail(kErrVaultNotUnlocked);
    // Checks the key against this vault's pins, so the same key can be trusted in one vault and
    // not in another.
    auto verified = share::verify_recipient_key(*session.vault, key.user_id, normalized, key.public_key);
    if (!verified) return std::unexpected(std::move(verified.error()));

    RecipientShareKeyStatus status;
    status.user_id = key.user_id;
    status.email = normalized;
    status.public_key = key.public_key;
    status.fingerprint = std::move(*fingerprint);
    status.trusted = verified->trusted;
    // A key is reported as retired only while it is not trusted.
    status.retired = !verified->trusted && verified->retired;
    if (!verified->trusted) {
        // For an untrusted key, looks for the active pin of the same user. If user 7 has an active
        // pin with fingerprint A and the service now answers with a key of fingerprint B, the
        // status carries B as the fingerprint and A as the previous one. Without an active pin the
        // previous fingerprint keeps its default.
        for (const models::RecipientKeyPin& pin : session.vault->recipient_key_pins) {
            if (pin.user_id == key.user_id && pin.active) {
                status.previous_fingerprint = pin.fingerprint;
                break;
            }
        }
    }
    return status;
}

Result<std::string> confirm_recipient_share_key(const CommandContext& ctx, std::string_view email,
                                                std::int64_t expected_user_id,
                                                std::string_view expected_public_key,
                                                std::string_view expected_fingerprint,
                                                std::string_view server_url) {
    // The session the user confirmed in: the pin is committed only into that same session's
    // vault, not into another account's after a sign-out or a switch, nor after a lock.
    CloudAccess access;
    // Filled under the same lock as the token, so both describe one session.
    session_context::SessionContext confirmed_in;
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        auto got = cloud_access(**s, server_url);
        if (!got) return std::unexpected(std::move(got.error()));
        access = std::move(*got);
        auto captured = session_context::SessionContext::capture(**s);
        if (!captured) return fail(kErrNotAuthenticated);
        confirmed_in = std::move(*captured);
    }
    // Everything from here to the second lock runs without the session, which may be locked,
    // switched or signed out meanwhile.
    const std::string normalized = share::normalize_recipient_email(email);
    auto found = lookup(access, email);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return fail(kErrRecipientNotFound);
    const api::UserShareKey& key = **found;
    // The service is asked again, and its answer must match what the user confirmed: the same user
    // id and the same public key, and the same email if it names one.
    if (key.user_id != expected_user_id || (key.email && *key.email != normalized) ||
        key.public_key != expected_public_key) {
        return fail(kErrRecipientKeyChanged);
    }
    // Computed from the key just received, so the fingerprint the user saw is checked against the
    // key itself.
    auto fingerprint = share::fingerprint_public_key(key.public_key);
    if (!fingerprint) return std::unexpected(std::move(fingerprint.error()));
    if (*fingerprint != expected_fingerprint) return fail(kErrRecipientFingerprintChanged);

    between_locks("confirm");
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        state::SessionState& session = **s;
        // Checked ahead of the session comparison, so a vault locked in the meantime gets its own
        // error text.
        if (!session.vault) return fail(commit::kErrVaultLocked);
        // Made under the same lock as the commit, so the session cannot change between this check
        // and the pin.
        if (auto same = confirmed_in.check(session); !same) return std::unexpected(std::move(same.error()));
        auto committed = commit::commit_vault_in_place(
            session, *ctx.secrets,
            [&](models::Vault& vault) -> Result<void> {
                // Pins the key from the latest answer, which the checks above have shown to equal
                // the confirmed one.
                auto pinned = share::pin_recipient_key(vault, key.user_id, normalized, key.public_key);
                if (!pinned) return std::unexpected(std::move(pinned.error()));
                return {};
            },
            commit::CommitOptions{});
        if (!committed) return std::unexpected(std::move(committed.error()));
    }
    vault_session::sync::schedule_debounced_push(ctx);
    return std::move(*fingerprint);
}

// ---- Sharing with a user -------------------------------------------------------------------------

Result<share::PreparedShare> prepare_shared_entry(const CommandContext& ctx, std::string_view entry_id,
                                                  std::string_view recipient_email,
                                                  std::int64_t recipient_user_id,
                                                  std::string_view recipient_public_key, bool show_password) {
    // Held to the end of the function: the entry is used in place inside the vault, and no request
    // is sent here.
    auto s = lock_session(ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    const state::SessionState& session = **s;
    if (!session.vault) return fail(kErrVaultNotUnlocked);
    auto verified =
        share::verify_recipient_key(*session.vault, recipient_user_id, recipient_email, recipient_public_key);
    if (!verified) return std::unexpected(std::move(verified.error()));
    // The key arrives from the caller, so nothing is encrypted for it unless this vault's pins
    // vouch for it.
    if (!verified->trusted) return fail(kErrNotPinned);
    const models::VaultEntry* entry = find_entry(*session.vault, entry_id);
    if (entry == nullptr) return fail(kErrEntryNotFound);
    // The first three permissions are fixed; only the last one follows the caller's choice.
    return share::prepare_shared_entry(*entry, recipient_public_key,
                                       models::SharePermissions{true, false, false, show_password});
}

// Sends a share whose payload and wrapped key arrive ready made. The vault is not read, so only
// the token and the server address are checked.
Result<void> share_with_user(const CommandContext& ctx, const ShareSend& send, std::string_view server_url) {
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    auto client = access->client();
    return client.share_with_user(send.recipient_email, send.encrypted_payload, send.wrapped_key,
                                  send.wrapped_key_nonce, send.ephemeral_pub, send.permissions,
                                  send.item_type);
}

// ---- Inbox ------------------------------------------------------------------------------------------

Result<std::vector<models::InboxItem>> get_share_inbox(const CommandContext& ctx,
                                                       std::string_view server_url) {
    // The items are returned as the service delivers them. Nothing enters the vault before
    // accept_shared_entry.
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    auto client = access->client();
    return client.get_share_inbox();
}

// Speaks to the service only. It does not store the entry, and accept_shared_entry does not claim
// it, so the two steps are separate calls.
Result<void> claim_share_item(const CommandContext& ctx, std::string_view item_id,
                              std::string_view server_url) {
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    auto client = access->client();
    return client.claim_share_item(item_id);
}

// The counterpart of claim_share_item on this device: it changes only the vault and sends no
// request of its own.
Result<void> accept_shared_entry(const CommandContext& ctx, const models::InboxItem& item) {
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        auto committed = commit::commit_vault_in_place(
            **s, *ctx.secrets,
            [&](models::Vault& vault) -> Result<void> {
                // An item that cannot be accepted makes the callback fail, and its error text
                // becomes that of the command.
                auto accepted = share::accept_inbox_item(vault, item);
                if (!accepted) return std::unexpected(std::move(accepted.error()));
                return {};
            },
            commit::CommitOptions{});
        if (!committed) return std::unexpected(std::move(committed.error()));
    }
    // The new entry reaches the service through the scheduled push, so success here means it is
    // stored on this device.
    vault_session::sync::schedule_debounced_push(ctx);
    return {};
}

// ---- Share links ----------------------------------------------------------------------------------

namespace {

// The caller must hold the session's lock, because the entry is read directly from the vault. The
// result is used after the lock is gone, so it must not refer back to the entry.
Result<share::PreparedShareLink> prepare_link_locked(const state::SessionState& session,
                                                     std::string_view entry_id,
                                                     const models::ShareLinkFieldVisibility& visibility) {
    if (!session.vault) return fail(kErrVaultNotUnlocked);
    const models::VaultEntry* entry = find_entry(*session.vault, entry_id);
    if (entry == nullptr) return fail(kErrEntryNotFound);
    return share::prepare_share_link(*entry, visibility);
}

}  // namespace

Result<std::pair<std::string, std::string>> prepare_share_link(
    const CommandContext& ctx, std::string_view entry_id,
    const models::ShareLinkFieldVisibility& visibility) {
    auto s = lock_session(ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    auto prepared = prepare_link_locked(**s, entry_id, visibility);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // First the encrypted payload, then the key that belongs to it.
    return std::pair{std::move(prepared->encrypted_payload), std::string(prepared->link_key.view())};
}

Result<std::pair<std::string, std::string>> create_share_link(
    const CommandContext& ctx, std::string_view entry_id, const models::ShareLinkFieldVisibility& visibility,
    std::uint32_t expires_in_days, std::uint32_t max_claims, std::string_view server_url) {
    CloudAccess access;
    // Declared outside the block, as the request below needs it after the lock is released.
    std::optional<share::PreparedShareLink> prepared;
    {
        auto s = lock_session(ctx);
        if (!s) return std::unexpected(std::move(s.error()));
        // A link needs a lifetime of at least one day; 0 is refused before anything is encrypted.
        // The number of claims is passed on as given.
        if (expires_in_days == 0) return fail(kErrExpirationRequired);
        // The link is prepared before the token is looked at, so an unknown entry is reported
        // ahead of a missing sign-in.
        auto made = prepare_link_locked(**s, entry_id, visibility);
        if (!made) return std::unexpected(std::move(made.error()));
        prepared = std::move(*made);
        auto got = cloud_access(**s, server_url);
        if (!got) return std::unexpected(std::move(got.error()));
        access = std::move(*got);
    }
    auto client = access.client();
    // Only the encrypted payload and the limits are sent. The link key is not part of the request
    // and goes back to the caller alone.
    auto created = client.create_share_link(prepared->encrypted_payload, expires_in_days, max_claims);
    if (!created) return std::unexpected(std::move(created.error()));
    // The service's id for the link, then the key: the caller needs both to put a working link
    // together.
    return std::pair{std::move(created->share_id), std::string(prepared->link_key.view())};
}

Result<std::vector<models::ShareLinkMetadata>> list_share_links(const CommandContext& ctx,
                                                                std::string_view server_url) {
    // Listing needs only the token and the matching address; it does not ask for an unlocked
    // vault.
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    auto client = access->client();
    return client.list_share_links();
}

// Works from the link's id alone, so neither the link key nor the entry is needed to revoke it.
Result<void> revoke_share_link(const CommandContext& ctx, std::string_view link_id,
                               std::string_view server_url) {
    auto access = cloud_access(ctx, server_url);
    if (!access) return std::unexpected(std::move(access.error()));
    auto client = access->client();
    return client.revoke_share_link(link_id);
}

}  // namespace kelvo_desktop::sharing
