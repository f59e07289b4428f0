// Special files where the vault, its lock or its marker should be: named
// pipes, sockets, devices, directories, sparse giants. Every operation must
// answer promptly with a clear error and leave the directory as it was; each
// runs in a child process so that a blocked open fails the test instead of
// hanging it. Also the quoted form of paths in messages.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>

#include "storage_test_util.hpp"

namespace {

namespace fs = std::filesystem;
namespace st = kelvo_core::storage;
using storage_test::make_container;
using storage_test::read_file;
using storage_test::TempDir;
using ::testing::StartsWith;

// Runs `op` in a child process and returns its text ("ok" or the error), or
// a description of how the child failed to answer within `seconds`.
std::string run_bounded(const std::function<std::string()>& op, int seconds = 10) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid < 0) return "fork failed";
    if (pid == 0) {
        ::close(fds[0]);
        const std::string msg = op();
        (void)!::write(fds[1], msg.data(), msg.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string msg;
    pollfd pfd{fds[0], POLLIN, 0};
    bool timed_out = false;
    for (;;) {
        const int ready = ::poll(&pfd, 1, seconds * 1000);
        if (ready == 0) {
            timed_out = true;
            break;
        }
        char buf[512];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        msg.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (timed_out) return "<blocked for " + std::to_string(seconds) + " s>";
    if (WIFSIGNALED(status)) return "<died by signal " + std::to_string(WTERMSIG(status)) + ">";
    return msg;
}

std::string text_of(const std::expected<void, std::string>& r) {
    return r ? "ok" : r.error();
}

// Every entry of a directory: its kind, size and, for small regular files, content.
using Snapshot = std::map<std::string, std::tuple<unsigned, long long, std::string>>;

Snapshot snapshot(const fs::path& dir) {
    Snapshot out;
    for (const auto& e : fs::directory_iterator(dir)) {
        struct stat s{};
        ::lstat(e.path().c_str(), &s);
        std::string content;
        if (S_ISREG(s.st_mode) && s.st_size < (1 << 20)) content = read_file(e.path());
        out[e.path().filename().string()] = {s.st_mode, static_cast<long long>(s.st_size), content};
    }
    return out;
}

enum class Target { kVault, kLock, kMarker };
enum class Thing { kFifo, kFifoWithReader, kSocket, kDevZeroLink, kSparseOverLimit, kSparse4GiB, kDirectory };
enum class Op {
    kLoad,
    kMatches,
    kSaveMarkPending,
    kSaveClearPending,
    kSavePlain,
    kReplaceMalformed,
    kIfAbsent
};

struct Fixture {
    TempDir tmp;
    fs::path vault = tmp.path() / "vault.db";
    int reader = -1;  // read end held open for kFifoWithReader

    Fixture() {
        // The lock file exists once a vault was saved, so a later save adds nothing.
        EXPECT_TRUE(st::save_local_vault_if_absent(vault, make_container(1)));
    }
    ~Fixture() {
        if (reader >= 0) ::close(reader);
    }

    fs::path path_of(Target t) const {
        switch (t) {
            case Target::kVault:
                return vault;
            case Target::kLock:
                return vault.string() + ".lock";
            case Target::kMarker:
                return st::sync_marker_path(vault);
        }
        return {};
    }

    void place(Target t, Thing thing) {
        const fs::path p = path_of(t);
        std::error_code ec;
        fs::remove(p, ec);
        switch (thing) {
            case Thing::kFifo:
            case Thing::kFifoWithReader:
                ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << std::strerror(errno);
                if (thing == Thing::kFifoWithReader) {
                    reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    ASSERT_GE(reader, 0);
                }
                break;
            case Thing::kSocket: {
                const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                ASSERT_GE(s, 0);
                sockaddr_un addr{};
                addr.sun_family = AF_UNIX;
                ASSERT_LT(p.native().size(), sizeof addr.sun_path);
                std::memcpy(addr.sun_path, p.c_str(), p.native().size());
                ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
                    << std::strerror(errno);
                ::close(s);  // the socket file stays
                break;
            }
            case Thing::kDevZeroLink:
                fs::create_symlink("/dev/zero", p);
                break;
            case Thing::kSparseOverLimit:
            case Thing::kSparse4GiB: {
                const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                const off_t size = thing == Thing::kSparse4GiB
                                       ? off_t{4} << 30
                                       : static_cast<off_t>(st::kMaxVaultFileSize) + 1;
                ASSERT_EQ(::ftruncate(fd, size), 0) << std::strerror(errno);
                ::close(fd);
                break;
            }
            case Thing::kDirectory:
                fs::create_directory(p);
                break;
        }
    }

    std::string run(Op op) const {
        const auto c1 = make_container(1);
        const auto c2 = make_container(2);
        const fs::path p = vault;
        return run_bounded([&]() -> std::string {
            switch (op) {
                case Op::kLoad: {
                    auto r = st::load_local_vault(p);
                    return r ? "ok" : r.error();
                }
                case Op::kMatches: {
                    auto r = st::local_vault_matches(p, c1);
                    return r ? (*r ? "ok" : "differs") : r.error();
                }
                case Op::kSaveMarkPending:
                    return text_of(st::save_local_vault_with_sync_intent(p, c1, c2, true));
                case Op::kSaveClearPending:
                    return text_of(st::save_local_vault_with_sync_intent(p, c1, c2, false));
                case Op::kSavePlain:
                    return text_of(st::save_local_vault_if_unchanged(p, c1, c2));
                case Op::kReplaceMalformed:
                    return text_of(st::replace_malformed_vault_if_unchanged(p, "{broken", c2));
                case Op::kIfAbsent:
                    return text_of(st::save_local_vault_if_absent(p, c2));
            }
            return "unknown op";
        });
    }
};

const std::string kPipe = "not a regular file (a named pipe)";
const std::string kTooLarge = "File too large (the limit is 64 MiB)";

TEST(StorageNonRegularFiles, RefusedPromptlyAndNothingChanges) {
    struct Case {
        Target target;
        Thing thing;
        Op op;
        std::string want;
    };
    const std::string open_vault = "Failed to open vault file: ";
    const std::string read_vault = "Failed to read vault file: ";
    const std::string read_local = "Failed to read local vault: ";
    const std::string open_lock = "Failed to open vault file lock: ";
    const std::string marker = "Failed to write sync marker: ";
    const Case cases[] = {
        // At the vault path: readers and every locked writer.
        {Target::kVault, Thing::kFifo, Op::kLoad, open_vault + kPipe},
        {Target::kVault, Thing::kFifo, Op::kMatches, open_vault + kPipe},
        {Target::kVault, Thing::kFifo, Op::kSaveMarkPending, open_vault + kPipe},
        {Target::kVault, Thing::kFifo, Op::kSavePlain, open_vault + kPipe},
        {Target::kVault, Thing::kFifo, Op::kReplaceMalformed, read_local + kPipe},
        {Target::kVault, Thing::kFifo, Op::kIfAbsent, std::string(st::kErrAlreadyExists)},
        {Target::kVault, Thing::kFifoWithReader, Op::kLoad, open_vault + kPipe},
        {Target::kVault, Thing::kSocket, Op::kLoad, open_vault + "not a regular file (a socket)"},
        {Target::kVault, Thing::kSocket, Op::kReplaceMalformed, read_local + "not a regular file (a socket)"},
        {Target::kVault, Thing::kDevZeroLink, Op::kLoad,
         open_vault + "not a regular file (a character device)"},
        {Target::kVault, Thing::kDevZeroLink, Op::kSaveClearPending,
         open_vault + "not a regular file (a character device)"},
        {Target::kVault, Thing::kDevZeroLink, Op::kReplaceMalformed,
         read_local + "not a regular file (a character device)"},
        {Target::kVault, Thing::kSparseOverLimit, Op::kLoad, read_vault + kTooLarge},
        {Target::kVault, Thing::kSparseOverLimit, Op::kSaveMarkPending, read_vault + kTooLarge},
        {Target::kVault, Thing::kSparseOverLimit, Op::kReplaceMalformed, read_local + kTooLarge},
        {Target::kVault, Thing::kSparse4GiB, Op::kLoad, read_vault + kTooLarge},
        {Target::kVault, Thing::kSparse4GiB, Op::kMatches, read_vault + kTooLarge},
        {Target::kVault, Thing::kDirectory, Op::kLoad, read_vault + "Is a directory"},
        {Target::kVault, Thing::kDirectory, Op::kSaveMarkPending, read_vault + "Is a directory"},
        {Target::kVault, Thing::kDirectory, Op::kReplaceMalformed, read_local + "Is a directory"},
        // At the lock: every writer needs it before anything else.
        {Target::kLock, Thing::kFifo, Op::kSaveMarkPending, open_lock + kPipe},
        {Target::kLock, Thing::kFifo, Op::kSavePlain, open_lock + kPipe},
        {Target::kLock, Thing::kFifo, Op::kReplaceMalformed, open_lock + kPipe},
        {Target::kLock, Thing::kFifo, Op::kIfAbsent, open_lock + kPipe},
        {Target::kLock, Thing::kFifoWithReader, Op::kSaveMarkPending, open_lock + kPipe},
        {Target::kLock, Thing::kSocket, Op::kSaveMarkPending, open_lock + "not a regular file (a socket)"},
        {Target::kLock, Thing::kDevZeroLink, Op::kSaveMarkPending,
         open_lock + "Too many levels of symbolic links"},
        {Target::kLock, Thing::kDirectory, Op::kSaveMarkPending, open_lock + "Is a directory"},
        // At the marker: written under the lock, before the vault is touched.
        {Target::kMarker, Thing::kFifo, Op::kSaveMarkPending, marker + kPipe},
        {Target::kMarker, Thing::kFifoWithReader, Op::kSaveMarkPending, marker + kPipe},
        {Target::kMarker, Thing::kSocket, Op::kSaveMarkPending, marker + "not a regular file (a socket)"},
        {Target::kMarker, Thing::kDevZeroLink, Op::kSaveMarkPending,
         marker + "Too many levels of symbolic links"},
        {Target::kMarker, Thing::kDirectory, Op::kSaveMarkPending, marker + "Is a directory"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("row " + std::to_string(row++));
        Fixture f;
        f.place(c.target, c.thing);
        const Snapshot before = snapshot(f.tmp.path());
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(f.run(c.op), c.want);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(snapshot(f.tmp.path()), before);
    }
}

// A failed save releases the lock: the next writer is not held up.
TEST(StorageNonRegularFiles, LockIsFreeAfterRefusal) {
    Fixture f;
    f.place(Target::kMarker, Thing::kFifo);
    EXPECT_EQ(f.run(Op::kSaveMarkPending), "Failed to write sync marker: " + kPipe);
    EXPECT_EQ(f.run(Op::kSaveClearPending), "ok");
    auto loaded = st::load_local_vault(f.vault);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, make_container(2));
}

// A file exactly at the limit is still read (and here fails only to parse).
TEST(StorageNonRegularFiles, FileAtTheLimitIsRead) {
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(st::kMaxVaultFileSize)), 0);
    ::close(fd);
    auto r = st::load_local_vault(p);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), StartsWith("Failed to parse vault file JSON: "));
}

#if defined(KELVO_ASAN_RUNTIME)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

// Running out of memory while reading is an error text, not an uncaught
// std::bad_alloc that ends the program. The address space limit applies to
// a child process only.
TEST(StorageNonRegularFiles, OutOfMemoryIsAnErrorText) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer reserves far more address space than any limit";
    TempDir tmp;
    const fs::path p = tmp.path() / "vault.db";
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 48 << 20), 0);
    ::close(fd);
    const std::string got = run_bounded([&]() -> std::string {
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            char text[64] = {};
            if (std::fgets(text, sizeof text, f) == nullptr ||
                std::from_chars(text, text + std::strlen(text), pages).ec != std::errc{})
                pages = 0;
            std::fclose(f);
        }
        if (pages == 0) return "cannot read /proc/self/statm";
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (16 << 20);
        rlimit lim{limit, limit};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) return "setrlimit failed";
        auto r = st::load_local_vault(p);
        return r ? "ok" : r.error();
    });
    EXPECT_EQ(got, "Failed to read vault file: Cannot allocate memory");
}

// The quoted debug form of paths in messages.
TEST(StorageQuotedPath, Table) {
    struct Case {
        std::string path;
        std::string want;
    };
    const Case cases[] = {
        {"/home/a b/vault.db", R"("/home/a b/vault.db")"},
        {"q\"b\\s'", R"("q\"b\\s\'")"},
        {std::string("t\tr\rn\nz") + '\0' + "x", R"("t\tr\rn\nz\0x")"},
        // C0 and DEL
        {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        // C1: U+0080, U+0085 (next line), U+009F
        {"\xc2\x80\xc2\x85\xc2\x9f", R"("\u{80}\u{85}\u{9f}")"},
        // line and paragraph separators
        {"a\xe2\x80\xa8z\xe2\x80\xa9", R"("a\u{2028}z\u{2029}")"},
        // separators other than the space: no-break, ideographic, thin
        {"\xc2\xa0\xe3\x80\x80\xe2\x80\x89 ", R"("\u{a0}\u{3000}\u{2009} ")"},
        // format characters: soft hyphen, zero-width space, right-to-left override, byte order mark
        {"\xc2\xad\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf", R"("\u{ad}\u{200b}\u{202e}\u{feff}")"},
        // a combining mark, private use, unassigned, the last code point
        {"e\xcc\x81\xee\x80\x80\xcd\xb8\xf4\x8f\xbf\xbf", R"("e\u{301}\u{e000}\u{378}\u{10ffff}")"},
        // printable text outside ASCII stays as it is
        {"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80",
         "\"caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80\""},
        // bytes that are not UTF-8: stray, truncated, overlong, surrogate, beyond U+10FFFF
        {"\xff\x80", R"("\xFF\x80")"},
        {"\xe2\x80"
         "a",
         R"("\xE2\x80a")"},
        {"\xc0\xaf", R"("\xC0\xAF")"},
        {"\xed\xa0\x80", R"("\xED\xA0\x80")"},
        {"\xf4\x90\x80\x80", R"("\xF4\x90\x80\x80")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(st::quoted_path(fs::path(c.path)), c.want) << c.want;
    }
}

// The form reaches the message of a missing vault file.
TEST(StorageQuotedPath, InNotFoundMessage) {
    TempDir tmp;
    const fs::path missing = tmp.path() /
                             "a\xc2\x85"
                             "b\xe2\x80\xa8"
                             "c" /
                             "vault.db";
    auto r = st::load_local_vault(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Vault file not found at \"" + tmp.path().string() + "/a\\u{85}b\\u{2028}c/vault.db\"");
}

}  // namespace
