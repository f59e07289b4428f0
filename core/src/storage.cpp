#include "kelvo_core/storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "kelvo_core/ids.hpp"
#include "kelvo_core/json.hpp"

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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const noexcept { return fd_; }
    bool ok() const noexcept { return fd_ >= 0; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

   private:
    int fd_;
};

// Length of the well-formed UTF-8 sequence at `i`, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// An environment variable that counts only when its value is valid Unicode.
std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// The path between double quotes with special characters escaped, so that an
// odd file name cannot break the message's line or hide its end.
std::string quoted(const Path& path) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string& s = path.native();
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    out += "\\u{";
                    if (c >= 0x10) out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                    out += "}";
                } else if (c >= 0x80) {
                    // Bytes that are not UTF-8 are shown as escapes, not raw.
                    const std::size_t len = utf8_sequence_length(s, i);
                    if (len == 0) {
                        out += "\\x";
                        out.push_back(kHex[c >> 4]);
                        out.push_back(kHex[c & 0xF]);
                    } else {
                        out.append(s, i, len);
                        i += len - 1;
                    }
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out += "\"";
    return out;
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
        struct stat st {};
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
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
    bool opening;  // the open failed, not a read
    int err;
};

std::expected<std::string, ReadError> read_all(const Path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return std::unexpected(ReadError{true, errno});
    // Read straight into a buffer of the file's size (a large vault is several
    // MiB); the loop still copes with a file that grows or shrinks meanwhile.
    struct stat st {};
    std::size_t capacity = 65536;
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
    std::string out;
    std::size_t used = 0;
    out.resize(capacity);
    for (;;) {
        if (used == out.size()) out.resize(out.size() * 2);
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadError{false, errno});
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return out;
}

// Holds the exclusive advisory lock on P.lock until destruction. flock locks
// belong to the open file description, so they keep apart both processes and
// threads of one process (each opens the file itself), unlike fcntl locks.
class VaultLock {
   public:
    static std::expected<VaultLock, std::string> acquire(const Path& path) {
        const int fd = ::open(lock_path(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return fail("Failed to open vault file lock: ", errno);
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
    Fd fd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.ok()) return fail("Failed to write sync marker: ", errno);
    if (auto r = restrict_to_owner(fd.get()); !r) return r;
    if (!write_all(fd.get(), kSyncMarkerContent)) return fail("Failed to write sync marker: ", errno);
    if (!fsync_retry(fd.get())) return fail("Failed to flush sync marker: ", errno);
    sync_directory(marker.parent_path());
    return {};
}

void remove_sync_marker(const Path& path) {
    (void)::unlink(sync_marker_path(path).c_str());
}

std::string temporary_name(const Path& path) {
    std::string name = path.filename().native();
    if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) name = kVaultFileName;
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

std::expected<Container, std::string> load_local_vault(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(std::string(kErrNotFoundPrefix) + quoted(path));
    auto bytes = read_all(path);
    if (!bytes) {
        return fail(bytes.error().opening ? "Failed to open vault file: " : "Failed to read vault file: ",
                    bytes.error().err);
    }
    auto container = json::from_text<Container>(*bytes);
    if (!container) return std::unexpected("Failed to parse vault file JSON: " + container.error());
    return std::move(*container);
}

std::expected<bool, std::string> local_vault_matches(const Path& path, const Container& expected) {
    auto loaded = load_local_vault(path);
    if (!loaded) return std::unexpected(loaded.error());
    return containers_equal(*loaded, expected);
}

std::expected<bool, std::string> containers_equal(const Container& a, const Container& b) {
    // Compared as read, so formatting, key order and ignored keys of the file do
    // not matter. Field by field equals comparing their JSON value trees (the
    // container holds only texts and integers) without copying the ciphertext twice.
    return a == b;
}

std::expected<void, std::string> restrict_to_owner(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail("Failed to read vault file metadata: ", errno);
    if ((st.st_mode & 07777) == 0600) return {};
    if (::fchmod(fd, 0600) != 0) return fail("Failed to restrict vault file permissions: ", errno);
    return {};
}

std::expected<void, std::string> replace_file(const Path& temporary, const Path& final_path) {
    if (::rename(temporary.c_str(), final_path.c_str()) != 0) return std::unexpected(os_error(errno));
    return {};
}

std::expected<void, std::string> write_local_vault(const Path& path, const Container& container) {
    if (auto r = create_parent(path); !r) return r;
    const std::string text = models::container_file_text(container);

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
    if (!write_all(fd.get(), text)) return abandon(fail("Failed to write vault file: ", errno));
    if (!fsync_retry(fd.get())) return abandon(fail("Failed to flush vault file to disk: ", errno));
    fd.close();  // the data is already flushed; a late close error changes nothing

    if (auto r = replace_file(temporary, path); !r) {
        (void)::unlink(temporary.c_str());
        return std::unexpected("Failed to replace vault file atomically: " + r.error());
    }
    sync_directory(dir);
    return {};
}

std::expected<void, std::string> guarded_save(const Path& path, const Container& expected,
                                              const Container& container, std::optional<bool> sync_pending) {
    if (auto r = create_parent(path); !r) return r;
    auto lock = VaultLock::acquire(path);
    if (!lock) return std::unexpected(lock.error());

    auto current = load_local_vault(path);
    if (!current) return std::unexpected(current.error());
    auto equal = containers_equal(*current, expected);
    if (!equal) return std::unexpected(equal.error());
    if (!*equal) return std::unexpected(std::string(kErrChangedOnDisk));

    // The marker goes first and is durable before the vault changes: a crash
    // in between leaves a harmless extra sync, never an unpushed change unmarked.
    if (sync_pending == true) {
        if (auto r = write_sync_marker(path); !r) return r;
    }
    if (auto r = write_local_vault(path, container); !r) return r;
    if (sync_pending == false) remove_sync_marker(path);
    return {};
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

std::expected<void, std::string> save_local_vault_if_absent(const Path& path, const Container& container) {
    if (auto r = create_parent(path); !r) return r;
    auto lock = VaultLock::acquire(path);
    if (!lock) return std::unexpected(lock.error());
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return std::unexpected(std::string(kErrAlreadyExists));
    if (auto r = write_local_vault(path, container); !r) return r;
    remove_sync_marker(path);
    return {};
}

std::expected<void, std::string> replace_malformed_vault_if_unchanged(const Path& path,
                                                                      std::string_view expected_bytes,
                                                                      const Container& container) {
    if (auto r = create_parent(path); !r) return r;
    auto lock = VaultLock::acquire(path);
    if (!lock) return std::unexpected(lock.error());
    auto current = read_all(path);
    if (!current) return fail("Failed to read local vault: ", current.error().err);
    if (*current != expected_bytes) return std::unexpected(std::string(kErrChangedDuringReplacement));
    if (auto r = write_local_vault(path, container); !r) return r;
    remove_sync_marker(path);
    return {};
}

}  // namespace kelvo_core::storage
