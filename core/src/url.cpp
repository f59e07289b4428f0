#include "kelvo_core/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/text.hpp"

namespace kelvo_core::url {
namespace {

using text::ascii_iequals;
using text::ascii_lowercase;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// --- Hosts, parsed as browsers parse them (WHATWG URL) ---

bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_forbidden_host_byte(unsigned char c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain_byte(unsigned char c) {
    return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or leading-zero
// octal. Values beyond 32 bits are held at 2^32: every check above them fails
// alike, and a long digit string must not overflow.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        part.remove_prefix(2);
        radix = 16;
    } else if (part.size() >= 2 && part[0] == '0') {
        part.remove_prefix(1);
        radix = 8;
    }
    constexpr std::uint64_t kCap = std::uint64_t{1} << 32;
    std::uint64_t value = 0;
    for (char c : part) {
        const int digit = hex_value(c);
        if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
        value = std::min(value * radix + static_cast<unsigned>(digit), kCap);
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// A domain whose last label (ignoring one trailing dot) is a number must be
// an IPv4 address; "example.1" is then no host at all.
bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
    return ipv4_number(last).has_value();
}

// One to four numbers; the last fills the bytes the others leave.
std::optional<std::string> parse_ipv4(std::string_view input) {
    auto parts = split_dots(input);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (std::string_view part : parts) {
        auto n = ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + '.' + std::to_string((address >> 16) & 0xFF) + '.' +
           std::to_string((address >> 8) & 0xFF) + '.' + std::to_string(address & 0xFF);
}

// The text between the brackets of an IPv6 host; serialised in its shortest
// form (lower-case hex, the first longest run of two or more zero pieces as "::").
std::optional<std::string> parse_ipv6(std::string_view in) {
    std::uint16_t address[8] = {};
    std::size_t piece = 0;
    std::optional<std::size_t> compress;
    std::size_t p = 0;
    const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
    const auto eof = [&] { return p >= in.size(); };

    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (!eof()) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        while (length < 4 && !eof() && hex_value(at(p)) >= 0) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (!eof()) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (eof() || !is_ascii_digit(at(p))) return std::nullopt;
                while (!eof() && is_ascii_digit(at(p))) {
                    const unsigned digit = static_cast<unsigned>(at(p) - '0');
                    if (!v4)
                        v4 = digit;
                    else if (*v4 == 0)
                        return std::nullopt;
                    else
                        v4 = *v4 * 10 + digit;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        }
        if (!eof() && at(p) == ':') {
            ++p;
            if (eof()) return std::nullopt;
        } else if (!eof()) {
            return std::nullopt;
        }
        address[piece++] = static_cast<std::uint16_t>(value);
    }
    if (compress) {
        std::size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }

    std::optional<std::size_t> zero_run;
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best) {
            best = j - i;
            zero_run = i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (zero_run && i == *zero_run) {
            out += i == 0 ? "::" : ":";
            i += best - 1;
            continue;
        }
        std::string hex;
        for (unsigned v = address[i]; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kHex[v & 0xF]);
        out += hex;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

struct Idn2Free {
    void operator()(char* p) const { idn2_free(p); }
};

// One label through UTS #46 non-transitional processing (mapping, NFC,
// punycode and its validation). STD3 rules stay off: without
// IDN2_USE_STD3_ASCII_RULES libidn2 lets "_", "!", "$" and the like through,
// as browsers do. The UTF-8 entry point keeps the result independent of the
// process locale.
std::optional<std::string> uts46_label(const std::string& label) {
    char* raw = nullptr;
    const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(label.c_str()),
                                  reinterpret_cast<std::uint8_t**>(&raw), IDN2_NONTRANSITIONAL);
    std::unique_ptr<char, Idn2Free> out(raw);
    if (rc != IDN2_OK || !out) return std::nullopt;
    return std::string(out.get());
}

// Valid UTF-8 domain to its ASCII form. Labels are split at the four full
// stops UTS #46 maps to "."; an ASCII label without the "xn--" prefix is only
// lower-cased (the shortcut browsers take, which also keeps "a--b" and "-a"
// labels that the IDNA2008 checks in libidn2 would refuse), every other
// label goes through UTS #46.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
    if (domain.find('\0') != std::string_view::npos) return std::nullopt;
    static constexpr std::string_view kOtherDots[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};
    std::string result;
    std::string label;
    bool ascii = true;
    const auto flush = [&]() -> bool {
        const bool ace = label.size() >= 4 && ascii_iequals(std::string_view(label).substr(0, 4), "xn--");
        if (ascii && !ace) {
            result += ascii_lowercase(label);
        } else {
            auto mapped = uts46_label(label);
            if (!mapped) return false;
            result += *mapped;
        }
        label.clear();
        ascii = true;
        return true;
    };
    for (std::size_t i = 0; i < domain.size();) {
        std::size_t dot_len = domain[i] == '.' ? 1 : 0;
        for (std::string_view d : kOtherDots)
            if (domain.substr(i).starts_with(d)) dot_len = d.size();
        if (dot_len != 0) {
            if (!flush()) return std::nullopt;
            result += '.';
            i += dot_len;
            continue;
        }
        if (static_cast<unsigned char>(domain[i]) >= 0x80) ascii = false;
        label += domain[i++];
    }
    if (!flush()) return std::nullopt;
    if (result.empty()) return std::nullopt;
    if (std::any_of(result.begin(), result.end(),
                    [](char c) { return is_forbidden_domain_byte(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    return result;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Host of a scheme without host rules of its own: kept as written, with
// control and non-ASCII bytes percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : input) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_forbidden_host_byte(c)) return std::nullopt;
        if (c < 0x20 || c > 0x7E) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
    if (input.starts_with('[')) {
        if (!input.ends_with(']') || input.size() < 2) return std::nullopt;
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) return parse_opaque_host(input);
    const std::string decoded = percent_decoded(input);
    // Bytes that are not UTF-8 would decode to U+FFFD, which UTS #46 refuses.
    if (!text::is_valid_utf8(decoded)) return std::nullopt;
    auto ascii = domain_to_ascii(decoded);
    if (!ascii) return std::nullopt;
    if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
    return ascii;
}

bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// --- Splitting an address -----------------------------------------------------------------

// The text a browser parses: leading and trailing C0 controls and spaces gone, tabs and
// line breaks removed anywhere, the scheme lower-cased. For a special scheme a "\" before
// the query or fragment is a "/", as the browser reads it.
struct Prelude {
    std::string text;
    std::string scheme;
    std::size_t rest = 0;  // just past the scheme's ":"
    bool special = false;
};

std::optional<Prelude> read_scheme(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    Prelude p;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') p.text.push_back(c);
    const std::string& t = p.text;

    if (t.empty() || !is_ascii_alpha(t[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < t.size() &&
           (is_ascii_alpha(t[i]) || is_ascii_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
        ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    p.scheme = ascii_lowercase(std::string_view(t).substr(0, i));
    p.rest = i + 1;
    p.special = is_special_scheme(p.scheme);
    if (p.special) {
        const std::size_t end = std::min(t.find_first_of("?#", p.rest), t.size());
        std::replace(p.text.begin() + static_cast<std::ptrdiff_t>(p.rest),
                     p.text.begin() + static_cast<std::ptrdiff_t>(end), '\\', '/');
    }
    return p;
}

struct Parts {
    std::string host;  // as written
    std::string username;
    std::string password;
    std::optional<std::uint32_t> port;
    std::string path;  // starts with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStrFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};

// Control, DEL and non-ASCII bytes as %XX (every encode set of the browser holds them, and
// libcurl refuses controls); with `at`, the "@" too.
std::string escape_for_curl(std::string_view in, bool at) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : in) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c > 0x7E || (at && c == '@')) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += ch;
        }
    }
    return out;
}

// The address split into its parts. The edges of the authority are found the browser's
// way: libcurl ends the user information at the first "@" where the browser takes the
// last, and does not read "\" as "/" (read_scheme did), so it would see another host in
// "https://good.example@evil.example/" or "http://evil.example\@good.example". libcurl
// then splits what lies around the host (user, password, port, path, query, fragment)
// of the address written with every "@" of the user information but its last escaped
// and a stand-in host: its host rules are not the browser's (it refuses "a!b.example"
// and decodes escapes the host rules must see), so the host as written is kept apart
// for parse_host. Without `with_rest` only the parts up to the port are read.
std::optional<Parts> split(const Prelude& p, bool with_rest) {
    const std::string_view t = p.text;
    std::size_t i = p.rest;
    if (p.special) {
        while (i < t.size() && t[i] == '/') ++i;
    } else {
        if (!t.substr(i).starts_with("//")) return std::nullopt;
        i += 2;
    }
    const std::size_t end = std::min(t.find_first_of("/?#", i), t.size());
    std::string_view authority = t.substr(i, end - i);
    std::optional<std::string_view> userinfo;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = authority.substr(0, at);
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
    Parts parts;
    parts.host = authority.substr(0, colon);
    if (parts.host.empty() && (colon != std::string_view::npos || p.special)) return std::nullopt;

    // libcurl reads mail schemes' login options and limits the length of a scheme; the
    // browser knows neither, so other schemes reach it under a neutral name.
    const bool web = p.scheme == "http" || p.scheme == "https";
    std::string stand_in = web ? p.scheme : std::string("x-address");
    stand_in += "://";
    if (userinfo) stand_in += escape_for_curl(*userinfo, true) + '@';
    stand_in += "host.invalid";
    if (colon != std::string_view::npos)
        stand_in += ':' + escape_for_curl(authority.substr(colon + 1), false);
    if (with_rest) stand_in += escape_for_curl(t.substr(end), false);

    const std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, stand_in.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK) {
        return std::nullopt;
    }
    const auto get = [&](CURLUPart part) -> std::optional<std::string> {
        char* raw = nullptr;
        if (curl_url_get(u.get(), part, &raw, 0) != CURLUE_OK) return std::nullopt;
        const std::unique_ptr<char, CurlStrFree> held(raw);
        return std::string(raw);
    };
    parts.username = get(CURLUPART_USER).value_or("");
    parts.password = get(CURLUPART_PASSWORD).value_or("");
    if (auto port = get(CURLUPART_PORT)) {
        std::uint32_t value = 0;
        if (std::from_chars(port->data(), port->data() + port->size(), value).ec != std::errc()) {
            return std::nullopt;
        }
        parts.port = value;
    }
    if (with_rest) {
        parts.path = get(CURLUPART_PATH).value_or("/");
        parts.query = get(CURLUPART_QUERY);
        parts.fragment = get(CURLUPART_FRAGMENT);
        // libcurl drops an empty fragment; the browser keeps its "#".
        if (!parts.fragment && t.find('#', end) != std::string_view::npos) parts.fragment.emplace();
    }
    return parts;
}

// --- The written form of web addresses ----------------------------------------------------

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
    return ascii_lowercase(s) == ".%2e" || ascii_lowercase(s) == "%2e." || ascii_lowercase(s) == "%2e%2e";
}

// The path's segments with "." and ".." (also escaped) resolved, each segment encoded.
std::string serialize_path(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        const std::size_t slash = path.find('/');
        const std::string_view segment = path.substr(0, slash);
        const bool last = slash == std::string_view::npos;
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
        path.remove_prefix(slash + 1);
    }
    std::string out;
    for (const std::string& segment : segments) out += '/' + segment;
    return out;
}

}  // namespace

std::optional<std::string> parse_special_host(std::string_view host) {
    return parse_host(host, true);
}

std::optional<std::string> host_of(std::string_view address) {
    auto p = read_scheme(address);
    if (!p) return std::nullopt;
    const std::string_view t = p->text;
    std::size_t i = p->rest;

    if (p->scheme == "file") {
        const auto is_slash = [&](std::size_t k) { return k < t.size() && t[k] == '/'; };
        if (!is_slash(i) || !is_slash(i + 1)) return std::string();
        i += 2;
        const std::string_view buffer = t.substr(i, t.find_first_of("/?#", i) - i);
        if (buffer.empty()) return std::string();
        if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|'))
            return std::string();  // a drive letter, part of the path
        auto host = parse_host(buffer, true);
        if (host && *host == "localhost") return std::string();
        return host;
    }
    if (!p->special && !t.substr(i).starts_with("//")) return std::string();  // no authority
    auto parts = split(*p, false);
    if (!parts) return std::nullopt;
    return parse_host(parts->host, p->special);
}

std::optional<WebUrl> parse_web_url(std::string_view address) {
    auto p = read_scheme(address);
    if (!p) return std::nullopt;
    WebUrl url;
    url.scheme = p->scheme;
    if (url.scheme != "http" && url.scheme != "https") return url;  // refused whatever follows
    auto parts = split(*p, true);
    if (!parts) return std::nullopt;
    auto host = parse_special_host(parts->host);
    if (!host || host->empty()) return std::nullopt;
    url.host = std::move(*host);

    std::string userinfo;
    append_encoded(userinfo, parts->username, EncodeSet::Userinfo);
    if (!parts->password.empty()) {
        userinfo += ':';
        append_encoded(userinfo, parts->password, EncodeSet::Userinfo);
    }
    if (!userinfo.empty()) userinfo += '@';
    std::string port;
    if (parts->port && *parts->port != (url.scheme == "https" ? 443U : 80U)) {
        port = ':' + std::to_string(*parts->port);
    }

    std::string& out = url.href;
    out = url.scheme + "://" + userinfo + url.host + port + serialize_path(parts->path);
    if (parts->query) {
        out += '?';
        append_encoded(out, *parts->query, EncodeSet::SpecialQuery);
    }
    if (parts->fragment) {
        out += '#';
        append_encoded(out, *parts->fragment, EncodeSet::Fragment);
    }
    return url;
}

}  // namespace kelvo_core::url
