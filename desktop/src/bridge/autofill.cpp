// GET /entries: the login items of the page's registrable domain, for the extension with their
// secrets and one-time codes, for agents as a listing without them.

#include "kelvo_desktop/bridge/autofill.hpp"

#include <arpa/inet.h>
#include <libpsl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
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

}  // namespace

// The registrable domain as text to look for: a host whose registrable domain it is ends with
// it. Case-folded skip table of the Horspool search, built once per request.
struct DomainNeedle {
    explicit DomainNeedle(std::string_view domain) : text(domain) {
        skip.fill(text.size());
        for (std::size_t i = 0; i + 1 < text.size(); ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            skip[c] = text.size() - 1 - i;
            skip[static_cast<unsigned char>(std::toupper(c))] = text.size() - 1 - i;
        }
    }
    std::string text;  // lower case
    std::array<std::size_t, 256> skip{};
};

namespace {

// No byte above 0x7F, no "%", tab, line feed or carriage return; eight bytes at a time.
bool plain_ascii(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    const auto has_byte = [](std::uint64_t word, unsigned char byte) {
        const std::uint64_t x = word ^ (kOnes * byte);
        return ((x - kOnes) & ~x & kHigh) != 0;
    };
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & kHigh) != 0 || has_byte(word, '%') || has_byte(word, '\t') || has_byte(word, '\n') ||
            has_byte(word, '\r'))
            return false;
    }
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80 || c == '%' || c == '\t' || c == '\n' || c == '\r')
            return false;
    }
    return true;
}

// True when no host the URL parser can read out of `url` may end in the needle (an ASCII domain,
// not an IP address): plain ASCII addresses without percent escapes or the characters the parser
// drops (tab, line feed, carriage return) only change their host by lower-casing it, so such a
// host must appear in the text. Anything else is left to the full rule.
bool cannot_contain(std::string_view url, const DomainNeedle& needle) {
    if (!plain_ascii(url)) return false;
    const std::string_view want = needle.text;
    const std::size_t n = want.size();
    if (n == 0) return false;
    for (std::size_t at = 0; at + n <= url.size();) {
        std::size_t k = n;
        while (k > 0 && ascii_lower(url[at + k - 1]) == want[k - 1]) --k;
        if (k == 0) return false;
        at += needle.skip[static_cast<unsigned char>(url[at + n - 1])];
    }
    return true;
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

std::optional<OriginMatcher> OriginMatcher::for_origin(std::string_view origin) {
    const auto parsed = parse_http_url(origin, true);
    if (!parsed) return std::nullopt;
    const auto host = normalized_host(*parsed);
    if (!host) return std::nullopt;
    // Plain http only for pages served from this machine.
    if (parsed->scheme == "http" && !is_loopback_host(*host)) return std::nullopt;
    auto domain = domain_of_host(*host);
    if (!domain || domain->empty()) return std::nullopt;
    const bool ip = is_ip_address(*domain);
    return OriginMatcher(std::move(*domain), ip);
}

OriginMatcher::OriginMatcher(std::string domain, bool ip)
    : domain_(std::move(domain)), ip_(ip), needle_(std::make_shared<const DomainNeedle>(domain_)) {}

bool OriginMatcher::matches(std::string_view entry_url) const {
    if (!ip_ && cannot_contain(entry_url, *needle_)) return false;
    const auto domain = registrable_domain(entry_url);
    return domain && *domain == domain_;
}

bool domains_match(std::string_view entry_url, std::string_view origin) {
    const auto matcher = OriginMatcher::for_origin(origin);
    return matcher && matcher->matches(entry_url);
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
    std::optional<OriginMatcher> matcher;
    if (*origin) matcher = OriginMatcher::for_origin(**origin);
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
            // The address first: for most entries it alone decides, and the rest of the record
            // is not read.
            if (*origin && (!matcher || !entry.url || !matcher->matches(*entry.url))) continue;
            if (entry.deleted_at || entry.category != "Login") continue;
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
