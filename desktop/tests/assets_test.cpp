// The built-in front end: the generated table against the files it was built
// from, request resolution, the page policy with its hashes and nonces, and
// the generator itself.

#include "kelvo_desktop/runtime/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kelvo_desktop/session/app_config.hpp"

namespace kelvo_desktop::assets {
// Generated in the test build from tests/fixtures/asset_gen.
const FrontEndAssets& fixture_assets() noexcept;
}  // namespace kelvo_desktop::assets

namespace {

namespace fs = std::filesystem;
using namespace kelvo_desktop::assets;

// Reads raw bytes, as the results are hashed and compared exactly. A file that cannot be opened
// gives "" and no failure.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file under a folder by its URL path.
std::map<std::string, std::string> files_under(const fs::path& root) {
    // The map orders paths by their bytes, the same order the generated table must have, so the
    // two can be walked side by side.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            // The path relative to the root, with forward slashes and a leading one: "assets/a.js"
            // under the root becomes "/assets/a.js".
            files.emplace("/" + entry.path().lexically_relative(root).generic_string(),
                          read_bytes(entry.path()));
        }
    }
    return files;
}

// The built front end names its modules "/assets/<role>-<content hash>.js"; the policy lists
// them in this order of roles.
const std::array<std::string, 8> kModuleRoles = {"main",   "icons",   "bootstrap", "preact",
                                                 "shared", "virtual", "app",       "unlock"};

// The path of the built module of a role, "" when there is none or more than one.
std::string built_module(const std::string& role) {
    std::string found;
    for (const auto& [path, bytes] : files_under(KELVO_UI_DIST_DIR)) {
        // The dash belongs to the prefix, so the role "app" does not match a file whose name
        // merely begins with those letters.
        const std::string prefix = "/assets/" + role + "-";
        // The part after the prefix may hold no further dash. A name such as
        // "/assets/app-extra-1.js" is therefore not taken for the role "app".
        if (path.starts_with(prefix) && path.ends_with(".js") &&
            path.find('-', prefix.size()) == std::string::npos) {
            // A second match makes the role ambiguous. Returning "" makes the callers fail on the
            // lookup instead of testing whichever file came first.
            if (!found.empty()) return {};
            found = path;
        }
    }
    return found;
}

// A request written against "main.js" and "unlock.js", made to name the built modules.
std::string with_built_names(std::string text) {
    for (const char* role : {"main", "unlock"}) {
        const std::string stand_in = std::string(role) + ".js";
        const std::string built = fs::path(built_module(role)).filename().string();
        // The search resumes behind the inserted name, so that text just put in is not searched
        // again. The match may stand anywhere, which also covers "/assets%2fmain.js" and names
        // inside expected log lines.
        for (std::size_t at = 0; (at = text.find(stand_in, at)) != std::string::npos; at += built.size()) {
            text.replace(at, stand_in.size(), built);
        }
    }
    return text;
}

// Computed here with OpenSSL, apart from the generator.
std::string sha256_source(std::string_view bytes) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr), 1);
    // Base64 turns 32 bytes into 44 characters, and EVP_EncodeBlock adds a terminating NUL, hence
    // 45. The returned length leaves the NUL out.
    std::array<unsigned char, 45> text{};
    const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)) +
           "'";
}

// Takes the text from the first opening mark to the first closing mark after it. If either is
// absent the result is "", the same as for an empty match, so callers check the result when that
// matters.
std::string between(std::string_view text, std::string_view open, std::string_view close) {
    const std::size_t start = text.find(open);
    if (start == std::string_view::npos) return {};
    const std::size_t end = text.find(close, start + open.size());
    if (end == std::string_view::npos) return {};
    return std::string(text.substr(start + open.size(), end - start - open.size()));
}

// Gives "" when the response has no policy; the header name must match in case too.
std::string csp_of(const AssetResponse& response) {
    for (const auto& [name, value] : response.headers) {
        if (name == "Content-Security-Policy") return value;
    }
    return {};
}

// Each hash gets a space in front, so the result can be appended directly after a source such as
// 'self', and an empty list adds nothing.
std::string join_hashes(std::span<const CspHash> hashes) {
    std::string out;
    for (const CspHash& hash : hashes) out += " " + std::string(hash.text);
    return out;
}

// Uses EXPECT because ASSERT cannot stand in a function that returns a value. On failure the
// caller goes on with an empty response, and its own checks then fail too. The error is read only
// in the failure message, so not when there is a value.
AssetResponse resolve_ok(const FrontEndAssets& assets, std::string_view path) {
    auto response = resolve_asset(assets, path);
    EXPECT_TRUE(response.has_value()) << path << ": " << response.error();
    return response.value_or(AssetResponse{});
}

// The directives behind style-src, which are the same on all pages. The tests build the part
// before them and compare the policy as a whole.
const std::string kPolicyAfterStyle =
    "img-src 'self' kelvo-asset: kelvo-asset://localhost; "
    "connect-src kelvo-ipc: kelvo-ipc://localhost https: http://127.0.0.1:* http://localhost:*; "
    "object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

// The base64 form of 16 bytes: 128 bits fill 22 characters, and two "=" complete the last group of
// four.
const std::regex kNonce("[A-Za-z0-9+/]{22}==");

// Pairs a generated table with the folder it was generated from, so that the same checks run on
// both.
struct TableSource {
    const FrontEndAssets* assets;
    const char* dir;
};

const std::array<TableSource, 2> kTables = {
    {{&built_in_assets(), KELVO_UI_DIST_DIR}, {&fixture_assets(), KELVO_FIXTURE_UI_DIR}}};

// ---- The generated table ---------------------------------------------------

TEST(AssetTable, HoldsEveryBuiltFileAndDecompressesToItsBytes) {
    for (const TableSource& source : kTables) {
        SCOPED_TRACE(source.dir);
        const auto files = files_under(source.dir);
        // The sizes must agree before the loop, which advances the file iterator once for each
        // entry and would otherwise run past the end.
        ASSERT_EQ(source.assets->table.size(), files.size());
        auto file = files.begin();
        for (const AssetEntry& entry : source.assets->table) {
            EXPECT_EQ(entry.path, file->first);  // sorted bytewise, one entry per file
            auto plain = decompress(entry);
            ASSERT_TRUE(plain.has_value()) << plain.error();
            EXPECT_EQ(*plain, file->second) << entry.path;
            // The lookup returns the entry inside the table itself, so addresses are compared, not
            // contents.
            EXPECT_EQ(source.assets->find(entry.path), &entry);
            ++file;
        }
    }
    // Only complete file paths match: a folder, an empty path and an unknown name all give
    // nullptr.
    EXPECT_EQ(built_in_assets().find("/assets"), nullptr);
    EXPECT_EQ(built_in_assets().find(""), nullptr);
    EXPECT_EQ(built_in_assets().find("/zzz"), nullptr);
}

TEST(AssetTable, ModuleHashesAreThoseOfEveryScriptFileInRoleOrder) {
    for (const TableSource& source : kTables) {
        SCOPED_TRACE(source.dir);
        std::vector<std::string> expected;
        const auto files = files_under(source.dir);
        // Compared by address to tell the real front end from the fixture, as the two follow
        // different ordering rules.
        if (source.assets == &built_in_assets()) {
            // The eight modules of the built front end, by role; nothing else is a script.
            for (const std::string& role : kModuleRoles) {
                const std::string path = built_module(role);
                // An absent or ambiguous module stops here, before files.at would throw on the
                // empty path.
                ASSERT_FALSE(path.empty()) << role;
                expected.push_back(sha256_source(files.at(path)));
            }
            // Guards against a ninth script: one with an unlisted role would have no hash in the
            // expected list.
            EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                    [](const auto& f) { return f.first.ends_with(".js"); }),
                      8);
        } else {
            // Names of no known role keep path order.
            for (const auto& [path, bytes] : files) {
                // The map is already in path order, so appending is enough.
                if (path.ends_with(".js")) expected.push_back(sha256_source(bytes));
            }
        }
        ASSERT_FALSE(expected.empty());
        // Checked with ASSERT because the loop below indexes both lists.
        ASSERT_EQ(source.assets->module_hashes.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(source.assets->module_hashes[i].kind, CspHashKind::script);
            EXPECT_EQ(source.assets->module_hashes[i].text, expected[i]);
            // Eight characters of 'sha256- with its opening quote, 44 of base64 and the closing
            // quote make 53.
            EXPECT_EQ(source.assets->module_hashes[i].text.size(), 53u);
        }
    }
}

TEST(AssetTable, BothPagesCarryTheHashOfTheServedThemeScript) {
    const FrontEndAssets& assets = built_in_assets();
    const auto main_hashes = assets.csp_hashes("/index.html");
    const auto unlock_hashes = assets.csp_hashes("/unlock/index.html");
    ASSERT_EQ(assets.module_hashes.size(), 8u);
    // Eight module hashes and one for the page's own inline script, which comes last; that is why
    // back() is the theme script below.
    ASSERT_EQ(main_hashes.size(), 9u);
    ASSERT_EQ(main_hashes.size(), assets.module_hashes.size() + 1);
    ASSERT_EQ(unlock_hashes.size(), assets.module_hashes.size() + 1);
    // Both pages hold the same theme script, so their last hashes are equal.
    EXPECT_EQ(main_hashes.back().text, unlock_hashes.back().text);

    for (const char* page : {"/index.html", "/unlock/index.html"}) {
        // The served body is hashed and not the stored one, since a browser checks the hash
        // against the bytes it receives.
        const AssetResponse served = resolve_ok(assets, page);
        const std::string theme = between(served.body, "<script>", "</script>");
        // Makes sure the right script was cut out; otherwise the hash of some other or empty text
        // would be compared.
        ASSERT_NE(theme.find("kelvo_theme"), std::string::npos) << page;
        EXPECT_EQ(std::string(assets.csp_hashes(page).back().text), sha256_source(theme)) << page;
    }
    // A path that is not a page gets the module hashes only.
    EXPECT_EQ(assets.csp_hashes(built_module("main")).size(), assets.module_hashes.size());
    EXPECT_EQ(assets.csp_hashes("/no/such").size(), assets.module_hashes.size());
}

TEST(AssetTable, InlineScriptsAreFoundAsTheBrowserRunsThem) {
    // Commented-out, external (src) and look-alike elements are not inline scripts;
    // attribute values and script text may hold ">" and "</scrip".
    const std::vector<std::string> expected = {sha256_source("first()"), sha256_source("second(\"</scrip\")"),
                                               sha256_source("third()"), sha256_source("fourth()")};
    const FrontEndAssets& assets = fixture_assets();
    std::vector<std::string> page;
    // The module hashes come first, then those of the inline scripts in document order.
    for (const CspHash& hash : assets.csp_hashes("/index.html")) page.emplace_back(hash.text);
    // Must hold before the next check steps back four from the end.
    ASSERT_EQ(page.size(), assets.module_hashes.size() + expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), page.end() - 4));
    // This page has no inline script, so nothing is added to the module hashes.
    EXPECT_EQ(assets.csp_hashes("/page.html").size(), assets.module_hashes.size());
}

// ---- Request resolution ----------------------------------------------------

TEST(ResolveAsset, RequestsResolveWithinTheTable) {
    // The request as it arrives, the table path that must answer it, and the log line. Requests
    // and keys are written with short module names that are replaced before use.
    struct Case {
        const char* request;
        const char* key;
        const char* log;  // the debug line of a fallback, "" for none
    };
    // The query and fragment are cut off before percent-decoding, so "%3fx" ends up in the name as
    // "?x". One leading and one trailing slash are dropped, which leaves "unlock/" from
    // "/unlock//". Dot segments are not collapsed but looked up as they stand, and find nothing. A
    // malformed escape stays literal. Control bytes appear as \x0a or \x00 in the log line, so a
    // request cannot start a new line there.
    const Case cases[] = {
        {"", "/index.html", ""},
        {"/", "/index.html", ""},
        {"/index.html", "/index.html", ""},
        {"/index", "/index.html", ""},
        {"/index.html/", "/index.html", ""},
        {"/unlock", "/unlock/index.html", ""},
        {"/unlock/", "/unlock/index.html", ""},
        {"/unlock/index", "/unlock/index.html", ""},
        {"/unlock/index.html", "/unlock/index.html", ""},
        {"/assets/main.js", "/assets/main.js", ""},
        {"/assets/unlock.js?v=2#top", "/assets/unlock.js", ""},
        {"/?page=unlock", "/index.html", ""},
        {"/unlock?next=/../../etc/passwd", "/unlock/index.html", ""},
        {"/unlock%2Findex.html", "/unlock/index.html", ""},
        {"/assets%2fmain.js", "/assets/main.js", ""},
        {"/%61ssets/main.js", "/assets/main.js", ""},
        // Unknown paths: the main page, never a file from elsewhere.
        {"/no/such/file.js", "/index.html", "Asset `no/such/file.js` not found; fallback to index.html"},
        {"/../unlock/index.html", "/index.html",
         "Asset `../unlock/index.html` not found; fallback to index.html"},
        {"/assets/../unlock/index.html", "/index.html",
         "Asset `assets/../unlock/index.html` not found; fallback to index.html"},
        {"/%2e%2e/%2e%2e/etc/passwd", "/index.html",
         "Asset `../../etc/passwd` not found; fallback to index.html"},
        {"/..%2f..%2fetc%2fpasswd", "/index.html",
         "Asset `../../etc/passwd` not found; fallback to index.html"},
        {"/etc/passwd", "/index.html", "Asset `etc/passwd` not found; fallback to index.html"},
        {"//index.html", "/index.html", "Asset `/index.html` not found; fallback to index.html"},
        {"/unlock//", "/index.html", "Asset `unlock/` not found; fallback to index.html"},
        {"/Index.html", "/index.html", "Asset `Index.html` not found; fallback to index.html"},
        {"/assets/", "/index.html", "Asset `assets` not found; fallback to index.html"},
        {"/unlock/index.html%3fx", "/index.html",
         "Asset `unlock/index.html?x` not found; fallback to index.html"},
        {"/%zz%2", "/index.html", "Asset `%zz%2` not found; fallback to index.html"},
        {"/assets/main.js%00", "/index.html",
         "Asset `assets/main.js\\x00` not found; fallback to index.html"},
        {"/x%0aAsset `y` not found", "/index.html",
         "Asset `x\\x0aAsset `y` not found` not found; fallback to index.html"},
    };
    const FrontEndAssets& assets = built_in_assets();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const AssetResponse response = resolve_ok(assets, with_built_names(c.request));
        // A fallback is also answered with 200; only the path and the log line show that the
        // request itself was not found.
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.path, with_built_names(c.key));
        EXPECT_EQ(response.debug_log, with_built_names(c.log));
        // The type follows the file served, not the request: "/no/such/file.js" falls back to the
        // main page and is text/html.
        EXPECT_EQ(response.content_type,
                  std::string(c.key).ends_with(".js") ? "text/javascript" : "text/html");
        if (!std::string(c.key).ends_with(".js")) {
            EXPECT_NE(response.body.find("<title>Brennmark</title>"), std::string::npos);
            // The policy is that of the page served, so its theme script runs.
            const std::string theme(assets.csp_hashes(c.key).back().text);
            // The space before and the semicolon after it show that the hash is a complete source
            // and the last one of its directive.
            EXPECT_NE(csp_of(response).find(" " + theme + ";"), std::string::npos);
        }
    }
}

TEST(ResolveAsset, ScriptModulesAreServedAsStoredWithoutHeaders) {
    const auto files = files_under(KELVO_UI_DIST_DIR);
    for (const std::string& path : {built_module("main"), built_module("unlock")}) {
        const AssetResponse response = resolve_ok(built_in_assets(), path);
        EXPECT_EQ(response.body, files.at(path));
        // The policy is sent with pages only, so a module carries no header at all.
        EXPECT_TRUE(response.headers.empty());
    }
}

TEST(ResolveAsset, MainPagePolicyCarriesTheHashesAndAFreshStyleNonce) {
    const auto files = files_under(KELVO_UI_DIST_DIR);
    const std::string stored = files.at("/index.html");
    // Hashed from the file on disk, independently of the hashes in the generated table.
    const std::string theme = sha256_source(between(stored, "<script>", "</script>"));
    std::string modules;
    for (const std::string& role : kModuleRoles) modules += " " + sha256_source(files.at(built_module(role)));

    std::set<std::string> nonces;
    // Several requests in a row, because one response could not show that the nonce changes.
    for (int i = 0; i < 3; ++i) {
        const AssetResponse response = resolve_ok(built_in_assets(), "/index.html");
        EXPECT_EQ(response.content_type, "text/html");
        ASSERT_EQ(response.headers.size(), 1u);
        // Read from the page and then expected in the policy; if the two differed, the browser
        // would not match the style element to its nonce.
        const std::string nonce = between(response.body, "<style nonce=\"", "\"");
        EXPECT_TRUE(std::regex_match(nonce, kNonce)) << nonce;
        EXPECT_EQ(csp_of(response), "default-src 'self'; script-src 'self'" + modules + " " + theme +
                                        "; style-src 'self' 'unsafe-inline' 'nonce-" + nonce + "'; " +
                                        kPolicyAfterStyle);
        // The page is the stored one with the placeholder replaced, nothing else.
        std::string restored = response.body;
        // Puts the placeholder back where the nonce stands, so that any other change to the page
        // shows up as a difference.
        restored.replace(restored.find(nonce), nonce.size(), kStyleNoncePlaceholder);
        EXPECT_EQ(restored, stored);
        nonces.insert(nonce);
    }
    EXPECT_EQ(nonces.size(), 3u);
}

TEST(ResolveAsset, UnlockPagePolicyHasNoNonceAndThePageIsUnchanged) {
    const auto files = files_under(KELVO_UI_DIST_DIR);
    const std::string stored = files.at("/unlock/index.html");
    // The short path must give the same page and policy as the full name. Without a nonce the
    // policy does not vary, so the two responses can be compared as plain text.
    const AssetResponse response = resolve_ok(built_in_assets(), "/unlock");
    EXPECT_EQ(response.body, stored);
    const std::string expected = "default-src 'self'; script-src 'self'" +
                                 join_hashes(built_in_assets().module_hashes) + " " +
                                 sha256_source(between(stored, "<script>", "</script>")) +
                                 "; style-src 'self' 'unsafe-inline'; " + kPolicyAfterStyle;
    EXPECT_EQ(csp_of(response), expected);
    EXPECT_EQ(csp_of(resolve_ok(built_in_assets(), "/unlock/index.html")), expected);
}

TEST(ResolveAsset, EveryPlaceholderGetsItsOwnNonceInPageAndPolicy) {
    const FrontEndAssets& assets = fixture_assets();
    const AssetResponse response = resolve_ok(assets, "/");
    const std::string& body = response.body;
    // Looks for the beginning shared by the placeholders, so one of any kind left in the page is
    // found.
    EXPECT_EQ(body.find("__KELVO_"), std::string::npos);

    std::vector<std::string> script_nonces;
    // Collects the nonce values in document order; 7 is the length of the opening mark, nonce and
    // its quote included.
    for (std::size_t at = 0; (at = body.find("nonce=\"", at)) != std::string::npos; at += 7) {
        script_nonces.push_back(body.substr(at + 7, body.find('"', at + 7) - at - 7));
    }
    ASSERT_EQ(script_nonces.size(), 3u);  // script, style, script in document order
    // The style element stands between the two scripts. Once its nonce is taken out, indexes 0 and
    // 1 are the scripts.
    const std::string style_nonce = script_nonces[1];
    script_nonces.erase(script_nonces.begin() + 1);
    for (const auto& nonce : {script_nonces[0], script_nonces[1], style_nonce}) {
        EXPECT_TRUE(std::regex_match(nonce, kNonce)) << nonce;
    }
    // Two placeholders of the same kind on one page must not share a value.
    EXPECT_NE(script_nonces[0], script_nonces[1]);

    // In script-src the nonces come before the hashes, in the order of their elements.
    EXPECT_EQ(csp_of(response),
              "default-src 'self'; script-src 'self' 'nonce-" + script_nonces[0] + "' 'nonce-" +
                  script_nonces[1] + "'" + join_hashes(assets.csp_hashes("/index.html")) +
                  "; style-src 'self' 'unsafe-inline' 'nonce-" + style_nonce + "'; " + kPolicyAfterStyle);

    // A page without scripts or placeholders still gets the module hashes.
    const AssetResponse plain = resolve_ok(assets, "/page");
    // The path without its extension finds "/page.html", while "/unlock" finds the index file of a
    // folder.
    EXPECT_EQ(plain.path, "/page.html");
    EXPECT_EQ(csp_of(plain), "default-src 'self'; script-src 'self'" + join_hashes(assets.module_hashes) +
                                 "; style-src 'self' 'unsafe-inline'; " + kPolicyAfterStyle);
}

TEST(ResolveAsset, StyleHashesOfAPageGoToStyleSrc) {
    const FrontEndAssets& fixture = fixture_assets();
    // The style hash is put first, so the two must be told apart by their kind and not by
    // position.
    const std::array<CspHash, 2> page = {
        {{CspHashKind::style, "'sha256-style'"}, {CspHashKind::script, "'sha256-script'"}}};
    const std::array<PageHashes, 1> pages = {{{"/page.html", page}}};
    // No module hashes here, which leaves the page's own as the only ones expected in the policy.
    const FrontEndAssets assets{fixture.table, {}, pages};
    EXPECT_EQ(csp_of(resolve_ok(assets, "/page.html")),
              "default-src 'self'; script-src 'self' 'sha256-script'; style-src 'self' 'unsafe-inline' "
              "'sha256-style'; " +
                  kPolicyAfterStyle);
}

TEST(ResolveAsset, ADamagedTableIsAnErrorNotACrash) {
    const FrontEndAssets& fixture = fixture_assets();
    const AssetEntry* app = fixture.find("/assets/app.js");
    const AssetEntry* noise = fixture.find("/noise.bin");
    // Both entries are dereferenced below, so a fixture without them has to stop the test.
    ASSERT_NE(app, nullptr);
    ASSERT_NE(noise, nullptr);

    // No main page to fall back to: known paths still resolve, unknown ones fail.
    const std::array<AssetEntry, 1> only_app = {*app};
    const FrontEndAssets no_index{only_app, {}, {}};
    EXPECT_EQ(resolve_ok(no_index, "/assets/app.js").body, "export const x = 1;\n");
    // The main page is itself the fallback, so its absence is reported as an error and not looked
    // up again.
    auto missing = resolve_asset(no_index, "/");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "The built-in assets have no /index.html");

    // Each entry breaks the match between the stored bytes and the recorded size. The fourth
    // stream is intact but decodes to a different file's text. The last has no bytes at all, and
    // even an empty file has a non-empty brotli stream, so size 0 does not make it valid.
    const std::vector<AssetEntry> damaged = {
        {"/noise.bin", noise->brotli.first(noise->brotli.size() - 1), noise->plain_size},  // truncated
        {"/noise.bin", noise->brotli, noise->plain_size - 1},                              // longer than told
        {"/noise.bin", noise->brotli, noise->plain_size + 1},  // shorter than told
        {"/noise.bin", app->brotli, noise->plain_size},        // another file
        {"/noise.bin", {}, 0},                                 // nothing stored
    };
    for (const AssetEntry& entry : damaged) {
        const std::array<AssetEntry, 1> table = {entry};
        auto response = resolve_asset(FrontEndAssets{table, {}, {}}, "/noise.bin");
        ASSERT_FALSE(response.has_value());
        // The same text for each kind of damage, naming the asset but not the cause.
        EXPECT_EQ(response.error(), "Built-in asset `/noise.bin` is damaged");
    }
}

TEST(ResolveAsset, ContentTypeFollowsTheExtension) {
    // Only the part from the last dot counts, in lower case: "/a.js.map" is judged by ".map", and
    // "/html" has no extension. "/.js" does count as a script, although std::filesystem would see
    // a name without an extension there. Types outside the list, JSON included, become
    // application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html"},
        {"/assets/a-1.js", "text/javascript"},
        {"/assets/a.css", "text/css"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/art.png", "image/png"},
        {"/assets/f.woff2", "font/woff2"},
        {"/a.json", "application/octet-stream"},
        {"/html", "application/octet-stream"},
        {"/a.JS", "application/octet-stream"},
        {"/a.js.map", "application/octet-stream"},
        {"/.js", "text/javascript"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
    EXPECT_EQ(resolve_ok(fixture_assets(), "/noise.bin").content_type, "application/octet-stream");
}

TEST(ExtendCsp, DirectivesGainSourcesOnlyWhenTheyReceiveSome) {
    const std::vector<std::string> none;
    const std::vector<std::string> two = {"'nonce-a'", "'sha256-b'"};
    const std::vector<std::string> one = {"'nonce-c'"};
    // Points at the shared source lists above instead of copying them into each case.
    struct Case {
        const char* policy;
        const std::vector<std::string>* script;
        const std::vector<std::string>* style;
        const char* expected;
    };
    // A directive that receives sources is added when absent, starting with 'self'; an existing
    // one gets 'self' only if it lacks it, then the new sources. One that receives nothing is left
    // alone, even without 'self'. Extra spaces and empty directives disappear from the result.
    const Case cases[] = {
        {"default-src 'self'; script-src 'self'", &none, &none, "default-src 'self'; script-src 'self'"},
        {"default-src 'self'", &two, &none, "default-src 'self'; script-src 'self' 'nonce-a' 'sha256-b'"},
        {"default-src 'self'", &none, &one, "default-src 'self'; style-src 'self' 'nonce-c'"},
        {"script-src https:; style-src 'unsafe-inline'", &two, &one,
         "script-src https: 'self' 'nonce-a' 'sha256-b'; style-src 'unsafe-inline' 'self' 'nonce-c'"},
        {"script-src https:", &none, &none, "script-src https:"},
        {"  script-src   'self' ;; img-src 'none'  ", &one, &none,
         "script-src 'self' 'nonce-c'; img-src 'none'"},
        {"", &one, &none, "script-src 'self' 'nonce-c'"},
    };
    for (const Case& c : cases) EXPECT_EQ(extend_csp(c.policy, *c.script, *c.style), c.expected) << c.policy;
    // The configured policy is already in the form the function writes, so it passes through
    // unchanged when no sources are added.
    EXPECT_EQ(extend_csp(kelvo_desktop::app_config::kContentSecurityPolicy, none, none),
              kelvo_desktop::app_config::kContentSecurityPolicy);
}

// ---- The generator ---------------------------------------------------------

class AssetGen : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so it needs a writable string, and dir_ can be set
        // only after the call.
        std::string pattern = (fs::temp_directory_path() / "kelvo-asset-gen-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts the generator directly and not through a shell, so arguments arrive exactly as given.
    // Returns its exit code, or -1 if it did not exit by itself, for instance when a signal ended
    // it.
    static int run(const std::vector<std::string>& args) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::vector<char*> argv;
            std::string program = KELVO_ASSET_GEN;
            argv.push_back(program.data());
            // execv wants pointers to non-const characters but does not change them. The strings
            // belong to args, which outlives the call.
            for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv fails. The child must end here, or a second copy of the test
            // program would carry on; _exit also skips the exit handlers and buffers it inherited.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A new folder for each test, so that outputs of one cannot be mistaken for those of another.
    fs::path dir_;
};

TEST_F(AssetGen, SameFilesGiveTheSameOutput) {
    for (const char* source : {KELVO_UI_DIST_DIR, KELVO_FIXTURE_UI_DIR}) {
        SCOPED_TRACE(source);
        const std::string first = (dir_ / "first.cpp").string();
        // A different output name, so a path that found its way into the generated text would make
        // the two differ.
        const std::string second = (dir_ / "second.cpp").string();
        ASSERT_EQ(run({source, first}), 0);
        ASSERT_EQ(run({source, second}), 0);
        const std::string text = read_bytes(first);
        // With no third argument the generated function gets this name.
        EXPECT_NE(text.find("built_in_assets() noexcept"), std::string::npos);
        EXPECT_EQ(text, read_bytes(second));
        // No temporary file stays beside the finished output.
        EXPECT_FALSE(fs::exists(first + ".tmp"));
    }
}

TEST_F(AssetGen, RefusesFoldersItCannotServe) {
    const fs::path out = dir_ / "out.cpp";
    const fs::path ui = dir_ / "ui";
    fs::create_directories(ui / "assets");
    // At first the folder holds a script but no index.html.
    std::ofstream(ui / "assets" / "a.js") << "1;";

    EXPECT_NE(run({(dir_ / "missing").string(), out.string()}), 0);
    EXPECT_NE(run({ui.string(), out.string()}), 0);  // no main page to fall back to
    // Run without an output path.
    EXPECT_NE(run({ui.string()}), 0);
    // The main page is added now, so that the refusals below are due to their own fault and not to
    // its absence.
    std::ofstream(ui / "index.html") << "<!doctype html>";
    // The third argument becomes a function name in the generated code, and a dash cannot be part
    // of one.
    EXPECT_NE(run({ui.string(), out.string(), "not-an-identifier"}), 0);
    // None of the refused runs may leave an output, not even a partial one, that a build could
    // pick up.
    EXPECT_FALSE(fs::exists(out));

    // A FIFO is refused instead of blocking the build on its read.
    ASSERT_EQ(mkfifo((ui / "pipe.js").c_str(), 0600), 0);
    EXPECT_NE(run({ui.string(), out.string()}), 0);
    EXPECT_FALSE(fs::exists(out));
    // Taken away so that the next refusal has a single cause.
    fs::remove(ui / "pipe.js");

    // A script element that never ends has no definite text to hash.
    std::ofstream(ui / "broken.html") << "<script>never closed";
    EXPECT_NE(run({ui.string(), out.string()}), 0);
    EXPECT_FALSE(fs::exists(out));
    fs::remove(ui / "broken.html");

    // The same folder is accepted once the added faults are gone, which ties the refusals above to
    // those faults.
    EXPECT_EQ(run({ui.string(), out.string()}), 0);
    EXPECT_TRUE(fs::exists(out));
}

}  // namespace
