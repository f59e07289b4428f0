// GET /entries: the login items of the page's registrable domain, for the extension with their
// secrets and one-time codes, for agents as a listing without them.

#include "kelvo_desktop/bridge/autofill.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <vector>

#include "extract.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/time.hpp"
#include "kelvo_core/totp.hpp"
#include "kelvo_core/url.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace {

namespace models = kelvo_core::models;

bool is_ip_address(const std::string& host) {
    in_addr v4{};
    in6_addr v6{};
    return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) != 1) return false;
    return (ntohl(v4.s_addr) >> 24) == 127;
}

// The list as the system ships it (the newest of the library's own copy and the data files).
// Loaded once; lookups only read it.
const psl_ctx_t* suffix_list() {
    static const psl_ctx_t* const ctx = [] {
        const psl_ctx_t* latest = psl_latest(nullptr);
        return latest != nullptr ? latest : psl_builtin();
    }();
    return ctx;
}

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when no host the URL parser can read out of `url` may end in `domain` (an ASCII domain,
// not an IP address): plain ASCII addresses without percent escapes or the characters the parser
// drops (tab, line feed, carriage return) only change their host by lower-casing it, so such a
// host must appear in the text. Anything else is left to the full rule.
bool cannot_contain(std::string_view url, std::string_view domain) {
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || c == '%' || c == '\t' || c == '\n' || c == '\r') return false;
    }
    const auto found = std::search(url.begin(), url.end(), domain.begin(), domain.end(),
                                   [](char a, char b) { return ascii_lower(a) == b; });
    return found == url.end();
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        kelvo_core::json::write_string(out, *value);
    } else {
        out += "null";
    }
}

std::optional<std::uint64_t> unix_seconds_now() {
    const auto now = kelvo_core::time::now();
    if (now.secs < 0) return std::nullopt;
    return static_cast<std::uint64_t>(now.secs);
}

}  // namespace

std::optional<HttpUrl> parse_http_url(std::string_view text, bool origin_only) {
    auto parsed = kelvo_core::url::parse_web_url(text);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return std::nullopt;
    // The written form is "<scheme>://<authority><path>[?query][#fragment]", the path beginning
    // with "/"; a user name or password shows as an "@" in the authority.
    const std::string_view href = parsed->href;
    const std::size_t start = parsed->scheme.size() + 3;
    if (href.size() < start) return std::nullopt;
    const std::size_t slash = href.find('/', start);
    const std::string_view authority =
        href.substr(start, slash == std::string_view::npos ? href.npos : slash - start);
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    if (origin_only) {
        const std::string_view rest =
            slash == std::string_view::npos ? std::string_view() : href.substr(slash);
        if (!rest.empty() && rest != "/") return std::nullopt;
        // "https://host?" and "https://host#" are written "https://host/?" and "https://host/#".
        const std::size_t mark = text.find_first_of("?#");
        if (mark != std::string_view::npos) return std::nullopt;
    }
    return HttpUrl{std::move(parsed->scheme), std::move(parsed->host)};
}

std::optional<std::string> normalized_host(const HttpUrl& url) {
    std::string host = url.host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::transform(host.begin(), host.end(), host.begin(), ascii_lower);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty()) return std::nullopt;
    return host;
}

namespace {

std::optional<std::string> domain_of_host(const std::string& host) {
    if (is_ip_address(host)) return host;
    if (host.find('.') == std::string::npos) return host;
    const psl_ctx_t* list = suffix_list();
    if (list != nullptr) {
        if (const char* domain = psl_registrable_domain(list, host.c_str())) return std::string(domain);
        if (psl_is_public_suffix2(list, host.c_str(), PSL_TYPE_ANY) != 0) return std::nullopt;
    }
    std::vector<std::string_view> labels;
    std::string_view rest = host;
    while (true) {
        const std::size_t dot = rest.find('.');
        const std::string_view label = rest.substr(0, dot);
        if (!label.empty()) labels.push_back(label);
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2) return std::nullopt;
    return std::string(labels[labels.size() - 2]) + "." + std::string(labels.back());
}

}  // namespace

std::optional<std::string> registrable_domain(std::string_view url) {
    const auto parsed = parse_http_url(url, false);
    if (!parsed) return std::nullopt;
    const auto host = normalized_host(*parsed);
    if (!host) return std::nullopt;
    return domain_of_host(*host);
}

std::optional<std::string> origin_domain_for_match(std::string_view origin) {
    const auto parsed = parse_http_url(origin, true);
    if (!parsed) return std::nullopt;
    const auto host = normalized_host(*parsed);
    if (!host) return std::nullopt;
    // Plain http only for pages served from this machine.
    if (parsed->scheme == "http" && !is_loopback_host(*host)) return std::nullopt;
    return domain_of_host(*host);
}

bool entry_in_domain(std::string_view entry_url, std::string_view origin_domain) {
    if (origin_domain.empty()) return false;
    if (!is_ip_address(std::string(origin_domain)) && cannot_contain(entry_url, origin_domain)) return false;
    const auto domain = registrable_domain(entry_url);
    return domain && *domain == origin_domain;
}

bool domains_match(std::string_view entry_url, std::string_view origin) {
    const auto domain = origin_domain_for_match(origin);
    return domain && entry_in_domain(entry_url, *domain);
}

EntryItem entry_item_for_autofill(const models::VaultEntry& entry,
                                  std::optional<std::uint64_t> unix_seconds) {
    EntryItem item{entry.id, entry.name, entry.username, entry.password, std::nullopt, entry.url};
    if (entry.totp_secret && unix_seconds) {
        if (auto code = kelvo_core::totp::generate_totp_code(*entry.totp_secret, *unix_seconds))
            item.totp_code = std::move(code->code);
    }
    return item;
}

void append_entry_item(std::string& out, const EntryItem& item) {
    out += R"({"id":)";
    kelvo_core::json::write_string(out, item.id);
    out += R"(,"name":)";
    kelvo_core::json::write_string(out, item.name);
    out += R"(,"password":)";
    append_optional(out, item.password);
    out += R"(,"totp_code":)";
    append_optional(out, item.totp_code);
    out += R"(,"url":)";
    append_optional(out, item.url);
    out += R"(,"username":)";
    append_optional(out, item.username);
    out += '}';
}

void append_entry_metadata(std::string& out, const models::VaultEntry& entry) {
    out += R"({"category":)";
    kelvo_core::json::write_string(out, entry.category);
    out += R"(,"id":)";
    kelvo_core::json::write_string(out, entry.id);
    out += R"(,"name":)";
    kelvo_core::json::write_string(out, entry.name);
    out += R"(,"url":)";
    append_optional(out, entry.url);
    out += R"(,"username":)";
    append_optional(out, entry.username);
    out += '}';
}

void entries_handler(const RouteContext& context, httplib::Response& response) {
    auto origin = query_value(context.request, "origin");
    if (!origin) return send_rejection(response, origin.error());
    auto metadata = query_value(context.request, "metadata");
    if (!metadata) return send_rejection(response, metadata.error());

    // Worked out before the lock: a pure function of the query.
    std::optional<std::string> domain;
    if (*origin) domain = origin_domain_for_match(**origin);
    const bool agent = context.principal == BridgePrincipal::Agent;

    std::string out = "[";
    {
        auto locked = context.state.session->lock();
        if (!locked) return send_error(response, 500, kPoisonedLock);
        auto& session = **locked;
        if (!session.is_unlocked()) return send_error(response, 403, "vault is locked");
        // Only what the user does in the browser keeps the vault open, not an agent's listing.
        if (!agent) session.last_activity = vault_session::state::monotonic_now();
        const bool listing = agent || metadata->has_value();
        if (!agent && *metadata && **metadata != "1")
            return send_error(response, 400, "metadata must be exactly 1");

        const std::optional<std::uint64_t> seconds = listing ? std::nullopt : unix_seconds_now();
        for (const models::VaultEntry& entry : session.vault->entries) {
            if (entry.deleted_at || entry.category != "Login") continue;
            if (*origin && (!domain || !entry.url || !entry_in_domain(*entry.url, *domain))) continue;
            if (out.size() > 1) out += ',';
            if (listing) {
                append_entry_metadata(out, entry);
            } else {
                append_entry_item(out, entry_item_for_autofill(entry, seconds));
            }
        }
    }
    out += ']';
    response.status = 200;
    response.body = std::move(out);
    response.set_header("Content-Type", "application/json");
}

}  // namespace kelvo_desktop::bridge
