#pragma once
// Small owner-only files of the configuration directory: created directories are private, files
// are replaced through a temporary file and a rename (a reader never sees half a file, a link
// planted at the name is replaced rather than followed), and reads refuse links, FIFOs and
// oversized files instead of blocking or filling memory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace kelvo_desktop::small_files {

using Path = std::filesystem::path;

inline std::string os_error_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

class Fd {
   public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now and reports the close's own failure (a late write error surfaces there).
    bool close() noexcept { return ::close(release()) == 0; }

   private:
    int fd_;
};

// Creates `dir` and every missing parent with mode 0700 (before the umask). An existing level
// that is not a directory fails with "File exists", as mkdir itself would.
inline std::expected<void, std::string> create_private_dirs(const Path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error_text(EEXIST));
    }
    const Path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto r = create_private_dirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0700) != 0) {
        const int err = errno;
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error_text(err));
    }
    return {};
}

// Replaces `path` with `content`, mode 0600. The temporary name is fixed, so callers serialise
// writers of one path (a crash leaves at most one stale temporary, removed by the next write).
inline std::expected<void, std::string> replace_file(const Path& path, std::string_view content) {
    Path tmp = path;
    tmp += ".tmp";
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return std::unexpected(os_error_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        (void)::unlink(tmp.c_str());
        return std::unexpected(os_error_text(err));
    };
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (!fd.close()) return fail(errno);
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
    Path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.ok()) (void)::fsync(dfd.get());
    return {};
}

// Reads a whole regular file of at most `max_size` bytes, without following a link at `path`.
inline std::expected<std::string, std::string> read_file(const Path& path, std::size_t max_size) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
    if (static_cast<std::size_t>(st.st_size) > max_size) return std::unexpected(os_error_text(EFBIG));
    std::string out(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            // Grew while reading: allow up to the limit.
            if (out.size() > max_size) return std::unexpected(os_error_text(EFBIG));
            out.resize(std::min(out.size() * 2, max_size + 1));
        }
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

}  // namespace kelvo_desktop::small_files
