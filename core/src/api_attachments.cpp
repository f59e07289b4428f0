// Attachment blobs on the cloud service: storage figures, upload reservation
// and confirmation, download grants and deletion. The blobs themselves travel
// to and from the URLs these replies name, not through this client.

#include <curl/curl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "api_internal.hpp"
#include "kelvo_core/api.hpp"

namespace kelvo_core::api {

// ---- Records ---------------------------------------------------------------------------

const json::RecordSpec& json_spec(const AttachmentQuotaResponse*) {
    using R = AttachmentQuotaResponse;
    // The spec is a function-local static: it is built on the first call, and later calls return a
    // reference to the same object. The unnamed pointer parameter is never read; its type alone
    // picks the overload for the record.
    static const json::RecordSpec spec = json::record<R>("AttachmentQuotaResponse",
                                                         {
                                                             json::required<&R::used_bytes>("used_bytes"),
                                                             json::required<&R::limit_bytes>("limit_bytes"),
                                                             json::required<&R::can_upload>("can_upload"),
                                                         },
                                                         true);
    return spec;
}

const json::RecordSpec& json_spec(const InitAttachmentUploadResponse*) {
    using R = InitAttachmentUploadResponse;
    // upload_token is defaulted while the fields around it are required. attachment_id and
    // storage_key are needed again as arguments of confirm_attachment_upload, so the caller has to
    // keep them until the blob is stored.
    static const json::RecordSpec spec =
        json::record<R>("InitAttachmentUploadResponse",
                        {
                            json::required<&R::attachment_id>("attachment_id"),
                            json::required<&R::storage_key>("storage_key"),
                            json::required<&R::upload_url>("upload_url"),
                            json::defaulted<&R::upload_token>("upload_token"),
                            json::required<&R::upload_expires_at>("upload_expires_at"),
                        },
                        true);
    return spec;
}

const json::RecordSpec& json_spec(const InitAttachmentDownloadResponse*) {
    using R = InitAttachmentDownloadResponse;
    static const json::RecordSpec spec =
        json::record<R>("InitAttachmentDownloadResponse",
                        {
                            json::required<&R::download_url>("download_url"),
                            json::defaulted<&R::download_token>("download_token"),
                            json::required<&R::download_expires_at>("download_expires_at"),
                            json::required<&R::ciphertext_size_bytes>("ciphertext_size_bytes"),
                        },
                        true);
    return spec;
}

// ---- Endpoints -------------------------------------------------------------------------

namespace {

using detail::is_success;

template <class T>
std::expected<T, std::string> read_reply(const HttpReply& reply, std::string_view parse_prefix) {
    // The reader's own message is kept and only gets the caller's prefix in front, so an
    // unreadable quota reply is reported as "Failed to parse quota response: " followed by the
    // reason.
    auto parsed = json::from_text<T>(reply.body.view());
    if (!parsed) return std::unexpected(std::string(parse_prefix) + parsed.error());
    return std::move(*parsed);
}

}  // namespace

std::expected<AttachmentQuotaResponse, std::string> ApiClient::get_attachment_quota() {
    auto reply = send(HttpMethod::Get, "/api/attachments/quota", true);
    // Three outcomes are told apart in this order: send's own error passes through unchanged, a
    // status outside 200 to 299 becomes a failure text, and only then is the body parsed. An error
    // reply need not have the record's shape, so parsing it first would hide the status.
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) return std::unexpected(status_failure("Attachment quota", reply->status));
    return read_reply<AttachmentQuotaResponse>(*reply, "Failed to parse quota response: ");
}

std::expected<InitAttachmentUploadResponse, std::string> ApiClient::init_attachment_upload(
    std::uint64_t ciphertext_size_bytes) {
    // The inner braces are one key and value pair and the outer ones the object: a size of 1048576
    // gives an object whose ciphertext_size_bytes is 1048576. With a single pair of braces
    // nlohmann would build a two-element array instead.
    const std::string body = json::dump(nlohmann::json{{"ciphertext_size_bytes", ciphertext_size_bytes}});
    auto reply = send(HttpMethod::Post, "/api/attachments/upload/init", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Init attachment upload", reply->status, reply->body.view()));
    }
    return read_reply<InitAttachmentUploadResponse>(*reply, "Failed to parse init upload response: ");
}

// Last step of an upload, after init_attachment_upload has reserved the place and the blob has
// been sent. The id and storage key are the ones from the reservation, and the size counts
// ciphertext bytes, as it did there. A 2xx status alone means success; the reply's body is not
// read.
std::expected<void, std::string> ApiClient::confirm_attachment_upload(std::string_view attachment_id,
                                                                      std::string_view storage_key,
                                                                      std::uint64_t ciphertext_size_bytes) {
    const std::string body = json::dump(nlohmann::json{
        {"attachment_id", std::string(attachment_id)},
        {"ciphertext_size_bytes", ciphertext_size_bytes},
        {"storage_key", std::string(storage_key)},
    });
    auto reply = send(HttpMethod::Post, "/api/attachments/upload/confirm", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Confirm attachment upload", reply->status, reply->body.view()));
    }
    return {};
}

// Asks for a grant only and fetches no blob bytes. The URL and token of the reply are in the form
// get_blob takes, and the grant carries an expiry, so it is meant to be requested shortly before
// the transfer.
std::expected<InitAttachmentDownloadResponse, std::string> ApiClient::init_attachment_download(
    std::string_view attachment_id) {
    const std::string body = json::dump(nlohmann::json{{"attachment_id", std::string(attachment_id)}});
    auto reply = send(HttpMethod::Post, "/api/attachments/download/init", true, body);
    if (!reply) return std::unexpected(reply.error());
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Init attachment download", reply->status, reply->body.view()));
    }
    return read_reply<InitAttachmentDownloadResponse>(*reply, "Failed to parse init download response: ");
}

std::expected<void, std::string> ApiClient::delete_attachment_object(std::string_view attachment_id) {
    const std::string body = json::dump(nlohmann::json{{"attachment_id", std::string(attachment_id)}});
    auto reply = send(HttpMethod::Post, "/api/attachments/delete", true, body);
    if (!reply) return std::unexpected(reply.error());
    // No status is singled out here, so a 404 for an object that is already gone comes back as an
    // error like other refusals.
    if (!is_success(reply->status)) {
        return std::unexpected(
            status_failure_with_body("Delete attachment", reply->status, reply->body.view()));
    }
    return {};
}

// ---- Blob transfers ---------------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;

struct CurlFree {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
// The authorization line carries the transfer token: wiped before curl frees it.
struct HeaderListFree {
    // curl_slist_append stores its own copy of each line, so wiping the SecretString the line came
    // from does not reach this one. The walk has to finish before curl_slist_free_all, which
    // releases both the text and the next pointers.
    void operator()(curl_slist* list) const noexcept {
        for (curl_slist* item = list; item != nullptr; item = item->next) {
            secret::wipe(item->data, std::strlen(item->data));
        }
        curl_slist_free_all(list);
    }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListFree>;

bool append_header(HeaderList& list, const char* line) {
    // On failure curl returns null and leaves the old list untouched, so the list still owns it
    // and the caller can simply give up.
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next == nullptr) return false;
    (void)list.release();
    // For a non-empty list curl returns the same head it was given. Ownership is therefore
    // released first: a plain reset would free the old list and leave the pointer dangling at the
    // very nodes just extended.
    list.reset(next);
    return true;
}

// What a transfer's callbacks share: the cancel check and the stall clock.
struct Progress {
    const BlobTransferOptions* options = nullptr;
    // Starts at -1, a sum no transfer can report, so the first callback counts as movement and
    // starts the stall clock from there.
    curl_off_t moved = -1;
    Clock::time_point last_move = Clock::now();
    bool stalled = false;
    bool cancelled = false;
};

// Called by curl while the transfer runs, also while it waits for bytes: non-zero stops it.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    (void)dltotal;
    (void)ultotal;
    auto* p = static_cast<Progress*>(user);
    // The cancel check is optional, hence the test before the call. It runs before the stall test,
    // so a transfer that is both cancelled and stalled is reported as cancelled.
    if (p->options->cancelled && p->options->cancelled()) {
        p->cancelled = true;
        return 1;
    }
    const Clock::time_point now = Clock::now();
    // Adding both directions lets one callback serve uploads and downloads. Any change of the sum
    // restarts the clock: with a timeout of 30 s and the last byte at 12 s, the first callback at
    // or after 42 s stops the transfer, while a slow but moving one goes on.
    if (dlnow + ulnow != p->moved) {
        p->moved = dlnow + ulnow;
        p->last_move = now;
    } else if (now - p->last_move >= p->options->stall_timeout) {
        p->stalled = true;
        return 1;
    }
    return 0;
}

struct PutSource {
    attachments::ByteReader* reader = nullptr;
    // Holds the reader's message across curl's C interface, which can only be told to abort;
    // put_blob picks it up after the run.
    std::optional<std::string> error;
};

size_t read_body(char* buffer, size_t size, size_t count, void* user) {
    auto* src = static_cast<PutSource*>(user);
    // The reader may deliver fewer bytes than the buffer holds, and curl will ask again. A count
    // of zero tells curl that the body has ended.
    auto n = src->reader->read_some({reinterpret_cast<std::uint8_t*>(buffer), size * count});
    if (!n) {
        src->error = std::move(n.error());
        return CURL_READFUNC_ABORT;
    }
    return *n;
}

struct GetSink {
    // The callback needs the handle to ask for the response status, which decides whether the
    // bytes are blob content or the text of a refusal.
    CURL* handle = nullptr;
    attachments::ByteWriter* writer = nullptr;
    std::optional<std::string> error;
    std::uint64_t discarded = 0;
};

// Bytes of a refusal's body that are read (and dropped) before the transfer is ended.
constexpr std::uint64_t kMaxDiscardedBytes = 64 * 1024;

size_t write_body(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<GetSink*>(user);
    const size_t n = size * count;
    // Body bytes arrive after the response headers, so the status is already known at the first
    // chunk. The variable must be a long, since curl writes through the pointer as one.
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!detail::is_success(status)) {
        sink->discarded += n;
        // Returning less than n makes curl end the transfer with CURLE_WRITE_ERROR. In chunks of
        // 16384 bytes, the fourth brings the sum to exactly 65536 and is still accepted; the fifth
        // makes it 81920 and ends the run. get_blob turns that error back into a plain status.
        return sink->discarded <= kMaxDiscardedBytes ? n : 0;
    }
    if (auto w = sink->writer->write_all({reinterpret_cast<const std::uint8_t*>(data), n}); !w) {
        sink->error = std::move(w.error());
        return 0;
    }
    return n;
}

// One transfer on a fresh handle: the shared settings, the headers, the run.
struct Transfer {
    // curl keeps raw pointers to the header list, errbuf and progress, so all of them live beside
    // the handle. The struct is held through a unique_ptr so that their addresses stay the same
    // when start_transfer returns it.
    std::unique_ptr<CURL, CurlFree> handle;
    HeaderList headers;
    secret::SecretString auth_line;
    char errbuf[CURL_ERROR_SIZE] = {0};
    Progress progress;
};

std::expected<std::unique_ptr<Transfer>, std::string> start_transfer(const std::string& url,
                                                                     std::string_view token,
                                                                     const BlobTransferOptions& options) {
    // The URL is checked before anything is built, so the token is not even copied for an address
    // that is refused.
    auto loopback = detail::allowed_url_is_loopback(url);
    if (!loopback) return std::unexpected(loopback.error());
    auto t = std::make_unique<Transfer>();
    t->handle.reset(curl_easy_init());
    CURL* h = t->handle.get();
    if (h == nullptr) return std::unexpected(std::string("could not initialise the HTTP client"));
    t->auth_line.append("Authorization: KelvoBlob ");
    t->auth_line.append(token);
    // The length is given explicitly because a string_view made from the bare literal would stop
    // at the NUL and append nothing. append_header takes a C string and relies on this terminator.
    t->auth_line.append(std::string_view("\0", 1));
    // No "Expect: 100-continue" round trip before the body.
    // The line ends in the NUL appended above.
    if (!append_header(t->headers, reinterpret_cast<const char*>(t->auth_line.bytes().data())) ||
        !append_header(t->headers, "Expect:")) {
        return std::unexpected(std::string("out of memory"));
    }
    // Only the address is kept, so the caller's options have to outlive the run. put_blob and
    // get_blob meet this by finishing the transfer before they return.
    t->progress.options = &options;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // the token must not follow a redirect elsewhere
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The raw count goes to an option measured in milliseconds, so the field has to keep that
    // unit. It limits connecting only; the running transfer is bounded by the stall clock, not by
    // a total time.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    // The asterisk switches proxies off for every host. Without it a proxy set in the environment
    // could receive requests meant for this machine, where the address would mean the proxy's own
    // host.
    if (*loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t->progress);
    // curl calls on_progress only when this is switched off; otherwise neither cancelling nor the
    // stall timeout would take effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    return t;
}

std::string transfer_failure(const Transfer& t, CURLcode rc) {
    // When on_progress stops a run, curl merely reports an abort by a callback, so the flags are
    // consulted first to give the real reason. errbuf starts zeroed, and an empty one means curl
    // left no detail, hence the generic text for the code.
    if (t.progress.cancelled) return std::string(kRequestCancelled);
    if (t.progress.stalled) return std::string(kBlobTransferStalled);
    return t.errbuf[0] != '\0' ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
}

}  // namespace

// Returns the status of any completed exchange, including a refusal such as 403, so the caller
// must check it. The error side is kept for a refused URL, a failing reader or a transfer that
// broke off.
std::expected<long, std::string> put_blob(const std::string& url, std::string_view token,
                                          attachments::ByteReader& body, std::uint64_t size,
                                          const BlobTransferOptions& options) {
    auto t = start_transfer(url, token, options);
    if (!t) return std::unexpected(std::move(t.error()));
    CURL* h = (*t)->handle.get();
    if (!append_header((*t)->headers, "Content-Type: application/octet-stream")) {
        return std::unexpected(std::string("out of memory"));
    }
    PutSource source{&body, std::nullopt};
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, (*t)->headers.get());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &source);
    // Announces the body's length up front, so size has to equal the number of bytes the reader
    // will yield.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    const CURLcode rc = curl_easy_perform(h);
    // Checked before rc, because a failed read also makes curl fail, with a message that says
    // nothing about the cause.
    if (source.error) return std::unexpected("could not read the blob: " + *source.error);
    if (rc != CURLE_OK) return std::unexpected(transfer_failure(**t, rc));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Bytes go to the sink as they arrive, so after a failure it may already hold the first part of
// the blob. The content counts only when a reply came back with a 2xx status and no sink error.
std::expected<BlobGetReply, std::string> get_blob(const std::string& url, std::string_view token,
                                                  attachments::ByteWriter& sink,
                                                  const BlobTransferOptions& options) {
    auto t = start_transfer(url, token, options);
    if (!t) return std::unexpected(std::move(t.error()));
    CURL* h = (*t)->handle.get();
    GetSink target{h, &sink, std::nullopt, 0};
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, (*t)->headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // A failing sink is reported inside the reply, next to the status, which keeps a local write
    // problem apart from a network one.
    if (target.error) return BlobGetReply{status, std::move(target.error)};
    // A refusal whose body was too long to drain is still a refusal.
    if (rc == CURLE_WRITE_ERROR && !detail::is_success(status) && status != 0)
        return BlobGetReply{status, {}};
    if (rc != CURLE_OK) return std::unexpected(transfer_failure(**t, rc));
    return BlobGetReply{status, {}};
}

}  // namespace kelvo_core::api
