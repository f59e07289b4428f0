/*
 * Holds small helpers behind standalone commands: opening links, one-time codes, the default vault
 * path and password generation. A link is repaired to valid UTF-8, parsed and checked, and then
 * goes to a launcher, which is either one installed with set_url_launcher or the default that
 * starts xdg-open. The installed launcher is the one piece of changing shared state and is guarded
 * by a mutex. The commands ignore their context, so they do not consult the session.
 */
#include "kelvo_desktop/commands/utility.hpp"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kelvo_core/password_gen.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/totp.hpp"
#include "kelvo_core/url.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "kelvo_desktop/shell/startup.hpp"

namespace kelvo_desktop {

namespace {

// ---- The program's launcher ----------------------------------------------------------------------------

std::mutex g_launcher_mutex;
// Read and written only under g_launcher_mutex. Empty means none is installed, and
// current_url_launcher then supplies the default.
UrlLauncher g_launcher;

}  // namespace

// Copies valid UTF-8 through and puts U+FFFD in place of each broken part. For E2 82 41, the lead
// E2 wants two more bytes, 82 fits and 41 does not: one replacement covers E2 82, and 41 is then
// read afresh as the letter A. A broken sequence thus never swallows the valid character after it.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto in = [&](std::size_t k, unsigned lo, unsigned hi) {
        if (k >= bytes.size()) return false;
        const auto b = static_cast<unsigned char>(bytes[k]);
        return b >= lo && b <= hi;
    };
    while (i < bytes.size()) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
            continue;
        }
        // need is the number of continuation bytes. It stays 0 for bytes that cannot start a
        // sequence: stray continuations, C0, C1 and anything above F4.
        std::size_t need = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // Only the first continuation byte has a narrower range. The raised lower bounds after
            // E0 and F0 shut out overlong forms, the lowered upper bound after ED shuts out
            // surrogates, and the one after F4 shuts out values above U+10FFFF.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        }
        std::size_t j = i + 1;
        bool complete = need > 0;
        for (std::size_t k = 0; k < need; ++k, ++j) {
            if (!(k == 0 ? in(j, lo, hi) : in(j, 0x80, 0xBF))) {
                complete = false;
                break;
            }
        }
        if (complete) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // j is at least i + 1, so the loop always advances. After a failure it points at the byte
        // that did not fit, which is examined again as a possible start.
        i = j;
    }
    return out;
}

// The system's wording for the common reasons a handler does not start, else GLib's own.
static std::string spawn_error_text(const GError* error) {
    if (error == nullptr) return "unknown error";
    // GLib error codes have meaning only within their domain, so the domain must match before the
    // code is compared.
    if (error->domain == G_SPAWN_ERROR) {
        switch (error->code) {
            case G_SPAWN_ERROR_NOENT:
                return std::strerror(ENOENT);
            case G_SPAWN_ERROR_ACCES:
                return std::strerror(EACCES);
            case G_SPAWN_ERROR_PERM:
                return std::strerror(EPERM);
            case G_SPAWN_ERROR_NOEXEC:
                return std::strerror(ENOEXEC);
            case G_SPAWN_ERROR_NOTDIR:
                return std::strerror(ENOTDIR);
            case G_SPAWN_ERROR_NOMEM:
                return std::strerror(ENOMEM);
            default:
                break;
        }
    }
    return error->message != nullptr ? error->message : "unknown error";
}

std::expected<void, std::string> launch_with_desktop_handler(const std::string& url) {
    static constexpr const char* kProgram = "xdg-open";
    std::string program(kProgram);
    std::string argument(url);
    // argv needs writable strings, hence the local copies. The URL is a separate argument and no
    // shell is involved, so characters such as & or ; in it are not interpreted.
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The handler outlives the command: started through an intermediate child that GLib reaps (so
    // it is never waited for here), in its own session, no stdin, default signal handling, and
    // with the user's umask rather than the program's owner-only one.
    struct ChildSetup {
        mode_t mask;
    } setup{startup::user_umask()};
    // Must start as null, as GLib requires of an error it may set.
    GError* error = nullptr;
    const gboolean started = g_spawn_async(
        nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
        [](gpointer data) {
            // In the child before exec: async-signal-safe calls only.
            sigset_t none;
            // A signal mask and ignored signals both survive exec, so without this reset the
            // handler would inherit the program's. SIGKILL and SIGSTOP are skipped below because
            // their handling cannot be changed.
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) {
                if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
            }
            setsid();
            umask(static_cast<ChildSetup*>(data)->mask);
        },
        &setup, nullptr, &error);
    // Reports only a failure to start. Once xdg-open is running, its exit status is not seen, so
    // success here does not mean that a page opened.
    if (!started) {
        std::string text = "Failed to start xdg-open: " + spawn_error_text(error);
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

// Passing an empty launcher brings back the default.
void set_url_launcher(UrlLauncher launcher) {
    const std::lock_guard lock(g_launcher_mutex);
    g_launcher = std::move(launcher);
}

// Returns a copy, so the caller runs the launcher after the lock is released and a slow launcher
// does not block set_url_launcher.
UrlLauncher current_url_launcher() {
    const std::lock_guard lock(g_launcher_mutex);
    if (g_launcher) return g_launcher;
    return &launch_with_desktop_handler;
}

std::expected<std::string, std::string> allowed_external_url(std::string_view text) {
    auto url = kelvo_core::url::parse_web_url(utf8_lossy(text));
    if (!url || url->href.empty()) return std::unexpected(std::string(kErrOnlyHttpsUrls));
    if (url->scheme == "https" || (url->scheme == "http" && url->host == "localhost")) {
        return std::move(url->href);
    }
    return std::unexpected(std::string(kErrOnlyHttpsUrls));
}

std::expected<void, std::string> open_external_url(std::string_view text, const UrlLauncher& launcher) {
    auto url = allowed_external_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!launcher) return launch_with_desktop_handler(*url);
    return launcher(*url);
}

// Wider than open_external_url: any address parse_web_url accepts is started without the https or
// localhost test, and mail and telephone links are allowed too.
std::expected<void, std::string> open_with_opener(std::string_view text, const UrlLauncher& launcher) {
    // The conditional yields a temporary, and binding it to a const reference keeps it alive until
    // the function ends.
    const UrlLauncher& start = launcher ? launcher : UrlLauncher(&launch_with_desktop_handler);
    if (auto url = kelvo_core::url::parse_web_url(utf8_lossy(text)); url && !url->href.empty()) {
        return start(url->href);
    }
    // Mail and telephone links go as they are, when they are one plain printable word.
    const bool contact = text.starts_with("mailto:") || text.starts_with("tel:");
    // Rejects spaces, control characters and non-ASCII bytes, so "tel:+1 555" is refused and
    // "tel:+1555" passes. Bytes from 0x80 up fail whether char is signed (negative) or unsigned
    // (too large).
    const bool plain = std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
    if (contact && plain) return start(std::string(text));
    return std::unexpected(access::opener_refusal_text(text));
}

namespace {

struct OpenUrlArgs {
    std::string url;
};
const kelvo_core::json::RecordSpec& json_spec(const OpenUrlArgs*) {
    static const kelvo_core::json::RecordSpec spec = kelvo_core::json::record<OpenUrlArgs>(
        "OpenUrlArgs", {kelvo_core::json::required<&OpenUrlArgs::url>("url")});
    return spec;
}

struct TotpArgs {
    kelvo_core::secret::SecretString secret;
};
const kelvo_core::json::RecordSpec& json_spec(const TotpArgs*) {
    static const kelvo_core::json::RecordSpec spec = kelvo_core::json::record<TotpArgs>(
        "TotpArgs", {kelvo_core::json::required<&TotpArgs::secret>("secret")});
    return spec;
}

}  // namespace

CommandResult open_external_url_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<OpenUrlArgs>(args, "open_external_url_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // The launcher is fetched for each command, so a change made with set_url_launcher applies
    // from the next link.
    if (auto opened = open_external_url(a->url, current_url_launcher()); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    return nullptr;
}

CommandResult generate_totp_code_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<TotpArgs>(args, "generate_totp_code_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    const kelvo_core::time::UtcInstant now = kelvo_core::time::now();
    // Checked before the cast to unsigned, where -1 would turn into 18446744073709551615 and give
    // a code for a meaningless time.
    if (now.secs < 0) return std::unexpected(std::string(kErrClockInvalid));
    auto code = kelvo_core::totp::generate_totp_code(a->secret.view(), static_cast<std::uint64_t>(now.secs));
    if (!code) return std::unexpected(std::move(code.error()));
    nlohmann::json out = nlohmann::json::object();
    out["code"] = code->code;
    out["period"] = code->period;
    out["seconds_remaining"] = code->seconds_remaining;
    return out;
}

CommandResult get_default_vault_path_cmd(const CommandContext&, const nlohmann::json&) {
    // A native path may hold bytes that are not UTF-8, which the JSON library refuses to serialise
    // by default, so they are replaced first.
    return utf8_lossy(kelvo_core::storage::default_vault_path().native());
}

}  // namespace kelvo_desktop

namespace kelvo_desktop::password_gen {

namespace {

// min_sym is passed on together with sym and length without comparing them here; generate_password
// decides whether the combination can be met.
struct GeneratePasswordArgs {
    std::uint64_t length = 0;
    bool upper = false;
    bool lower = false;
    bool num = false;
    bool sym = false;
    std::uint64_t min_sym = 0;
};
const kelvo_core::json::RecordSpec& json_spec(const GeneratePasswordArgs*) {
    namespace json = kelvo_core::json;
    static const json::RecordSpec spec = json::record<GeneratePasswordArgs>(
        "GeneratePasswordArgs",
        {json::required<&GeneratePasswordArgs::length>("length"),
         json::required<&GeneratePasswordArgs::upper>("upper"),
         json::required<&GeneratePasswordArgs::lower>("lower"),
         json::required<&GeneratePasswordArgs::num>("num"), json::required<&GeneratePasswordArgs::sym>("sym"),
         json::required<&GeneratePasswordArgs::min_sym>("minSym")});
    return spec;
}

}  // namespace

CommandResult generate_password_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<GeneratePasswordArgs>(args, "generate_password_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    kelvo_core::password_gen::PasswordGenOptions options;
    options.length = a->length;
    options.upper = a->upper;
    options.lower = a->lower;
    options.num = a->num;
    options.sym = a->sym;
    options.min_sym = a->min_sym;
    auto password = kelvo_core::password_gen::generate_password(options);
    // Options that the generator rejects come back as its own error text.
    if (!password) return std::unexpected(std::move(password.error()));
    // Copies the characters into an ordinary string because the view would dangle once password is
    // destroyed at return.
    return std::string(password->view());
}

}  // namespace kelvo_desktop::password_gen
