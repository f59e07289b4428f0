// Writing the clipboard and emptying it only while it holds the copied text: the
// rules over a fake, then the toolkit's clipboard on a private X server, checked
// from outside with xclip while the commands run on a worker thread as in the program.

#include "kelvo_desktop/shell/clipboard.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_desktop/commands/clipboard_cmds.hpp"
#include "support/fake_clipboard.hpp"
#include "support/xvfb.hpp"

// Handed to posix_spawnp, so a child gets this process's environment as it stands then, including
// what SetUpTestSuite has changed in it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using desktop_test::FakeClipboard;
using kelvo_desktop::clipboard::clear_clipboard_if_matches;
using kelvo_desktop::clipboard::clear_clipboard_if_matches_cmd;
using kelvo_desktop::clipboard::clear_current_protected_copy;
using kelvo_desktop::clipboard::write_clipboard;
using kelvo_desktop::clipboard::write_clipboard_cmd;

const kelvo_desktop::CommandContext kNoContext{};

// ---- The rules, over a fake ---------------------------------------------------------------------

TEST(ClipboardRules, WriteSetsTheTextExactlyOrReportsWhichStepFailed) {
    FakeClipboard clipboard;
    // The last text has a NUL in the middle and an explicit length of 10 (3 + 1 + 6). Code that
    // treated it as a C string would write only "nul".
    for (const std::string& text :
         std::vector<std::string>{"secret", "", "  padded \n", std::string("nul\0inside", 10)}) {
        ASSERT_TRUE(write_clipboard(clipboard, text));
        EXPECT_EQ(clipboard.text, text);
    }
    clipboard.fail_open = "display gone";
    auto open = write_clipboard(clipboard, "x");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error(), "Failed to open clipboard: display gone");
    // The first fault has to go before the second is set, since opening comes before writing and
    // its error would hide the later one.
    clipboard.fail_open.reset();
    clipboard.fail_write = "refused";
    auto write = write_clipboard(clipboard, "x");
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error(), "Failed to write clipboard: refused");
}

TEST(ClipboardRules, ClearOnlyOnAnExactByteMatch) {
    struct Case {
        const char* name;
        std::optional<std::string> held;
        std::string expected;
        bool cleared;
    };
    // Bytes are compared with no trimming, case folding or Unicode normalisation. The composed and
    // decomposed forms look the same on screen, but one ends in C3 A9 and the other in 65 CC 81,
    // so they do not match.
    const Case cases[] = {
        {"same text", "hunter2", "hunter2", true},
        {"empty text held and expected", "", "", true},
        {"trailing line end", "hunter2\n", "hunter2", false},
        {"other case", "Hunter2", "hunter2", false},
        {"leading blank", " hunter2", "hunter2", false},
        {"composed vs decomposed", "caf\xC3\xA9", "cafe\xCC\x81", false},
        {"prefix", "hunter", "hunter2", false},
        {"something else copied", "https://example.com", "hunter2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClipboard clipboard;
        clipboard.text = c.held;
        ASSERT_TRUE(clear_clipboard_if_matches(clipboard, c.expected));
        // Clearing means writing an empty text, so a match leaves "" and one recorded write. A
        // mismatch must leave the held value as it was with no write at all; rewriting the same
        // text would already fail the count.
        EXPECT_EQ(clipboard.text, c.cleared ? std::optional<std::string>("") : c.held);
        EXPECT_EQ(clipboard.writes.size(), c.cleared ? 1u : 0u);
    }
}

TEST(ClipboardRules, ClearReportsTheFailingStepAndChangesNothing) {
    FakeClipboard empty;  // nothing, or no text (an image)
    auto read = clear_clipboard_if_matches(empty, "x");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "Failed to read clipboard: the clipboard holds no text");
    EXPECT_TRUE(empty.writes.empty());

    FakeClipboard closed;
    closed.fail_open = "no display";
    EXPECT_EQ(clear_clipboard_if_matches(closed, "x").error(), "Failed to open clipboard: no display");

    FakeClipboard unreadable;
    unreadable.text = "x";
    unreadable.fail_read = "timed out";
    EXPECT_EQ(clear_clipboard_if_matches(unreadable, "x").error(), "Failed to read clipboard: timed out");

    // Text matches and reading works here, so the failure can come only from the clearing write,
    // which has its own wording, "clear" instead of "write".
    FakeClipboard stuck;
    stuck.text = "x";
    stuck.fail_write = "refused";
    EXPECT_EQ(clear_clipboard_if_matches(stuck, "x").error(), "Failed to clear clipboard: refused");
    // A mismatch never writes, so a clipboard that cannot be written still succeeds.
    EXPECT_TRUE(clear_clipboard_if_matches(stuck, "y"));
}

TEST(ClipboardCommands, UseTheProgramsClipboardAndDecodeTheirArguments) {
    // The commands take their clipboard from one setting shared by the whole process. It starts as
    // null here to check the error for that state, and is set back to null at the end so that
    // later tests do not use this fake.
    kelvo_desktop::clipboard::set_clipboard(nullptr);
    auto none = write_clipboard_cmd(kNoContext, {{"text", "x"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Failed to open clipboard: no clipboard is available");

    auto fake = std::make_shared<FakeClipboard>();
    kelvo_desktop::clipboard::set_clipboard(fake);
    // A command that succeeds returns JSON null, and a member it does not know, such as "extra",
    // is ignored.
    EXPECT_EQ(write_clipboard_cmd(kNoContext, {{"text", "secret"}, {"extra", 1}}), nlohmann::json(nullptr));
    EXPECT_EQ(fake->text, "secret");
    EXPECT_EQ(clear_clipboard_if_matches_cmd(kNoContext, {{"expected", "other"}}), nlohmann::json(nullptr));
    EXPECT_EQ(fake->text, "secret");
    EXPECT_EQ(clear_clipboard_if_matches_cmd(kNoContext, {{"expected", "secret"}}), nlohmann::json(nullptr));
    EXPECT_EQ(fake->text, "");

    // Each pair holds bad arguments and the key the error must name: "text" missing, null and a
    // number, then a good "text" beside a "protect" that is no boolean. That last one must be
    // refused before anything is written, which the count of writes below confirms.
    for (const auto& [args, key] :
         {std::pair{nlohmann::json::object(), "text"}, std::pair{nlohmann::json{{"text", nullptr}}, "text"},
          std::pair{nlohmann::json{{"text", 5}}, "text"},
          std::pair{nlohmann::json{{"text", "x"}, {"protect", "yes"}}, "protect"}}) {
        auto r = write_clipboard_cmd(kNoContext, args);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().starts_with(std::string("invalid args `") + key +
                                          "` for command `write_clipboard_cmd`: "))
            << r.error();
    }
    auto r = clear_clipboard_if_matches_cmd(kNoContext, {{"text", "secret"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(
        r.error().starts_with("invalid args `expected` for command `clear_clipboard_if_matches_cmd`: "));
    // The two writes are "secret" and the empty text that cleared it. The mismatch and the five
    // refused calls added none.
    EXPECT_EQ(fake->writes.size(), 2u);
    kelvo_desktop::clipboard::set_clipboard(nullptr);
}

// Forgets any protected copy an earlier test left behind, touching no clipboard.
void forget_protected_copy() {
    // With the clipboard set to null the clear has nothing to write to, but it still drops its
    // record of the copy, since a failing step does not keep it. The result is ignored for that
    // reason, and the clipboard that was set before is put back.
    auto held = kelvo_desktop::clipboard::current_clipboard();
    kelvo_desktop::clipboard::set_clipboard(nullptr);
    (void)clear_current_protected_copy();
    kelvo_desktop::clipboard::set_clipboard(held);
}

TEST(ClipboardLock, ClearsOnlyTheLastProtectedCopyAndReportsTheFailingStep) {
    forget_protected_copy();
    auto fake = std::make_shared<FakeClipboard>();
    kelvo_desktop::clipboard::set_clipboard(fake);
    // An ASSERT inside a lambda leaves only the lambda, so a failed copy is reported but the test
    // goes on.
    const auto copy = [&](const char* text, bool protect) {
        ASSERT_EQ(write_clipboard_cmd(kNoContext, {{"text", text}, {"protect", protect}}),
                  nlohmann::json(nullptr));
    };

    // A failed write leaves the earlier protected copy on the clipboard, so the lock still clears it.
    copy("secret", true);
    // "later" is never written, so the record must still name "secret", which is what the
    // clipboard holds. Had the record been changed before the write succeeded, the clear would
    // compare with "later", find a mismatch and leave the secret in place.
    fake->fail_write = "refused";
    EXPECT_FALSE(write_clipboard_cmd(kNoContext, {{"text", "later"}, {"protect", true}}));
    fake->fail_write.reset();
    ASSERT_TRUE(clear_current_protected_copy());
    EXPECT_EQ(fake->text, "");

    // An earlier protected copy no longer counts once another text was protected.
    copy("first", true);
    copy("second", true);
    // Puts the older text back without going through the command, so the record still names
    // "second" and the lock finds a mismatch.
    fake->text = "first";
    ASSERT_TRUE(clear_current_protected_copy());
    EXPECT_EQ(fake->text, "first");

    // Each failing step is reported, and the copy is forgotten all the same.
    struct Step {
        const char* name;
        // A pointer to a member lets one loop arm a different fault of the fake in each round.
        std::optional<std::string> FakeClipboard::* fault;
        const char* error;
    };
    for (const Step& step :
         {Step{"open", &FakeClipboard::fail_open, "Failed to open clipboard: broken"},
          Step{"read", &FakeClipboard::fail_read, "Failed to read clipboard: broken"},
          Step{"clear", &FakeClipboard::fail_write, "Failed to clear clipboard: broken"}}) {
        SCOPED_TRACE(step.name);
        // The copy is made before the fault is armed, because writing needs the open and write
        // steps to work.
        copy("secret", true);
        (*fake).*step.fault = "broken";
        auto r = clear_current_protected_copy();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), step.error);
        (*fake).*step.fault = std::nullopt;
        // Counted after the failed clear. The second call runs with the fault removed and the same
        // text still held, so it would write an empty text if the copy were still remembered.
        const std::size_t writes = fake->writes.size();
        EXPECT_TRUE(clear_current_protected_copy());
        EXPECT_EQ(fake->writes.size(), writes) << "a forgotten copy is not cleared again";
        EXPECT_EQ(fake->text, "secret");
    }
    kelvo_desktop::clipboard::set_clipboard(nullptr);
}

// ---- The real clipboard on a private X server ------------------------------------------------------------

void pump() {
    // Handles whatever is pending on the main loop and returns without waiting for more.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// What the runtime does for commands: queue the task on the UI thread's loop and wait.
struct UiThread {
    // Taken when the object is built, so it has to be built on the thread that serves the loop.
    // Tasks found running on another thread are counted in foreign, which TearDown expects to be
    // 0.
    std::thread::id id = std::this_thread::get_id();
    std::atomic<int> tasks{0};
    std::atomic<int> foreign{0};

    // The returned function keeps a pointer to this object, which therefore has to outlive every
    // clipboard made with it.
    kelvo_desktop::clipboard::UiInvoker invoker() {
        return [this](const std::function<void()>& task) {
            // Lives on the stack of the calling thread. The wait at the end keeps it there until
            // the loop has run the task and set done.
            struct Call {
                UiThread* ui;
                const std::function<void()>* task;
                std::mutex mutex;
                std::condition_variable done_cv;
                bool done = false;
            } call{this, &task};
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* c = static_cast<Call*>(data);
                    ++c->ui->tasks;
                    if (std::this_thread::get_id() != c->ui->id) ++c->ui->foreign;
                    (*c->task)();
                    // The lock is held during the notify, so the waiting thread cannot see done,
                    // return and destroy the condition variable while notify_one is still using
                    // it.
                    const std::lock_guard lock(c->mutex);
                    c->done = true;
                    c->done_cv.notify_one();
                    return G_SOURCE_REMOVE;
                },
                &call);
            // Called on the loop's own thread this would wait forever, since nobody would be left
            // to run the task. That is why the tests issue commands through on_worker.
            std::unique_lock lock(call.mutex);
            call.done_cv.wait(lock, [&] { return call.done; });
        };
    }
};

// Runs a command on a worker thread while this (UI) thread serves the loop.
template <class F>
auto on_worker(F f) {
    // The optional lets the worker build the result in place, with no need for a default value of
    // that type. It is read only after done is set and the worker has been joined.
    std::optional<decltype(f())> result;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result.emplace(f());
        done = true;
    });
    // The loop has to be served until the command is finished: its clipboard work is queued here,
    // and a plain join would leave both threads waiting for each other.
    while (!done) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    worker.join();
    return std::move(*result);
}

// Starts a program found through PATH and returns its process id, or -1 if it could not be
// started. A negative out_fd discards its output. The caller has to wait for the process, or it
// stays behind as a zombie.
pid_t spawn(const std::vector<std::string>& argv, int out_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) {
        // The duplicate on standard output does not inherit close-on-exec, so the child keeps it
        // although the pipe itself was opened with that flag.
        posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    // The argument array must end with a null pointer. The entries point into the strings of argv,
    // which stay alive through the call.
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The status is the raw value from waitpid, where 0 means a normal exit with code 0. It is -1 when
// the program did not start or ran out of time.
struct Output {
    int status = -1;
    std::string out;
};

// Runs xclip to its end while this process keeps serving its own selection.
Output run_xclip(std::vector<std::string> args) {
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    int fds[2];
    // Reading must not block: when this process owns the selection, xclip waits for an answer that
    // only pump() delivers, and a blocking read would stop both. Close-on-exec keeps the pipe's
    // own descriptors out of the children.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return {};
    // This process closes its write end right after the start; while that stayed open, read would
    // never report the end of the output.
    const pid_t pid = spawn(args, fds[1]);
    ::close(fds[1]);
    Output result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    bool exited = false;
    for (;;) {
        pump();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<std::size_t>(n));
        // Both conditions are needed. A read of 0 means that the pipe is at its end, while -1 only
        // means nothing is there yet, and output written just before the exit may still be waiting
        // in the pipe.
        if (exited && n == 0) break;
        if (!exited && pid > 0 && ::waitpid(pid, &result.status, WNOHANG) == pid) exited = true;
        // Covers a program that never started and one still busy after 15 seconds. The latter is
        // killed and waited for, so it leaves no zombie, and what it printed so far is returned
        // with status -1.
        if (pid <= 0 || std::chrono::steady_clock::now() > deadline) {
            if (pid > 0 && !exited) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            result.status = -1;
            break;
        }
        if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fds[0]);
    return result;
}

// Another program owning the clipboard: xclip in the foreground, serving a file.
class XclipOwner {
   public:
    // Returns as soon as the process is started, which can be before xclip owns the selection.
    // Tests call wait_for_owner before relying on it. An empty target leaves the choice to xclip.
    XclipOwner(const fs::path& file, const std::string& target) {
        std::vector<std::string> args = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
        if (!target.empty()) args.insert(args.end(), {"-t", target});
        args.push_back(file.string());
        pid_ = spawn(args, -1);
    }
    ~XclipOwner() {
        // The check matters beyond saving a call: kill with a pid of -1 would signal every process
        // this user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() {
        if (pid_ <= 0) return false;
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // waitpid has collected the process, so its number may be given to another one.
            // Forgetting it keeps the destructor from signalling a stranger.
            pid_ = -1;
            return false;
        }
        return true;
    }

   private:
    pid_t pid_ = -1;
};

class SystemClipboardTest : public ::testing::Test {
   protected:
    // The environment is prepared before gtk_init_check, which picks the display backend from it.
    // Forcing X11 and removing the Wayland display keeps the tests away from the clipboard of the
    // desktop they are run on. A failure here is only noted in skip_, and SetUp turns it into a
    // skip of each test.
    static void SetUpTestSuite() {
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        xvfb_ = new desktop_test::Xvfb();
        if (!xvfb_->start()) {
            skip_ = "Xvfb did not start";
        } else if (!gtk_init_check(nullptr, nullptr)) {
            skip_ = "the toolkit found no display at " + xvfb_->display();
        }
        std::string tmpl = (fs::temp_directory_path() / "kelvo-clip-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so tmpl holds the real path
        // afterwards. If it fails, dir_ stays null and SetUp fails the test.
        if (::mkdtemp(tmpl.data()) != nullptr) dir_ = new fs::path(tmpl);
    }
    static void TearDownTestSuite() {
        // Pending events are handled while the X server is still running.
        pump();
        delete xvfb_;  // stops the server
        xvfb_ = nullptr;
        if (dir_ != nullptr) {
            std::error_code ec;
            fs::remove_all(*dir_, ec);
            delete dir_;
            dir_ = nullptr;
        }
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << "no clipboard to test: " << skip_;
        ASSERT_NE(dir_, nullptr);
        clipboard_ = kelvo_desktop::clipboard::make_gtk_clipboard(ui_.invoker());
        kelvo_desktop::clipboard::set_clipboard(clipboard_);
    }
    void TearDown() override {
        kelvo_desktop::clipboard::set_clipboard(nullptr);
        // googletest runs TearDown even when SetUp skipped the test, and then there was no
        // clipboard work to judge.
        if (skip_.empty()) {
            EXPECT_EQ(ui_.foreign.load(), 0) << "clipboard work ran off the UI thread";
        }
    }

    static fs::path file(const std::string& name, const std::string& content) {
        const fs::path path = *dir_ / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before xclip is started to read it.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // Waits until another program's content is what the clipboard serves.
    static bool wait_for_owner(const std::string& target, const std::string& content) {
        // Ownership changes without any signal to this process, so the content is polled for up to
        // 10 seconds. Only the content is compared: a test that expects the same text from a new
        // owner must first make sure that the clipboard holds something else.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            Output o = run_xclip({"-o", "-t", target});
            if (o.status == 0 && o.out == content) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    static inline desktop_test::Xvfb* xvfb_ = nullptr;
    static inline std::string skip_;
    static inline fs::path* dir_ = nullptr;
    // Declared before clipboard_, so it is destroyed after it; the clipboard's invoker points to
    // this object.
    UiThread ui_;
    std::shared_ptr<kelvo_desktop::clipboard::Clipboard> clipboard_;
};

TEST_F(SystemClipboardTest, WrittenTextIsWhatOtherProgramsPaste) {
    // Mixes characters of two and four bytes with quotes, markup signs, a line end, a tab and a
    // trailing blank, so that any re-encoding, escaping or trimming on the way shows.
    const std::string secret = "p\xC3\xA4ss w\xC3\xB6rd \xF0\x9F\x94\x91 \"'<&>\n\ttail ";
    auto written = on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", secret}}); });
    ASSERT_EQ(written, nlohmann::json(nullptr)) << written.error();
    // At least one task must have gone through the loop, or the check in TearDown that none ran on
    // a foreign thread would prove nothing.
    EXPECT_GT(ui_.tasks.load(), 0);
    Output pasted = run_xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(pasted.status, 0);
    EXPECT_EQ(pasted.out, secret);
    // Still there for a second paste: the content stays available after the command.
    EXPECT_EQ(run_xclip({"-o"}).out, secret);

    // The empty text is written as an empty text.
    ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", ""}}); }),
              nlohmann::json(nullptr));
    pasted = run_xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(pasted.status, 0);
    EXPECT_EQ(pasted.out, "");
}

TEST_F(SystemClipboardTest, ClearsAnotherProgramsTextOnlyOnAnExactMatch) {
    XclipOwner owner(file("copied.txt", "hunter2\n"), "UTF8_STRING");
    ASSERT_TRUE(wait_for_owner("UTF8_STRING", "hunter2\n"));

    // The text followed by a line end is not the text: untouched.
    for (const char* other : {"hunter2", "HUNTER2\n", "hunter2\n "}) {
        auto r = on_worker([&] { return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", other}}); });
        ASSERT_EQ(r, nlohmann::json(nullptr)) << r.error();
    }
    // xclip ends once it loses the selection, so a running owner shows that nothing was written,
    // not even the same text.
    EXPECT_TRUE(owner.running());
    EXPECT_EQ(run_xclip({"-o"}).out, "hunter2\n");

    auto r =
        on_worker([&] { return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", "hunter2\n"}}); });
    ASSERT_EQ(r, nlohmann::json(nullptr)) << r.error();
    Output after = run_xclip({"-o", "-t", "UTF8_STRING"});
    EXPECT_EQ(after.status, 0);
    EXPECT_EQ(after.out, "");
    // The other program lost the selection to the empty text and ended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The owner learns of its loss through an X event and needs a moment to end, so it is given up
    // to 5 seconds.
    while (owner.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(owner.running());
}

TEST_F(SystemClipboardTest, OwnTextIsClearedAndAnImageIsLeftAlone) {
    ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", "copied secret"}}); }),
              nlohmann::json(nullptr));
    ASSERT_EQ(on_worker([&] {
                  return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", "copied secret"}});
              }),
              nlohmann::json(nullptr));
    EXPECT_EQ(run_xclip({"-o"}).out, "");

    // Bytes that are no text at all, offered only as an image.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes", 33);
    XclipOwner owner(file("image.png", png), "image/png");
    ASSERT_TRUE(wait_for_owner("image/png", png));
    // An empty expected text is the hard case. If "no text" were read as an empty text, it would
    // match and the image would be wiped.
    auto r = on_worker([&] { return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", ""}}); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to read clipboard: ")) << r.error();
    // Only asks for some reason after the prefix, without fixing its wording.
    EXPECT_GT(r.error().size(), std::string_view("Failed to read clipboard: ").size());
    EXPECT_TRUE(owner.running());
    EXPECT_EQ(run_xclip({"-o", "-t", "image/png"}).out, png);
}

// What a lock does: the runtime clears the clipboard from a task on the UI thread's loop.
std::expected<void, std::string> lock_on_ui() {
    // The optional doubles as the signal that the task has run. No lock is needed, since the idle
    // callback runs on this same thread, inside the loop iteration below, which may block because
    // the queued task wakes it.
    std::optional<std::expected<void, std::string>> result;
    g_idle_add(
        [](gpointer data) -> gboolean {
            static_cast<std::optional<std::expected<void, std::string>>*>(data)->emplace(
                clear_current_protected_copy());
            return G_SOURCE_REMOVE;
        },
        &result);
    while (!result) g_main_context_iteration(nullptr, TRUE);
    return *result;
}

TEST_F(SystemClipboardTest, ALockClearsTheLastProtectedCopyUnlessSomethingElseWasCopiedSince) {
    const std::string secret = "s3cret \xF0\x9F\x94\x91 pass\n";
    enum class Then {
        nothing,
        page_copies_plain,
        other_program_copies,
        own_clear_ran_then_other_copies_same
    };
    struct Case {
        const char* name;
        // Besides absent, the value may be true, false or JSON null. A null is accepted and counts
        // as a plain copy, so the lock leaves that text alone.
        std::optional<nlohmann::json> protect;  // absent: the page copied nothing
        Then then;
        std::string after_lock;
    };
    const Case cases[] = {
        {"protected copy, then lock", true, Then::nothing, ""},
        {"protected copy, another program copies, then lock", true, Then::other_program_copies, "other text"},
        {"protected copy, the page copies a plain text, then lock", true, Then::page_copies_plain,
         "user name"},
        {"protected copy cleared after its minute, then the same text copied elsewhere", true,
         Then::own_clear_ran_then_other_copies_same, secret},
        {"plain copy, then lock", false, Then::nothing, secret},
        {"plain copy marked null, then lock", nullptr, Then::nothing, secret},
        {"nothing copied by the page, then lock", std::nullopt, Then::other_program_copies, "other text"},
    };
    const fs::path other = file("other.txt", "other text");
    const fs::path same = file("same.txt", secret);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no remembered copy and with "before" on the clipboard, so neither
        // the record nor the text of the previous case can decide the result.
        forget_protected_copy();
        ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", "before"}}); }),
                  nlohmann::json(nullptr));
        if (c.protect) {
            nlohmann::json args = {{"text", secret}, {"protect", *c.protect}};
            ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, args); }),
                      nlohmann::json(nullptr));
            ASSERT_EQ(run_xclip({"-o"}).out, secret);
        }
        // Declared outside the switch so that the other program keeps running until the checks
        // after the lock are done.
        std::optional<XclipOwner> owner;
        switch (c.then) {
            case Then::nothing:
                break;
            case Then::page_copies_plain:
                ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", "user name"}}); }),
                          nlohmann::json(nullptr));
                break;
            case Then::other_program_copies:
                owner.emplace(other, "UTF8_STRING");
                ASSERT_TRUE(wait_for_owner("UTF8_STRING", "other text"));
                break;
            case Then::own_clear_ran_then_other_copies_same:
                ASSERT_EQ(on_worker([&] {
                              return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", secret}});
                          }),
                          nlohmann::json(nullptr));
                // Confirms that the clipboard is empty first; otherwise wait_for_owner could be
                // satisfied by the page's own copy of the same text. As that clear also made the
                // program forget the copy, the lock below must leave the new owner's identical
                // text alone.
                ASSERT_EQ(run_xclip({"-o"}).out, "");
                owner.emplace(same, "UTF8_STRING");
                ASSERT_TRUE(wait_for_owner("UTF8_STRING", secret));
                break;
        }
        auto locked = lock_on_ui();
        ASSERT_TRUE(locked) << locked.error();
        Output after = run_xclip({"-o", "-t", "UTF8_STRING"});
        EXPECT_EQ(after.status, 0);
        EXPECT_EQ(after.out, c.after_lock);
        if (owner) {
            // The text alone would not show a takeover that wrote the same content, but the end of
            // xclip would.
            EXPECT_TRUE(owner->running()) << "another program's copy was taken over";
        }
    }

    // After a lock that cleared a protected copy, the copy is forgotten: the page's late clear and a
    // second lock leave alone what was copied since, even the same text.
    forget_protected_copy();
    ASSERT_EQ(
        on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", secret}, {"protect", true}}); }),
        nlohmann::json(nullptr));
    ASSERT_TRUE(lock_on_ui());
    ASSERT_EQ(run_xclip({"-o"}).out, "");
    // Offers the very text that was protected, so a lock that still remembered the copy would find
    // a match and clear it.
    XclipOwner again(same, "UTF8_STRING");
    ASSERT_TRUE(wait_for_owner("UTF8_STRING", secret));
    ASSERT_TRUE(lock_on_ui());
    EXPECT_EQ(run_xclip({"-o"}).out, secret);
    EXPECT_TRUE(again.running());
    ASSERT_EQ(on_worker([&] { return write_clipboard_cmd(kNoContext, {{"text", "copied after the lock"}}); }),
              nlohmann::json(nullptr));
    // Stands for the page's delayed clear: it still expects the old secret, finds "copied after
    // the lock" and changes nothing.
    ASSERT_EQ(on_worker([&] { return clear_clipboard_if_matches_cmd(kNoContext, {{"expected", secret}}); }),
              nlohmann::json(nullptr));
    EXPECT_EQ(run_xclip({"-o"}).out, "copied after the lock");
}

}  // namespace
