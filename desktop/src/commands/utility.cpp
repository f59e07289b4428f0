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
#include "kelvo_core/secret_ref.hpp"
#include "kelvo_core/storage.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/totp.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/session/command_context.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "kelvo_desktop/shell/startup.hpp"

namespace kelvo_desktop {

namespace {

// ---- Web URLs of the two schemes that may be opened ------------------------------------------------
//
// Only "http" and "https" ever get past the scheme, so this follows the web's URL
// parser for special schemes without a base URL and writes the URL back in its
// standard form: what the browser receives is exactly what was checked.

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

enum class EncodeSet : std::uint8_t { Fragment, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 controls, DEL and every non-ASCII byte
    switch (c) {
        case ' ':
        case '"':
        case '<':
        case '>':
            return true;
        case '`':
            return true;  // fragment and path sets (the path set holds the query set)
        case '#':
            return set != EncodeSet::Fragment;
        case '\'':
            return set == EncodeSet::SpecialQuery;
        case '?':
        case '^':
        case '{':
        case '}':
            return set == EncodeSet::Path || set == EncodeSet::Userinfo;
        case '/':
        case ':':
        case ';':
        case '=':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '|':
            return set == EncodeSet::Userinfo;
        default:
            return false;
    }
}

void append_encoded(std::string& out, std::string_view in, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
}

bool is_single_dot(std::string_view s) {
    return s == "." || s == "%2e" || s == "%2E";
}

bool is_double_dot(std::string_view s) {
    if (s.size() == 2) return s == "..";
    std::string folded;
    for (char c : s) folded += lower(c);
    return folded == ".%2e" || folded == "%2e." || folded == "%2e%2e";
}

struct WebUrl {
    std::string scheme;
    std::string host;
    std::string serialized;
};

std::optional<WebUrl> parse_web_url(std::string_view raw) {
    // Leading and trailing C0 controls and spaces go, tabs and line breaks anywhere.
    const std::string valid = utf8_lossy(raw);
    std::string_view trimmed = valid;
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.front()) <= 0x20) trimmed.remove_prefix(1);
    while (!trimmed.empty() && static_cast<unsigned char>(trimmed.back()) <= 0x20) trimmed.remove_suffix(1);
    std::string input;
    for (char c : trimmed)
        if (c != '\t' && c != '\n' && c != '\r') input += c;
    const std::string_view t = input;

    if (t.empty() || !is_alpha(t[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < t.size() && (is_alpha(t[i]) || is_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
        ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    WebUrl url;
    for (char c : t.substr(0, i)) url.scheme += lower(c);
    if (url.scheme != "http" && url.scheme != "https") {
        url.serialized.clear();  // parses or not, it is refused: nothing more to read
        return url;
    }
    ++i;
    const auto is_slash = [](char c) { return c == '/' || c == '\\'; };
    while (i < t.size() && is_slash(t[i])) ++i;

    // Authority: up to the path, query or fragment. The last "@" ends the user information.
    const std::size_t authority_end = std::min(t.find_first_of("/\\?#", i), t.size());
    std::string_view authority = t.substr(i, authority_end - i);
    std::string userinfo;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const auto colon = info.find(':');
        std::string username;
        std::string password;
        append_encoded(username, info.substr(0, colon), EncodeSet::Userinfo);
        if (colon != std::string_view::npos) {
            append_encoded(password, info.substr(colon + 1), EncodeSet::Userinfo);
        }
        if (!username.empty() || !password.empty()) {
            userinfo = username;
            if (!password.empty()) userinfo += ':' + password;
            userinfo += '@';
        }
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size() && colon == std::string_view::npos; ++k) {
        if (authority[k] == '[') in_brackets = true;
        if (authority[k] == ']') in_brackets = false;
        if (authority[k] == ':' && !in_brackets) colon = k;
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty()) return std::nullopt;
    std::string port;
    if (colon != std::string_view::npos) {
        std::uint32_t value = 0;
        const std::string_view digits = authority.substr(colon + 1);
        for (char c : digits) {
            if (!is_digit(c)) return std::nullopt;
            value = std::min<std::uint32_t>(value * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
        }
        if (value > 65535) return std::nullopt;
        const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
        if (!digits.empty() && value != default_port) port = ':' + std::to_string(value);
    }
    auto host = kelvo_core::secret_ref::parse_special_host(host_text);
    if (!host || host->empty()) return std::nullopt;
    url.host = *host;

    // Path: segments split at either slash, dot segments resolved; then query and fragment.
    i = authority_end;
    const std::size_t path_end = std::min(t.find_first_of("?#", i), t.size());
    std::vector<std::string> segments;
    if (i < path_end && is_slash(t[i])) ++i;
    for (;;) {
        const std::size_t end = std::min(t.find_first_of("/\\", i), path_end);
        const std::string_view segment = t.substr(i, end - i);
        const bool last = end >= path_end;
        if (is_double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            std::string encoded;
            append_encoded(encoded, segment, EncodeSet::Path);
            segments.push_back(std::move(encoded));
        }
        if (last) break;
        i = end + 1;
    }

    std::string& out = url.serialized;
    out = url.scheme + "://" + userinfo + url.host + port;
    for (const std::string& segment : segments) out += '/' + segment;
    std::size_t rest = path_end;
    if (rest < t.size() && t[rest] == '?') {
        const std::size_t query_end = std::min(t.find('#', rest), t.size());
        out += '?';
        append_encoded(out, t.substr(rest + 1, query_end - rest - 1), EncodeSet::SpecialQuery);
        rest = query_end;
    }
    if (rest < t.size() && t[rest] == '#') {
        out += '#';
        append_encoded(out, t.substr(rest + 1), EncodeSet::Fragment);
    }
    return url;
}

// ---- The program's launcher ----------------------------------------------------------------------------

std::mutex g_launcher_mutex;
UrlLauncher g_launcher;

}  // namespace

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
        std::size_t need = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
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
        i = j;
    }
    return out;
}

// The system's wording for the common reasons a handler does not start, else GLib's own.
static std::string spawn_error_text(const GError* error) {
    if (error == nullptr) return "unknown error";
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
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The handler outlives the command: started through an intermediate child that GLib reaps (so
    // it is never waited for here), in its own session, no stdin, default signal handling, and
    // with the user's umask rather than the program's owner-only one.
    struct ChildSetup {
        mode_t mask;
    } setup{startup::user_umask()};
    GError* error = nullptr;
    const gboolean started = g_spawn_async(
        nullptr, argv, nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDIN_FROM_DEV_NULL),
        [](gpointer data) {
            // In the child before exec: async-signal-safe calls only.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) {
                if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
            }
            setsid();
            umask(static_cast<ChildSetup*>(data)->mask);
        },
        &setup, nullptr, &error);
    if (!started) {
        std::string text = "Failed to start xdg-open: " + spawn_error_text(error);
        if (error != nullptr) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return {};
}

void set_url_launcher(UrlLauncher launcher) {
    const std::lock_guard lock(g_launcher_mutex);
    g_launcher = std::move(launcher);
}

UrlLauncher current_url_launcher() {
    const std::lock_guard lock(g_launcher_mutex);
    if (g_launcher) return g_launcher;
    return &launch_with_desktop_handler;
}

std::expected<std::string, std::string> allowed_external_url(std::string_view text) {
    auto url = parse_web_url(text);
    if (!url || url->serialized.empty()) return std::unexpected(std::string(kErrOnlyHttpsUrls));
    if (url->scheme == "https" || (url->scheme == "http" && url->host == "localhost")) {
        return std::move(url->serialized);
    }
    return std::unexpected(std::string(kErrOnlyHttpsUrls));
}

std::expected<void, std::string> open_external_url(std::string_view text, const UrlLauncher& launcher) {
    auto url = allowed_external_url(text);
    if (!url) return std::unexpected(std::move(url.error()));
    if (!launcher) return launch_with_desktop_handler(*url);
    return launcher(*url);
}

std::expected<void, std::string> open_with_opener(std::string_view text, const UrlLauncher& launcher) {
    const UrlLauncher& start = launcher ? launcher : UrlLauncher(&launch_with_desktop_handler);
    if (auto url = parse_web_url(text); url && !url->serialized.empty()) return start(url->serialized);
    // Mail and telephone links go as they are, when they are one plain printable word.
    const bool contact = text.starts_with("mailto:") || text.starts_with("tel:");
    const bool plain = std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7F; });
    if (contact && plain) return start(std::string(text));
    return std::unexpected(access::opener_refusal_text(text));
}

CommandResult open_external_url_cmd(const CommandContext&, const nlohmann::json& args) {
    return contained_command([&]() -> CommandResult {
        auto url = dispatch::read_argument<std::string>(args, "url", "open_external_url_cmd");
        if (!url) return std::unexpected(std::move(url.error()));
        if (auto opened = open_external_url(*url, current_url_launcher()); !opened) {
            return std::unexpected(std::move(opened.error()));
        }
        return nullptr;
    });
}

CommandResult generate_totp_code_cmd(const CommandContext&, const nlohmann::json& args) {
    return contained_command([&]() -> CommandResult {
        auto secret = dispatch::read_argument<std::string>(args, "secret", "generate_totp_code_cmd");
        if (!secret) return std::unexpected(std::move(secret.error()));
        const kelvo_core::secret::SecretString held(*secret);
        kelvo_core::secret::wipe(secret->data(), secret->size());
        const kelvo_core::time::UtcInstant now = kelvo_core::time::now();
        if (now.secs < 0) return std::unexpected(std::string(kErrClockInvalid));
        auto code = kelvo_core::totp::generate_totp_code(held.view(), static_cast<std::uint64_t>(now.secs));
        if (!code) return std::unexpected(std::move(code.error()));
        nlohmann::json out = nlohmann::json::object();
        out["code"] = code->code;
        out["period"] = code->period;
        out["seconds_remaining"] = code->seconds_remaining;
        return out;
    });
}

CommandResult get_default_vault_path_cmd(const CommandContext&, const nlohmann::json&) {
    return contained_command(
        [&]() -> CommandResult { return utf8_lossy(kelvo_core::storage::default_vault_path().native()); });
}

}  // namespace kelvo_desktop

namespace kelvo_desktop::password_gen {

CommandResult generate_password_cmd(const CommandContext&, const nlohmann::json& args) {
    static constexpr std::string_view kName = "generate_password_cmd";
    return contained_command([&]() -> CommandResult {
        kelvo_core::password_gen::PasswordGenOptions options;
        auto length = dispatch::read_argument<std::uint64_t>(args, "length", kName);
        if (!length) return std::unexpected(std::move(length.error()));
        options.length = *length;
        for (const auto& [key, flag] :
             {std::pair{"upper", &options.upper}, std::pair{"lower", &options.lower},
              std::pair{"num", &options.num}, std::pair{"sym", &options.sym}}) {
            auto value = dispatch::read_argument<bool>(args, key, kName);
            if (!value) return std::unexpected(std::move(value.error()));
            *flag = *value;
        }
        auto min_sym = dispatch::read_argument<std::uint64_t>(args, "minSym", kName);
        if (!min_sym) return std::unexpected(std::move(min_sym.error()));
        options.min_sym = *min_sym;

        auto password = kelvo_core::password_gen::generate_password(options);
        if (!password) return std::unexpected(std::move(password.error()));
        return std::string(password->view());
    });
}

}  // namespace kelvo_desktop::password_gen
