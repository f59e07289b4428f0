#pragma once
// Addresses read the way a browser reads them (no base URL): the host rules
// (domains through IDNA in ASCII lower case, IPv4 in all its numeric forms,
// IPv6 in brackets) and, for web links, the standard written form a browser
// would receive. Whatever decides what a link opens or which entry an address
// names goes through here, so that the program and the browser agree on it.

#include <optional>
#include <string>
#include <string_view>

namespace kelvo_core::url {

// The host part of an address of a special scheme ("https", "http", ...) as browsers
// parse and write it: domains in ASCII lower case (IDNA applied), IPv4 addresses
// dotted, IPv6 addresses in brackets in their shortest form. Nothing when it is no host.
std::optional<std::string> parse_special_host(std::string_view host);

// The host of `address`, of any scheme: the empty text when the address has none
// ("mailto:", "sc:x", "file:///x"), nothing when it does not parse. Hosts of
// schemes without host rules of their own stay as written, non-ASCII percent-encoded.
// Only what comes before the path can make it fail.
std::optional<std::string> host_of(std::string_view address);

struct WebUrl {
    std::string scheme;  // lower case
    std::string host;    // as parse_special_host writes it; empty unless "http" or "https"
    std::string href;    // the standard written form; empty unless "http" or "https"
};

// `address` (valid UTF-8) as an absolute URL. Nothing when it does not parse
// as one. For a scheme other than "http" and "https" only `scheme` is set: such
// a link is never opened, so nothing after its scheme is read.
std::optional<WebUrl> parse_web_url(std::string_view address);

}  // namespace kelvo_core::url
