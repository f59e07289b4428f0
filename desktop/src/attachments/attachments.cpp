/*
 * Uploads, downloads, lists and deletes vault attachments, with temporary files holding only
 * ciphertext. An upload encrypts to a temporary file, sends and confirms the blob, then commits a
 * record with its key to the vault; a download fetches the ciphertext and decrypts it beside the
 * destination before replacing it. A delete removes the remote blob before marking the record
 * deleted. Each command holds the session lock while it works, including network transfers, which
 * carry a cancel check obtained before locking. Uploads and deletes schedule a push only after
 * success and after releasing that lock.
 */
#include "kelvo_desktop/attachments/attachments.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "kelvo_core/attachments.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/commit.hpp"
#include "kelvo_desktop/session/sync.hpp"

namespace kelvo_desktop::attachments {

namespace api = kelvo_core::api;
namespace blob = kelvo_core::attachments;
namespace models = kelvo_core::models;
namespace state = vault_session::state;
namespace fs = std::filesystem;
using files::Fd;
using Unexpected = std::unexpected<std::string>;

namespace {

#ifdef KELVO_TEST_BUILD
std::mutex g_limits_mutex;
// Empty means the default options apply.
std::optional<api::BlobTransferOptions> g_limits;
#endif

api::BlobTransferOptions transfer_options(const api::CancelCheck& cancelled) {
    api::BlobTransferOptions options;
#ifdef KELVO_TEST_BUILD
    {
        std::lock_guard lock(g_limits_mutex);
        if (g_limits) options = *g_limits;
    }
#endif
    // Set after the test limits, which replace the whole struct and would otherwise drop the
    // caller's check.
    options.cancelled = cancelled;
    return options;
}

std::string errno_text(int err) {
    return files::os_error(err);
}

// A file read from where its descriptor stands; a lock asked for meanwhile ends the read.
class FdReader final : public blob::ByteReader {
   public:
    // Borrows both arguments, so the descriptor and the check must outlive the reader. A null
    // check means the reader itself never cancels.
    FdReader(int fd, const api::CancelCheck* cancelled) : fd_(fd), cancelled_(cancelled) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        // Tested before each read, so a cancel takes effect between chunks. An empty check is
        // skipped, since it cannot be called.
        if (cancelled_ != nullptr && *cancelled_ && (*cancelled_)())
            return Unexpected(std::string(api::kRequestCancelled));
        // A signal that interrupts the read only repeats it. A result of 0 is the end of the file,
        // and short reads are passed on as they are.
        for (;;) {
            const ssize_t n = ::read(fd_, out.data(), out.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return Unexpected(errno_text(errno));
        }
    }

   private:
    int fd_;
    const api::CancelCheck* cancelled_;
};

// Borrows the descriptor; whoever opened it also closes it and checks the result of closing.
class FdWriter final : public blob::ByteWriter {
   public:
    explicit FdWriter(int fd) : fd_(fd) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        if (!files::write_all(fd_, bytes)) return Unexpected(errno_text(errno));
        return {};
    }

   private:
    int fd_;
};

// A new file of our own: exclusive, owner-only, never through a link.
Fd create_new_file(const fs::path& path) {
    // On failure the callers take the reason from errno, so nothing that may change it should come
    // between.
    return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// The error_code overload does not throw for file system errors, which matters because
// RemoveOnExit calls this from a destructor. A missing file is no error.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// Removes the file when the scope ends, whatever happened.
struct RemoveOnExit {
    // Clearing the path disarms the guard; encrypt_plaintext_file_to_temp does so when it hands
    // its file to the caller.
    fs::path path;
    ~RemoveOnExit() {
        if (!path.empty()) remove_quietly(path);
    }
};

// The session lock; a poisoned one is released and named.
std::expected<state::SessionGuard, std::string> lock_session(const CommandContext& ctx) {
    // The lock lasts as long as the returned guard, so callers keep it in a local for the whole of
    // their work.
    auto locked = ctx.session->lock();
    if (!locked) return Unexpected(state::poisoned_session_error(std::move(locked.error())));
    return std::move(*locked);
}

// The pointer leads into the vault's own vector and is good only until that vector or the vault
// changes. Deleted records count as absent.
const models::AttachmentRef* find_live_attachment(const models::Vault& vault, std::string_view id) {
    auto it = std::ranges::find_if(
        vault.attachment_refs, [&](const models::AttachmentRef& r) { return !r.deleted_at && r.id == id; });
    return it == vault.attachment_refs.end() ? nullptr : &*it;
}

// The pointer has the same short life as that of find_live_attachment. An entry marked deleted is
// not found, so nothing can be attached to it.
const models::VaultEntry* find_live_entry(const models::Vault& vault, std::string_view id) {
    auto it = std::ranges::find_if(vault.entries,
                                   [&](const models::VaultEntry& e) { return !e.deleted_at && e.id == id; });
    return it == vault.entries.end() ? nullptr : &*it;
}

// Removes an uploaded blob that no record will refer to, on a thread of its own: the command
// (and a lock waiting behind it) does not wait for the service.
struct OrphanBlob {
    // Owns copies of the address and token, because the request runs after the session lock is
    // released and the session may have changed.
    std::string server_url;
    kelvo_core::secret::SecretString token;
    std::string attachment_id;
};
// The thread is detached, so its lambda takes everything by move and refers to nothing in the
// caller's frame. The outcome of the delete is not reported.
void discard_remote_blob(OrphanBlob orphan) {
    std::thread([server_url = std::move(orphan.server_url), token = std::move(orphan.token),
                 attachment_id = std::move(orphan.attachment_id)] {
        auto client = api::ApiClient::new_(server_url);
        client.set_token(token.view());
        (void)client.delete_attachment_object(attachment_id);
    }).detach();
}

}  // namespace

#ifdef KELVO_TEST_BUILD
void set_blob_transfer_limits_for_testing(std::optional<api::BlobTransferOptions> limits) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = std::move(limits);
}
#endif

// ---- Helpers -------------------------------------------------------------------------------------

std::expected<api::ApiClient, std::string> api_from_session(const state::SessionState& session) {
    // Reads the session without locking, so the caller must hold the guard. A missing sign-in is
    // named before a missing server.
    if (!session.access_token) return Unexpected(std::string(kErrNotSignedIn));
    if (!session.server_url) return Unexpected(std::string(kErrNoServer));
    auto client = api::ApiClient::new_(*session.server_url);
    client.set_token(*session.access_token);
    return client;
}

// Judges by the name alone and never opens the file: "Photo.JPG" gives image/jpeg, and an unlisted
// ending gives the generic type.
std::string mime_guess_from_name(std::string_view name) {
    const std::string lower = kelvo_core::text::ascii_lowercase(name);
    // The shortest ending tested has four characters, so names of up to three cannot match.
    if (lower.size() <= 3) return "application/octet-stream";
    if (lower.ends_with(".pdf")) return "application/pdf";
    if (lower.ends_with(".png")) return "image/png";
    if (lower.ends_with(".jpg") || lower.ends_with(".jpeg")) return "image/jpeg";
    if (lower.ends_with(".txt")) return "text/plain";
    return "application/octet-stream";
}

// Builds a name and creates nothing: purpose "upload" at 1500 ns gives
// "kelvo-attachment-upload-1500". Two calls could get the same name, which the exclusive create in
// create_new_file turns into an error instead of a shared file.
std::expected<fs::path, std::string> temp_attachment_path(std::string_view purpose) {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0)
        return Unexpected(std::string(kErrTempPath) + "the clock is before the Unix epoch");
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return Unexpected(std::string(kErrTempPath) + ec.message());
    std::string name = "kelvo-attachment-";
    name += purpose;
    name += '-';
    name += std::to_string(nanos);
    return dir / name;
}

// On success the caller owns the temporary file and must remove it; on failure after its creation,
// it is removed here.
std::expected<EncryptedTemp, std::string> encrypt_plaintext_file_to_temp(const fs::path& source,
                                                                         std::span<const std::uint8_t> key,
                                                                         std::uint64_t plaintext_len,
                                                                         const api::CancelCheck& cancelled) {
    auto path = temp_attachment_path("upload");
    if (!path) return Unexpected(std::move(path.error()));
    Fd out = create_new_file(*path);
    if (!out.ok()) return Unexpected(std::string(kErrCreateUploadTemp) + errno_text(errno));
    // Armed only once the create has succeeded, so a name clash does not delete the file that was
    // already there.
    RemoveOnExit cleanup{*path};
    // Non-blocking open: a FIFO put in the file's place cannot hold the command.
    Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!in.ok()) return Unexpected(std::string(kErrReadFile) + errno_text(errno));
    struct stat st{};
    // Checks the opened descriptor, not the path, so the answer holds for the file actually read
    // even if the path was swapped after the caller looked.
    if (::fstat(in.get(), &st) != 0) return Unexpected(std::string(kErrReadFile) + errno_text(errno));
    // fstat succeeded, so errno says nothing useful and EINVAL supplies the text. Once the file is
    // known to be regular, the non-blocking flag is cleared for the reads.
    if (!S_ISREG(st.st_mode)) return Unexpected(std::string(kErrReadFile) + errno_text(EINVAL));
    (void)::fcntl(in.get(), F_SETFL, 0);
    FdReader reader(in.get(), &cancelled);
    FdWriter writer(out.get());
    auto nonce = blob::encrypt_attachment_reader_v2(reader, plaintext_len, key, kUploadChunkSize, writer);
    if (!nonce) return Unexpected(std::move(nonce.error()));
    // FdWriter does not buffer, so the size is final here. It is the ciphertext's size, the one
    // later announced to the service.
    if (::fstat(out.get(), &st) != 0) return Unexpected(std::string(kErrMeasureBlob) + errno_text(errno));
    // Closing can report a write error that earlier writes did not, so its result is checked
    // before the file counts as complete.
    if (const int err = out.close(); err != 0)
        return Unexpected(std::string(kErrMeasureBlob) + errno_text(err));
    EncryptedTemp done{*path, static_cast<std::uint64_t>(st.st_size), std::move(*nonce)};
    // Disarmed last, after every step that can fail; done holds its own copy of the path.
    cleanup.path.clear();
    return done;
}

namespace {

// The downloaded blob's file, made when the first byte of a successful reply arrives.
class LazyFileWriter final : public blob::ByteWriter {
   public:
    // Opens nothing yet, so a reply that fails before any body leaves no file behind.
    explicit LazyFileWriter(fs::path path) : path_(std::move(path)) {}
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        if (auto ok = ensure(); !ok) return ok;
        if (!files::write_all(fd_.get(), bytes)) return Unexpected(errno_text(errno));
        return {};
    }
    // May be called repeatedly: once the file is open, it does nothing. A failed create is
    // remembered, so the caller can tell it from a failed write.
    std::expected<void, std::string> ensure() {
        if (fd_.ok()) return {};
        fd_ = create_new_file(path_);
        if (!fd_.ok()) {
            create_failed_ = true;
            return Unexpected(errno_text(errno));
        }
        return {};
    }
    // Together with create_failed, this lets the download name the stage that failed: the request,
    // the creation of the file or the copying.
    bool created() const noexcept { return fd_.ok(); }
    bool create_failed() const noexcept { return create_failed_; }
    int close() noexcept { return fd_.close(); }

   private:
    fs::path path_;
    Fd fd_;
    bool create_failed_ = false;
};

}  // namespace

// Leaves a partly written target in place on failure; download_entry_attachment removes it through
// its own guard.
std::expected<void, std::string> download_ciphertext_to_file(const std::string& url, std::string_view token,
                                                             const fs::path& target,
                                                             const api::CancelCheck& cancelled) {
    LazyFileWriter file(target);
    auto reply = api::get_blob(url, token, file, transfer_options(cancelled));
    if (!reply) {
        // Once the body had begun, the failure is one of copying it.
        if (file.created()) return Unexpected(std::string(kErrWriteCipherTemp) + reply.error());
        return Unexpected(std::string(kErrGet) + reply.error());
    }
    // Checked before the status, so a local disk failure is reported as such and not as a reply
    // from the service.
    if (reply->sink_error) {
        if (file.create_failed()) return Unexpected(std::string(kErrCreateCipherTemp) + *reply->sink_error);
        return Unexpected(std::string(kErrWriteCipherTemp) + *reply->sink_error);
    }
    // Errors get the status text, other codes outside 2xx just the number: 404 takes this branch,
    // 304 the next, and 206 passes both.
    if (reply->status >= 400) return Unexpected(std::string(kErrGet) + api::status_text(reply->status));
    if (reply->status < 200 || reply->status > 299) {
        return Unexpected(std::string(kErrGetStatus) + std::to_string(reply->status));
    }
    // An empty body never calls write_all, so the file is made here; the decryption step needs one
    // to open.
    if (auto made = file.ensure(); !made) return Unexpected(std::string(kErrCreateCipherTemp) + made.error());
    if (const int err = file.close(); err != 0)
        return Unexpected(std::string(kErrWriteCipherTemp) + errno_text(err));
    return {};
}

// The blob's first bytes choose the format, not the vault record. Only version 1 uses nonce_text;
// the version 2 reader is given just the key.
std::expected<void, std::string> decrypt_ciphertext_file_to_destination(const fs::path& blob_path,
                                                                        const fs::path& destination,
                                                                        std::string_view nonce_text,
                                                                        std::string_view key_text,
                                                                        const api::CancelCheck& cancelled) {
    Fd in(::open(blob_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.ok()) return Unexpected(std::string(kErrOpenBlob) + errno_text(errno));
    // A blob shorter than four bytes is no error here: the format check gets only the bytes that
    // were read, possibly none.
    std::array<std::uint8_t, 4> head{};
    ssize_t got = -1;
    do {
        got = ::read(in.get(), head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return Unexpected(std::string(kErrReadHeader) + errno_text(errno));
    const auto format = blob::attachment_cipher_format(std::span(head).first(static_cast<std::size_t>(got)));
    // The bytes just examined belong to the blob, so without the rewind both decoders would start
    // at offset 4.
    if (::lseek(in.get(), 0, SEEK_SET) != 0) return Unexpected(std::string(kErrRewind) + errno_text(errno));

    // Only a regular file (or nothing) is replaced: never a directory, a link or a device.
    struct stat st{};
    // lstat looks at a link itself, not at its target. A failing lstat is let through, which
    // covers a destination that does not exist yet.
    if (::lstat(destination.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return Unexpected(std::string(kErrReplaceDestination) + "o destino nao e um arquivo comum");
    }

    std::optional<std::string> failure;  // the decryption's own message
    // Writes the plaintext to the descriptor it is given. A nonzero return only signals failure,
    // so the precise message travels through the captured failure.
    const files::Fill fill = [&](int fd) -> int {
        FdWriter writer(fd);
        if (format == blob::AttachmentCipherFormat::V2) {
            // Chunks are read under the cancel check, and whatever was written before an error
            // sits in the staged file, not in the destination.
            FdReader reader(in.get(), &cancelled);
            auto done = blob::decrypt_attachment_reader_v2(reader, key_text, writer);
            if (!done) failure = std::move(done.error());
        } else {
            // Version 1 is read whole, within its bound: one byte more tells an oversized blob.
            kelvo_core::secret::SecretBytes bytes(blob::kMaxV1BlobBytes + 1);
            FdReader reader(in.get(), &cancelled);
            std::size_t n = 0;
            // A read may return less than asked, so it repeats until the end of the file or a full
            // buffer. Memory use stays at kMaxV1BlobBytes + 1, however large the blob is.
            while (n < bytes.size()) {
                auto r = reader.read_some(bytes.span().subspan(n));
                if (!r) {
                    failure = std::string(kErrReadBlob) + r.error();
                    return EIO;
                }
                if (*r == 0) break;
                n += *r;
            }
            // Cuts off the unused tail, so the decryption sees only bytes that came from the file.
            bytes.resize(n);
            auto plain = blob::decrypt_attachment_bytes(bytes.span(), nonce_text, key_text);
            // Version 1 plaintext is written only after the whole blob has been decrypted, so a
            // failure here writes nothing.
            if (!plain) {
                failure = std::move(plain.error());
            } else if (!files::write_all(fd, plain->span())) {
                failure = std::string(kErrWritePlain) + errno_text(errno);
            }
        }
        return failure ? EIO : 0;
    };
    // Staged beside the destination (owner-only, exclusive, random name), flushed, renamed over
    // it; on failure the staged file is removed and the destination is untouched.
    auto replaced = files::replace_file_with(destination, fill, 0600);
    // Tested before replaced, whose error would then show only the general EIO.
    if (failure) return Unexpected(std::move(*failure));
    if (!replaced) {
        // Names the stage for the user: making the staged file, renaming it into place or, for the
        // remaining steps, writing it.
        switch (replaced.error().step) {
            case files::Step::directory:
            case files::Step::create:
                return Unexpected(std::string(kErrCreatePlainTemp) + replaced.error().text());
            case files::Step::rename:
                return Unexpected(std::string(kErrPublish) + replaced.error().text());
            default:
                return Unexpected(std::string(kErrWritePlain) + replaced.error().text());
        }
    }
    return {};
}

// ---- Commands ----------------------------------------------------------------------------------------

std::expected<api::AttachmentQuotaResponse, std::string> get_attachment_quota(const CommandContext& ctx) {
    // The session stays locked during the request, and the cancel check is what can end it early.
    auto cancelled = vault_session::sync::network_work_token(ctx.session);
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    auto client = api_from_session(**guard);
    if (!client) return Unexpected(std::move(client.error()));
    client->set_cancel_check(cancelled);
    return client->get_attachment_quota();
}

// Returns copies, which stay usable after the lock is gone. An unknown entry id gives an empty
// list, not an error.
std::expected<std::vector<models::AttachmentRef>, std::string> list_entry_attachments(
    const CommandContext& ctx, std::string_view entry_id) {
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    const state::SessionState& s = **guard;
    if (!s.vault) return Unexpected(std::string(kErrVaultLocked));
    std::vector<models::AttachmentRef> out;
    for (const auto& r : s.vault->attachment_refs) {
        if (!r.deleted_at && r.entry_id == entry_id) out.push_back(r);
    }
    return out;
}

// Runs in the order check, encrypt, send, confirm, commit. The record comes last, so the vault
// never refers to a blob the service has not confirmed.
std::expected<models::AttachmentRef, std::string> upload_entry_attachment(const CommandContext& ctx,
                                                                          std::string_view entry_id,
                                                                          std::string_view file_path) {
    auto cancelled = vault_session::sync::network_work_token(ctx.session);
    // A blob the service holds for an attachment no record will use, discarded after the lock.
    std::optional<OrphanBlob> orphan;
    // The lambda's scope ends the session lock on every path, before the orphan is discarded or a
    // push is scheduled.
    auto result = [&]() -> std::expected<models::AttachmentRef, std::string> {
        auto guard = lock_session(ctx);
        if (!guard) return Unexpected(std::move(guard.error()));
        state::SessionState& s = **guard;
        const fs::path source{std::string(file_path)};
        std::error_code ec;
        // Follows links, so a link to a regular file is accepted and the attachment takes the
        // link's name. With ec, an unreadable path gives false instead of an exception.
        if (!fs::is_regular_file(source, ec)) return Unexpected(std::string(kErrNoSuchFile));
        const std::string display_name = source.filename().string();
        if (display_name.empty() || !kelvo_core::text::is_valid_utf8(display_name)) {
            return Unexpected(std::string(kErrBadFileName));
        }
        // The entry is checked before anything is sent: a vault that cannot take the record gets
        // no blob.
        if (!s.vault) return Unexpected(std::string(kErrVaultLocked));
        // An early check that saves the encryption and the transfer; the commit looks the entry up
        // again.
        if (find_live_entry(*s.vault, entry_id) == nullptr) return Unexpected(std::string(kErrEntryNotFound));
        auto client = api_from_session(s);
        if (!client) return Unexpected(std::move(client.error()));
        client->set_cancel_check(cancelled);

        // Each upload gets its own key, which is kept in the vault record; the blob sent to the
        // service is ciphertext.
        const kelvo_core::secret::SecretBytes key = blob::generate_attachment_key();
        const std::uint64_t size = fs::file_size(source, ec);
        if (ec) return Unexpected(std::string(kErrReadFile) + ec.message());
        // Empty files are refused before a temporary file or a remote blob exists.
        if (size == 0) return Unexpected(std::string(kErrEmptyFile));
        auto sealed = encrypt_plaintext_file_to_temp(source, key.span(), size, cancelled);
        if (!sealed) return Unexpected(std::move(sealed.error()));
        RemoveOnExit cleanup{sealed->path};

        // Announces the ciphertext's size, not that of the source file. The same sealed->size goes
        // to the transfer, the confirmation and the record, so they agree.
        auto init = client->init_attachment_upload(sealed->size);
        if (!init) return Unexpected(std::move(init.error()));
        // Set as soon as the service has issued an id, so any later failure up to the commit
        // discards the blob. Both optionals hold values, because api_from_session succeeded under
        // this same lock.
        orphan =
            OrphanBlob{*s.server_url, kelvo_core::secret::SecretString(*s.access_token), init->attachment_id};
        Fd in(::open(sealed->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!in.ok()) return Unexpected(std::string(kErrOpenBlob) + errno_text(errno));
        // No check is needed in the reader, because transfer_options hands the same one to
        // put_blob.
        FdReader body(in.get(), nullptr);
        auto status = api::put_blob(init->upload_url, init->upload_token.view(), body, sealed->size,
                                    transfer_options(cancelled));
        if (!status) return Unexpected(std::string(kErrPut) + status.error());
        // Sorted as for downloads: 403 is reported with its status text, 302 only by its number.
        if (*status >= 400) return Unexpected(std::string(kErrPut) + api::status_text(*status));
        if (*status < 200 || *status > 299)
            return Unexpected(std::string(kErrPutStatus) + std::to_string(*status));
        if (auto ok = client->confirm_attachment_upload(init->attachment_id, init->storage_key, sealed->size);
            !ok) {
            return Unexpected(std::move(ok.error()));
        }
        // The ciphertext is no longer needed, so it goes before the commit. The cleanup guard
        // later finds nothing to remove.
        in.reset();
        remove_quietly(sealed->path);

        auto committed = vault_session::commit::commit_vault_in_place(
            s, *ctx.secrets,
            [&](models::Vault& copy) -> std::expected<void, std::string> {
                // Looked up in copy, since the earlier result pointed into *s.vault; the record
                // also takes this entry's vault_id.
                const models::VaultEntry* entry = find_live_entry(copy, entry_id);
                if (entry == nullptr) return Unexpected(std::string(kErrEntryNotFound));
                std::string key_text(blob::attachment_key_to_b64(key.span()).view());
                models::AttachmentRef record = models::AttachmentRef::new_(
                    std::string(entry_id), entry->vault_id, display_name, mime_guess_from_name(display_name),
                    sealed->size, init->storage_key, sealed->nonce, key_text);
                // The key's text was needed only to build the record, so this extra copy is
                // overwritten here.
                kelvo_core::secret::wipe(key_text.data(), key_text.size());
                // Takes the service's id in place of the generated one, because downloads and
                // deletes address the blob by the record's id.
                record.id = init->attachment_id;
                // Notes the format in the record; decryption here does not consult it and goes by
                // the blob's first bytes.
                record.extra.emplace("cipher_format", "v2-chunked");
                copy.attachment_refs.push_back(std::move(record));
                return {};
            },
            vault_session::commit::CommitOptions{});
        if (!committed) return Unexpected(std::move(committed.error()));
        // The blob now belongs to a committed record. This has to come before the lookup below,
        // whose failure would otherwise delete that record's blob.
        orphan.reset();
        // The record as committed (stamped), which is what the vault now holds.
        const models::AttachmentRef* stored = find_live_attachment(*s.vault, init->attachment_id);
        if (stored == nullptr) return Unexpected(std::string(kErrAttachmentNotFound));
        return *stored;
    }();
    // An orphan is present only if the failure came between receiving the id and the commit;
    // earlier failures leave nothing to discard.
    if (!result) {
        if (orphan) discard_remote_blob(std::move(*orphan));
        return result;
    }
    vault_session::sync::schedule_debounced_push(ctx);
    return result;
}

std::expected<void, std::string> download_entry_attachment(const CommandContext& ctx,
                                                           std::string_view attachment_id,
                                                           std::string_view destination_path) {
    auto cancelled = vault_session::sync::network_work_token(ctx.session);
    auto guard = lock_session(ctx);
    if (!guard) return Unexpected(std::move(guard.error()));
    const state::SessionState& s = **guard;
    if (!s.vault) return Unexpected(std::string(kErrVaultLocked));
    const models::AttachmentRef* found = find_live_attachment(*s.vault, attachment_id);
    if (found == nullptr) return Unexpected(std::string(kErrAttachmentNotFound));
    // A copy, so the id, nonce and key used below do not depend on a pointer into the vault.
    const models::AttachmentRef record = *found;
    // Without a key the blob could not be decrypted, so the request is refused before any network
    // use.
    if (!record.encryption_key_material) return Unexpected(std::string(kErrNoKeyMaterial));
    auto client = api_from_session(s);
    if (!client) return Unexpected(std::move(client.error()));
    client->set_cancel_check(cancelled);
    auto init = client->init_attachment_download(record.id);
    if (!init) return Unexpected(std::move(init.error()));
    auto temp = temp_attachment_path("download-ciphertext");
    if (!temp) return Unexpected(std::move(temp.error()));
    // Covers each exit below, including a transfer that stops halfway, and removes the ciphertext
    // after a successful decryption too.
    RemoveOnExit cleanup{*temp};
    if (auto got =
            download_ciphertext_to_file(init->download_url, init->download_token.view(), *temp, cancelled);
        !got) {
        return got;
    }
    return decrypt_ciphertext_file_to_destination(*temp, fs::path(std::string(destination_path)),
                                                  record.encryption_nonce, *record.encryption_key_material,
                                                  cancelled);
}

std::expected<void, std::string> delete_entry_attachment(const CommandContext& ctx,
                                                         std::string_view attachment_id) {
    auto cancelled = vault_session::sync::network_work_token(ctx.session);
    {
        // The inner block limits the guard's life, so the push is scheduled with the session
        // unlocked.
        auto guard = lock_session(ctx);
        if (!guard) return Unexpected(std::move(guard.error()));
        state::SessionState& s = **guard;
        // The session and the record first: the blob goes only when its record can be tombstoned.
        if (!s.vault) return Unexpected(std::string(kErrVaultLocked));
        if (find_live_attachment(*s.vault, attachment_id) == nullptr) {
            return Unexpected(std::string(kErrAttachmentNotFound));
        }
        auto client = api_from_session(s);
        if (!client) return Unexpected(std::move(client.error()));
        client->set_cancel_check(cancelled);
        // If the service refuses, the record stays live and the user can try the delete again.
        if (auto gone = client->delete_attachment_object(attachment_id); !gone) return gone;
        auto committed = vault_session::commit::commit_vault_in_place(
            s, *ctx.secrets,
            [&](models::Vault& copy) -> std::expected<void, std::string> {
                // Repeats the search of find_live_attachment because that returns a pointer to
                // const, and this record has to be changed.
                auto it = std::ranges::find_if(copy.attachment_refs, [&](const models::AttachmentRef& r) {
                    return !r.deleted_at && r.id == attachment_id;
                });
                if (it == copy.attachment_refs.end()) return Unexpected(std::string(kErrAttachmentNotFound));
                // The record is marked, not erased: it stays in the vault with its deletion time,
                // and the lookups here pass over it.
                it->mark_deleted_at(kelvo_core::time::now());
                return {};
            },
            vault_session::commit::CommitOptions{});
        if (!committed) return committed;
    }
    // Reached only after the commit succeeded, so a failed delete schedules nothing.
    vault_session::sync::schedule_debounced_push(ctx);
    return {};
}

}  // namespace kelvo_desktop::attachments
