#include "kelvo_core/secret_ref.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvo_core/text.hpp"
#include "kelvo_core/url.hpp"

namespace kelvo_core::secret_ref {
namespace {

using text::ascii_iequals;
using text::ascii_lowercase;
using text::trim_unicode_whitespace;

bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_active(const auto& record) {
    return !record.deleted_at.has_value();
}

// The one element of `items` that `pred` accepts; none when zero or several do.
template <class T, class Pred>
const T* exactly_one(const std::vector<const T*>& items, Pred pred) {
    const T* found = nullptr;
    for (const T* item : items) {
        if (!pred(*item)) continue;
        if (found != nullptr) return nullptr;
        found = item;
    }
    return found;
}

// The host of an entry's address: "https://" put in front when the text has
// no "://", the host lower-cased and one leading "www." removed.
std::optional<std::string> address_host(std::string_view url) {
    std::string text(url);
    if (text.find("://") == std::string::npos) text.insert(0, "https://");
    auto host = kelvo_core::url::host_of(text);
    if (!host) return std::nullopt;
    std::string out = ascii_lowercase(*host);  // hosts are ASCII by now
    if (out.starts_with("www.")) out.erase(0, 4);
    return out;
}

const std::optional<std::string>& field_of(const models::VaultEntry& entry, Field field) {
    switch (field.kind) {
        case Field::Password:
            return entry.password;
        case Field::Username:
            return entry.username;
        case Field::Url:
            return entry.url;
        case Field::Totp:
            return entry.totp_secret;
    }
    return entry.password;
}

}  // namespace

std::optional<Field> Field::from_str_lossy(std::string_view raw) {
    std::string_view t = trim_unicode_whitespace(raw);
    const std::string name = ascii_lowercase(t);
    if (name == "password" || name == "pass" || name == "pwd") return Field::Password;
    if (name == "username" || name == "user" || name == "login") return Field::Username;
    if (name == "url" || name == "site" || name == "website") return Field::Url;
    if (name == "totp" || name == "totp_secret") return Field::Totp;
    return std::nullopt;
}

std::optional<std::string> decode_component(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.push_back(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hex_value(raw[i + 1]);
        const int lo = hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = text::decode_utf8(bytes, i);
        if (!cp || is_control(*cp)) return std::nullopt;
    }
    return std::string(trim_unicode_whitespace(bytes));
}

std::optional<SecretRef> SecretRef::parse(std::string_view text) {
    if (!text.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = text.substr(kScheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));

    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (parts.size() > 3) return std::nullopt;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;

    auto vault = decode_component(parts[0]);
    auto item = decode_component(parts[1]);
    if (!vault || !item || vault->empty() || item->empty()) return std::nullopt;

    SecretRef ref{std::move(*vault), std::move(*item), std::nullopt};
    if (parts.size() == 3) {
        ref.field = Field::from_str_lossy(parts[2]);
        if (!ref.field) return std::nullopt;
    }
    return ref;
}

std::optional<secret::SecretString> SecretRef::resolve(const models::Vault& doc) const {
    const std::string_view vault_key = trim_unicode_whitespace(vault);
    const std::string_view item_key = trim_unicode_whitespace(item);
    if (vault_key.empty() || item_key.empty()) return std::nullopt;

    std::vector<const models::VaultInfo*> vaults;
    for (const auto& v : doc.vaults) vaults.push_back(&v);

    const models::VaultInfo* found_vault = nullptr;
    // An id, even of a deleted vault, decides the stage: names never shadow ids.
    const bool any_id =
        std::any_of(doc.vaults.begin(), doc.vaults.end(), [&](const auto& v) { return v.id == vault_key; });
    if (any_id) {
        found_vault = exactly_one(vaults, [&](const auto& v) { return is_active(v) && v.id == vault_key; });
    } else if (ascii_iequals(vault_key, "personal") || ascii_iequals(vault_key, "personal vault") ||
               ascii_iequals(vault_key, "cofre pessoal")) {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && v.id == models::kPersonalVaultId; });
    } else {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && ascii_iequals(v.name, vault_key); });
    }
    if (found_vault == nullptr) return std::nullopt;

    std::vector<const models::VaultEntry*> entries;
    for (const auto& e : doc.entries) {
        const std::string_view vid = e.vault_id ? std::string_view(*e.vault_id) : models::kPersonalVaultId;
        if (vid == found_vault->id) entries.push_back(&e);
    }

    const models::VaultEntry* found = nullptr;
    const bool id_known =
        std::any_of(entries.begin(), entries.end(), [&](const auto* e) { return e->id == item_key; });
    const bool name_known = std::any_of(entries.begin(), entries.end(), [&](const auto* e) {
        return is_active(*e) && ascii_iequals(e->name, item_key);
    });
    if (id_known) {
        found = exactly_one(entries, [&](const auto& e) { return is_active(e) && e.id == item_key; });
    } else if (name_known) {
        found = exactly_one(entries,
                            [&](const auto& e) { return is_active(e) && ascii_iequals(e.name, item_key); });
    } else {
        const std::string host_key = ascii_lowercase(item_key);
        found = exactly_one(entries, [&](const auto& e) {
            if (!is_active(e)) return false;
            auto host = address_host(e.url ? std::string_view(*e.url) : std::string_view());
            return host && *host == host_key;
        });
    }
    if (found == nullptr) return std::nullopt;

    const auto& value = field_of(*found, field.value_or(Field::Password));
    return secret::SecretString(value ? std::string_view(*value) : std::string_view());
}

}  // namespace kelvo_core::secret_ref
