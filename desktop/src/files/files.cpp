#include "kelvo_desktop/files/files.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace kelvo_desktop::files {

namespace {

using Clock = std::chrono::steady_clock;

// The temporary file's name keeps this much of the target's name, so that a long name still
// leaves room for the random part within the file system's name limit.
constexpr std::size_t kMaxTempStem = 128;
constexpr int kTempNameAttempts = 8;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

std::unexpected<ReplaceError> failed(Step step, int err) {
    return std::unexpected(ReplaceError{step, err});
}

}  // namespace

std::string os_error(int err) {
    return std::generic_category().message(err);
}

std::string os_error(std::string_view what, int err) {
    std::string text(what);
    text += ": ";
    text += os_error(err);
    return text;
}

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int Fd::close() noexcept {
    const int fd = release();
    if (fd < 0) return EBADF;
    if (::close(fd) == 0 || errno == EINTR) return 0;
    return errno;
}

bool write_all(int fd, const void* data, std::size_t size) noexcept {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, at, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {  // no progress and no error: looping would never end
            errno = EIO;
            return false;
        }
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool wait_ready(int fd, short events, Clock::time_point deadline) noexcept {
    for (;;) {
        struct pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, remaining_ms(deadline));
        if (r > 0) return true;
        if (r == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, Clock::time_point deadline) noexcept {
    std::size_t done = 0;
    while (done < data.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) return false;
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int fsync_retry(int fd) noexcept {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

void sync_directory(const Path& dir) noexcept {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.ok()) (void)::fsync(fd.get());
}

std::string random_suffix() {
    std::array<unsigned char, 8> raw{};
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
        // Only the name's uniqueness depends on it; O_EXCL still guards the file.
        const auto now = Clock::now().time_since_epoch().count();
        static_assert(sizeof now <= sizeof raw);
        std::memcpy(raw.data(), &now, sizeof now);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

std::expected<void, DirError> make_private_dirs(const Path& dir) {
    if (dir.empty()) return {};
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(DirError{dir, EEXIST});
    }
    const Path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto made = make_private_dirs(parent); !made) return made;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(DirError{dir, err});
    }
    return {};
}

std::expected<void, std::string> create_private_dirs(const Path& dir) {
    if (auto made = make_private_dirs(dir); !made) return std::unexpected(os_error(made.error().error));
    return {};
}

std::expected<void, ReplaceError> replace_file_with(const Path& path, const Fill& fill, mode_t mode) {
    if (path.empty()) return failed(Step::create, ENOENT);
    const std::string name = path.filename().native();
    if (name.empty() || name == "." || name == "..") return failed(Step::create, EISDIR);
    Path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    // Only a handle on the directory: creating and renaming in it needs no right to list it.
    const Fd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.ok()) return failed(Step::directory, errno);

    const std::string stem = name.substr(0, kMaxTempStem);
    std::string temp;
    Fd out;
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
        temp = "." + stem + "." + random_suffix() + ".tmp";
        // Created new, owner-only, and never through a link standing at the name.
        const int fd =
            ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            out.reset(fd);
            break;
        }
        if (errno != EEXIST || attempt + 1 == kTempNameAttempts) return failed(Step::create, errno);
    }

    auto abandon = [&](Step step, int err) {
        out.reset();
        (void)::unlinkat(dir_fd.get(), temp.c_str(), 0);
        return failed(step, err);
    };
    int filled = 0;
    try {
        filled = fill(out.get());
    } catch (...) {
        (void)abandon(Step::write, EIO);
        throw;
    }
    if (filled != 0) return abandon(Step::write, filled);
    if (::fchmod(out.get(), mode) != 0) return abandon(Step::mode, errno);
    if (const int err = fsync_retry(out.get()); err != 0) return abandon(Step::sync, err);
    if (const int err = out.close(); err != 0) return abandon(Step::close, err);
    // The rename replaces whatever name stands at the path, a link included, never its target.
    if (::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name.c_str()) != 0)
        return abandon(Step::rename, errno);
    const Fd sync(::openat(dir_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (sync.ok()) (void)::fsync(sync.get());
    return {};
}

std::expected<void, ReplaceError> replace_file(const Path& path, std::string_view content, mode_t mode) {
    return replace_file_with(path, [content](int fd) { return write_all(fd, content) ? 0 : errno; }, mode);
}

std::expected<void, std::string> replace_private_file(const Path& path, std::string_view content) {
    if (auto replaced = replace_file(path, content); !replaced)
        return std::unexpected(replaced.error().text());
    return {};
}

std::expected<std::string, std::string> read_file(const Path& path, std::size_t max_size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::size_t>(st.st_size) > max_size) return std::unexpected(os_error(EFBIG));
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Grew while reading: allow up to the limit.
            if (out.size() > max_size) return std::unexpected(os_error(EFBIG));
            out.resize(std::min(out.size() * 2, max_size + 1));
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace kelvo_desktop::files
