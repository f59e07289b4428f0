/*
 * Runs the service executable as a child process and owns it for as long as the object lives.
 * start() spawns it with its stdout on a pipe, waits for the line that names the port and hands
 * back an object from which tests take the port or base URL. stop(), also run by the destructor,
 * ends and reaps the child and closes the pipe. exit_code_of() stands apart: it runs the
 * executable once with given arguments and keeps no object.
 */
#pragma once
// Starts the real `kelvo-cloud` executable on a free loopback port for a test
// and stops it afterwards.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// POSIX leaves this declaration to the program; passing it on gives the child the test's
// environment.
extern char** environ;

namespace kelvo_cloud::testing {

// Sole owner of one child and of the read end of its pipe; -1 in either field means nothing is
// held.
class CloudProcess {
   public:
    // Empty on failure; `error` says why.
    static std::optional<CloudProcess> start(const std::vector<std::string>& extra_args, std::string* error) {
        int out[2];
        // Close-on-exec keeps both original pipe ends out of the child. The copy that dup2 puts on
        // its stdout does not inherit the flag and stays open.
        if (pipe2(out, O_CLOEXEC) != 0) {
            *error = "pipe failed";
            return std::nullopt;
        }
        std::vector<std::string> args = {KELVO_CLOUD_EXE, "--listen", "127.0.0.1:0"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        std::vector<char*> argv;
        // The pointers refer into the strings of args, so args must not change until the spawn is
        // done.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // The service must never hold the test runner's output open: a service
        // outliving a crashed test would otherwise stall the whole test run.
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, KELVO_CLOUD_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Without this the parent would itself hold the pipe open, and a child that dies early
        // would cause a wait of 20 seconds instead of an end of file.
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            *error = "spawn failed";
            return std::nullopt;
        }
        // From here on an early return destroys proc, which stops the child and closes the pipe.
        CloudProcess proc;
        proc.pid_ = pid;
        proc.out_fd_ = out[0];

        // The first line names the bound port.
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{proc.out_fd_, POLLIN, 0};
            // Nothing within 100 ms, or an interrupted call: the loop looks at the deadline again.
            if (poll(&pfd, 1, 100) <= 0) continue;
            char buf[256];
            const ssize_t n = read(proc.out_fd_, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        const std::string prefix = "listening on 127.0.0.1:";
        // The newline is required because a read may end in mid-number: "…:43" could be the start
        // of "…:43127".
        if (line.rfind(prefix, 0) != 0 || line.find('\n') == std::string::npos) {
            *error = "no port line from kelvo-cloud: " + line;
            return std::nullopt;
        }
        // stoi stops at the newline, so text after the first line does no harm.
        proc.port_ = std::stoi(line.substr(prefix.size()));
        return proc;
    }

    // Runs the executable with exactly these arguments to its end (at most a few
    // seconds) and returns its exit code, or -1.
    static int exit_code_of(const std::vector<std::string>& args) {
        std::vector<std::string> all = {KELVO_CLOUD_EXE};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, KELVO_CLOUD_EXE, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return -1;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        pid_t r = 0;
        // waitpid has no timeout of its own, so it is polled every 10 ms; 0 means the child is
        // still running.
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (r == 0) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends and leaves no zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The source is left with -1 in both fields, so its destructor neither kills the child nor
    // closes the pipe.
    CloudProcess(CloudProcess&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)),
          out_fd_(std::exchange(other.out_fd_, -1)),
          port_(other.port_) {}
    CloudProcess& operator=(CloudProcess&&) = delete;
    ~CloudProcess() { stop(); }

    int port() const { return port_; }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Still running (not exited or killed)?
    bool alive() {
        if (pid_ <= 0) return false;
        int status = 0;
        return waitpid(pid_, &status, WNOHANG) == 0;
    }

    // SIGTERM, then SIGKILL after a few seconds. Returns the exit status when it exited.
    std::optional<int> stop() {
        // Stays empty when the child had to be killed, died from a signal or was stopped before; a
        // second call does nothing.
        std::optional<int> code;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            pid_t r = 0;
            while ((r = waitpid(pid_, &status, WNOHANG)) == 0 &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (r == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            } else if (r == pid_ && WIFEXITED(status)) {
                code = WEXITSTATUS(status);
            }
            pid_ = -1;
        }
        if (out_fd_ >= 0) {
            close(out_fd_);
            out_fd_ = -1;
        }
        return code;
    }

   private:
    CloudProcess() = default;
    pid_t pid_ = -1;
    // Kept open after the port is read: with no reader left, a later write by the service to its
    // stdout would raise SIGPIPE.
    int out_fd_ = -1;
    int port_ = 0;
};

}  // namespace kelvo_cloud::testing
