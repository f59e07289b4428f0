#include "kelvo_core/secret_ref.hpp"

#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvo_core/text.hpp"

namespace kelvo_core::secret_ref {
namespace {

using text::ascii_iequals;
using text::ascii_lowercase;
using text::trim_unicode_whitespace;

bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_active(const auto& record) {
    return !record.deleted_at.has_value();
}

// The one element of `items` that `pred` accepts; none when zero or several do.
template <class T, class Pred>
const T* exactly_one(const std::vector<const T*>& items, Pred pred) {
    const T* found = nullptr;
    for (const T* item : items) {
        if (!pred(*item)) continue;
        if (found != nullptr) return nullptr;
        found = item;
    }
    return found;
}

// --- Hosts of entry addresses, parsed as browsers parse them (WHATWG URL) ---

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

// The host of `input` as the WHATWG URL parser (no base URL) finds it: the
// empty text when the URL has none, nothing when the URL does not parse.
// Only the steps up to the port can fail; the path, query and fragment are
// never looked at.
std::optional<std::string> whatwg_host(std::string_view input) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string s;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);
    const std::string_view t = s;

    if (t.empty() || !is_ascii_alpha(t[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < t.size() &&
           (is_ascii_alpha(t[i]) || is_ascii_digit(t[i]) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
        ++i;
    if (i >= t.size() || t[i] != ':') return std::nullopt;
    const std::string scheme = ascii_lowercase(t.substr(0, i));
    ++i;
    const bool special = is_special_scheme(scheme);
    const auto is_slash = [&](std::size_t k) {
        return k < t.size() && (t[k] == '/' || (special && t[k] == '\\'));
    };

    if (scheme == "file") {
        if (!is_slash(i) || !is_slash(i + 1)) return std::string();
        i += 2;
        const std::string_view buffer = t.substr(i, t.find_first_of("/\\?#", i) - i);
        if (buffer.empty()) return std::string();
        if (buffer.size() == 2 && is_ascii_alpha(buffer[0]) && (buffer[1] == ':' || buffer[1] == '|'))
            return std::string();  // a drive letter, part of the path
        auto host = parse_host(buffer, true);
        if (host && *host == "localhost") return std::string();
        return host;
    }
    if (special) {
        while (is_slash(i)) ++i;
    } else {
        if (!t.substr(i).starts_with("//")) return std::string();  // no authority
        i += 2;
    }

    const std::size_t end = std::min(t.find_first_of(special ? "/?#\\" : "/?#", i), t.size());
    std::string_view authority = t.substr(i, end - i);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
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
    if (colon != std::string_view::npos) {
        if (host_text.empty()) return std::nullopt;
        std::uint32_t port = 0;
        for (char c : authority.substr(colon + 1)) {
            if (!is_ascii_digit(c)) return std::nullopt;
            port = std::min<std::uint32_t>(port * 10 + static_cast<std::uint32_t>(c - '0'), 65536);
        }
        if (port > 65535) return std::nullopt;
    } else if (special && host_text.empty()) {
        return std::nullopt;
    }
    return parse_host(host_text, special);
}

// The host of an entry's address: "https://" put in front when the text has
// no "://", the host lower-cased and one leading "www." removed.
std::optional<std::string> address_host(std::string_view url) {
    std::string text(url);
    if (text.find("://") == std::string::npos) text.insert(0, "https://");
    auto host = whatwg_host(text);
    if (!host) return std::nullopt;
    std::string out = ascii_lowercase(*host);  // hosts are ASCII by now
    if (out.starts_with("www.")) out.erase(0, 4);
    return out;
}

const std::optional<std::string>& field_of(const models::VaultEntry& entry, Field field) {
    switch (field.kind) {
        case Field::Password:
            return entry.password;
        case Field::Username:
            return entry.username;
        case Field::Url:
            return entry.url;
        case Field::Totp:
            return entry.totp_secret;
    }
    return entry.password;
}

}  // namespace

std::optional<Field> Field::from_str_lossy(std::string_view raw) {
    std::string_view t = trim_unicode_whitespace(raw);
    const std::string name = ascii_lowercase(t);
    if (name == "password" || name == "pass" || name == "pwd") return Field::Password;
    if (name == "username" || name == "user" || name == "login") return Field::Username;
    if (name == "url" || name == "site" || name == "website") return Field::Url;
    if (name == "totp" || name == "totp_secret") return Field::Totp;
    return std::nullopt;
}

std::optional<std::string> decode_component(std::string_view raw) {
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.push_back(raw[i]);
            continue;
        }
        if (i + 2 >= raw.size()) return std::nullopt;
        const int hi = hex_value(raw[i + 1]);
        const int lo = hex_value(raw[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = text::decode_utf8(bytes, i);
        if (!cp || is_control(*cp)) return std::nullopt;
    }
    return std::string(trim_unicode_whitespace(bytes));
}

std::optional<SecretRef> SecretRef::parse(std::string_view text) {
    if (!text.starts_with(kScheme)) return std::nullopt;
    std::string_view rest = text.substr(kScheme.size());
    rest = rest.substr(0, rest.find_first_of("?#"));

    std::vector<std::string_view> parts;
    for (;;) {
        const auto slash = rest.find('/');
        parts.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (parts.size() > 3) return std::nullopt;
    }
    if (parts.size() < 2 || parts.size() > 3) return std::nullopt;

    auto vault = decode_component(parts[0]);
    auto item = decode_component(parts[1]);
    if (!vault || !item || vault->empty() || item->empty()) return std::nullopt;

    SecretRef ref{std::move(*vault), std::move(*item), std::nullopt};
    if (parts.size() == 3) {
        ref.field = Field::from_str_lossy(parts[2]);
        if (!ref.field) return std::nullopt;
    }
    return ref;
}

std::optional<secret::SecretString> SecretRef::resolve(const models::Vault& doc) const {
    const std::string_view vault_key = trim_unicode_whitespace(vault);
    const std::string_view item_key = trim_unicode_whitespace(item);
    if (vault_key.empty() || item_key.empty()) return std::nullopt;

    std::vector<const models::VaultInfo*> vaults;
    for (const auto& v : doc.vaults) vaults.push_back(&v);

    const models::VaultInfo* found_vault = nullptr;
    // An id, even of a deleted vault, decides the stage: names never shadow ids.
    const bool any_id =
        std::any_of(doc.vaults.begin(), doc.vaults.end(), [&](const auto& v) { return v.id == vault_key; });
    if (any_id) {
        found_vault = exactly_one(vaults, [&](const auto& v) { return is_active(v) && v.id == vault_key; });
    } else if (ascii_iequals(vault_key, "personal") || ascii_iequals(vault_key, "personal vault") ||
               ascii_iequals(vault_key, "cofre pessoal")) {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && v.id == models::kPersonalVaultId; });
    } else {
        found_vault = exactly_one(
            vaults, [&](const auto& v) { return is_active(v) && ascii_iequals(v.name, vault_key); });
    }
    if (found_vault == nullptr) return std::nullopt;

    std::vector<const models::VaultEntry*> entries;
    for (const auto& e : doc.entries) {
        const std::string_view vid = e.vault_id ? std::string_view(*e.vault_id) : models::kPersonalVaultId;
        if (vid == found_vault->id) entries.push_back(&e);
    }

    const models::VaultEntry* found = nullptr;
    const bool id_known =
        std::any_of(entries.begin(), entries.end(), [&](const auto* e) { return e->id == item_key; });
    const bool name_known = std::any_of(entries.begin(), entries.end(), [&](const auto* e) {
        return is_active(*e) && ascii_iequals(e->name, item_key);
    });
    if (id_known) {
        found = exactly_one(entries, [&](const auto& e) { return is_active(e) && e.id == item_key; });
    } else if (name_known) {
        found = exactly_one(entries,
                            [&](const auto& e) { return is_active(e) && ascii_iequals(e.name, item_key); });
    } else {
        const std::string host_key = ascii_lowercase(item_key);
        found = exactly_one(entries, [&](const auto& e) {
            if (!is_active(e)) return false;
            auto host = address_host(e.url ? std::string_view(*e.url) : std::string_view());
            return host && *host == host_key;
        });
    }
    if (found == nullptr) return std::nullopt;

    const auto& value = field_of(*found, field.value_or(Field::Password));
    return secret::SecretString(value ? std::string_view(*value) : std::string_view());
}

std::optional<std::string> parse_special_host(std::string_view host) {
    return parse_host(host, true);
}

}  // namespace kelvo_core::secret_ref
