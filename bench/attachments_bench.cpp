// Attachment encryption and decryption throughput (the chunked blob writer and the streaming
// reader, memory to memory) against OpenSSL's ChaCha20-Poly1305 alone sealing and opening the
// same buffer in one call. Compare the bytes_per_second of each pair; the blob should reach at
// least 0.8 of the bare cipher.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "kelvo_core/attachments.hpp"
#include "kelvo_core/crypto.hpp"

namespace {

using namespace kelvo_core;

// 64 MiB, or 67,108,864 bytes. Both halves of each pair handle this many bytes of plaintext, which
// makes their rates comparable. It is also the offset of the tag in `sealed`, and it must stay
// below 2,147,483,648, since `bare` passes the length to OpenSSL as an int.
constexpr std::size_t kSize = std::size_t{64} << 20;

// Counts the bytes and drops them, so the timed loops don't pay for a growing output buffer.
struct Discard final : attachments::ByteWriter {
    std::uint64_t n = 0;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        n += bytes.size();
        return {};
    }
};

// Keeps the output. It is used just once, to build the blob that the decrypt benchmark reads.
struct VectorWriter final : attachments::ByteWriter {
    std::vector<std::uint8_t> out;
    std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes) override {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
};

// The inputs shared by the four benchmarks. The blob and the bare cipher work on the same
// plaintext under the same key.
struct Data {
    std::vector<std::uint8_t> plain = std::vector<std::uint8_t>(kSize);
    secret::SecretBytes key = attachments::generate_attachment_key();
    std::string key_text;
    std::vector<std::uint8_t> blob;
    std::array<std::uint8_t, 12> nonce{};
    std::vector<std::uint8_t> sealed;  // the bare cipher's ciphertext and tag

    Data() {
        crypto::random_bytes(plain);
        crypto::random_bytes(nonce);
        // Encryption takes the raw key bytes but decryption takes the key as text, so both forms
        // are kept.
        key_text = std::string(attachments::attachment_key_to_b64(key.span()).view());
        attachments::SpanReader in(plain);
        VectorWriter out;
        (void)attachments::encrypt_attachment_reader_v2(in, plain.size(), key.span(),
                                                        attachments::kDefaultChunkSize, out);
        blob = std::move(out.out);
        // The tag follows the ciphertext: 67,108,864 bytes and then 16 more.
        sealed = crypto::detail::chacha20_poly1305_seal(key.span(), nonce, {}, plain).value();
    }
};

// Built on the first call and kept until the program ends. Each benchmark calls this ahead of its
// loop, so the setup is not timed.
Data& data() {
    static Data d;
    return d;
}

// One EVP call over the whole buffer into a buffer of its size.
bool bare(bool encrypt, const Data& d, const std::uint8_t* in, std::size_t n, std::uint8_t* out,
          std::uint8_t* tag) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, d.key.data(), d.nonce.data(),
                                encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &len, in, static_cast<int>(n)) == 1;
    // When opening, the expected tag has to be set before the final call, because that call
    // compares it and fails on a mismatch.
    if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1;
    if (ok) ok = EVP_CipherFinal_ex(ctx, out + len, &len) == 1;
    // When sealing, the tag exists only after the final call.
    if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
    // The steps are chained through `ok` instead of returning early, so the context is freed on
    // failure too.
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

void BM_OpenSslSeal(benchmark::State& state) {
    const Data& d = data();
    // Allocated and zero-filled once, so no round pays for the memory.
    std::vector<std::uint8_t> out(kSize);
    std::uint8_t tag[16];
    for (auto _ : state) {
        if (!bare(true, d, d.plain.data(), kSize, out.data(), tag)) state.SkipWithError("seal failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void BM_AttachmentEncrypt(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        // A new reader and sink each round: every round starts at the first byte, and `out.n`
        // counts that round alone.
        attachments::SpanReader in(d.plain);
        Discard out;
        auto r = attachments::encrypt_attachment_reader_v2(in, kSize, d.key.span(),
                                                           attachments::kDefaultChunkSize, out);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(out.n);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void BM_OpenSslOpen(benchmark::State& state) {
    const Data& d = data();
    std::vector<std::uint8_t> out(kSize);
    std::uint8_t tag[16];
    // Copied out because `bare` takes a writable tag pointer, while the shared data is const.
    std::memcpy(tag, d.sealed.data() + kSize, 16);
    for (auto _ : state) {
        if (!bare(false, d, d.sealed.data(), kSize, out.data(), tag)) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

void BM_AttachmentDecrypt(benchmark::State& state) {
    const Data& d = data();
    for (auto _ : state) {
        attachments::SpanReader in(d.blob);
        Discard out;
        auto r = attachments::decrypt_attachment_reader_v2(in, d.key_text, out);
        if (!r) state.SkipWithError(r.error().c_str());
        benchmark::DoNotOptimize(out.n);
    }
    // Counts the plaintext, not the blob's own size, to match what BM_OpenSslOpen reports.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kSize));
}

}  // namespace

BENCHMARK(BM_OpenSslSeal)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AttachmentEncrypt)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_OpenSslOpen)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AttachmentDecrypt)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
