// Attachments against the real `kelvo-cloud` executable on loopback: quota,
// upload reservation, the blob store with its "KelvoBlob" tokens, confirmation,
// download and deletion, and the client's reading of the replies.

#include <gtest/gtest.h>

#include "exchange_support.hpp"

using namespace kelvo_cloud::testing;
using kelvo_core::api::ApiClient;
namespace json = kelvo_core::json;

namespace {

// Drives the attachment calls of the API client against a running service and checks both sides of
// the exchange. An upload goes through init (which reserves the size and returns a URL and token),
// a raw PUT to that URL, then confirm; a download goes through its own init and a raw GET; delete
// ends both. The helpers below do the raw PUT and GET with httplib, so tests can send wrong
// tokens, schemes and sizes. Tests share the suite's service process, but each signs in fresh
// accounts, so quotas start empty. The last test talks to a recording server instead.
class Attachments : public ServiceSuite {};

// 1 GiB, 1,073,741,824 bytes: the limit the service reports for a new account. The literal JSON
// compared at the end of RepliesAreReadByTheirRules repeats this number, so both must change
// together.
constexpr std::uint64_t kQuota = 1024ull * 1024ull * 1024ull;

struct BlobUrl {
    std::string host;
    int port = 0;
    std::string path;
};

std::optional<BlobUrl> split(const std::string& url) {
    const std::string scheme = "http://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    const auto slash = url.find('/', scheme.size());
    const auto colon = url.rfind(':', slash);
    if (slash == std::string::npos || colon == std::string::npos || colon < scheme.size())
        return std::nullopt;
    return BlobUrl{url.substr(scheme.size(), colon - scheme.size()),
                   std::stoi(url.substr(colon + 1, slash - colon - 1)), url.substr(slash)};
}

// The blob store has its own scheme beside the "Bearer" one of the API calls. The token goes in
// unchecked, so tests can pass altered ones.
httplib::Headers blob_auth(std::string_view token) {
    return {{"Authorization", "KelvoBlob " + std::string(token)}};
}

// Streams the bytes without a length, as the desktop's transfer does (chunked).
int put_blob(const std::string& url, const httplib::Headers& headers, const std::string& bytes) {
    auto u = split(url);
    if (!u) return -1;
    httplib::Client http(u->host, u->port);
    std::size_t sent = 0;
    // httplib calls this provider again and again until done() is called; having no length to
    // declare, it sends the body chunked. The service therefore learns the real size only while
    // reading.
    auto res = http.Put(
        u->path, headers,
        [&](std::size_t, httplib::DataSink& sink) {
            // The end is signalled in a call of its own after the last piece; an empty body ends
            // on the first call.
            if (sent >= bytes.size()) {
                sink.done();
                return true;
            }
            // Pieces of at most 256 KiB: the blob of 33 MiB + 17 bytes goes out as 132 full pieces
            // and one of 17 bytes.
            const std::size_t n = std::min<std::size_t>(256 * 1024, bytes.size() - sent);
            sink.write(bytes.data() + sent, n);
            sent += n;
            return true;
        },
        "application/octet-stream");
    // -1 means that no HTTP reply came, or above, that the URL could not be split. No status
    // equals it, so a dropped connection cannot pass for an expected refusal.
    return res ? res->status : -1;
}

// With a Content-Length instead.
int put_blob_sized(const std::string& url, const httplib::Headers& headers, const std::string& bytes) {
    auto u = split(url);
    if (!u) return -1;
    httplib::Client http(u->host, u->port);
    auto res = http.Put(u->path, headers, bytes, "application/octet-stream");
    return res ? res->status : -1;
}

// Returns status and body together; -1 with an empty body means no reply, as in the PUT helpers.
std::pair<int, std::string> get_blob(const std::string& url, const httplib::Headers& headers) {
    auto u = split(url);
    if (!u) return {-1, {}};
    httplib::Client http(u->host, u->port);
    auto res = http.Get(u->path, headers);
    if (!res) return {-1, {}};
    return {res->status, res->body};
}

// Random content makes a lost, repeated or swapped piece show up when the downloaded bytes are
// compared with the original.
std::string random_blob(std::size_t size) {
    std::string bytes(size, '\0');
    crypto::random_bytes({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size()});
    return bytes;
}

}  // namespace

// Follows one blob through its whole life. The steps depend on each other: confirm needs the
// stored bytes, the download needs the confirmed attachment, and the checks after the delete reuse
// the grant obtained before it.
TEST_F(Attachments, UploadDownloadAndDelete) {
    auto a = new_signed_in(url(), "attach");
    ASSERT_TRUE(a.has_value()) << a.error();
    auto quota = a->client.get_attachment_quota();
    ASSERT_TRUE(quota.has_value()) << quota.error();
    // A new account has used nothing, has the full limit and may upload.
    EXPECT_EQ(*quota, (api::AttachmentQuotaResponse{0, kQuota, true}));

    // Larger than any request body the service reads whole: the blob streams.
    const std::string blob = random_blob(33u * 1024u * 1024u + 17u);
    auto upload = a->client.init_attachment_upload(blob.size());
    ASSERT_TRUE(upload.has_value()) << upload.error();
    EXPECT_FALSE(upload->attachment_id.empty());
    EXPECT_FALSE(upload->upload_token.empty());
    EXPECT_GT(upload->upload_expires_at, 0);
    // The URL is one the client may use: this service, plain http on loopback.
    EXPECT_TRUE(api::check_url_allowed(upload->upload_url).has_value()) << upload->upload_url;
    // The storage key is the last part of the path, so the key given to confirm and the URL used
    // for the PUT name the same blob.
    EXPECT_EQ(upload->upload_url, url() + "/blobs/" + upload->storage_key);

    // Not yet uploaded: nothing to confirm.
    EXPECT_TRUE(contains(error_text(a->client.confirm_attachment_upload(upload->attachment_id,
                                                                        upload->storage_key, blob.size())),
                         "Confirm attachment upload failed (409 Conflict): {\"error\":"));
    ASSERT_EQ(put_blob(upload->upload_url, blob_auth(upload->upload_token.view()), blob), 200);
    ASSERT_TRUE(a->client.confirm_attachment_upload(upload->attachment_id, upload->storage_key, blob.size())
                    .has_value());
    // Confirming again changes nothing.
    ASSERT_TRUE(a->client.confirm_attachment_upload(upload->attachment_id, upload->storage_key, blob.size())
                    .has_value());

    quota = a->client.get_attachment_quota();
    ASSERT_TRUE(quota.has_value());
    // Confirming twice must count the blob once: a second count would show double the size here.
    EXPECT_EQ(quota->used_bytes, blob.size());
    EXPECT_TRUE(quota->can_upload);

    auto download = a->client.init_attachment_download(upload->attachment_id);
    ASSERT_TRUE(download.has_value()) << download.error();
    EXPECT_EQ(download->ciphertext_size_bytes, blob.size());
    // Upload and download share one URL; what a request may do there depends on the token it
    // carries.
    EXPECT_EQ(download->download_url, upload->upload_url);
    EXPECT_GT(download->download_expires_at, 0);
    auto [status, body] = get_blob(download->download_url, blob_auth(download->download_token.view()));
    ASSERT_EQ(status, 200);
    // Compared outside EXPECT_EQ so that a mismatch does not print two blobs of 33 MiB.
    EXPECT_TRUE(body == blob);
    // The grant holds until it expires: a retried download works.
    EXPECT_EQ(get_blob(download->download_url, blob_auth(download->download_token.view())).first, 200);

    // Another account reaches none of it.
    auto other = new_signed_in(url(), "attach-other");
    ASSERT_TRUE(other.has_value());
    // A foreign attachment gives the same 404 as a deleted one does below, so the status does not
    // tell another account that the id exists.
    EXPECT_TRUE(contains(error_text(other->client.init_attachment_download(upload->attachment_id)),
                         "Init attachment download failed (404 Not Found): "));
    EXPECT_TRUE(contains(error_text(other->client.delete_attachment_object(upload->attachment_id)),
                         "Delete attachment failed (404 Not Found): "));

    ASSERT_TRUE(a->client.delete_attachment_object(upload->attachment_id).has_value());
    quota = a->client.get_attachment_quota();
    ASSERT_TRUE(quota.has_value());
    // The deletion must release the whole size, not just hide the attachment.
    EXPECT_EQ(quota->used_bytes, 0u);
    // Gone with its grants; a second delete is refused with the reply body.
    EXPECT_EQ(get_blob(download->download_url, blob_auth(download->download_token.view())).first, 401);
    EXPECT_TRUE(contains(error_text(a->client.init_attachment_download(upload->attachment_id)),
                         "Init attachment download failed (404 Not Found): "));
    EXPECT_EQ(error_text(a->client.delete_attachment_object(upload->attachment_id)),
              "Delete attachment failed (404 Not Found): {\"error\":\"attachment not found\"}");
}

// Checks the limit to the byte. Room is taken at init, before any data arrives, so parallel
// uploads cannot together pass the limit.
TEST_F(Attachments, TheQuotaRefusesAnUploadOverTheLimit) {
    auto a = new_signed_in(url(), "quota");
    ASSERT_TRUE(a.has_value()) << a.error();

    // One byte over the limit with nothing reserved yet: the size alone is refused.
    EXPECT_EQ(
        error_text(a->client.init_attachment_upload(kQuota + 1)),
        "Init attachment upload failed (413 Payload Too Large): {\"error\":\"attachment quota exceeded\"}");
    // An empty attachment is a bad request, not a quota matter, hence 400 and not 413.
    EXPECT_TRUE(contains(error_text(a->client.init_attachment_upload(0)),
                         "Init attachment upload failed (400 Bad Request): "));

    // Reservations count until they are used or expire.
    auto big = a->client.init_attachment_upload(kQuota - 10);
    ASSERT_TRUE(big.has_value()) << big.error();
    // The first reservation leaves exactly 10 bytes. Asking for 11 fails and asking for 10 works,
    // so filling the quota completely is allowed and the refused request reserved nothing.
    EXPECT_TRUE(contains(error_text(a->client.init_attachment_upload(11)), "(413 Payload Too Large)"));
    auto last = a->client.init_attachment_upload(10);
    ASSERT_TRUE(last.has_value()) << last.error();
    auto quota = a->client.get_attachment_quota();
    ASSERT_TRUE(quota.has_value());
    // The two figures come from different sums: used_bytes is still 0 because nothing is stored,
    // while can_upload is false because (limit - 10) + 10 bytes are reserved.
    EXPECT_EQ(*quota, (api::AttachmentQuotaResponse{0, kQuota, false}));

    // Stored blobs count as used; deleting gives the room back.
    ASSERT_EQ(put_blob(last->upload_url, blob_auth(last->upload_token.view()), random_blob(10)), 200);
    ASSERT_TRUE(a->client.confirm_attachment_upload(last->attachment_id, last->storage_key, 10).has_value());
    quota = a->client.get_attachment_quota();
    ASSERT_TRUE(quota.has_value());
    EXPECT_EQ(quota->used_bytes, 10u);
    // This attachment was never uploaded, so the delete releases a mere reservation. With 10 bytes
    // stored, a new one of limit - 10 fits again exactly; if the old one still counted, it would
    // be refused.
    ASSERT_TRUE(a->client.delete_attachment_object(big->attachment_id).has_value());
    EXPECT_TRUE(a->client.init_attachment_upload(kQuota - 10).has_value());

    // Another account's quota is its own.
    auto other = new_signed_in(url(), "quota-other");
    ASSERT_TRUE(other.has_value());
    // Succeeds for the full limit although the first account has no room left.
    EXPECT_TRUE(other->client.init_attachment_upload(kQuota).has_value());
}

// Two reservations of equal size are made, so a token used on the wrong blob fails for its binding
// to the blob and not for a size mismatch.
TEST_F(Attachments, TheBlobStoreRefusesWrongTokensAndSizes) {
    auto a = new_signed_in(url(), "blobs");
    ASSERT_TRUE(a.has_value()) << a.error();
    const std::string blob = random_blob(4096);
    auto one = a->client.init_attachment_upload(blob.size());
    auto two = a->client.init_attachment_upload(blob.size());
    ASSERT_TRUE(one.has_value() && two.has_value());
    // A plain copy of the token, needed to build the altered ones below.
    const std::string good(one->upload_token.view());

    struct Case {
        std::string name;
        std::string url;
        httplib::Headers headers;
        std::string body;
        int status;
    };
    // Token faults give 401 and an unknown blob key 404. With a good token the size decides: 4097
    // bytes for a reservation of 4096 give 413, and 4095 give 400. The altered token drops its
    // first character and gains one at the end, so its length stays right.
    const std::vector<Case> refused = {
        {"no header", one->upload_url, {}, blob, 401},
        {"bearer scheme", one->upload_url, {{"Authorization", "Bearer " + good}}, blob, 401},
        {"wrong token", one->upload_url, blob_auth(good.substr(1) + "x"), blob, 401},
        {"token of another blob", two->upload_url, blob_auth(good), blob, 401},
        {"unknown key", url() + "/blobs/../../etc/passwd", blob_auth(good), blob, 404},
        {"too long", one->upload_url, blob_auth(good), blob + "x", 413},
        {"too short", one->upload_url, blob_auth(good), blob.substr(1), 400},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        // Sent without a length, so the two size cases can be detected only from the bytes
        // received. None of these refusals may use up the token: the same one must still store the
        // blob further down.
        EXPECT_EQ(put_blob(c.url, c.headers, c.body), c.status);
    }
    // A declared length over the reservation is refused before any byte is read.
    EXPECT_EQ(put_blob_sized(one->upload_url, blob_auth(good), blob + "x"), 413);
    // Nothing was stored by any of them.
    EXPECT_TRUE(contains(
        error_text(a->client.confirm_attachment_upload(one->attachment_id, one->storage_key, blob.size())),
        "(409 Conflict)"));

    // The right token and size, sent with a length: stored, and the token is used up.
    ASSERT_EQ(put_blob_sized(one->upload_url, blob_auth(good), blob), 200);
    // Same URL, token and bytes as the accepted PUT: an upload token is good for one stored blob,
    // so the stored content cannot be replaced with it.
    EXPECT_EQ(put_blob(one->upload_url, blob_auth(good), blob), 401);
    // Id, storage key and size must all belong to the same upload. Here the key is that of the
    // other reservation; in the next check the size is 1 instead of 4096. Neither failure spoils
    // the upload, since the correct confirmation after them succeeds.
    EXPECT_TRUE(contains(
        error_text(a->client.confirm_attachment_upload(one->attachment_id, two->storage_key, blob.size())),
        "(400 Bad Request)"));
    EXPECT_TRUE(
        contains(error_text(a->client.confirm_attachment_upload(one->attachment_id, one->storage_key, 1)),
                 "(400 Bad Request)"));
    ASSERT_TRUE(
        a->client.confirm_attachment_upload(one->attachment_id, one->storage_key, blob.size()).has_value());

    // A download token does not upload, an upload token does not download.
    auto grant = a->client.init_attachment_download(one->attachment_id);
    ASSERT_TRUE(grant.has_value()) << grant.error();
    // The URL is right and the grant is fresh, so only the kind of token can cause the refusal.
    EXPECT_EQ(put_blob(one->upload_url, blob_auth(grant->download_token.view()), blob), 401);
    // This upload token has not been used and is still valid, yet it does not open a GET.
    EXPECT_EQ(get_blob(two->upload_url, blob_auth(two->upload_token.view())).first, 401);
    EXPECT_EQ(get_blob(grant->download_url, blob_auth("x" + std::string(grant->download_token.view()))).first,
              401);
    EXPECT_EQ(get_blob(grant->download_url, {}).first, 401);

    // Expired tokens are refused, for upload and download alike.
    httplib::Client hooks("127.0.0.1", port());
    // The route is there because the suite starts the service with --test-hooks. It spares the
    // test from waiting for the real expiry time.
    auto expired = hooks.Post("/api/test/expire-blob-tokens", "{}", "application/json");
    ASSERT_TRUE(expired && expired->status == 200);
    // Both tokens were still usable until the hook ran: the download grant may be used repeatedly,
    // and the second reservation's upload token was never spent on a PUT.
    EXPECT_EQ(get_blob(grant->download_url, blob_auth(grant->download_token.view())).first, 401);
    EXPECT_EQ(put_blob(two->upload_url, blob_auth(two->upload_token.view()), blob), 401);
    // A new grant works again.
    auto fresh = a->client.init_attachment_download(one->attachment_id);
    // Expiry ends the tokens and not the blob, so a new init is enough to read the same bytes.
    ASSERT_TRUE(fresh.has_value());
    auto [status, body] = get_blob(fresh->download_url, blob_auth(fresh->download_token.view()));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == blob);
}

// Uses the service's fault hook to alter real replies on one path: remove_keys drops fields,
// set_keys overwrites them, status replaces the code. A fault serves one request, so each must be
// armed directly before the call it is meant for.
TEST_F(Attachments, RepliesAreReadByTheirRules) {
    auto a = new_signed_in(url(), "attach-replies");
    ASSERT_TRUE(a.has_value()) << a.error();
    const std::string init = "/api/attachments/upload/init";

    ASSERT_TRUE(arm_fault(port(), {{"path", init}, {"remove_keys", {"upload_token"}}}).has_value());
    auto no_token = a->client.init_attachment_upload(500);
    ASSERT_TRUE(no_token.has_value()) << no_token.error();
    // A reply without the token is accepted and read as an empty token. A token that is present
    // but null is an error, as the first case of the table below shows.
    EXPECT_TRUE(no_token->upload_token.empty());

    const std::vector<std::pair<nlohmann::json, std::string>> broken_uploads = {
        {{{"set_keys", {{"upload_token", nullptr}}}}, "invalid type: null"},
        {{{"remove_keys", {"upload_expires_at"}}}, "missing field `upload_expires_at`"},
    };
    for (const auto& [fault, detail] : broken_uploads) {
        nlohmann::json f = fault;
        // The table holds only the change itself; the path is added to a copy because the entries
        // are const.
        f["path"] = init;
        ASSERT_TRUE(arm_fault(port(), f).has_value());
        const std::string error = error_text(a->client.init_attachment_upload(500));
        // rfind with position 0 tests for a prefix: the client's own wording comes first and the
        // parser's detail follows somewhere after it.
        EXPECT_EQ(error.rfind("Failed to parse init upload response: ", 0), 0u) << error;
        EXPECT_TRUE(contains(error, detail)) << error;
    }

    // An ordinary upload of three bytes, run to its confirmation so that download init has an
    // attachment to answer for. These bytes are also the used_bytes of 3 at the end of the test.
    auto upload = a->client.init_attachment_upload(3);
    ASSERT_TRUE(upload.has_value());
    ASSERT_EQ(put_blob(upload->upload_url, blob_auth(upload->upload_token.view()), "abc"), 200);
    ASSERT_TRUE(
        a->client.confirm_attachment_upload(upload->attachment_id, upload->storage_key, 3).has_value());
    const std::string download = "/api/attachments/download/init";
    ASSERT_TRUE(arm_fault(port(), {{"path", download}, {"remove_keys", {"download_token"}}}).has_value());
    auto no_download_token = a->client.init_attachment_download(upload->attachment_id);
    ASSERT_TRUE(no_download_token.has_value()) << no_download_token.error();
    EXPECT_TRUE(no_download_token->download_token.empty());
    // As with uploads, only the token may be missing; a reply without the size is rejected as a
    // whole.
    ASSERT_TRUE(
        arm_fault(port(), {{"path", download}, {"remove_keys", {"ciphertext_size_bytes"}}}).has_value());
    EXPECT_EQ(error_text(a->client.init_attachment_download(upload->attachment_id))
                  .rfind("Failed to parse init download response: ", 0),
              0u);

    const std::string quota = "/api/attachments/quota";
    // A missing flag must not default to a value, and a negative count must fail rather than wrap
    // to a huge unsigned number.
    for (const nlohmann::json& fault : {nlohmann::json{{"remove_keys", {"can_upload"}}},
                                        nlohmann::json{{"set_keys", {{"used_bytes", -1}}}}}) {
        nlohmann::json f = fault;
        f["path"] = quota;
        ASSERT_TRUE(arm_fault(port(), f).has_value());
        EXPECT_EQ(error_text(a->client.get_attachment_quota()).rfind("Failed to parse quota response: ", 0),
                  0u);
    }
    ASSERT_TRUE(arm_fault(port(), {{"path", quota}, {"status", 403}}).has_value());
    EXPECT_EQ(error_text(a->client.get_attachment_quota()), "Attachment quota failed (403 Forbidden)");

    // The front end receives the quota with exactly these keys, in this order.
    auto figures = a->client.get_attachment_quota();
    ASSERT_TRUE(figures.has_value());
    // Compared as text because the order of the keys matters here, which a comparison of parsed
    // objects would not notice.
    EXPECT_EQ(json::to_text(*figures), "{\"used_bytes\":3,\"limit_bytes\":1073741824,\"can_upload\":true}");
}

// Runs against the recording server, so no account or sign-in is needed: the token is set by hand
// and must turn up in every request.
TEST_F(Attachments, RequestsAreSentAsSpecified) {
    CaptureServer capture;
    auto client = ApiClient::new_(capture.base_url());
    client.set_token("tok");

    capture.answer(200, R"({"used_bytes":1,"limit_bytes":2,"can_upload":false})");
    ASSERT_TRUE(client.get_attachment_quota().has_value());
    // A reply may also be an array with the fields by position; the fourth value is read as the
    // upload token. The blob host in it is never contacted, since init only reads the reply.
    capture.answer(200, R"(["att","key","https://blobs.example/k","tkn",9])");
    auto upload = client.init_attachment_upload(500);
    ASSERT_TRUE(upload.has_value()) << upload.error();
    EXPECT_EQ(upload->upload_token.view(), "tkn");
    // An answer stays in force until it is replaced, so this empty 200 serves both the
    // confirmation and the deletion.
    capture.answer(200, "");
    ASSERT_TRUE(client.confirm_attachment_upload("att", "key", 500).has_value());
    ASSERT_TRUE(client.delete_attachment_object("att").has_value());
    capture.answer(200, R"(["https://blobs.example/k","dl",9,500])");
    ASSERT_TRUE(client.init_attachment_download("att").has_value());

    struct Expected {
        std::string method, target, body;
    };
    // Listed in the order of the calls above, with bodies compared as exact text. The keys of the
    // confirm body are in alphabetical order, and any other order would fail.
    const std::vector<Expected> expected = {
        {"GET", "/api/attachments/quota", ""},
        {"POST", "/api/attachments/upload/init", R"({"ciphertext_size_bytes":500})"},
        {"POST", "/api/attachments/upload/confirm",
         R"({"attachment_id":"att","ciphertext_size_bytes":500,"storage_key":"key"})"},
        {"POST", "/api/attachments/delete", R"({"attachment_id":"att"})"},
        {"POST", "/api/attachments/download/init", R"({"attachment_id":"att"})"},
    };
    const auto seen = capture.seen();
    // Must stop the test on a mismatch because the loop indexes both lists. It also shows that no
    // call sent an extra request.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(seen[i].method, expected[i].method);
        EXPECT_EQ(seen[i].target, expected[i].target);
        EXPECT_EQ(seen[i].body, expected[i].body);
        EXPECT_EQ(seen[i].authorization, "Bearer tok");
    }

    // Positional replies must hold every value: a shorter array fails.
    capture.answer(200, R"(["att","key","https://blobs.example/k","tkn"])");
    // Four values where the complete reply above had five: the missing last one is an error and
    // gets no default.
    EXPECT_EQ(error_text(client.init_attachment_upload(1)).rfind("Failed to parse init upload response: ", 0),
              0u);

    // This one answer serves the five calls that follow. Four of them append the reply body to the
    // error text.
    capture.answer(404, "no such attachment");
    EXPECT_EQ(error_text(client.delete_attachment_object("att")),
              "Delete attachment failed (404 Not Found): no such attachment");
    EXPECT_EQ(error_text(client.confirm_attachment_upload("a", "k", 1)),
              "Confirm attachment upload failed (404 Not Found): no such attachment");
    EXPECT_EQ(error_text(client.init_attachment_upload(1)),
              "Init attachment upload failed (404 Not Found): no such attachment");
    EXPECT_EQ(error_text(client.init_attachment_download("a")),
              "Init attachment download failed (404 Not Found): no such attachment");
    // The quota error carries the status alone, without the reply body.
    EXPECT_EQ(error_text(client.get_attachment_quota()), "Attachment quota failed (404 Not Found)");
}
