// Copies of the local vault file without the cloud: backups, the two exports, the backup import,
// the guarded install of an opened vault, the reuse of the session's container, and the session's
// own sync-pending marker writer facing a named pipe or a link. Real files throughout.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "kelvo_core/storage.hpp"
#include "kelvo_desktop/commands/vault_cmds.hpp"
#include "kelvo_desktop/session/open.hpp"
#include "support/session_fixture.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace vo = kelvo_desktop::vault_session::open;
namespace storage = kelvo_core::storage;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Nothing listens here: an authentication thread started by a local unlock fails at once.
constexpr std::string_view kDeadUrl = "http://127.0.0.1:9";

// Looks at the path itself, not at a link's target, and keeps only the permission bits: a
// directory with st_mode 040700 gives 0700.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The same Base64 ciphertext with one bit of its bytes flipped: it no longer authenticates.
std::string flip_a_bit(const std::string& b64) {
    // Decoding first keeps the result valid Base64, so it passes the decoding step and fails
    // later, at authentication. The middle byte is changed: of 100 bytes, the one at index 50.
    // Input that is empty or not Base64 throws here.
    auto bytes = kelvo_core::crypto::base64_decode(b64).value();
    bytes.at(bytes.size() / 2) ^= 0x01;
    return kelvo_core::crypto::base64_encode(bytes);
}

void make_fifo(const fs::path& p) {
    // Opening a pipe for reading normally blocks until a writer appears, which is why the tests
    // that use one run under within(). The ASSERT leaves this helper only; the calling test goes
    // on with the failure recorded.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
}

// Runs `f` on a thread and fails the test (instead of hanging) when it does not return in time.
template <class F>
auto within(std::chrono::seconds limit, F f) {
    // The explicit launch policy forces a real thread. A deferred task would not start until
    // get(), and wait_for would report it as deferred, which is not ready.
    auto task = std::async(std::launch::async, std::move(f));
    if (task.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still blocked after " << limit.count() << " s";
        // Leaving normally would run the future's destructor, which waits for the same stuck
        // thread. _Exit ends the process without running destructors.
        std::_Exit(1);  // a thread stuck in open(2) cannot be joined
    }
    return task.get();
}

// Each test gets its own directory, session and secrets. A new session starts with both
// generations at 0, which the guarded install test relies on when it passes numbers by hand.
class OpenFiles : public ::testing::Test {
   protected:
    state::SessionGuard guard() { return inspect(*session_); }

    // Must stay ahead of secrets_, which is built from its path.
    TempDir dir_;
    state::SharedSession session_ = state::make_shared_session();
    MemorySecrets secrets_{dir_.path()};
};

// ---- Backups ---------------------------------------------------------------------------------

TEST_F(OpenFiles, BackupIsAnOwnerOnlyCopyBesideTheFileWithTheDocumentedName) {
    const auto vault = make_vault_file(dir_.path() / "vault.db");
    // The mask belongs to the whole process, so it is restored before the first assertion can
    // leave the test. With mask 0 a file created with mode 0666 would really get 0666, so 0600
    // below has to come from the backup code itself.
    const mode_t old_mask = ::umask(0);  // a lax mask must not widen the copy
    auto first = vo::backup_local_vault_file(vault.path);
    auto second = vo::backup_local_vault_file(vault.path);
    ::umask(old_mask);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();

    // The name holds the process id, a time in nanoseconds and a sequence number, for example
    // vault.backup-4242-1700000000000000000-7.kelvo. The two groups capture the time and the
    // sequence number.
    const std::regex name("vault\\.backup-" + std::to_string(::getpid()) + "-([0-9]+)-([0-9]+)\\.kelvo");
    for (const auto& backup : {*first, *second}) {
        EXPECT_EQ(backup.parent_path(), vault.path.parent_path());
        EXPECT_TRUE(std::regex_match(backup.filename().string(), name)) << backup;
        EXPECT_EQ(mode_of(backup), 0600u);
        EXPECT_EQ(read_file(backup), read_file(vault.path));
    }
    EXPECT_NE(*first, *second);
    std::smatch a, b;
    // A match keeps iterators into the string it was made from, so the file names need variables
    // that live as long as a and b.
    const std::string fa = first->filename().string(), fb = second->filename().string();
    ASSERT_TRUE(std::regex_match(fa, a, name));
    ASSERT_TRUE(std::regex_match(fb, b, name));
    // Compared as numbers, because as text "10" would sort before "9".
    EXPECT_LT(std::stoull(a[2]), std::stoull(b[2]));  // one sequence number per name tried
    // Taken after both backups, so it is an upper bound for the time in the name. The lower bound
    // allows 60 seconds, written as 60,000,000,000 nanoseconds, which also catches a value in
    // another unit.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    EXPECT_LE(std::stoll(a[1]), ns);
    EXPECT_GT(std::stoll(a[1]), ns - std::int64_t{60'000'000'000});
}

TEST_F(OpenFiles, ConcurrentBackupsNeverShareAName) {
    const auto vault = make_vault_file(dir_.path() / "data.kv.db");
    std::vector<std::future<std::expected<fs::path, std::string>>> runs;
    for (int i = 0; i < 16; ++i) {
        // The process id is the same for all sixteen and the clock may be too, so the sequence
        // number has to keep the names apart. The tasks borrow vault, which is declared before the
        // futures and therefore outlives them.
        runs.push_back(
            std::async(std::launch::async, [&] { return vo::backup_local_vault_file(vault.path); }));
    }
    // A set drops duplicates, so 16 entries at the end mean 16 different names.
    std::set<fs::path> names;
    for (auto& r : runs) {
        auto made = r.get();
        ASSERT_TRUE(made) << made.error();
        EXPECT_THAT(made->filename().string(),
                    StartsWith("data.kv.backup-"));  // stem: the last extension goes
        names.insert(*made);
    }
    EXPECT_EQ(names.size(), 16u);
}

TEST_F(OpenFiles, BackupOfSomethingThatIsNotARegularFile) {
    const auto fifo = dir_.path() / "pipe.db";
    make_fifo(fifo);
    fs::create_directory(dir_.path() / "dir.db");
    // A missing file, a pipe and a directory give the same text. The time limit matters for the
    // pipe, where a plain open for reading would wait for a writer.
    for (const auto& p : {dir_.path() / "missing.db", fifo, dir_.path() / "dir.db"}) {
        auto r = within(10s, [&] { return vo::backup_local_vault_file(p); });
        ASSERT_FALSE(r) << p;
        EXPECT_EQ(r.error(), vo::kErrNoFileToBackUp);
    }
}

// ---- Export of the encrypted file --------------------------------------------------------------

TEST_F(OpenFiles, ExportRefusesEveryNameOfTheSourceItself) {
    const auto vault = make_vault_file(dir_.path() / "vault.db");
    const std::string before = read_file(vault.path);
    fs::create_directory(dir_.path() / "sub");
    fs::create_symlink(vault.path, dir_.path() / "link.db");
    fs::create_hard_link(vault.path, dir_.path() / "hard.db");
    // The check has to compare the files and not the spelling of their paths. The hard link shows
    // this best: it is no symbolic link and resolves to a different path, yet it is the same file
    // as the source.
    const std::vector<fs::path> same = {vault.path, dir_.path() / "sub" / ".." / "vault.db",
                                        dir_.path() / "link.db", dir_.path() / "hard.db",
                                        dir_.path() / "." / "vault.db"};
    for (const auto& destination : same) {
        auto r = vo::export_local_encrypted_vault(vault.path, destination);
        ASSERT_FALSE(r) << destination;
        EXPECT_EQ(r.error(), std::string(vo::kErrExportPrefix) + std::string(vo::kExportOntoSource));
        // Checked after each refusal, because an export that first truncated its destination would
        // already have emptied the source through the other name.
        EXPECT_EQ(read_file(vault.path), before);
    }
    // The source named through the link, the destination the real file.
    auto r = vo::export_local_encrypted_vault(dir_.path() / "link.db", vault.path);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(vault.path), before);
}

TEST_F(OpenFiles, ExportWritesAnOwnerOnlyCopyAndReplacesALinkInsteadOfFollowingIt) {
    const auto vault = make_vault_file(dir_.path() / "vault.db");
    // Neither "new" nor "dirs" exists. The export creates them, and the directory that holds the
    // copy is closed to other users as well.
    const fs::path out = dir_.path() / "new" / "dirs" / "copy.kelvo";
    ASSERT_TRUE(vo::export_local_encrypted_vault(vault.path, out));
    EXPECT_EQ(read_file(out), read_file(vault.path));
    EXPECT_EQ(mode_of(out), 0600u);
    EXPECT_EQ(mode_of(out.parent_path()), 0700u);

    // An existing destination is overwritten.
    std::ofstream(dir_.path() / "old.kelvo") << "previous content";
    ASSERT_TRUE(vo::export_local_encrypted_vault(vault.path, dir_.path() / "old.kelvo"));
    EXPECT_EQ(read_file(dir_.path() / "old.kelvo"), read_file(vault.path));

    // A link at the destination is replaced; the file it pointed at is untouched.
    std::ofstream(dir_.path() / "victim") << "not yours";
    fs::create_symlink(dir_.path() / "victim", dir_.path() / "trap.kelvo");
    // Opening the destination for writing would follow the link and overwrite the victim. The
    // checks below show that the link itself gave way to a regular file holding the copy.
    ASSERT_TRUE(vo::export_local_encrypted_vault(vault.path, dir_.path() / "trap.kelvo"));
    EXPECT_EQ(read_file(dir_.path() / "victim"), "not yours");
    EXPECT_FALSE(fs::is_symlink(dir_.path() / "trap.kelvo"));
    EXPECT_EQ(read_file(dir_.path() / "trap.kelvo"), read_file(vault.path));
    // No temporary file stays behind.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_THAT(e.path().string(), ::testing::Not(HasSubstr(".tmp")));
}

TEST_F(OpenFiles, ExportOfAMissingOrSpecialSourceAndTheDefaultPath) {
    const auto fifo = dir_.path() / "pipe.db";
    make_fifo(fifo);
    // The third source is the test directory itself. All three are refused with one text, and the
    // time limit guards the pipe.
    for (const auto& source : {dir_.path() / "missing.db", fifo, dir_.path()}) {
        auto r = within(10s, [&] { return vo::export_local_encrypted_vault(source, dir_.path() / "out"); });
        ASSERT_FALSE(r) << source;
        EXPECT_EQ(r.error(), vo::kErrNoFileToExport);
    }
    // Without a source: the default vault path.
    ::setenv("KELVOVAULT_TEST_DATA_DIR", dir_.path().c_str(), 1);
    // The default path is vault.db in the directory the variable names, so this is the file the
    // command should pick up when sourcePath is null.
    make_vault_file(dir_.path() / "vault.db");
    const auto cmd = vo::export_local_encrypted_vault_cmd(
        {}, nlohmann::json{{"sourcePath", nullptr}, {"destinationPath", (dir_.path() / "d.kelvo").string()}});
    ::unsetenv("KELVOVAULT_TEST_DATA_DIR");
    // The variable is already unset here, so a failing assertion cannot leave it behind for later
    // tests.
    ASSERT_TRUE(cmd) << cmd.error();
    EXPECT_EQ(*cmd, nullptr);
    EXPECT_EQ(read_file(dir_.path() / "d.kelvo"), read_file(dir_.path() / "vault.db"));
}

// ---- Export of the session's container ----------------------------------------------------------

TEST_F(OpenFiles, ExportBackupWritesTheSessionContainerOnlyToANewFile) {
    kelvo_desktop::CommandContext ctx{session_, nullptr, secrets_.device};
    const auto dest = (dir_.path() / "backup.kelvo").string();
    // Refused because the session holds no container. The same destination is used again below and
    // must be a new file, so the later success also shows that this attempt created nothing.
    auto locked = vo::export_backup_cmd(ctx, {{"path", dest}});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), vo::kErrVaultIsLocked);

    const auto vault = make_vault_file(dir_.path() / "vault.db");
    install_unlocked(*guard(), vault);
    auto done = vo::export_backup_cmd(ctx, {{"path", dest}});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, nullptr);
    EXPECT_EQ(mode_of(dest), 0600u);
    // The file is written from the container in the session, not copied from vault.db, so the
    // comparison is between parsed containers.
    EXPECT_EQ(storage::load_local_vault(dest).value(), vault.container);

    std::ofstream(dir_.path() / "taken") << "keep me";
    // Unlike the export of the encrypted file, which overwrites its destination, this command
    // refuses a name already in use and leaves the content there alone.
    auto taken = vo::export_backup_cmd(ctx, {{"path", (dir_.path() / "taken").string()}});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), storage::kErrAlreadyExists);
    EXPECT_EQ(read_file(dir_.path() / "taken"), "keep me");

    auto missing = vo::export_backup_cmd(ctx, nlohmann::json::object());
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error(), HasSubstr("invalid args `path` for command `export_backup_cmd`"));
}

// ---- Import -------------------------------------------------------------------------------------

struct BadBackup {
    std::string name;
    std::function<fs::path(const fs::path& dir)> make;  // returns the backup path
    std::string password;
    // The start of the error text. When empty, the case requires a refusal but leaves the wording
    // open.
    std::string expected_start;
};

TEST_F(OpenFiles, ImportOfAHostileOrCorruptBackupChangesNothing) {
    const auto good = make_vault_file(dir_.path() / "good.db");
    // Changes a copy of the good container and saves it under a new name, so the rest of the
    // container stays valid and the one change is what the import trips over. It uses EXPECT
    // because the lambda returns a path.
    auto edited = [&](const fs::path& dir, std::string name, auto change) {
        auto c = good.container;
        change(c);
        const auto p = dir / name;
        EXPECT_TRUE(storage::save_local_vault_if_absent(p, c));
        return p;
    };
    const std::vector<BadBackup> cases = {
        {"not json",
         [](const fs::path& d) {
             std::ofstream(d / "a") << "{ not json";
             return d / "a";
         },
         std::string(kPassword), "Failed to parse vault file JSON: "},
        {"named pipe",
         [](const fs::path& d) {
             make_fifo(d / "p");
             return d / "p";
         },
         std::string(kPassword), "Failed to open vault file: "},
        {"missing", [](const fs::path& d) { return d / "none"; }, std::string(kPassword),
         "Vault file not found at "},
        {"wrong password", [&](const fs::path&) { return good.path; }, "wrong password 1!",
         std::string(kelvo_core::crypto::kUnwrapAccountKeyFailed)},
        {"tampered ciphertext",
         [&](const fs::path& d) {
             return edited(
                 d, "t", [](models::EncryptedVaultContainer& c) { c.ciphertext = flip_a_bit(c.ciphertext); });
         },
         std::string(kPassword), ""},
        {"hostile key derivation costs",
         [&](const fs::path& d) {
             // The largest 32-bit value as a cost. The import has to turn it down within the 30
             // second limit below instead of trying to derive a key with it.
             return edited(d, "k",
                           [](models::EncryptedVaultContainer& c) { c.kdf_params.m_cost = 0xFFFFFFFFu; });
         },
         std::string(kPassword), ""},
    };
    // A signed-in, unlocked session of the same account: it must stay exactly as it is.
    const auto current = make_vault_file(dir_.path() / "current.db");
    install_unlocked(*guard(), current);
    sign_in(*guard());
    // Returns copies, so the guard is released at once and the first snapshot can still be
    // compared after later imports. The two generations would reveal a lock or sign-out even if
    // path and container looked the same afterwards.
    const auto gens = [&] {
        auto g = guard();
        return std::tuple{g->auth_generation, g->plaintext_generation, g->vault_path, g->container};
    };
    const auto before = gens();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path backup = c.make(dir_.path());
        // c refers to an element of the vector, so the pointer difference is its index: the third
        // case writes to dest-2.db. A destination of its own keeps one case from blocking the
        // next.
        const fs::path dest = dir_.path() / ("dest-" + std::to_string(&c - cases.data()) + ".db");
        auto r = within(30s, [&] {
            return vo::import_backup(session_, *secrets_.device, backup, dest, kEmail, c.password,
                                     kSecretKey);
        });
        ASSERT_FALSE(r);
        if (!c.expected_start.empty()) {
            EXPECT_THAT(r.error(), StartsWith(c.expected_start));
        }
        // The blocked prefix speaks of the local vault. An unreadable backup says nothing about
        // that file, so the import's errors must not carry it.
        EXPECT_THAT(r.error(), ::testing::Not(StartsWith(vo::kLocalVaultBlockedPrefix)));
        // symlink_status does not follow links, so even a dangling link left at the destination
        // would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dest))) << r.error();
        EXPECT_EQ(gens(), before);
    }
}

TEST_F(OpenFiles, ImportInstallsNormalizedWithActivityAndSignsOutAnotherAccount) {
    // The session's activity time is compared with this clock, which the test moves itself, so the
    // comparison can be exact.
    FakeMonotonicClock clock;
    const auto backup = make_vault_file(dir_.path() / "backup.db");
    // Another account is signed in and unlocked.
    const auto other = make_vault_file(dir_.path() / "other.db", "bob@example.com");
    install_unlocked(*guard(), other);
    sign_in(*guard(), "bob@example.com");
    // Cleared, and the clock moved on 5 seconds, so the time found at the end can come from the
    // import alone and not from the setup.
    guard()->last_activity.reset();
    clock.advance(5s);
    // Read after the setup, because signing bob in may itself change the counter.
    const auto auth_before = guard()->auth_generation;

    kelvo_desktop::CommandContext ctx{session_, nullptr, secrets_.device};
    const auto dest = dir_.path() / "imported" / "vault.db";
    auto r = kelvo_desktop::answer_value(vo::import_backup_cmd(ctx, {{"backupPath", backup.path.string()},
                                                                     {"destinationPath", dest.string()},
                                                                     {"email", kEmail},
                                                                     {"password", kPassword},
                                                                     {"secretKey", kSecretKey}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["vaults"][0]["id"], "personal");
    EXPECT_TRUE(r->contains("environment_revisions"));

    auto g = guard();
    // Exactly one step: importing ana's backup ends bob's sign-in once. The checks below show that
    // his token, address and Secret Key went with it and that nothing of ana's took their place.
    EXPECT_EQ(g->auth_generation, auth_before + 1);  // bob was signed out
    EXPECT_FALSE(g->access_token);
    EXPECT_FALSE(g->email);
    EXPECT_FALSE(g->secret_key);
    ASSERT_TRUE(g->is_unlocked());
    EXPECT_EQ(g->vault_path, dest);
    EXPECT_EQ(g->container, backup.container);
    EXPECT_EQ(*g->account_key, backup.account_key);
    // Normalisation applies to the vault in memory. The imported file keeps the bytes of the
    // backup, as checked below.
    EXPECT_EQ(g->vault, backup.vault.normalized());
    EXPECT_EQ(g->last_activity, clock.now());
    EXPECT_EQ(read_file(dest), read_file(backup.path));
    EXPECT_EQ(mode_of(dest), 0600u);
}

TEST_F(OpenFiles, ImportWithoutAnySecretKeyAndOntoAnExistingFile) {
    const auto backup = make_vault_file(dir_.path() / "backup.db");
    // No Secret Key is passed, and neither the session nor the store has one.
    auto no_key = vo::import_backup(session_, *secrets_.device, backup.path, dir_.path() / "d.db", kEmail,
                                    kPassword, std::nullopt);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), vo::kErrSecretKeyRequired);

    // The stored Secret Key serves; the destination must not exist (here: the backup itself).
    secrets_.store->set(secrets::entry_key(secrets::SecretKind::secret_key, kEmail), kSecretKey);
    // The backup is readable and the key is found, so the existing destination is the one reason
    // left for refusing. Writing there would replace the backup with itself.
    auto onto_itself = vo::import_backup(session_, *secrets_.device, backup.path, backup.path, kEmail,
                                         kPassword, std::nullopt);
    ASSERT_FALSE(onto_itself);
    EXPECT_EQ(onto_itself.error(), storage::kErrAlreadyExists);
    // The vault had been decrypted by then, but a failed save must not leave it installed in the
    // session.
    EXPECT_FALSE(guard()->is_unlocked());
    // The same call with a free destination succeeds.
    auto ok = vo::import_backup(session_, *secrets_.device, backup.path, dir_.path() / "d.db", kEmail,
                                kPassword, std::nullopt);
    ASSERT_TRUE(ok) << ok.error();
}

// ---- Local unlock without the cloud -------------------------------------------------------------

TEST_F(OpenFiles, LocalUnlockCredentialTextsAndTheBlockedPrefix) {
    const auto good = make_vault_file(dir_.path() / "vault.db");
    // Saves a changed copy under its own name and leaves vault.db intact for the wrong password
    // case and the checks after the loop.
    auto save_edited = [&](std::string name, auto change) {
        auto c = good.container;
        change(c);
        EXPECT_TRUE(storage::save_local_vault_if_absent(dir_.path() / name, c));
        return dir_.path() / name;
    };
    std::ofstream(dir_.path() / "garbage.db") << "\x00\x01 not a vault";
    make_fifo(dir_.path() / "pipe.db");
    struct Case {
        std::string name;
        fs::path path;
        // Empty stands for the right password, so that just the wrong password case has to spell
        // one out.
        std::string password;
        std::string starts_with;
    };
    // Damage falls into two groups. A bad password or an altered ciphertext gets past the decoding
    // and fails in the cryptography, which gives a credential or decryption text. Broken Base64,
    // broken JSON or a pipe means the file cannot be used at all, which gives the blocked prefix.
    const std::vector<Case> cases = {
        {"wrong password", good.path, "Wrong password 2!",
         std::string(kelvo_core::crypto::kUnwrapAccountKeyFailed)},
        {"tampered ciphertext",
         save_edited("tampered.db",
                     [](models::EncryptedVaultContainer& c) { c.ciphertext = flip_a_bit(c.ciphertext); }),
         "", std::string(kelvo_core::crypto::kVaultDecryptionFailed)},
        {"ciphertext not base64",
         save_edited("b64.db", [](models::EncryptedVaultContainer& c) { c.ciphertext = "%%%"; }), "",
         std::string(vo::kLocalVaultBlockedPrefix)},
        {"salt not base64",
         save_edited("salt.db", [](models::EncryptedVaultContainer& c) { c.muk_salt = "!"; }), "",
         std::string(vo::kLocalVaultBlockedPrefix)},
        {"not json", dir_.path() / "garbage.db", "",
         std::string(vo::kLocalVaultBlockedPrefix) + std::string(vo::kErrLocalVaultUnreadable)},
        {"named pipe", dir_.path() / "pipe.db", "",
         std::string(vo::kLocalVaultBlockedPrefix) + std::string(vo::kErrLocalVaultUnreadable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string password = c.password.empty() ? std::string(kPassword) : c.password;
        auto r = within(30s, [&] {
            // A remote pull is allowed, yet the texts expected are those of the local file: an
            // existing file that fails is reported and not replaced by a download.
            return vo::open_vault(session_, secrets_.device, kEmail, password, kSecretKey, kDeadUrl, c.path,
                                  true);
        });
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error(), StartsWith(c.starts_with));
        // For the cases that expect the bare prefix, a reason has to follow it, whatever its
        // wording.
        if (c.starts_with == vo::kLocalVaultBlockedPrefix) {
            EXPECT_GT(r.error().size(), c.starts_with.size());
        }
        // The cases share one session, so this also ensures that the next one starts locked and
        // without a path.
        EXPECT_FALSE(guard()->is_unlocked());
        EXPECT_FALSE(guard()->vault_path);
    }
    // Uses the good file, so the missing password is the one thing wrong.
    auto none = vo::open_vault(session_, secrets_.device, kEmail, std::nullopt, kSecretKey, kDeadUrl,
                               good.path, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), vo::kErrMasterPasswordRequired);
    // The last argument forbids the remote pull, so a missing file ends the unlock with its own
    // text and no attempt to reach the service.
    auto no_file = vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl,
                                  dir_.path() / "absent.db", false);
    ASSERT_FALSE(no_file);
    EXPECT_EQ(no_file.error(), vo::kErrNoLocalVaultNoPull);
}

TEST_F(OpenFiles, LocalUnlockInstallsAndReusesTheSessionContainerOnlyForTheSamePath) {
    FakeMonotonicClock clock;
    const auto a = make_vault_file(dir_.path() / "a.db");
    const auto b = make_vault_file(dir_.path() / "b.db");
    // Set before the unlock, which reads the marker once while installing the vault.
    ASSERT_TRUE(state::mark_sync_pending(a.path));

    auto first =
        vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl, a.path, true);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->from_remote);
    ASSERT_TRUE(std::holds_alternative<vo::AwaitAuth>(first->handoff));  // no fresh sign-in: a thread runs
    // Waits for the failed sign-in, so it cannot change the session while the block below inspects
    // it.
    auto joined = vo::join_auth(std::get<vo::AwaitAuth>(first->handoff).thread);
    EXPECT_FALSE(joined);  // nothing listens at the dead URL
    {
        auto g = guard();
        EXPECT_EQ(g->vault_path, a.path);
        EXPECT_EQ(g->container, a.container);
        EXPECT_EQ(g->vault, a.vault.normalized());
        // Asked for a copy by default, the caller gets the same normalised vault the session
        // holds.
        EXPECT_EQ(first->vault, *g->vault);
        EXPECT_EQ(g->email, std::string(kEmail));
        EXPECT_TRUE(g->sync_pending);  // taken from the marker
        EXPECT_EQ(g->last_activity, clock.now());
        EXPECT_FALSE(g->access_token);
    }

    // Another path: its own file is read, not the container the session holds for a.db.
    auto second =
        vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl, b.path, true);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(guard()->container, b.container);
    EXPECT_EQ(guard()->vault_path, b.path);

    // The same path: the session's container serves even after the file went away. Asked for no
    // copy, the result carries an empty vault and the session the one opened.
    fs::remove(b.path);
    auto third = vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl, b.path,
                                true, false);
    // Success proves that the session's container was used: the file is gone, and a pull, though
    // allowed, would have met the dead address.
    ASSERT_TRUE(third) << third.error();
    EXPECT_EQ(guard()->container, b.container);
    EXPECT_EQ(third->vault, kelvo_core::models::Vault{});
    EXPECT_EQ(guard()->vault, b.vault.normalized());
}

TEST_F(OpenFiles, UnlockForAnotherAccountSignsTheOldSessionOutFirst) {
    const auto mine = make_vault_file(dir_.path() / "mine.db");
    const auto theirs = make_vault_file(dir_.path() / "theirs.db", "bob@example.com");
    install_unlocked(*guard(), theirs);
    sign_in(*guard(), "bob@example.com");
    // Taken after the setup, so the difference below counts just what the unlock does.
    const auto auth_before = guard()->auth_generation;

    auto r =
        vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl, mine.path, true);
    ASSERT_TRUE(r) << r.error();
    // bob's fresh sign-in did not count for ana: a thread was started for her.
    EXPECT_TRUE(std::holds_alternative<vo::AwaitAuth>(r->handoff));
    {
        auto g = guard();
        // bob is signed out once before ana's vault goes in. Her own sign-in cannot succeed
        // against the dead address, so the token and server address stay empty whether or not the
        // thread has already ended.
        EXPECT_EQ(g->auth_generation, auth_before + 1);
        EXPECT_EQ(g->email, std::string(kEmail));
        EXPECT_FALSE(g->access_token);
        EXPECT_FALSE(g->server_url);
        // The Secret Key given to this unlock is not kept in the session, and bob's is gone.
        EXPECT_FALSE(g->secret_key);
        EXPECT_EQ(g->container, mine.container);
    }
    // Wait for ana's sign-in against the dead address to end, so no thread outlives the test.
    if (auto* await = std::get_if<vo::AwaitAuth>(&r->handoff)) {
        EXPECT_FALSE(await->thread.join());
    }
}

TEST_F(OpenFiles, FreshSignInOfTheSameAccountIsStillCheckedBesideTheUnlock) {
    const auto mine = make_vault_file(dir_.path() / "mine.db");
    sign_in(*guard());
    // The address differs from the session's by a leading space and capitals but must count as the
    // same account. No Secret Key is passed and the store has none, so the unlock works only if
    // that match holds.
    auto r = vo::open_vault(session_, secrets_.device, " ANA@example.com", kPassword, std::nullopt, kDeadUrl,
                            mine.path, true);
    ASSERT_TRUE(r) << r.error();  // Secret Key: the session's own, for its own account
    // A sign-in moments old may have been ended since by a password change on another device.
    auto* await = std::get_if<vo::AwaitAuth>(&r->handoff);
    // The pointer leads into r, which lives to the end of the test, so the thread can be joined
    // through it.
    ASSERT_NE(await, nullptr);
    // An unreachable service says nothing about the sign-in, so the failed check must leave the
    // address and token as they were.
    EXPECT_FALSE(await->thread.join());              // the service is unreachable
    EXPECT_EQ(guard()->email, std::string(kEmail));  // kept as it was
    EXPECT_EQ(guard()->access_token, "access-token-1");
}

TEST_F(OpenFiles, GuardedInstallRefusesAStaleSessionAndWritesNothing) {
    const auto v = make_vault_file(dir_.path() / "source.db");
    const fs::path target = dir_.path() / "target.db";
    guard()->lock_vault_only();  // plaintext generation 1
    // After the lock above the current pair is 0 and 1. The pair 0, 0 has a stale plaintext
    // generation, and 1, 1 a wrong authentication generation, so each number is shown to be
    // checked by itself.
    for (auto [auth, plain] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {1, 1}}) {
        // Built anew in each round because the call takes the seed by move. The last field marks
        // it as coming from the cloud, which is what makes the install write a file.
        vo::SyncSeed seed{v.container, v.vault, v.account_key, true};
        auto r = vo::finish_unlock_from_seed_guarded(session_, target, std::move(seed), false, vo::NoSync{},
                                                     kEmail, auth, plain);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), vo::kErrSessionChangedDuringUnlock);
        // The generations are compared before the file is written; the other way round, a refused
        // unlock would leave a vault on disk.
        EXPECT_FALSE(fs::exists(target));
        EXPECT_FALSE(guard()->is_unlocked());
    }
    // Current generations: the remote seed is written (owner-only) and installed, not pending.
    guard()->sync_pending = true;
    vo::SyncSeed seed{v.container, v.vault, v.account_key, true};
    auto ok = vo::finish_unlock_from_seed_guarded(session_, target, std::move(seed), true, vo::SyncNow{},
                                                  kEmail, 0, 1);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->from_remote);
    EXPECT_EQ(mode_of(target), 0600u);
    // It was set to true just before, so false shows that the install cleared it: a seed from the
    // cloud has nothing left to upload.
    EXPECT_FALSE(guard()->sync_pending);
    // A file that appeared meanwhile is never overwritten by a remote seed.
    vo::SyncSeed again{v.container, v.vault, v.account_key, true};
    // The generations are passed as before; what stands in the way now is the file written by the
    // successful install.
    auto exists = vo::finish_unlock_from_seed_guarded(session_, target, std::move(again), false,
                                                      vo::SyncNow{}, kEmail, 0, 1);
    ASSERT_FALSE(exists);
    EXPECT_EQ(exists.error(), storage::kErrAlreadyExists);
}

TEST_F(OpenFiles, PoisonedSessionRefusesEveryOperation) {
    const auto v = make_vault_file(dir_.path() / "vault.db");
    // From here on the lock reports itself as poisoned. The file and credentials below are valid,
    // so the poisoned lock is the reason for each refusal, and it has to come back as an error
    // text instead of an exception.
    poison(*session_);
    kelvo_desktop::CommandContext ctx{session_, nullptr, secrets_.device};
    EXPECT_EQ(vo::open_vault(session_, secrets_.device, kEmail, kPassword, kSecretKey, kDeadUrl, v.path, true)
                  .error(),
              state::kSessionLockPoisoned);
    EXPECT_EQ(vo::export_backup_cmd(ctx, {{"path", (dir_.path() / "x").string()}}).error(),
              state::kSessionLockPoisoned);
    EXPECT_EQ(vo::import_backup(session_, *secrets_.device, v.path, dir_.path() / "y.db", kEmail, kPassword,
                                kSecretKey)
                  .error(),
              state::kSessionLockPoisoned);
}

// ---- The session's sync-pending marker writer -------------------------------------------------

TEST(SessionSyncMarker, NamedPipeOrLinkAtTheMarkerPathFailsAtOnce) {
    TempDir dir;
    const auto vault = dir.path() / "vault.db";
    const auto marker = state::sync_pending_marker_path(vault);
    make_fifo(marker);
    // Without a reader and with one: never blocks, never writes into the pipe.
    auto no_reader = within(10s, [&] { return state::mark_sync_pending(vault); });
    ASSERT_FALSE(no_reader);
    // With O_NONBLOCK a pipe opens for reading at once, without a writer.
    const int reader = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Now that a reader exists, opening the pipe for writing would succeed. The refusal therefore
    // has to come from looking at the file type, which the exact text confirms.
    auto with_reader = within(10s, [&] { return state::mark_sync_pending(vault); });
    ASSERT_FALSE(with_reader);
    EXPECT_EQ(with_reader.error(), "not a regular file");
    char buf[16];
    // With no writer left, read gives 0 for end of file, and -1 would be an error. A positive
    // count would mean that marker bytes went into the pipe.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);

    // A link at the marker path is not followed.
    const auto other = dir.path() / "other.db";
    std::ofstream(dir.path() / "target") << "untouched";
    fs::create_symlink(dir.path() / "target", state::sync_pending_marker_path(other));
    auto linked = state::mark_sync_pending(other);
    ASSERT_FALSE(linked);
    EXPECT_EQ(read_file(dir.path() / "target"), "untouched");

    // A regular marker: owner-only, "pending" over longer content.
    const auto plain = dir.path() / "plain.db";
    std::ofstream(state::sync_pending_marker_path(plain)) << "something longer";
    // The old content is longer than the new, so the writer has to truncate. Otherwise the file
    // would read "pendingng longer".
    ASSERT_TRUE(state::mark_sync_pending(plain));
    EXPECT_EQ(read_file(state::sync_pending_marker_path(plain)), "pending");
    ASSERT_TRUE(state::mark_sync_pending(dir.path() / "fresh.db"));
    // Tests that group and others have no access, without fixing the owner's bits.
    EXPECT_EQ(mode_of(state::sync_pending_marker_path(dir.path() / "fresh.db")) & 0077u, 0u);
}

}  // namespace
