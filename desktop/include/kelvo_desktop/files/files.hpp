#pragma once
// Files and descriptors, done once for every module that writes files: an owning descriptor, whole
// writes across short writes and interruptions, owner-only directories, files replaced through a
// temporary file beside them (a reader never sees half a file, a link planted at the name is
// replaced rather than followed, the old file survives any failure), bounded reads that refuse
// links and FIFOs, and the system's error texts.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_desktop::files {

using Path = std::filesystem::path;

// The system's text for an error number ("No such file or directory").
std::string os_error(int err);
// "what: <the system's text>".
std::string os_error(std::string_view what, int err);

// Owns one descriptor and closes it exactly once: on destruction, on reset, or on close().
class Fd {
   public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held (ignoring the close's result) and holds `fd` instead.
    void reset(int fd = -1) noexcept;
    // Closes now and reports the close's own failure, where a late write error can surface: 0 or
    // the error number (EBADF when nothing was held). Interrupted counts as closed: Linux has
    // released the descriptor by then, and a retry could close another thread's new one.
    int close() noexcept;

   private:
    int fd_;
};

// Writes the whole buffer, looping over short writes and retrying interrupted ones. False with
// errno set on failure (EAGAIN on a non-blocking descriptor that is full counts as one).
[[nodiscard]] bool write_all(int fd, const void* data, std::size_t size) noexcept;
[[nodiscard]] inline bool write_all(int fd, std::string_view data) noexcept {
    return write_all(fd, data.data(), data.size());
}
[[nodiscard]] inline bool write_all(int fd, std::span<const std::uint8_t> data) noexcept {
    return write_all(fd, data.data(), data.size());
}

// Waits until `fd` is ready for the poll `events` or the deadline passes; false with errno set
// on time-out (ETIMEDOUT) or failure. Interruptions are waited through.
[[nodiscard]] bool wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) noexcept;

// Sends the whole buffer on a stream socket before `deadline`, waiting for room between sends: a
// peer that reads slowly or not at all cannot hold the caller longer. Never raises SIGPIPE. False
// on time-out or failure.
[[nodiscard]] bool send_all(int fd, std::string_view data,
                            std::chrono::steady_clock::time_point deadline) noexcept;

// fsync, retried when interrupted: 0 or the error number.
int fsync_retry(int fd) noexcept;

// Flushes a directory so that a rename or a new file in it survives a crash (best effort; an
// empty path is the working directory).
void sync_directory(const Path& dir) noexcept;

// 16 lower-case hex digits from the random generator, for names that must not collide.
std::string random_suffix();

// Creates `dir` and every missing parent with mode 0700; existing levels stay as they are. On
// failure, the level that could not be made and the error number: EEXIST when something other
// than a directory stands there, as mkdir itself says.
struct DirError {
    Path path;
    int error = 0;
};
std::expected<void, DirError> make_private_dirs(const Path& dir);
// The same, failing with the system's text alone ("File exists").
std::expected<void, std::string> create_private_dirs(const Path& dir);

// The steps of replacing a file, for callers that word each failure.
enum class Step {
    directory,  // opening the target's directory
    create,     // creating the temporary file (or the target's name is no file name)
    write,
    mode,  // setting the final mode
    sync,
    close,
    rename,
};
struct ReplaceError {
    Step step = Step::create;
    int error = 0;
    // The system's text for `error`.
    std::string text() const { return os_error(error); }
};

// Writes the new content into the temporary file's descriptor: 0, or the error number.
using Fill = std::function<int(int fd)>;

// Replaces `path` atomically: a new file beside it (owner-only while written, named after it
// with a random part), filled, given `mode` whatever the umask, flushed, closed and renamed over
// the name, then the directory flushed. On any failure the temporary file is removed and
// whatever stood at `path` is untouched. An empty path or a name of "." or ".." fails at
// Step::create (ENOENT, EISDIR).
std::expected<void, ReplaceError> replace_file_with(const Path& path, const Fill& fill, mode_t mode = 0600);
std::expected<void, ReplaceError> replace_file(const Path& path, std::string_view content,
                                               mode_t mode = 0600);
// The same for an owner-only file, failing with the system's text alone.
std::expected<void, std::string> replace_private_file(const Path& path, std::string_view content);

// Reads a whole regular file of at most `max_size` bytes without following a link at `path` and
// without blocking on a FIFO. Errors are the system's text, or "not a regular file".
std::expected<std::string, std::string> read_file(const Path& path, std::size_t max_size);

}  // namespace kelvo_desktop::files
