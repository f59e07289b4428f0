// The attachment blob: chunk arithmetic, the exact layout and size of a written blob, tampering
// as both readers see it, version-1 blobs, and a 1 GiB attachment streamed in bounded memory.
#include "kelvo_core/attachments.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo_core/crypto.hpp"

namespace kelvo_core::attachments {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Collects everything in memory and never fails, so an error in a test using it comes from the
// source, the format or the cryptography.
struct VectorWriter final : ByteWriter {
    Bytes out;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
};

// Hands out at most `step` bytes per read, like a pipe or a socket would.
struct TrickleReader final : ByteReader {
    // Only a view that moves forward with each read: the bytes behind it must outlive the reader.
    std::span<const std::uint8_t> bytes;
    std::size_t step;
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        // The smallest of buffer, remainder and step decides. Once the bytes are used up this is
        // 0, which tells the caller that the data has ended.
        const std::size_t n = std::min({out.size(), bytes.size(), step});
        std::memcpy(out.data(), bytes.data(), n);
        bytes = bytes.subspan(n);
        return n;
    }
};

// Gives 7, 38, 69 and so on, modulo 256. Neighbouring 16-byte chunks differ, since 16 * 31 = 496
// shifts each value by 240, so chunks put in the wrong order can't pass as equal plaintext.
Bytes pattern(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

// Each fixture makes a new key, so two of them serve as right and wrong key. The key must stay
// declared before key_text, because members are initialised in that order and the text is built
// from the key.
struct Fixture {
    secret::SecretBytes key = generate_attachment_key();
    std::string key_text{attachment_key_to_b64(key.span()).view()};
};

// A failure is recorded in the running test, but the function still returns what was written so
// far. The optional nonce receives the text returned by the writer, and is left alone on failure.
Bytes encrypt(const Fixture& f, const Bytes& plain, std::uint32_t chunk_size, std::string* nonce = nullptr) {
    SpanReader in(plain);
    VectorWriter out;
    auto r = encrypt_attachment_reader_v2(in, plain.size(), f.key.span(), chunk_size, out);
    EXPECT_TRUE(r.has_value()) << r.error();
    if (nonce != nullptr && r) *nonce = *r;
    return out.out;
}

// Drops any partial output on failure and returns only the error. The step limits each read, so a
// small one makes the decoder assemble its fields from several pieces.
std::expected<Bytes, std::string> stream_decrypt(const Bytes& blob, std::string_view key_text,
                                                 std::size_t step = 1 << 20) {
    TrickleReader in;
    in.bytes = blob;
    in.step = step;
    VectorWriter out;
    auto r = decrypt_attachment_reader_v2(in, key_text, out);
    if (!r) return std::unexpected(r.error());
    // The count returned by the decoder must equal the bytes that reached the writer.
    EXPECT_EQ(*r, out.out.size());
    return out.out;
}

// Copies the result into a plain vector so both decoders can be compared with the same expected
// value.
std::expected<Bytes, std::string> memory_decrypt(const Bytes& blob, std::string_view key_text) {
    auto r = decrypt_attachment_v2_bytes(blob, key_text);
    if (!r) return std::unexpected(r.error());
    return Bytes(r->data(), r->data() + r->size());
}

// Overwrites eight bytes in place, lowest byte first: 50 becomes 0x32 followed by seven zeros. The
// blob is not grown, so at + 8 must lie within it.
void put_le64(Bytes& b, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The same for the four-byte fields: 15 becomes 0x0F, 0, 0, 0.
void put_le32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(AttachmentChunksTest, CountsAndLengths) {
    EXPECT_EQ(chunk_count_for_size(0, 0).error(), "Attachment plaintext is empty");
    EXPECT_EQ(chunk_count_for_size(1, 0).error(), "Chunk size must be greater than zero");
    struct Case {
        std::uint64_t len;
        std::uint32_t size;
        std::uint64_t count;
        std::uint32_t last;
    };
    // The last column is what remains for the final chunk: 2500000 - 2 * 1048576 = 402848. An
    // exact multiple gives a full last chunk, not an extra empty one. The final row divides evenly
    // into 4294967297 chunks, and rounding up by first adding the chunk size would overflow there.
    const Case cases[] = {
        {1, 1048576, 1, 1},
        {1048576, 1048576, 1, 1048576},
        {1048577, 1048576, 2, 1},
        {2500000, 1048576, 3, 402848},
        {std::uint64_t{1} << 40, 1048576, std::uint64_t{1} << 20, 1048576},
        {UINT64_MAX, UINT32_MAX, UINT64_MAX / UINT32_MAX, UINT32_MAX},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chunk_count_for_size(c.len, c.size).value(), c.count) << c.len;
        EXPECT_EQ(expected_chunk_plain_len(c.count - 1, c.count, c.size, c.len).value(), c.last) << c.len;
        // With a single chunk, index 0 is the last one and was checked above.
        if (c.count > 1) {
            EXPECT_EQ(expected_chunk_plain_len(0, c.count, c.size, c.len).value(), c.size);
        }
    }
    // Three chunks have the indexes 0 to 2.
    EXPECT_EQ(expected_chunk_plain_len(3, 3, 16, 40).error(), "Attachment chunk index out of range");
    // Chunks 0 and 1 would already cover 32 bytes, more than the 20 announced, so nothing sensible
    // is left for chunk 2.
    EXPECT_EQ(expected_chunk_plain_len(2, 3, 16, 20).error(), "Attachment plaintext length mismatch");
    // The offset of the last chunk, (2^64 - 2) * 2, does not fit in 64 bits and must be reported,
    // not wrapped.
    EXPECT_EQ(expected_chunk_plain_len(UINT64_MAX - 1, UINT64_MAX, 2, 1).error(),
              "Attachment plaintext length overflow");
    // 2^32 is one more than a 32-bit chunk length can hold.
    EXPECT_EQ(expected_chunk_plain_len(0, 1, 16, std::uint64_t{1} << 32).error(),
              "Attachment final chunk is too large");
}

TEST(AttachmentBlobTest, LayoutSizeAndRoundTrip) {
    Fixture f;
    struct Case {
        std::size_t len;
        std::uint32_t chunk;
    };
    for (const Case c : {Case{1, kDefaultChunkSize}, Case{16, 16}, Case{17, 16},
                         Case{2500000, kDefaultChunkSize}, Case{1000, 16}}) {
        const Bytes plain = pattern(c.len);
        std::string nonce;
        const Bytes blob = encrypt(f, plain, c.chunk, &nonce);
        const std::uint64_t count = chunk_count_for_size(c.len, c.chunk).value();
        // 37 bytes of header, then 4 length bytes and a 16-byte tag for each chunk. For 17 bytes
        // in chunks of 16 that is 37 + 2 * 20 + 17 = 94.
        EXPECT_EQ(blob.size(), 37 + 20 * count + c.len) << c.len;
        auto header = parse_v2_header(blob);
        ASSERT_TRUE(header.has_value()) << header.error();
        EXPECT_EQ(header->chunk_size, c.chunk);
        EXPECT_EQ(header->chunk_count, count);
        EXPECT_EQ(header->plaintext_len, c.len);
        EXPECT_EQ(nonce, crypto::base64_encode(header->base_nonce));
        // Reads of 7 bytes split the 37-byte header and the records, so the decoder must keep
        // reading until a field is complete.
        EXPECT_EQ(stream_decrypt(blob, f.key_text, 7).value(), plain) << c.len;
        EXPECT_EQ(memory_decrypt(blob, f.key_text).value(), plain) << c.len;
        // The separate nonce text isn't even valid here: a version-2 blob carries its base nonce
        // in the header.
        auto any = decrypt_attachment_bytes(blob, "unused", f.key_text);
        ASSERT_TRUE(any.has_value());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), any->data()));
    }
    // The 1-byte blob, field by field.
    const Bytes one = encrypt(f, Bytes{0x41}, kDefaultChunkSize);
    // 37 + 20 + 1 = 58.
    ASSERT_EQ(one.size(), 58u);
    EXPECT_EQ(Bytes(one.begin(), one.begin() + 5), (Bytes{'K', 'A', 'T', 'T', 2}));
    // The record length counts ciphertext and tag together, 1 + 16 = 17, and does not include its
    // own four bytes.
    EXPECT_EQ(Bytes(one.begin() + 37, one.begin() + 41), (Bytes{17, 0, 0, 0}));
    // Chunk 0 is the AEAD of the plaintext under the base nonce and its 21 bytes of associated data.
    auto header = parse_v2_header(one).value();
    // One byte for version 2, then 0 and 1 as eight-byte numbers and 1 as a four-byte number, all
    // little-endian: 1 + 8 + 8 + 4 = 21.
    const auto aad = chunk_aad(0, 1, 1);
    EXPECT_EQ(Bytes(aad.begin(), aad.end()),
              (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
    // The base nonce can be used directly because XOR with index 0 leaves it unchanged. Sealing
    // here without the blob writer checks the record against the plain cipher.
    auto sealed = crypto::detail::chacha20_poly1305_seal(f.key.span(), header.base_nonce, aad, Bytes{0x41});
    EXPECT_EQ(Bytes(one.begin() + 41, one.end()), sealed.value());
    // Chunk nonces: bytes 4..11 XORed with the index, little-endian.
    const auto n = chunk_nonce(header.base_nonce, 0x0102);
    EXPECT_EQ(n[4], header.base_nonce[4] ^ 0x02);
    EXPECT_EQ(n[5], header.base_nonce[5] ^ 0x01);
    EXPECT_EQ(n[0], header.base_nonce[0]);
    // A fresh base nonce every time.
    EXPECT_NE(encrypt(f, Bytes{0x41}, kDefaultChunkSize), one);
}

TEST(AttachmentBlobTest, WriterRefusesSourcesThatDoNotMatchTheLength) {
    Fixture f;
    const Bytes plain = pattern(40);
    VectorWriter out;
    SpanReader empty({});
    EXPECT_EQ(encrypt_attachment_reader_v2(empty, 0, f.key.span(), 16, out).error(),
              "Attachment plaintext is empty");
    // An empty source is refused before the header is written, so the output is untouched.
    EXPECT_TRUE(out.out.empty());
    // 32 bytes fill two chunks of 16 exactly; the third chunk, which should hold 8, then finds no
    // data.
    SpanReader shorter(std::span<const std::uint8_t>(plain).first(32));
    EXPECT_EQ(encrypt_attachment_reader_v2(shorter, 40, f.key.span(), 16, out).error(),
              "Attachment plaintext ended before expected size");
    // All 40 bytes are there, but they come 10 at a time while the first chunk wants 16. The
    // writer does not gather a chunk from several reads, so its source must fill the buffer it is
    // given. The decoder, by contrast, accepts short reads.
    TrickleReader partial;
    partial.bytes = plain;
    partial.step = 10;
    EXPECT_EQ(encrypt_attachment_reader_v2(partial, 40, f.key.span(), 16, out).error(),
              "Attachment chunk plaintext length mismatch");
    // A longer source: only the announced bytes are read and encrypted.
    SpanReader longer(plain);
    // A new writer, because the refused calls above shared the other one and it can't be assumed
    // empty.
    VectorWriter blob;
    ASSERT_TRUE(encrypt_attachment_reader_v2(longer, 20, f.key.span(), 16, blob));
    EXPECT_EQ(memory_decrypt(blob.out, f.key_text).value(), Bytes(plain.begin(), plain.begin() + 20));
    Bytes rest(20);
    // The second half is still in the source, so the writer did not read ahead beyond the 20
    // announced bytes.
    EXPECT_EQ(longer.read_some(rest).value(), 20u);
}

// Each damage as the streaming reader and the in-memory reader report it.
TEST(AttachmentBlobTest, TamperTableForBothReaders) {
    Fixture f;
    const Bytes plain = pattern(40);  // chunks of 16, 16, 8
    const Bytes blob = encrypt(f, plain, 16);
    // A full record takes 4 + 16 + 16 = 36 bytes, which puts the records at 37, 73 and 109. The
    // last one is 4 + 8 + 16 = 28 bytes long, so the blob ends at 137.
    const std::size_t r0 = 37, r1 = r0 + 36, r2 = r1 + 36;  // record offsets
    // Returns a copy without the bytes from `from` up to, but not including, `to`; the original
    // stays whole for the next row.
    auto cut = [&](std::size_t from, std::size_t to) {
        Bytes b = blob;
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
        return b;
    };
    // make builds the damaged blob when its row is run, each time from the intact one. The two
    // texts are kept apart because the readers notice some damage at different points.
    struct Case {
        const char* what;
        std::function<Bytes()> make;
        std::string stream;
        std::string memory;
    };
    // Header offsets used below: version at 4, chunk size at 5, chunk count at 21, plaintext
    // length at 29. A row that keeps the header consistent has to be caught by a record's length
    // or authentication.
    const std::vector<Case> cases = {
        {"records 0 and 1 swapped",
         [&] {
             Bytes b = blob;
             // Both records are 36 bytes long, so all lengths still fit; only the nonce and
             // associated data, which depend on the index, give the swap away.
             std::swap_ranges(b.begin() + r0, b.begin() + r1, b.begin() + r1);
             return b;
         },
         "Attachment chunk 0 failed authentication", "Attachment chunk 0 failed authentication"},
        {"middle record removed", [&] { return cut(r1, r2); }, "Attachment chunk 1 failed authentication",
         "Attachment chunk 1 failed authentication"},
        {"last record removed", [&] { return cut(r2, blob.size()); },
         "Attachment v2 chunk 2 length is truncated", "Attachment v2 chunk length is truncated"},
        {"a ciphertext byte flipped",
         [&] {
             Bytes b = blob;
             // Skips the 4 length bytes and hits the sixth ciphertext byte of chunk 1, so chunk 0
             // still opens.
             b[r1 + 9] ^= 1;
             return b;
         },
         "Attachment chunk 1 failed authentication", "Attachment chunk 1 failed authentication"},
        {"chunk count alone changed",
         [&] {
             Bytes b = blob;
             // 40 bytes in chunks of 16 make 3, so a count of 4 contradicts the header itself and
             // no key is needed to notice it.
             put_le64(b, 21, 4);
             return b;
         },
         "Attachment v2 header chunk count mismatch", "Attachment v2 header chunk count mismatch"},
        {"plaintext length changed within the count",
         [&] {
             Bytes b = blob;
             // 39 bytes still make 3 chunks, so the header is consistent and chunks 0 and 1 open.
             // The last chunk should now hold 7 bytes but holds 8.
             put_le64(b, 29, 39);
             return b;
         },
         "Attachment chunk 2 failed authentication", "Attachment chunk 2 failed authentication"},
        {"plaintext length and count changed",
         [&] {
             Bytes b = blob;
             // 50 bytes do make 4 chunks, so the header passes. Chunk 0 keeps its length of 16 and
             // fails all the same, because the chunk count is part of its associated data.
             put_le64(b, 29, 50);
             put_le64(b, 21, 4);
             return b;
         },
         "Attachment chunk 0 failed authentication", "Attachment chunk 0 failed authentication"},
        {"version 1 with the magic",
         [&] {
             Bytes b = blob;
             b[4] = 1;
             return b;
         },
         "Unsupported attachment format version: 1", "Unsupported attachment format version: 1"},
        {"chunk size zero",
         [&] {
             Bytes b = blob;
             // Must be caught before the count is checked, since that check would divide by the
             // chunk size.
             put_le32(b, 5, 0);
             return b;
         },
         "Attachment v2 chunk size is zero", "Attachment v2 chunk size is zero"},
        {"a byte appended",
         [&] {
             Bytes b = blob;
             b.push_back(0);
             return b;
         },
         "Attachment v2 blob has trailing data", "Attachment v2 blob has trailing data"},
        {"length field below the tag",
         [&] {
             Bytes b = blob;
             // One less than the 16-byte tag, so the record could not hold even an empty
             // ciphertext.
             put_le32(b, r1, 15);
             return b;
         },
         "Attachment v2 chunk 1 length is invalid", "Attachment v2 chunk 1 length is invalid"},
        {"length field past the end",
         [&] {
             Bytes b = blob;
             // The last record holds 8 + 16 = 24 bytes. The streaming reader sees that 30 is not
             // the expected length, while the in-memory reader knows that fewer than 30 bytes
             // remain and calls it truncated.
             put_le32(b, r2, 30);
             return b;
         },
         "Attachment chunk 2 failed authentication", "Attachment v2 chunk 2 is truncated"},
        {"header cut short", [&] { return Bytes(blob.begin(), blob.begin() + 30); },
         "Attachment v2 header is truncated", "Attachment v2 blob is truncated"},
    };
    for (const auto& c : cases) {
        const Bytes damaged = c.make();
        // Steps of 5 bytes make sure that short reads do not change which error is reported.
        auto s = stream_decrypt(damaged, f.key_text, 5);
        ASSERT_FALSE(s.has_value()) << c.what;
        EXPECT_EQ(s.error(), c.stream) << c.what;
        auto m = memory_decrypt(damaged, f.key_text);
        ASSERT_FALSE(m.has_value()) << c.what;
        EXPECT_EQ(m.error(), c.memory) << c.what;
    }
    // Another key.
    Fixture other;
    EXPECT_EQ(stream_decrypt(blob, other.key_text).error(), "Attachment chunk 0 failed authentication");
}

// A hostile length field may announce 4 GiB: the reader refuses it before reading or reserving.
TEST(AttachmentBlobTest, AHostileChunkLengthIsRefusedBeforeAnythingIsRead) {
    Fixture f;
    Bytes blob = encrypt(f, pattern(20), 16);
    // Offset 37 is the length field of the first record, right behind the header.
    put_le32(blob, 37, 0xFFFFFFFF);
    // Adds up the bytes requested, not those delivered. A huge request would therefore show even
    // though the blob behind it is short.
    struct CountingReader final : ByteReader {
        SpanReader inner;
        std::size_t asked = 0;
        explicit CountingReader(std::span<const std::uint8_t> b) : inner(b) {}
        std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
            asked += out.size();
            return inner.read_some(out);
        }
    } in(blob);
    VectorWriter out;
    EXPECT_EQ(decrypt_attachment_reader_v2(in, f.key_text, out).error(),
              "Attachment chunk 0 failed authentication");
    // Only the header and the first length field were asked for. The expected length is 16 + 16 =
    // 32, so the comparison alone settles it.
    EXPECT_EQ(in.asked, 37u + 4u);
    // A header announcing far more plaintext than the blob holds fails without a matching reservation.
    Bytes big = encrypt(f, pattern(20), 16);
    // One chunk of 2^31 bytes for a plaintext of 2^31 bytes is a consistent header, so it passes
    // the header checks. The first record still says 32 bytes, which does not match.
    put_le32(big, 5, 0x80000000);
    put_le64(big, 21, 1);
    put_le64(big, 29, 0x80000000);
    EXPECT_EQ(memory_decrypt(big, f.key_text).error(), "Attachment chunk 0 failed authentication");
    EXPECT_EQ(stream_decrypt(big, f.key_text).error(), "Attachment chunk 0 failed authentication");
}

TEST(AttachmentBlobTest, InMemorySizeChecksAndVersionOne) {
    Fixture f;
    // Builds a blob of n bytes with the magic in front and zeros behind it, enough to reach the
    // size checks.
    auto v2 = [&](std::size_t n) {
        Bytes b(n, 0);
        std::copy(kMagic.begin(), kMagic.end(), b.begin());
        return b;
    };
    EXPECT_EQ(decrypt_attachment_v2_bytes(v2(10), f.key_text).error(),
              "Attachment ciphertext is truncated (got 10 bytes, need at least 16 for AEAD tag)");
    // 40 bytes have room for the header but not for a record, which needs at least 4 + 16 more.
    EXPECT_EQ(decrypt_attachment_v2_bytes(v2(40), f.key_text).error(), "Attachment v2 blob is truncated");
    // One byte over the limit.
    EXPECT_EQ(decrypt_attachment_v2_bytes(v2(104857601), f.key_text).error(),
              "Attachment ciphertext exceeds maximum size of 104857600 bytes");
    EXPECT_EQ(decrypt_attachment_v2_bytes({}, "bad").error(),
              "Attachment ciphertext is empty");  // size first

    // Version 1: one AEAD over the whole file, the nonce outside.
    const Bytes plain = pattern(100);
    std::array<std::uint8_t, 12> nonce{};
    crypto::random_bytes(nonce);
    // Version 1 has no header and no associated data: 100 bytes of plaintext become 116 with the
    // tag, and the nonce travels separately as text.
    Bytes v1 = crypto::detail::chacha20_poly1305_seal(f.key.span(), nonce, {}, plain).value();
    const std::string nonce_text = crypto::base64_encode(nonce);
    auto opened = decrypt_attachment_bytes(v1, nonce_text, f.key_text);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->data()));

    Bytes flipped = v1;
    flipped[3] ^= 1;
    EXPECT_TRUE(decrypt_attachment_bytes(flipped, nonce_text, f.key_text)
                    .error()
                    .starts_with("Attachment decryption failed: "));
    EXPECT_EQ(decrypt_attachment_bytes(Bytes{1, 2, 3}, nonce_text, f.key_text).error(),
              "Attachment ciphertext is truncated (got 3 bytes, need at least 16 for AEAD tag)");
    // Only the first 33 characters are compared; the decoder's own detail follows them.
    EXPECT_EQ(decrypt_attachment_bytes(Bytes{1, 2, 3}, nonce_text, "short").error().substr(0, 33),
              "Invalid attachment key encoding: ");  // key before size
    // Valid base64, but of 8 bytes, so it is the decoded length that gets refused.
    EXPECT_EQ(decrypt_attachment_bytes(v1, crypto::base64_encode(Bytes(8, 1)), f.key_text).error(),
              "Invalid nonce length: expected 12, got 8");
    EXPECT_TRUE(decrypt_attachment_bytes(v1, "!!", f.key_text)
                    .error()
                    .starts_with("Invalid attachment nonce encoding: "));
    // Without the magic the blob takes the version-1 path, whose limit is much lower than the one
    // for version 2. This is one byte over it.
    EXPECT_EQ(decrypt_attachment_bytes(Bytes(16777217, 1), nonce_text, f.key_text).error(),
              "Attachment ciphertext exceeds maximum size of 16777216 bytes");
    // A version-1 ciphertext that happens to begin with the magic is read as version 2.
    Bytes lookalike = v1;
    std::copy(kMagic.begin(), kMagic.end(), lookalike.begin());
    EXPECT_TRUE(is_attachment_v2(lookalike));
    EXPECT_FALSE(decrypt_attachment_bytes(lookalike, nonce_text, f.key_text).has_value());
    // Input shorter than the magic is simply not version 2.
    EXPECT_FALSE(is_attachment_v2(Bytes{'K', 'A', 'T'}));
}

TEST(AttachmentKeyTest, TextForms) {
    Fixture f;
    // 32 bytes are ten groups of three and two left over: 40 characters, then three more and one
    // padding sign.
    EXPECT_EQ(f.key_text.size(), 44u);
    EXPECT_EQ(decode_attachment_key(f.key_text).value(), f.key);
    // 31 bytes also encode to 44 characters, so the length has to be checked after decoding, not
    // on the text.
    EXPECT_EQ(decode_attachment_key(crypto::base64_encode(Bytes(31, 1))).error(),
              "Invalid attachment key length");
    // Removes the single padding sign: unpadded text is refused, not completed.
    std::string unpadded = f.key_text;
    unpadded.pop_back();
    EXPECT_TRUE(decode_attachment_key(unpadded).error().starts_with("Invalid attachment key encoding: "));
}

// ---- 1 GiB through a pipe: the writer and the streaming reader in bounded memory ------------------

// Plaintext generated on the fly: byte at offset o is (o / 4096) mod 256.
struct GeneratedReader final : ByteReader {
    std::uint64_t pos = 0;
    std::uint64_t end;
    explicit GeneratedReader(std::uint64_t n) : end(n) {}
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        // Reaches 0 when pos meets end, which is how the source reports that it is finished.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - pos));
        // Fills up to the next multiple of 4096, where the byte value changes. Starting at offset
        // 4000, the first run is 96 bytes of 0 and the next begins with 1.
        for (std::size_t done = 0; done < n;) {
            const std::size_t run = std::min<std::size_t>(n - done, 4096 - (pos + done) % 4096);
            std::memset(out.data() + done, static_cast<int>(((pos + done) / 4096) & 0xFF), run);
            done += run;
        }
        pos += n;
        return n;
    }
};

// Passes short reads on as they come. A result of 0 means that the pipe is empty and its write end
// closed. The descriptor belongs to the test, which closes it.
struct FdReader final : ByteReader {
    int fd;
    std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> out) override {
        const ssize_t n = ::read(fd, out.data(), out.size());
        if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
        return static_cast<std::size_t>(n);
    }
};

struct FdWriter final : ByteWriter {
    int fd;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        // One write may accept only part of the bytes, so the rest is offered again until none is
        // left.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n <= 0) return std::unexpected(std::string(std::strerror(errno)));
            bytes = bytes.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }
};

// Checks the generated pattern as it arrives.
struct CheckingWriter final : ByteWriter {
    std::uint64_t pos = 0;
    // Stays false after the first mismatch while the stream runs on, so the test can judge length
    // and content separately at the end.
    bool ok = true;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        static const Bytes zeros(4096);
        Bytes expect(4096);
        for (std::size_t done = 0; done < bytes.size();) {
            // Splits at the same multiples of 4096 as the generator, so each run has one expected
            // value. pos carries over between calls, which makes the result independent of how the
            // decoder divides its output.
            const std::size_t run = std::min<std::size_t>(bytes.size() - done, 4096 - (pos + done) % 4096);
            std::memset(expect.data(), static_cast<int>(((pos + done) / 4096) & 0xFF), run);
            ok = ok && std::memcmp(bytes.data() + done, expect.data(), run) == 0;
            done += run;
        }
        pos += bytes.size();
        return {};
    }
};

// On Linux this is the process's highest resident size so far, in KiB. It never falls, so the
// difference between two readings is the growth of that peak.
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

TEST(AttachmentStreamTest, OneGibibytePassesInBoundedMemory) {
    constexpr std::uint64_t kSize = std::uint64_t{1} << 30;
    Fixture f;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer system calls; the default works too
    // Taken before the thread starts, so that the buffers of both sides count towards the growth.
    const long before = peak_rss_kib();
    std::expected<std::string, std::string> written;
    // Writing needs its own thread: a pipe holds only a small part of the blob, and a single
    // thread would block on the full pipe with nobody reading. Closing the write end afterwards
    // lets the reader see the end, which it needs to rule out trailing data.
    std::thread producer([&] {
        GeneratedReader source(kSize);
        FdWriter pipe_in;
        pipe_in.fd = fds[1];
        written = encrypt_attachment_reader_v2(source, kSize, f.key.span(), kDefaultChunkSize, pipe_in);
        ::close(fds[1]);
    });
    FdReader pipe_out;
    pipe_out.fd = fds[0];
    CheckingWriter sink;
    auto read = decrypt_attachment_reader_v2(pipe_out, f.key_text, sink);
    // The thread sets written, so it may only be read after the join. The read end also stays open
    // until then, so the producer doesn't write into a closed pipe.
    producer.join();
    ::close(fds[0]);
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, kSize);
    // The decoder's own count and the bytes that arrived are checked separately, so neither can
    // hide a loss in the other.
    EXPECT_EQ(sink.pos, kSize);
    EXPECT_TRUE(sink.ok);
    // A few chunk buffers, never the attachment: well under 64 MiB more than before.
    EXPECT_LT(peak_rss_kib() - before, 64 * 1024);
}

}  // namespace
}  // namespace kelvo_core::attachments
