#pragma once
// Autofill: the login items of the page's registrable domain, and the matching rule that picks
// them (a page matches its own registrable domain and every subdomain of it, nothing else).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/vault.hpp"

namespace kelvo_desktop::bridge {

// An http or https address with a host and without user name or password.
struct HttpUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // as the URL parser writes it: ASCII lower case, IPv6 in brackets
};

// Nothing unless `text` is such an address. `origin_only`: nothing may follow the host and port
// but a single "/" (no path, query or fragment).
std::optional<HttpUrl> parse_http_url(std::string_view text, bool origin_only);

// The host without trailing dots, IPv6 addresses without brackets; nothing when empty.
std::optional<std::string> normalized_host(const HttpUrl& url);

// The registrable domain of an address's host: the address itself for IP addresses and names
// without a dot, else the public suffix plus one label. Nothing for a bare public suffix and for
// anything that is not an http or https address.
std::optional<std::string> registrable_domain(std::string_view url);

// The entry's address belongs to the origin's registrable domain. The origin must be exactly an
// origin, https or http to a loopback host; the entry's address may be any http or https one.
bool domains_match(std::string_view entry_url, std::string_view origin);

struct DomainNeedle;

// The same rule with the origin read once, for a whole listing.
class OriginMatcher {
   public:
    // Nothing when the origin selects no entry (not exactly an origin, plain http to a host other
    // than this machine, or no registrable domain).
    static std::optional<OriginMatcher> for_origin(std::string_view origin);
    bool matches(std::string_view entry_url) const;
    const std::string& domain() const { return domain_; }

   private:
    OriginMatcher(std::string domain, bool ip);
    std::string domain_;
    bool ip_;
    std::shared_ptr<const DomainNeedle> needle_;
};

struct EntryItem {
    std::string id;
    std::string name;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> totp_code;
    std::optional<std::string> url;
};

// The entry as an autofill item; the one-time code of `unix_seconds` (none before the epoch, or
// when the secret cannot make one).
EntryItem entry_item_for_autofill(const kelvo_core::models::VaultEntry& entry,
                                  std::optional<std::uint64_t> unix_seconds);

// {"id","name","password","totp_code","url","username"}: keys in byte order, null for absent.
void append_entry_item(std::string& out, const EntryItem& item);
// {"category","id","name","url","username"} of the entry, no secret.
void append_entry_metadata(std::string& out, const kelvo_core::models::VaultEntry& entry);

}  // namespace kelvo_desktop::bridge
