#include "kelvo_desktop/commands/recovery_kit.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"

namespace kelvo_desktop::recovery_kit {

namespace {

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

constexpr std::string_view kBlankPasswordRow =
    "<dt>Master password</dt><dd class=\"blank\">Escreva aqui apenas na copia impressa, se quiser.</dd>";

void append_row(std::string& out, std::string_view label, std::string_view value) {
    out += "<dt>";
    out += label;
    out += "</dt><dd>";
    out += html_escape(value);
    out += "</dd>\n";
}

std::string os_error(int error) {
    return std::strerror(error);
}

// Whole buffer, across short writes and interruptions.
bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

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
        append_row(out, "Master password", kit.password.value_or(std::string()));
    } else {
        out += kBlankPasswordRow;
        out += '\n';
    }
    for (std::size_t i = 0; i < kTail.size(); ++i) {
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
    if (path.empty()) return std::unexpected(os_error(ENOENT));
    const std::filesystem::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(os_error(EISDIR));
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::string temp = (dir / ".kelvovault-XXXXXX").native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // O_EXCL, owner-only
    if (fd < 0) return std::unexpected(os_error(errno));
    int error = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || !write_all(fd, content) || ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(os_error(error));
    }
    return {};
}

namespace {

struct ExportRecoveryKitArgs {
    std::string path;
    std::string email;
    std::string secret_key;
    std::string server_url;
    bool include_password = false;
    std::optional<std::string> password;
};
const kelvo_core::json::RecordSpec& json_spec(const ExportRecoveryKitArgs*) {
    namespace json = kelvo_core::json;
    using A = ExportRecoveryKitArgs;
    static const json::RecordSpec spec = json::record<A>(
        "ExportRecoveryKitArgs",
        {json::required<&A::path>("path"), json::required<&A::email>("email"),
         json::required<&A::secret_key>("secretKey"), json::required<&A::server_url>("serverUrl"),
         json::required<&A::include_password>("includePassword"), json::optional<&A::password>("password")});
    return spec;
}

}  // namespace

CommandResult export_recovery_kit_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<ExportRecoveryKitArgs>(args, "export_recovery_kit_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    RecoveryKit kit;
    kit.email = std::move(a->email);
    kit.secret_key = std::move(a->secret_key);
    kit.server_url = std::move(a->server_url);
    kit.include_password = a->include_password;
    if (kit.include_password) kit.password = std::move(a->password);

    std::string page = render_page(kit);
    auto written = write_private_file(a->path, page);
    // The page holds the Secret Key and maybe the master password.
    for (std::string* held : {&page, &kit.secret_key, kit.password ? &*kit.password : nullptr,
                              a->password ? &*a->password : nullptr}) {
        if (held != nullptr) kelvo_core::secret::wipe(held->data(), held->size());
    }
    if (!written) return std::unexpected(std::move(written.error()));
    return nullptr;
}

}  // namespace kelvo_desktop::recovery_kit
