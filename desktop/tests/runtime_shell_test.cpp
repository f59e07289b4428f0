// The real program under a private X server: launch modes, a second launch that hands its
// arguments to the running instance and ends with status 0, closing a window, start at login at
// the first run, and test mode. Windows are read from the X server: their role is the window's
// label, their _NET_WM_PID the process that owns them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.hpp"

// Last: Xlib's macros (None, Status, Bool) would clash with the test framework's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class XEnvironment : public ::testing::Environment {
   public:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
        // Windows come and go while they are read: a vanished one is skipped, not fatal.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    void TearDown() override { xvfb_.stop(); }

   private:
    desktop_test::Xvfb xvfb_;
};
::testing::Environment* const x_env = ::testing::AddGlobalTestEnvironment(new XEnvironment);

struct WindowInfo {
    Window id = 0;
    std::string role;
    pid_t pid = 0;
    bool viewable = false;
    int width = 0;
    int height = 0;
};

std::string text_property(Display* d, Window w, const char* name) {
    Atom atom = XInternAtom(d, name, False);
    XTextProperty prop{};
    if (!XGetTextProperty(d, w, &prop, atom) || prop.value == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
    return out;
}

pid_t pid_property(Display* d, Window w) {
    Atom atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1) {
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
}

// The program's windows (title "Brennmark") by label, for one process.
std::map<std::string, WindowInfo> windows_of(pid_t pid) {
    std::map<std::string, WindowInfo> out;
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n; ++i) {
            char* name = nullptr;
            if (!XFetchName(d, children[i], &name) || name == nullptr) continue;
            const bool ours = std::string(name) == "Brennmark";
            XFree(name);
            if (!ours || pid_property(d, children[i]) != pid) continue;
            WindowInfo info;
            info.id = children[i];
            info.role = text_property(d, children[i], "WM_WINDOW_ROLE");
            info.pid = pid;
            XWindowAttributes attrs{};
            if (XGetWindowAttributes(d, children[i], &attrs)) {
                info.viewable = attrs.map_state == IsViewable;
                info.width = attrs.width;
                info.height = attrs.height;
            }
            out[info.role] = info;
        }
        if (children != nullptr) XFree(children);
    }
    XCloseDisplay(d);
    return out;
}

template <class Pred>
// The limit only bounds a failure (the wait ends once the condition holds): generous, so that a
// program that starts slowly on a loaded machine is not taken for one that never starts.
bool wait_until(Pred pred, std::chrono::milliseconds timeout = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One user's home: configuration, data and a private runtime directory.
class Home {
   public:
    Home() {
        std::string tmpl = (fs::temp_directory_path() / "kelvo-shell-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = tmpl;
        fs::create_directories(runtime_dir());
        fs::permissions(runtime_dir(), fs::perms::owner_all);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root() const { return root_; }
    fs::path runtime_dir() const { return root_ / "run"; }
    fs::path config() const { return root_ / "config"; }
    fs::path data() const { return root_ / "data"; }
    fs::path marker() const { return data() / "com.kelvovault.app" / ".autostart_configured"; }
    fs::path tray_icon() const { return runtime_dir() / "kelvovault" / "kelvovault-tray.png"; }
    fs::path autostart_entry() const { return config() / "autostart" / "KelvoVault.desktop"; }

   private:
    fs::path root_;
};

// The real program as a child process; ended with SIGTERM when still running.
class Program {
   public:
    Program(const Home& home, std::vector<std::string> args, std::optional<std::string> e2e = std::nullopt)
        : stderr_path_(home.root() / ("stderr-" + std::to_string(++counter_))) {
        std::vector<std::string> env = {
            "HOME=" + home.root().string(),
            "XDG_RUNTIME_DIR=" + home.runtime_dir().string(),
            "XDG_CONFIG_HOME=" + home.config().string(),
            "XDG_DATA_HOME=" + home.data().string(),
            "XDG_CACHE_HOME=" + (home.root() / "cache").string(),
            std::string("DISPLAY=") + std::getenv("DISPLAY"),
            "NO_AT_BRIDGE=1",
            "GDK_BACKEND=x11",
            "PATH=" + std::string(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin"),
        };
        for (const char* keep : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
        }
        if (e2e) env.push_back("KELVOVAULT_E2E=" + *e2e);
        std::vector<std::string> argv = {KELVO_PROGRAM};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        if (posix_spawn(&pid_, KELVO_PROGRAM, &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Program() {
        if (running()) {
            ::kill(pid_, SIGTERM);
            (void)wait_exit(30s);
        }
        if (running()) {
            ::kill(pid_, SIGKILL);
            (void)wait_exit(10s);
        }
    }
    pid_t pid() const { return pid_; }
    bool running() const {
        poll();
        return pid_ > 0 && !status_;
    }
    // The exit status, or none when it did not end in time (or ended by a signal: -signal).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        wait_until(
            [&] {
                if (status_) return true;
                int st = 0;
                if (::waitpid(pid_, &st, WNOHANG) == pid_)
                    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                return status_.has_value();
            },
            timeout);
        return status_;
    }
    std::optional<int> terminate() {
        ::kill(pid_, SIGTERM);
        return wait_exit(30s);
    }
    std::string err() const { return read_file(stderr_path_); }
    std::map<std::string, WindowInfo> windows() const { return windows_of(pid_); }
    bool viewable(const std::string& label) const {
        auto w = windows();
        return w.contains(label) && w[label].viewable;
    }

   private:
    void poll() const {
        int st = 0;
        if (pid_ > 0 && !status_ && ::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    }

    static inline int counter_ = 0;
    fs::path stderr_path_;
    pid_t pid_ = -1;
    mutable std::optional<int> status_;
};

// The setup step has run (the tray's image is its first file, the marker of start at login its
// last before the first window) and the event loop had time to show what the launch asked for.
// A window that was never shown does not exist on the X server yet.
void settle(const Program& p, const Home& home, bool marker = true) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(home.tray_icon()) || !p.running(); })) << p.err();
    if (marker) {
        ASSERT_TRUE(wait_until([&] { return fs::exists(home.marker()) || !p.running(); })) << p.err();
    }
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(p.running()) << p.err();
}

TEST(LaunchModes, EachLaunchShowsTheWindowItAsksFor) {
    const struct {
        std::vector<std::string> args;
        bool main_exists;
        bool main_shown;
        bool unlock_shown;
    } cases[] = {
        {{}, true, true, false},
        {{"--autostart"}, false, false, false},
        {{"--extension-wake"}, false, false, true},
        {{"--extension-wake", "--autostart"}, false, false, false},
        {{"--autostart=1", "extension-wake"}, true, true, false},  // only exact arguments count
    };
    for (const auto& c : cases) {
        std::string name;
        for (const auto& a : c.args) name += a + " ";
        SCOPED_TRACE("arguments: " + name);
        Home home;
        Program p(home, c.args);
        settle(p, home);
        auto w = p.windows();
        EXPECT_EQ(w.contains("main"), c.main_exists);
        EXPECT_EQ(w.contains("main") && w["main"].viewable, c.main_shown);
        EXPECT_EQ(w.contains("unlock") && w["unlock"].viewable, c.unlock_shown);
        if (c.unlock_shown) {
            EXPECT_EQ(w["unlock"].width, 420);
            EXPECT_EQ(w["unlock"].height, 520);
        }
        if (c.main_shown) {
            EXPECT_EQ(w["main"].width, 1274);
            EXPECT_EQ(w["main"].height, 832);
        }
        EXPECT_EQ(p.terminate(), 0) << p.err();
    }
}

TEST(SingleInstance, ASecondLaunchWakesTheFirstAndExitsZero) {
    Home home;
    Program first(home, {"--autostart"});
    settle(first, home);
    ASSERT_FALSE(first.windows().contains("main"));

    // No arguments: the main window of the first instance.
    Program second(home, {});
    EXPECT_EQ(second.wait_exit(20s), 0) << second.err();
    ASSERT_TRUE(wait_until([&] { return first.viewable("main"); })) << first.err();
    EXPECT_FALSE(first.viewable("unlock"));
    EXPECT_TRUE(windows_of(second.pid()).empty());

    // "--extension-wake" among others, vault locked: the unlock window, main hidden.
    Program third(home, {"--autostart", "--extension-wake"});
    EXPECT_EQ(third.wait_exit(20s), 0) << third.err();
    ASSERT_TRUE(wait_until([&] { return first.viewable("unlock") && !first.viewable("main"); }))
        << first.err();

    // "--autostart" alone is no special case for the running instance: the main window.
    Program fourth(home, {"--autostart"});
    EXPECT_EQ(fourth.wait_exit(20s), 0) << fourth.err();
    ASSERT_TRUE(wait_until([&] { return first.viewable("main") && !first.viewable("unlock"); }))
        << first.err();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.terminate(), 0) << first.err();
}

// An instance that holds the guard but does not answer (hung): a later launch says so and ends
// with a failure status instead of running as a second instance on the same vault.
TEST(SingleInstance, ALaunchThatIsNotTakenEndsWithoutWindows) {
    Home home;
    const fs::path dir = home.runtime_dir() / "kelvovault";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const int lock = ::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

    Program second(home, {});
    const auto status = second.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << "the launch ran on as a second instance: " << second.err();
    EXPECT_NE(*status, 0);
    EXPECT_NE(second.err().find("another instance is running"), std::string::npos) << second.err();
    EXPECT_EQ(second.err().find("running without the single-instance guard"), std::string::npos);
    EXPECT_FALSE(fs::exists(home.tray_icon()));
    ::close(lock);
}

TEST(Windows, ClosingTheMainWindowOnlyHidesIt) {
    Home home;
    Program p(home, {});
    settle(p, home);
    auto before = p.windows();
    ASSERT_TRUE(before["main"].viewable);

    // What a window manager's close button sends.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = before["main"].id;
    event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, before["main"].id, False, NoEventMask, &event);
    XFlush(d);
    XCloseDisplay(d);

    ASSERT_TRUE(wait_until([&] { return !p.viewable("main"); })) << p.err();
    EXPECT_TRUE(p.running());
    // A second launch brings back the same window.
    Program again(home, {});
    EXPECT_EQ(again.wait_exit(20s), 0);
    ASSERT_TRUE(wait_until([&] { return p.viewable("main"); })) << p.err();
    EXPECT_EQ(p.windows()["main"].id, before["main"].id);
}

TEST(FirstRun, StartAtLoginIsSwitchedOnOnceAndTheHostIsLookedFor) {
    Home home;
    {
        Program p(home, {"--autostart"});
        settle(p, home);
        EXPECT_EQ(read_file(home.marker()), "1");
        const std::string entry = read_file(home.autostart_entry());
        EXPECT_NE(entry.find(std::string("Exec=") + KELVO_PROGRAM + " --autostart\n"), std::string::npos)
            << entry;
        // No host program beside the test build: exactly one line says so; the program runs on.
        ASSERT_TRUE(
            wait_until([&] { return p.err().find("native host not found at ") != std::string::npos; }));
        const std::string err = p.err();
        EXPECT_EQ(err.find("native host not found at "), err.rfind("native host not found at ")) << err;
        EXPECT_TRUE(p.running());
        EXPECT_EQ(p.terminate(), 0);
    }
    // The user switches it off: it stays off at the next start, since the marker is there.
    fs::remove(home.autostart_entry());
    fs::remove(home.tray_icon());
    {
        Program p(home, {"--autostart"});
        settle(p, home);
        EXPECT_FALSE(fs::exists(home.autostart_entry()));
        EXPECT_EQ(p.terminate(), 0);
    }
}

// Everything under the data directory is the user's alone, whatever the umask the program was
// started with, also the web view's storage, and also what an older version left readable.
TEST(DataDir, EveryFolderAndFileIsOwnerOnly) {
    Home home;
    const fs::path data = home.data() / "com.kelvovault.app";
    const mode_t before = ::umask(022);  // the program inherits it
    fs::create_directories(data / "webview" / "old");
    {
        std::ofstream(data / "webview" / "old" / "left.txt") << "x";
    }
    {
        std::ofstream(data / "left-at-the-top.txt") << "x";
    }
    fs::permissions(data, fs::perms(0755));
    fs::permissions(data / "webview", fs::perms(0755));
    fs::permissions(data / "webview" / "old", fs::perms(0755));
    fs::permissions(data / "webview" / "old" / "left.txt", fs::perms(0644));
    fs::permissions(data / "left-at-the-top.txt", fs::perms(0644));
    {
        Program p(home, {});
        ::umask(before);
        settle(p, home);
        ASSERT_TRUE(wait_until([&] { return p.viewable("main"); })) << p.err();
        EXPECT_EQ(p.terminate(), 0) << p.err();
    }
    std::vector<fs::path> seen = {data};
    for (const auto& e : fs::recursive_directory_iterator(data)) seen.push_back(e.path());
    std::size_t files = 0;
    for (const auto& path : seen) {
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        if (S_ISLNK(st.st_mode)) continue;
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
        } else {
            ++files;
            EXPECT_EQ(st.st_mode & 077, 0u) << path;
        }
    }
    // The marker, the file left behind and what the web view stored.
    EXPECT_GT(files, 2u);
}

TEST(TestMode, InstancesRunSideBySideAndTouchNothing) {
    Home home;
    Program first(home, {"--autostart"}, "1");
    Program second(home, {}, "1");
    ASSERT_TRUE(wait_until([&] { return second.viewable("main"); })) << second.err();
    settle(first, home, /*marker=*/false);
    EXPECT_TRUE(first.running());
    EXPECT_TRUE(second.running());
    EXPECT_FALSE(fs::exists(home.marker()));
    EXPECT_FALSE(fs::exists(home.autostart_entry()));
    // The extension's bridge runs in test mode too: its token file is all the configuration
    // directory may hold.
    if (fs::exists(home.config() / "kelvovault")) {
        for (const auto& e : fs::directory_iterator(home.config() / "kelvovault"))
            EXPECT_EQ(e.path().filename(), "bridge-token") << e.path();
    }
    EXPECT_EQ(second.err().find("native host"), std::string::npos) << second.err();
    EXPECT_EQ(first.terminate(), 0);
    EXPECT_EQ(second.terminate(), 0);
}

TEST(TestMode, OnlyExactlyOneSelectsIt) {
    for (const char* value : {"true", "11", " 1", ""}) {
        SCOPED_TRACE(std::string("KELVOVAULT_E2E=\"") + value + "\"");
        Home home;
        Program first(home, {"--autostart"}, value);
        settle(first, home);  // normal mode: the marker is written
        Program second(home, {}, value);
        EXPECT_EQ(second.wait_exit(20s), 0) << second.err();
        EXPECT_EQ(first.terminate(), 0);
    }
}

}  // namespace
