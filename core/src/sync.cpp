#include "kelvo_core/sync.hpp"

#include <unordered_map>
#include <unordered_set>

#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"

namespace kelvo_core::sync {

using models::EncryptedVaultContainer;
using models::Vault;

namespace {

std::optional<std::string> share_public_key(const Vault& v) {
    if (!v.sharing_keypair) return std::nullopt;
    return v.sharing_keypair->public_key;
}

// Records compare field by field, which matches comparing their JSON value
// trees (same keys, equal values) without building the trees.
template <class T>
bool list_contributes(const std::vector<T>& local, const std::vector<T>& remote, const std::vector<T>& merged,
                      bool skip_personal = false) {
    auto first_by_id = [&](const std::vector<T>& list) {
        std::unordered_map<std::string_view, const T*> map;
        map.reserve(list.size());
        for (const T& r : list) {
            if (skip_personal && r.id == models::kPersonalVaultId) continue;
            map.try_emplace(r.id, &r);
        }
        return map;
    };
    auto remote_by_id = first_by_id(remote);
    auto merged_by_id = first_by_id(merged);
    for (const T& l : local) {
        if (skip_personal && l.id == models::kPersonalVaultId) continue;
        auto m = merged_by_id.find(l.id);
        if (m == merged_by_id.end() || !(*m->second == l)) continue;
        auto r = remote_by_id.find(l.id);
        if (r == remote_by_id.end() || !(*r->second == l)) return true;
    }
    return false;
}

// Pins and findings carry no kept unknown keys, so equal trees mean equal compact text.
template <class T>
bool set_contributes(const std::vector<T>& local, const std::vector<T>& remote,
                     const std::vector<T>& merged) {
    std::unordered_set<std::string> remote_texts, merged_texts;
    for (const T& r : remote) remote_texts.insert(json::to_text(r));
    for (const T& m : merged) merged_texts.insert(json::to_text(m));
    for (const T& l : local) {
        std::string text = json::to_text(l);
        if (!remote_texts.count(text) && merged_texts.count(text)) return true;
    }
    return false;
}

bool key_pair_holds(const models::UserKeyPair& pair, const std::string& pub, const std::string& priv) {
    if (pair.public_key == pub && pair.private_key == priv) return true;
    for (const auto& alt : pair.alternate_keys)
        if (alt.public_key == pub && alt.private_key == priv) return true;
    return false;
}

bool key_pairs_contribute(const Vault& local, const Vault& remote, const Vault& merged) {
    if (!local.sharing_keypair || !merged.sharing_keypair) return false;
    std::vector<std::pair<const std::string*, const std::string*>> pairs;
    pairs.emplace_back(&local.sharing_keypair->public_key, &local.sharing_keypair->private_key);
    for (const auto& alt : local.sharing_keypair->alternate_keys)
        pairs.emplace_back(&alt.public_key, &alt.private_key);
    for (const auto& [pub, priv] : pairs) {
        if (!key_pair_holds(*merged.sharing_keypair, *pub, *priv)) continue;
        if (!remote.sharing_keypair || !key_pair_holds(*remote.sharing_keypair, *pub, *priv)) return true;
    }
    return false;
}

// Push with up to two conflict retries; `upload` and `download` reach the service.
template <class Upload, class Download>
std::expected<PushResult, std::string> push_with_retries(Upload&& upload, Download&& download, Vault vault,
                                                         const EncryptedVaultContainer& template_container,
                                                         std::span<const std::uint8_t> account_key) {
    Vault v = std::move(vault).normalized();
    auto c = encrypt_with_template(v, template_container, account_key);
    if (!c) return std::unexpected(c.error());
    auto revision = upload(*c, share_public_key(v));
    if (revision) {
        c->server_revision = *revision;
        return PushResult{std::move(*c), std::move(v)};
    }
    std::string error = revision.error();
    for (int retry = 0; retry < 2; ++retry) {
        if (!is_sync_conflict(error)) return std::unexpected(error);
        auto remote = download();
        if (!remote) return std::unexpected(remote.error());
        // The cloud copy tells which account is signed in. Pushing another
        // account's vault into it would pair its key material with a
        // ciphertext that key never sealed. (An empty id tells nothing.)
        if (!remote->account_id.empty() && !template_container.account_id.empty() &&
            remote->account_id != template_container.account_id) {
            return std::unexpected(std::string(kAccountMismatch));
        }
        auto merged = merge_with_remote(std::move(v), *remote, account_key);
        if (!merged) return std::unexpected(merged.error());
        v = std::move(*merged);
        auto next = encrypt_outbound(v, template_container, *remote, account_key);
        if (!next) return std::unexpected(next.error());
        auto rev = upload(*next, share_public_key(v));
        if (rev) {
            next->server_revision = *rev;
            return PushResult{std::move(*next), std::move(v)};
        }
        error = rev.error();
    }
    return std::unexpected(error);
}

}  // namespace

SyncPlan plan_sync(bool has_pending_local_changes, std::expected<bool, std::string> remote_changed) {
    if (has_pending_local_changes) return SyncPlan::Push;
    // An unreachable service leads to a full push attempt, whose own errors reach the caller.
    if (!remote_changed) return SyncPlan::Push;
    return *remote_changed ? SyncPlan::Pull : SyncPlan::Idle;
}

bool should_skip_sync(bool has_pending_local_changes, std::expected<bool, std::string> remote_changed) {
    return plan_sync(has_pending_local_changes, std::move(remote_changed)) == SyncPlan::Idle;
}

bool is_sync_conflict(std::string_view error) {
    return error.find(api::kSyncConflict) != std::string_view::npos;
}

std::expected<EncryptedVaultContainer, std::string> encrypt_with_template(
    const Vault& vault, const EncryptedVaultContainer& tmpl, std::span<const std::uint8_t> account_key) {
    auto sealed = crypto::encrypt_vault(vault, account_key);
    if (!sealed) return std::unexpected(sealed.error());
    EncryptedVaultContainer c = tmpl;
    c.nonce = std::move(sealed->nonce);
    c.ciphertext = std::move(sealed->ciphertext);
    return c;
}

std::expected<EncryptedVaultContainer, std::string> encrypt_outbound(
    const Vault& vault, const EncryptedVaultContainer& local, const EncryptedVaultContainer& remote,
    std::span<const std::uint8_t> account_key) {
    auto sealed = crypto::encrypt_vault(vault, account_key);
    if (!sealed) return std::unexpected(sealed.error());
    auto pick = [](const std::string& r, const std::string& l) { return r.empty() ? l : r; };
    EncryptedVaultContainer c;
    c.account_id = pick(remote.account_id, local.account_id);
    c.muk_salt = pick(remote.muk_salt, local.muk_salt);
    c.wrapped_account_key = pick(remote.wrapped_account_key, local.wrapped_account_key);
    c.wrap_nonce = pick(remote.wrap_nonce, local.wrap_nonce);
    c.kdf_params = remote.ciphertext.empty() ? local.kdf_params : remote.kdf_params;
    c.server_revision = remote.server_revision;
    c.nonce = std::move(sealed->nonce);
    c.ciphertext = std::move(sealed->ciphertext);
    return c;
}

std::expected<Vault, std::string> merge_with_remote(Vault local, const EncryptedVaultContainer& remote,
                                                    std::span<const std::uint8_t> account_key) {
    if (remote.ciphertext.empty()) return std::move(local).normalized();
    auto remote_vault = crypto::decrypt_vault(remote.ciphertext, remote.nonce, account_key);
    if (!remote_vault) return std::unexpected(remote_vault.error());
    return models::merge_vaults(std::move(local), std::move(*remote_vault));
}

bool has_local_contributions(const Vault& local, const Vault& remote, const Vault& merged) {
    return list_contributes(local.entries, remote.entries, merged.entries) ||
           list_contributes(local.vaults, remote.vaults, merged.vaults, /*skip_personal=*/true) ||
           list_contributes(local.stored_passkeys, remote.stored_passkeys, merged.stored_passkeys) ||
           list_contributes(local.attachment_refs, remote.attachment_refs, merged.attachment_refs) ||
           key_pairs_contribute(local, remote, merged) ||
           set_contributes(local.recipient_key_pins, remote.recipient_key_pins, merged.recipient_key_pins) ||
           set_contributes(local.security_findings, remote.security_findings, merged.security_findings);
}

std::expected<PullResult, std::string> pull_and_merge_with_status(VaultSyncTransport& transport,
                                                                  Vault local_in,
                                                                  std::span<const std::uint8_t> account_key) {
    Vault local = std::move(local_in).normalized();
    auto remote = transport.download_vault();
    if (!remote) return std::unexpected(remote.error());
    Vault merged;
    bool contributes = true;
    if (remote->ciphertext.empty()) {
        merged = local;
    } else {
        auto remote_vault = crypto::decrypt_vault(remote->ciphertext, remote->nonce, account_key);
        if (!remote_vault) return std::unexpected(remote_vault.error());
        merged = models::merge_vaults(local, *remote_vault);
        contributes = has_local_contributions(local, remote_vault->normalized(), merged);
    }
    auto container = encrypt_outbound(merged, *remote, *remote, account_key);
    if (!container) return std::unexpected(container.error());
    return PullResult{std::move(*container), std::move(merged), contributes};
}

std::expected<PushResult, std::string> sync_vault_with_cloud(
    VaultSyncTransport& transport, Vault vault, const EncryptedVaultContainer& template_container,
    std::span<const std::uint8_t> account_key) {
    return push_with_retries(
        [&](const EncryptedVaultContainer& c, const std::optional<std::string>& key) {
            return transport.upload_vault_with_share_key(c, key);
        },
        [&] { return transport.download_vault(); }, std::move(vault), template_container, account_key);
}

std::expected<bool, std::string> remote_changed(api::ApiClient& client, std::uint64_t known_revision) {
    auto remote = client.get_vault_revision();
    if (!remote) return std::unexpected(remote.error());
    return *remote != known_revision;
}

std::expected<PushResult, std::string> push_vault(api::ApiClient& client, const Vault& vault,
                                                  const EncryptedVaultContainer& template_container,
                                                  std::span<const std::uint8_t> account_key) {
    return push_with_retries(
        [&](const EncryptedVaultContainer& c, const std::optional<std::string>& key) {
            return client.api::ApiClient::upload_vault_with_share_key(c, key);
        },
        [&] { return client.api::ApiClient::download_vault(); }, vault, template_container, account_key);
}

}  // namespace kelvo_core::sync
