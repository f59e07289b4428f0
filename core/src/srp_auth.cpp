#include "kelvo_core/srp_auth.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret_key.hpp"
#include "kelvo_core/text.hpp"

namespace kelvo_core::srp_auth {

namespace srp6a {

namespace {

constexpr std::string_view kArithmeticFailed = "SRP arithmetic failed";

Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'A' + 10);
    };
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    }
    return out;
}

ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// BIGNUM owners. Secret values are cleared on release and marked for the
// constant-time exponentiation paths.
struct BnFree {
    void operator()(BIGNUM* p) const noexcept { BN_clear_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* p) const noexcept { BN_CTX_free(p); }
};
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn_new(bool secret) {
    Bn bn(secret ? BN_secure_new() : BN_new());
    if (bn && secret) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
    return bn;
}

Bn bn_from(ByteSpan bytes, bool secret) {
    Bn bn = bn_new(secret);
    if (!bn) return bn;
    if (BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), bn.get()) == nullptr) return nullptr;
    return bn;
}

Bytes bn_bytes(const BIGNUM* bn) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

secret::SecretBytes bn_secret_bytes(const BIGNUM* bn) {
    secret::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    return out;
}

// What every operation needs: N, g and a context.
struct Setup {
    Bn n;
    Bn g;
    Ctx ctx;
    bool ok() const { return n && g && ctx; }
};

Setup setup(const Group& group) {
    Setup s{bn_from(group.n, false), bn_from(group.g, false), Ctx(BN_CTX_secure_new())};
    return s;
}

const EVP_MD* md_of(Hash h) {
    return h == Hash::Sha1 ? EVP_sha1() : EVP_sha256();
}

}  // namespace

const Group& rfc5054_1024_sha1() {
    static const Group group{
        from_hex("EEAF0AB9ADB38DD69C33F80AFA8FC5E860726187"
                 "75FF3C0B9EA2314C9C256576D674DF7496EA81D3"
                 "383B4813D692C6E0E0D5D8E250B98BE48E495C1D"
                 "6089DAD15DC7D7B46154D6B6CE8EF4AD69B15D49"
                 "82559B297BCF1885C529F566660E57EC68EDBC3C"
                 "05726CC02FD4CBF4976EAA9AFD5138FE8376435B"
                 "9FC61D2FC0EB06E3"),
        {2},
        Hash::Sha1,
    };
    return group;
}

const Group& rfc5054_2048_sha256() {
    static const Group group{
        from_hex("AC6BDB41324A9A9BF166DE5E1389582FAF72B665"
                 "1987EE07FC3192943DB56050A37329CBB4A099ED"
                 "8193E0757767A13DD52312AB4B03310DCD7F48A9"
                 "DA04FD50E8083969EDB767B0CF6095179A163AB3"
                 "661A05FBD5FAAAE82918A9962F0B93B855F97993"
                 "EC975EEAA80D740ADBF4FF747359D041D5C33EA7"
                 "1D281E446B14773BCA97B43A23FB801676BD207A"
                 "436C6481F1D2B9078717461A5B9D32E688F87748"
                 "544523B524B0D57D5EA77A2775D2ECFA032CFBDB"
                 "F52FB3786160279004E57AE6AF874E7303CE5329"
                 "9CCC041C7BC308D82A5698F3A8D0C38271AE35F8"
                 "E9DBFBB694B5C803D89F7AE435DE236D525F5475"
                 "9B65E372FCD68EF20FA7111F9E4AFF73"),
        {2},
        Hash::Sha256,
    };
    return group;
}

Bytes hash(const Group& group, std::initializer_list<ByteSpan> parts) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md_of(group.hash))));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Digest setup fails only when memory runs out; abort rather than hand out a weak proof.
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, md_of(group.hash), nullptr) != 1) std::abort();
    for (ByteSpan part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx, part.data(), part.size()) != 1) std::abort();
    }
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1) std::abort();
    EVP_MD_CTX_free(ctx);
    return out;
}

Bytes minimal(ByteSpan value) {
    std::size_t skip = 0;
    while (skip < value.size() && value[skip] == 0) ++skip;
    return Bytes(value.begin() + static_cast<std::ptrdiff_t>(skip), value.end());
}

Bytes pad(const Group& group, ByteSpan value) {
    Bytes m = minimal(value);
    if (m.size() >= group.n.size()) return m;
    Bytes out(group.n.size() - m.size(), 0);
    out.insert(out.end(), m.begin(), m.end());
    return out;
}

Bytes multiplier_k(const Group& group) {
    return hash(group, {group.n, pad(group, group.g)});
}

secret::SecretBytes private_key_x(const Group& group, ByteSpan salt, std::string_view identity,
                                  std::string_view password) {
    secret::SecretBytes inner_input;
    inner_input.append(identity);
    inner_input.append(":");
    inner_input.append(password);
    Bytes inner = hash(group, {inner_input.span()});
    Bytes x = hash(group, {salt, inner});
    secret::SecretBytes out(x);
    secret::wipe(inner.data(), inner.size());
    secret::wipe(x.data(), x.size());
    return out;
}

std::expected<Bytes, std::string> verifier(const Group& group, ByteSpan x) {
    return client_public(group, x);
}

std::expected<Bytes, std::string> client_public(const Group& group, ByteSpan a) {
    Setup s = setup(group);
    Bn exp = bn_from(a, true);
    Bn out = bn_new(false);
    if (!s.ok() || !exp || !out) return std::unexpected(std::string(kArithmeticFailed));
    if (BN_mod_exp_mont_consttime(out.get(), s.g.get(), exp.get(), s.n.get(), s.ctx.get(), nullptr) != 1) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    return bn_bytes(out.get());
}

std::expected<Bytes, std::string> server_public(const Group& group, ByteSpan b, ByteSpan v) {
    Setup s = setup(group);
    Bn exp = bn_from(b, true);
    Bn bv = bn_from(v, false);
    Bn k = bn_from(multiplier_k(group), false);
    Bn gb = bn_new(false);
    Bn kv = bn_new(false);
    Bn out = bn_new(false);
    if (!s.ok() || !exp || !bv || !k || !gb || !kv || !out)
        return std::unexpected(std::string(kArithmeticFailed));
    if (BN_mod_exp_mont_consttime(gb.get(), s.g.get(), exp.get(), s.n.get(), s.ctx.get(), nullptr) != 1 ||
        BN_mod_mul(kv.get(), k.get(), bv.get(), s.n.get(), s.ctx.get()) != 1 ||
        BN_mod_add(out.get(), kv.get(), gb.get(), s.n.get(), s.ctx.get()) != 1) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    return bn_bytes(out.get());
}

Bytes scrambler_u(const Group& group, ByteSpan a_pub, ByteSpan b_pub) {
    return hash(group, {pad(group, a_pub), pad(group, b_pub)});
}

std::expected<secret::SecretBytes, std::string> client_premaster(const Group& group, ByteSpan a,
                                                                 ByteSpan b_pub, ByteSpan x, ByteSpan u) {
    Setup s = setup(group);
    Bn ba = bn_from(a, true);
    Bn bb = bn_from(b_pub, false);
    Bn bx = bn_from(x, true);
    Bn bu = bn_from(u, false);
    Bn k = bn_from(multiplier_k(group), false);
    Bn gx = bn_new(true);
    Bn kgx = bn_new(true);
    Bn base = bn_new(true);
    Bn ux = bn_new(true);
    Bn exp = bn_new(true);
    Bn out = bn_new(true);
    if (!s.ok() || !ba || !bb || !bx || !bu || !k || !gx || !kgx || !base || !ux || !exp || !out) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    // The exponent a + u*x is used whole: reducing it mod N-1 would change nothing
    // mathematically but the value is fixed by the protocol's definition.
    if (BN_mod_exp_mont_consttime(gx.get(), s.g.get(), bx.get(), s.n.get(), s.ctx.get(), nullptr) != 1 ||
        BN_mod_mul(kgx.get(), k.get(), gx.get(), s.n.get(), s.ctx.get()) != 1 ||
        BN_mod_sub(base.get(), bb.get(), kgx.get(), s.n.get(), s.ctx.get()) != 1 ||
        BN_mul(ux.get(), bu.get(), bx.get(), s.ctx.get()) != 1 ||
        BN_add(exp.get(), ba.get(), ux.get()) != 1) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    BN_set_flags(exp.get(), BN_FLG_CONSTTIME);
    if (BN_mod_exp_mont_consttime(out.get(), base.get(), exp.get(), s.n.get(), s.ctx.get(), nullptr) != 1) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    return bn_secret_bytes(out.get());
}

std::expected<secret::SecretBytes, std::string> server_premaster(const Group& group, ByteSpan b,
                                                                 ByteSpan a_pub, ByteSpan v, ByteSpan u) {
    Setup s = setup(group);
    Bn bb = bn_from(b, true);
    Bn ba = bn_from(a_pub, false);
    Bn bv = bn_from(v, false);
    Bn bu = bn_from(u, false);
    Bn vu = bn_new(false);
    Bn base = bn_new(true);
    Bn out = bn_new(true);
    if (!s.ok() || !bb || !ba || !bv || !bu || !vu || !base || !out) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    if (BN_mod_exp(vu.get(), bv.get(), bu.get(), s.n.get(), s.ctx.get()) != 1 ||
        BN_mod_mul(base.get(), ba.get(), vu.get(), s.n.get(), s.ctx.get()) != 1 ||
        BN_mod_exp_mont_consttime(out.get(), base.get(), bb.get(), s.n.get(), s.ctx.get(), nullptr) != 1) {
        return std::unexpected(std::string(kArithmeticFailed));
    }
    return bn_secret_bytes(out.get());
}

secret::SecretBytes session_key(const Group& group, ByteSpan premaster) {
    Bytes k = hash(group, {premaster});
    secret::SecretBytes out(k);
    secret::wipe(k.data(), k.size());
    return out;
}

Bytes client_proof_m1(const Group& group, std::string_view identity, ByteSpan salt, ByteSpan a_pub,
                      ByteSpan b_pub, ByteSpan key) {
    Bytes hn = hash(group, {group.n});
    Bytes hg = hash(group, {pad(group, group.g)});
    for (std::size_t i = 0; i < hn.size(); ++i) hn[i] ^= hg[i];
    Bytes hi = hash(group, {as_bytes(identity)});
    return hash(group, {hn, hi, salt, a_pub, b_pub, key});
}

Bytes server_proof_m2(const Group& group, ByteSpan a_pub, ByteSpan m1, ByteSpan key) {
    return hash(group, {a_pub, m1, key});
}

bool public_value_acceptable(const Group& group, ByteSpan value) {
    if (value.size() > group.n.size()) return false;
    Setup s = setup(group);
    Bn v = bn_from(value, false);
    Bn r = bn_new(false);
    if (!s.ok() || !v || !r) return false;
    if (BN_nnmod(r.get(), v.get(), s.n.get(), s.ctx.get()) != 1) return false;
    return !BN_is_zero(r.get());
}

bool proofs_equal(ByteSpan a, ByteSpan b) noexcept {
    if (a.size() != b.size()) return false;
    // Every byte is compared and the results are combined without branching.
    unsigned equal = 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned diff = static_cast<unsigned>(a[i] ^ b[i]);
        equal &= static_cast<unsigned>((diff - 1u) >> 8) & 1u;  // 1 when diff == 0
    }
    return equal == 1;
}

}  // namespace srp6a

// ---- Client ---------------------------------------------------------------------

namespace {

using srp6a::Bytes;

const srp6a::Group& group() {
    return srp6a::rfc5054_2048_sha256();
}

constexpr std::string_view kIllegalServerPublic = "SRP reply processing failed: illegal server public value";
constexpr std::string_view kServerPublicOutOfBounds =
    "SRP reply processing failed: server public value out of bounds";

}  // namespace

std::string srp_identity(std::string_view email) {
    return text::normalize_email(email);
}

secret::SecretString srp_password(std::string_view email, std::string_view password,
                                  std::string_view secret_key) {
    secret::SecretString normalized = secret_key::normalize_secret_key(secret_key);
    secret::SecretString out;
    out.append(srp_identity(email));
    out.append(":");
    out.append(password);
    out.append(":");
    out.append(normalized.view());
    return out;
}

std::expected<secret::SecretString, std::string> srp_password_for_version(std::string_view email,
                                                                          std::string_view password,
                                                                          std::string_view secret_key,
                                                                          std::span<const std::uint8_t> salt,
                                                                          std::uint32_t version) {
    if (version == 1) return srp_password(email, password, secret_key);
    if (version != 2) return std::unexpected("Unsupported SRP KDF version: " + std::to_string(version));

    secret::SecretString normalized = secret_key::normalize_secret_key(secret_key);
    secret::SecretBytes input;
    const std::uint8_t zero = 0;
    input.append(kSrpV2Context);
    input.append({&zero, 1});
    input.append(srp_identity(email));
    input.append({&zero, 1});
    input.append(password);
    input.append({&zero, 1});
    input.append(normalized.view());
    auto digest =
        crypto::argon2id_raw(input.span(), salt, kSrpV2MemoryKib, kSrpV2Passes, kSrpV2Lanes, kSrpV2OutputLen);
    if (!digest) return std::unexpected("SRP KDF failed: " + digest.error());

    static constexpr char kHex[] = "0123456789abcdef";
    secret::SecretString out;
    char pair[2];
    for (std::size_t i = 0; i < digest->size(); ++i) {
        pair[0] = kHex[(*digest)[i] >> 4];
        pair[1] = kHex[(*digest)[i] & 0x0f];
        out.append({pair, 2});
    }
    secret::wipe(pair, sizeof pair);
    return out;
}

std::expected<std::string, std::string> compute_verifier_versioned(std::string_view email,
                                                                   std::string_view password,
                                                                   std::string_view secret_key,
                                                                   std::span<const std::uint8_t> salt,
                                                                   std::uint32_t version) {
    auto p = srp_password_for_version(email, password, secret_key, salt, version);
    if (!p) return std::unexpected(p.error());
    secret::SecretBytes x = srp6a::private_key_x(group(), salt, srp_identity(email), p->view());
    auto v = srp6a::verifier(group(), x.span());
    if (!v) return std::unexpected(v.error());
    return crypto::base64_encode(*v);
}

std::expected<std::pair<std::string, secret::SecretString>, std::string> client_login_start(
    [[maybe_unused]] std::string_view email, [[maybe_unused]] std::string_view password,
    [[maybe_unused]] std::string_view secret_key) {
    // Straight from the kernel: the client secret must not depend on any
    // user-space generator state.
    secret::SecretBytes a(kClientSecretLen);
    std::size_t filled = 0;
    while (filled < a.size()) {
        ssize_t got = getrandom(a.data() + filled, a.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                std::string("SRP client secret unavailable: the system random source failed"));
        }
        filled += static_cast<std::size_t>(got);
    }
    auto a_pub = srp6a::client_public(group(), a.span());
    if (!a_pub) return std::unexpected(a_pub.error());
    return std::pair{crypto::base64_encode(*a_pub), crypto::base64_encode_secret(a.span())};
}

std::expected<ClientSrpProof, std::string> client_prepare_finish_versioned(
    std::string_view email, std::string_view password, std::string_view secret_key,
    std::string_view client_secret, std::string_view server_public_b, std::string_view srp_salt,
    std::uint32_t srp_version) {
    auto a = crypto::base64_decode_secret(client_secret);
    if (!a) return std::unexpected("Invalid ephemeral secret: " + a.error());
    auto b_pub = crypto::base64_decode(server_public_b);
    if (!b_pub) return std::unexpected("Invalid server public: " + b_pub.error());
    auto salt = crypto::base64_decode(srp_salt);
    if (!salt) return std::unexpected("Invalid SRP salt: " + salt.error());

    auto p = srp_password_for_version(email, password, secret_key, *salt, srp_version);
    if (!p) return std::unexpected(p.error());

    // B is checked before any arithmetic touches it.
    if (b_pub->size() > group().n.size()) return std::unexpected(std::string(kServerPublicOutOfBounds));
    if (!srp6a::public_value_acceptable(group(), *b_pub))
        return std::unexpected(std::string(kIllegalServerPublic));

    auto a_pub = srp6a::client_public(group(), a->span());
    if (!a_pub) return std::unexpected(a_pub.error());
    const std::string identity = srp_identity(email);
    Bytes u = srp6a::scrambler_u(group(), *a_pub, *b_pub);
    secret::SecretBytes x = srp6a::private_key_x(group(), *salt, identity, p->view());
    p->clear();
    auto s = srp6a::client_premaster(group(), a->span(), *b_pub, x.span(), u);
    a->clear();
    if (!s) return std::unexpected(s.error());

    ClientSrpProof proof;
    proof.session_key = srp6a::session_key(group(), s->span());
    proof.premaster_secret = std::move(*s);
    proof.client_proof_m1 =
        srp6a::client_proof_m1(group(), identity, *salt, *a_pub, *b_pub, proof.session_key.span());
    proof.server_proof_m2 =
        srp6a::server_proof_m2(group(), *a_pub, proof.client_proof_m1, proof.session_key.span());
    return proof;
}

std::expected<void, std::string> ClientSrpProof::verify_server_m2_b64(
    std::string_view server_proof_m2_b64) const {
    auto m2 = crypto::base64_decode(server_proof_m2_b64);
    if (!m2) return std::unexpected("Invalid M2: " + m2.error());
    if (m2->size() != server_proof_m2.size()) {
        return std::unexpected("Server proof invalid: expected " + std::to_string(server_proof_m2.size()) +
                               " bytes, got " + std::to_string(m2->size()));
    }
    if (!srp6a::proofs_equal(*m2, server_proof_m2)) {
        return std::unexpected(std::string("Server proof invalid: proof does not match"));
    }
    return {};
}

}  // namespace kelvo_core::srp_auth
