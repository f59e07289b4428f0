// The rules of every load, store and clear over an in-memory store with injected failures, and
// the plain files of test mode on the real file system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/secrets/secrets.hpp"
#include "support/memory_secret_store.hpp"
#include "support/scoped_env.hpp"

namespace kelvo_desktop::secrets {
namespace {

namespace fs = std::filesystem;
using testing::MemorySecretStore;
using Op = MemorySecretStore::Op;

// Loads decide by the failure's text, not by the operation that failed: with this text a failing
// open or read comes back as no value, while the same operation failing with kOtherFailure comes
// back as an error.
constexpr std::string_view kUnavailable = "dbus error: org.freedesktop.DBus.Error.NoReply";
constexpr std::string_view kOtherFailure = "item attributes rejected";

// Reads bytes as they are, so a trailing newline or space shows up in comparisons. A file that
// can't be opened gives an empty string, the same as an empty file, so tests that care about
// presence check for the file separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the content but doesn't create parent directories. Callers first create them, or call
// e2e_secret_file, which makes the test mode directory as a side effect.
void write_file(const fs::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

// Uses lstat so that a link would be judged by itself rather than by its target. The mask drops
// the file type bits and keeps the permission and special bits: 0100600 for a regular file becomes
// 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

using desktop_test::ScopedEnv;

// Gives each test its own directory and in-memory store, since the framework builds a new fixture
// object per test. Tests change or inspect the store through store_ while the DeviceSecrets under
// test works on the same object.
class SecretsTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char tmpl[] = "/tmp/kelvo-secrets-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Hands over the store that store_ points to at this moment. A test that wants a new store has
    // to replace store_ before calling this; an instance made earlier keeps working on the old
    // one.
    DeviceSecrets make(bool test_mode) const {
        DeviceSecretsConfig config;
        config.secret_key_file_base = dir_ / "base";
        // Neither "data" nor "nested" exists yet, so test mode has to create the whole chain of
        // directories, and a test can tell from a missing "data" that no file work happened.
        if (test_mode) config.e2e_data_dir = dir_ / "data" / "nested";
        return DeviceSecrets(store_, config);
    }
    fs::path e2e_dir() const { return dir_ / "data" / "nested" / "device-secrets"; }
    // Works out the expected path without touching the disk, as a cross-check on e2e_secret_file.
    // The name is the hex form of the whole entry key, kind included, so the kinds of one account
    // get separate files.
    fs::path e2e_file(SecretKind kind) const {
        return e2e_dir() / (stable_name_hex(entry_key(kind, email_)) + ".secret");
    }
    std::optional<std::string> stored(SecretKind kind) const { return store_->get(entry_key(kind, email_)); }

    fs::path dir_;
    std::shared_ptr<MemorySecretStore> store_ = std::make_shared<MemorySecretStore>();
    const std::string email_ = "ana@example.com";
};

// Folds the three outcomes of a load into one string, so that a table can hold the expectation and
// a mismatch prints readably. A present but empty value would read "value:", which differs from
// "none".
std::string describe(const std::expected<std::optional<SecretString>, std::string>& r) {
    if (!r) return "error:" + r.error();
    if (!r->has_value()) return "none";
    return "value:" + std::string((*r)->view());
}

// Runs each case against all three loads, because they share one rule: a missing or empty value
// and an unavailable store both give nothing, other failures are passed on with their text
// unchanged, and values are never trimmed.
TEST_F(SecretsTest, LoadsReadValuesAndTurnOnlyUnavailableStoresIntoNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> value;  // what the store holds
        std::optional<std::pair<Op, std::string_view>> failure;
        std::string expected;
    };
    const Case cases[] = {
        {"value", "tok", std::nullopt, "value:tok"},
        {"value kept unchanged", " tok \n", std::nullopt, "value: tok \n"},
        {"missing", std::nullopt, std::nullopt, "none"},
        {"empty", "", std::nullopt, "none"},
        {"open unavailable", "tok", std::pair{Op::open, kUnavailable}, "none"},
        {"read unavailable", "tok", std::pair{Op::read, kUnavailable}, "none"},
        {"open other failure", "tok", std::pair{Op::open, kOtherFailure},
         "error:" + std::string(kOtherFailure)},
        {"read other failure", "tok", std::pair{Op::read, kOtherFailure},
         "error:" + std::string(kOtherFailure)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto [kind, load] : {std::pair{SecretKind::secret_key, &DeviceSecrets::load_secret_key},
                                  std::pair{SecretKind::session_token, &DeviceSecrets::load_session_token},
                                  std::pair{SecretKind::refresh_token, &DeviceSecrets::load_refresh_token}}) {
            // Starts from a new store for each kind, so that neither a value nor an injected
            // failure carries over from the previous round. It has to come before make(), which
            // takes the current pointer.
            store_ = std::make_shared<MemorySecretStore>();
            if (c.value) store_->set(entry_key(kind, email_), *c.value);
            if (c.failure) store_->fail(c.failure->first, std::string(c.failure->second));
            auto secrets = make(/*test_mode=*/false);
            EXPECT_EQ(describe((secrets.*load)("  ANA@example.com")), c.expected) << kind_name(kind);
        }
    }
}

// Pins down which failures a caller gets to see. A secret key store succeeds even when the store
// fails, a token write adds the unavailable prefix only for an unavailable store, and failures to
// open, like those of the device id, are passed on as they are.
TEST_F(SecretsTest, StoreFailureRulesDifferPerKind) {
    using Store =
        std::expected<void, std::string> (DeviceSecrets::*)(std::string_view, std::string_view) const;
    struct Case {
        const char* name;
        Store store;
        Op failing;
        std::string_view message;
        std::optional<std::string> expected_error;  // nothing: success
    };
    // Only token writes get this form. With kUnavailable, a failed write reports the prefix
    // followed by the full D-Bus text, while a failed open reports the D-Bus text alone.
    const std::string prefixed = std::string(kKeyringUnavailablePrefix) + std::string(kUnavailable);
    const Case cases[] = {
        {"secret key open", &DeviceSecrets::store_secret_key, Op::open, kOtherFailure, std::nullopt},
        {"secret key write", &DeviceSecrets::store_secret_key, Op::write, kUnavailable, std::nullopt},
        {"token open unavailable", &DeviceSecrets::store_session_token, Op::open, kUnavailable,
         std::string(kUnavailable)},
        {"token write unavailable", &DeviceSecrets::store_session_token, Op::write, kUnavailable, prefixed},
        {"token write other", &DeviceSecrets::store_session_token, Op::write, kOtherFailure,
         std::string(kOtherFailure)},
        {"refresh write unavailable", &DeviceSecrets::store_refresh_token, Op::write, kUnavailable, prefixed},
        {"refresh open other", &DeviceSecrets::store_refresh_token, Op::open, kOtherFailure,
         std::string(kOtherFailure)},
        {"device open", &DeviceSecrets::store_device_id, Op::open, kUnavailable, std::string(kUnavailable)},
        {"device write", &DeviceSecrets::store_device_id, Op::write, kUnavailable, std::string(kUnavailable)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_ = std::make_shared<MemorySecretStore>();
        // The failure is tied to one operation, so a case for write gets past the open first and
        // shows the rule of the later step.
        store_->fail(c.failing, std::string(c.message));
        auto secrets = make(/*test_mode=*/false);
        auto r = (secrets.*c.store)(email_, "value");
        if (c.expected_error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), *c.expected_error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error();
        }
    }

    // Without failures every kind lands in its own entry, unchanged.
    store_ = std::make_shared<MemorySecretStore>();
    auto secrets = make(/*test_mode=*/false);
    ASSERT_TRUE(secrets.store_secret_key(email_, "sk "));
    ASSERT_TRUE(secrets.store_session_token(email_, "t"));
    ASSERT_TRUE(secrets.store_refresh_token(email_, "r"));
    ASSERT_TRUE(secrets.store_device_id(email_, "d"));
    // The trailing space has to survive: the email address is normalized, the secret is not.
    EXPECT_EQ(stored(SecretKind::secret_key), "sk ");
    EXPECT_EQ(stored(SecretKind::session_token), "t");
    EXPECT_EQ(stored(SecretKind::refresh_token), "r");
    EXPECT_EQ(stored(SecretKind::device_id), "d");
}

// Covers the order inside load_or_create_device_id: a non-empty stored id wins, otherwise a new
// one is made and written before it is returned, and a failure at any step returns an error in
// place of an id.
TEST_F(SecretsTest, DeviceIdIsReadCreatedOrRefused) {
    auto secrets = make(/*test_mode=*/false);

    store_->set(entry_key(SecretKind::device_id, email_), "existing-id");
    EXPECT_EQ(secrets.load_or_create_device_id(email_).value_or("?"), "existing-id");
    // The returned id alone wouldn't show a needless rewrite of the same value; the write count
    // does.
    EXPECT_EQ(store_->counts().write, 0u);

    store_->set(entry_key(SecretKind::device_id, email_), "");  // empty counts as none: a new id
    auto fresh = secrets.load_or_create_device_id(email_);
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    EXPECT_EQ(fresh->size(), 36u);
    EXPECT_EQ(stored(SecretKind::device_id), *fresh);
    // A second call has to find the id written by the first. Without that, the device would get a
    // new identity on each call.
    EXPECT_EQ(secrets.load_or_create_device_id(email_).value_or("?"), *fresh);

    // Unlike the loads, an unavailable store is an error here, and no id is made up.
    for (Op op : {Op::open, Op::read, Op::write}) {
        store_ = std::make_shared<MemorySecretStore>();
        store_->fail(op, std::string(kUnavailable));
        // The write case matters most: an id that couldn't be kept must not be returned, because
        // the next call would produce a different one.
        auto r = make(/*test_mode=*/false).load_or_create_device_id(email_);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), kUnavailable);
    }
}

// Every thread builds its own DeviceSecrets over the one shared store, so the read, create and
// write sequence has to be guarded across instances; a lock held inside a single instance would
// not be enough here.
TEST_F(SecretsTest, ConcurrentDeviceIdCreationWritesOnce) {
    constexpr int kThreads = 16;
    std::vector<std::string> ids(kThreads);
    {
        // The threads join when this vector is destroyed at the end of the block, so the checks
        // below read the ids only after all of them have finished.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread writes only its own element of a vector sized in advance, so no lock
                // is needed. A failed call leaves an empty string, which makes the set larger than
                // one as soon as another call has succeeded.
                ids[static_cast<std::size_t>(i)] = make(false).load_or_create_device_id(email_).value_or("");
            });
        }
    }
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
    EXPECT_EQ(store_->counts().write, 1u);
}

// Clearing something that isn't there counts as success. A failure to open and a failure to remove
// are both reported under the same keyring label, with the store's text and no added prefix.
TEST_F(SecretsTest, TokenClearReportsRecordBothBackendsInOrder) {
    auto secrets = make(/*test_mode=*/false);
    // Nothing stored anywhere: success.
    EXPECT_TRUE(secrets.clear_session_token_report(email_).ok());
    EXPECT_TRUE(secrets.clear_keyring_entry(SecretKind::refresh_token, email_));

    store_->set(entry_key(SecretKind::refresh_token, email_), "r");
    EXPECT_TRUE(secrets.clear_refresh_token_report(email_).ok());
    EXPECT_FALSE(stored(SecretKind::refresh_token));

    store_->fail(Op::remove, "dbus error: timeout");
    EXPECT_EQ(secrets.clear_session_token_report(email_).lines(),
              std::vector<std::string>{"token.keyring: dbus error: timeout"});
    // Takes away the remove failure, so that the open failure set next is the only one in place.
    store_->clear_failures();
    store_->fail(Op::open, "bad name");
    EXPECT_EQ(secrets.clear_refresh_token_report(email_).lines(),
              std::vector<std::string>{"refresh.keyring: bad name"});
}

TEST_F(SecretsTest, AccountRemovalTriesEveryStepAndReportsEachFailureInOrder) {
    auto secrets = make(/*test_mode=*/true);
    if (!kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";

    // Every backend fails: a non-empty directory at each file path cannot be unlinked.
    const SecretKind kinds[] = {SecretKind::secret_key, SecretKind::session_token, SecretKind::refresh_token,
                                SecretKind::device_id};
    for (SecretKind kind : kinds) {
        // Called for its side effect too: it creates the directory that holds the files.
        ASSERT_TRUE(secrets.e2e_secret_file(kind, email_));
        fs::create_directories(e2e_file(kind) / "x");
    }
    fs::create_directories(secrets.secret_key_file_path(email_) / "x");
    store_->fail_all("dbus error: gone");

    // into_result turns the report into a single error once any step has failed. The address is
    // spelled with spaces and capitals, so every step has to normalize it to hit the prepared
    // paths.
    auto result = secrets.clear_account_secrets(" Ana@Example.com ").into_result();
    ASSERT_FALSE(result.has_value());
    // Taken from the system's own message table rather than written out, so the expectation
    // matches the wording of the platform the test runs on.
    const std::string isdir = std::error_code(EISDIR, std::system_category()).message();
    std::string lines;
    // The order is by kind, and within a kind the test mode file comes first, then the keyring,
    // then the plain file, which only the secret key has. That gives three lines for the secret
    // key and two for each of the others, joined as "secret.e2e: ...; secret.keyring: dbus error:
    // gone; ...".
    for (const char* label : {"secret.e2e", "secret.keyring", "secret.file", "token.e2e", "token.keyring",
                              "refresh.e2e", "refresh.keyring", "device.e2e", "device.keyring"}) {
        if (!lines.empty()) lines += "; ";
        lines += std::string(label) + ": " +
                 (std::string_view(label).ends_with("keyring") ? std::string("dbus error: gone") : isdir);
    }
    EXPECT_EQ(result.error(), std::string(kPartialClearPrefix) + lines + std::string(kPartialClearSuffix));
}

// A failing keyring must not stop the file steps, and the removal must stay within one account.
// Bob's files sit in the same directory, so a removal that was too broad would show up there.
TEST_F(SecretsTest, AccountRemovalWithFailingStoreStillRemovesFilesAndOtherAccountsStay) {
    auto secrets = make(/*test_mode=*/true);
    if (!kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";
    const SecretKind kinds[] = {SecretKind::secret_key, SecretKind::session_token, SecretKind::refresh_token,
                                SecretKind::device_id};
    for (SecretKind kind : kinds) {
        // The result holds true when the file was written and false when test mode is off, so
        // value_or(false) fails the test for an error as well as for a skipped write.
        ASSERT_TRUE(secrets.store_e2e_secret(kind, email_, "v").value_or(false));
        ASSERT_TRUE(secrets.store_e2e_secret(kind, "bob@example.com", "bob").value_or(false));
    }
    // secret_key_file_path only works out the path, so the directory has to be made here before
    // the file can be written.
    fs::create_directories(secrets.secret_key_file_path(email_).parent_path());
    write_file(secrets.secret_key_file_path(email_), "sk");
    store_->fail(Op::remove, "Platform secure storage failure: locked");

    auto report = secrets.clear_account_secrets(email_);
    // Steps that succeed leave no line. The files were all removed, so only the four keyring steps
    // appear, in the order of the kinds.
    EXPECT_EQ(report.lines(), (std::vector<std::string>{
                                  "secret.keyring: Platform secure storage failure: locked",
                                  "token.keyring: Platform secure storage failure: locked",
                                  "refresh.keyring: Platform secure storage failure: locked",
                                  "device.keyring: Platform secure storage failure: locked",
                              }));
    for (SecretKind kind : kinds) {
        EXPECT_FALSE(fs::exists(e2e_file(kind))) << kind_name(kind);
        EXPECT_EQ(describe(secrets.load_e2e_secret(kind, "bob@example.com")), "value:bob");
    }
    EXPECT_FALSE(fs::exists(secrets.secret_key_file_path(email_)));
}

TEST_F(SecretsTest, SecretKeyFilePathAndDeletion) {
    auto secrets = make(/*test_mode=*/false);
    // Built by hand so that a change to the layout or the naming is noticed: existing files could
    // no longer be found under a different path. Unlike the test mode files, the name hashes the
    // address alone, without a kind.
    fs::path expected =
        dir_ / "base" / "kelvovault" / "device" / (stable_name_hex("ana@example.com") + ".sk");
    EXPECT_EQ(secrets.secret_key_file_path(" ANA@example.com\t"), expected);

    EXPECT_TRUE(secrets.delete_secret_key_file(email_));  // nothing there, not even the directory
    fs::create_directories(expected.parent_path());
    write_file(expected, "sk");
    ASSERT_TRUE(secrets.delete_secret_key_file(email_));
    EXPECT_FALSE(fs::exists(expected));

    // A link at the path is removed itself; its target is left alone.
    write_file(dir_ / "target", "keep");
    fs::create_symlink(dir_ / "target", expected);
    ASSERT_TRUE(secrets.delete_secret_key_file(email_));
    // is_symlink looks at the path itself. The target's content is checked separately, since
    // deleting through the link would have destroyed it.
    EXPECT_FALSE(fs::is_symlink(expected));
    EXPECT_EQ(read_file(dir_ / "target"), "keep");
}

// Shows the order of choice: APPDATA, then USERPROFILE with "AppData/Roaming" added, then HOME as
// it is, and finally the current directory. With all three set to /a, /p and /h the answer is /a;
// without the first it is /p/AppData/Roaming.
TEST_F(SecretsTest, SecretKeyFileBaseFromEnvironment) {
    struct Case {
        const char* appdata;
        const char* profile;
        const char* home;
        fs::path expected;
    };
    const Case cases[] = {
        {"/a", "/p", "/h", "/a"},
        {nullptr, "/p", "/h", fs::path("/p") / "AppData" / "Roaming"},
        {"/a\xff", "/p", "/h", fs::path("/p") / "AppData" / "Roaming"},  // not Unicode: unset
        {nullptr, nullptr, "/h", "/h"},
        {nullptr, nullptr, nullptr, "."},
    };
    for (const auto& c : cases) {
        ScopedEnv a("APPDATA", c.appdata), p("USERPROFILE", c.profile), h("HOME", c.home);
        EXPECT_EQ(secret_key_file_base_from_environment(), c.expected);
    }
}

// ---- Test mode ----

TEST_F(SecretsTest, TestModeOffTouchesNoFiles) {
    auto secrets = make(/*test_mode=*/false);
    EXPECT_FALSE(secrets.test_mode());
    EXPECT_FALSE(secrets.e2e_secret_file(SecretKind::session_token, email_));
    // The fallback is the opposite of the expected value on purpose: an error would turn into true
    // and fail, so only a real "not handled" answer passes.
    EXPECT_EQ(secrets.store_e2e_secret(SecretKind::session_token, email_, "t").value_or(true), false);
    EXPECT_EQ(secrets.clear_e2e_secret(SecretKind::session_token, email_).value_or(true), false);
    EXPECT_EQ(describe(secrets.load_e2e_secret(SecretKind::session_token, email_)), "none");
    ASSERT_TRUE(secrets.store_session_token(email_, "t"));
    EXPECT_EQ(stored(SecretKind::session_token), "t");
    // Even the outermost directory must be absent, which shows that none of the calls above
    // created a path along the way.
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(SecretsTest, TestModeFilesAreOwnerOnlyExactAndReplaced) {
    auto secrets = make(/*test_mode=*/true);
    if (!kTestModeCompiled) {
        EXPECT_FALSE(secrets.test_mode());  // the configuration is ignored without it
        GTEST_SKIP() << "test mode is not compiled into this build";
    }
    ASSERT_TRUE(secrets.test_mode());
    auto path = secrets.e2e_secret_file(SecretKind::session_token, " ANA@example.com ");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, e2e_file(SecretKind::session_token));
    // The lookup above has already created the directory, before any secret is stored, so its mode
    // has to be right from that moment.
    EXPECT_EQ(mode_of(e2e_dir()), 0700u);

    ASSERT_TRUE(secrets.store_session_token(email_, "tok\n "));
    EXPECT_EQ(read_file(*path), "tok\n ");  // no line end added, nothing trimmed
    EXPECT_EQ(mode_of(*path), 0600u);
    EXPECT_EQ(store_->size(), 0u);  // the store is not written in test mode

    ASSERT_TRUE(secrets.store_session_token(email_, "second"));
    EXPECT_EQ(describe(secrets.load_session_token(email_)), "value:second");
    // The second store replaced an existing file. A count of one means the directory holds the
    // secret's file and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(e2e_dir()), fs::directory_iterator()), 1)
        << "temporary files left behind";

    // True here means that test mode handled the request, not that a file was deleted, which is
    // why the repeated clear below gives true as well.
    EXPECT_TRUE(secrets.clear_e2e_secret(SecretKind::session_token, email_).value_or(false));
    EXPECT_FALSE(fs::exists(*path));
    EXPECT_TRUE(secrets.clear_e2e_secret(SecretKind::session_token, email_).value_or(false));  // none: fine
}

// In test mode a load asks the file first and the store second. An empty file counts as missing,
// so both lead to the store, where the usual rule for an unavailable store applies.
TEST_F(SecretsTest, TestModeMissingOrEmptyFileFallsThroughToTheStore) {
    auto secrets = make(/*test_mode=*/true);
    if (!kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";
    store_->set(entry_key(SecretKind::refresh_token, email_), "from-store");
    EXPECT_EQ(describe(secrets.load_refresh_token(email_)), "value:from-store");

    ASSERT_TRUE(secrets.e2e_secret_file(SecretKind::refresh_token, email_));
    write_file(e2e_file(SecretKind::refresh_token), "");
    EXPECT_EQ(describe(secrets.load_refresh_token(email_)), "value:from-store");

    store_->fail(Op::read, std::string(kUnavailable));  // no secret service: nothing
    EXPECT_EQ(describe(secrets.load_refresh_token(email_)), "none");

    // An empty device-id file: a new id is made and kept in the file.
    store_->clear_failures();
    ASSERT_TRUE(secrets.e2e_secret_file(SecretKind::device_id, email_));
    write_file(e2e_file(SecretKind::device_id), "");
    auto id = secrets.load_or_create_device_id(email_);
    ASSERT_TRUE(id.has_value()) << id.error();
    // In test mode the new id goes to the file, and the next call has to return it from there.
    EXPECT_EQ(read_file(e2e_file(SecretKind::device_id)), *id);
    EXPECT_EQ(secrets.load_or_create_device_id(email_).value_or("?"), *id);
}

TEST_F(SecretsTest, TestModeUnreadableFilesAreErrorsNotFallThroughs) {
    auto secrets = make(/*test_mode=*/true);
    if (!kTestModeCompiled) GTEST_SKIP() << "test mode is not compiled into this build";
    // Every kind has a value in the store, so a load that wrongly fell through would succeed with
    // "from-store" and be caught by the checks for an error.
    store_->set(entry_key(SecretKind::session_token, email_), "from-store");
    store_->set(entry_key(SecretKind::refresh_token, email_), "from-store");
    store_->set(entry_key(SecretKind::secret_key, email_), "from-store");
    ASSERT_TRUE(secrets.e2e_secret_file(SecretKind::session_token, email_));

    // A FIFO must not block the load.
    ASSERT_EQ(::mkfifo(e2e_file(SecretKind::session_token).c_str(), 0600), 0);
    auto fifo = secrets.load_session_token(email_);
    ASSERT_FALSE(fifo.has_value());

    // A link planted at the path is not followed on read, and a write replaces the link, not
    // the file it points to.
    write_file(dir_ / "elsewhere", "planted");
    fs::create_symlink(dir_ / "elsewhere", e2e_file(SecretKind::refresh_token));
    auto link = secrets.load_refresh_token(email_);
    ASSERT_FALSE(link.has_value());
    // ELOOP is what the system reports when a path is opened with links refused and its last part
    // is a link.
    EXPECT_EQ(link.error(), std::error_code(ELOOP, std::system_category()).message());
    ASSERT_TRUE(secrets.store_refresh_token(email_, "mine"));
    EXPECT_EQ(read_file(dir_ / "elsewhere"), "planted");
    EXPECT_FALSE(fs::is_symlink(e2e_file(SecretKind::refresh_token)));
    EXPECT_EQ(describe(secrets.load_refresh_token(email_)), "value:mine");

    // An oversized file is refused rather than read whole.
    {
        // The block closes the stream, so all 2 << 20 bytes (2,097,152) are on disk before the
        // load looks at the file.
        std::ofstream big(e2e_file(SecretKind::secret_key), std::ios::binary);
        big << std::string(2 << 20, 'x');
    }
    EXPECT_FALSE(secrets.load_secret_key(email_).has_value());

    // A write into a directory that cannot be created reports the system's text.
    write_file(dir_ / "blocker", "");
    DeviceSecretsConfig config;
    // A regular file stands where the data directory should be, so nothing can be created below it
    // and the system answers ENOTDIR.
    config.e2e_data_dir = dir_ / "blocker";
    DeviceSecrets blocked(store_, config);
    auto w = blocked.store_session_token(email_, "t");
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error(), std::error_code(ENOTDIR, std::system_category()).message());
    // The same broken directory is no error for a load: no file can exist there, so it counts as
    // missing and the store is asked.
    EXPECT_EQ(describe(blocked.load_session_token(email_)), "value:from-store");
}

TEST_F(SecretsTest, FromEnvironmentEnablesTestModeOnlyForExactlyOne) {
    struct Case {
        const char* e2e;
        bool with_dir;
        bool on;
    };
    // "01" shows that the variable is compared as text and not as a number, and the last case
    // shows that the switch alone does nothing without a directory. The first case is on only in
    // builds that include test mode.
    const Case cases[] = {{"1", true, kTestModeCompiled}, {"01", true, false}, {"1", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e2e);
        ScopedEnv e("KELVOVAULT_E2E", c.e2e);
        // The temporary path lives until the end of this declaration, so the pointer is valid
        // while the constructor runs.
        ScopedEnv d("KELVOVAULT_E2E_DATA_DIR", c.with_dir ? (dir_ / "env").c_str() : nullptr);
        ::testing::internal::CaptureStderr();
        // Only this call may run while stderr is captured. Turning test mode on prints one line
        // naming the directory, and leaving it off prints nothing.
        auto secrets = DeviceSecrets::from_environment();
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(secrets->test_mode(), c.on);
        if (c.on) {
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_EQ(err.back(), '\n');
            EXPECT_NE(err.find((dir_ / "env").string()), std::string::npos) << err;
            EXPECT_EQ(
                *secrets->e2e_secret_file(SecretKind::device_id, email_),
                dir_ / "env" / "device-secrets" / (stable_name_hex("device:ana@example.com") + ".secret"));
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

}  // namespace
}  // namespace kelvo_desktop::secrets
