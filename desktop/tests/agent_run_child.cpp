// The program the command-run tests start as an agent's command. One mode per run:
//   write OUT ERR [CODE]     OUT bytes of "a" to standard output, ERR to standard error, exit CODE
//   bytes HEX [CODE]         the bytes HEX stands for, to standard output
//   env NAME...              "NAME=value" (or "NAME unset") per name, one a line
//   env-stderr NAME...       the same on standard error
//   reversed NAME            the variable's value backwards (seen past the redaction)
//   straddle NAME            4094 bytes of "x", then the variable's value: a read of 4096 bytes ends
//                            inside it
//   isolation                open descriptors, standard input, process group, signal mask and
//                            dispositions, one line each
//   pid-file PATH            writes its pid to PATH, then sleeps until killed
//   group-sleep PATH         starts a second process in its group, writes that one's pid to PATH,
//                            writes "started" to standard error and sleeps until killed
//   leave-behind             starts a process that keeps standard output open and sleeps; prints
//                            its pid and exits 0 at once
//   cwd                      its working directory

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void put(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

void sleep_forever() {
    for (;;) ::pause();
}

bool write_pid_file(const char* path, pid_t pid) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    std::fprintf(f, "%d", static_cast<int>(pid));
    std::fclose(f);
    return std::rename(tmp.c_str(), path) == 0;  // the reader never sees half a number
}

int isolation() {
    std::string fds = "fds:";
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) return 10;
    std::vector<int> open;
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        if (fd != ::dirfd(d)) open.push_back(fd);
    }
    ::closedir(d);
    std::sort(open.begin(), open.end());
    for (int fd : open) fds += " " + std::to_string(fd);
    put(1, fds + "\n");

    char target[256] = {};
    const ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof target - 1);
    put(1, std::string("stdin: ") + (n > 0 ? target : "?") + "\n");
    put(1, std::string("own group: ") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n");

    sigset_t mask;
    sigemptyset(&mask);
    ::sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::string blocked = "blocked:";
    std::string handled = "not default:";
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&mask, sig) == 1) blocked += " " + std::to_string(sig);
        struct sigaction sa{};
        if (::sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler != SIG_DFL)
            handled += " " + std::to_string(sig);
    }
    put(1, blocked + "\n" + handled + "\n");
    return 0;
}

std::string env_lines(int argc, char** argv) {
    std::string out;
    for (int i = 2; i < argc; ++i) {
        const char* v = std::getenv(argv[i]);
        out += std::string(argv[i]) + (v ? std::string("=") + v : std::string(" unset")) + "\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const std::string_view mode = argv[1];
    if (mode == "write" && argc >= 4) {
        put(1, std::string(std::strtoul(argv[2], nullptr, 10), 'a'));
        put(2, std::string(std::strtoul(argv[3], nullptr, 10), 'a'));
        return argc >= 5 ? std::atoi(argv[4]) : 0;
    }
    if (mode == "bytes" && argc >= 3) {
        std::string bytes;
        const std::string_view hex = argv[2];
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        }
        put(1, bytes);
        return argc >= 4 ? std::atoi(argv[3]) : 0;
    }
    if (mode == "env") {
        put(1, env_lines(argc, argv));
        return 0;
    }
    if (mode == "env-stderr") {
        put(2, env_lines(argc, argv));
        return 0;
    }
    if (mode == "reversed" && argc >= 3) {
        const char* v = std::getenv(argv[2]);
        std::string r = v ? v : "unset";
        std::reverse(r.begin(), r.end());
        put(1, r);
        return 0;
    }
    if (mode == "straddle" && argc >= 3) {
        const char* v = std::getenv(argv[2]);
        put(1, std::string(4094, 'x') + (v ? v : "") + "\n");
        return 0;
    }
    if (mode == "isolation") return isolation();
    if (mode == "pid-file" && argc >= 3) {
        if (!write_pid_file(argv[2], ::getpid())) return 11;
        sleep_forever();
    }
    if (mode == "group-sleep" && argc >= 3) {
        const pid_t child = ::fork();
        if (child < 0) return 12;
        if (child == 0) sleep_forever();
        if (!write_pid_file(argv[2], child)) return 11;
        put(2, "started");
        sleep_forever();
    }
    if (mode == "leave-behind") {
        const pid_t child = ::fork();
        if (child < 0) return 12;
        if (child == 0) sleep_forever();  // keeps the inherited standard output open
        put(1, std::to_string(child));
        return 0;
    }
    if (mode == "cwd") {
        char buf[4096] = {};
        if (::getcwd(buf, sizeof buf) == nullptr) return 13;
        put(1, buf);
        return 0;
    }
    return 64;
}
