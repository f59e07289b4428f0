#pragma once
// A private session bus, and optionally a real Secret Service (gnome-keyring) on it, for the tests
// of one process. The bus has its own configuration without service activation, so nothing else
// is ever started on it. Both daemons are children of the test process that die with it
// (PR_SET_PDEATHSIG), keep none of its output streams, and are killed by pid at the end. The
// keyring's warnings go to a file of the bus's own, where tests can read what went wrong inside it.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelvo_desktop::secrets::testing {

class PrivateBus {
   public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus() { stop(); }

    // Starts the bus (and the keyring when asked) and points DBUS_SESSION_BUS_ADDRESS of this
    // process at it. Returns an explanation on failure, empty on success.
    std::string start(bool with_keyring) {
        char tmpl[] = "/tmp/kelvo-secrets-bus-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return "mkdtemp failed";
        dir_ = tmpl;
        namespace fs = std::filesystem;
        for (const char* sub : {"home", "run", "bus"}) {
            fs::create_directory(dir_ / sub);
            fs::permissions(dir_ / sub, fs::perms::owner_all);
        }
        {
            std::ofstream conf(dir_ / "bus.conf");
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                    "<busconfig><type>session</type><listen>unix:dir="
                 << (dir_ / "bus").string()
                 << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                    "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        std::string conf_arg = "--config-file=" + (dir_ / "bus.conf").string();
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
        bus_pid_ = spawn({"dbus-daemon", conf_arg.c_str(), "--nofork", "--nopidfile", "--print-address=1"},
                         -1, out[1]);
        ::close(out[1]);
        if (bus_pid_ < 0) {
            ::close(out[0]);
            return "cannot start dbus-daemon";
        }
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        if (line.empty()) return "dbus-daemon printed no address";
        address_ = line;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::unsetenv("DISPLAY");  // no autolaunch of some other bus

        if (!with_keyring) return {};
        return start_keyring();
    }

    // How later (re)starts bring the keyring up: `with_login` false starts it with no keyring at
    // all (no "login" collection, no default), so the first write asks to create one; a non-empty
    // `prompter` is the bus name of the prompter that answers its questions.
    void configure_keyring(bool with_login, std::string prompter) {
        with_login_ = with_login;
        prompter_ = std::move(prompter);
    }

    // Stops the keyring, forgets every keyring it kept on disk and starts it again.
    std::string reset_keyring() {
        stop_keyring_daemon();
        std::error_code ec;
        std::filesystem::remove_all(dir_ / "home" / ".local" / "share" / "keyrings", ec);
        return start_keyring();
    }

    // (Re)starts gnome-keyring-daemon on the bus; its login collection comes up unlocked.
    std::string start_keyring() {
        if (std::string stopped = stop_keyring_daemon(); !stopped.empty()) return stopped;
        if (with_login_) {
            int in[2];
            if (::pipe2(in, O_CLOEXEC) != 0) return "pipe failed";
            keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                                 in[0], -1, keyring_log().c_str());
            ::close(in[0]);
            if (keyring_pid_ < 0) {
                ::close(in[1]);
                return "cannot start gnome-keyring-daemon";
            }
            // The password creates and unlocks the login collection.
            static constexpr char kPassword[] = "test-keyring-password";
            (void)!::write(in[1], kPassword, sizeof kPassword - 1);
            ::close(in[1]);
        } else {
            keyring_pid_ = spawn({"gnome-keyring-daemon", "--foreground", "--components=secrets"}, -1, -1,
                                 keyring_log().c_str());
            if (keyring_pid_ < 0) return "cannot start gnome-keyring-daemon";
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!name_has_owner("org.freedesktop.secrets")) {
            if (std::chrono::steady_clock::now() > deadline)
                return "gnome-keyring-daemon never owned its name";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    void stop() {
        // The process's shared connection to this bus (libsecret's) would end the process with
        // SIGTERM once it sees the bus close; the tests outlive their bus.
        if (bus_pid_ > 0) {
            if (GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
                g_dbus_connection_set_exit_on_close(connection, FALSE);
                g_object_unref(connection);
            }
        }
        for (pid_t* pid : {&keyring_pid_, &bus_pid_}) {
            if (*pid > 0) {
                ::kill(*pid, SIGTERM);
                int status = 0;
                ::waitpid(*pid, &status, 0);
                *pid = -1;
            }
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    // How many times the keyring could not read a password a prompt sent it. gnome-keyring and
    // gcr's prompter size the key of their secret exchange differently when the shared value starts
    // with a zero byte (one exchange in 256): the daemon then logs "Cannot import an invalid key"
    // and ends the question as dismissed, though it was answered.
    int unreadable_answers() const {
        std::ifstream log(keyring_log());
        const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        int count = 0;
        for (auto at = text.find("invalid key"); at != std::string::npos;
             at = text.find("invalid key", at + 1))
            ++count;
        return count;
    }

    const std::string& address() const { return address_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Runs dbus-send against the bus; its standard output, or nothing when it failed.
    std::optional<std::string> dbus_send(const std::vector<std::string>& args) const {
        std::vector<const char*> argv = {"dbus-send", "--session", "--print-reply"};
        for (const auto& a : args) argv.push_back(a.c_str());
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        pid_t pid = spawn(argv, -1, out[1]);
        ::close(out[1]);
        std::string text;
        char buf[512];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            return std::nullopt;
        }
        return text;
    }

   private:
    std::string stop_keyring_daemon() {
        if (keyring_pid_ <= 0) return {};
        ::kill(keyring_pid_, SIGTERM);
        int status = 0;
        ::waitpid(keyring_pid_, &status, 0);
        keyring_pid_ = -1;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (name_has_owner("org.freedesktop.secrets")) {
            if (std::chrono::steady_clock::now() > deadline) return "old gnome-keyring-daemon kept its name";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return {};
    }

    bool name_has_owner(const std::string& name) const {
        auto reply = dbus_send({"--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus.NameHasOwner", "string:" + name});
        return reply && reply->find("boolean true") != std::string::npos;
    }

    std::string keyring_log() const { return (dir_ / "keyring.log").string(); }

    // fork + exec with the child's stdin/stdout on the given descriptors (or /dev/null), stderr
    // appended to `stderr_path` (or /dev/null), HOME and XDG_RUNTIME_DIR in the private directory,
    // and death with this process.
    pid_t spawn(std::vector<const char*> argv, int stdin_fd, int stdout_fd,
                const char* stderr_path = nullptr) const {
        argv.push_back(nullptr);
        std::string home = "HOME=" + (dir_ / "home").string();
        std::string run = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
        std::string bus = "DBUS_SESSION_BUS_ADDRESS=" + address_;
        std::vector<const char*> envp = {home.c_str(), run.c_str(), "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                                         "LANG=C"};
        if (!address_.empty()) envp.push_back(bus.c_str());
        // gnome-keyring asks this prompter instead of the desktop's own.
        std::string prompter = "GNOME_KEYRING_TEST_PROMPTER=" + prompter_;
        if (!prompter_.empty()) envp.push_back(prompter.c_str());
        envp.push_back(nullptr);
        pid_t parent = ::getpid();
        pid_t pid = ::fork();
        if (pid != 0) return pid;
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        int null_fd = ::open("/dev/null", O_RDWR);
        ::dup2(stdin_fd >= 0 ? stdin_fd : null_fd, 0);
        ::dup2(stdout_fd >= 0 ? stdout_fd : null_fd, 1);
        const int err_fd = stderr_path != nullptr
                               ? ::open(stderr_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)
                               : -1;
        ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
        ::execvpe(argv[0], const_cast<char* const*>(argv.data()), const_cast<char* const*>(envp.data()));
        ::_exit(127);
    }

    std::filesystem::path dir_;
    std::string address_;
    pid_t bus_pid_ = -1;
    pid_t keyring_pid_ = -1;
    bool with_login_ = true;
    std::string prompter_;
};

}  // namespace kelvo_desktop::secrets::testing
