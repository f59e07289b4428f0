/*
 * Replaces secrets in a text with a fixed marker, working from known values first and from typical
 * shapes afterwards. collect_redaction_secrets_from_snapshot gathers the known values from the
 * session, the environment, the request and the vault entry, and orders them longest first.
 * redact_secrets takes that list and runs six passes, each reading the output of the one before,
 * so later passes have to cope with markers already in the text. The intermediate texts still hold
 * secrets and live in a WipedString; the final text is an ordinary string owned by the caller.
 */
#include "kelvo_desktop/agents/redact.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "kelvo_core/secret_ref.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_desktop::agent {

namespace text = kelvo_core::text;
using kelvo_core::secret::SecretString;

namespace {

// Names of the desktop's own variables whose values count as secrets (tested on the upper-cased
// name as substrings).
constexpr std::array<std::string_view, 15> kSecretNameMarkers = {
    "PASSWORD", "PASSWD", "SECRET", "TOKEN",   "JWT",    "BEARER",     "PRIVATE", "SEED",
    "MNEMONIC", "TOTP",   "OTP",    "API_KEY", "APIKEY", "CREDENTIAL", "AUTH"};

// Keys of the key/value pass; at one position the key listed first wins.
constexpr std::array<std::string_view, 25> kValueKeys = {"password",     "master_password", "master password",
                                                         "passwd",       "passphrase",      "secret",
                                                         "secret_key",   "secret key",      "token",
                                                         "access_token", "refresh_token",   "id_token",
                                                         "jwt",          "authorization",   "bearer",
                                                         "private_key",  "private-key",     "private key",
                                                         "seed",         "mnemonic",        "totp",
                                                         "otp",          "api_key",         "apikey",
                                                         "credential"};

// Written in lower case because it is searched for in a lower-cased copy of the text. The trailing
// space belongs to the prefix, so "bearer:" does not match here.
constexpr std::string_view kBearerPrefix = "bearer ";
constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
constexpr std::string_view kPemDashes = "-----";

// The passes copy secrets around: every intermediate text is wiped before it is released.
class WipedString {
   public:
    WipedString() = default;
    explicit WipedString(std::string s) : s_(std::move(s)) {}
    // A copy would be a second buffer holding the same secrets, so the type cannot be copied.
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    // The new text may be computed from str() of this same object: the argument is complete before
    // the body runs, so wiping the old buffer first does it no harm.
    WipedString& operator=(std::string next) {
        wipe();
        s_ = std::move(next);
        return *this;
    }
    ~WipedString() { wipe(); }
    const std::string& str() const noexcept { return s_; }
    // Callable only on an object being given up. The member is left empty, so the destructor has
    // nothing to wipe and the caller becomes responsible for the text.
    std::string take() && { return std::exchange(s_, std::string()); }

   private:
    void wipe() noexcept {
        if (!s_.empty()) kelvo_core::secret::wipe(s_.data(), s_.size());
    }
    std::string s_;
};

bool is_word_char(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

bool is_kv_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

bool is_ascii_alnum(char c) noexcept {
    return is_word_char(c) && c != '_';
}

bool is_ascii_upper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}

// '.', '-' and '_' are absent because is_jwt_token and is_secret_key_token need to see them inside
// a token.
bool is_ascii_token_separator(char c) noexcept {
    switch (c) {
        case '"':
        case '\'':
        case '(':
        case ')':
        case ',':
        case ':':
        case ';':
        case '=':
        case '[':
        case ']':
        case '{':
        case '}':
            return true;
        default:
            return false;
    }
}

// Pass 1: every listed text of three bytes or more, in list order, left to right without overlaps.
std::string replace_exact(std::string_view input, const SecretList& secrets) {
    WipedString current{std::string(input)};
    for (const SecretString& secret : secrets) {
        const std::string_view needle = secret.view();
        // Also keeps the loop below finite: an empty needle would match at the same position for
        // ever.
        if (needle.size() < kMinSecretLength) continue;
        const std::string& hay = current.str();
        std::size_t at = hay.find(needle);
        if (at == std::string::npos) continue;
        std::string out;
        out.reserve(hay.size());
        std::size_t from = 0;
        while (at != std::string::npos) {
            out.append(hay, from, at - from);
            out.append(kRedacted);
            // The search goes on behind the match in the old text, so inserted markers are not
            // searched for the same secret. With "abc", the text "abcabcx" becomes two markers and
            // "x".
            from = at + needle.size();
            at = hay.find(needle, from);
        }
        out.append(hay, from);
        current = std::move(out);
    }
    return std::move(current).take();
}

// Pass 2: a value after one of the keys and ":" or "=".
std::string replace_key_values(std::string_view input) {
    // Offsets found in the lower-cased copy are used on input, so lower-casing must leave every
    // byte in its place.
    const std::string lower = text::ascii_lowercase(input);
    const std::size_t n = input.size();
    // Next occurrence of each key at or after the search position; refreshed only once passed,
    // so the whole pass stays linear in the number of keys times the text.
    std::array<std::size_t, kValueKeys.size()> next{};
    next.fill(0);
    std::array<bool, kValueKeys.size()> known{};
    std::string out;
    out.reserve(n);
    std::size_t pos = 0;
    while (pos < n) {
        std::size_t best = std::string::npos;
        std::size_t best_len = 0;
        for (std::size_t k = 0; k < kValueKeys.size(); ++k) {
            // known tells a key not yet searched from one whose next value is real. Once a key is
            // known with npos, it does not occur further on and is not searched again.
            if (!known[k] || (next[k] != std::string::npos && next[k] < pos)) {
                next[k] = lower.find(kValueKeys[k], pos);
                known[k] = true;
            }
            if (next[k] != std::string::npos && (best == std::string::npos || next[k] < best)) {
                best = next[k];
                best_len = kValueKeys[k].size();
            }
        }
        if (best == std::string::npos) break;
        const std::size_t key_end = best + best_len;
        // The key must stand as a whole word: "tokens=x" is no match for "token", since a word
        // character follows it.
        const bool alone =
            (best == 0 || !is_word_char(input[best - 1])) && (key_end == n || !is_word_char(input[key_end]));
        std::size_t q = key_end;
        while (q < n && is_kv_space(input[q])) ++q;
        // Not a key/value pair: the text up to the end of the key is copied and the search resumes
        // there. pos grows by at least the length of the key, so the loop ends.
        if (!alone || q == n || (input[q] != ':' && input[q] != '=')) {
            out.append(input.substr(pos, key_end - pos));
            pos = key_end;
            continue;
        }
        ++q;
        while (q < n && is_kv_space(input[q])) ++q;
        std::size_t value_start = q;
        std::size_t value_end = n;
        // A quoted value may contain spaces and commas. It ends at the next quote of either kind,
        // or at the end of the text if there is none: token="a b" becomes token="[REDACTED]".
        if (q < n && (input[q] == '"' || input[q] == '\'')) {
            value_start = q + 1;
            const std::size_t close = input.find_first_of("\"'", value_start);
            value_end = close == std::string_view::npos ? n : close;
        } else {
            // A value that an earlier pass already replaced starts with the marker, whose closing
            // bracket would otherwise end the value early and leave "[REDACTED]]" behind.
            std::size_t e = input.substr(q).starts_with(kRedacted) ? q + kRedacted.size() : q;
            while (e < n && !is_kv_space(input[e]) && input[e] != ',' && input[e] != '}' && input[e] != ']')
                ++e;
            value_end = e;
        }
        // Key, separator, spaces and opening quote are kept as written: "token : abc" becomes
        // "token : [REDACTED]".
        out.append(input.substr(pos, value_start - pos));
        // An empty value gets no marker, so "token=" at the end of the text stays as it is.
        if (value_end > value_start) out.append(kRedacted);
        // Stops at the character that ended the value, which is then copied with the next stretch
        // of text.
        pos = value_end;
    }
    if (pos < n) out.append(input.substr(pos));
    return out;
}

// Pass 3: the token after "bearer " (any case).
std::string replace_bearer_tokens(std::string_view input) {
    const std::string lower = text::ascii_lowercase(input);
    const std::size_t n = input.size();
    std::string out;
    out.reserve(n);
    std::size_t pos = 0;
    while (pos < n) {
        const std::size_t at = lower.find(kBearerPrefix, pos);
        if (at == std::string::npos) break;
        const std::size_t token_start = at + kBearerPrefix.size();
        // Copied from input and not from the lower-cased copy, so "Bearer abc, x" becomes "Bearer
        // [REDACTED], x" with its capital kept.
        out.append(input.substr(pos, token_start - pos));
        std::size_t e = token_start;
        while (e < n) {
            const char c = input[e];
            // Square brackets do not end the token, so a marker left by an earlier pass is taken
            // whole and written back as one marker.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '"' || c == '\'' ||
                c == ',' || c == ';')
                break;
            ++e;
        }
        if (e > token_start) out.append(kRedacted);
        pos = e;
    }
    if (pos < n) out.append(input.substr(pos));
    return out;
}

// Pass 6: every PEM block, through the dashes that close its END line; an unfinished one runs to
// the end of the text.
std::string replace_pem_blocks(std::string_view input) {
    std::string out;
    out.reserve(input.size());
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t begin = input.find(kPemBegin, pos);
        if (begin == std::string_view::npos) break;
        out.append(input.substr(pos, begin - pos));
        out.append(kRedacted);
        const std::size_t end = input.find(kPemEnd, begin);
        // The search starts behind "-----END ", otherwise the dashes that open the END line would
        // be taken for those that close it.
        const std::size_t dashes =
            end == std::string_view::npos ? end : input.find(kPemDashes, end + kPemEnd.size());
        if (dashes == std::string_view::npos) return out;
        pos = dashes + kPemDashes.size();
    }
    if (pos < input.size()) out.append(input.substr(pos));
    return out;
}

// Upper-cases ASCII letters only.
std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// A marker anywhere in the name is enough, in any letter case: "github_token" counts through
// TOKEN, and "GIT_AUTHOR_NAME" counts too, because it contains AUTH.
bool has_secret_name(std::string_view name) {
    const std::string upper = ascii_uppercase(name);
    return std::ranges::any_of(kSecretNameMarkers,
                               [&](std::string_view m) { return upper.find(m) != std::string::npos; });
}

// The views point into the process environment itself, so they hold only as long as nobody changes
// it. A cleared environment can leave environ null, hence the first test of the loop.
std::vector<std::string_view> process_environment() {
    std::vector<std::string_view> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace

// Uses the environment of the running process; the overload below takes the list from its caller
// and reads nothing global.
SecretList collect_redaction_secrets_from_snapshot(const SessionExecutionSnapshot& snapshot,
                                                   const AgentRequest& request,
                                                   const kelvo_core::models::VaultEntry* entry) {
    return collect_redaction_secrets_from_snapshot(snapshot, request, entry, process_environment());
}

SecretList collect_redaction_secrets_from_snapshot(const SessionExecutionSnapshot& snapshot,
                                                   const AgentRequest& request,
                                                   const kelvo_core::models::VaultEntry* entry,
                                                   const std::vector<std::string_view>& environment) {
    SecretList list;
    if (snapshot.access_token) list.push_back(*snapshot.access_token);
    if (snapshot.secret_key) list.push_back(*snapshot.secret_key);
    for (const std::string_view item : environment) {
        // Only the first "=" divides the entry: "A_TOKEN=b=c" gives the name "A_TOKEN" and the
        // value "b=c".
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = item.substr(0, eq);
        const std::string_view value = item.substr(eq + 1);
        if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) continue;
        if (has_secret_name(name)) list.emplace_back(value);
    }
    for (const auto& [name, value] : request.extra_env) {
        // A reference names a secret without holding it, so it may stay readable. Other values set
        // by the request are collected whatever their variable is called.
        if (value.starts_with(kelvo_core::secret_ref::kScheme)) continue;
        list.emplace_back(value);
    }
    if (entry != nullptr) {
        // The user name and the address of the entry are hidden as well, not just its password and
        // TOTP secret. Unset fields are skipped.
        for (const auto* field : {&entry->username, &entry->password, &entry->url, &entry->totp_secret}) {
            if (*field) list.emplace_back(**field);
        }
    }
    // Very short values would match all over ordinary text and make it unreadable.
    std::erase_if(list, [](const SecretString& s) { return s.size() < kMinSecretLength; });
    // Longest first, equal lengths in their order of collection.
    std::vector<std::size_t> order(list.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Longer values have to be replaced first: if "abc" went before "abcdef", the text "abcdef"
    // would keep its "def". Comparing indices on equal lengths gives a fixed result although this
    // sort is not stable.
    std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
        return list[a].size() != list[b].size() ? list[a].size() > list[b].size() : a < b;
    });
    SecretList sorted;
    sorted.reserve(list.size());
    // order holds each index once, so no element is moved from twice.
    for (const std::size_t i : order) sorted.push_back(std::move(list[i]));
    list = std::move(sorted);
    // unique only compares neighbours. Equal values with a different one of the same length
    // between them both stay, and the second one merely costs another search.
    const auto dup =
        std::ranges::unique(list, [](const SecretString& a, const SecretString& b) { return a == b; });
    list.erase(dup.begin(), dup.end());
    return list;
}

// Known values go first, while they are still in one piece. For the password "ab,cd", the
// key/value pass alone would stop at the comma in "password=ab,cd" and leave ",cd" behind;
// replace_exact removes the whole value before that.
std::string redact_secrets(std::string_view input, const SecretList& secrets) {
    WipedString current{replace_exact(input, secrets)};
    current = replace_key_values(current.str());
    current = replace_bearer_tokens(current.str());
    // Passes 4 and 5 share one way of splitting the text and differ only in the test. Brackets are
    // separators there, and the word inside a marker fits neither shape, so existing markers
    // survive.
    current = redact_token_patterns(current.str(), &is_jwt_token);
    current = redact_token_patterns(current.str(), &is_secret_key_token);
    return replace_pem_blocks(current.str());
}

// Cuts the text at ASCII punctuation and Unicode whitespace, copies the separators unchanged and
// replaces each token that passes the test as a whole.
std::string redact_token_patterns(std::string_view input, TokenTest test) {
    std::string out;
    out.reserve(input.size());
    std::size_t token_start = 0;
    const auto flush = [&](std::size_t token_end) {
        const std::string_view token = input.substr(token_start, token_end - token_start);
        // Two separators in a row, or one at the very start, leave an empty token between them,
        // which must not reach the test.
        if (token.empty()) return;
        if (test(token)) {
            out.append(kRedacted);
        } else {
            out.append(token);
        }
    };
    std::size_t pos = 0;
    while (pos < input.size()) {
        const std::size_t start = pos;
        bool separator = false;
        // On success pos has moved past the character, so start to pos covers all its bytes, also
        // for whitespace of several bytes.
        if (const auto cp = text::decode_utf8(input, pos)) {
            separator = (*cp < 0x80 && is_ascii_token_separator(static_cast<char>(*cp))) ||
                        text::is_unicode_whitespace(*cp);
        } else {
            ++pos;  // a byte that starts no character is part of a token
        }
        if (separator) {
            flush(start);
            out.append(input.substr(start, pos - start));
            token_start = pos;
        }
    }
    // The last token has no separator behind it and would be lost without this call.
    flush(input.size());
    return out;
}

// Accepts three non-empty parts of letters, digits, '-' or '_' joined by dots. Nothing is decoded,
// only the shape counts: "a.b.c" passes, while "a.b" and "a..c" fail.
bool is_jwt_token(std::string_view token) {
    std::size_t parts = 0;
    std::size_t part_len = 0;
    for (const char c : token) {
        if (c == '.') {
            if (part_len == 0) return false;
            ++parts;
            part_len = 0;
            continue;
        }
        if (!is_ascii_alnum(c) && c != '-' && c != '_') return false;
        ++part_len;
    }
    if (part_len == 0) return false;
    // parts counts the dots; the part after the last dot is added here.
    return parts + 1 == 3;
}

// Accepts four or more groups of at least four letters or digits, joined by '-', with at least one
// capital: "ABCD-1234-EFGH-5678" passes. The capital is what keeps lower-case UUIDs readable,
// since their groups of 8, 4, 4, 4 and 12 would otherwise fit.
bool is_secret_key_token(std::string_view token) {
    std::size_t parts = 0;
    std::size_t part_len = 0;
    bool upper = false;
    for (const char c : token) {
        if (c == '-') {
            if (part_len < 4) return false;
            ++parts;
            part_len = 0;
            continue;
        }
        if (!is_ascii_alnum(c)) return false;
        upper = upper || is_ascii_upper(c);
        ++part_len;
    }
    // The last group has no dash behind it to trigger the check in the loop. An empty token and
    // one ending in '-' fail here too.
    if (part_len < 4) return false;
    return parts + 1 >= 4 && upper;
}

}  // namespace kelvo_desktop::agent
