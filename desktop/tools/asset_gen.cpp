// Build step: compiles a folder of built front-end files into a C++ source that
// defines `built_in_assets()`: every file Brotli-compressed under its URL path,
// the SHA-256 policy hashes of the script modules (".js", in the order of their
// roles, see module_rank) and of the inline scripts of each page (".html"). The output depends only on the
// files, so a rebuild from the same files gives the same bytes.
//
// Usage: asset_gen <folder of built files> <output .cpp> [function name]
// (tests compile a second table under another function name).

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string key;  // "/" + path relative to the folder, "/" separated
    std::string bytes;
};

std::expected<std::string, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot open " + path.string());
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return std::unexpected("cannot read " + path.string());
    return bytes;
}

std::expected<std::vector<File>, std::string> collect(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return std::unexpected(root.string() + " is not a folder");
    std::vector<File> files;
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        if (!it->is_regular_file(ec)) {
            return std::unexpected(it->path().string() + " is not a regular file");
        }
        auto bytes = read_file(it->path());
        if (!bytes) return std::unexpected(bytes.error());
        files.push_back(File{"/" + it->path().lexically_relative(root).generic_string(), std::move(*bytes)});
    }
    if (ec) return std::unexpected("cannot list " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
    return files;
}

std::expected<std::string, std::string> brotli(const File& file) {
    std::string out(BrotliEncoderMaxCompressedSize(file.bytes.size()), '\0');
    std::size_t size = out.size();
    if (out.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               file.bytes.size(), reinterpret_cast<const std::uint8_t*>(file.bytes.data()),
                               &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
        return std::unexpected("cannot compress " + file.key);
    }
    out.resize(size);
    return out;
}

// "'sha256-<standard Base64 with padding>'"
std::string csp_hash(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> text{};
    const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n)) +
           "'";
}

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
    if (text.size() - at < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[at + i])) != prefix[i]) return false;
    }
    return true;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The texts of the page's inline scripts (script elements without a src
// attribute), exactly the bytes between the opening and the closing tag.
std::expected<std::vector<std::string_view>, std::string> inline_scripts(const File& page) {
    const std::string_view html = page.bytes;
    std::vector<std::string_view> scripts;
    std::size_t at = 0;
    while ((at = html.find('<', at)) != std::string_view::npos) {
        if (html.compare(at, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", at + 4);
            if (end == std::string_view::npos) break;
            at = end + 3;
            continue;
        }
        const std::size_t after = at + 7;
        if (!starts_with_nocase(html, at, "<script") || after >= html.size() ||
            !(is_blank(html[after]) || html[after] == '>' || html[after] == '/')) {
            ++at;
            continue;
        }
        // Attributes of the opening tag.
        bool has_src = false;
        std::size_t i = after;
        while (i < html.size() && html[i] != '>') {
            if (is_blank(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            const std::size_t name_start = i;
            while (i < html.size() && !is_blank(html[i]) && html[i] != '=' && html[i] != '>' &&
                   html[i] != '/') {
                ++i;
            }
            std::string name(html.substr(name_start, i - name_start));
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (name == "src") has_src = true;
            while (i < html.size() && is_blank(html[i])) ++i;
            if (i < html.size() && html[i] == '=') {
                ++i;
                while (i < html.size() && is_blank(html[i])) ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const std::size_t close = html.find(html[i], i + 1);
                    if (close == std::string_view::npos) break;
                    i = close + 1;
                } else {
                    while (i < html.size() && !is_blank(html[i]) && html[i] != '>') ++i;
                }
            }
        }
        if (i >= html.size()) return std::unexpected(page.key + ": unterminated <script> tag");
        const std::size_t content = i + 1;
        std::size_t close = content;
        while ((close = html.find("</", close)) != std::string_view::npos &&
               !starts_with_nocase(html, close, "</script")) {
            close += 2;
        }
        if (close == std::string_view::npos)
            return std::unexpected(page.key + ": <script> without </script>");
        if (!has_src) scripts.push_back(html.substr(content, close - content));
        at = close + 8;
    }
    return scripts;
}

bool ends_with_ext(std::string_view key, std::string_view ext) {
    return key.size() > ext.size() && key.ends_with(ext) && key[key.size() - ext.size() - 1] == '.';
}

// The front-end build names its modules "/assets/<role>-<content hash>.js"; the module hashes
// are listed in this order of roles: main entry, icon set, shared bootstrap, UI component
// library, shared application chunk, table library, application module, unlock entry. A module
// of no known role ranks after them all.
std::size_t module_rank(std::string_view key) {
    static constexpr std::array<std::string_view, 8> kRoles = {"main",   "icons",   "bootstrap", "preact",
                                                               "shared", "virtual", "app",       "unlock"};
    constexpr std::string_view kDir = "/assets/";
    if (!key.starts_with(kDir)) return kRoles.size();
    const std::string_view name = key.substr(kDir.size());
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || name.find('/') != std::string_view::npos) return kRoles.size();
    const std::string_view role = name.substr(0, dash);
    for (std::size_t i = 0; i < kRoles.size(); ++i) {
        if (kRoles[i] == role) return i;
    }
    return kRoles.size();
}

// A C++ string literal, split over lines; octal escapes always take three
// digits so a following digit is never swallowed, and "?" is escaped so no
// trigraph can form.
void write_literal(std::ostream& out, std::string_view bytes) {
    if (bytes.empty()) {
        out << "\"\"";
        return;
    }
    std::size_t line = 0;
    out << '"';
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (line >= 100) {
            out << "\"\n    \"";
            line = 0;
        }
        if (b >= 0x20 && b < 0x7f && c != '"' && c != '\\' && c != '?') {
            out << c;
            ++line;
        } else {
            std::array<char, 5> esc{};
            std::snprintf(esc.data(), esc.size(), "\\%03o", b);
            out << esc.data();
            line += 4;
        }
    }
    out << '"';
}

std::expected<std::string, std::string> generate(const std::vector<File>& files, std::string_view function) {
    std::ostringstream out;
    out << "// Generated by asset_gen from the built front-end files. Do not edit.\n"
           "#include \"kelvo_desktop/runtime/assets.hpp\"\n\n"
           "namespace kelvo_desktop::assets {\n"
           "namespace {\n\n";

    for (std::size_t n = 0; n < files.size(); ++n) {
        auto compressed = brotli(files[n]);
        if (!compressed) return std::unexpected(compressed.error());
        out << "constexpr std::uint8_t kData" << n << "[" << compressed->size() + 1 << "] =\n    ";
        write_literal(out, *compressed);
        out << ";\n";
    }

    out << "\nconstexpr AssetEntry kTable[] = {\n";
    for (std::size_t n = 0; n < files.size(); ++n) {
        out << "    {";
        write_literal(out, files[n].key);
        out << ", std::span<const std::uint8_t>(kData" << n << ", sizeof(kData" << n << ") - 1), "
            << files[n].bytes.size() << "u},\n";
    }
    out << "};\n\n";

    std::vector<const File*> modules;
    for (const File& file : files) {
        if (ends_with_ext(file.key, "js")) modules.push_back(&file);
    }
    // The policy lists the modules by role, any other module in path order after them.
    std::ranges::sort(modules, [](const File* a, const File* b) {
        const std::size_t ra = module_rank(a->key);
        const std::size_t rb = module_rank(b->key);
        return ra != rb ? ra < rb : a->key < b->key;
    });
    std::vector<std::string> module_hashes;
    for (const File* file : modules) module_hashes.push_back(csp_hash(file->bytes));
    if (!module_hashes.empty()) {
        out << "constexpr CspHash kModuleHashes[] = {\n";
        for (const std::string& hash : module_hashes) {
            out << "    {CspHashKind::script, \"" << hash << "\"},\n";
        }
        out << "};\n\n";
    }

    std::vector<std::pair<std::string, std::size_t>> pages;  // key, number of hashes
    for (const File& file : files) {
        if (!ends_with_ext(file.key, "html")) continue;
        auto scripts = inline_scripts(file);
        if (!scripts) return std::unexpected(scripts.error());
        const std::size_t n = pages.size();
        pages.emplace_back(file.key, scripts->size());
        if (scripts->empty()) continue;
        out << "constexpr CspHash kPage" << n << "[] = {\n";
        for (const std::string_view script : *scripts) {
            out << "    {CspHashKind::script, \"" << csp_hash(script) << "\"},\n";
        }
        out << "};\n";
    }
    if (!pages.empty()) {
        out << "\nconstexpr PageHashes kPages[] = {\n";
        for (std::size_t n = 0; n < pages.size(); ++n) {
            out << "    {";
            write_literal(out, pages[n].first);
            if (pages[n].second == 0) {
                out << ", {}},\n";
            } else {
                out << ", kPage" << n << "},\n";
            }
        }
        out << "};\n";
    }

    out << "\nconstexpr FrontEndAssets kAssets{kTable, " << (module_hashes.empty() ? "{}" : "kModuleHashes")
        << ", " << (pages.empty() ? "{}" : "kPages")
        << "};\n\n"
           "}  // namespace\n\n"
        << "const FrontEndAssets& " << function << "() noexcept;\n"
        << "const FrontEndAssets& " << function << "() noexcept { return kAssets; }\n\n"
        << "}  // namespace kelvo_desktop::assets\n";
    return out.str();
}

// Written beside the target and renamed over it, so an interrupted build never
// leaves a half-written source that looks up to date.
std::expected<void, std::string> write_output(const fs::path& target, const std::string& text) {
    const fs::path temp = target.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        if (!out) return std::unexpected("cannot write " + temp.string());
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected("cannot replace " + target.string() + ": " + ec.message());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: asset_gen <folder of built front-end files> <output .cpp> [function name]\n";
        return 2;
    }
    const std::string_view function = argc == 4 ? argv[3] : "built_in_assets";
    const bool identifier =
        !function.empty() && !std::isdigit(static_cast<unsigned char>(function.front())) &&
        std::all_of(function.begin(), function.end(),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
    if (!identifier) {
        std::cerr << "asset_gen: the function name must be a C++ identifier\n";
        return 2;
    }
    auto files = collect(argv[1]);
    if (!files) {
        std::cerr << "asset_gen: " << files.error() << "\n";
        return 1;
    }
    // Every unknown path is answered with the main page, so there must be one.
    if (std::none_of(files->begin(), files->end(), [](const File& f) { return f.key == "/index.html"; })) {
        std::cerr << "asset_gen: " << argv[1] << " has no index.html\n";
        return 1;
    }
    auto text = generate(*files, function);
    if (!text) {
        std::cerr << "asset_gen: " << text.error() << "\n";
        return 1;
    }
    if (auto written = write_output(argv[2], *text); !written) {
        std::cerr << "asset_gen: " << written.error() << "\n";
        return 1;
    }
    return 0;
}
