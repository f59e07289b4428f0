#include "kelvo_core/secret_ref.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace kelvo_core::secret_ref {
namespace {

// Decodes one UTF-8 scalar value at `i` (strict: no overlongs, surrogates or
// values above U+10FFFF); advances `i`. Returns -1 for invalid input.
std::int32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    std::int32_t cp = 0;
    std::int32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    return cp;
}

bool is_white_space(std::int32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

bool is_control(std::int32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const std::int32_t cp = next_code_point(s, i);
        if (cp < 0) return s;  // not UTF-8: callers only pass checked text
        if (!is_white_space(cp)) {
            if (!seen) begin = at;
            seen = true;
            end = i;
        }
    }
    return seen ? s.substr(begin, end - begin) : std::string_view();
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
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

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
    void operator()(char* p) const { curl_free(p); }
};

// The host of an entry's address as a browser would see it: WHATWG-style
// pre-processing (outer control characters and spaces stripped, tabs and line
// breaks removed, "\" read as "/" for special schemes), then the URL parser,
// the host lower-cased, one leading "www." gone.
std::optional<std::string> address_host(std::string_view url) {
    std::string text;
    {
        std::size_t b = 0;
        std::size_t e = url.size();
        while (b < e && static_cast<unsigned char>(url[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(url[e - 1]) <= 0x20) --e;
        for (char c : url.substr(b, e - b))
            if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    if (text.find("://") == std::string::npos) text.insert(0, "https://");
    const auto scheme_end = text.find(':');
    const std::string scheme = ascii_lowered(std::string_view(text).substr(0, scheme_end));
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
        scheme == "file") {
        for (std::size_t i = scheme_end; i < text.size(); ++i)
            if (text[i] == '\\') text[i] = '/';
    }

    std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
    if (!handle) return std::nullopt;
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
        return std::nullopt;
    }
    // No punycode conversion: libcurl's depends on the process locale, and
    // the same entry must match the same way in every process.
    char* raw = nullptr;
    const CURLUcode rc = curl_url_get(handle.get(), CURLUPART_HOST, &raw, 0);
    std::unique_ptr<char, CurlFree> host(raw);
    if (rc == CURLUE_NO_HOST) return std::string();
    if (rc != CURLUE_OK || !host) return std::nullopt;
    std::string out = ascii_lowered(host.get());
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
    std::string_view t = trim(raw);
    const std::string name = ascii_lowered(t);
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
        const std::int32_t cp = next_code_point(bytes, i);
        if (cp < 0 || is_control(cp)) return std::nullopt;
    }
    return std::string(trim(bytes));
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
    const std::string_view vault_key = trim(vault);
    const std::string_view item_key = trim(item);
    if (vault_key.empty() || item_key.empty()) return std::nullopt;

    std::vector<const models::VaultInfo*> vaults;
    for (const auto& v : doc.vaults) vaults.push_back(&v);

    const models::VaultInfo* found_vault = nullptr;
    // An id, even of a deleted vault, decides the stage: names never shadow ids.
    const bool any_id =
        std::any_of(doc.vaults.begin(), doc.vaults.end(), [&](const auto& v) { return v.id == vault_key; });
    if (any_id) {
        found_vault = exactly_one(vaults, [&](const auto& v) { return is_active(v) && v.id == vault_key; });
    } else if (eq_ignore_ascii_case(vault_key, "personal") ||
               eq_ignore_ascii_case(vault_key, "personal vault") ||
               eq_ignore_ascii_case(vault_key, "cofre pessoal")) {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && v.id == models::kPersonalVaultId; });
    } else {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && eq_ignore_ascii_case(v.name, vault_key); });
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
        return is_active(*e) && eq_ignore_ascii_case(e->name, item_key);
    });
    if (id_known) {
        found = exactly_one(entries, [&](const auto& e) { return is_active(e) && e.id == item_key; });
    } else if (name_known) {
        found = exactly_one(
            entries, [&](const auto& e) { return is_active(e) && eq_ignore_ascii_case(e.name, item_key); });
    } else {
        const std::string host_key = ascii_lowered(item_key);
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
