#pragma once
// The built-in front end: every file of the built web pages, Brotli-compressed
// into a read-only table compiled into the executable (by desktop/tools/asset_gen),
// with the SHA-256 hashes of the scripts the pages run, and the resolver that
// turns a window's request path into the response the runtime sends: the
// decompressed body, its content type and, for pages, the content security
// policy extended by those hashes and fresh nonces.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo_desktop::assets {

enum class CspHashKind { script, style };

// One policy source expression, "'sha256-<Base64 of the digest>'" (53 characters).
struct CspHash {
    CspHashKind kind = CspHashKind::script;
    std::string_view text;
};

struct AssetEntry {
    std::string_view path;  // absolute URL path, e.g. "/index.html"
    std::span<const std::uint8_t> brotli;
    std::size_t plain_size = 0;
};

struct PageHashes {
    std::string_view page;  // page path, e.g. "/unlock/index.html"
    std::span<const CspHash> hashes;
};

// Immutable, shared by all threads. The built-in instance is constant data;
// tests build their own over vectors.
struct FrontEndAssets {
    std::span<const AssetEntry> table;  // sorted by path (bytewise), unique paths
    std::span<const CspHash> module_hashes;
    std::span<const PageHashes> page_hashes;

    // Exact-match lookup; nullptr when no file has that path. Allocates nothing.
    const AssetEntry* find(std::string_view path) const noexcept;
    // The module script hashes followed by the page's own entries (none for a
    // path that is not a page).
    std::vector<CspHash> csp_hashes(std::string_view path) const;
};

// The table generated at build time from the built front-end files.
const FrontEndAssets& built_in_assets() noexcept;

// The Brotli-decompressed bytes of one entry; an error when the stored bytes
// do not decode to exactly the recorded size.
std::expected<std::string, std::string> decompress(const AssetEntry& entry);

// Tokens that a page writes where the runtime puts a fresh nonce, e.g.
// <style nonce="__KELVO_STYLE_NONCE__">. Each occurrence gets its own nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__KELVO_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__KELVO_STYLE_NONCE__";

struct AssetResponse {
    int status = 200;
    std::string path;  // the table key served, e.g. "/index.html" for a fallback
    std::string content_type;
    std::string body;
    // Response headers; for a page exactly one, "Content-Security-Policy".
    std::vector<std::pair<std::string, std::string>> headers;
    // "Asset `{path}` not found; fallback to index.html" when an unknown path was
    // answered with the main page, empty otherwise. The runtime decides whether
    // to print it (a debug line, not an error).
    std::string debug_log;
};

// Resolves a window's request path (the path of the app-scheme URI; a query or
// fragment, if the caller left one on, is ignored; percent escapes are decoded):
// one trailing "/" dropped, an empty path is "index.html"; then the key, the key
// + ".html", the key + "/index.html"; anything else is answered with
// "/index.html". Errors only for a damaged table (no "/index.html", bad Brotli)
// or no secure randomness for a nonce.
std::expected<AssetResponse, std::string> resolve_asset(const FrontEndAssets& assets,
                                                        std::string_view request_path);

// The content type named by a path's extension (html, js, css, svg, png, woff2);
// "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view path) noexcept;

// Adds sources to the script-src and style-src directives of a policy. A
// directive that receives anything is created (at the end) if missing and gets
// "'self'" if it lacks it; one with nothing to add is left as it is. Directives
// are written "name source source" and joined by "; ".
std::string extend_csp(std::string_view policy, std::span<const std::string> script_sources,
                       std::span<const std::string> style_sources);

}  // namespace kelvo_desktop::assets
