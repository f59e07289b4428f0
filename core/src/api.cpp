/*
 * Builds the sign-in, token refresh and registration calls to a server and carries them over
 * libcurl. An ApiClient method turns a request struct into JSON through its record spec, passes it
 * to ApiClient::send, which joins base address and path, and HttpClient::send checks the URL, runs
 * the transfer and returns status and body for parsing. The tokens live in the ApiClient and are
 * replaced by login_finish and refresh_access_token, and srp_login drops them if the server's
 * proof fails. One HttpClient owns one curl handle, so two threads must not send through it at the
 * same time.
 */
#include "kelvo_core/api.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "api_internal.hpp"
#include "kelvo_core/account.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/srp_auth.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_core::api {

// ---- Records ---------------------------------------------------------------------------

namespace {

using detail::body_of;
using detail::default_srp_version;
using detail::is_success;
using detail::read_reply;

// Named in the LoginFinishResponse spec as the source of vault_provisioned when the value is
// defaulted, so a reply without that key counts as provisioned. Changing it alters how such
// replies are read.
bool default_vault_provisioned() {
    return true;
}

}  // namespace

// The pointer parameter has no name because it only selects the overload for the record type; its
// value is not used. The function-local static is built on the first call, under the language's
// thread-safe initialisation, and the returned reference stays valid until the program ends. The
// other json_spec overloads work the same way.
const json::RecordSpec& json_spec(const LoginStartRequest*) {
    using R = LoginStartRequest;
    // The strings are the keys on the wire and the member pointers are the C++ side, so a member
    // can be renamed freely while a changed string breaks the exchange with the server.
    // client_srp_versions is optional here, though srp_login fills it.
    static const json::RecordSpec spec =
        json::record<R>("LoginStartRequest",
                        {
                            json::required<&R::email>("email"),
                            json::required<&R::client_public_a>("client_public_a"),
                            json::required<&R::device_id>("device_id"),
                            json::required<&R::device_name>("device_name"),
                            json::optional<&R::client_srp_versions>("client_srp_versions"),
                        },
                        false);
    return spec;
}

// Carries what the client needs for its proof (server_public_b, srp_salt, srp_version) next to the
// key material handed back to the caller's side. A reply without srp_version takes it from
// default_srp_version, and that number decides whether srp_login offers an upgrade.
const json::RecordSpec& json_spec(const LoginStartResponse*) {
    using R = LoginStartResponse;
    static const json::RecordSpec spec =
        json::record<R>("LoginStartResponse",
                        {
                            json::required<&R::session_id>("session_id"),
                            json::required<&R::server_public_b>("server_public_b"),
                            json::required<&R::srp_salt>("srp_salt"),
                            json::required<&R::account_id>("account_id"),
                            json::required<&R::muk_salt>("muk_salt"),
                            json::required<&R::kdf_params>("kdf_params"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::defaulted<&R::srp_version, &default_srp_version>("srp_version"),
                        },
                        false);
    return spec;
}

// Nested in LoginFinishRequest as srp_upgrade. The three values belong together: a verifier is
// usable only with the salt and version it was computed from, so none of them is optional.
const json::RecordSpec& json_spec(const SrpUpgradeRequest*) {
    using R = SrpUpgradeRequest;
    static const json::RecordSpec spec = json::record<R>("SrpUpgradeRequest",
                                                         {
                                                             json::required<&R::srp_salt>("srp_salt"),
                                                             json::required<&R::srp_verifier>("srp_verifier"),
                                                             json::required<&R::srp_version>("srp_version"),
                                                         },
                                                         false);
    return spec;
}

// srp_upgrade stays empty unless the login start reply reported version 1.
const json::RecordSpec& json_spec(const LoginFinishRequest*) {
    using R = LoginFinishRequest;
    static const json::RecordSpec spec =
        json::record<R>("LoginFinishRequest",
                        {
                            json::required<&R::session_id>("session_id"),
                            json::required<&R::client_proof_m1>("client_proof_m1"),
                            json::optional<&R::srp_upgrade>("srp_upgrade"),
                        },
                        false);
    return spec;
}

// refresh_token is optional, and login_finish keeps the one it already holds when the reply brings
// none. srp_version matters after an upgrade, because srp_login reads it as the server's
// acknowledgement.
const json::RecordSpec& json_spec(const LoginFinishResponse*) {
    using R = LoginFinishResponse;
    static const json::RecordSpec spec = json::record<R>(
        "LoginFinishResponse",
        {
            json::required<&R::token>("token"),
            json::optional<&R::refresh_token>("refresh_token"),
            json::required<&R::server_proof_m2>("server_proof_m2"),
            json::defaulted<&R::vault_provisioned, &default_vault_provisioned>("vault_provisioned"),
            json::defaulted<&R::srp_version, &default_srp_version>("srp_version"),
        },
        false);
    return spec;
}

const json::RecordSpec& json_spec(const RefreshRequest*) {
    using R = RefreshRequest;
    static const json::RecordSpec spec =
        json::record<R>("RefreshRequest", {json::required<&R::refresh_token>("refresh_token")}, false);
    return spec;
}

// Both tokens are required, so a reply with just one of them fails to parse and
// refresh_access_token leaves the stored pair as it was.
const json::RecordSpec& json_spec(const RefreshResponse*) {
    using R = RefreshResponse;
    static const json::RecordSpec spec =
        json::record<R>("RefreshResponse",
                        {
                            json::required<&R::token>("token"),
                            json::required<&R::refresh_token>("refresh_token"),
                        },
                        false);
    return spec;
}

// Read by register_ alone in this code, to learn whether the server lists version 2 before any
// account data is sent.
const json::RecordSpec& json_spec(const SrpCapabilitiesResponse*) {
    using R = SrpCapabilitiesResponse;
    static const json::RecordSpec spec =
        json::record<R>("SrpCapabilitiesResponse", {json::required<&R::srp_versions>("srp_versions")}, false);
    return spec;
}

const json::RecordSpec& json_spec(const RegisterRequest*) {
    using R = RegisterRequest;
    static const json::RecordSpec spec =
        json::record<R>("RegisterRequest",
                        {
                            json::required<&R::email>("email"),
                            json::required<&R::account_id>("account_id"),
                            json::required<&R::muk_salt>("muk_salt"),
                            json::required<&R::kdf_params>("kdf_params"),
                            json::required<&R::srp_salt>("srp_salt"),
                            json::required<&R::srp_verifier>("srp_verifier"),
                            json::required<&R::srp_version>("srp_version"),
                            json::required<&R::wrapped_account_key>("wrapped_account_key"),
                            json::required<&R::wrap_nonce>("wrap_nonce"),
                            json::required<&R::device_id>("device_id"),
                            json::required<&R::device_name>("device_name"),
                        },
                        false);
    return spec;
}

// ---- Status texts ----------------------------------------------------------------------

namespace {

// The wording comes from this table and not from the server's reply, so messages are the same
// whatever the server sends. The views point at string literals and never dangle. Codes outside
// the list, such as 306 or 599, get the placeholder of the default case.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

}  // namespace

// Gives the code and its phrase, for example "404 Not Found".
std::string status_text(long status) {
    std::string code = std::to_string(status);
    // Pads to three digits, so 0 becomes "000" and 42 becomes "042"; both then carry the
    // unknown-code phrase.
    if (code.size() < 3) code.insert(0, 3 - code.size(), '0');
    return code + " " + std::string(reason_phrase(status));
}

// For label "Token refresh" and status 401 the result is "Token refresh failed (401
// Unauthorized)". refresh_access_token uses this form, which leaves the reply body out of the
// message.
std::string status_failure(std::string_view label, long status) {
    return std::string(label) + " failed (" + status_text(status) + ")";
}

// Appends the server's own words to the failure text, limited to kMaxQuotedBodyBytes. A body of
// exactly the limit is quoted whole; a longer one is cut and marked with three dots, which come on
// top of the limit.
std::string status_failure_with_body(std::string_view label, long status, std::string_view body) {
    // This early return also guarantees that body[cut] below is a valid index, since past this
    // point the body is longer than the limit.
    if (body.size() <= kMaxQuotedBodyBytes) return status_failure(label, status) + ": " + std::string(body);
    std::size_t cut = kMaxQuotedBodyBytes;
    // Back to the start of a UTF-8 sequence, so the quote stays valid text.
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    // With a limit of 10 and a three-byte character at offsets 8 to 10, bytes 10 and 9 are
    // continuation bytes, so cut moves from 10 to 8 and the quote ends before that character.
    return status_failure(label, status) + ": " + std::string(body.substr(0, cut)) + "...";
}

// Decides from the wording alone, by looking for the markers as substrings of the lower-cased
// text. Rewording an error message, or adding a marker with a capital letter, can therefore change
// the result: the text searched has no ASCII capitals left.
bool is_auth_error_text(std::string_view error) {
    std::string lowered;
    lowered.reserve(error.size());
    for (std::size_t i = 0; i < error.size(); ++i) {
        char c = error[i];
        // U+212A KELVIN SIGN is the one non-ASCII character whose lower case is
        // an ASCII letter of the markers ("k" of "token").
        if (c == '\xE2' && error.substr(i, 3) == "\xE2\x84\xAA") {
            // The three bytes of the sign shrink to one letter. Two are skipped here and the
            // loop's own increment skips the third.
            lowered.push_back('k');
            i += 2;
            continue;
        }
        // Done by hand and not with tolower, so the result does not depend on the locale and other
        // bytes of multi-byte characters pass through unchanged.
        lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return std::ranges::any_of(kAuthErrorMarkers, [&](std::string_view marker) {
        return lowered.find(marker) != std::string::npos;
    });
}

// ---- URL policy --------------------------------------------------------------------------

namespace {

// Lets unique_ptr release the URL handle on each of the early returns in classify_url.
struct UrlFree {
    void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
// Strings from curl_url_get belong to libcurl's allocator and have to go back through curl_free,
// not delete or free.
struct CurlStrFree {
    void operator()(char* p) const noexcept { curl_free(p); }
};
using CurlStr = std::unique_ptr<char, CurlStrFree>;

bool is_loopback_host(std::string_view raw_host) {
    const std::string host = text::ascii_lowercase(raw_host);
    if (host == "localhost") return true;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        in6_addr addr6{};
        // libcurl reports an IPv6 host with its brackets, which inet_pton does not accept, so
        // "[::1]" is reduced to "::1" first. An address with a zone suffix or other text that does
        // not parse gives false.
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), &addr6) == 1 && IN6_IS_ADDR_LOOPBACK(&addr6);
    }
    in_addr addr4{};
    if (inet_pton(AF_INET, host.c_str(), &addr4) == 1) {
        return (ntohl(addr4.s_addr) >> 24) == 127;
    }
    return false;
}

// Global set-up must not run from two threads at once in libcurl versions without thread-safe
// initialisation. Both ways into curl here, classify_url and the HttpClient constructor, go
// through this function first.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

namespace {

// The parsed URL's scheme is "https", or "http" with a loopback host. The flag
// tells whether the host is loopback (such requests never go through a proxy).
std::expected<bool, std::string> classify_url(std::string_view url) {
    // The public URL checks can run before an HttpClient exists, so the set-up cannot be left to
    // its constructor.
    curl_init_once();
    // The parser below takes a C string and would stop at an embedded NUL, so the part after it
    // would go unchecked.
    if (url.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(curl_url_strerror(CURLUE_MALFORMED_INPUT)));
    }
    std::unique_ptr<CURLU, UrlFree> u(curl_url());
    if (!u) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
    const std::string owned(url);
    // Flags of 0 mean no scheme is guessed: "example.com/x" is an error here and does not silently
    // become http. The same parser family later serves the request, so the check and the transfer
    // read the host alike.
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    char* raw = nullptr;
    if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    // Takes ownership before raw is reused for the host; otherwise the scheme string would leak.
    CurlStr scheme(raw);
    raw = nullptr;
    if (CURLUcode rc = curl_url_get(u.get(), CURLUPART_HOST, &raw, 0); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    CurlStr host(raw);
    const std::string_view s(scheme.get());
    const bool loopback = is_loopback_host(host.get());
    if (s == "https") return loopback;
    if (s == "http") {
        if (loopback) return true;
        return std::unexpected(std::string("plain http is allowed only for loopback hosts; use https"));
    }
    return std::unexpected("unsupported URL scheme " + std::string(s));
}

}  // namespace

// Drops the loopback flag for callers that just need to know whether the URL is acceptable.
std::expected<void, std::string> check_url_allowed(std::string_view url) {
    auto r = classify_url(url);
    if (!r) return std::unexpected(r.error());
    return {};
}

// Offers the flag outside this file's unnamed namespace. Callers must test the expected before its
// value, since false means "allowed, not loopback".
std::expected<bool, std::string> detail::allowed_url_is_loopback(std::string_view url) {
    return classify_url(url);
}

// ---- HttpClient -----------------------------------------------------------------------------

struct HttpClient::Impl {
    // Owned here and null when curl_easy_init failed; HttpClient::send then tries to create it
    // again.
    CURL* handle = nullptr;
    long timeout_ms = 0;  // 0: curl's default (none)
    // Kept outside the curl handle because each send resets the handle's options and has to
    // install the callback anew.
    CancelCheck cancelled;

    ~Impl() {
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

namespace {

// Base64 turns each started group of 3 bytes into 4 characters, so 4 bytes need (4 + 2) / 3 * 4 =
// 8. The build fails if the reply limit drops below twice that size for the largest ciphertext.
static_assert(kMaxReplyBodyBytes >= 2 * ((crypto::kMaxCiphertextLen + 2) / 3 * 4),
              "the reply limit must stay well above the largest vault container");

// Shared between HttpClient::send and the write callback for one transfer. too_large is needed
// because curl reports a short write as a general write error, which does not tell why it stopped.
struct BodySink {
    secret::SecretString* body = nullptr;
    bool too_large = false;
};

// A reply longer than the limit is refused while it arrives: returning short makes curl stop.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const size_t n = size * count;
    // Compares against the room left instead of adding, so the sum cannot overflow. The
    // subtraction cannot wrap either, because only chunks that fit are appended. With a limit of
    // 10 and 7 bytes held, a chunk of 4 is refused and one of 3 fits exactly.
    if (n > kMaxReplyBodyBytes - sink->body->size()) {
        sink->too_large = true;
        return 0;
    }
    sink->body->append({data, n});
    return n;
}

// Called by curl while a transfer runs, also while it waits for bytes: non-zero stops it.
int check_cancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // The pointer leads to the Impl's own CancelCheck, which send installs only if it is set, so
    // the call below never meets an empty function.
    const auto* cancelled = static_cast<const CancelCheck*>(user);
    return (*cancelled)() ? 1 : 0;
}

// Header lines can hold the bearer token: wiped before curl frees them.
struct SlistFree {
    // The wipe has to come before curl_slist_free_all, which releases the line buffers. It covers
    // each line in the list, so no line has to be marked as secret.
    void operator()(curl_slist* list) const noexcept {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            secret::wipe(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
};

}  // namespace

// A failed curl_easy_init is not reported here, as a constructor without exceptions has no way to
// return it; send gives the error if its own attempt fails too.
HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
    curl_init_once();
    impl_->handle = curl_easy_init();
    // Without a handle now, `send` tries again with default settings.
    if (impl_->handle != nullptr) impl_->timeout_ms = static_cast<long>(timeout.count());
}

// Takes effect from the next send. The Impl is created on demand because a moved-from client has
// none.
void HttpClient::set_cancel_check(CancelCheck cancelled) {
    if (!impl_) impl_ = std::make_unique<Impl>();
    impl_->cancelled = std::move(cancelled);
}

// The special members are defaulted here, where Impl is complete, since unique_ptr needs the full
// type to destroy it. A move leaves the source with a null impl_, which send and set_cancel_check
// refill.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

// Runs one blocking request. An HTTP error status is still a success here and comes back in
// reply.status; the error branch covers refused URLs, cancellation, oversized replies and
// transport failures. bearer may be null, and a missing json_body differs from an empty one: the
// empty one still sets the JSON content type.
std::expected<HttpReply, std::string> HttpClient::send(HttpMethod method, const std::string& url,
                                                       const secret::SecretString* bearer,
                                                       std::optional<std::string_view> json_body,
                                                       std::span<const std::string_view> extra_headers) {
    // Checked before a handle is made or a token is copied, so a refused URL causes no traffic.
    auto loopback = classify_url(url);
    if (!loopback) return std::unexpected(loopback.error());
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (impl_->handle == nullptr) impl_->handle = curl_easy_init();
    CURL* h = impl_->handle;
    if (h == nullptr) return std::unexpected(std::string("could not initialise the HTTP client"));
    // Asked once up front, so a request cancelled earlier never opens a connection.
    if (impl_->cancelled && impl_->cancelled()) return std::unexpected(std::string(kRequestCancelled));
    curl_easy_reset(h);  // keeps the connection cache

    char errbuf[CURL_ERROR_SIZE] = {0};
    HttpReply reply;
    std::unique_ptr<curl_slist, SlistFree> headers;
    auto add_header = [&](const char* line) {
        // Returns the head of the list, or null on failure with the old list intact and still
        // owned by headers.
        curl_slist* next = curl_slist_append(headers.get(), line);
        if (next != nullptr) {
            (void)headers.release();
            // The release above must come first: the head is normally the same pointer as before,
            // and reset alone would free the list it is about to hold.
            headers.reset(next);
        }
        return next != nullptr;
    };

    secret::SecretString auth_line;
    if (bearer != nullptr) {
        auth_line.append("Authorization: Bearer ");
        auth_line.append(bearer->view());
        // curl_slist_append reads a C string, and the view carries no terminator of its own, so
        // one is added by hand. The explicit length 1 is required, as a view made from the literal
        // alone would be empty.
        auth_line.append(std::string_view("\0", 1));
        if (!add_header(auth_line.view().data())) return std::unexpected(std::string("out of memory"));
    }
    if (json_body) {
        if (!add_header("Content-Type: application/json"))
            return std::unexpected(std::string("out of memory"));
    }
    for (std::string_view line : extra_headers) {
        const std::string owned(line);
        // curl copies the line, so the temporary string may end with this iteration.
        if (!add_header(owned.c_str())) return std::unexpected(std::string("out of memory"));
    }
    // No "Expect: 100-continue" round trip for larger bodies.
    if (!add_header("Expect:")) return std::unexpected(std::string("out of memory"));

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Has no effect while redirects are off; it limits them to https should following ever be
    // enabled.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // a redirect could carry the bearer token elsewhere
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals for its timeouts, which would disturb other threads of the
    // process.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Limits the whole transfer, not just the connect phase. Without a positive value the option
    // stays unset.
    if (impl_->timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, impl_->timeout_ms);
    // The "*" turns proxies off for this request, including those from environment variables, so
    // loopback traffic stays on the machine.
    if (*loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    BodySink sink{&reply.body};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // An announced length over the limit is refused before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBodyBytes));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (impl_->cancelled) {
        // Needed together with NOPROGRESS set to 0 below, because curl skips the progress callback
        // by default.
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_cancel);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &impl_->cancelled);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    // Only a view: the caller's bytes must stay alive until curl_easy_perform returns, since curl
    // does not copy POSTFIELDS.
    const std::string_view body = json_body.value_or(std::string_view());
    switch (method) {
        case HttpMethod::Get:
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            break;
        case HttpMethod::Post:
            curl_easy_setopt(h, CURLOPT_POST, 1L);
            break;
        case HttpMethod::Put:
            // Replaces just the verb on the wire. Whether a body goes along depends on the
            // POSTFIELDS options further down, so a PUT without json_body sends none.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            break;
        case HttpMethod::Patch:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
            break;
        case HttpMethod::Delete:
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
    }
    if (method != HttpMethod::Get) {
        // When a reused keep-alive connection ends before any byte of the reply,
        // libcurl silently sends the request again on a new connection. A request
        // that changes state may already have taken effect by then, so it never
        // rides on a reused connection: libcurl re-sends only over those, and the
        // lost reply reaches the caller as a network error. Its connection is
        // closed afterwards so the cache only holds connections of reads.
        curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    }
    // A POST without a body still comes through here and is sent with length 0; otherwise curl
    // would look for the data through its read callback.
    if (method == HttpMethod::Post || json_body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data() != nullptr ? body.data() : "");
        // The explicit length lets the body hold NUL bytes and spares it a terminator, which a
        // string_view does not promise.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    CURLcode rc = curl_easy_perform(h);
    // The handle must not keep pointers into this frame.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    // The handle outlives this call, while errbuf, sink and the header list are locals, and the
    // body belongs to the caller.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
    // Tested before the general error case: a refused chunk arrives as a write error and an
    // announced oversize as CURLE_FILESIZE_EXCEEDED, and both must become kReplyTooLarge, a text
    // ApiClient::send compares against.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(std::string(kReplyTooLarge));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string(kRequestCancelled));
    if (rc != CURLE_OK) {
        // errbuf usually holds the more precise text, but curl may leave it empty, in which case
        // the generic text for the code is used.
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return std::unexpected(std::move(detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    return reply;
}

// ---- ApiClient --------------------------------------------------------------------------------

namespace {}  // namespace

ApiClient::ApiClient(std::string base_url, HttpClient client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

namespace {
#ifdef KELVO_TEST_BUILD
// Guards the override, which a test may set while another thread creates a client.
std::mutex g_test_timeout_mutex;
std::optional<std::chrono::milliseconds> g_test_timeout;
#endif

// The value is read when a client is created, so a later override does not reach clients that
// already exist.
std::chrono::milliseconds request_timeout() {
#ifdef KELVO_TEST_BUILD
    std::lock_guard lock(g_test_timeout_mutex);
    if (g_test_timeout) return *g_test_timeout;
#endif
    return kRequestTimeout;
}
}  // namespace

#ifdef KELVO_TEST_BUILD
// An empty optional restores kRequestTimeout.
void set_request_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
    std::lock_guard lock(g_test_timeout_mutex);
    g_test_timeout = timeout;
}
#endif

// Creates a client without tokens. The address is not validated here; a URL that is not allowed
// shows up as an error of the first request.
ApiClient ApiClient::new_(std::string_view base_url) {
    std::string_view trimmed = base_url;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // Trailing slashes are dropped for the comparison only, so the retired address is recognised
    // with or without them. Any other address is stored just as it was passed.
    std::string url =
        trimmed == kRetiredServerAddress ? std::string(kCurrentServerAddress) : std::string(base_url);
    return ApiClient(std::move(url), HttpClient(request_timeout()));
}

void ApiClient::set_token(std::string_view token) {
    token_.emplace(token);
}

void ApiClient::set_refresh_token(std::string_view refresh_token) {
    refresh_token_.emplace(refresh_token);
}

void ApiClient::set_cancel_check(CancelCheck cancelled) {
    client_.set_cancel_check(std::move(cancelled));
}

// Common path of the calls below. The token requirement is settled before anything is sent, and a
// reply with an error status passes through unchanged for the caller to judge.
std::expected<HttpReply, std::string> ApiClient::send(HttpMethod method, std::string_view path, bool bearer,
                                                      std::optional<std::string_view> json_body,
                                                      std::string_view network_prefix) {
    if (bearer && !token_) return std::unexpected(std::string(kNotAuthenticated));
    const std::string url = base_url_ + std::string(path);
    auto reply = client_.send(method, url, bearer ? &*token_ : nullptr, json_body);
    // Neither is a fault of the network.
    if (!reply && (reply.error() == kReplyTooLarge || reply.error() == kRequestCancelled)) return reply;
    // Any remaining error of the HTTP client gets the prefix, a refused URL included. The two
    // texts exempted above must arrive unprefixed so that callers can compare them.
    if (!reply) return std::unexpected(std::string(network_prefix) + reply.error());
    return reply;
}

// First half of the sign-in, sent without a bearer token. It changes no state of the client, so it
// can be repeated.
std::expected<LoginStartResponse, std::string> ApiClient::login_start(const LoginStartRequest& request) {
    const secret::SecretString body = body_of(request);
    auto reply = send(HttpMethod::Post, "/api/auth/login/start", false, body.view());
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(status_failure_with_body("Login start", reply->status, reply->body.view()));
    }
    return read_reply<LoginStartResponse>(*reply, "Failed to parse login start response: ");
}

// Second half of the sign-in. It stores the tokens but does not check server_proof_m2; srp_login
// does that afterwards and drops them on a mismatch. A direct caller has to verify the proof
// itself.
std::expected<LoginFinishResponse, std::string> ApiClient::login_finish(const LoginFinishRequest& request) {
    const secret::SecretString body = body_of(request);
    auto reply = send(HttpMethod::Post, "/api/auth/login/finish", false, body.view());
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(status_failure_with_body("Login finish", reply->status, reply->body.view()));
    }
    auto parsed = read_reply<LoginFinishResponse>(*reply, "Failed to parse login finish response: ");
    if (!parsed) return parsed;
    // Copied, not moved, because parsed is also returned to the caller. Nothing is stored before
    // the reply has parsed, so a failed call leaves earlier tokens in place.
    token_ = parsed->token;
    if (parsed->refresh_token) refresh_token_ = *parsed->refresh_token;
    return parsed;
}

// Runs the whole exchange: make the client's key pair, start, compute the proof, finish, then
// verify the server's proof. Password and secret key go to the srp_auth functions and are in
// neither request. An error before login_finish leaves earlier tokens untouched.
std::expected<LoginFinishResponse, std::string> ApiClient::srp_login(std::string_view email,
                                                                     std::string_view password,
                                                                     std::string_view secret_key,
                                                                     std::string_view device_id,
                                                                     std::string_view device_name) {
    auto exchange = srp_auth::client_login_start(email, password, secret_key);
    if (!exchange) return std::unexpected(exchange.error());
    auto& [a_pub, client_secret] = *exchange;

    LoginStartRequest start_request{
        std::string(email),
        a_pub,
        std::string(device_id),
        std::string(device_name),
        std::vector<std::uint32_t>(kClientSrpVersions.begin(), kClientSrpVersions.end()),
    };
    auto start = login_start(start_request);
    if (!start) return std::unexpected(start.error());

    // The proof follows the version the server reported, since an account keeps its old scheme
    // until it is upgraded.
    auto proof = srp_auth::client_prepare_finish_versioned(email, password, secret_key, client_secret.view(),
                                                           start->server_public_b, start->srp_salt,
                                                           start->srp_version);
    // The exchange secret is not needed after the proof, so it is cleared before the error check
    // and is gone on both paths.
    client_secret.clear();
    if (!proof) return std::unexpected(proof.error());

    std::optional<SrpUpgradeRequest> upgrade;
    // Moves an old account to version 2 during a normal sign-in, the moment when the password is
    // at hand. A fresh salt is generated and the new verifier is computed from it; version 2
    // accounts skip this and send no upgrade.
    if (start->srp_version == 1) {
        const std::vector<std::uint8_t> salt = account::generate_srp_salt();
        auto verifier = srp_auth::compute_verifier_versioned(email, password, secret_key, salt, 2);
        if (!verifier) return std::unexpected(verifier.error());
        upgrade = SrpUpgradeRequest{crypto::base64_encode(salt), std::move(*verifier), 2};
    }

    LoginFinishRequest finish_request{start->session_id, crypto::base64_encode(proof->client_proof_m1),
                                      std::move(upgrade)};
    auto finish = login_finish(finish_request);
    if (!finish) return std::unexpected(finish.error());

    const bool upgrade_sent = finish_request.srp_upgrade.has_value();
    // Shows that the server knows the verifier too, and not just that it answered with a success
    // status.
    bool accepted = proof->verify_server_m2_b64(finish->server_proof_m2).has_value();
    // After an upgrade the server must also answer with version 2. If it still says 1, the sign-in
    // is rejected even though its proof was right.
    if (upgrade_sent && finish->srp_version != 2) accepted = false;
    if (!accepted) {
        // A server that cannot prove it knows the verifier gets nothing kept,
        // not even a refresh token from an earlier sign-in.
        token_.reset();
        refresh_token_.reset();
        // When an upgrade was sent, both kinds of failure give the upgrade message; the proof
        // message appears only for sign-ins without one.
        return std::unexpected(std::string(upgrade_sent ? kUpgradeNotAcknowledged : kServerProofFailed));
    }
    return finish;
}

// Trades the stored refresh token for a new pair. On any failure both old tokens stay, and the
// caller decides whether to sign in again.
std::expected<void, std::string> ApiClient::refresh_access_token() {
    if (!refresh_token_) return std::unexpected(std::string(kNoRefreshToken));
    const secret::SecretString body = body_of(RefreshRequest{*refresh_token_});
    auto reply = send(HttpMethod::Post, "/api/auth/refresh", false, body.view());
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Token refresh", reply->status));
    auto parsed = read_reply<RefreshResponse>(*reply, "Failed to parse refresh response: ");
    if (!parsed) return std::unexpected(parsed.error());
    // Assigned only after a full parse, and both together, so the client never holds a new access
    // token next to the old refresh token.
    token_ = std::move(parsed->token);
    refresh_token_ = std::move(parsed->refresh_token);
    return {};
}

// Asks for the server's capabilities first and sends the verifier and wrapped key only if version
// 2 is listed. Success stores no tokens, so a sign-in has to follow.
std::expected<void, std::string> ApiClient::register_(const RegisterRequest& request) {
    auto caps =
        send(HttpMethod::Get, "/api/auth/capabilities", false, std::nullopt, kCapabilityNetworkErrorPrefix);
    if (!caps) return std::unexpected(caps.error());
    // An error status means the server does not advertise its versions, which is reported
    // differently from a list without version 2 further down.
    if (!is_success(caps->status)) return std::unexpected(std::string(kSrpV2NotAdvertised));
    auto parsed = read_reply<SrpCapabilitiesResponse>(*caps, "Invalid SRP capability response: ");
    if (!parsed) return std::unexpected(parsed.error());
    // Looks for 2 anywhere in the list: [1, 2] passes, while [1] and an empty list stop the
    // registration here.
    if (std::ranges::find(parsed->srp_versions, 2u) == parsed->srp_versions.end()) {
        return std::unexpected(std::string(kSrpV2NotSupported));
    }

    const secret::SecretString body = body_of(request);
    auto reply = send(HttpMethod::Post, "/api/auth/register", false, body.view());
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(status_failure_with_body("Registration", reply->status, reply->body.view()));
    }
    return {};
}

}  // namespace kelvo_core::api
