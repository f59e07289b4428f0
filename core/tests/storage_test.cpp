/*
 * Runs the vault file layer against real files: choosing the default path, loading, guarded saves,
 * the sync marker, failure clean-up and file modes. Most tests put numbered containers from
 * make_container into a temporary directory, call a storage function, then check the error text,
 * the bytes on disk and often the directory listing, so a partial write or left-over file shows up
 * too. Guarded saves take the expected container before the new one, and later calls in a test
 * depend on what earlier ones left on disk. Several tests change process-wide state (environment,
 * umask, current directory, UUID source), so they rely on running one after another within a
 * process.
 */
#include "kelvo_core/storage.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>

#include "kelvo_core/ids.hpp"
#include "storage_test_util.hpp"

namespace fs = std::filesystem;
namespace st = kelvo_core::storage;
using kelvo_core::models::container_file_text;
using storage_test::make_container;
using storage_test::mode_of;
using storage_test::read_file;
using storage_test::TempDir;
using storage_test::write_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Sets the variables of one case and restores the environment afterwards.
class EnvGuard {
   public:
    // The old value is copied into a string before the variable is changed, because the pointer
    // from getenv may no longer be valid after setenv or unsetenv.
    explicit EnvGuard(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            // nullopt removes the variable while an empty string sets it to an empty value. The
            // path table needs both, as default_vault_path treats them differently.
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // A variable that did not exist before is removed again rather than left behind as an empty
    // value, which would count as set.
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

   private:
    // Previous value by variable name; nullopt records that the variable was absent.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Sorted because directory_iterator gives no fixed order, so the result can be compared with a
// literal list. It does not descend into subdirectories, but lists them by name.
std::vector<std::string> directory_names(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// The order of preference is the test directory, APPDATA, USERPROFILE with AppData/Roaming, HOME,
// and at last the current directory. Values that are not valid Unicode are passed over in favour
// of the next variable, except for the test directory, which is used byte for byte.
TEST(StorageDefaultPath, Table) {
    const std::optional<std::string> unset;
    struct Case {
        std::optional<std::string> test_dir, appdata, userprofile, home;
        std::string want;
    };
    const Case cases[] = {
        {"/data/t", "/a", "/u", "/h", "/data/t/vault.db"},
        {"", "/a", "/u", "/h", "vault.db"},                   // empty test dir: the current directory
        {"/bad\xFF", "/a", "/u", "/h", "/bad\xFF/vault.db"},  // taken raw
        {unset, "/a", "/u", "/h", "/a/kelvovault/vault.db"},
        {unset, unset, "/u", "/h", "/u/AppData/Roaming/kelvovault/vault.db"},
        {unset, unset, unset, "/h", "/h/kelvovault/vault.db"},
        {unset, unset, unset, unset, "./kelvovault/vault.db"},
        {unset, "", "/u", "/h", "kelvovault/vault.db"},  // an empty value counts as set
        {unset, "/a\xFF", "/u", "/h", "/u/AppData/Roaming/kelvovault/vault.db"},  // not Unicode: skipped
        {unset, unset, "\xC0\xAF", "/h", "/h/kelvovault/vault.db"},
    };
    for (const auto& c : cases) {
        // Every row fixes all four variables, so nothing from the developer's own environment can
        // decide the result. The guard ends with the loop body and restores them before the next
        // row.
        EnvGuard env({{"KELVOVAULT_TEST_DATA_DIR", c.test_dir},
                      {"APPDATA", c.appdata},
                      {"USERPROFILE", c.userprofile},
                      {"HOME", c.home}});
        // Compared as paths, element by element, so this does not pin down how many separators
        // stand between two elements.
        EXPECT_EQ(st::default_vault_path(), fs::path(c.want)) << c.want;
    }
}

// The four ways to fail are told apart by their text: file absent, malformed JSON, well-formed
// JSON lacking a field, and a path that cannot be read.
TEST(StorageLoad, Errors) {
    TempDir tmp;
    // The directory name holds two double quotes and a newline. In the message each of them must
    // appear as a backslash followed by one character, which keeps the error on a single line.
    const fs::path missing = tmp.path() / "dir \"x\"\n" / "vault.db";
    auto r = st::load_local_vault(missing);
    ASSERT_FALSE(r);
    // The path is quoted with its special characters escaped.
    EXPECT_EQ(r.error(),
              "Vault file not found at \"" + (tmp.path() / "dir \\\"x\\\"\\n").string() + "/vault.db\"");

    const fs::path bad = tmp.path() / "bad.db";
    write_file(bad, "{\"account_id\": \"x\"");
    r = st::load_local_vault(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to parse vault file JSON: "));
    EXPECT_THAT(r.error(), HasSubstr(" at line 1 column"));

    // Now valid JSON, but with account_id as its one field; the error names muk_salt as the
    // missing one.
    write_file(bad, "{\"account_id\": \"x\"}");
    r = st::load_local_vault(bad);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to parse vault file JSON: missing field `muk_salt`"));

    r = st::load_local_vault(tmp.path());  // a directory opens but does not read
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read vault file: Is a directory");
}

// Loading depends on the fields and their values, not on the exact text that container_file_text
// produces.
TEST(StorageLoad, ReadsFormattingKeyOrderAndExtraKeys) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const auto c = make_container(7);
    write_file(p, container_file_text(c));
    auto r = st::load_local_vault(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c);

    auto v = kelvo_core::json::to_value(c);
    v["unknown_key"] = {1, 2};
    write_file(p, "  " + v.dump(7) + "\n\n");  // other order, other indentation, an extra key
    r = st::load_local_vault(p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c);
    // The answer is a bool inside an expected: the first check shows that the file could be read
    // and parsed, the second that it equals c despite the extra key.
    auto matches = st::local_vault_matches(p, c);
    ASSERT_TRUE(matches);
    EXPECT_TRUE(*matches);
}

// Follows one vault through creation, a refused second creation, a successful swap from c1 to c2
// and a refused swap to c3. After each refusal the file must still hold the previous container.
TEST(StorageSave, CreateThenCompareAndSwap) {
    TempDir tmp;
    const fs::path p = tmp.path() / "nested" / "deeper" / "vault.db";
    const auto c1 = make_container(1);
    const auto c2 = make_container(2);
    const auto c3 = make_container(3);

    ASSERT_TRUE(st::save_local_vault_if_absent(p, c1));
    EXPECT_EQ(read_file(p), container_file_text(c1));
    // Creating the vault also made both missing parent directories, and the lock file stays beside
    // the vault, empty, after the call.
    EXPECT_EQ(directory_names(p.parent_path()), (std::vector<std::string>{"vault.db", "vault.db.lock"}));
    EXPECT_EQ(read_file(fs::path(p.string() + ".lock")), "");

    // A second creation is refused and changes nothing, marker included.
    write_file(st::sync_marker_path(p), "pending");
    auto r = st::save_local_vault_if_absent(p, c2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), st::kErrAlreadyExists);
    EXPECT_EQ(read_file(p), container_file_text(c1));
    EXPECT_TRUE(fs::exists(st::sync_marker_path(p)));

    // c1 is what the caller believes is on disk and c2 is the replacement. The belief is right
    // here, so the swap goes through.
    ASSERT_TRUE(st::save_local_vault_if_unchanged(p, c1, c2));
    EXPECT_EQ(read_file(p), container_file_text(c2));
    EXPECT_TRUE(fs::exists(st::sync_marker_path(p))) << "an absent intent leaves the marker";

    // The caller's stale expectation loses.
    r = st::save_local_vault_if_unchanged(p, c1, c3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), st::kErrChangedOnDisk);
    // The full error contains the shorter kChangedOnDisk text, so the conflict can be recognised
    // by a substring search.
    EXPECT_THAT(r.error(), HasSubstr(st::kChangedOnDisk));
    EXPECT_EQ(read_file(p), container_file_text(c2));

    // No temporary file stays behind.
    EXPECT_EQ(directory_names(p.parent_path()),
              (std::vector<std::string>{"vault.db", "vault.db.lock", "vault.db.sync-pending"}));
}

// The file on disk is parsed before it is compared with the expectation: a difference in a field
// blocks the save, a difference in layout does not.
TEST(StorageSave, ExpectationComparedAsValues) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const auto c = make_container(5);

    // Only server_revision differs: changed.
    auto other_revision = c;
    // make_container(5) sets the revision to 5, so 6 makes this the single field that differs.
    other_revision.server_revision = 6;
    write_file(p, container_file_text(other_revision));
    auto r = st::save_local_vault_if_unchanged(p, c, make_container(9));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), st::kErrChangedOnDisk);
    EXPECT_EQ(read_file(p), container_file_text(other_revision));

    // One character of ciphertext differs: changed.
    auto other_cipher = c;
    // Container 5 has a ciphertext of 64 times 'F' ('A' plus 5). Changing the last one to 'Z'
    // keeps the length, so a comparison of lengths or prefixes would miss it.
    other_cipher.ciphertext.back() = 'Z';
    write_file(p, container_file_text(other_cipher));
    EXPECT_FALSE(st::save_local_vault_if_unchanged(p, c, make_container(9)));

    // White space, key order and ignored keys differ: unchanged.
    auto v = kelvo_core::json::to_value(c);
    v["extra"] = "ignored";
    write_file(p, v.dump());
    ASSERT_TRUE(st::save_local_vault_if_unchanged(p, c, make_container(9)));
    // The new container is written out whole in the usual layout, so the ignored key of the old
    // file is not carried over.
    EXPECT_EQ(read_file(p), container_file_text(make_container(9)));

    EXPECT_TRUE(*st::containers_equal(c, c));
    EXPECT_FALSE(*st::containers_equal(c, other_revision));
    EXPECT_FALSE(*st::containers_equal(c, other_cipher));
}

// A guarded save needs a readable vault to compare with. If the file is absent or malformed, it
// reports that and creates or overwrites no vault.
TEST(StorageSave, MissingOrBrokenFileBlocksGuardedSaves) {
    TempDir tmp;
    const fs::path p = tmp.path() / "sub" / "vault.db";
    auto r = st::save_local_vault_with_sync_intent(p, make_container(1), make_container(2), true);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith(std::string(st::kErrNotFoundPrefix)));
    EXPECT_FALSE(fs::exists(p));
    EXPECT_FALSE(fs::exists(st::sync_marker_path(p))) << "a failed compare writes no marker";

    // This write works because the refused save above has already created the directory "sub"; an
    // ofstream does not create directories, and write_file would fail without a word.
    write_file(p, "not json");
    r = st::save_local_vault_if_unchanged(p, make_container(1), make_container(2));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to parse vault file JSON: "));
    EXPECT_EQ(read_file(p), "not json");
}

// An intent of true leaves a marker, false removes one, and nullopt keeps whatever was there. The
// six rows pair each intent with both starting states.
TEST(StorageSave, SyncIntentTable) {
    struct Case {
        bool marker_before;
        std::optional<bool> intent;
        bool marker_after;
    };
    const Case cases[] = {
        {false, true, true},   {true, true, true},         {true, false, false},
        {false, false, false}, {true, std::nullopt, true}, {false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path p = tmp.path() / "vault.db";
        ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
        if (c.marker_before) write_file(st::sync_marker_path(p), "pending");
        auto r = st::guarded_save(p, make_container(1), make_container(2), c.intent);
        ASSERT_TRUE(r) << r.error();
        // On failure the row is printed as the starting marker state and the intent, with -1 for
        // nullopt.
        EXPECT_EQ(fs::exists(st::sync_marker_path(p)), c.marker_after)
            << c.marker_before << " " << (c.intent ? int(*c.intent) : -1);
        // Content and mode are checked just where the save itself had to write the marker. With a
        // nullopt intent the marker still comes from write_file and has whatever mode the umask
        // gave it; nullopt == true is false, so that row is skipped.
        if (c.marker_after && c.intent == true) {
            EXPECT_EQ(read_file(st::sync_marker_path(p)), "pending");
            EXPECT_EQ(mode_of(st::sync_marker_path(p)), 0600u);
        }
    }
}

// Sealing runs under the vault's lock while the file is read for the comparison: what it makes
// is saved and answered, its error or a changed file leave file and marker as they were.
TEST(StorageSave, SealAndSaveUnderTheLock) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
    const fs::path lock = fs::path(p.string() + ".lock");

    bool locked_while_sealing = false;
    auto saved = st::seal_and_save_if_unchanged(
        p, make_container(1),
        [&]() -> std::expected<kelvo_core::models::EncryptedVaultContainer, std::string> {
            // Another holder of the lock would have to wait now.
            const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
            // flock locks belong to the open file description, so a second open conflicts even
            // within the same process. LOCK_NB turns that conflict into EWOULDBLOCK; without it
            // the callback would wait for a lock that its own caller holds.
            locked_while_sealing = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            if (fd >= 0) ::close(fd);
            return make_container(2);
        },
        true);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, make_container(2));
    EXPECT_TRUE(locked_while_sealing);
    EXPECT_EQ(read_file(p), container_file_text(make_container(2)));
    EXPECT_EQ(read_file(st::sync_marker_path(p)), "pending");
    ::unlink(st::sync_marker_path(p).c_str());

    // The file holds container 2 at this point, so an expected_serial of 1 is a stale expectation
    // and 2 a correct one.
    struct Case {
        const char* what;
        std::uint64_t expected_serial;
        bool seal_fails;
        std::string error;
    };
    const Case cases[] = {
        {"the file changed", 1, false, std::string(st::kErrChangedOnDisk)},
        {"the seal failed", 2, true, "Encryption failed: no key"},
        {"both", 1, true, "Encryption failed: no key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shows that the seal ran even in the rows where the file had changed. The row "both"
        // settles which error wins: the one from sealing, not the one from the comparison.
        bool sealed = false;
        auto r = st::seal_and_save_if_unchanged(
            p, make_container(c.expected_serial),
            [&]() -> std::expected<kelvo_core::models::EncryptedVaultContainer, std::string> {
                sealed = true;
                if (c.seal_fails) return std::unexpected(std::string("Encryption failed: no key"));
                return make_container(3);
            },
            true);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_TRUE(sealed);
        EXPECT_EQ(read_file(p), container_file_text(make_container(2)));
        // The marker was unlinked before the table, so one found here could only come from a
        // failed call, although each call asked for it with an intent of true.
        EXPECT_FALSE(fs::exists(st::sync_marker_path(p)));
    }

    // Without an intent the marker is left as it is, as by save_local_vault_if_unchanged.
    write_file(st::sync_marker_path(p), "pending");
    // Expecting container 2 works because the three refused saves left it in place.
    ASSERT_TRUE(st::seal_and_save_if_unchanged(
        p, make_container(2),
        []() -> std::expected<kelvo_core::models::EncryptedVaultContainer, std::string> {
            return make_container(4);
        },
        std::nullopt));
    EXPECT_EQ(read_file(p), container_file_text(make_container(4)));
    EXPECT_TRUE(fs::exists(st::sync_marker_path(p)));
}

// The marker is written and flushed before the vault: when the vault write
// then fails, the marker stays. RLIMIT_FSIZE makes the write fail even for
// root, in a child process so the limit does not leak into other tests.
TEST(StorageSave, MarkerStaysWhenVaultWriteFails) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const auto c1 = make_container(1);
    ASSERT_TRUE(st::save_local_vault_if_absent(p, c1));
    const std::string before = read_file(p);

    // The pipe carries the child's result back as text; a failed test assertion in the child would
    // be recorded in its own copy of the test state and lost to the parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        // By default, exceeding the limit raises SIGXFSZ and kills the process. With the signal
        // ignored, write fails with EFBIG instead, which is the error the storage code has to
        // report.
        std::signal(SIGXFSZ, SIG_IGN);
        // A limit of 100 bytes lets the 7 bytes of "pending" through, but not a container whose
        // ciphertext alone is 4096 characters. So the marker succeeds and the vault write fails.
        rlimit lim{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto r = st::save_local_vault_with_sync_intent(p, c1, make_container(2, 4096), true);
        const std::string msg = r ? std::string("ok") : r.error();
        (void)!::write(fds[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string msg;
    char buf[512];
    // Reading ends at end of file, which comes once no write end is open. The parent must
    // therefore have closed its own copy of fds[1] first, or this loop would block after the child
    // exits.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_EQ(msg, "Failed to write vault file: File too large");
    // The failing write went to a temporary file, so the old vault is intact byte for byte.
    EXPECT_EQ(read_file(p), before);
    EXPECT_EQ(read_file(st::sync_marker_path(p)), "pending");
    // The failed temporary file is not left behind.
    EXPECT_EQ(directory_names(tmp.path()),
              (std::vector<std::string>{"vault.db", "vault.db.lock", "vault.db.sync-pending"}));
}

// A malformed file cannot be compared as a container, so the caller passes the raw text it saw,
// and the replacement goes ahead if the file still holds exactly that.
TEST(StorageSave, ReplaceMalformedVault) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const std::string broken = "{ this is not a container";
    write_file(p, broken);
    write_file(st::sync_marker_path(p), "pending");

    std::string changed = broken;
    // Index 3 is the 'h' of "this", so the text becomes "{ tTis is not a container": same length,
    // one character different.
    changed[3] = 'T';
    auto r = st::replace_malformed_vault_if_unchanged(p, changed, make_container(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), st::kErrChangedDuringReplacement);
    EXPECT_EQ(read_file(p), broken);

    ASSERT_TRUE(st::replace_malformed_vault_if_unchanged(p, broken, make_container(1)));
    EXPECT_EQ(*st::load_local_vault(p), make_container(1));
    // This function takes no intent; a successful replacement drops the pending marker by itself.
    EXPECT_FALSE(fs::exists(st::sync_marker_path(p)));

    // An absent file is an error even when the expected text is empty, so it is not taken for an
    // empty file.
    r = st::replace_malformed_vault_if_unchanged(tmp.path() / "gone.db", "", make_container(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to read local vault: No such file or directory");
}

TEST(StorageWrite, FailuresLeaveOldFileAndNoLitter) {
    TempDir tmp;
    // The parent is a file: the directories cannot be made.
    write_file(tmp.path() / "plain", "x");
    auto r = st::save_local_vault_if_absent(tmp.path() / "plain" / "vault.db", make_container(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create directories for vault storage: Not a directory");

    // The rename cannot replace a non-empty directory: the temporary file goes.
    const fs::path dir_target = tmp.path() / "target";
    // The subdirectory makes the target non-empty, and rename cannot put a file in the place of a
    // directory.
    fs::create_directories(dir_target / "inside");
    r = st::write_local_vault(dir_target, make_container(1));
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to replace vault file atomically: "));
    // Neither a temporary file nor a "target.lock" is listed: write_local_vault, called directly
    // here, leaves no lock file, unlike the guarded saves.
    EXPECT_EQ(directory_names(tmp.path()), (std::vector<std::string>{"plain", "target"}));
}

// The temporary file is "<name>.<uuid>.tmp" beside the vault and is created
// exclusively: whatever already sits at that name (a file, a symlink planted
// to redirect the write) is never followed or overwritten.
TEST(StorageWrite, TemporaryFileIsExclusive) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const std::string uuid = "3b241101-e2bb-4255-8caf-4136c566a962";
    // A fixed UUID makes the temporary name predictable, so the test can occupy it beforehand. The
    // lambda refers to the local uuid and must not be called after this test returns.
    kelvo_core::ids::set_uuid_source_for_testing([&] { return uuid; });
    const fs::path temp_name = tmp.path() / ("vault.db." + uuid + ".tmp");
    const fs::path victim = tmp.path() / "victim";
    write_file(victim, "keep me");
    fs::create_symlink(victim, temp_name);

    auto r = st::save_local_vault_if_absent(p, make_container(1));
    // Reset before the first ASSERT, which may return early and would otherwise leave the lambda
    // installed with a dangling reference.
    kelvo_core::ids::set_uuid_source_for_testing(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Failed to create temporary vault file: File exists");
    EXPECT_EQ(read_file(victim), "keep me");
    EXPECT_FALSE(fs::exists(p));

    // This removes the link and not its target. The save can then succeed, as the refused attempt
    // left no vault at p.
    fs::remove(temp_name);
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
}

// With a umask of 0 nothing is masked out, so the modes found at the end are those the storage
// code asks for: 0600 for files, 0700 for the directories it creates.
TEST(StoragePermissions, OwnerOnlyEvenUnderUmaskZero) {
    TempDir tmp;
    const mode_t old_mask = ::umask(0);
    const fs::path p = tmp.path() / "a" / "b" / "vault.db";
    ASSERT_TRUE(st::save_local_vault_if_absent(p, make_container(1)));
    ASSERT_TRUE(st::save_local_vault_with_sync_intent(p, make_container(1), make_container(2), true));
    // A marker or lock file left world-readable by someone else is narrowed too.
    ::chmod(st::sync_marker_path(p).c_str(), 0666);
    ::chmod((p.string() + ".lock").c_str(), 0666);
    // Saving again over the loosened files must bring the existing marker and lock file back to
    // 0600, so setting the mode at creation alone would not pass.
    ASSERT_TRUE(st::save_local_vault_with_sync_intent(p, make_container(2), make_container(3), true));
    ::umask(old_mask);

    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(p.string() + ".lock"), 0600u);
    EXPECT_EQ(mode_of(st::sync_marker_path(p)), 0600u);
    // Both new levels are checked, since a wrong mode could be confined to the outer directory.
    EXPECT_EQ(mode_of(tmp.path() / "a"), 0700u);
    EXPECT_EQ(mode_of(tmp.path() / "a" / "b"), 0700u);
}

// The suffix is appended to the whole file name and does not replace the ".db" extension.
TEST(StoragePaths, MarkerAndTemporaryNames) {
    EXPECT_EQ(st::sync_marker_path("/x/vault.db"), fs::path("/x/vault.db.sync-pending"));
    EXPECT_EQ(st::sync_marker_path("rel"), fs::path("rel.sync-pending"));

    // A relative path without directory works in the current directory.
    TempDir tmp;
    // The directory is switched for the one save and restored before any check can end the test,
    // so later tests and the removal of tmp do not run from inside it.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto r = st::save_local_vault_if_absent("vault.db", make_container(4));
    fs::current_path(old_cwd);
    ASSERT_TRUE(r) << r.error();
    // Loading through the absolute path proves that the relative save landed in tmp.
    EXPECT_EQ(*st::load_local_vault(tmp.path() / "vault.db"), make_container(4));
}
