// The files module against real descriptors: pipes interrupted by real signals, sockets with slow,
// absent and gone peers, files replaced under a concurrent reader and under umasks, and the
// failures that must leave the old file and nothing else behind.

#include "kelvo_desktop/files/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace files = kelvo_desktop::files;
using files::Fd;
using files::Step;
using Clock = std::chrono::steady_clock;

// Gives a test its own folder under /tmp and removes it with its content at the end of the scope,
// also when an assertion leaves the test early.
class TempDir {
   public:
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/kelvo-files-XXXXXX";
        // ASSERT macros return from the function and cannot be used in a constructor, and without
        // a folder no test here can go on.
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // A test may leave a folder without write rights.
        for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
             it.increment(ec)) {
            // Links are left out because changing permissions follows them and would alter the
            // folder they point to.
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, ec);
        }
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

   private:
    fs::path path_;
};

// The umask belongs to the whole process, so it is put back at the end of the scope, even after a
// failed assertion, and no other test runs under it.
class UmaskScope {
   public:
    explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskScope() { ::umask(previous_); }

   private:
    mode_t previous_;
};

// A file that cannot be opened reads as an empty string, so a comparison with some expected text
// still fails for it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of the statement, so the text is in the file when the
// function returns.
void spit(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// lstat reports on a link itself instead of its target. The mask keeps the permission bits
// together with setuid, setgid and sticky.
mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Lists one level by name, hidden files included, which is how tests detect a temporary file left
// behind. An unreadable folder gives an empty set.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

// F_GETFD fails on a closed number. The answer concerns the number alone: if it was handed out
// again, it counts as open.
bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Polls a condition that another thread or the kernel makes true; gives up (false) only after a
// bound far beyond any healthy run, so that a broken build fails instead of hanging.
bool eventually(const std::function<bool()>& condition) {
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0 but byte
// 256 is (1792 + 1) % 256 = 1. A block that is lost, repeated or moved by 256 bytes therefore
// shows in a comparison.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return out;
}

// ---- Descriptors ------------------------------------------------------------------------------

TEST(FilesFd, ClosesExactlyOnce) {
    {
        SCOPED_TRACE("moved from: only the last holder closes");
        // The bare number is kept so that the kernel can be asked about it after the owners are
        // gone.
        const int n = open_null();
        {
            Fd a(n);
            Fd b(std::move(a));
            EXPECT_FALSE(a.ok());
            {
                Fd c;
                c = std::move(b);
                EXPECT_EQ(c.get(), n);
            }
            // a and b are still alive here but hold nothing; the descriptor was closed with c at
            // the end of the inner scope.
            EXPECT_FALSE(is_open(n));
        }
    }
    {
        SCOPED_TRACE("close() then destruction: the number handed out again stays open");
        // The lambda makes a die after the same number has been opened again. If the destructor
        // closed a second time, it would hit that new descriptor, and the check after the call
        // would find it closed.
        const int reused = [] {
            Fd a(open_null());
            const int n = a.get();
            EXPECT_EQ(a.close(), 0);
            EXPECT_FALSE(a.ok());
            const int again = open_null();
            EXPECT_EQ(again, n);  // the lowest free number: the one just closed
            return again;
        }();
        EXPECT_TRUE(is_open(reused));
        ::close(reused);
    }
    {
        SCOPED_TRACE("assigned over: the old descriptor closes, the new one stays");
        const int first = open_null();
        const int second = open_null();
        Fd a(first);
        // The temporary gives its number away in the move, so its destruction at the end of this
        // statement must not close second.
        a = Fd(second);
        EXPECT_FALSE(is_open(first));
        EXPECT_TRUE(is_open(second));
        a.reset(second);  // the same number again is kept, not closed
        EXPECT_TRUE(is_open(second));
    }
    {
        SCOPED_TRACE("released: closes nothing");
        int n = -1;
        {
            Fd a(open_null());
            // After release the number belongs to the test, which has to close it itself.
            n = a.release();
        }
        EXPECT_TRUE(is_open(n));
        ::close(n);
    }
    // close() returns the error number directly, 0 on success, so an empty Fd reports EBADF and
    // not -1.
    EXPECT_EQ(Fd().close(), EBADF);
}

// ---- Whole writes ---------------------------------------------------------------------------

std::atomic<int> g_signals{0};
void count_signal(int) {
    g_signals.fetch_add(1);
}

// A pipe of one page, a signal handler installed without SA_RESTART (so a blocked write really
// returns early), and a writer thread whose state is read from the kernel.
class InterruptedPipe : public ::testing::Test {
   protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end_ = Fd(fds[0]);
        write_end_ = fds[1];
        (void)::fcntl(write_end_, F_SETPIPE_SZ, 4096);
        struct sigaction sa{};
        sa.sa_handler = count_signal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = 0;
        ASSERT_EQ(::sigaction(SIGUSR1, &sa, &previous_), 0);
        // Reset for each test, because interrupt_writer() waits for exact running totals that
        // start at 1.
        g_signals = 0;
    }
    void TearDown() override {
        // A test stopped by an assertion leaves the thread running, and destroying a joinable
        // std::thread ends the process. The read end has to go before the join, or the join could
        // wait for a writer that itself waits for room in the pipe.
        if (writer_.joinable()) {
            read_end_.reset();  // a writer still blocked fails with EPIPE and ends
            writer_.join();
        }
        ::sigaction(SIGUSR1, &previous_, nullptr);
    }

    // FIONREAD counts the unread bytes without taking any out.
    std::size_t buffered() const {
        int n = 0;
        EXPECT_EQ(::ioctl(read_end_.get(), FIONREAD, &n), 0);
        return static_cast<std::size_t>(n);
    }

    // Fills the pipe to the brim without blocking.
    std::size_t fill() {
        // Non-blocking mode is needed just for the filling, where a full pipe must end the loop.
        // The old flags are restored because the tests need the writer thread to block in write.
        const int flags = ::fcntl(write_end_, F_GETFL);
        ::fcntl(write_end_, F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(512, 'x');
        while (::write(write_end_, chunk.data(), chunk.size()) > 0) {
        }
        ::fcntl(write_end_, F_SETFL, flags);
        // The real amount is measured and not taken to be 4096, since the request for a pipe of
        // that size may not be granted.
        return buffered();
    }

    void start_writer(std::string payload) {
        // The thread owns its copy of the payload. It stores the result before closing the write
        // end; that close is what gives read_to_end() its end of file, so without it the test
        // would wait forever.
        writer_ = std::thread([this, payload = std::move(payload)] {
            // Written before the atomic tid_, so whoever has seen a nonzero tid_ may read this
            // plain member.
            writer_thread_ = ::pthread_self();
            tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
            ok_ = files::write_all(write_end_, payload);
            // errno is separate for each thread, so it has to be saved here, and before the close
            // that could change it.
            err_ = errno;
            ::close(write_end_);
            done_ = true;
        });
        ASSERT_TRUE(eventually([&] { return tid_.load() != 0; }));
    }

    // Whether the writer sleeps inside write(2): the kernel names the syscall of a blocked task.
    bool writer_blocked_in_write() const {
        // For a blocked task this file starts with the syscall number. For a running one it holds
        // the word "running", the extraction fails and the answer is false.
        std::ifstream in("/proc/self/task/" + std::to_string(tid_.load()) + "/syscall");
        long nr = -1;
        return static_cast<bool>(in >> nr) && nr == SYS_write;
    }

    void interrupt_writer(int expected_count) {
        // The signal is sent to the writer thread itself; one sent to the process could be handled
        // by another thread and leave the write undisturbed.
        ASSERT_EQ(::pthread_kill(writer_thread_, SIGUSR1), 0);
        // Waits until the handler has run, so that the caller's next look at the writer cannot
        // mistake the state before the signal for the one after it. The count is a running total,
        // not one per call.
        ASSERT_TRUE(eventually([&] { return g_signals.load() == expected_count; }));
    }

    // One read may return less than was asked for, hence the loop. End of file or an error gives a
    // shorter string, which the caller's comparison catches.
    std::string read_exactly(std::size_t n) {
        std::string out(n, '\0');
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::read(read_end_.get(), out.data() + got, n - got);
            if (r <= 0) break;
            got += static_cast<std::size_t>(r);
        }
        out.resize(got);
        return out;
    }

    // Returns when the writer has closed its end and the pipe is empty.
    std::string read_to_end() {
        std::string out;
        char buf[8192];
        for (;;) {
            const ssize_t r = ::read(read_end_.get(), buf, sizeof buf);
            if (r <= 0) return out;
            out.append(buf, static_cast<std::size_t>(r));
        }
    }

    Fd read_end_;
    int write_end_ = -1;  // the writer thread closes it
    struct sigaction previous_{};
    std::thread writer_;
    pthread_t writer_thread_{};
    // 0 means that the thread has not started yet.
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> ok_{false};
    std::atomic<int> err_{0};
    std::atomic<bool> done_{false};
};

// First a signal while nothing of the current write has been taken (write fails with EINTR),
// then one after part of it has been taken (write returns short): every byte arrives once and in
// order, and the write reports success only when all of it is through.
TEST_F(InterruptedPipe, EveryByteArrivesAcrossEintrAndShortWrites) {
    const std::size_t prefill = fill();
    ASSERT_GT(prefill, 0u);
    // More than the pipe can hold even after the filling is drained, and not a multiple of it:
    // with a prefill of 4096 this is 12411 bytes. The writer is thus certain to block again
    // halfway.
    const std::string payload = pattern(3 * prefill + 123);
    start_writer(payload);

    ASSERT_TRUE(eventually([&] { return writer_blocked_in_write(); }));
    interrupt_writer(1);  // the pipe is full: the write had taken nothing
    // After the signal the writer either tries again or has given up. Both end the wait, and the
    // next line tells them apart without running into the time limit.
    ASSERT_TRUE(eventually([&] { return writer_blocked_in_write() || done_.load(); }));
    ASSERT_FALSE(done_.load()) << "gave up on an interrupted write: " << files::os_error(err_.load());

    // Takes out exactly the filler and leaves payload bytes in the pipe for the final comparison.
    ASSERT_EQ(read_exactly(prefill), std::string(prefill, 'x'));
    // The writer refills the pipe with the payload's start and waits for room for the rest.
    ASSERT_TRUE(eventually([&] { return buffered() > 0 && writer_blocked_in_write(); }));
    // More than nothing and less than the whole payload is in the pipe while the writer sleeps, so
    // the second signal meets a write that is partly done.
    const std::size_t taken = buffered();
    ASSERT_LT(taken, payload.size());
    interrupt_writer(2);  // the write returns the part it had taken

    // Reading comes before the join, because the writer cannot finish until the rest has been
    // drained.
    const std::string received = read_to_end();
    writer_.join();
    EXPECT_TRUE(ok_.load()) << files::os_error(err_.load());
    EXPECT_EQ(received.size(), payload.size());
    // Compared inside EXPECT_TRUE so that a failure does not print thousands of binary bytes.
    EXPECT_TRUE(received == payload) << "bytes lost, repeated or reordered";
}

TEST(FilesWriteAll, FailuresCarryTheirErrorNumber) {
    struct Case {
        const char* name;
        // A factory, so each descriptor is made when its case runs and closed at the end of that
        // round.
        std::function<Fd()> target;
        int expected;
    };
    // Returns the write end and puts the read end into the given vector, so the caller decides how
    // long the pipe has a reader.
    auto pipe_pair = [](std::vector<Fd>& keep) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        keep.emplace_back(fds[0]);
        return fds[1];
    };
    // Has to outlive the loop below: if the read end of the full pipe closed early, that case
    // would fail with EPIPE instead of EAGAIN.
    std::vector<Fd> keep;
    const std::vector<Case> cases = {
        {"reader gone",
         [&] {
             std::vector<Fd> gone;
             return Fd(pipe_pair(gone));  // the read end closes with `gone`
         },
         EPIPE},
        {"opened for reading only", [] { return Fd(open_null()); }, EBADF},
        {"non-blocking and full",
         [&] {
             Fd w(pipe_pair(keep));
             ::fcntl(w.get(), F_SETFL, O_NONBLOCK);
             const std::string chunk(4096, 'x');
             while (::write(w.get(), chunk.data(), chunk.size()) > 0) {
             }
             return w;
         },
         EAGAIN},
    };
    // By default, writing to a pipe without a reader ends the process; with the signal ignored,
    // the write returns EPIPE and the test can look at it.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd = c.target();
        // Cleared so that a number left over from the setup, such as the EAGAIN of the filling
        // loop, cannot pass for the result.
        errno = 0;
        EXPECT_FALSE(files::write_all(fd.get(), std::string(100000, 'a')));
        EXPECT_EQ(errno, c.expected) << files::os_error(errno);
    }
    std::signal(SIGPIPE, previous);
    // Nothing to write touches nothing, not even a closed descriptor.
    EXPECT_TRUE(files::write_all(-1, std::string_view()));
}

// ---- Sends with a deadline ---------------------------------------------------------------------

TEST(FilesSendAll, SlowAbsentAndGonePeers) {
    // The sockets come back through references because ASSERT macros need a function that returns
    // void. The small buffers keep the payload from fitting, so a send has to wait for its peer.
    auto socket_pair = [](Fd& a, Fd& b) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        a = Fd(fds[0]);
        b = Fd(fds[1]);
        const int small = 4096;
        ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    };
    const std::string payload = pattern(1 << 20);
    {
        SCOPED_TRACE("a peer that reads in small pieces gets every byte");
        Fd ours, peer;
        socket_pair(ours, peer);
        std::string received;
        std::thread reader([&] {
            // At most 1000 bytes per read means at least 1049 reads for the 1048576 bytes, so the
            // sender meets a full buffer again and again.
            char buf[1000];
            while (received.size() < payload.size()) {
                const ssize_t r = ::read(peer.get(), buf, sizeof buf);
                if (r <= 0) return;
                received.append(buf, static_cast<std::size_t>(r));
            }
        });
        const bool sent = files::send_all(ours.get(), payload, Clock::now() + std::chrono::minutes(2));
        // If the send stopped early, closing our end gives the reader its end of file; without
        // this the join could hang.
        ours.reset();
        reader.join();
        EXPECT_TRUE(sent);
        EXPECT_TRUE(received == payload);
    }
    {
        SCOPED_TRACE("a peer that never reads cannot hold the sender past the deadline");
        Fd ours, peer;
        socket_pair(ours, peer);
        errno = 0;
        // The peer stays open but reads nothing, so the send can end just by its deadline.
        // ETIMEDOUT sets this apart from a lost connection.
        EXPECT_FALSE(files::send_all(ours.get(), payload, Clock::now() + std::chrono::milliseconds(50)));
        EXPECT_EQ(errno, ETIMEDOUT);
    }
    {
        SCOPED_TRACE("a peer that is gone fails the send without a SIGPIPE (that would end this test)");
        // The default action is set explicitly, because under an ignored SIGPIPE a send that
        // raises the signal would go unnoticed.
        const auto previous = std::signal(SIGPIPE, SIG_DFL);
        Fd ours, peer;
        socket_pair(ours, peer);
        peer.reset();
        errno = 0;
        EXPECT_FALSE(files::send_all(ours.get(), payload, Clock::now() + std::chrono::minutes(2)));
        // EPIPE and not ETIMEDOUT: the failure is reported at once, without using up the two
        // minutes.
        EXPECT_EQ(errno, EPIPE);
        std::signal(SIGPIPE, previous);
    }
}

// ---- Modes ---------------------------------------------------------------------------------------

TEST(FilesModes, ExactWhateverTheUmask) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        // A mode merely passed at creation would be cut by the umask: 0755 under 077 becomes 0700.
        // The nine combinations demand the exact mode in each case.
        for (const mode_t wanted : {mode_t{0600}, mode_t{0644}, mode_t{0755}}) {
            SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask << ", mode " << wanted);
            TempDir dir;
            // Declared after the folder, so the old mask is back before the folder is cleaned up.
            UmaskScope umask(mask);
            const fs::path target = dir.path() / "file";
            mode_t while_written = 0;
            auto replaced = files::replace_file_with(
                target,
                [&](int fd) {
                    // Looks at the descriptor while the content is being written, since the final
                    // mode may be set just after that. The callback reports 0 or an error number.
                    struct stat st{};
                    ::fstat(fd, &st);
                    while_written = st.st_mode & 07777;
                    return files::write_all(fd, std::string_view("data")) ? 0 : errno;
                },
                wanted);
            ASSERT_TRUE(replaced) << replaced.error().text();
            EXPECT_EQ(while_written, 0600u);  // nobody else reads a half-written file
            EXPECT_EQ(mode_of(target), wanted);
            EXPECT_EQ(slurp(target), "data");
        }
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        TempDir dir;
        UmaskScope umask(mask);
        fs::create_directory(dir.path() / "kept");
        // Set explicitly because create_directory is subject to the umask. Under 077 the folder
        // would start as 0700, and the check for an untouched 0755 would prove nothing.
        fs::permissions(dir.path() / "kept", fs::perms(0755));
        ASSERT_TRUE(files::make_private_dirs(dir.path() / "kept" / "a" / "b"));
        EXPECT_EQ(mode_of(dir.path() / "kept"), 0755u);  // levels that exist stay as they are
        EXPECT_EQ(mode_of(dir.path() / "kept" / "a"), 0700u);
        EXPECT_EQ(mode_of(dir.path() / "kept" / "a" / "b"), 0700u);
    }
}

// ---- Replacing files ------------------------------------------------------------------------------

TEST(FilesReplace, AReaderSeesTheOldFileOrTheNewOneNeverAPart) {
    TempDir dir;
    const fs::path target = dir.path() / "doc";
    const std::size_t size = 512 * 1024;
    // The file exists before the reader starts, so a failed read later on counts as a fault and
    // not as a slow start.
    ASSERT_TRUE(files::replace_file(target, std::string(size, 'a')));
    std::atomic<bool> writing{true};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        // The second condition guarantees at least one read even if all the rounds finish before
        // the thread gets going.
        while (writing.load() || reads.load() == 0) {
            auto text = files::read_file(target, 2 * size);
            ++reads;
            // Each version is one letter repeated, so a mixture has a byte unlike its first. The
            // size is compared earlier in the chain, which also ensures that there is a first byte
            // to look at.
            if (!text || text->size() != size || text->find_first_not_of((*text)[0]) != std::string::npos)
                ++torn;
        }
    });
    for (int round = 0; round < 40; ++round) {
        // Even rounds write b and odd ones a; the first thus replaces the initial a, and each
        // replacement changes the whole content.
        auto r = files::replace_file(target, std::string(size, round % 2 ? 'a' : 'b'));
        EXPECT_TRUE(r) << r.error().text();
    }
    writing = false;
    reader.join();
    EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{"doc"});
}

TEST(FilesReplace, FailuresKeepTheOldFileAndLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> arrange;  // returns the path to replace
        files::Fill fill;
        // The stage at which the replacement must stop, checked along with the error number
        // because one number could come from several stages.
        Step step;
        int error;
        bool needs_non_root;
    };
    const files::Fill writes = [](int fd) {
        return files::write_all(fd, std::string_view("new")) ? 0 : errno;
    };
    // A folder at the target is noticed just at the rename, when the temporary file is already
    // complete, so that row also tests its removal. The names "..", "." and the empty path are
    // turned down at the create step.
    const std::vector<Case> cases = {
        {"a directory at the target",
         [](const fs::path& d) {
             fs::create_directory(d / "t");
             spit(d / "t" / "inside", "old");
             return d / "t";
         },
         writes, Step::rename, EISDIR, false},
        {"a directory that is not writable",
         [](const fs::path& d) {
             fs::create_directory(d / "ro");
             spit(d / "ro" / "t", "old");
             fs::permissions(d / "ro", fs::perms(0500));
             return d / "ro" / "t";
         },
         writes, Step::create, EACCES, true},
        {"a missing directory", [](const fs::path& d) { return d / "absent" / "t"; }, writes, Step::directory,
         ENOENT, false},
        {"a file where the directory belongs",
         [](const fs::path& d) {
             spit(d / "f", "old");
             return d / "f" / "t";
         },
         writes, Step::directory, ENOTDIR, false},
        {"the content cannot be written",
         [](const fs::path& d) {
             spit(d / "t", "old");
             return d / "t";
         },
         [](int fd) {
             (void)files::write_all(fd, std::string_view("half"));
             // The callback's return value becomes the reported error, so a full disk can be
             // played through without filling one.
             return ENOSPC;
         },
         Step::write, ENOSPC, false},
        {"a name of ..",
         [](const fs::path& d) {
             spit(d / "t", "old");
             return d / "sub" / "..";
         },
         writes, Step::create, EISDIR, false},
        {"a name of .", [](const fs::path& d) { return d / "."; }, writes, Step::create, EISDIR, false},
        {"no path at all", [](const fs::path&) { return fs::path(); }, writes, Step::create, ENOENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anywhere
        TempDir dir;
        const fs::path target = c.arrange(dir.path());
        // Records path and content of the regular files at all levels, so a changed old file and a
        // leftover temporary one both show up in the comparison.
        std::vector<std::pair<fs::path, std::string>> before;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) before.emplace_back(e.path(), slurp(e.path()));
        auto r = files::replace_file_with(target, c.fill);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, c.step);
        EXPECT_EQ(r.error().error, c.error) << r.error().text();
        std::vector<std::pair<fs::path, std::string>> after;
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            if (e.is_regular_file()) after.emplace_back(e.path(), slurp(e.path()));
        EXPECT_EQ(after, before);  // same files, same content, no temporary left
    }
}

TEST(FilesReplace, WhatStandsAtTheNameIsReplacedNeverFollowedOrOpened) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir, const fs::path& target)> arrange;
        // Looks at what the old name led to, which must be unchanged after the replacement.
        std::function<void(const fs::path& dir)> check;
    };
    const std::vector<Case> cases = {
        {"a link to someone's file",
         [](const fs::path& d, const fs::path& t) {
             spit(d / "victim", "precious");
             fs::create_symlink(d / "victim", t);
         },
         [](const fs::path& d) { EXPECT_EQ(slurp(d / "victim"), "precious"); }},
        {"a dangling link",
         [](const fs::path& d, const fs::path& t) { fs::create_symlink(d / "created-through-link", t); },
         [](const fs::path& d) { EXPECT_FALSE(fs::exists(d / "created-through-link")); }},
        {"a second hard link of another file",
         [](const fs::path& d, const fs::path& t) {
             spit(d / "other", "theirs");
             fs::create_hard_link(d / "other", t);
         },
         [](const fs::path& d) { EXPECT_EQ(slurp(d / "other"), "theirs"); }},
        // Opening a FIFO for writing would wait for a reader forever.
        {"a FIFO", [](const fs::path&, const fs::path& t) { ASSERT_EQ(::mkfifo(t.c_str(), 0600), 0); },
         [](const fs::path&) {}},
        {"nothing", [](const fs::path&, const fs::path&) {}, [](const fs::path&) {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path target = dir.path() / "target";
        c.arrange(dir.path(), target);
        // Taken after the arrangement and before the replacement. Inserting the target covers the
        // case where nothing stood there; in the others the set already holds it.
        const auto others = [&] {
            auto names = listing(dir.path());
            names.insert("target");
            return names;
        }();
        auto r = files::replace_file(target, "new content");
        ASSERT_TRUE(r) << r.error().text();
        // Has to be checked separately, because is_regular_file follows links and would also
        // accept a link to a regular file.
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(slurp(target), "new content");
        // The new file gets the private default mode, whatever stood at the name before.
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_EQ(listing(dir.path()), others);
        c.check(dir.path());
    }
    // A name as long as the file system allows still leaves room for the temporary file's name.
    TempDir dir;
    // 255 bytes is the usual limit for one name, so a temporary name made by adding to the
    // target's name would be refused as too long.
    const fs::path longest = dir.path() / std::string(255, 'n');
    auto r = files::replace_file(longest, "x");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(slurp(longest), "x");
    // A relative name lands in the working directory.
    const fs::path was = fs::current_path();
    // A bare name has an empty parent path, which must be taken as the working directory. That
    // directory belongs to the whole process, so it is restored before the result is read and the
    // folder removed.
    fs::current_path(dir.path());
    EXPECT_TRUE(files::replace_file("relative", "r"));
    fs::current_path(was);
    EXPECT_EQ(slurp(dir.path() / "relative"), "r");
}

// ---- Directories ----------------------------------------------------------------------------------

TEST(FilesDirs, CreatesMissingLevelsAndNamesTheOneThatFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& dir)> arrange;
        const char* wanted;   // relative to the folder
        const char* failing;  // nullptr: succeeds
        int error;
        bool needs_non_root;
    };
    // The path reported is the level that stops the work, not the one asked for: with a file at a,
    // the request a/b/c names a. In the 0500 folder, ro itself can be entered, so the first
    // missing level, ro/a, is the one that fails.
    const std::vector<Case> cases = {
        {"all new", [](const fs::path&) {}, "a/b/c", nullptr, 0, false},
        {"already there", [](const fs::path& d) { fs::create_directories(d / "a/b"); }, "a/b", nullptr, 0,
         false},
        {"a trailing slash", [](const fs::path&) {}, "a/b/", nullptr, 0, false},
        {"a link to a directory",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "a");
         },
         "a/b", nullptr, 0, false},
        {"a file in the middle", [](const fs::path& d) { spit(d / "a", "x"); }, "a/b/c", "a", EEXIST, false},
        {"a file at the end", [](const fs::path& d) { spit(d / "a", "x"); }, "a", "a", EEXIST, false},
        {"a dangling link at the end", [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "a"); },
         "a", "a", EEXIST, false},
        {"a parent without write rights",
         [](const fs::path& d) {
             fs::create_directory(d / "ro");
             fs::permissions(d / "ro", fs::perms(0500));
         },
         "ro/a/b", "ro/a", EACCES, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_non_root && ::geteuid() == 0) continue;
        TempDir dir;
        c.arrange(dir.path());
        auto made = files::make_private_dirs(dir.path() / c.wanted);
        // Runs on what the first call left: after a success the levels exist and it must still
        // succeed, after a failure it meets the same obstacle. This form passes on just the
        // system's text, without the path.
        auto said = files::create_private_dirs(dir.path() / c.wanted);
        if (c.failing == nullptr) {
            ASSERT_TRUE(made) << made.error().path << ": " << files::os_error(made.error().error);
            EXPECT_TRUE(said);
            EXPECT_TRUE(fs::is_directory(dir.path() / c.wanted));
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().path, dir.path() / c.failing);
            EXPECT_EQ(made.error().error, c.error);
            ASSERT_FALSE(said);
            EXPECT_EQ(said.error(), files::os_error(c.error));
        }
    }
    EXPECT_TRUE(files::create_private_dirs("").has_value());  // nothing to create
}

// ---- Reading ------------------------------------------------------------------------------------

TEST(FilesRead, OnlyWholeRegularFilesWithinTheLimit) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& p)> arrange;
        std::string expected;  // the content, or the error prefixed with "error: "
    };
    // The limit is inclusive: with 16, a file of 16 bytes is returned and one of 17 is refused as
    // a whole instead of being cut. The link is refused although its target is a readable file.
    const std::vector<Case> cases = {
        {"a file", [](const fs::path& p) { spit(p, "hello"); }, "hello"},
        {"an empty file", [](const fs::path& p) { spit(p, ""); }, ""},
        {"exactly the limit", [](const fs::path& p) { spit(p, std::string(16, 'z')); }, std::string(16, 'z')},
        {"over the limit", [](const fs::path& p) { spit(p, std::string(17, 'z')); }, "error: File too large"},
        {"missing", [](const fs::path&) {}, "error: No such file or directory"},
        {"a link",
         [](const fs::path& p) {
             spit(p.string() + ".real", "x");
             fs::create_symlink(p.string() + ".real", p);
         },
         "error: Too many levels of symbolic links"},
        // Opening a FIFO for reading would wait for a writer forever.
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "error: not a regular file"},
        {"a directory", [](const fs::path& p) { fs::create_directory(p); }, "error: not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path p = dir.path() / "f";
        c.arrange(p);
        auto text = files::read_file(p, 16);
        // Folding both outcomes into one string lets a single comparison catch a wrong text, a
        // wrong error and a success where a failure was due.
        EXPECT_EQ(text ? *text : "error: " + text.error(), c.expected);
    }
}

// ---- Texts and names ------------------------------------------------------------------------------

TEST(FilesTexts, SystemTextsAndRandomNames) {
    EXPECT_EQ(files::os_error(ENOENT), "No such file or directory");
    EXPECT_EQ(files::os_error(EACCES), "Permission denied");
    EXPECT_EQ(files::os_error("cannot open /x", ENOTDIR), "cannot open /x: Not a directory");
    TempDir dir;
    // The folder is missing, and the error is the bare system text, without the step or path.
    EXPECT_EQ(files::replace_private_file(dir.path() / "absent" / "f", "x").error(),
              "No such file or directory");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string s = files::random_suffix();
        EXPECT_EQ(s.size(), 16u);
        EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        seen.insert(s);
    }
    // Sixteen hex digits allow 2^64 names, so a repeat among 100 random ones is practically ruled
    // out and would point to a generator that is not random.
    EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
