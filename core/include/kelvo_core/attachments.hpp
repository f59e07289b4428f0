#pragma once
// The encrypted attachment blob. Version 2 (written and read): a 37-byte header, then
// independently authenticated ChaCha20-Poly1305 chunks, each bound to its index, the chunk count
// and its plaintext length; written and read as streams in bounded memory. Version 1 (read only):
// one AEAD over the whole file, its nonce kept outside the blob.
//
// Header: "KATT", version 2, chunk_size (u32 LE), base_nonce (12), chunk_count (u64 LE),
// plaintext_len (u64 LE). Chunk i: L (u32 LE) = its plaintext length + 16, then ciphertext and tag.
// Chunk i's nonce is base_nonce with bytes 4..11 XORed with i (u64 LE).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "kelvo_core/secret.hpp"

namespace kelvo_core::attachments {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'K', 'A', 'T', 'T'};
inline constexpr std::uint8_t kVersion2 = 2;
inline constexpr std::size_t kHeaderLen = 37;
inline constexpr std::size_t kAadLen = 21;
inline constexpr std::size_t kKeyLen = 32;
inline constexpr std::size_t kNonceLen = 12;
inline constexpr std::size_t kTagLen = 16;
// The chunk size of every blob this system writes.
inline constexpr std::uint32_t kDefaultChunkSize = 1048576;
// Bounds of the readers that hold a whole blob in memory.
inline constexpr std::size_t kMaxV2BlobBytes = 104857600;
inline constexpr std::size_t kMaxV1BlobBytes = 16777216;

enum class AttachmentCipherFormat { V1, V2 };

struct AttachmentV2Header {
    std::uint32_t chunk_size = 0;
    std::array<std::uint8_t, kNonceLen> base_nonce{};
    std::uint64_t chunk_count = 0;
    std::uint64_t plaintext_len = 0;

    bool operator==(const AttachmentV2Header&) const = default;
};

// ---- Streams --------------------------------------------------------------------------------

// A source of bytes. `read_some` fills at most `out.size()` bytes and returns how many; 0 is the
// end of the data. Errors are the I/O error's text.
class ByteReader {
   public:
    virtual ~ByteReader() = default;
    virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) = 0;
    // Exactly `out.size()` bytes; the end of the data first is an error.
    std::expected<void, std::string> read_exact(std::span<std::uint8_t> out);
};

class ByteWriter {
   public:
    virtual ~ByteWriter() = default;
    // Writes every byte given or fails with the I/O error's text.
    virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// A whole buffer in memory, read from the start.
class SpanReader final : public ByteReader {
   public:
    explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override;

   private:
    std::span<const std::uint8_t> bytes_;
};

// ---- Keys, nonces, format ----------------------------------------------------------------------

secret::SecretBytes generate_attachment_key();
// Standard Base64 with padding (44 characters).
secret::SecretString attachment_key_to_b64(std::span<const std::uint8_t> key);
// Exactly 32 bytes after strict Base64 decoding.
std::expected<secret::SecretBytes, std::string> decode_attachment_key(std::string_view text);

// V2 exactly when the bytes begin with the magic; only the first four bytes are looked at.
AttachmentCipherFormat attachment_cipher_format(std::span<const std::uint8_t> bytes) noexcept;
bool is_attachment_v2(std::span<const std::uint8_t> bytes) noexcept;

// ---- Chunk arithmetic ------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> chunk_count_for_size(std::uint64_t plaintext_len,
                                                               std::uint32_t chunk_size);
std::expected<std::uint32_t, std::string> expected_chunk_plain_len(std::uint64_t index,
                                                                   std::uint64_t chunk_count,
                                                                   std::uint32_t chunk_size,
                                                                   std::uint64_t plaintext_len);
std::array<std::uint8_t, kAadLen> chunk_aad(std::uint64_t index, std::uint64_t chunk_count,
                                            std::uint32_t chunk_plain_len) noexcept;
std::array<std::uint8_t, kNonceLen> chunk_nonce(std::span<const std::uint8_t, kNonceLen> base_nonce,
                                                std::uint64_t index) noexcept;

// Reads the first 37 bytes; no upper bound on the sizes it announces.
std::expected<AttachmentV2Header, std::string> parse_v2_header(std::span<const std::uint8_t> bytes);

// One chunk's L bytes (ciphertext and tag) to its plaintext.
std::expected<secret::SecretBytes, std::string> decrypt_v2_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceLen> base_nonce,
    std::uint64_t index, std::uint64_t chunk_count, std::uint32_t chunk_size, std::uint64_t plaintext_len,
    std::span<const std::uint8_t> chunk);

// ---- Whole operations ------------------------------------------------------------------------------

// Reads exactly `plaintext_len` bytes from `source` (one read request per chunk; a short read is
// an error, bytes beyond the length are never read) and writes a version-2 blob. Returns the
// Base64 text of the blob's base nonce. Memory: one chunk buffer.
std::expected<std::string, std::string> encrypt_attachment_reader_v2(ByteReader& source,
                                                                     std::uint64_t plaintext_len,
                                                                     std::span<const std::uint8_t> key,
                                                                     std::uint32_t chunk_size,
                                                                     ByteWriter& sink);

// Streams a version-2 blob to its plaintext, each chunk written once it has authenticated.
// Returns the plaintext length. Memory: one chunk, grown only as its bytes actually arrive, and
// only for a length the header allows.
std::expected<std::uint64_t, std::string> decrypt_attachment_reader_v2(ByteReader& source,
                                                                       std::string_view key_text,
                                                                       ByteWriter& sink);

// A whole version-2 blob in memory (at most 100 MiB).
std::expected<secret::SecretBytes, std::string> decrypt_attachment_v2_bytes(
    std::span<const std::uint8_t> blob, std::string_view key_text);
// Either format, told by the magic; the nonce text serves version 1 only (at most 16 MiB).
std::expected<secret::SecretBytes, std::string> decrypt_attachment_bytes(std::span<const std::uint8_t> blob,
                                                                         std::string_view nonce_text,
                                                                         std::string_view key_text);

}  // namespace kelvo_core::attachments
