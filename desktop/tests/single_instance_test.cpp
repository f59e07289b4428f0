// The single-instance guard between real processes: this test program re-executes itself as the
// second launch (or as a first instance that is killed), talking over the real lock and socket.

#include "kelvo_desktop/shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_desktop::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process started with this variable set never reaches the tests, because kIsHelper sees it
// first and runs a helper role instead.
constexpr const char* kHelperEnv = "KELVO_SI_TEST_HELPER";

// Reads the kernel's NUL-separated record of the command line, as code running before main is
// given no argv. Each terminator ends one entry, so empty arguments survive: the bytes a, NUL,
// NUL, b, NUL give "a", "" and "b".
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        const std::size_t end = all.find('\0', start);
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

// Helper roles, chosen by the environment before the test framework starts:
//   "forward": a second launch; exits 0 when its arguments were taken, 2 when it became the
//              first instance itself, 3 on an error (on standard error);
//   "hold":    a first instance that prints "ready" and every forwarded argument, then waits.
int helper_main(const std::string& role) {
    const std::vector<std::string> args = own_arguments();
    if (role == "forward") {
        // No options are passed: the helper finds the test's instance through the XDG_RUNTIME_DIR
        // it inherits. The callback can stay empty because this role exits right after acquire,
        // whatever the outcome.
        auto r = acquire(args, [](std::vector<std::string>, std::string) {});
        if (!r) {
            std::fprintf(stderr, "%s\n", r.error().c_str());
            return 3;
        }
        return std::holds_alternative<Forwarded>(*r) ? 0 : 2;
    }
    std::mutex out;
    auto r = acquire(args, [&](std::vector<std::string> got, std::string) {
        std::lock_guard lock(out);
        for (const auto& a : got) std::printf("%s\n", a.c_str());
        // Standard output is a pipe here and so fully buffered. Without the flush the lines would
        // stay in this process, which never exits normally, and the parent's read_line would run
        // into its deadline.
        std::fflush(stdout);
    });
    if (!r || !std::holds_alternative<Primary>(*r)) return 3;
    std::printf("ready\n");
    std::fflush(stdout);
    // pause returns after a handled signal, hence the loop. Staying in this function keeps r, and
    // with it the instance, alive until the process is killed.
    for (;;) ::pause();
}

// Runs during static initialization, so the test framework never sees the child's arguments. _Exit
// ends the helper without running static destructors.
[[maybe_unused]] const bool kIsHelper = [] {
    if (const char* role = std::getenv(kHelperEnv)) std::_Exit(helper_main(role));
    return false;
}();

// The caller owns both: it reaps the process with wait_exit and closes the descriptor. A failed
// pipe or fork shows as pid -1.
struct Child {
    pid_t pid = -1;
    int out = -1;  // the child's standard output
};

// fork + exec of this program in a helper role; only exec-safe calls after the fork.
Child spawn(const std::string& role, const std::vector<std::string>& args, const fs::path& cwd) {
    // All strings and pointer arrays are built before the fork. The parent may have other threads,
    // and one of them could hold the allocator's lock at that moment, so allocating in the child
    // could hang. The pointers borrow from args, which outlives the exec.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string role_var = std::string(kHelperEnv) + "=" + role;
    std::vector<std::string> env_store{role_var};
    for (char** e = environ; *e != nullptr; ++e) {
        // An inherited copy of the variable is left out, so the child finds just the role placed
        // first in the list.
        if (std::strncmp(*e, kHelperEnv, std::strlen(kHelperEnv)) != 0) env_store.emplace_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only once env_store is complete, since growing the vector could move the
    // strings and leave earlier pointers dangling.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int pipe_fds[2];
    // Both pipe ends close by themselves at exec, while the copy that dup2 puts on standard output
    // does not inherit the flag and stays open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], STDOUT_FILENO);
        // The codes 120 and 121 lie outside the helper's own 0, 2 and 3, so a failed chdir or exec
        // can't pass for an answer from acquire.
        if (::chdir(cwd.c_str()) != 0) ::_exit(120);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        ::_exit(121);
    }
    ::close(pipe_fds[1]);
    // With the parent's write end closed, the child's death shows up as end of file, and read_line
    // gives up at once instead of at its deadline.
    return {pid, pipe_fds[0]};
}

// Reaps the child and folds both ways of ending into one number, as a shell does: exit code 2
// gives 2, death by SIGKILL (9) gives 137. A failed waitpid gives -1. There is no time limit.
int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads one line from the child's output, waiting at most 10 seconds.
std::optional<std::string> read_line(int fd) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd p{fd, POLLIN, 0};
        // Short waits of 100 ms let the loop look at the deadline again; a time-out and an
        // interrupted poll are both simply retried.
        if (::poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        // Reading a single byte at a time never takes anything beyond the newline, so the next
        // call starts exactly at the next line. End of file drops a partial line and returns
        // nothing.
        if (::read(fd, &c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
    return std::nullopt;
}

// Hands launches from the guard's callback to the test thread. The callback captures this, so an
// Inbox must outlive the Primary it serves; the tests declare it first, as locals are destroyed in
// reverse order.
class Inbox {
   public:
    ForwardCallback callback() {
        return [this](std::vector<std::string> args, std::string cwd) {
            std::lock_guard lock(m_);
            launches_.push_back({std::move(args), std::move(cwd)});
            cv_.notify_all();
        };
    }
    // Waits until launch number index, counted from zero, has arrived: wait_for(2) needs three
    // launches. Entries are never removed, so an index keeps its meaning, and the result is a copy
    // made under the lock.
    std::optional<std::pair<std::vector<std::string>, std::string>> wait_for(std::size_t index) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, 10s, [&] { return launches_.size() > index; })) return std::nullopt;
        return launches_[index];
    }
    std::size_t count() {
        std::lock_guard lock(m_);
        return launches_.size();
    }

   private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::vector<std::string>, std::string>> launches_;
};

// Gives each test its own runtime directory and fallback base, so the guard can't meet the lock of
// an instance the user really runs. Helpers started by spawn inherit the changed environment and
// so land in the same directory.
class SingleInstanceTest : public ::testing::Test {
   protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "kv-si-XXXXXX").string();
        // mkdtemp replaces the X's in place, which is why root_ is taken from tmpl only
        // afterwards.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        runtime_ = root_ / "run";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        // Left empty when the variable was not set, so that TearDown removes it again instead of
        // setting it to an empty string.
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) old_runtime_ = v;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        options_.fallback_base = root_ / "tmp";
        fs::create_directories(options_.fallback_base);
    }
    void TearDown() override {
        if (old_runtime_)
            ::setenv("XDG_RUNTIME_DIR", old_runtime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        // The error_code form keeps a failed cleanup from throwing out of TearDown.
        fs::remove_all(root_, ec);
    }

    // Returns a value, so it can't use the ASSERT macros, which need a void function. It records
    // the failure and returns nothing, and the calling test stops on its own ASSERT_TRUE.
    std::optional<Primary> become_primary(Inbox& inbox) {
        auto r = acquire(std::vector<std::string>{"/usr/bin/kelvovault"}, inbox.callback(), options_);
        if (!r) {
            ADD_FAILURE() << r.error();
            return std::nullopt;
        }
        if (!std::holds_alternative<Primary>(*r)) {
            ADD_FAILURE() << "forwarded instead of becoming the first instance";
            return std::nullopt;
        }
        return std::get<Primary>(std::move(*r));
    }

    fs::path root_;
    fs::path runtime_;
    std::optional<std::string> old_runtime_;
    Options options_;
};

TEST_F(SingleInstanceTest, SecondLaunchForwardsItsArgumentsExactlyAndExitsZero) {
    Inbox inbox;
    auto primary = become_primary(inbox);
    ASSERT_TRUE(primary);
    EXPECT_EQ(primary->directory(), runtime_ / "kelvovault");
    struct stat st{};
    ASSERT_EQ(::stat(primary->directory().c_str(), &st), 0);
    // The mask includes the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // lstat doesn't follow links, so a link that leads to a socket would fail the next check.
    ASSERT_EQ(::lstat(primary->socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const fs::path cwd = root_ / "some where";
    fs::create_directories(cwd);
    // An empty string, a space, two-byte UTF-8 and bytes that are not valid UTF-8 would each
    // expose any splitting, trimming or re-encoding on the way.
    const std::vector<std::vector<std::string>> launches{
        {"/usr/bin/kelvovault", "--extension-wake", "two words", "", "\xC3\xBC", "\xFF\xFE raw",
         "--autostart"},
        {"kelvovault"},
        {"/usr/bin/kelvovault", "--autostart"},
    };
    // Each launch has finished and been received before the next one starts, so entry k of the
    // inbox belongs to launch k.
    for (std::size_t k = 0; k < launches.size(); ++k) {
        Child c = spawn("forward", launches[k], cwd);
        ASSERT_GT(c.pid, 0);
        EXPECT_EQ(wait_exit(c.pid), 0);
        ::close(c.out);
        auto got = inbox.wait_for(k);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->first, launches[k]);
        // A process sees its working directory with links resolved, while root_ may lie under a
        // temporary directory that is itself reached through a link.
        EXPECT_EQ(fs::path(got->second), fs::canonical(cwd));
    }
}

TEST_F(SingleInstanceTest, StaleSocketOfAKilledInstanceIsReplaced) {
    Child holder = spawn("hold", {"kelvovault"}, root_);
    ASSERT_GT(holder.pid, 0);
    // Waiting for "ready" means the holder already is the first instance; without it the acquire
    // below could win the lock itself.
    ASSERT_EQ(read_line(holder.out), "ready");

    // While it runs, this process is the second launch and reaches it.
    auto forwarded = acquire(std::vector<std::string>{"kelvovault", "--extension-wake"}, nullptr, options_);
    ASSERT_TRUE(forwarded) << forwarded.error();
    EXPECT_TRUE(std::holds_alternative<Forwarded>(*forwarded));
    EXPECT_EQ(read_line(holder.out), "kelvovault");
    EXPECT_EQ(read_line(holder.out), "--extension-wake");

    ASSERT_EQ(::kill(holder.pid, SIGKILL), 0);
    // Once the child is reaped, the kernel has closed its descriptors and dropped its lock, so
    // become_primary below can't race with a dying holder.
    EXPECT_EQ(wait_exit(holder.pid), 128 + SIGKILL);
    ::close(holder.out);
    const fs::path socket = runtime_ / "kelvovault" / "instance.sock";
    // A killed process removes nothing. Binding to a path that still exists fails, so the next
    // instance has to clear this file away first.
    ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));  // left behind

    Inbox inbox;
    auto primary = become_primary(inbox);
    ASSERT_TRUE(primary);
    Child c = spawn("forward", {"kelvovault", "after crash"}, root_);
    EXPECT_EQ(wait_exit(c.pid), 0);
    ::close(c.out);
    auto got = inbox.wait_for(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (std::vector<std::string>{"kelvovault", "after crash"}));
}

int connect_raw(const fs::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and the last byte is never written, so the path always ends in a NUL.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when the guard closed the connection without an acknowledgement.
bool dropped_without_ack(int fd) {
    // Limits each receive to 5 seconds. A time-out gives a negative result with an errno other
    // than ECONNRESET, so a connection that is still open counts as not dropped.
    struct timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[16];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n == 0) return true;
        // A Unix socket closed while it still holds unread data gives the other side a reset
        // instead of a plain end of file; both mean dropped.
        if (n < 0) return errno == ECONNRESET;
        for (ssize_t k = 0; k < n; ++k) {
            if (static_cast<unsigned char>(buf[k]) == kAck) return false;
        }
    }
}

TEST_F(SingleInstanceTest, HostilePeersAreDroppedAndTheGuardKeepsServing) {
    // Must be set before become_primary passes the options on. At 300 ms the silent cases end well
    // within the 5 seconds dropped_without_ack waits for.
    options_.peer_timeout = 300ms;
    Inbox inbox;
    auto primary = become_primary(inbox);
    ASSERT_TRUE(primary);
    const fs::path sock = primary->socket_path();

    // Writes the number with its highest byte first: 1000 becomes 00 00 03 E8.
    auto u32 = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    const std::string valid = encode_message(std::vector<std::string>{"a", "b"}, "/");
    // Lengths are kept consistent except for the rule under test. The oversized argument sits in a
    // payload of 4 + 4 + 4 = 12 bytes, as its prefix says, so only the inner 1000 is wrong. The
    // trailing byte is counted in the prefix, so the message arrives whole but has a byte left
    // over. The truncated and the empty case never complete, so only the peer time-out can end
    // them.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"length beyond the limit",
         u32(static_cast<std::uint32_t>(kMaxMessageSize) + 1) + std::string(64, 'x')},
        {"length 4 GiB", u32(0xFFFFFFFFu)},
        {"argument longer than the payload", u32(12) + u32(1) + u32(1000) + "abcd"},
        {"too many arguments", u32(8) + u32(static_cast<std::uint32_t>(kMaxArguments) + 1) + u32(0)},
        {"trailing bytes", u32(static_cast<std::uint32_t>(valid.size() - 4 + 1)) + valid.substr(4) + "x"},
        {"truncated, then silent", valid.substr(0, valid.size() - 2)},
        {"nothing at all", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = connect_raw(sock);
        ASSERT_GE(fd, 0);
        (void)::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL);
        EXPECT_TRUE(dropped_without_ack(fd));
        ::close(fd);
    }
    // A peer streaming far more than the limit: dropped, no crash, no signal here.
    {
        int fd = connect_raw(sock);
        ASSERT_GE(fd, 0);
        // Announces 2^31 - 1 bytes and offers 1 MiB. MSG_DONTWAIT keeps send from blocking when
        // the guard stops reading, and MSG_NOSIGNAL turns a closed connection into an error
        // instead of a fatal SIGPIPE.
        std::string flood = u32(0x7FFFFFFF) + std::string(1 << 20, 'y');
        (void)::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        EXPECT_TRUE(dropped_without_ack(fd));
        ::close(fd);
    }
    // Nothing was delivered so far, so entry 0 below can only be the real launch.
    EXPECT_EQ(inbox.count(), 0u);

    // Still serving: a real launch gets through.
    Child c = spawn("forward", {"kelvovault", "still here"}, root_);
    EXPECT_EQ(wait_exit(c.pid), 0);
    ::close(c.out);
    auto got = inbox.wait_for(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (std::vector<std::string>{"kelvovault", "still here"}));
}

// Connections that never say anything each wait out their own deadline, side by side: the real
// launch behind them is served at once instead of after all of them, within its own time-out.
TEST_F(SingleInstanceTest, IdleConnectionsDoNotHoldUpALaunch) {
    Inbox inbox;
    auto primary = become_primary(inbox);  // the program's settings: 2 s per peer, 5 s per launch
    ASSERT_TRUE(primary);
    std::vector<int> idle;
    // Six connections handled one after another at 2 s each would take 12 s, far beyond the 5 s a
    // launch waits, so the test fails unless they are handled side by side.
    for (int k = 0; k < 6; ++k) {
        const int fd = connect_raw(primary->socket_path());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }
    Child c = spawn("forward", {"kelvovault", "behind the idle ones"}, root_);
    EXPECT_EQ(wait_exit(c.pid), 0);
    ::close(c.out);
    auto got = inbox.wait_for(0);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, (std::vector<std::string>{"kelvovault", "behind the idle ones"}));
    for (const int fd : idle) {
        EXPECT_TRUE(dropped_without_ack(fd));
        ::close(fd);
    }
}

// The lock is held but nobody answers (an instance that hangs): the launch is told so, as an
// error it can recognise, and does not become an instance itself.
TEST_F(SingleInstanceTest, HeldLockWithoutAnAnswerIsReportedAsARunningInstance) {
    options_.timeout = 600ms;
    const fs::path dir = runtime_ / "kelvovault";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // flock belongs to the open file description, so another open of the same file finds it locked
    // even within this one process. That lets the test play the hanging instance itself.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    // A socket that is listened on but never served, then none at all.
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "silent listener" : "no socket");
        int listener = -1;
        if (listening) {
            listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, (dir / "instance.sock").c_str(), sizeof addr.sun_path - 1);
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            // The kernel completes connections into the backlog without any accept, so a launch
            // can connect and then hears nothing.
            ASSERT_EQ(::listen(listener, 16), 0);
        }
        auto r = acquire(std::vector<std::string>{"kelvovault"}, nullptr, options_);
        ASSERT_FALSE(r.has_value());
        // Only the start of the message is compared, as that is the part a caller can recognise
        // this error by.
        EXPECT_TRUE(r.error().starts_with(kErrNotTaken)) << r.error();
        if (listener >= 0) {
            ::close(listener);
            // Closing a Unix socket leaves its file behind; removing it gives the second round its
            // "no socket" state.
            fs::remove(dir / "instance.sock");
        }
    }
    ::close(lock);
}

// A process of another user that can reach the socket (here: root's file access kept after
// switching to "nobody") is refused by its credentials.
TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Inbox inbox;
    auto primary = become_primary(inbox);
    ASSERT_TRUE(primary);
    const std::string message = encode_message(std::vector<std::string>{"intruder"}, "/");
    const fs::path sock = primary->socket_path();
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Every path of the child ends in _exit, so neither the rest of the test nor the destructor of
    // the copied primary runs a second time.
    if (pid == 0) {
        // The order matters: without PR_SET_KEEPCAPS first, leaving user 0 would clear the
        // permitted capabilities too. The effective set is cleared in any case, so capset has to
        // raise it again.
        if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        // This capability passes the 0700 directory and the 0600 socket, so file permissions can't
        // be what stops the peer. Element 0 holds capabilities 0 to 31.
        data[0].permitted = data[0].effective = 1u << CAP_DAC_OVERRIDE;
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(11);
        int fd = connect_raw(sock);
        if (fd < 0) ::_exit(12);
        (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ::_exit(dropped_without_ack(fd) ? 0 : 1);
    }
    const int code = wait_exit(pid);
    // These codes mean the environment did not allow the switch. Code 12, a failed connect, still
    // counts as a failure because the refusal itself was then never tested.
    if (code == 10 || code == 11) GTEST_SKIP() << "cannot switch user with file access here";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(inbox.count(), 0u);
}

TEST_F(SingleInstanceTest, RuntimeDirectoryMustBePrivate) {
    // The user's runtime directory, when usable.
    auto d = runtime_directory(options_);
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(*d, runtime_ / "kelvovault");

    const fs::path fallback = options_.fallback_base / ("kelvovault-" + std::to_string(::geteuid()));
    // Unset, relative, or open to others: the private directory under the fallback base.
    ::chmod(runtime_.c_str(), 0770);
    // The first round creates the fallback and the later ones find it already there, so both
    // creating and reusing it are covered. The last value is an absolute, existing directory that
    // fails only by its mode 0770.
    for (const char* value : {static_cast<const char*>(nullptr), "relative/run", "", runtime_.c_str()}) {
        if (value == nullptr)
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", value, 1);
        auto r = runtime_directory(options_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, fallback);
        struct stat st{};
        ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
    }

    // An existing fallback that others can enter, that belongs to someone else, or that is a link
    // planted by someone else is refused rather than used.
    ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
    auto loose = runtime_directory(options_);
    ASSERT_FALSE(loose);
    EXPECT_NE(loose.error().find("not a private directory"), std::string::npos) << loose.error();
    // acquire must fail as well, rather than start an instance without a usable lock directory.
    EXPECT_FALSE(acquire(std::vector<std::string>{"kelvovault"}, nullptr, options_));

    // The mode is put right again so that the foreign owner is the only reason left for the
    // refusal.
    ASSERT_EQ(::chmod(fallback.c_str(), 0700), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(fallback.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(runtime_directory(options_));
    }

    fs::remove_all(fallback);
    const fs::path elsewhere = root_ / "elsewhere";
    // The target is private and owned by this user, so only the link itself can cause the refusal.
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    fs::create_directory_symlink(elsewhere, fallback);
    EXPECT_FALSE(runtime_directory(options_));
}

TEST_F(SingleInstanceTest, EndingTheFirstInstanceFreesTheLockAndRemovesTheSocket) {
    fs::path sock;
    {
        // Leaving this block destroys the primary first and the inbox after it; the socket path is
        // copied out because it is checked afterwards.
        Inbox inbox;
        auto primary = become_primary(inbox);
        ASSERT_TRUE(primary);
        sock = primary->socket_path();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
    // A launch now becomes the first instance itself.
    Child c = spawn("forward", {"kelvovault"}, root_);
    // 2 means that the helper became the first instance, which it could not do while the lock was
    // still held.
    EXPECT_EQ(wait_exit(c.pid), 2);
    ::close(c.out);
}

}  // namespace
}  // namespace kelvo_desktop::single_instance
