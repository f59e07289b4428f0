/*
 * Asks a server for a newer release, downloads it, checks its signature and puts it in place of an
 * executable, and offers these steps to the pages as named calls. A check turns a JSON manifest
 * into an Update only when its version is higher than the running one. A download fetches that
 * Update's URL and checks the bytes against the configured minisign key, and install accepts
 * nothing but the VerifiedDownload this yields. Service remembers the last offer and the last
 * verified download under one mutex, so a page has to check before it downloads and download
 * before it installs. Failures travel back as text.
 */
#include "kelvo_desktop/shell/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>

#include "kelvo_core/api.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::updater {

namespace {

// A view of the same memory, not a copy, so the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ---- Versions --------------------------------------------------------------------------------------

bool all_digits(std::string_view s) {
    // The empty check matters because all_of is true for an empty range.
    return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" and "10" but refuses "01", the empty string, and numbers above 18446744073709551615,
// which do not fit 64 bits.
std::optional<std::uint64_t> numeric_part(std::string_view s) {
    // Semantic versions forbid leading zeros in numeric parts.
    if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

bool identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty parts are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and an empty
// text gives one empty part. The parts are views into s.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// ---- Signatures ------------------------------------------------------------------------------------

struct PkeyFree {
    void operator()(EVP_PKEY* p) const noexcept { EVP_PKEY_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const noexcept { EVP_MD_CTX_free(p); }
};
struct MdFree {
    void operator()(EVP_MD* p) const noexcept { EVP_MD_free(p); }
};

// Any failure, whether a bad key, no memory or a wrong signature, comes back as false, so callers
// cannot take an error for a match.
bool ed25519_verify(const PublicKey& key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // No digest is named because Ed25519 does its own hashing, and OpenSSL refuses one here.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 means a valid signature; a mismatch gives 0 and other errors may give a negative
    // value, which would count as true in a plain test.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) ==
           1;
}

// The algorithm is fetched at run time and may be absent from the OpenSSL providers in use, so
// that case is an error and not an assumption.
std::expected<std::array<std::uint8_t, 64>, std::string> blake2b512(std::span<const std::uint8_t> data) {
    std::unique_ptr<EVP_MD, MdFree> md(EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr));
    std::array<std::uint8_t, 64> out{};
    unsigned int len = 0;
    if (!md || EVP_Digest(data.data(), data.size(), out.data(), &len, md.get(), nullptr) != 1 || len != 64) {
        return std::unexpected(std::string("Update signature: BLAKE2b-512 is not available"));
    }
    return out;
}

// Takes one line off the front of text and drops its line ending: "a\r\nb" returns "a" and leaves
// "b". At the end of the text it keeps returning an empty line, so a missing line looks to the
// caller like an empty one.
std::string_view next_line(std::string_view& text) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// ---- HTTP --------------------------------------------------------------------------------------------

struct CurlFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStrFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};

// Decides in http_get whether proxies are bypassed. It looks only at the host as written,
// "localhost" or a literal address, and makes no name lookup. A URL that does not parse counts as
// not loopback.
bool loopback_host(std::string_view url) {
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return false;
    const std::string owned(url);
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
    char* raw = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK) return false;
    // libcurl allocated the host, so it has to go back through curl_free on every way out.
    std::unique_ptr<char, CurlStrFree> owned_host(raw);
    const std::string host = kelvo_core::text::ascii_lowercase(raw);
    if (host == "localhost") return true;
    // libcurl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" is tested
    // as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr addr6{};
        const std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
    }
    in_addr addr4{};
    return inet_pton(AF_INET, host.c_str(), &addr4) == 1 && (ntohl(addr4.s_addr) >> 24) == 127;
}

// The body never grows beyond limit. too_large lets http_get tell its own abort from a network
// failure.
struct Sink {
    std::vector<std::uint8_t> body;
    std::size_t limit = 0;
    bool too_large = false;
};

// libcurl calls this for each piece of the body; returning fewer bytes than it was given makes the
// transfer fail.
size_t collect(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Comparing with the space left avoids a sum that could overflow. With a limit of 10 and 7
    // bytes stored, a piece of 3 fits and a piece of 4 is refused whole.
    if (n > sink->limit - sink->body.size()) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body.insert(sink->body.end(), data, data + n);
    return n;
}

// http_get returns a Reply for error statuses too, such as 404, so its callers must look at status
// before using the body.
struct Reply {
    long status = 0;
    std::vector<std::uint8_t> body;
};

// One GET under the cloud client's rules: https (http only to loopback hosts), certificate
// checks on, no redirects, one total time-out, and a cap on the body so that a hostile server
// cannot exhaust memory.
std::expected<Reply, std::string> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                           std::size_t limit, std::string_view what) {
    // Global set-up has to come before the first handle and must run once, even if two threads
    // make their first request together.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (auto allowed = kelvo_core::api::check_url_allowed(url); !allowed) {
        return std::unexpected(std::string(what) + ": " + allowed.error());
    }
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return std::unexpected(std::string("could not initialise the HTTP client"));
    CURL* h = handle.get();
    char errbuf[CURL_ERROR_SIZE] = {0};
    Sink sink;
    sink.limit = limit;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect therefore ends as a plain 3xx reply, which both check and download report as a
    // failure since it is not 200.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its time-outs, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    // This stops the transfer early when the server announces its size; collect enforces the same
    // cap when the size is missing or wrong.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    // A loopback address would mean the proxy's own machine if the request went through one.
    if (loopback_host(url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    const CURLcode rc = curl_easy_perform(h);
    // Tested before the general error, because an abort from collect would otherwise show up as a
    // network error about a failed write.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected(std::string(what) + ": the answer is larger than " + std::to_string(limit) +
                               " bytes");
    }
    if (rc != CURLE_OK) {
        // libcurl does not fill the buffer for every error, so the generic text stands in when it
        // is empty.
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return std::unexpected(std::string(what) + ": network error: " + detail);
    }
    Reply reply;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

// A missing key and a JSON null are treated alike: an error if required, else an empty string. A
// value of another type is an error even for an optional key.
std::expected<std::string, std::string> manifest_text(const nlohmann::json& manifest, const char* key,
                                                      bool required) {
    auto it = manifest.find(key);
    if (it == manifest.end() || it->is_null()) {
        if (required) return std::unexpected("Update manifest: \"" + std::string(key) + "\" is missing");
        return std::string();
    }
    if (!it->is_string()) return std::unexpected("Update manifest: \"" + std::string(key) + "\" is not text");
    return it->get<std::string>();
}

// An empty optional means the manifest was readable but offers nothing newer. Required fields are
// checked first, so an old version with no signature field is still an error.
std::expected<std::optional<Update>, std::string> read_manifest(std::span<const std::uint8_t> body,
                                                                const Version& current,
                                                                std::string_view current_text) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!kelvo_core::text::is_valid_utf8(text)) {
        return std::unexpected(std::string("Update manifest: not valid UTF-8"));
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, which the next test
    // catches.
    nlohmann::json manifest = nlohmann::json::parse(text, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object()) {
        return std::unexpected(std::string("Update manifest: not a JSON object"));
    }
    Update update;
    update.current_version = std::string(current_text);
    // Ties each JSON key to the Update member it fills, so one loop reads them all by the same
    // rules.
    struct Field {
        const char* key;
        std::string Update::* member;
        bool required;
    };
    for (const Field& f : {Field{"version", &Update::version, true}, Field{"url", &Update::url, true},
                           Field{"signature", &Update::signature, true},
                           Field{"notes", &Update::notes, false}, Field{"pub_date", &Update::date, false}}) {
        auto value = manifest_text(manifest, f.key, f.required);
        if (!value) return std::unexpected(value.error());
        update.*f.member = std::move(*value);
    }
    auto offered = parse_version(update.version);
    if (!offered) return std::unexpected("Update manifest: " + offered.error());
    // The same version is not an offer either. Running 1.2.0, a manifest with 1.2.0 or 1.2.0-rc.1
    // gives nothing and 1.2.1 goes on. The URL and the signature encoding are looked at only after
    // this, so they cannot make an old manifest fail.
    if (compare_versions(*offered, current) != std::strong_ordering::greater) return std::nullopt;
    if (auto allowed = kelvo_core::api::check_url_allowed(update.url); !allowed) {
        return std::unexpected("Update manifest: download URL refused: " + allowed.error());
    }
    auto signature = kelvo_core::crypto::base64_decode(update.signature);
    if (!signature) return std::unexpected("Update manifest: signature: " + signature.error());
    // The manifest carries the whole signature file in base64. From here on the member holds the
    // decoded text, which is the form verify_minisign reads.
    update.signature.assign(signature->begin(), signature->end());
    return update;
}

}  // namespace

// ---- Versions --------------------------------------------------------------------------------------------

std::expected<Version, std::string> parse_version(std::string_view text) {
    // The input is quoted in the error only if it is valid UTF-8 of at most 64 bytes, which keeps
    // messages short and printable as text.
    const std::string shown = kelvo_core::text::is_valid_utf8(text) && text.size() <= 64
                                  ? "\"" + std::string(text) + "\""
                                  : std::string("(unreadable)");
    auto bad = [&] { return std::unexpected("not a semantic version: " + shown); };
    std::string_view rest = text;
    // Build metadata is cut off first because it may itself contain a hyphen: in "1.0.0+a-b" the
    // hyphen starts no pre-release. It is checked but not stored, so it plays no part in
    // comparisons.
    if (std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
        for (std::string_view id : split(rest.substr(plus + 1), '.')) {
            if (id.empty() || !std::ranges::all_of(id, identifier_char)) return bad();
        }
        rest = rest.substr(0, plus);
    }
    Version v;
    // Only the first hyphen separates. "1.4.0-beta.2" gives the identifiers "beta" and "2" and
    // leaves "1.4.0", while "1.0.0-x-y" has the single identifier "x-y".
    if (std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
        for (std::string_view id : split(rest.substr(dash + 1), '.')) {
            if (id.empty() || !std::ranges::all_of(id, identifier_char)) return bad();
            // An identifier made only of digits follows the rules for numbers, so "rc.01" is
            // refused, and so is a number too large for 64 bits.
            if (all_digits(id) && !numeric_part(id)) return bad();
            v.pre_release.emplace_back(id);
        }
        rest = rest.substr(0, dash);
    }
    const auto parts = split(rest, '.');
    if (parts.size() != 3) return bad();
    auto major = numeric_part(parts[0]);
    auto minor = numeric_part(parts[1]);
    auto patch = numeric_part(parts[2]);
    if (!major || !minor || !patch) return bad();
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Compares the three numbers first and the pre-release identifiers only when those are equal, from
// left to right until one pair differs.
std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release sorts after every pre-release of the same version.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // true sorts above false, so for 1.0.0 against 1.0.0-rc.1 the left side is greater. Two
        // releases come out equal.
        return a.pre_release.empty() <=> b.pre_release.empty();
    }
    const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& x = a.pre_release[i];
        const std::string& y = b.pre_release[i];
        const bool xn = all_digits(x);
        const bool yn = all_digits(y);
        // Lengths settle it without conversion: "9" is below "10" because it is shorter, and for
        // equal lengths text order is number order.
        if (xn && yn) {
            // No leading zeros: the longer number is the larger one.
            if (auto c = x.size() <=> y.size(); c != 0) return c;
            if (auto c = x.compare(y) <=> 0; c != 0) return c;
        } else if (xn != yn) {
            // A numeric identifier sorts before one with letters, so 1.0.0-1 is lower than
            // 1.0.0-alpha.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x.compare(y) <=> 0; c != 0) {
            return c;
        }
    }
    // With all shared identifiers equal, the longer list wins: 1.0.0-alpha is lower than
    // 1.0.0-alpha.1.
    return a.pre_release.size() <=> b.pre_release.size();
}

// ---- Signatures ------------------------------------------------------------------------------------------

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file) {
    // The setting is a whole minisign key file wrapped in base64, so there are two layers to undo:
    // the file, then the key on its second line.
    if (auto valid = app_config::check_update_pubkey(base64_key_file); !valid) {
        return std::unexpected(valid.error());
    }
    auto file = kelvo_core::crypto::base64_decode(base64_key_file);
    if (!file) return std::unexpected("update public key: " + file.error());
    std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
    // Skips the comment line; the key is read from the line after it.
    next_line(text);
    auto raw = kelvo_core::crypto::base64_decode(next_line(text));
    if (!raw || raw->size() != 42)
        return std::unexpected(std::string("update public key: not an Ed25519 public key"));
    PublicKey key;
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets
    // 2 and 10.
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<void, std::string> verify_minisign(const PublicKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file) {
    // The file must hold four lines in this order: the untrusted comment, the signature block, the
    // trusted comment and the global signature. Both signatures have to pass, and the first
    // failure ends the check.
    constexpr std::string_view kUntrusted = "untrusted comment: ";
    constexpr std::string_view kTrusted = "trusted comment: ";
    auto malformed = [] {
        return std::unexpected(std::string("Update signature: not a minisign signature"));
    };
    std::string_view text = signature_file;
    if (!next_line(text).starts_with(kUntrusted)) return malformed();
    auto sig_block = kelvo_core::crypto::base64_decode(next_line(text));
    if (!sig_block || sig_block->size() != 2 + 8 + 64) return malformed();
    const std::string_view trusted_line = next_line(text);
    if (!trusted_line.starts_with(kTrusted)) return malformed();
    auto global = kelvo_core::crypto::base64_decode(next_line(text));
    if (!global || global->size() != 64) return malformed();
    // Blank lines may follow the fourth line, but any other text makes the file malformed.
    while (!text.empty()) {
        if (!next_line(text).empty()) return malformed();
    }

    const std::uint8_t alg0 = (*sig_block)[0];
    const std::uint8_t alg1 = (*sig_block)[1];
    // "ED" means the signature covers the BLAKE2b-512 hash of the data, "Ed" that it covers the
    // data itself. Checking the wrong one of the two would reject a good file.
    const bool prehashed = alg0 == 'E' && alg1 == 'D';
    if (!prehashed && !(alg0 == 'E' && alg1 == 'd')) {
        return std::unexpected(std::string("Update signature: unsupported signature algorithm"));
    }
    // The id only says which key was meant and proves nothing. Comparing it first gives a clearer
    // error than a failed signature would.
    if (!std::equal(key.key_id.begin(), key.key_id.end(), sig_block->begin() + 2)) {
        return std::unexpected(
            std::string("Update signature: signed with a key other than the configured one"));
    }
    // Skips 2 algorithm bytes and 8 id bytes; the 64 left end exactly at byte 74, the size checked
    // above.
    std::span<const std::uint8_t, 64> signature(sig_block->data() + 10, 64);
    bool good = false;
    if (prehashed) {
        auto digest = blake2b512(data);
        if (!digest) return std::unexpected(digest.error());
        good = ed25519_verify(key, *digest, signature);
    } else {
        good = ed25519_verify(key, data, signature);
    }
    if (!good)
        return std::unexpected(std::string("Update signature: the download does not match its signature"));

    // The global signature binds the trusted comment to this signature.
    std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
    // The signed bytes are the 64 of the signature followed by the comment text, without its
    // prefix and line ending. Including either would make the check fail.
    const auto comment = bytes_of(trusted_line.substr(kTrusted.size()));
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (!ed25519_verify(key, signed_comment, std::span<const std::uint8_t, 64>(global->data(), 64))) {
        return std::unexpected(
            std::string("Update signature: the trusted comment does not match its signature"));
    }
    return {};
}

// ---- The updater
// -------------------------------------------------------------------------------------------

std::string_view target_name() noexcept {
    return "linux";
}

// Fixed when the program is compiled, and used by check to build the request URL, so these words
// have to match what the update server expects.
std::string_view arch_name() noexcept {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// What a page gets to see. The URL and signature are left out; Service keeps them in its stored
// offer and uses them from there.
nlohmann::json update_to_json(const Update& update) {
    return nlohmann::json{{"version", update.version},
                          {"current_version", update.current_version},
                          {"notes", update.notes},
                          {"date", update.date}};
}

// Without settings the updater still works as an object: check finds nothing and download returns
// an error.
Updater::Updater(std::optional<app_config::UpdaterSettings> settings, std::string current_version)
    : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

std::expected<Updater, std::string> Updater::from_build() {
    auto settings = app_config::updater_settings();
    if (!settings) return std::unexpected(settings.error());
    return Updater(std::move(*settings));
}

// An empty result has three sources: no settings, a 204 answer, or a manifest that is not newer.
// Anything else that yields no Update is an error.
std::expected<std::optional<Update>, std::string> Updater::check(std::chrono::milliseconds timeout) const {
    if (!settings_) return std::nullopt;
    auto current = parse_version(current_version_);
    if (!current) return std::unexpected("Running version: " + current.error());
    const std::string url =
        app_config::update_url(settings_->endpoint, target_name(), arch_name(), current_version_);
    auto reply = http_get(url, timeout, kMaxManifestBytes, "Update check");
    if (!reply) return std::unexpected(reply.error());
    // 204 has no body, so it must be handled before the manifest is read.
    if (reply->status == 204) return std::nullopt;
    if (reply->status != 200) {
        return std::unexpected("Update check failed (" + kelvo_core::api::status_text(reply->status) + ")");
    }
    return read_manifest(reply->body, *current, current_version_);
}

// Hands out bytes only after their signature has passed. The whole file is held in memory, up to
// kMaxDownloadBytes.
std::expected<VerifiedDownload, std::string> Updater::download(const Update& update,
                                                               std::chrono::milliseconds timeout) const {
    if (!settings_) return std::unexpected(std::string(kNotConfigured));
    // The key is checked before any request: a build with a broken key downloads nothing.
    auto key = parse_public_key(settings_->pubkey);
    if (!key) return std::unexpected(key.error());
    auto current = parse_version(current_version_);
    if (!current) return std::unexpected("Running version: " + current.error());
    auto offered = parse_version(update.version);
    if (!offered) return std::unexpected("Update: " + offered.error());
    // Repeats the test made during the check, because the Update comes from the caller. An equal
    // or older version is refused before any request.
    if (compare_versions(*offered, *current) != std::strong_ordering::greater) {
        return std::unexpected("Update " + update.version + " is not newer than the running version " +
                               current_version_);
    }
    auto reply = http_get(update.url, timeout, kMaxDownloadBytes, "Update download");
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) {
        return std::unexpected("Update download failed (" + kelvo_core::api::status_text(reply->status) +
                               ")");
    }
    // Checks the bytes exactly as received, before they are wrapped in the type that install
    // accepts.
    if (auto verified = verify_minisign(*key, reply->body, update.signature); !verified) {
        return std::unexpected(verified.error());
    }
    return VerifiedDownload(update.version, std::move(reply->body));
}

std::expected<void, std::string> Updater::install(const VerifiedDownload& download,
                                                  const std::filesystem::path& executable) const {
    const std::filesystem::path name = executable.filename();
    // A path that ends in a slash, such as "/opt/app/", has an empty file name and is refused here
    // along with "." and "..".
    if (name.empty() || name == "." || name == "..") {
        return std::unexpected("Update install: not a file path: " + executable.string());
    }
    std::filesystem::path dir = executable.parent_path();
    // A bare file name has an empty parent, which stands for the current directory.
    if (dir.empty()) dir = ".";
    // Owner-only and not executable until the whole verified image is on disk.
    auto written = files::replace_file_with(
        executable, [&](int fd) { return files::write_all(fd, download.bytes()) ? 0 : errno; }, 0755);
    if (written) return {};
    const files::ReplaceError& failure = written.error();
    auto failed = [&](std::string_view what) {
        return std::unexpected("Update install: " + std::string(what) + ": " + failure.text());
    };
    switch (failure.step) {
        case files::Step::directory:
            return failed(dir.string());
        case files::Step::create:
            return failed("cannot create a file in " + dir.string());
        case files::Step::write:
            return failed("write failed");
        case files::Step::mode:
            return failed("cannot make the update executable");
        case files::Step::sync:
            return failed("sync failed");
        case files::Step::close:
            return failed("close failed");
        // Leaves the switch for the message below, which names the executable that could not be
        // replaced.
        case files::Step::rename:
            break;
    }
    return failed("cannot replace " + executable.string());
}

// The executable is not touched unless the download and its signature check have succeeded.
std::expected<void, std::string> Updater::download_and_install(const Update& update,
                                                               const std::filesystem::path& executable,
                                                               std::chrono::milliseconds timeout) const {
    auto verified = download(update, timeout);
    if (!verified) return std::unexpected(verified.error());
    return install(*verified, executable);
}

// On Linux this link leads to the file of the running process, whatever name or working directory
// it was started with.
std::expected<std::filesystem::path, std::string> current_executable() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running executable: " + ec.message());
    return exe;
}

// ---- The pages' services ----------------------------------------------------------------------------

Service::Service(std::expected<Updater, std::string> updater, std::function<void()> restart,
                 std::filesystem::path executable)
    : updater_(std::move(updater)), restart_(std::move(restart)), executable_(std::move(executable)) {}

// The list of keys that call accepts. A new updater key needs its own branch there too, or it
// would fall through and be handled as download_and_install.
bool Service::serves(std::string_view key) noexcept {
    return key == "plugin:updater|check" || key == "plugin:updater|download" ||
           key == "plugin:updater|install" || key == "plugin:updater|download_and_install" ||
           key == "plugin:process|restart";
}

// Answers in JSON text, with "null" for a call that has nothing to return. Only the check reads
// args_json.
std::expected<std::string, std::string> Service::call(std::string_view key, std::string_view args_json) {
    // Handled before the updater and the mutex are looked at, so a restart works with malformed
    // settings and while another call is still busy.
    if (key == "plugin:process|restart") {
        if (restart_) restart_();
        return std::string("null");
    }
    if (!serves(key)) return std::unexpected(std::string(key) + " is not available");
    // A build whose update settings are malformed says so on every call.
    if (!updater_) return std::unexpected(updater_.error());
    // Held through network transfers and installs, so calls run one at a time: a check made during
    // a download waits for it to end.
    std::lock_guard lock(mutex_);
    if (key == "plugin:updater|check") {
        std::chrono::milliseconds timeout = kCheckTimeout;
        const auto args = nlohmann::json::parse(args_json, nullptr, false);
        // A page may shorten the time-out but not extend it. Zero, negative, fractional or larger
        // values, and arguments that are not valid JSON, leave the default in force.
        if (args.is_object() && args.contains("timeout") && args["timeout"].is_number_unsigned()) {
            const auto ms = args["timeout"].get<std::uint64_t>();
            if (ms > 0 && ms <= static_cast<std::uint64_t>(kCheckTimeout.count()))
                timeout = std::chrono::milliseconds(ms);
        }
        auto offered = updater_->check(timeout);
        if (!offered) return std::unexpected(offered.error());
        offered_ = *offered;
        // An earlier download belongs to an earlier offer, so it is dropped to keep install from
        // using it. A check that fails returns above and leaves both as they were.
        downloaded_.reset();
        return offered_ ? update_to_json(*offered_).dump() : std::string("null");
    }
    std::filesystem::path executable = executable_;
    // Finding the executable comes before any transfer, so a failure costs no download. A plain
    // download writes no file and does not need the path.
    if (executable.empty() && key != "plugin:updater|download") {
        auto exe = current_executable();
        if (!exe) return std::unexpected(exe.error());
        executable = *exe;
    }
    if (key == "plugin:updater|install") {
        if (!downloaded_) return std::unexpected(std::string(kNothingDownloaded));
        // On failure the verified download is kept, so the page can try to install again without
        // another transfer.
        if (auto installed = updater_->install(*downloaded_, executable); !installed)
            return std::unexpected(installed.error());
        downloaded_.reset();
        offered_.reset();
        return std::string("null");
    }
    // Only download and download_and_install get this far, and both work from the stored offer,
    // not from anything the page sends.
    if (!offered_) return std::unexpected(std::string(kNoUpdateChecked));
    auto verified = updater_->download(*offered_);
    if (!verified) return std::unexpected(verified.error());
    if (key == "plugin:updater|download") {
        // Replaces any earlier download. The offer stays, so the same update can be downloaded
        // again.
        downloaded_.emplace(std::move(*verified));
        return std::string("null");
    }
    // If this fails the bytes are dropped but the offer stays, so a second try downloads afresh.
    if (auto installed = updater_->install(*verified, executable); !installed)
        return std::unexpected(installed.error());
    // Once installed, the offer is spent, and another download needs a new check first.
    offered_.reset();
    downloaded_.reset();
    return std::string("null");
}

}  // namespace kelvo_desktop::updater
