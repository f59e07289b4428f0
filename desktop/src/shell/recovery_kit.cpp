/*
 * Builds a printable HTML page with a user's email, server address and Secret Key, and writes text
 * to disk as a private file. render_page joins a fixed head, one row per kit value and a fixed
 * tail into one string. Kit values go through html_escape on the way, while the fixed parts are
 * already markup. Rendering and writing are separate calls that share no state.
 */
#include "kelvo_desktop/shell/recovery_kit.hpp"

#include <array>
#include <utility>

#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::recovery_kit {

namespace {

// An entry added without raising 20 fails to compile, while one removed without lowering it leaves
// an empty view that render_page prints as a blank line. Adjacent literals with no comma between
// them form a single entry.
constexpr std::array<std::string_view, 20> kHead = {
    "<!DOCTYPE html>",
    "<html lang=\"pt-BR\">",
    "<head>",
    "<meta charset=\"UTF-8\" />",
    "<title>KelvoVault Recovery Kit</title>",
    "<style>",
    "body { font-family: Arial, sans-serif; margin: 40px; color: #111827; }",
    "h1 { margin-bottom: 8px; }",
    "p { color: #374151; max-width: 680px; }",
    "dl { display: grid; grid-template-columns: 180px 1fr; gap: 12px; margin-top: 28px; }",
    "dt { font-weight: 700; }",
    "dd { margin: 0; font-family: Consolas, monospace; overflow-wrap: anywhere; }",
    ".blank { color: #6b7280; font-family: Arial, sans-serif; border-bottom: 1px solid #9ca3af; min-height: "
    "24px; }",
    ".warning { border: 1px solid #f59e0b; background: #fffbeb; padding: 14px; border-radius: 8px; "
    "margin-top: "
    "28px; }",
    "</style>",
    "</head>",
    "<body>",
    "<h1>KelvoVault Recovery Kit</h1>",
    "<p>Guarde este documento em um local seguro. O servidor nao consegue recuperar sua master password, "
    "Secret "
    "Key ou conteudo do cofre.</p>",
    "<dl>",
};

constexpr std::array<std::string_view, 4> kTail = {
    "</dl>",
    "<div class=\"warning\">Se outra pessoa tiver este kit e sua master password, ela podera acessar seu "
    "cofre.</div>",
    "</body>",
    "</html>",
};

// Already markup, so render_page adds it directly; append_row would escape its tags.
constexpr std::string_view kBlankPasswordRow =
    "<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>";

// Only the value is escaped. The label goes in as it is, so it must be fixed text and not user
// input.
void append_row(std::string& out, std::string_view label, std::string_view value) {
    out += "<dt>";
    out += label;
    out += "</dt><dd>";
    out += html_escape(value);
    out += "</dd>\n";
}

}  // namespace

// Works in one pass over the input, so the ampersands it adds are not escaped again: a<b becomes
// a&lt;b. Other bytes, UTF-8 sequences included, pass unchanged.
std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string render_page(const RecoveryKit& kit) {
    std::string out;
    for (std::string_view line : kHead) {
        out += line;
        out += '\n';
    }
    append_row(out, "Email", kit.email);
    append_row(out, "Servidor", kit.server_url);
    append_row(out, "Secret Key", kit.secret_key);
    if (kit.include_password) {
        // A kit that asks for the password but holds none gets an empty cell.
        append_row(out, "Master password", kit.password.value_or(std::string()));
    } else {
        out += kBlankPasswordRow;
        out += '\n';
    }
    for (std::size_t i = 0; i < kTail.size(); ++i) {
        // Newlines go between the tail lines only, so the page ends right after the closing html
        // tag.
        if (i != 0) out += '\n';
        out += kTail[i];
    }
    return out;
}

// A new file beside the target, then a rename over the name: the target's name may
// hold a planted link (replaced, not followed) or another link to someone's file
// (left untouched), and the page never lands in a file that others could read.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view content) {
    return files::replace_private_file(path, content);
}

}  // namespace kelvo_desktop::recovery_kit
