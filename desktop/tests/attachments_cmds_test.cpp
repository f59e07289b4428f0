// The attachment commands against the development cloud service and its blob store: upload, list,
// quota, download and delete through the command surface; the status texts; refusals before any
// request; a failed decryption, a stalled transfer and a lock during a transfer, each leaving the
// destination as it was and no temporary file behind.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "kelvo_core/attachments.hpp"
#include "kelvo_desktop/attachments/attachments.hpp"
#include "kelvo_desktop/commands/dispatch.hpp"
#include "support/sync_cloud.hpp"

namespace {

using namespace desktop_test;
using nlohmann::json;
namespace kd = kelvo_desktop;
namespace att = kelvo_desktop::attachments;
namespace fs = std::filesystem;

// Byte i is the low eight bits of i * 131 + 17, so the content starts 17, 148, 23. Because 131 is
// odd, all 256 byte values turn up, zero included, before the sequence repeats after 256 bytes.
// Text handling that stopped at a zero or altered high bytes would therefore show up when a
// download is compared.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 17);
    return s;
}

// Replaces whatever the path held. The stream closes when it goes out of scope, so the content has
// been handed to the system before a command opens the file. Binary mode and a string_view keep
// zero bytes intact.
void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Fixture for the tests that go through the service. The device, its entry and the files directory
// are new for each test, while the temporary directory is shared by the suite. TearDown looks for
// leftovers after each test, so a test need not check for them itself unless it wants the failure
// tied to one step.
class AttachmentCommands : public SyncCloudTest {
   protected:
    // Static because gtest calls it once, before any fixture object exists. TMPDIR has to point at
    // the new directory before a command asks for a temporary path, or temp_files() would be
    // looking in the wrong place.
    static void SetUpTestSuite() {
        SyncCloudTest::SetUpTestSuite();
        // Every temporary file of the commands lands here, where the tests can look.
        tmp_ = std::make_unique<TempDir>();
        ::setenv("TMPDIR", tmp_->path().c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::unsetenv("TMPDIR");
        // Released only after TMPDIR has been unset, so the variable does not name a directory the
        // suite has given up. Without the reset the static pointer would hold the directory until
        // the process exits.
        tmp_.reset();
        SyncCloudTest::TearDownTestSuite();
    }
    void SetUp() override {
        SyncCloudTest::SetUp();
        register_on(d_);
        entry_ = d_.add_entry("Server", false);
    }
    void TearDown() override {
        // A failed ASSERT leaves the test body early and skips the test's own reset, but TearDown
        // still runs. Without this line a shortened stall limit would carry over into the tests
        // that follow.
        att::set_blob_transfer_limits_for_testing(std::nullopt);
        EXPECT_EQ(temp_files(), std::vector<std::string>{});
        SyncCloudTest::TearDown();
    }

    // Sends the arguments as JSON text through the dispatcher, so the argument reader and the
    // result's serialisation are tested too. The text is a named local because the dispatcher
    // receives only a view of it. Serialising throws on a string that is not UTF-8, so such a name
    // has to be tested by calling the operation directly.
    std::expected<std::string, std::string> invoke(std::string_view name, const json& args = json::object()) {
        const std::string text = args.dump();
        return kd::dispatch::invoke_command(kd::dispatch::AppContext{d_.ctx}, "main", name,
                                            std::string_view(text));
    }
    // For tests that need an attachment but do not examine the upload itself. A failure is
    // recorded without ending the test and gives a null JSON value, which is why callers assert
    // is_object() before reading fields.
    json upload(const fs::path& file) {
        auto r = invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", file.string()}});
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? json::parse(*r) : json();
    }
    // Hands back the raw result so that tests can compare the exact error text. A successful
    // download carries no data and yields the JSON text "null".
    std::expected<std::string, std::string> download(const std::string& id, const fs::path& dest) {
        return invoke("download_entry_attachment_cmd",
                      {{"attachmentId", id}, {"destinationPath", dest.string()}});
    }
    // Asks the service through the quota command. A failure is recorded and reads as 0. Tests
    // compare against a value taken beforehand rather than against a fixed total.
    std::uint64_t used_bytes() {
        auto q = invoke("get_attachment_quota_cmd");
        EXPECT_TRUE(q.has_value()) << q.error();
        return q ? json::parse(*q)["used_bytes"].get<std::uint64_t>() : 0;
    }
    // Files left in the temporary directory or beside the destinations.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        // Both places matter: a command may stage its work in TMPDIR or next to the destination,
        // where it would be left if the final replacement did not happen.
        for (const auto& dir : {tmp_->path(), files_.path()}) {
            for (const auto& e : fs::directory_iterator(dir)) {
                const std::string name = e.path().filename().string();
                // Matches the prefix that temp_attachment_path() gives, and hidden names. The
                // tests' own sources and destinations use neither form, so they are not counted as
                // leftovers.
                if (name.starts_with("kelvo-attachment-") || name.starts_with(".")) out.push_back(name);
            }
        }
        return out;
    }

    // Static so that the suite-level functions, which have no fixture object, can reach it.
    inline static std::unique_ptr<TempDir> tmp_;
    Device d_;
    std::string entry_;
    TempDir files_;
};

TEST_F(AttachmentCommands, UploadListDownloadDelete) {
    // Long enough to be split into three chunks, so the round trip covers chunk boundaries and a
    // shorter last piece as well as a single block.
    const std::string content = pattern(2'500'000);
    const fs::path source = files_.path() / "Report.PDF";
    write_file(source, content);
    const std::uint64_t used_before = used_bytes();

    auto text = invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", source.string()}});
    ASSERT_TRUE(text.has_value()) << text.error();
    // The raw text is checked because parsing loses the order of the fields: nlohmann's default
    // object sorts its keys. The quota text below is checked in the same way.
    EXPECT_TRUE(text->starts_with(R"({"id":")")) << *text;
    const json ref = json::parse(*text);
    EXPECT_EQ(ref["entry_id"], entry_);
    EXPECT_EQ(ref["vault_id"], "personal");
    EXPECT_EQ(ref["display_name"], "Report.PDF");
    EXPECT_EQ(ref["content_type"], "application/pdf");
    EXPECT_EQ(ref["ciphertext_size_bytes"], 2'500'097u);  // 37 + 20 x 3 chunks + the plaintext
    EXPECT_EQ(ref["cipher_format"], "v2-chunked");
    // Padded base64 turns 32 bytes into eleven groups of four characters, which makes 44.
    EXPECT_EQ(ref["encryption_key_material"].get<std::string>().size(), 44u);
    EXPECT_NE(ref["version"]["counter"], 0);  // the record as committed
    // The quota counts the stored ciphertext, so it grows by 97 bytes more than the plaintext's
    // 2,500,000.
    EXPECT_EQ(used_bytes(), used_before + 2'500'097u);
    auto quota = invoke("get_attachment_quota_cmd");
    ASSERT_TRUE(quota.has_value());
    EXPECT_TRUE(quota->starts_with(R"({"used_bytes":)")) << *quota;
    EXPECT_NE(quota->find(R"(,"can_upload":true})"), std::string::npos) << *quota;

    // In the vault file, committed and stamped.
    const auto on_disk = decrypt_file(d_.vault(), *d_.session()->account_key);
    // Read from the encrypted vault file and not from the session, so an upload that changed only
    // memory would fail here. The size is asserted because the next lines index the first element.
    ASSERT_EQ(on_disk.attachment_refs.size(), 1u);
    EXPECT_EQ(on_disk.attachment_refs[0].id, ref["id"].get<std::string>());
    EXPECT_TRUE(on_disk.attachment_refs[0].version.is_stamped());

    auto listed = invoke("list_entry_attachments_cmd", {{"entryId", entry_}});
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(json::parse(*listed), json::array({ref}));
    // Listing an unknown entry gives an empty array, whereas uploading to one is an error.
    EXPECT_EQ(invoke("list_entry_attachments_cmd", {{"entryId", "no-such-entry"}}), std::string("[]"));

    // Downloading onto an existing file replaces it, owner-only.
    const fs::path dest = files_.path() / "out.pdf";
    write_file(dest, "old");
    EXPECT_EQ(download(ref["id"], dest), std::string("null"));
    EXPECT_EQ(read_file(dest), content);
    struct stat st{};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries and leaves just the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(invoke("delete_entry_attachment_cmd", {{"attachmentId", ref["id"]}}), std::string("null"));
    EXPECT_EQ(invoke("list_entry_attachments_cmd", {{"entryId", entry_}}), std::string("[]"));
    {
        // The guard holds the session lock, so it lives in its own block and is gone before the
        // next command needs the session. The deleted attachment is still at index 0 as a marked
        // record without its key, although the list command no longer returns it.
        auto s = d_.session();
        const auto& t = s->vault->attachment_refs.at(0);
        ASSERT_TRUE(t.deleted_at);
        // Committed as a local edit: stamped, dated no earlier than the deletion.
        EXPECT_LE(*t.deleted_at, t.updated_at);
        // Compared with the record read from the vault file before the deletion. Both the time and
        // the version counter have to move forward strictly.
        EXPECT_GT(t.updated_at, on_disk.attachment_refs[0].updated_at);
        EXPECT_GT(t.version.counter, on_disk.attachment_refs[0].version.counter);
        EXPECT_FALSE(t.encryption_key_material);
    }
    EXPECT_EQ(used_bytes(), used_before);
    // A second delete is refused before anything is sent.
    const auto deletes = requests("POST", "/api/attachments/delete");
    EXPECT_EQ(invoke("delete_entry_attachment_cmd", {{"attachmentId", ref["id"]}}),
              std::unexpected(std::string("Anexo nao encontrado")));
    // The marked record is still in the vault, but a download treats it as absent, just as a
    // second delete does.
    EXPECT_EQ(download(ref["id"], dest), std::unexpected(std::string("Anexo nao encontrado")));
    EXPECT_EQ(requests("POST", "/api/attachments/delete"), deletes);
}

TEST_F(AttachmentCommands, RefusalsBeforeAnyRequest) {
    const auto inits = requests("POST", "/api/attachments/upload/init");
    const fs::path empty = files_.path() / "empty.txt";
    write_file(empty, "");
    const fs::path good = files_.path() / "notes.md";
    write_file(good, "x");
    // The byte 0xFF never occurs in valid UTF-8. The escape ends at the dot; a hexadecimal digit
    // in that place would be read as part of it.
    const fs::path bad_name = files_.path() / std::string("bad\xff.txt");
    write_file(bad_name, "x");
    // A name that is not UTF-8 cannot arrive in the page's JSON: the operation itself refuses it.
    EXPECT_EQ(att::upload_entry_attachment(d_.ctx, entry_, bad_name.string()),
              std::unexpected(std::string("Nome de arquivo invalido")));
    struct Case {
        std::string entry;
        fs::path file;
        std::string message;
    };
    // Each case has a single defect, so its message can have only one cause. A directory gives the
    // same text as a missing path, and the unknown entry is paired with a usable file.
    const std::vector<Case> cases = {
        {entry_, files_.path(), "Arquivo selecionado nao existe"},
        {entry_, files_.path() / "missing", "Arquivo selecionado nao existe"},
        {entry_, empty, "Arquivo vazio"},
        {"no-such-entry", good, "Entrada nao encontrada"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            invoke("upload_entry_attachment_cmd", {{"entryId", c.entry}, {"filePath", c.file.string()}}),
            std::unexpected(c.message))
            << c.file;
    }
    EXPECT_EQ(requests("POST", "/api/attachments/upload/init"), inits);
    // Signed out: nothing is encrypted or sent.
    d_.session()->clear_cloud_fields();
    // The vault is still open at this point, so the refusal can only concern the cloud account.
    // Locking first would hide this message behind the one for a locked vault.
    EXPECT_EQ(invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", good.string()}}),
              std::unexpected(std::string("Conta na nuvem nao autenticada")));
    EXPECT_EQ(invoke("get_attachment_quota_cmd"),
              std::unexpected(std::string("Conta na nuvem nao autenticada")));
    // Locked.
    d_.session()->lock_vault_only();
    EXPECT_EQ(invoke("list_entry_attachments_cmd", {{"entryId", entry_}}),
              std::unexpected(std::string("Cofre bloqueado")));
    // The session is now both signed out and locked. Getting the locked text shows that the vault
    // is checked before the account.
    EXPECT_EQ(invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", good.string()}}),
              std::unexpected(std::string("Cofre bloqueado")));
    EXPECT_EQ(requests("POST", "/api/attachments/upload/init"), inits);
    // The argument reader.
    auto missing = invoke("download_entry_attachment_cmd", {{"attachmentId", "a"}});
    // The session is still locked here, yet the error names the absent argument, so arguments are
    // read before the session's state is looked at.
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().find("destinationPath"), std::string::npos) << missing.error();
}

TEST_F(AttachmentCommands, AFailedStepAfterTheReservationLeavesNoBlob) {
    const fs::path source = files_.path() / "photo.JPEG";
    write_file(source, pattern(5000));
    const std::uint64_t used_before = used_bytes();
    const auto deletes = requests("POST", "/api/attachments/delete");
    // Confirmation comes after the reservation and the blob upload, so failing it leaves the most
    // to undo.
    arm({{"path", "/api/attachments/upload/confirm"}, {"status", 500}});
    auto r = invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", source.string()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("Confirm attachment upload failed (500")) << r.error();
    // The record joins the vault only once the upload is confirmed, so a failure here leaves no
    // reference to a blob that is about to be removed.
    EXPECT_TRUE(d_.session()->vault->attachment_refs.empty());
    // The reservation and its uploaded blob are removed on the service.
    EXPECT_TRUE(eventually([&] { return used_bytes() == used_before; }));
    EXPECT_EQ(requests("POST", "/api/attachments/delete"), deletes + 1);
}

TEST_F(AttachmentCommands, DownloadFailuresLeaveTheDestinationAlone) {
    const std::string content = pattern(3000);
    const fs::path source = files_.path() / "a.txt";
    write_file(source, content);
    const json ref = upload(source);
    ASSERT_TRUE(ref.is_object());
    const std::string id = ref["id"];
    // Built from the storage key so that the fault hits the transfer of the blob itself and not
    // the API calls that lead up to it.
    const std::string blob_path = "/blobs/" + ref["storage_key"].get<std::string>();
    const fs::path dest = files_.path() / "kept.txt";
    write_file(dest, "kept");

    struct Case {
        json fault;
        std::string message;
    };
    // A 403 is reported with its reason phrase. 304 and 302 are neither a success nor an HTTP
    // error, so they take the other message, and their bodies must not be mistaken for ciphertext.
    const std::vector<Case> cases = {
        {{{"path", blob_path}, {"status", 403}}, "Falha ao baixar anexo criptografado: 403 Forbidden"},
        {{{"path", blob_path}, {"status", 304}}, "Download do anexo falhou com status 304"},
        {{{"path", blob_path}, {"status", 302}}, "Download do anexo falhou com status 302"},  // not followed
    };
    for (const auto& c : cases) {
        arm(c.fault);
        EXPECT_EQ(download(id, dest), std::unexpected(c.message)) << c.fault.dump();
        EXPECT_EQ(read_file(dest), "kept");
        // Checked inside the loop so that a leftover is tied to the case that caused it; TearDown
        // would notice it only at the end.
        EXPECT_EQ(temp_files(), std::vector<std::string>{});
    }
    // A destination that is not a regular file is refused.
    auto into_dir = download(id, files_.path());
    ASSERT_FALSE(into_dir.has_value());
    EXPECT_TRUE(into_dir.error().starts_with("Falha ao substituir arquivo de destino: ")) << into_dir.error();

    // The wrong key: the blob fails to authenticate and nothing is written.
    {
        // The replacement is a well-formed key, so it decodes normally and the failure has to come
        // from authentication. The block releases the session lock before the download needs it.
        auto s = d_.session();
        auto other = kelvo_core::attachments::generate_attachment_key();
        s->vault->attachment_refs.at(0).encryption_key_material =
            std::string(kelvo_core::attachments::attachment_key_to_b64(other.span()).view());
    }
    // The very first chunk is rejected, so no plaintext is accepted under the wrong key.
    EXPECT_EQ(download(id, dest), std::unexpected(std::string("Attachment chunk 0 failed authentication")));
    EXPECT_EQ(read_file(dest), "kept");
    {
        auto s = d_.session();
        s->vault->attachment_refs.at(0).encryption_key_material.reset();
    }
    EXPECT_EQ(download(id, dest), std::unexpected(std::string("Material de chave do anexo indisponivel")));
}

// A transfer that stops moving is ended; a lock asked for during a transfer takes effect within a
// second, and the command leaves nothing behind.
TEST_F(AttachmentCommands, StalledTransfersAndALockDuringATransfer) {
    const fs::path source = files_.path() / "b.png";
    write_file(source, pattern(4000));
    const json ref = upload(source);
    ASSERT_TRUE(ref.is_object());
    const std::string id = ref["id"];
    const std::string blob_path = "/blobs/" + ref["storage_key"].get<std::string>();
    const fs::path dest = files_.path() / "b.png.out";

    // With a limit of one second and a reply held back for 2.5, the transfer is ended about 1.5
    // seconds before any data could arrive.
    att::set_blob_transfer_limits_for_testing(kelvo_core::api::BlobTransferOptions{.stall_timeout = 1s});
    arm({{"path", blob_path}, {"delay_ms", 2500}});
    EXPECT_EQ(download(id, dest), std::unexpected(std::string("Falha ao baixar anexo criptografado: ") +
                                                  std::string(kelvo_core::api::kBlobTransferStalled)));
    EXPECT_FALSE(fs::exists(dest));
    // Restored before the second transfer; otherwise the one-second limit could end it first and
    // the error would not be the cancellation expected below.
    att::set_blob_transfer_limits_for_testing(std::nullopt);

    // The stalled download has already been counted, so only a rise above this value shows that
    // the new request has reached the service.
    const auto gets = requests("GET", blob_path);
    arm({{"path", blob_path}, {"delay_ms", 2500}});
    // The async policy forces a real thread. A deferred call would not start until get(), long
    // after the lock. If an assertion ends the test early, the future's destructor waits for the
    // thread, so the captured references stay valid.
    auto running = std::async(std::launch::async, [&] { return download(id, dest); });
    ASSERT_TRUE(eventually([&] { return requests("GET", blob_path) > gets; }));
    // What a lock does: stop the network work, then take the session lock.
    const auto asked = std::chrono::steady_clock::now();
    kd::vault_session::sync::cancel_network_work(d_.ctx.session);
    {
        auto s = d_.session();
        // The bound lies well under the 2.5 second delay. A command that kept the session lock
        // until the reply arrived would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
        s->lock_vault_only();
    }
    // Collected after the guard has gone out of scope, since the command may need the session lock
    // to finish and waiting under it could deadlock.
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("Request cancelled"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(AttachmentCommands, ALockDuringAnUploadStopsIt) {
    const fs::path source = files_.path() / "c.txt";
    write_file(source, pattern(70'000));
    const auto inits = requests("POST", "/api/attachments/upload/init");
    // The delay is on the reservation, the first request of an upload, so the cancellation arrives
    // before there is a blob to send.
    arm({{"path", "/api/attachments/upload/init"}, {"delay_ms", 2500}});
    auto running = std::async(std::launch::async, [&] {
        return invoke("upload_entry_attachment_cmd", {{"entryId", entry_}, {"filePath", source.string()}});
    });
    ASSERT_TRUE(eventually([&] { return requests("POST", "/api/attachments/upload/init") > inits; }));
    const auto asked = std::chrono::steady_clock::now();
    kd::vault_session::sync::cancel_network_work(d_.ctx.session);
    {
        auto s = d_.session();
        EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
        // Checked under the lock and before the vault is locked, while its contents can still be
        // read.
        EXPECT_TRUE(s->vault->attachment_refs.empty());
        s->lock_vault_only();
    }
    auto result = running.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("Request cancelled"), std::string::npos) << result.error();
}

TEST(AttachmentHelpers, MimeTypesByName) {
    // Only the text after the last dot counts, in any letter case, so "archive.tar.gz" is looked
    // up as "gz". A leading dot is enough, which is why ".pdf" is recognised and "pdf" is not.
    // Whatever is not in the table, including the near miss "jpe", falls back to the generic type.
    const std::pair<const char*, const char*> cases[] = {
        {"Report.PDF", "application/pdf"},
        {"photo.JPEG", "image/jpeg"},
        {"a.jpg", "image/jpeg"},
        {".pdf", "application/pdf"},
        {"pdf", "application/octet-stream"},
        {"x.png", "image/png"},
        {"t.TXT", "text/plain"},
        {"notes.md", "application/octet-stream"},
        {"a.jpe", "application/octet-stream"},
        {"archive.tar.gz", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases) EXPECT_EQ(att::mime_guess_from_name(name), type) << name;
    auto p = att::temp_attachment_path("upload");
    ASSERT_TRUE(p.has_value());
    // temp_files() searches for the start of this name. If the prefix changed in one place only,
    // the leftover checks would pass without seeing anything.
    EXPECT_TRUE(p->filename().string().starts_with("kelvo-attachment-upload-"));
}

TEST(AttachmentHelpers, BlobUrlsMustBeHttpsOrLoopback) {
    TempDir dir;
    auto r = att::download_ciphertext_to_file("http://example.com/blobs/x", "t", dir.path() / "x");
    ASSERT_FALSE(r.has_value());
    // The text names the scheme, so the refusal is told apart from an ordinary connection failure
    // to that host.
    EXPECT_TRUE(r.error().starts_with("Falha ao baixar anexo criptografado: plain http")) << r.error();
    r = att::download_ciphertext_to_file("file:///etc/passwd", "t", dir.path() / "x");
    ASSERT_FALSE(r.has_value());
    // Covers both calls, as they share the destination: a refused address must not even create the
    // file.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
}

}  // namespace
