#include "kelvo_core/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_core::storage {
namespace {

using Result = std::expected<void, std::string>;

std::string os_error(int err) {
    return std::generic_category().message(err);
}

std::unexpected<std::string> fail(std::string_view prefix, int err) {
    return std::unexpected(std::string(prefix) + os_error(err));
}

// Closes the descriptor on every path.
class Fd {
   public:
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release() noexcept { return std::exchange(fd_, -1); }

   private:
    int fd_;
};

// An environment variable that counts only when its value is valid Unicode.
std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

struct CodePointRange {
    std::uint32_t first;
    std::uint32_t last;
};
#include "debug_escapes.inc"

// Whether the quoted form shows `cp` (above U+007F) as an escape.
bool escaped_code_point(std::uint32_t cp) {
    const auto* it = std::upper_bound(std::begin(kDebugEscapes), std::end(kDebugEscapes), cp,
                                      [](std::uint32_t v, const CodePointRange& r) { return v < r.first; });
    return it != std::begin(kDebugEscapes) && cp <= std::prev(it)->last;
}

// Errors opening a file that must be a regular one: what stands there instead.
std::string not_regular(mode_t mode) {
    std::string_view kind = "a special file";
    if (S_ISFIFO(mode)) kind = "a named pipe";
    if (S_ISSOCK(mode)) kind = "a socket";
    if (S_ISCHR(mode)) kind = "a character device";
    if (S_ISBLK(mode)) kind = "a block device";
    return "not a regular file (" + std::string(kind) + ")";
}

// Opens `path` for a vault operation without ever blocking and accepts only a
// regular file: a named pipe blocks an open or read until someone opens the
// other end, and a device can yield endless data. A directory gives the
// system's own "Is a directory".
struct OpenFailure {
    bool directory;
    std::string description;  // follows the caller's prefix
};

std::expected<Fd, OpenFailure> open_regular(const Path& path, int flags, mode_t mode = 0) {
    Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    struct stat st{};
    if (!fd.ok()) {
        const int err = errno;
        // A pipe without a reader or a socket refuses a non-blocking open with ENXIO.
        const int r = (flags & O_NOFOLLOW) != 0 ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
        if (err == ENXIO && r == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return std::unexpected(OpenFailure{false, not_regular(st.st_mode)});
        }
        return std::unexpected(OpenFailure{err == EISDIR, os_error(err)});
    }
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenFailure{false, os_error(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(OpenFailure{true, os_error(EISDIR)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{false, not_regular(st.st_mode)});
    // A regular file never blocks; clear the flag all the same, so the
    // descriptor behaves like any other.
    if (const int fl = ::fcntl(fd.get(), F_GETFL); fl >= 0)
        (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    return fd;
}

// Runs `body`, turning an exception into an error text that starts with
// `prefix`: the callers report failures as values, and running out of memory
// must not end the program.
template <typename F>
auto catching(std::string_view prefix, F&& body) noexcept -> decltype(body()) {
    try {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            return std::unexpected(std::string(prefix) + os_error(ENOMEM));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(prefix) + e.what());
        } catch (...) {
            return std::unexpected(std::string(prefix) + "unexpected internal error");
        }
    } catch (...) {
        // Building the text failed too: a short text needs no allocation.
        return std::unexpected(std::string("Out of memory"));
    }
}

Path with_suffix(const Path& path, std::string_view suffix) {
    return Path(path.native() + std::string(suffix));
}

Path lock_path(const Path& path) {
    return with_suffix(path, kLockSuffix);
}

// Creates the missing directories of `dir` owner-only (0700): they will hold
// the vault. Existing directories are left as they are.
Result make_private_directories(const Path& dir) {
    if (dir.empty()) return {};
    Path current;
    for (const auto& part : dir) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        const int err = errno;
        struct stat st{};
        if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // Something that is not a directory sits in the way: say so plainly.
        return fail("Failed to create directories for vault storage: ", err == EEXIST ? ENOTDIR : err);
    }
    return {};
}

Result create_parent(const Path& path) {
    return make_private_directories(path.parent_path());
}

// Flushes a directory so that a rename or a new file in it survives a crash.
void sync_directory(const Path& dir) {
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (fd.ok()) (void)::fsync(fd.get());
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool fsync_retry(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

struct ReadError {
    bool opening;  // the open failed or found no regular file, not a read
    std::string description;
};

std::expected<std::string, ReadError> read_all(const Path& path) {
    auto fd = open_regular(path, O_RDONLY);
    // A directory opens but does not read.
    if (!fd) return std::unexpected(ReadError{!fd.error().directory, fd.error().description});
    const auto too_large = [] {
        return std::unexpected(ReadError{
            false, os_error(EFBIG) + " (the limit is " + std::to_string(kMaxVaultFileSize >> 20) + " MiB)"});
    };
    // Read straight into a buffer of the file's size (a large vault is several
    // MiB); the loop still copes with a file that grows or shrinks meanwhile,
    // and never reads past the limit.
    struct stat st{};
    std::size_t capacity = 65536;
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > kMaxVaultFileSize) return too_large();
        capacity = static_cast<std::size_t>(st.st_size) + 1;
    }
    std::string out;
    std::size_t used = 0;
    out.resize(capacity);
    for (;;) {
        if (used == out.size()) {
            if (used > kMaxVaultFileSize) return too_large();
            out.resize(std::min(out.size() * 2, kMaxVaultFileSize + 1));
        }
        const ssize_t n = ::read(fd->get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{false, os_error(errno)});
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    if (used > kMaxVaultFileSize) return too_large();
    out.resize(used);
    return out;
}

// Holds the exclusive advisory lock on P.lock until destruction. flock locks
// belong to the open file description, so they keep apart both processes and
// threads of one process (each opens the file itself), unlike fcntl locks.
class VaultLock {
   public:
    static std::expected<VaultLock, std::string> acquire(const Path& path) {
        auto opened = open_regular(lock_path(path), O_WRONLY | O_CREAT | O_NOFOLLOW, 0600);
        if (!opened) return std::unexpected("Failed to open vault file lock: " + opened.error().description);
        const int fd = opened->release();
        VaultLock lock(fd);
        if (auto r = restrict_to_owner(fd); !r) return std::unexpected(r.error());
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return fail("Failed to lock vault file: ", errno);
        }
        return lock;
    }
    VaultLock(VaultLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    VaultLock(const VaultLock&) = delete;
    VaultLock& operator=(const VaultLock&) = delete;
    VaultLock& operator=(VaultLock&&) = delete;
    // Closing the descriptor releases the lock; the file stays.
    ~VaultLock() {
        if (fd_ >= 0) ::close(fd_);
    }

   private:
    explicit VaultLock(int fd) noexcept : fd_(fd) {}
    int fd_;
};

Result write_sync_marker(const Path& path) {
    const Path marker = sync_marker_path(path);
    auto fd = open_regular(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected("Failed to write sync marker: " + fd.error().description);
    if (auto r = restrict_to_owner(fd->get()); !r) return r;
    if (!write_all(fd->get(), kSyncMarkerContent)) return fail("Failed to write sync marker: ", errno);
    if (!fsync_retry(fd->get())) return fail("Failed to flush sync marker: ", errno);
    sync_directory(marker.parent_path());
    return {};
}

void remove_sync_marker(const Path& path) {
    (void)::unlink(sync_marker_path(path).c_str());
}

std::string temporary_name(const Path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) name = kVaultFileName;
    return name + "." + ids::new_uuid_v4() + ".tmp";
}

}  // namespace

Path default_vault_path() {
    if (const char* test_dir = std::getenv("KELVOVAULT_TEST_DATA_DIR"); test_dir != nullptr) {
        return Path(test_dir) / kVaultFileName;
    }
    Path base;
    if (auto appdata = unicode_env("APPDATA")) {
        base = *appdata;
    } else if (auto profile = unicode_env("USERPROFILE")) {
        base = Path(*profile) / "AppData" / "Roaming";
    } else if (auto home = unicode_env("HOME")) {
        base = *home;
    } else {
        base = ".";
    }
    return base / kDataDirName / kVaultFileName;
}

Path sync_marker_path(const Path& path) {
    return with_suffix(path, kSyncMarkerSuffix);
}

std::string quoted_path(const Path& path) {
    static constexpr char kHex[] = "0123456789abcdef";
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    const std::string& s = path.native();
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t start = i;
        const auto decoded = text::decode_utf8(s, i);
        if (!decoded) {
            // A byte that is no part of well-formed UTF-8.
            const auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(kUpperHex[b >> 4]);
            out.push_back(kUpperHex[b & 0xF]);
            i += 1;
            continue;
        }
        const std::uint32_t cp = *decoded;
        switch (cp) {
            case '\0':
                out += "\\0";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\'':
                out += "\\'";
                break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && escaped_code_point(cp))) {
                    out += "\\u{";
                    bool leading = true;
                    for (int shift = 20; shift >= 0; shift -= 4) {
                        const auto digit = (cp >> shift) & 0xF;
                        if (leading && digit == 0 && shift > 0) continue;
                        leading = false;
                        out.push_back(kHex[digit]);
                    }
                    out += "}";
                } else {
                    out.append(s, start, i - start);
                }
        }
    }
    out += "\"";
    return out;
}

std::expected<Container, std::string> load_local_vault(const Path& path) {
    return catching("Failed to read vault file: ", [&]() -> std::expected<Container, std::string> {
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            return std::unexpected(std::string(kErrNotFoundPrefix) + quoted_path(path));
        }
        auto bytes = read_all(path);
        if (!bytes) {
            return std::unexpected(
                (bytes.error().opening ? "Failed to open vault file: " : "Failed to read vault file: ") +
                bytes.error().description);
        }
        auto container = json::from_text<Container>(*bytes);
        if (!container) return std::unexpected("Failed to parse vault file JSON: " + container.error());
        return std::move(*container);
    });
}

std::expected<bool, std::string> local_vault_matches(const Path& path, const Container& expected) {
    auto loaded = load_local_vault(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    return containers_equal(*loaded, expected);
}

std::expected<bool, std::string> containers_equal(const Container& a, const Container& b) {
    // Compared as read, so formatting, key order and ignored keys of the file do
    // not matter. Field by field equals comparing their JSON value trees (the
    // container holds only texts and integers) without copying the ciphertext twice.
    return a == b;
}

std::expected<void, std::string> restrict_to_owner(int fd) {
    return catching("Failed to restrict vault file permissions: ", [&]() -> Result {
        struct stat st{};
        if (::fstat(fd, &st) != 0) return fail("Failed to read vault file metadata: ", errno);
        if ((st.st_mode & 07777) == 0600) return {};
        if (::fchmod(fd, 0600) != 0) return fail("Failed to restrict vault file permissions: ", errno);
        return {};
    });
}

std::expected<void, std::string> replace_file(const Path& temporary, const Path& final_path) {
    return catching("", [&]() -> Result {
        if (::rename(temporary.c_str(), final_path.c_str()) != 0) return std::unexpected(os_error(errno));
        return {};
    });
}

std::expected<void, std::string> write_local_vault(const Path& path, const Container& container) {
    return catching("Failed to write vault file: ", [&]() -> Result {
        if (auto r = create_parent(path); !r) return r;
        auto text = catching(
            "Failed to serialize encrypted vault: ", [&]() -> std::expected<std::string, std::string> {
                return models::container_file_text(container);
            });
        if (!text) return std::unexpected(std::move(text.error()));

        const Path dir = path.parent_path();
        const Path temporary = dir / temporary_name(path);
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.ok()) return fail("Failed to create temporary vault file: ", errno);

        // A half-written temporary file is of no use to anyone: remove it.
        auto abandon = [&](std::unexpected<std::string> error) {
            (void)::unlink(temporary.c_str());
            return error;
        };
        if (auto r = restrict_to_owner(fd.get()); !r) return abandon(std::unexpected(r.error()));
        if (!write_all(fd.get(), *text)) return abandon(fail("Failed to write vault file: ", errno));
        if (!fsync_retry(fd.get())) return abandon(fail("Failed to flush vault file to disk: ", errno));
        fd.close();  // the data is already flushed; a late close error changes nothing

        if (auto r = replace_file(temporary, path); !r) {
            (void)::unlink(temporary.c_str());
            return std::unexpected("Failed to replace vault file atomically: " + r.error());
        }
        sync_directory(dir);
        return {};
    });
}

// The rest of a guarded save once the file's container is read, under the vault's lock.
Result finish_guarded_save(const Path& path, const Container& current, const Container& expected,
                           const Container& container, std::optional<bool> sync_pending) {
    auto equal = containers_equal(current, expected);
    if (!equal) return std::unexpected(equal.error());
    if (!*equal) return std::unexpected(std::string(kErrChangedOnDisk));
    // A sync that found nothing new saves what the file already holds: writing and flushing
    // megabytes again would change nothing on disk.
    auto same = containers_equal(current, container);
    if (!same) return std::unexpected(same.error());

    // The marker goes first and is durable before the vault changes: a crash
    // in between leaves a harmless extra sync, never an unpushed change unmarked.
    if (sync_pending == true) {
        if (auto r = write_sync_marker(path); !r) return r;
    }
    if (!*same) {
        if (auto r = write_local_vault(path, container); !r) return r;
    }
    if (sync_pending == false) remove_sync_marker(path);
    return {};
}

std::expected<void, std::string> guarded_save(const Path& path, const Container& expected,
                                              const Container& container, std::optional<bool> sync_pending) {
    return catching("Failed to save vault file: ", [&]() -> Result {
        if (auto r = create_parent(path); !r) return r;
        auto lock = VaultLock::acquire(path);
        if (!lock) return std::unexpected(lock.error());

        auto current = load_local_vault(path);
        if (!current) return std::unexpected(current.error());
        return finish_guarded_save(path, *current, expected, container, sync_pending);
    });
}

std::expected<void, std::string> save_local_vault_if_unchanged(const Path& path, const Container& expected,
                                                               const Container& container) {
    return guarded_save(path, expected, container, std::nullopt);
}

std::expected<void, std::string> save_local_vault_with_sync_intent(const Path& path,
                                                                   const Container& expected,
                                                                   const Container& container,
                                                                   bool sync_pending) {
    return guarded_save(path, expected, container, sync_pending);
}

std::expected<Container, std::string> seal_and_save_if_unchanged(const Path& path, const Container& expected,
                                                                 const Sealer& seal,
                                                                 std::optional<bool> sync_pending) {
    std::optional<Container> sealed;
    std::optional<std::string> seal_error;
    auto saved = catching("Failed to save vault file: ", [&]() -> Result {
        if (auto r = create_parent(path); !r) return r;
        auto lock = VaultLock::acquire(path);
        if (!lock) return std::unexpected(lock.error());

        // The file is read on a helper thread while the new container is sealed here; without a
        // thread to spare, one after the other.
        std::expected<Container, std::string> current = std::unexpected(std::string());
        {
            std::optional<std::jthread> reader;
            try {
                reader.emplace([&current, &path]() noexcept { current = load_local_vault(path); });
            } catch (const std::system_error&) {
                reader.reset();
                current = load_local_vault(path);
            }
            auto made = seal();
            reader.reset();
            if (!made) {
                seal_error = std::move(made.error());
                return {};
            }
            sealed = std::move(*made);
        }
        if (!current) return std::unexpected(current.error());
        return finish_guarded_save(path, *current, expected, *sealed, sync_pending);
    });
    if (seal_error) return std::unexpected(std::move(*seal_error));
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::move(*sealed);
}

std::expected<void, std::string> save_local_vault_if_absent(const Path& path, const Container& container) {
    return catching("Failed to save vault file: ", [&]() -> Result {
        if (auto r = create_parent(path); !r) return r;
        auto lock = VaultLock::acquire(path);
        if (!lock) return std::unexpected(lock.error());
        struct stat st{};
        if (::stat(path.c_str(), &st) == 0) return std::unexpected(std::string(kErrAlreadyExists));
        if (auto r = write_local_vault(path, container); !r) return r;
        remove_sync_marker(path);
        return {};
    });
}

std::expected<void, std::string> replace_malformed_vault_if_unchanged(const Path& path,
                                                                      std::string_view expected_bytes,
                                                                      const Container& container) {
    return catching("Failed to read local vault: ", [&]() -> Result {
        if (auto r = create_parent(path); !r) return r;
        auto lock = VaultLock::acquire(path);
        if (!lock) return std::unexpected(lock.error());
        auto current = read_all(path);
        if (!current) return std::unexpected("Failed to read local vault: " + current.error().description);
        if (*current != expected_bytes) return std::unexpected(std::string(kErrChangedDuringReplacement));
        if (auto r = write_local_vault(path, container); !r) return r;
        remove_sync_marker(path);
        return {};
    });
}

}  // namespace kelvo_core::storage
