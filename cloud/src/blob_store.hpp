#pragma once
// Attachment blobs as files in one owner-only directory: next to the database
// file ("<db>.blobs"), or a temporary directory for ":memory:" that goes away
// with the store. An upload streams into a partial file that replaces the blob
// only once it is complete, so a broken transfer never leaves a short blob.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo_cloud {

class BlobStore {
   public:
    static std::expected<std::shared_ptr<BlobStore>, std::string> open(const std::string& db_path);
    ~BlobStore();
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;

    // Storage keys are unpadded Base64url of 32 random bytes; nothing else
    // ever names a file here.
    static bool valid_key(std::string_view storage_key);
    static std::string new_key();

    const std::string& directory() const noexcept { return dir_; }

    // A file being written: removed on destruction unless committed.
    class Upload {
       public:
        Upload(Upload&& other) noexcept;
        Upload& operator=(Upload&&) = delete;
        ~Upload();

        std::expected<void, std::string> write(const char* data, std::size_t size);
        std::uint64_t size() const noexcept { return size_; }
        // Flushes the file and moves it to the blob's place.
        std::expected<void, std::string> commit();

       private:
        friend class BlobStore;
        Upload(int fd, std::string part_path, std::string final_path, std::string dir);
        int fd_ = -1;
        std::string part_path_;
        std::string final_path_;
        std::string dir_;
        std::uint64_t size_ = 0;
        bool committed_ = false;
    };

    std::expected<Upload, std::string> begin_upload(std::string_view storage_key);
    // A read-only descriptor of the stored blob, and its size.
    std::expected<std::pair<int, std::uint64_t>, std::string> open_blob(std::string_view storage_key);
    void remove(std::string_view storage_key);

   private:
    BlobStore(std::string dir, bool temporary) : dir_(std::move(dir)), temporary_(temporary) {}
    std::string path_of(std::string_view storage_key) const;

    std::string dir_;
    bool temporary_ = false;
};

}  // namespace kelvo_cloud
