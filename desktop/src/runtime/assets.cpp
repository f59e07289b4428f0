/*
 * Turns a request path into a front-end response from a table of Brotli-compressed assets built
 * into the program. resolve_asset drives the work: it normalises the path, looks it up under a few
 * candidate keys, falls back to the index page, then decompresses the entry and picks its content
 * type. HTML pages go further: nonce placeholders in the body are filled with random values, and
 * these nonces plus the page's hashes are merged into the Content-Security-Policy header. Body and
 * header must therefore come from the same call. Failures come back as error strings in
 * std::expected.
 */
#include "kelvo_desktop/runtime/assets.hpp"

#include <brotli/decode.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "kelvo_core/crypto.hpp"
#include "kelvo_desktop/session/app_config.hpp"

namespace kelvo_desktop::assets {

namespace {

constexpr std::string_view kIndexKey = "/index.html";
constexpr std::size_t kNonceBytes = 16;

// `ext` is given without its dot, and the dot is checked separately, so "/a.html" matches "html"
// but "/ahtml" does not. The size test comes first and keeps the index of the dot in range.
bool ends_with_ext(std::string_view path, std::string_view ext) {
    return path.size() > ext.size() && path.ends_with(ext) && path[path.size() - ext.size() - 1] == '.';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes "%XX" escapes; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text, so a "%4" at the very end is copied unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                // With the loop's own step this passes the whole escape, so decoding happens once:
                // "%2541" becomes "%41", not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// The path as a log line shows it: a decoded request path may hold line breaks
// or other control bytes, which must not forge or split lines.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20
        // and UTF-8 text would be escaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            // Room for a backslash, "x", two hex digits and the terminator; a line feed becomes
            // \x0a.
            std::array<char, 5> escaped{};
            std::snprintf(escaped.data(), escaped.size(), "\\x%02x", byte);
            out += escaped.data();
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::expected<std::string, std::string> fresh_nonce() {
    std::array<std::uint8_t, kNonceBytes> bytes{};
    // RAND_bytes reports success only with 1. On any other result the zero-filled buffer must not
    // become a nonce, since it would be predictable.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        return std::unexpected("No secure random bytes for a page nonce");
    }
    return kelvo_core::crypto::base64_encode(bytes);
}

// Replaces every occurrence of the placeholder by its own fresh nonce and
// returns the policy sources ("'nonce-...'") of the nonces used.
std::expected<std::vector<std::string>, std::string> insert_nonces(std::string& body,
                                                                   std::string_view placeholder) {
    std::vector<std::string> sources;
    std::size_t at = body.find(placeholder);
    while (at != std::string::npos) {
        auto nonce = fresh_nonce();
        // The body may already be partly rewritten here, so a caller has to drop it on error, as
        // resolve_asset does.
        if (!nonce) return std::unexpected(nonce.error());
        body.replace(at, placeholder.size(), *nonce);
        sources.push_back("'nonce-" + *nonce + "'");
        // The search resumes behind the inserted nonce, so the new text is not scanned again.
        at = body.find(placeholder, at + nonce->size());
    }
    return sources;
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\t') ++end;
        // Trailing blanks leave `end` equal to `i`; the test keeps an empty word out of the
        // result.
        if (end > i) words.emplace_back(text.substr(i, end - i));
        i = end;
    }
    return words;
}

// Adds sources to the named directive, creating it at the end of the list if it is missing. With
// no sources the policy stays untouched, so no new directive appears that would override
// default-src.
void add_sources(std::vector<Directive>& directives, std::string_view name,
                 std::span<const std::string> sources) {
    if (sources.empty()) return;
    auto it = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.name == name; });
    if (it == directives.end()) {
        directives.push_back(Directive{std::string(name), {}});
        // push_back may reallocate and invalidate `it`, so it is taken again.
        it = directives.end() - 1;
    }
    // A newly created directive replaces the default-src fallback for its kind, so without 'self'
    // the app's own files would be blocked.
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
        it->sources.emplace_back("'self'");
    }
    it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

}  // namespace

// Binary search, so the table must be sorted by path in string_view order. The result points into
// the table, or is null if no path matches exactly.
const AssetEntry* FrontEndAssets::find(std::string_view path) const noexcept {
    const auto it = std::lower_bound(table.begin(), table.end(), path,
                                     [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == table.end() || it->path != path) return nullptr;
    return &*it;
}

// Returns the hashes shared by all pages followed by those of the given page. `path` must be
// spelled as in the page list; an unknown page gets just the shared ones.
std::vector<CspHash> FrontEndAssets::csp_hashes(std::string_view path) const {
    std::vector<CspHash> out(module_hashes.begin(), module_hashes.end());
    for (const PageHashes& page : page_hashes) {
        if (page.page == path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    }
    return out;
}

std::expected<std::string, std::string> decompress(const AssetEntry& entry) {
    std::string out(entry.plain_size, '\0');
    // Passed in as the room available and set by the decoder to the number of bytes written.
    std::size_t decoded = out.size();
    // Decoding into a buffer of exactly the recorded size fails on a stream
    // that would produce more; a shorter one is caught by the size check.
    const BrotliDecoderResult result = BrotliDecoderDecompress(
        entry.brotli.size(), entry.brotli.data(), &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.plain_size) {
        return std::unexpected("Built-in asset `" + std::string(entry.path) + "` is damaged");
    }
    return out;
}

std::string_view content_type_for(std::string_view path) noexcept {
    if (ends_with_ext(path, "html")) return "text/html";
    if (ends_with_ext(path, "js")) return "text/javascript";
    if (ends_with_ext(path, "css")) return "text/css";
    if (ends_with_ext(path, "svg")) return "image/svg+xml";
    if (ends_with_ext(path, "png")) return "image/png";
    if (ends_with_ext(path, "woff2")) return "font/woff2";
    return "application/octet-stream";
}

// Parses the policy into directives, adds the sources and joins it again with "; ". For example,
// "default-src 'self'" with one script source 'nonce-x' and no style source gives "default-src
// 'self'; script-src 'self' 'nonce-x'".
std::string extend_csp(std::string_view policy, std::span<const std::string> script_sources,
                       std::span<const std::string> style_sources) {
    std::vector<Directive> directives;
    std::size_t start = 0;
    while (start <= policy.size()) {
        // Without a further ";" find returns npos, and min cuts that to the policy's end; `start`
        // then moves past the size and the loop stops.
        const std::size_t end = std::min(policy.find(';', start), policy.size());
        auto words = split_blanks(policy.substr(start, end - start));
        if (!words.empty()) {
            Directive d{std::move(words.front()), {}};
            d.sources.assign(std::make_move_iterator(words.begin() + 1),
                             std::make_move_iterator(words.end()));
            directives.push_back(std::move(d));
        }
        start = end + 1;
    }
    add_sources(directives, "script-src", script_sources);
    add_sources(directives, "style-src", style_sources);

    std::string out;
    for (const Directive& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const std::string& source : d.sources) {
            out += ' ';
            out += source;
        }
    }
    return out;
}

std::expected<AssetResponse, std::string> resolve_asset(const FrontEndAssets& assets,
                                                        std::string_view request_path) {
    // The query and fragment are cut before decoding, so an escaped "%3F" stays part of the path
    // instead of starting a query.
    std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
    std::string path = percent_decode(raw);
    if (path.starts_with('/')) path.erase(0, 1);
    if (path.ends_with('/')) path.pop_back();
    if (path.empty()) path = "index.html";

    AssetResponse response;
    const std::string key = "/" + path;
    const AssetEntry* entry = nullptr;
    // The exact key wins, then the page name without its extension, then a directory index:
    // "/docs/" tries "/docs", "/docs.html" and "/docs/index.html".
    for (const std::string& candidate : {key, key + ".html", key + "/index.html"}) {
        entry = assets.find(candidate);
        if (entry != nullptr) break;
    }
    if (entry == nullptr) {
        // An unknown path is not an error: it is answered with the index page, and the debug log
        // records the miss.
        response.debug_log = "Asset `" + printable(path) + "` not found; fallback to index.html";
        entry = assets.find(kIndexKey);
        if (entry == nullptr) return std::unexpected("The built-in assets have no /index.html");
    }

    auto body = decompress(*entry);
    if (!body) return std::unexpected(body.error());
    response.path = std::string(entry->path);
    response.content_type = std::string(content_type_for(entry->path));
    response.body = std::move(*body);

    // From here on the entry's own path is used, not the requested one, so a fallback gets the
    // index page's type, hashes and policy.
    if (ends_with_ext(entry->path, "html")) {
        auto script_sources = insert_nonces(response.body, kScriptNoncePlaceholder);
        if (!script_sources) return std::unexpected(script_sources.error());
        auto style_sources = insert_nonces(response.body, kStyleNoncePlaceholder);
        if (!style_sources) return std::unexpected(style_sources.error());
        for (const CspHash& hash : assets.csp_hashes(entry->path)) {
            // References the list inside the expected value, so the hashes join the nonces that go
            // into the header below.
            auto& into = hash.kind == CspHashKind::script ? *script_sources : *style_sources;
            into.emplace_back(hash.text);
        }
        response.headers.emplace_back(
            "Content-Security-Policy",
            extend_csp(app_config::kContentSecurityPolicy, *script_sources, *style_sources));
    }
    return response;
}

}  // namespace kelvo_desktop::assets
