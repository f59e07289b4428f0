/*
 * Keeps each blob as one file, named by its storage key, directly inside the directory that open()
 * prepares. Uploads, reads and removals pass the key through valid_key before path_of joins it to
 * the directory, so a name holding a slash or a dot gets no further. begin_upload hands out an
 * Upload that owns a descriptor and a partial file; write fills it, then commit flushes, renames
 * and syncs the directory. The Upload carries its own copies of the paths and does not refer back
 * to the store.
 */
#include "blob_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "exchange.hpp"

namespace kelvo_cloud {

namespace {

constexpr std::size_t kKeyBytes = 32;
// 32 bytes are 256 bits; at 6 bits a character that is 42.67, so 43 characters.
constexpr std::size_t kKeyChars = 43;  // unpadded Base64url of 32 bytes
constexpr std::string_view kPartSuffix = ".part";

// Reads errno, so it has to run before another system call can overwrite it.
std::string errno_text(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The names of the directory's entries, "." and ".." left out.
std::vector<std::string> entries_of(const std::string& dir) {
    // Names are collected first, so callers can unlink files without changing a directory that is
    // still being read. A directory that cannot be opened gives an empty list.
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (const dirent* e = readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    closedir(d);
    return names;
}

// A rename changes the directory, which needs an fsync of its own to last through a power loss.
// Best effort: the callers learn of no failure.
void sync_directory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

std::expected<std::shared_ptr<BlobStore>, std::string> BlobStore::open(const std::string& db_path) {
    if (db_path == ":memory:") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
        // mkdtemp replaces the X characters in place, so pattern then holds the real directory
        // name.
        pattern += "/kelvo-cloud-blobs-XXXXXX";
        // mkdtemp makes the directory owner-only.
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(errno_text("cannot create " + pattern));
        return std::shared_ptr<BlobStore>(new BlobStore(std::move(pattern), true));
    }

    std::string dir = db_path + ".blobs";
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno != EEXIST) return std::unexpected(errno_text("cannot create blob directory " + dir));
        struct stat st{};
        // lstat looks at the entry itself, so a symbolic link fails the directory test even when
        // it points to a directory.
        if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("cannot inspect " + dir));
        if (!S_ISDIR(st.st_mode)) return std::unexpected("blob directory " + dir + " is not a directory");
        // Mode 0755 & 077 leaves 055, so the directory is tightened; 0700 leaves 0 and needs no
        // chmod.
        if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
            return std::unexpected(errno_text("cannot make " + dir + " owner-only"));
        }
    }
    // Partial files of transfers that a stop cut short are of no use.
    for (const std::string& name : entries_of(dir)) {
        // A storage key cannot contain a dot, so this suffix never matches a finished blob.
        if (ends_with(name, kPartSuffix)) (void)::unlink((dir + "/" + name).c_str());
    }
    return std::shared_ptr<BlobStore>(new BlobStore(std::move(dir), false));
}

BlobStore::~BlobStore() {
    if (!temporary_) return;
    // rmdir takes only an empty directory, so the files go first.
    for (const std::string& name : entries_of(dir_)) (void)::unlink((dir_ + "/" + name).c_str());
    (void)::rmdir(dir_.c_str());
}

bool BlobStore::valid_key(std::string_view storage_key) {
    if (storage_key.size() != kKeyChars) return false;
    for (const char c : storage_key) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string BlobStore::new_key() {
    return random_url_token(kKeyBytes);
}

std::string BlobStore::path_of(std::string_view storage_key) const {
    return dir_ + "/" + std::string(storage_key);
}

std::expected<BlobStore::Upload, std::string> BlobStore::begin_upload(std::string_view storage_key) {
    if (!valid_key(storage_key)) return std::unexpected(std::string("invalid storage key"));
    const std::string final_path = path_of(storage_key);
    // The random middle part gives two uploads of one key separate files; the later commit wins.
    const std::string part_path = final_path + "." + random_url_token(9) + std::string(kPartSuffix);
    const int fd = ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("cannot create blob file"));
    return Upload(fd, part_path, final_path, dir_);
}

// The caller owns the descriptor and must close it. It keeps reading the same file even if the
// blob is replaced or removed meanwhile.
std::expected<std::pair<int, std::uint64_t>, std::string> BlobStore::open_blob(std::string_view storage_key) {
    if (!valid_key(storage_key)) return std::unexpected(std::string("invalid storage key"));
    const int fd = ::open(path_of(storage_key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text("cannot open blob"));
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        // Fixed text, because fstat may have succeeded and left errno meaningless.
        return std::unexpected(std::string("blob is not a regular file"));
    }
    return std::pair<int, std::uint64_t>(fd, static_cast<std::uint64_t>(st.st_size));
}

void BlobStore::remove(std::string_view storage_key) {
    if (valid_key(storage_key)) (void)::unlink(path_of(storage_key).c_str());
}

// ---- Upload ------------------------------------------------------------------------------

BlobStore::Upload::Upload(int fd, std::string part_path, std::string final_path, std::string dir)
    : fd_(fd), part_path_(std::move(part_path)), final_path_(std::move(final_path)), dir_(std::move(dir)) {}

// The source is left with no descriptor and marked committed, so its destructor neither closes nor
// unlinks what the new object owns.
BlobStore::Upload::Upload(Upload&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      part_path_(std::move(other.part_path_)),
      final_path_(std::move(other.final_path_)),
      dir_(std::move(other.dir_)),
      size_(other.size_),
      committed_(std::exchange(other.committed_, true)) {}

BlobStore::Upload::~Upload() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) (void)::unlink(part_path_.c_str());
}

std::expected<void, std::string> BlobStore::Upload::write(const char* data, std::size_t size) {
    // A write may take fewer bytes than asked: of 10 bytes, 6 may go first, leaving 4 for the next
    // round and size_ at 6.
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("cannot write blob"));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<void, std::string> BlobStore::Upload::commit() {
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd_) != 0) return std::unexpected(errno_text("cannot flush blob"));
    ::close(fd_);
    // Cleared so that the destructor does not close the number again, which may by then belong to
    // another file.
    fd_ = -1;
    if (::rename(part_path_.c_str(), final_path_.c_str()) != 0) {
        return std::unexpected(errno_text("cannot store blob"));
    }
    // Set only after the rename; on the failure paths above, the destructor still removes the
    // partial file.
    committed_ = true;
    sync_directory(dir_);
    return {};
}

}  // namespace kelvo_cloud
