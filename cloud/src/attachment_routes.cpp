// Attachments: the account's storage figures, upload reservations and their
// confirmation, download grants, deletion, and the blob store behind the
// upload and download URLs.
//
// A reservation names the exact size of the encrypted blob and counts against
// the account's quota until it expires. The blob itself goes to
// "/blobs/{storage_key}" with "Authorization: KelvoBlob <token>": an upload
// token is good for one complete upload of exactly the reserved size, a
// download token for reading the confirmed blob until it expires. Only hashes
// of the tokens are kept. Blobs stream to and from files; none is held in memory.

#include <sys/types.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "blob_store.hpp"
#include "exchange.hpp"
#include "kelvo_core/api.hpp"
#include "kelvo_core/ids.hpp"

namespace kelvo_cloud {

namespace api = kelvo_core::api;
namespace json = kelvo_core::json;

namespace {

// Attachment storage per account; a blob can be at most this large.
constexpr std::uint64_t kQuotaBytes = 1024ull * 1024ull * 1024ull;
constexpr std::int64_t kUploadTtlSecs = 15 * 60;
constexpr std::int64_t kDownloadTtlSecs = 10 * 60;
// Reservations whose upload never came are dropped this long after they expired.
constexpr std::int64_t kReservationGraceSecs = 24 * 60 * 60;
constexpr std::size_t kBlobTokenBytes = 32;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr std::string_view kReserved = "reserved";
constexpr std::string_view kUploaded = "uploaded";
constexpr std::string_view kConfirmed = "confirmed";
constexpr std::string_view kUploadPurpose = "upload";
constexpr std::string_view kDownloadPurpose = "download";
constexpr std::string_view kBlobScheme = "kelvoblob ";

struct UploadInitRequest {
    std::uint64_t ciphertext_size_bytes = 0;
};
const json::RecordSpec& json_spec(const UploadInitRequest*) {
    using R = UploadInitRequest;
    static const json::RecordSpec spec = json::record<R>(
        "UploadInitRequest", {json::required<&R::ciphertext_size_bytes>("ciphertext_size_bytes")}, false);
    return spec;
}

struct UploadConfirmRequest {
    std::string attachment_id;
    std::uint64_t ciphertext_size_bytes = 0;
    std::string storage_key;
};
const json::RecordSpec& json_spec(const UploadConfirmRequest*) {
    using R = UploadConfirmRequest;
    static const json::RecordSpec spec =
        json::record<R>("UploadConfirmRequest",
                        {
                            json::required<&R::attachment_id>("attachment_id"),
                            json::required<&R::ciphertext_size_bytes>("ciphertext_size_bytes"),
                            json::required<&R::storage_key>("storage_key"),
                        },
                        false);
    return spec;
}

struct AttachmentIdRequest {
    std::string attachment_id;
};
const json::RecordSpec& json_spec(const AttachmentIdRequest*) {
    using R = AttachmentIdRequest;
    static const json::RecordSpec spec =
        json::record<R>("AttachmentIdRequest", {json::required<&R::attachment_id>("attachment_id")}, false);
    return spec;
}

void storage_failure(httplib::Response& res) {
    send_error(res, 500, kStorageFailure);
}

// Where the blob of a storage key is transferred: this very service, on the
// loopback address the request came in on, so the URL meets the client's
// network rules (plain http only to loopback).
std::string blob_url(const httplib::Request& req, std::string_view storage_key) {
    const bool v6 = req.local_addr.find(':') != std::string::npos;
    std::string host = v6 ? "[" + req.local_addr + "]" : req.local_addr;
    return "http://" + host + ":" + std::to_string(req.local_port) + "/blobs/" + std::string(storage_key);
}

// The token of "Authorization: KelvoBlob <token>", or none.
std::optional<std::string> blob_token(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.size() <= kBlobScheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < kBlobScheme.size(); ++i) {
        const char c = header[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kBlobScheme[i]) return std::nullopt;
    }
    return header.substr(kBlobScheme.size());
}

// A refused upload's body is still read (and dropped) up to this much: a
// client that is still sending then reads the answer, where closing on unread
// data would reset the connection under it. Past this the connection is cut.
constexpr std::uint64_t kDrainBytes = 1024 * 1024;

// Answers a blob request and ends the connection, which may still hold an
// unread part of a refused upload.
void refuse_blob(httplib::Response& res, int status, std::string_view message) {
    if (status == 401) res.set_header("WWW-Authenticate", "KelvoBlob");
    res.set_header("Connection", "close");
    send_error(res, status, message);
}

DbResult<void> insert_token(sqlite3* db, std::string_view hash, std::string_view storage_key,
                            std::string_view purpose, std::int64_t expires_at) {
    Statement st(
        db, "INSERT INTO blob_tokens (token_hash, storage_key, purpose, expires_at) VALUES (?, ?, ?, ?)");
    st.bind(1, hash).bind(2, storage_key).bind(3, purpose).bind(4, expires_at);
    return exec_statement(db, st);
}

struct Usage {
    std::uint64_t stored = 0;     // uploaded and confirmed blobs
    std::uint64_t committed = 0;  // those and the live reservations
};

DbResult<Usage> usage_of(sqlite3* db, std::string_view account_id, std::int64_t now) {
    Statement st(
        db,
        "SELECT COALESCE(SUM(CASE WHEN state != 'reserved' THEN size_bytes ELSE 0 END), 0), "
        "COALESCE(SUM(CASE WHEN state != 'reserved' OR reserved_until > ? THEN size_bytes ELSE 0 END), 0) "
        "FROM attachments WHERE account_id = ?");
    st.bind(1, now).bind(2, account_id);
    if (st.step() != SQLITE_ROW) return std::unexpected(Store::error_of(db));
    return Usage{static_cast<std::uint64_t>(st.column_int(0)), static_cast<std::uint64_t>(st.column_int(1))};
}

// ---- Quota, reservation and confirmation ---------------------------------------------------

void quota(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    const std::int64_t now = now_secs();
    auto usage = state.store->with_db([&](sqlite3* db) { return usage_of(db, owner->account_id, now); });
    if (!usage) return storage_failure(res);
    const api::AttachmentQuotaResponse figures{usage->stored, kQuotaBytes, usage->committed < kQuotaBytes};
    send_json_text(res, 200, json::to_text(figures));
}

void upload_init(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<UploadInitRequest>(req, res);
    if (!request) return;
    const std::uint64_t size = request->ciphertext_size_bytes;
    if (size == 0) return send_error(res, 400, "ciphertext_size_bytes must be positive");
    if (size > kQuotaBytes) return send_error(res, 413, "attachment quota exceeded");

    const std::int64_t now = now_secs();
    api::InitAttachmentUploadResponse reply;
    reply.attachment_id = kelvo_core::ids::new_uuid_v4();
    reply.storage_key = BlobStore::new_key();
    reply.upload_url = blob_url(req, reply.storage_key);
    reply.upload_token = random_secret_token(kBlobTokenBytes);
    reply.upload_expires_at = now + kUploadTtlSecs;

    auto reserved = state.store->with_db([&](sqlite3* db) {
        return in_transaction(db, [&]() -> DbResult<bool> {
            Statement gc(db, "DELETE FROM attachments WHERE state = 'reserved' AND reserved_until <= ?");
            gc.bind(1, now - kReservationGraceSecs);
            if (auto r = exec_statement(db, gc); !r) return std::unexpected(r.error());
            auto usage = usage_of(db, owner->account_id, now);
            if (!usage) return std::unexpected(usage.error());
            if (usage->committed > kQuotaBytes || size > kQuotaBytes - usage->committed) return false;
            Statement st(
                db,
                "INSERT INTO attachments (id, account_id, storage_key, size_bytes, state, created_at, "
                "reserved_until) VALUES (?, ?, ?, ?, ?, ?, ?)");
            st.bind(1, reply.attachment_id)
                .bind(2, owner->account_id)
                .bind(3, reply.storage_key)
                .bind(4, static_cast<std::int64_t>(size))
                .bind(5, kReserved)
                .bind(6, now)
                .bind(7, reply.upload_expires_at);
            if (auto r = exec_statement(db, st); !r) return std::unexpected(r.error());
            if (auto r = insert_token(db, token_hash(reply.upload_token.view()), reply.storage_key,
                                      kUploadPurpose, reply.upload_expires_at);
                !r) {
                return std::unexpected(r.error());
            }
            return true;
        });
    });
    if (!reserved) return storage_failure(res);
    if (!*reserved) return send_error(res, 413, "attachment quota exceeded");
    send_json_text(res, 200, json::to_text(reply));
}

void upload_confirm(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<UploadConfirmRequest>(req, res);
    if (!request) return;
    enum class Outcome { Confirmed, NotFound, Mismatch, NotUploaded };
    auto outcome = state.store->with_db([&](sqlite3* db) -> DbResult<Outcome> {
        Statement find(
            db, "SELECT storage_key, size_bytes, state FROM attachments WHERE id = ? AND account_id = ?");
        find.bind(1, request->attachment_id).bind(2, owner->account_id);
        const int rc = find.step();
        if (rc == SQLITE_DONE) return Outcome::NotFound;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        if (find.column_text(0) != request->storage_key ||
            static_cast<std::uint64_t>(find.column_int(1)) != request->ciphertext_size_bytes) {
            return Outcome::Mismatch;
        }
        const std::string status = find.column_text(2);
        if (status == kReserved) return Outcome::NotUploaded;
        if (status == kConfirmed) return Outcome::Confirmed;
        Statement confirm(db, "UPDATE attachments SET state = ? WHERE id = ? AND state = ?");
        confirm.bind(1, kConfirmed).bind(2, request->attachment_id).bind(3, kUploaded);
        if (auto r = exec_statement(db, confirm); !r) return std::unexpected(r.error());
        return Outcome::Confirmed;
    });
    if (!outcome) return storage_failure(res);
    switch (*outcome) {
        case Outcome::NotFound:
            return send_error(res, 404, "attachment not found");
        case Outcome::Mismatch:
            return send_error(res, 400, "storage_key or ciphertext_size_bytes does not match the upload");
        case Outcome::NotUploaded:
            return send_error(res, 409, "the blob has not been uploaded");
        case Outcome::Confirmed:
            break;
    }
    send_json(res, 200, nlohmann::json::object());
}

void download_init(State& state, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<AttachmentIdRequest>(req, res);
    if (!request) return;
    api::InitAttachmentDownloadResponse reply;
    reply.download_token = random_secret_token(kBlobTokenBytes);
    reply.download_expires_at = now_secs() + kDownloadTtlSecs;
    std::string storage_key;
    auto granted = state.store->with_db([&](sqlite3* db) -> DbResult<bool> {
        Statement find(
            db,
            "SELECT storage_key, size_bytes FROM attachments WHERE id = ? AND account_id = ? AND state = ?");
        find.bind(1, request->attachment_id).bind(2, owner->account_id).bind(3, kConfirmed);
        const int rc = find.step();
        if (rc == SQLITE_DONE) return false;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        storage_key = find.column_text(0);
        reply.ciphertext_size_bytes = static_cast<std::uint64_t>(find.column_int(1));
        if (auto r = insert_token(db, token_hash(reply.download_token.view()), storage_key, kDownloadPurpose,
                                  reply.download_expires_at);
            !r) {
            return std::unexpected(r.error());
        }
        return true;
    });
    if (!granted) return storage_failure(res);
    if (!*granted) return send_error(res, 404, "attachment not found");
    reply.download_url = blob_url(req, storage_key);
    send_json_text(res, 200, json::to_text(reply));
}

void delete_attachment(State& state, BlobStore& blobs, const httplib::Request& req, httplib::Response& res) {
    auto owner = require_bearer(state, req, res);
    if (!owner) return;
    auto request = read_body<AttachmentIdRequest>(req, res);
    if (!request) return;
    auto removed = state.store->with_db([&](sqlite3* db) -> DbResult<std::optional<std::string>> {
        // Its tokens go with it: no transfer of the blob starts afterwards.
        Statement st(db, "DELETE FROM attachments WHERE id = ? AND account_id = ? RETURNING storage_key");
        st.bind(1, request->attachment_id).bind(2, owner->account_id);
        const int rc = st.step();
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        std::string key = st.column_text(0);
        if (st.step() != SQLITE_DONE) return std::unexpected(Store::error_of(db));
        return key;
    });
    if (!removed) return storage_failure(res);
    if (!*removed) return send_error(res, 404, "attachment not found");
    blobs.remove(**removed);
    send_json(res, 200, nlohmann::json::object());
}

// ---- The blob store ----------------------------------------------------------------------

struct BlobGrant {
    std::string attachment_id;
    std::uint64_t size = 0;
};

// The attachment a live token of the purpose grants for this storage key.
DbResult<std::optional<BlobGrant>> find_grant(State& state, std::string_view hash,
                                              std::string_view storage_key, std::string_view purpose,
                                              std::string_view attachment_state) {
    const std::int64_t now = now_secs();
    return state.store->with_db([&](sqlite3* db) -> DbResult<std::optional<BlobGrant>> {
        Statement st(db,
                     "SELECT a.id, a.size_bytes FROM blob_tokens t JOIN attachments a ON a.storage_key = "
                     "t.storage_key "
                     "WHERE t.token_hash = ? AND t.storage_key = ? AND t.purpose = ? AND t.expires_at > ? "
                     "AND a.state = ?");
        st.bind(1, hash).bind(2, storage_key).bind(3, purpose).bind(4, now).bind(5, attachment_state);
        const int rc = st.step();
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
        return BlobGrant{st.column_text(0), static_cast<std::uint64_t>(st.column_int(1))};
    });
}

void put_blob(State& state, BlobStore& blobs, const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader& reader) {
    // Refusals before any byte is stored.
    auto refuse_unread = [&](int status, std::string_view message) {
        std::uint64_t dropped = 0;
        reader([&](const char*, std::size_t size) {
            dropped += size;
            return dropped <= kDrainBytes;
        });
        refuse_blob(res, status, message);
    };
    const std::string storage_key = req.matches[1].str();
    if (!BlobStore::valid_key(storage_key)) return refuse_unread(404, "blob not found");
    const auto token = blob_token(req);
    if (!token) return refuse_unread(401, "invalid blob token");
    const std::string hash = token_hash(*token);
    auto grant = find_grant(state, hash, storage_key, kUploadPurpose, kReserved);
    if (!grant) return refuse_unread(500, kStorageFailure);
    if (!*grant) return refuse_unread(401, "invalid blob token");
    const std::uint64_t expected = (*grant)->size;
    if (req.has_header("Content-Length")) {
        const std::string declared = req.get_header_value("Content-Length");
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
        if (ec == std::errc::result_out_of_range || (ec == std::errc() && length > expected)) {
            return refuse_unread(413, "blob larger than the reserved size");
        }
    }

    auto upload = blobs.begin_upload(storage_key);
    if (!upload) return refuse_unread(500, kStorageFailure);
    bool too_large = false;
    bool write_failed = false;
    std::uint64_t dropped = 0;
    const bool received = reader([&](const char* data, std::size_t size) {
        if (!too_large && !write_failed) {
            if (size > expected - upload->size()) {
                too_large = true;
            } else if (!upload->write(data, size)) {
                write_failed = true;
            } else {
                return true;
            }
        }
        dropped += size;
        return dropped <= kDrainBytes;
    });
    if (too_large) return refuse_blob(res, 413, "blob larger than the reserved size");
    if (write_failed) return refuse_blob(res, 500, kStorageFailure);
    if (!received) return refuse_blob(res, 400, "blob upload incomplete");
    if (upload->size() != expected)
        return refuse_blob(res, 400, "blob size does not match the reserved size");

    // The blob takes its place only while the reservation still stands (it may
    // have been deleted meanwhile), and the token is used up with it.
    enum class Outcome { Stored, Gone };
    auto outcome = state.store->with_db([&](sqlite3* db) {
        return in_transaction(db, [&]() -> DbResult<Outcome> {
            Statement still(db,
                            "SELECT 1 FROM blob_tokens t JOIN attachments a ON a.storage_key = t.storage_key "
                            "WHERE t.token_hash = ? AND a.id = ? AND a.state = ?");
            still.bind(1, hash).bind(2, (*grant)->attachment_id).bind(3, kReserved);
            const int rc = still.step();
            if (rc == SQLITE_DONE) return Outcome::Gone;
            if (rc != SQLITE_ROW) return std::unexpected(Store::error_of(db));
            Statement mark(db, "UPDATE attachments SET state = ? WHERE id = ?");
            mark.bind(1, kUploaded).bind(2, (*grant)->attachment_id);
            if (auto r = exec_statement(db, mark); !r) return std::unexpected(r.error());
            Statement used(db, "DELETE FROM blob_tokens WHERE token_hash = ?");
            used.bind(1, hash);
            if (auto r = exec_statement(db, used); !r) return std::unexpected(r.error());
            // Last, so that a failure rolls the rows back with nothing stored.
            if (auto r = upload->commit(); !r)
                return std::unexpected(DbError{DbError::Kind::Other, r.error()});
            return Outcome::Stored;
        });
    });
    if (!outcome) return refuse_blob(res, 500, kStorageFailure);
    if (*outcome == Outcome::Gone) return refuse_blob(res, 409, "the upload is no longer expected");
    send_json(res, 200, nlohmann::json::object());
}

void get_blob(State& state, BlobStore& blobs, const httplib::Request& req, httplib::Response& res) {
    const std::string storage_key = req.matches[1].str();
    if (!BlobStore::valid_key(storage_key)) return refuse_blob(res, 404, "blob not found");
    const auto token = blob_token(req);
    if (!token) return refuse_blob(res, 401, "invalid blob token");
    auto grant = find_grant(state, token_hash(*token), storage_key, kDownloadPurpose, kConfirmed);
    if (!grant) return refuse_blob(res, 500, kStorageFailure);
    if (!*grant) return refuse_blob(res, 401, "invalid blob token");
    auto opened = blobs.open_blob(storage_key);
    if (!opened) return refuse_blob(res, 404, "blob not found");

    struct Source {
        int fd;
        std::vector<char> buffer = std::vector<char>(kReadChunk);
        ~Source() { ::close(fd); }
    };
    auto source = std::make_shared<Source>(opened->first);
    res.status = 200;
    res.set_content_provider(
        static_cast<std::size_t>(opened->second), "application/octet-stream",
        [source](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            const std::size_t want = std::min(length, source->buffer.size());
            const ssize_t n = ::pread(source->fd, source->buffer.data(), want, static_cast<off_t>(offset));
            if (n <= 0) return false;
            return sink.write(source->buffer.data(), static_cast<std::size_t>(n));
        },
        [source](bool) {});
}

void expire_blob_tokens(State& state, const httplib::Request&, httplib::Response& res) {
    auto expired = state.store->with_db([](sqlite3* db) {
        Statement st(db, "UPDATE blob_tokens SET expires_at = 0");
        return exec_statement(db, st);
    });
    if (!expired) return storage_failure(res);
    send_json(res, 200, nlohmann::json::object());
}

}  // namespace

std::expected<void, std::string> register_attachment_routes(State& state) {
    auto opened = BlobStore::open(state.config.db_path);
    if (!opened) return std::unexpected(opened.error());
    // The routes own the store: it lives (and a temporary one stays) as long as the server.
    std::shared_ptr<BlobStore> blobs = std::move(*opened);

    add_route(state, Verb::Get, "/api/attachments/quota", &quota);
    add_route(state, Verb::Post, "/api/attachments/upload/init", &upload_init);
    add_route(state, Verb::Post, "/api/attachments/upload/confirm", &upload_confirm);
    add_route(state, Verb::Post, "/api/attachments/download/init", &download_init);
    State* s = &state;
    state.server.Post("/api/attachments/delete",
                      [s, blobs](const httplib::Request& req, httplib::Response& res) {
                          delete_attachment(*s, *blobs, req, res);
                          if (s->config.test_hooks) apply_faults_after(*s, req, res);
                      });
    state.server.Put(R"(/blobs/(.+))", [s, blobs](const httplib::Request& req, httplib::Response& res,
                                                  const httplib::ContentReader& reader) {
        put_blob(*s, *blobs, req, res, reader);
    });
    state.server.Get(R"(/blobs/(.+))", [s, blobs](const httplib::Request& req, httplib::Response& res) {
        get_blob(*s, *blobs, req, res);
    });
    if (state.config.test_hooks)
        add_route(state, Verb::Post, "/api/test/expire-blob-tokens", &expire_blob_tokens);
    return {};
}

}  // namespace kelvo_cloud
