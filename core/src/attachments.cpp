/*
 * Encrypts attachments into a chunked format and decrypts both that format and an older
 * single-piece one. A chunked blob is a header followed by chunks, each a four-byte length, the
 * ciphertext and its tag. The writer and both readers derive a chunk's nonce, associated data and
 * exact length from the header fields and the chunk index, so these helpers must stay in agreement
 * for old blobs to open. Decoding starts with the key, then the header, then the chunks in order.
 * One path streams between a reader and a writer, the other works on a blob in memory.
 */
#include "kelvo_core/attachments.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "kelvo_core/crypto.hpp"

namespace kelvo_core::attachments {

namespace {

using Unexpected = std::unexpected<std::string>;

// Largest piece one EVP call is given (its lengths are ints).
constexpr std::size_t kMaxEvpPiece = std::size_t{1} << 30;
// Read step of a chunk's ciphertext: the buffer grows only as bytes really arrive.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

// Builds the numbered error texts; index 3 between "Attachment chunk " and " failed
// authentication" gives "Attachment chunk 3 failed authentication".
std::string indexed(std::string_view before, std::uint64_t index, std::string_view after) {
    std::string out(before);
    out += std::to_string(index);
    out += after;
    return out;
}

// Writes byte by byte with shifts, so the stored form is little-endian on every host and out needs
// no alignment: 0x12345678 becomes 78 56 34 12.
void put_le32(std::uint8_t* out, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_le64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Starts at the highest byte and shifts it up as lower ones follow: 78 56 34 12 runs through 0x12,
// 0x1234 and 0x123456 to 0x12345678.
std::uint32_t get_le32(const std::uint8_t* in) noexcept {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}
std::uint64_t get_le64(const std::uint8_t* in) noexcept {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | in[i];
    return v;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }  // cleanses the key
};

// One ChaCha20-Poly1305 context keyed once and given a new nonce per chunk; works in place.
class ChunkCipher {
   public:
    // A failed allocation, a key of the wrong length or a failed setup does not throw; it leaves
    // ok_ false and each later seal or open returns false. The length test comes before the key
    // pointer is handed to OpenSSL, which reads a fixed number of bytes from it.
    ChunkCipher(std::span<const std::uint8_t> key, bool encrypt)
        : ctx_(EVP_CIPHER_CTX_new()), encrypt_(encrypt) {
        ok_ = ctx_ != nullptr && key.size() == kKeyLen &&
              EVP_CipherInit_ex(ctx_.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nullptr,
                                encrypt ? 1 : 0) == 1;
    }

    // `data` is replaced by its ciphertext; the tag goes to `tag`.
    bool seal(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<std::uint8_t, kTagLen> tag) {
        if (!run(nonce, aad, data)) return false;
        // The tag can only be fetched after the final call has completed, which run has done by
        // then.
        return EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLen),
                                   tag.data()) == 1;
    }

    // `data` is replaced by its plaintext; false when the tag does not authenticate it.
    bool open(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
              std::span<std::uint8_t> data, std::span<const std::uint8_t, kTagLen> tag) {
        // The control call takes a pointer to non-const data, so the caller's read-only tag is
        // copied first.
        std::array<std::uint8_t, kTagLen> t{};
        std::memcpy(t.data(), tag.data(), kTagLen);
        return run(nonce, aad, data, t.data());
    }

   private:
    // Shared by both directions. OpenSSL needs this order: nonce, associated data, message, and
    // for decryption the expected tag before the final call. The data is overwritten as it goes,
    // so after a false result on decryption it holds unauthenticated bytes that must not be used.
    bool run(std::span<const std::uint8_t, kNonceLen> nonce, std::span<const std::uint8_t> aad,
             std::span<std::uint8_t> data, std::uint8_t* expected_tag = nullptr) {
        if (!ok_) return false;
        EVP_CIPHER_CTX* c = ctx_.get();
        int len = 0;
        // Null for the cipher and key keeps those set in the constructor; only the nonce changes
        // and the state starts afresh for the next chunk.
        if (EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, nonce.data(), encrypt_ ? 1 : 0) != 1)
            return false;
        // A null output pointer marks these bytes as associated data: they enter the tag but
        // produce no output.
        if (!aad.empty() &&
            EVP_CipherUpdate(c, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
            return false;
        }
        for (std::size_t off = 0; off < data.size();) {
            // Chunk sizes are 32-bit unsigned and can exceed what an int holds, so a 3 GiB chunk
            // goes through as three calls of 1 GiB each.
            const std::size_t n = std::min(kMaxEvpPiece, data.size() - off);
            if (EVP_CipherUpdate(c, data.data() + off, &len, data.data() + off, static_cast<int>(n)) != 1) {
                return false;
            }
            off += n;
        }
        if (expected_tag != nullptr &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLen), expected_tag) != 1) {
            return false;
        }
        std::uint8_t tail[16];
        // When decrypting, this call compares the tags, so its result decides whether the data is
        // authentic. The cipher is a stream cipher and leaves no bytes for tail, but the call
        // needs somewhere to point.
        return EVP_CipherFinal_ex(c, tail, &len) == 1;
    }

    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
    bool encrypt_;
    bool ok_ = false;
};

constexpr std::string_view kCipherFailure = "AEAD operation failed";
constexpr std::string_view kBlobLabel = "Attachment ciphertext";

// Returns the error text, or nothing if the size is acceptable. A blob of 10 bytes is reported as
// truncated, since a 16-byte tag alone would not fit; exactly 16 bytes passes here.
std::optional<std::string> check_blob_size(std::size_t n, std::size_t max) {
    if (n == 0) return std::string(kBlobLabel) + " is empty";
    if (n < kTagLen) {
        return std::string(kBlobLabel) + " is truncated (got " + std::to_string(n) +
               " bytes, need at least " + std::to_string(kTagLen) + " for AEAD tag)";
    }
    if (n > max)
        return std::string(kBlobLabel) + " exceeds maximum size of " + std::to_string(max) + " bytes";
    return std::nullopt;
}

// Grows `buf` to at least `n` bytes; the old block is wiped as it goes.
void grow(secret::SecretBytes& buf, std::size_t n) {
    if (buf.size() >= n) return;
    secret::SecretBytes next(n);
    if (!buf.empty()) std::memcpy(next.data(), buf.data(), buf.size());
    buf = std::move(next);
}

// Decrypts chunk `index` held in `data` (ciphertext then tag) in place; its first L - 16 bytes are
// then the plaintext. The length was checked against the header by the caller.
std::expected<void, std::string> open_chunk(ChunkCipher& cipher, const AttachmentV2Header& h,
                                            std::uint64_t index, std::uint32_t expected,
                                            std::span<std::uint8_t> data) {
    const auto nonce = chunk_nonce(h.base_nonce, index);
    const auto aad = chunk_aad(index, h.chunk_count, expected);
    // Wraps around if data is shorter than a tag, so callers must have refused such lengths first,
    // as the functions here do.
    const std::size_t body = data.size() - kTagLen;
    if (!cipher.open(nonce, aad, data.first(body),
                     std::span<const std::uint8_t, kTagLen>(data.subspan(body, kTagLen)))) {
        // The cipher has already written its output over the ciphertext, so on failure the whole
        // span is cleared before anything can use it.
        secret::wipe(data.data(), data.size());
        return Unexpected(indexed("Attachment chunk ", index, " failed authentication"));
    }
    return {};
}

}  // namespace

// ---- Streams ----------------------------------------------------------------------------------

std::expected<void, std::string> ByteReader::read_exact(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = read_some(out.subspan(got));
        if (!n) return Unexpected(std::move(n.error()));
        if (*n == 0) return Unexpected(std::string("unexpected end of data"));
        got += *n;
    }
    return {};
}

// Hands out the front of the span and moves the view past it, so the object itself keeps the read
// position. Once the view is empty it returns 0, which read_exact takes as the end. The bytes are
// not owned and must outlive the reader.
std::expected<std::size_t, std::string> SpanReader::read_some(std::span<std::uint8_t> out) {
    const std::size_t n = std::min(out.size(), bytes_.size());
    if (n != 0) std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
}

// ---- Keys and format ---------------------------------------------------------------------------

secret::SecretBytes generate_attachment_key() {
    secret::SecretBytes key(kKeyLen);
    crypto::random_bytes(key.span());
    return key;
}

secret::SecretString attachment_key_to_b64(std::span<const std::uint8_t> key) {
    return crypto::base64_encode_secret(key);
}

std::expected<secret::SecretBytes, std::string> decode_attachment_key(std::string_view text) {
    auto key = crypto::base64_decode_secret(text);  // wiped on release, whichever path
    if (!key) return Unexpected("Invalid attachment key encoding: " + key.error());
    // Checked here because ChunkCipher would only note a wrong length as a failed setup, and the
    // reader would then report it as a chunk that failed authentication.
    if (key->size() != kKeyLen) return Unexpected(std::string("Invalid attachment key length"));
    return std::move(*key);
}

// The older format has no marker of its own, so whatever does not begin with the magic counts as
// V1, including an empty or very short blob. The size test also keeps the comparison inside the
// span.
AttachmentCipherFormat attachment_cipher_format(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
        return AttachmentCipherFormat::V2;
    }
    return AttachmentCipherFormat::V1;
}

bool is_attachment_v2(std::span<const std::uint8_t> bytes) noexcept {
    return attachment_cipher_format(bytes) == AttachmentCipherFormat::V2;
}

// ---- Chunk arithmetic -------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> chunk_count_for_size(std::uint64_t plaintext_len,
                                                               std::uint32_t chunk_size) {
    if (plaintext_len == 0) return Unexpected(std::string("Attachment plaintext is empty"));
    if (chunk_size == 0) return Unexpected(std::string("Chunk size must be greater than zero"));
    // Rounds up without adding to the length first, which could overflow near the 64-bit limit.
    // Ten bytes in chunks of 4 give 2 + 1 = 3 chunks; eight bytes give exactly 2.
    return plaintext_len / chunk_size + (plaintext_len % chunk_size != 0 ? 1 : 0);
}

// Each chunk but the last is full. For 10 bytes in 3 chunks of 4, indexes 0 and 1 give 4, and
// index 2 gives 10 - 8 = 2. For a header accepted by parse_v2_header the last length lies between
// 1 and chunk_size.
std::expected<std::uint32_t, std::string> expected_chunk_plain_len(std::uint64_t index,
                                                                   std::uint64_t chunk_count,
                                                                   std::uint32_t chunk_size,
                                                                   std::uint64_t plaintext_len) {
    if (index >= chunk_count) return Unexpected(std::string("Attachment chunk index out of range"));
    if (index + 1 < chunk_count) return chunk_size;
    // Cannot wrap: the index check above already ruled out a count of zero.
    const std::uint64_t full = chunk_count - 1;
    // Tests by division before multiplying, since the product itself could wrap and look
    // plausible. The zero test keeps the division defined for callers that have not validated the
    // chunk size.
    if (chunk_size != 0 && full > std::numeric_limits<std::uint64_t>::max() / chunk_size) {
        return Unexpected(std::string("Attachment plaintext length overflow"));
    }
    const std::uint64_t before = full * chunk_size;
    if (plaintext_len < before) return Unexpected(std::string("Attachment plaintext length mismatch"));
    const std::uint64_t rest = plaintext_len - before;
    if (rest > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(std::string("Attachment final chunk is too large"));
    }
    return static_cast<std::uint32_t>(rest);
}

// Ties a chunk to its place: version at byte 0, index at 1, count at 9, plaintext length at 17,
// ending at byte 21. A chunk moved to another index, or read under a different count, then fails
// its tag. Changing this layout makes existing blobs unreadable.
std::array<std::uint8_t, kAadLen> chunk_aad(std::uint64_t index, std::uint64_t chunk_count,
                                            std::uint32_t chunk_plain_len) noexcept {
    std::array<std::uint8_t, kAadLen> aad{};
    aad[0] = kVersion2;
    put_le64(aad.data() + 1, index);
    put_le64(aad.data() + 9, chunk_count);
    put_le32(aad.data() + 17, chunk_plain_len);
    return aad;
}

// XORs the little-endian index into bytes 4 to 11 and leaves the first four alone. Index 0 gives
// the base nonce itself, 1 flips the lowest bit of byte 4, and 256 that of byte 5. Different
// indexes thus give different nonces within one attachment, which this cipher requires under a
// single key.
std::array<std::uint8_t, kNonceLen> chunk_nonce(std::span<const std::uint8_t, kNonceLen> base_nonce,
                                                std::uint64_t index) noexcept {
    std::array<std::uint8_t, kNonceLen> nonce{};
    std::memcpy(nonce.data(), base_nonce.data(), kNonceLen);
    for (int i = 0; i < 8; ++i)
        nonce[4 + static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(index >> (8 * i));
    return nonce;
}

// Reads only the first kHeaderLen bytes, so a whole blob may be passed. The offsets must match
// those in encrypt_attachment_reader_v2: version 4, chunk size 5, nonce 9, count 21, length 29.
std::expected<AttachmentV2Header, std::string> parse_v2_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderLen) return Unexpected(std::string("Attachment v2 header is truncated"));
    if (!std::equal(kMagic.begin(), kMagic.end(), bytes.begin())) {
        return Unexpected(std::string("Attachment v2 magic mismatch"));
    }
    if (bytes[4] != kVersion2) {
        return Unexpected("Unsupported attachment format version: " + std::to_string(bytes[4]));
    }
    AttachmentV2Header h;
    h.chunk_size = get_le32(bytes.data() + 5);
    std::memcpy(h.base_nonce.data(), bytes.data() + 9, kNonceLen);
    h.chunk_count = get_le64(bytes.data() + 21);
    h.plaintext_len = get_le64(bytes.data() + 29);
    if (h.chunk_size == 0) return Unexpected(std::string("Attachment v2 chunk size is zero"));
    if (h.chunk_count == 0) return Unexpected(std::string("Attachment v2 chunk count is zero"));
    if (h.plaintext_len == 0) return Unexpected(std::string("Attachment v2 plaintext length is zero"));
    // The count is recomputed, so the three numbers cannot contradict each other: a length of 10
    // with chunks of 4 is accepted only with a count of 3. The readers rely on this when they loop
    // up to chunk_count.
    auto count = chunk_count_for_size(h.plaintext_len, h.chunk_size);
    if (!count || *count != h.chunk_count) {
        return Unexpected(std::string("Attachment v2 header chunk count mismatch"));
    }
    return h;
}

// Opens one chunk on its own, for a caller that already has the header values. The span holds
// ciphertext and tag without the four-byte length that precedes them in a blob.
std::expected<secret::SecretBytes, std::string> decrypt_v2_chunk(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t, kNonceLen> base_nonce,
    std::uint64_t index, std::uint64_t chunk_count, std::uint32_t chunk_size, std::uint64_t plaintext_len,
    std::span<const std::uint8_t> chunk) {
    // Must come before the subtraction of the tag length below, which would otherwise wrap.
    if (chunk.size() < kTagLen) return Unexpected(std::string("Attachment chunk ciphertext is truncated"));
    auto expected = expected_chunk_plain_len(index, chunk_count, chunk_size, plaintext_len);
    if (!expected) return Unexpected(std::move(expected.error()));
    AttachmentV2Header h{chunk_size, {}, chunk_count, plaintext_len};
    std::memcpy(h.base_nonce.data(), base_nonce.data(), kNonceLen);
    // A ciphertext of another length than the one bound into the associated data cannot
    // authenticate: refused without running the cipher.
    if (chunk.size() - kTagLen != *expected) {
        return Unexpected(indexed("Attachment chunk ", index, " failed authentication"));
    }
    // The input is read-only and the cipher works in place, so the chunk is decrypted in a secret
    // copy, from which the trailing tag is then cut.
    secret::SecretBytes data(chunk);
    ChunkCipher cipher(key, false);
    if (auto ok = open_chunk(cipher, h, index, *expected, data.span()); !ok)
        return Unexpected(std::move(ok.error()));
    data.resize(chunk.size() - kTagLen);
    return data;
}

// ---- Writing ----------------------------------------------------------------------------------------

std::expected<std::string, std::string> encrypt_attachment_reader_v2(ByteReader& source,
                                                                     std::uint64_t plaintext_len,
                                                                     std::span<const std::uint8_t> key,
                                                                     std::uint32_t chunk_size,
                                                                     ByteWriter& sink) {
    auto count = chunk_count_for_size(plaintext_len, chunk_size);
    if (!count) return Unexpected(std::move(count.error()));
    // Drawn afresh on each call, so encrypting the same data twice gives different output. It is
    // stored in the header and also returned as base64.
    std::array<std::uint8_t, kNonceLen> base_nonce{};
    crypto::random_bytes(base_nonce);

    std::array<std::uint8_t, kHeaderLen> header{};
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    header[4] = kVersion2;
    put_le32(header.data() + 5, chunk_size);
    std::memcpy(header.data() + 9, base_nonce.data(), kNonceLen);
    put_le64(header.data() + 21, *count);
    put_le64(header.data() + 29, plaintext_len);
    if (auto w = sink.write_all(header); !w)
        return Unexpected("Failed to write attachment header: " + w.error());

    ChunkCipher cipher(key, true);
    // One buffer serves all chunks. It holds plaintext after the read and, since sealing works in
    // place, ciphertext after that.
    secret::SecretBytes buf(chunk_size);
    std::uint64_t remaining = plaintext_len;
    std::uint64_t index = 0;
    while (remaining > 0) {
        // Never asks for more than is left: 10 bytes with a chunk size of 4 are read as 4, 4 and
        // 2. Anything the source holds beyond plaintext_len stays unread.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, remaining));
        auto got = source.read_some(buf.span().first(want));
        if (!got) return Unexpected("Failed to read attachment plaintext: " + got.error());
        if (*got == 0) return Unexpected(std::string("Attachment plaintext ended before expected size"));
        auto expected = expected_chunk_plain_len(index, *count, chunk_size, plaintext_len);
        if (!expected) return Unexpected(std::move(expected.error()));
        if (*got != *expected) return Unexpected(std::string("Attachment chunk plaintext length mismatch"));

        const auto nonce = chunk_nonce(base_nonce, index);
        const auto aad = chunk_aad(index, *count, *expected);
        std::array<std::uint8_t, kTagLen> tag{};
        const auto data = buf.span().first(*got);
        if (!cipher.seal(nonce, aad, data, tag)) {
            return Unexpected("Attachment chunk encryption failed: " + std::string(kCipherFailure));
        }
        // Summed in 64 bits because the chunk size may itself be near the 32-bit limit: 4294967290
        // + 16 is 4294967306, which the length field cannot hold.
        const std::uint64_t sealed_len = std::uint64_t{*got} + kTagLen;
        if (sealed_len > std::numeric_limits<std::uint32_t>::max()) {
            return Unexpected(std::string("Encrypted chunk exceeds u32"));
        }
        std::array<std::uint8_t, 4> len{};
        // The stored length includes the tag, so 4 bytes of plaintext are announced as 20. The
        // readers subtract it again.
        put_le32(len.data(), static_cast<std::uint32_t>(sealed_len));
        if (auto w = sink.write_all(len); !w) return Unexpected("Failed to write chunk length: " + w.error());
        auto w = sink.write_all(data);
        // Ciphertext and tag go out one after the other with nothing between them, as the readers
        // expect; the tag is written only if the ciphertext was.
        if (w) w = sink.write_all(tag);
        if (!w) return Unexpected("Failed to write chunk ciphertext: " + w.error());
        ++index;
        remaining -= std::min<std::uint64_t>(remaining, *got);
    }
    if (index != *count) return Unexpected(std::string("Attachment chunk count mismatch during encryption"));
    return crypto::base64_encode(base_nonce);
}

// ---- Reading -----------------------------------------------------------------------------------------

std::expected<std::uint64_t, std::string> decrypt_attachment_reader_v2(ByteReader& source,
                                                                       std::string_view key_text,
                                                                       ByteWriter& sink) {
    auto key = decode_attachment_key(key_text);
    if (!key) return Unexpected(std::move(key.error()));
    std::array<std::uint8_t, kHeaderLen> head{};
    if (!source.read_exact(head)) return Unexpected(std::string("Attachment v2 header is truncated"));
    auto h = parse_v2_header(head);
    if (!h) return Unexpected(std::move(h.error()));

    ChunkCipher cipher(key->span(), false);
    secret::SecretBytes buf;
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; i < h->chunk_count; ++i) {
        std::array<std::uint8_t, 4> len_bytes{};
        if (!source.read_exact(len_bytes)) {
            return Unexpected(indexed("Attachment v2 chunk ", i, " length is truncated"));
        }
        const std::uint32_t len = get_le32(len_bytes.data());
        // Tested before anything subtracts the tag length from len.
        if (len < kTagLen) return Unexpected(indexed("Attachment v2 chunk ", i, " length is invalid"));
        auto expected = expected_chunk_plain_len(i, h->chunk_count, h->chunk_size, h->plaintext_len);
        if (!expected) return Unexpected(std::move(expected.error()));
        // The length field comes before any check of the content: one that the header does not
        // allow could only fail to authenticate, so nothing of it is read or reserved.
        if (std::uint64_t{len} != std::uint64_t{*expected} + kTagLen) {
            return Unexpected(indexed("Attachment chunk ", i, " failed authentication"));
        }
        for (std::size_t got = 0; got < len;) {
            const std::size_t step = std::min<std::size_t>(len - got, kReadStep);
            // Doubles the buffer within the limit of len, which keeps copying low. A chunk of 5
            // MiB + 16 bytes makes it 1, 2 and 4 MiB and then the full length. Later chunks reuse
            // the block.
            grow(buf, std::min<std::size_t>(len, std::max(got + step, buf.size() * 2)));
            if (auto r = source.read_exact(buf.span().subspan(got, step)); !r) {
                return Unexpected("Failed to read attachment blob: " + r.error());
            }
            got += step;
        }
        // The buffer may be longer than this chunk, typically for a short last one, so only the
        // first len bytes belong to it. The span is taken after the last grow, which may have
        // moved the block.
        const auto data = buf.span().first(len);
        if (auto ok = open_chunk(cipher, *h, i, *expected, data); !ok)
            return Unexpected(std::move(ok.error()));
        auto w = sink.write_all(data.first(len - kTagLen));
        // Done before the write result is looked at, so the plaintext is cleared from the buffer
        // whether or not the sink took it.
        secret::wipe(data.data(), data.size());
        if (!w) return Unexpected("Failed to write decrypted attachment: " + w.error());
        written += len - kTagLen;
    }
    // Tries for one more byte after the last chunk; getting one means the blob is longer than its
    // header describes.
    std::array<std::uint8_t, 1> extra{};
    auto n = source.read_some(extra);
    if (!n) return Unexpected("Failed to finalize attachment download: " + n.error());
    if (*n != 0) return Unexpected(std::string("Attachment v2 blob has trailing data"));
    if (written != h->plaintext_len)
        return Unexpected(std::string("Attachment v2 plaintext length mismatch"));
    return h->plaintext_len;
}

// Gives all or nothing, unlike the stream version: chunks already decrypted stay in out and are
// dropped with it if a later one fails.
std::expected<secret::SecretBytes, std::string> decrypt_attachment_v2_bytes(
    std::span<const std::uint8_t> blob, std::string_view key_text) {
    if (auto err = check_blob_size(blob.size(), kMaxV2BlobBytes)) return Unexpected(std::move(*err));
    auto key = decode_attachment_key(key_text);
    if (!key) return Unexpected(std::move(key.error()));
    // The smallest possible blob is a header, one length field and one tag. With this established,
    // pos starts inside the blob and the first subtraction from its size cannot wrap.
    if (blob.size() < kHeaderLen + 4 + kTagLen)
        return Unexpected(std::string("Attachment v2 blob is truncated"));
    auto h = parse_v2_header(blob);
    if (!h) return Unexpected(std::move(h.error()));

    ChunkCipher cipher(key->span(), false);
    // The header's length is not bounded by the blob: the blob's own size bounds the reservation.
    secret::SecretBytes out;
    grow(out, static_cast<std::size_t>(std::min<std::uint64_t>(h->plaintext_len, blob.size())));
    std::size_t out_len = 0;
    std::size_t pos = kHeaderLen;
    for (std::uint64_t i = 0; i < h->chunk_count; ++i) {
        if (blob.size() - pos < 4) return Unexpected(std::string("Attachment v2 chunk length is truncated"));
        const std::uint32_t len = get_le32(blob.data() + pos);
        pos += 4;
        if (len < kTagLen) return Unexpected(indexed("Attachment v2 chunk ", i, " length is invalid"));
        // Keeps pos at or below the blob's size after the chunk is consumed, which the subtraction
        // at the top of the next round depends on.
        if (blob.size() - pos < len) return Unexpected(indexed("Attachment v2 chunk ", i, " is truncated"));
        auto expected = expected_chunk_plain_len(i, h->chunk_count, h->chunk_size, h->plaintext_len);
        if (!expected) return Unexpected(std::move(expected.error()));
        if (std::uint64_t{len} != std::uint64_t{*expected} + kTagLen) {
            return Unexpected(indexed("Attachment chunk ", i, " failed authentication"));
        }
        // The chunk is copied to the end of the output and decrypted there, in place.
        grow(out, out_len + len);
        // With 10 bytes in chunks of 4, the copies start at 0, 4 and 8 and need 20, 24 and 26
        // bytes. Each one overwrites the tag left by the chunk before, so the plaintext ends up
        // contiguous.
        std::memcpy(out.data() + out_len, blob.data() + pos, len);
        auto ok = open_chunk(cipher, *h, i, *expected, out.span().subspan(out_len, len));
        if (!ok) return Unexpected(std::move(ok.error()));
        out_len += len - kTagLen;
        pos += len;
    }
    if (pos != blob.size()) return Unexpected(std::string("Attachment v2 blob has trailing data"));
    if (out_len != h->plaintext_len)
        return Unexpected(std::string("Attachment v2 plaintext length mismatch"));
    // Cuts off the last chunk's tag, which still follows the plaintext.
    out.resize(out_len);
    return out;
}

// The blob's first bytes choose the format. For a chunked blob nonce_text is ignored, as the
// header carries the nonce; for the older format it is required and must decode to exactly
// kNonceLen bytes.
std::expected<secret::SecretBytes, std::string> decrypt_attachment_bytes(std::span<const std::uint8_t> blob,
                                                                         std::string_view nonce_text,
                                                                         std::string_view key_text) {
    if (is_attachment_v2(blob)) return decrypt_attachment_v2_bytes(blob, key_text);
    auto key = decode_attachment_key(key_text);
    if (!key) return Unexpected(std::move(key.error()));
    if (auto err = check_blob_size(blob.size(), kMaxV1BlobBytes)) return Unexpected(std::move(*err));
    auto nonce = crypto::base64_decode(nonce_text);
    if (!nonce) return Unexpected("Invalid attachment nonce encoding: " + nonce.error());
    if (nonce->size() != kNonceLen) {
        return Unexpected("Invalid nonce length: expected " + std::to_string(kNonceLen) + ", got " +
                          std::to_string(nonce->size()));
    }
    // The older format is a single ciphertext with its tag at the end and no associated data, so
    // the whole blob is opened in one call.
    auto plain = crypto::detail::chacha20_poly1305_open(key->span(), *nonce, {}, blob);
    if (!plain) return Unexpected("Attachment decryption failed: " + plain.error());
    return std::move(*plain);
}

}  // namespace kelvo_core::attachments
