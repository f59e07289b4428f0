/*
 * Builds the content security policy text and the settings for update checks. The policy is one
 * constant table, which callers can read as data or have joined into a single string. The updater
 * path takes a host and a public key, checks both, and only then puts together an HTTPS endpoint
 * that still holds placeholders. A separate step fills those placeholders for a given target,
 * architecture and version. Nothing here keeps mutable state, so the functions can be called in
 * any order.
 */
#include "kelvo_desktop/session/app_config.hpp"

#include <algorithm>
#include <cctype>

#include "kelvo_core/crypto.hpp"

#ifndef KELVO_UPDATE_HOST
#define KELVO_UPDATE_HOST ""
#endif
#ifndef KELVO_UPDATE_PUBKEY
#define KELVO_UPDATE_PUBKEY ""
#endif

namespace kelvo_desktop::app_config {

namespace {

constexpr std::array<std::string_view, 1> kSelf = {"'self'"};
// Inline styles are allowed, while scripts use kSelf, which has no such exception.
constexpr std::array<std::string_view, 2> kStyle = {"'self'", "'unsafe-inline'"};
constexpr std::array<std::string_view, 3> kImg = {"'self'", kAssetScheme, kAssetOrigin};
// Besides the IPC sources, this admits any HTTPS host, but plain HTTP only to the loopback names,
// on any port.
constexpr std::array<std::string_view, 5> kConnect = {kIpcScheme, kIpcOrigin, "https:", "http://127.0.0.1:*",
                                                      "http://localhost:*"};
constexpr std::array<std::string_view, 1> kNone = {"'none'"};

// csp_text writes the directives in this order. The array size must match the number of rows,
// because a larger size would add blank entries that still get written out.
constexpr std::array<CspDirective, 9> kDirectives = {{
    {"default-src", kSelf},
    {"script-src", kSelf},
    {"style-src", kStyle},
    {"img-src", kImg},
    {"connect-src", kConnect},
    {"object-src", kNone},
    {"frame-ancestors", kNone},
    {"base-uri", kSelf},
    {"form-action", kSelf},
}};

bool is_hex(char c) {
    // The cast matters because isxdigit is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// A host name or address with an optional port: nothing that could change the URL's path.
bool plain_host(std::string_view host) {
    // all_of is true for an empty range, so emptiness is tested separately. "example.com:8443" and
    // "[::1]:8080" pass; a '/', '?', '#' or '@' fails.
    return !host.empty() && std::ranges::all_of(host, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    });
}

}  // namespace

// The span views static storage, so it stays valid for the whole run.
std::span<const CspDirective> csp_directives() noexcept {
    return kDirectives;
}

std::string csp_text() {
    std::string out;
    for (const CspDirective& d : kDirectives) {
        // The separator goes before every directive but the first, giving "default-src 'self';
        // script-src 'self'; ..." with no trailing semicolon.
        if (!out.empty()) out += "; ";
        out += d.name;
        for (std::string_view source : d.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::expected<void, std::string> check_update_pubkey(std::string_view pubkey) {
    constexpr std::size_t kTextLength = 152;
    constexpr std::size_t kLineLength = 56;
    // Unpadded Base64 turns 4 characters into 3 bytes, so 152 characters give 114 bytes, which is
    // two lines of 56 plus their newlines.
    if (pubkey.size() != kTextLength || pubkey.back() == '=') {
        return std::unexpected(std::string("update public key: expected 152 Base64 characters"));
    }
    auto file = kelvo_core::crypto::base64_decode(pubkey);
    if (!file) return std::unexpected("update public key: " + file.error());
    const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    // The size is compared first, which keeps the index 56 in range. The newlines must sit at 56
    // and 113.
    if (text.size() != 2 * (kLineLength + 1) || text[kLineLength] != '\n' || text.back() != '\n') {
        return std::unexpected(std::string("update public key: expected two lines of 56 characters"));
    }
    const std::string_view comment = text.substr(0, kLineLength);
    const std::string_view key_line = text.substr(kLineLength + 1, kLineLength);
    // The last 16 characters of the comment line, positions 40 to 55, must be hex digits.
    if (!std::ranges::all_of(comment.substr(kLineLength - 16), is_hex)) {
        return std::unexpected(std::string("update public key: the comment does not end with the key id"));
    }
    auto key = kelvo_core::crypto::base64_decode(key_line);
    // The 56 characters of the key line decode to 42 bytes, of which the first two must be "Ed".
    if (!key || key->size() != 42 || (*key)[0] != 'E' || (*key)[1] != 'd') {
        return std::unexpected(std::string("update public key: not an Ed25519 public key"));
    }
    return {};
}

std::expected<std::optional<UpdaterSettings>, std::string> make_updater_settings(std::string_view host,
                                                                                 std::string_view pubkey) {
    // A missing host or key is not an error: the result is a success holding no settings, which
    // callers must tell apart from a failure.
    if (host.empty() || pubkey.empty()) return std::optional<UpdaterSettings>();
    if (!plain_host(host)) return std::unexpected(std::string("update host: not a plain host name"));
    if (auto valid = check_update_pubkey(pubkey); !valid) return std::unexpected(std::move(valid.error()));
    UpdaterSettings settings;
    settings.endpoint = "https://";
    settings.endpoint += host;
    settings.endpoint += kUpdatePathTemplate;
    settings.pubkey = std::string(pubkey);
    return std::optional<UpdaterSettings>(std::move(settings));
}

std::expected<std::optional<UpdaterSettings>, std::string> updater_settings() {
    return make_updater_settings(KELVO_UPDATE_HOST, KELVO_UPDATE_PUBKEY);
}

std::string update_url(std::string_view endpoint, std::string_view target, std::string_view arch,
                       std::string_view current_version) {
    std::string out(endpoint);
    auto put = [&out](std::string_view placeholder, std::string_view value) {
        // The search resumes after the inserted text, so a value containing its own placeholder
        // cannot loop forever. With target "linux", "/{{target}}/x" becomes "/linux/x".
        for (std::size_t at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + value.size())) {
            out.replace(at, placeholder.size(), value);
        }
    };
    put("{{target}}", target);
    put("{{arch}}", arch);
    put("{{current_version}}", current_version);
    return out;
}

}  // namespace kelvo_desktop::app_config
