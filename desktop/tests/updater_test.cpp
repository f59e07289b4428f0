// The updater against an update service of the test's own on loopback, with an Ed25519 key
// pair made here and signatures written in the minisign format by the test.

#include "kelvo_desktop/shell/updater.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "kelvo_core/crypto.hpp"

namespace {

namespace fs = std::filesystem;
using kelvo_desktop::app_config::UpdaterSettings;
using kelvo_desktop::updater::Update;
using kelvo_desktop::updater::Updater;
using Bytes = std::vector<std::uint8_t>;

// The length of a literal is taken up to its first NUL, so bytes after an embedded zero would be
// lost; such data has to be built as Bytes directly.
Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Reads two digits at a time, so "4ccd" gives 0x4c, 0xcd. A lone last digit is dropped without
// notice, and a pair that does not start with a hex digit makes std::stoi throw.
Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string b64(const Bytes& bytes) {
    return kelvo_core::crypto::base64_encode(bytes);
}

// An Ed25519 key pair with a minisign key id.
struct KeyPair {
    Bytes secret;  // 32-byte seed
    Bytes pub;
    // Eight bytes, kept apart from the key itself. Neither signature covers them, so a test can
    // put any id on any signature.
    Bytes key_id;

    // A fresh random pair on every call: two calls give keys and ids that do not match each other,
    // which the wrong-key cases rely on.
    static KeyPair generate() {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        KeyPair k;
        k.secret.resize(32);
        k.pub.resize(32);
        std::size_t len = 32;
        EVP_PKEY_get_raw_private_key(pkey, k.secret.data(), &len);
        // The length is in-out: capacity going in, bytes written coming out. It is set again so
        // that the second call does not depend on what the first one left there.
        len = 32;
        EVP_PKEY_get_raw_public_key(pkey, k.pub.data(), &len);
        EVP_PKEY_free(pkey);
        // A minisign key id is plain random bytes, not a digest of the key, so nothing ties it to
        // `pub`.
        k.key_id.resize(8);
        RAND_bytes(k.key_id.data(), 8);
        return k;
    }

    // Derives the public half from the seed instead of taking it as an argument, so a caller can
    // compare it with a published value.
    static KeyPair from_seed(const Bytes& seed, const Bytes& key_id) {
        EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
        KeyPair k{seed, Bytes(32), key_id};
        std::size_t len = 32;
        EVP_PKEY_get_raw_public_key(pkey, k.pub.data(), &len);
        EVP_PKEY_free(pkey);
        return k;
    }

    // Plain Ed25519 over exactly the bytes given, returning 64 bytes. Any hashing beforehand is
    // the caller's work, see `sign_file`. The result is deterministic: the same key and message
    // always give the same signature.
    Bytes sign(const Bytes& message) const {
        EVP_PKEY* pkey =
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        Bytes sig(64);
        std::size_t len = sig.size();
        // The digest argument must stay null: Ed25519 does its own hashing, and OpenSSL refuses a
        // digest chosen here. For the same reason the message goes through the one-shot
        // EVP_DigestSign and not through update calls.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
        EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(pkey);
        return sig;
    }

    // The setting's form: Base64 of the two-line public-key file, 56 characters a line.
    std::string pubkey_setting() const {
        std::uint64_t id = 0;
        // The id is read as a little-endian number, last byte first: the bytes 01 02 03 04 05 06
        // 07 08 print as 0807060504030201.
        for (int i = 7; i >= 0; --i) id = (id << 8) | key_id[static_cast<std::size_t>(i)];
        // Sixteen hex digits and the terminating NUL.
        char hex[17];
        std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
        // The key block is 2 letters + 8 id bytes + 32 key bytes = 42 bytes, which Base64 turns
        // into 56 characters without padding. The letters are "Ed" here even when the signatures
        // made with the key use "ED".
        Bytes raw = bytes_of("Ed");
        raw.insert(raw.end(), key_id.begin(), key_id.end());
        raw.insert(raw.end(), pub.begin(), pub.end());
        const std::string file =
            "untrusted comment: minisign public key: " + std::string(hex) + "\n" + b64(raw) + "\n";
        // Base64 a second time, now over the whole file with its comment line and newlines, so
        // that the setting is a single line.
        return b64(bytes_of(file));
    }
};

// The 64-byte digest that an "ED" signature is made over. The algorithm is fetched by name from
// OpenSSL's providers and has to be freed again.
Bytes blake2b512(const Bytes& data) {
    Bytes out(64);
    unsigned int len = 0;
    EVP_MD* md = EVP_MD_fetch(nullptr, "BLAKE2B-512", nullptr);
    EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr);
    EVP_MD_free(md);
    return out;
}

// The pieces of one signature file, written out by `text`.
struct SigFile {
    // "ED" says the signature is over the BLAKE2b-512 digest of the file, "Ed" that it is over the
    // file's own bytes. It is only a label here: changing it does not sign anything anew.
    std::string alg = "ED";
    Bytes key_id;
    Bytes signature;
    std::string trusted_comment = "timestamp:1735689600\tfile:kelvovault";
    // Signature over `signature` followed by `trusted_comment`; it ties the comment to this one
    // file signature.
    Bytes global;

    // Writes the fields as they stand and checks nothing, so a field changed after signing yields
    // a well-formed file that no longer verifies. The second line holds 2 + 8 + 64 = 74 bytes, 100
    // characters in Base64.
    std::string text() const {
        Bytes block = bytes_of(alg);
        block.insert(block.end(), key_id.begin(), key_id.end());
        block.insert(block.end(), signature.begin(), signature.end());
        return "untrusted comment: signature from the release key\n" + b64(block) +
               "\ntrusted comment: " + trusted_comment + "\n" + b64(global) + "\n";
    }
};

// Only the comment's text is signed, without the "trusted comment: " in front of it and without
// the newline after it.
Bytes global_signature(const KeyPair& key, const Bytes& signature, std::string_view comment) {
    Bytes signed_part = signature;
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    return key.sign(signed_part);
}

// Signs the digest for "ED" and the raw data for any other `alg`. The global signature comes last
// because it covers both the file signature and the comment; a test that changes either of them
// afterwards has to make it again or expect a refusal.
SigFile sign_file(const KeyPair& key, const Bytes& data, std::string alg = "ED") {
    SigFile f;
    f.alg = alg;
    f.key_id = key.key_id;
    f.signature = key.sign(alg == "ED" ? blake2b512(data) : data);
    f.global = global_signature(key, f.signature, f.trusted_comment);
    return f;
}

// The update service: the manifest at the update path and the files under "/files/".
class UpdateService {
   public:
    UpdateService() {
        // One handler takes every GET and runs on the server's own threads, so all it reads or
        // writes is under `mu_`, shared with the setters that the test thread calls.
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            // Recorded before the answer is chosen, so requests that end in a 404 or an error
            // status count too.
            requests_.push_back(req.path);
            if (req.path.starts_with("/files/")) {
                auto it = files_.find(req.path);
                if (it == files_.end()) {
                    res.status = 404;
                    return;
                }
                res.set_content(std::string(it->second.begin(), it->second.end()),
                                "application/octet-stream");
                return;
            }
            // Every path outside "/files/" gets the manifest, whatever target or version it names;
            // tests look at `requests()` to see what was asked for. A body goes out only with
            // status 200.
            res.status = manifest_status_;
            if (manifest_status_ == 200) res.set_content(manifest_, "application/json");
        });
        // The system picks a free port. Binding happens on this thread, before the server thread
        // starts, so `base()` is right as soon as the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits until the accept loop runs, so that neither a request nor `stop()` comes before
        // it. After ten seconds the wait ends without an error, and the test's own requests would
        // show the failure.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~UpdateService() {
        // The thread sits in `listen_after_bind`, which returns only once the server is stopped;
        // joining first would wait forever.
        server_.stop();
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void manifest(int status, std::string body = "") {
        std::lock_guard lock(mu_);
        manifest_status_ = status;
        manifest_ = std::move(body);
    }
    void file(const std::string& path, Bytes bytes) {
        std::lock_guard lock(mu_);
        files_[path] = std::move(bytes);
    }
    // A copy taken under the lock, so the caller can go through it while the server adds further
    // requests.
    std::vector<std::string> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

   private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mu_;
    // Until a test sets a manifest the service answers 204, which the updater takes as "no
    // update".
    int manifest_status_ = 204;
    std::string manifest_;
    std::map<std::string, Bytes> files_;
    std::vector<std::string> requests_;
};

// `sig_text` is the plain signature file; the Base64 wrapping is done here, so callers must not
// encode it themselves. The accented notes let the tests see that UTF-8 text comes through
// unchanged.
std::string manifest_json(std::string_view version, const std::string& url, const std::string& sig_text) {
    return nlohmann::json{{"version", version},
                          {"url", url},
                          {"signature", b64(bytes_of(sig_text))},
                          {"notes", "Correções e melhorias"},
                          {"pub_date", "2025-01-31T12:00:00Z"}}
        .dump();
}

// A file that cannot be opened reads as empty, not as an error, so comparing with the expected
// bytes also catches a missing file.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Each test gets its own directory holding only the installed program, its own key pair and its
// own running service, so nothing carries over between tests. The service starts with the fixture
// object, before `SetUp`.
class UpdaterTest : public ::testing::Test {
   protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the final name over the
        // X's.
        char tmpl[] = "/tmp/kelvo-updater-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        exe_ = dir_ / "kelvovault";
        std::ofstream(exe_, std::ios::binary) << "old program";
        // Set explicitly so that the umask plays no part; the tests compare this mode again after
        // an install or a refusal.
        fs::permissions(exe_, fs::perms(0755));
        key_ = KeyPair::generate();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A new object on every call, so a check and the install after it share nothing but the
    // `Update` passed between them. The placeholders are left for the updater to fill in.
    Updater updater(std::string version = "0.1.86") const {
        return Updater(UpdaterSettings{service_.base() + "/updates/{{target}}/{{arch}}/{{current_version}}",
                                       key_.pubkey_setting()},
                       std::move(version));
    }

    // Offers `version` with `served` as the file and `sig` as its signature.
    void offer(std::string_view version, const Bytes& served, const std::string& sig) {
        service_.file("/files/kelvovault", served);
        service_.manifest(200, manifest_json(version, service_.base() + "/files/kelvovault", sig));
    }

    // The directory listing is compared as well as the program, so a temporary file left by a
    // refused install fails the test. It holds only while the test has put nothing else into
    // `dir_`.
    void expect_unchanged() {
        EXPECT_EQ(read_file(exe_), bytes_of("old program"));
        EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
        EXPECT_EQ(listing(dir_), std::set<std::string>{"kelvovault"});
    }

    UpdateService service_;
    fs::path dir_;
    fs::path exe_;
    KeyPair key_;
    // The literal is split because a hex escape takes every hex digit that follows: in "\x7fELF"
    // the E would become part of the escape.
    const Bytes new_program_ = bytes_of(
        "\x7f"
        "ELF new program 0.1.87");
};

TEST_F(UpdaterTest, GoodSignatureInstallsBothAlgorithms) {
    for (std::string alg : {"ED", "Ed"}) {
        SCOPED_TRACE(alg);
        // The first round has replaced the program, so the second needs the old one back;
        // otherwise it would pass even if nothing were installed.
        std::ofstream(exe_, std::ios::binary | std::ios::trunc) << "old program";
        offer("0.1.87", new_program_, sign_file(key_, new_program_, alg).text());

        // Two layers: the outer one is empty when the check failed, the inner one when the check
        // worked but there is nothing newer.
        auto checked = updater().check();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        ASSERT_TRUE(checked->has_value());
        const Update& update = **checked;
        EXPECT_EQ(update.version, "0.1.87");
        // The manifest has no such field; the value comes from the updater's own version.
        EXPECT_EQ(update.current_version, "0.1.86");
        EXPECT_EQ(update.notes, "Correções e melhorias");
        EXPECT_EQ(update.date, "2025-01-31T12:00:00Z");
        // An exact comparison, so the download URL and the signature must not show up in what is
        // turned into JSON.
        EXPECT_EQ(kelvo_desktop::updater::update_to_json(update),
                  (nlohmann::json{{"version", "0.1.87"},
                                  {"current_version", "0.1.86"},
                                  {"notes", "Correções e melhorias"},
                                  {"date", "2025-01-31T12:00:00Z"}}));
        // The check is the latest request, since the file is fetched only by the install below.
        // This shows all three placeholders filled in.
        EXPECT_EQ(service_.requests().back(),
                  "/updates/linux/" + std::string(kelvo_desktop::updater::arch_name()) + "/0.1.86");

        auto installed = updater().download_and_install(update, exe_);
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_EQ(read_file(exe_), new_program_);
        EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
        EXPECT_EQ(listing(dir_), std::set<std::string>{"kelvovault"});  // no temporary file left
    }
}

// The pages' service: it installs only what its own check offered and verified, never a URL or
// path of the page's, and the process restart reaches the program.
TEST_F(UpdaterTest, PageServiceInstallsOnlyTheCheckedUpdate) {
    std::ofstream(exe_, std::ios::binary | std::ios::trunc) << "old";
    int restarts = 0;
    // The restart is only counted, so the test process lives on, and installs go to the test's
    // program instead of the running one.
    kelvo_desktop::updater::Service page(updater(), [&] { ++restarts; }, exe_);
    EXPECT_TRUE(kelvo_desktop::updater::Service::serves("plugin:updater|check"));
    EXPECT_FALSE(kelvo_desktop::updater::Service::serves("plugin:process|exit"));

    // With no check made yet there is nothing to install, and the two commands name different
    // missing steps: no check for the one, no download for the other.
    auto early = page.call("plugin:updater|download_and_install", "{}");
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), kelvo_desktop::updater::kNoUpdateChecked);
    auto nothing = page.call("plugin:updater|install", "{}");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error(), kelvo_desktop::updater::kNothingDownloaded);

    // A tampered download is refused by the service too, and the program stays.
    Bytes tampered = new_program_;
    // Flips one bit and keeps the length: the last character '7' (0x37) becomes '6' (0x36).
    tampered.back() ^= 1;
    offer("0.1.87", tampered, sign_file(key_, new_program_).text());
    auto checked = page.call("plugin:updater|check", "{}");
    ASSERT_TRUE(checked) << checked.error();
    // The check still succeeds: the manifest is in order, and the bad bytes are met only after the
    // download.
    EXPECT_EQ(nlohmann::json::parse(*checked)["version"], "0.1.87");
    auto refused = page.call("plugin:updater|download_and_install",
                             R"({"url":"http://127.0.0.1:1/evil","path":"/tmp/x"})");
    ASSERT_FALSE(refused);
    EXPECT_EQ(read_file(exe_), Bytes({'o', 'l', 'd'}));

    offer("0.1.87", new_program_, sign_file(key_, new_program_).text());
    ASSERT_TRUE(page.call("plugin:updater|check", "{}"));
    auto downloaded = page.call("plugin:updater|download", "{}");
    ASSERT_TRUE(downloaded) << downloaded.error();
    EXPECT_EQ(read_file(exe_), Bytes({'o', 'l', 'd'}));  // a download alone writes nothing
    auto installed = page.call("plugin:updater|install", "{}");
    ASSERT_TRUE(installed) << installed.error();
    // The page gets JSON text back, so success without a result is the word null.
    EXPECT_EQ(*installed, "null");
    EXPECT_EQ(read_file(exe_), new_program_);

    ASSERT_TRUE(page.call("plugin:process|restart", "{}"));
    EXPECT_EQ(restarts, 1);
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndChangeNothing) {
    const KeyPair other = KeyPair::generate();
    struct Case {
        const char* name;
        // A function and not ready-made values, so that each case signs with the fixture's key and
        // is built only when its turn comes.
        std::function<std::pair<Bytes, std::string>()>
            served_and_sig;  // the bytes served, the signature file
        // Part of the expected message. It pins down which test of the signature refused the file,
        // not just that one did.
        const char* error;
    };
    const std::vector<Case> cases = {
        {"tampered file",
         [&] {
             Bytes tampered = new_program_;
             tampered.back() ^= 1;
             return std::pair{tampered, sign_file(key_, new_program_).text()};
         },
         "does not match its signature"},
        {"tampered file, legacy algorithm",
         [&] {
             Bytes tampered = new_program_;
             // Changes the length instead of a byte, and takes the path where the file's own bytes
             // are verified without a digest.
             tampered.push_back(0);
             return std::pair{tampered, sign_file(key_, new_program_, "Ed").text()};
         },
         "does not match its signature"},
        {"wrong key id",
         [&] {
             SigFile f = sign_file(key_, new_program_);
             // XOR with 0xff always alters the byte. Both signatures remain good, so only the
             // comparison of the ids can refuse this file.
             f.key_id[0] ^= 0xff;
             return std::pair{new_program_, f.text()};
         },
         "signed with a key other than the configured one"},
        {"another key claiming our key id",
         [&] {
             SigFile f = sign_file(other, new_program_);
             // The reverse of the case above: the id matches, and the signature has to fail by
             // itself. The global signature is the other key's too, so the expected message also
             // shows that the file signature is reported first.
             f.key_id = key_.key_id;
             return std::pair{new_program_, f.text()};
         },
         "does not match its signature"},
        {"trusted comment changed after signing",
         [&] {
             SigFile f = sign_file(key_, new_program_);
             // The file signature is still good; only the global signature notices the longer
             // comment.
             f.trusted_comment += " version:9.9.9";
             return std::pair{new_program_, f.text()};
         },
         "trusted comment does not match"},
        {"global signature by another key",
         [&] {
             SigFile f = sign_file(key_, new_program_);
             f.global = global_signature(other, f.signature, f.trusted_comment);
             return std::pair{new_program_, f.text()};
         },
         "trusted comment does not match"},
        {"unknown algorithm",
         [&] {
             SigFile f = sign_file(key_, new_program_);
             // The two letters are covered by neither signature, so everything else still verifies
             // and the refusal must come from the letters.
             f.alg = "Ex";
             return std::pair{new_program_, f.text()};
         },
         "unsupported signature algorithm"},
        {"empty signature", [&] { return std::pair{new_program_, std::string()}; },
         "not a minisign signature"},
        {"global signature missing",
         [&] {
             std::string text = sign_file(key_, new_program_).text();
             // Cuts off the fourth line. The search starts before the final newline and so finds
             // the one ending the trusted comment: in "a\nb\n" it starts at index 2, finds index
             // 1, and erasing from 2 leaves "a\n".
             text.erase(text.rfind('\n', text.size() - 2) + 1);
             return std::pair{new_program_, text};
         },
         "not a minisign signature"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [served, sig] = c.served_and_sig();
        offer("0.1.87", served, sig);
        // The check passes in every case, since it does not verify the signature; the refusal is
        // expected from the install.
        auto checked = updater().check();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        ASSERT_TRUE(checked->has_value());
        auto installed = updater().download_and_install(**checked, exe_);
        ASSERT_FALSE(installed.has_value());
        EXPECT_NE(installed.error().find(c.error), std::string::npos) << installed.error();
        expect_unchanged();
    }
}

TEST_F(UpdaterTest, ManifestWithoutUsableSignatureOrUrlIsRefused) {
    // A good signature, already in Base64, so each case below fails only for the one thing it
    // spoils or leaves out.
    const std::string sig = b64(bytes_of(sign_file(key_, new_program_).text()));
    const std::string file_url = service_.base() + "/files/kelvovault";
    struct Case {
        nlohmann::json manifest;
        const char* error;
    };
    const std::vector<Case> cases = {
        {{{"version", "0.1.87"}, {"url", file_url}}, "\"signature\" is missing"},
        {{{"version", "0.1.87"}, {"url", file_url}, {"signature", "not base64!"}}, "signature"},
        {{{"version", "0.1.87"}, {"url", file_url}, {"signature", 7}}, "\"signature\" is not text"},
        {{{"version", "0.1.87"}, {"url", "file:///etc/passwd"}, {"signature", sig}}, "download URL refused"},
        {{{"version", "0.1.87"}, {"url", "http://updates.example.com/k"}, {"signature", sig}},
         "plain http is allowed only for loopback hosts"},
        {{{"version", "latest"}, {"url", file_url}, {"signature", sig}}, "not a semantic version"},
        {{{"url", file_url}, {"signature", sig}}, "\"version\" is missing"},
        {nlohmann::json::array({1, 2}), "not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.manifest.dump());
        service_.manifest(200, c.manifest.dump());
        auto checked = updater().check();
        ASSERT_FALSE(checked.has_value());
        EXPECT_NE(checked.error().find(c.error), std::string::npos) << checked.error();
    }
    // JSON cut off in the middle has to come back as an error value and not as an exception.
    service_.manifest(200, "{\"version\": ");
    EXPECT_FALSE(updater().check().has_value());
    service_.manifest(500);
    auto failed = updater().check();
    ASSERT_FALSE(failed.has_value());
    // The status code has to be in the message, since the service sends no body with it.
    EXPECT_NE(failed.error().find("(500"), std::string::npos) << failed.error();
    expect_unchanged();
}

TEST_F(UpdaterTest, OlderOrEqualVersionIsNeverOffered) {
    const std::string sig = sign_file(key_, new_program_).text();
    // Two of these are close calls: "0.1.86-rc.1" comes before its own release 0.1.86, and
    // "0.1.86+build.7" equals it because build metadata does not count. In "0.0.999" the second
    // number decides, 0 < 1, before 999 is looked at.
    for (std::string_view version : {"0.1.85", "0.1.86", "0.1.86-rc.1", "0.1.86+build.7", "0.0.999"}) {
        SCOPED_TRACE(version);
        offer(version, new_program_, sig);
        auto checked = updater().check();
        ASSERT_TRUE(checked.has_value()) << checked.error();
        // An old version is no error: the check succeeds and offers nothing.
        EXPECT_FALSE(checked->has_value());
    }
    // 204: nothing new.
    service_.manifest(204);
    auto none = updater().check();
    ASSERT_TRUE(none.has_value()) << none.error();
    EXPECT_FALSE(none->has_value());

    // An older update handed in directly is refused before anything is fetched, even with a
    // good signature.
    const std::size_t before = service_.requests().size();
    // Built by hand to get past the check, which would never have offered it. The signature is
    // given as the plain file text, without the manifest's Base64.
    Update older{"0.1.85", "0.1.86", "", "", service_.base() + "/files/kelvovault", sig};
    auto installed = updater().download_and_install(older, exe_);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find("not newer"), std::string::npos) << installed.error();
    EXPECT_EQ(service_.requests().size(), before);
    expect_unchanged();
}

TEST_F(UpdaterTest, UnsetSettingsReportNoUpdateAndSendNothing) {
    // A version far above the current one with a good signature, so only the unset settings can
    // explain that nothing is offered.
    offer("9.0.0", new_program_, sign_file(key_, new_program_).text());
    const Updater unset(std::nullopt);
    EXPECT_FALSE(unset.configured());
    auto checked = unset.check();
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_FALSE(checked->has_value());
    Update update{"9.0.0",
                  "0.1.86",
                  "",
                  "",
                  service_.base() + "/files/kelvovault",
                  sign_file(key_, new_program_).text()};
    auto installed = unset.download_and_install(update, exe_);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), kelvo_desktop::updater::kNotConfigured);
    // Covers the check and the install together: neither may contact the service.
    EXPECT_TRUE(service_.requests().empty());
    expect_unchanged();

    // Settings without a host or a key are no settings.
    auto no_host = kelvo_desktop::app_config::make_updater_settings("", key_.pubkey_setting());
    // An empty host or key gives a value holding no settings, not an error, the same state as
    // `unset` above.
    ASSERT_TRUE(no_host.has_value());
    EXPECT_FALSE(no_host->has_value());
    auto no_key = kelvo_desktop::app_config::make_updater_settings("updates.example.com", "");
    ASSERT_TRUE(no_key.has_value());
    EXPECT_FALSE(no_key->has_value());
}

TEST_F(UpdaterTest, ConnectionDroppedBeforeAnyByteIsAnError) {
    // A bare socket, because an HTTP server would send at least a status line. The port is left at
    // zero in `addr`, so the system picks one and getsockname reads it back.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening starts before the thread does, so a connection made before accept is reached waits
    // in the queue and is not refused.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // Takes exactly one connection and closes it without sending anything. Accept returns only
    // when the check has connected, and the join below relies on that.
    std::thread dropper([listener] {
        const int conn = ::accept(listener, nullptr, nullptr);
        if (conn >= 0) ::close(conn);
    });
    const Updater dropped(UpdaterSettings{"http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                              "/updates/{{target}}/{{arch}}/{{current_version}}",
                                          key_.pubkey_setting()});
    auto checked = dropped.check(std::chrono::milliseconds(5000));
    // The thread uses `listener`, so it has to be finished before the socket is closed.
    dropper.join();
    ::close(listener);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().find("Update check: network error"), std::string::npos) << checked.error();
}

TEST_F(UpdaterTest, EndpointOutsideTheUrlRulesIsNotAsked) {
    // One endpoint for each rule: plain http to a host that is not loopback, a scheme without a
    // host, and a scheme that is refused even on loopback.
    for (std::string endpoint : {"http://updates.example.com/updates/{{target}}", "file:///tmp/updates",
                                 "ftp://127.0.0.1/updates"}) {
        SCOPED_TRACE(endpoint);
        auto checked = Updater(UpdaterSettings{endpoint, key_.pubkey_setting()}).check();
        ASSERT_FALSE(checked.has_value());
        EXPECT_NE(checked.error().find("Update check: "), std::string::npos) << checked.error();
    }
}

TEST_F(UpdaterTest, FailedReplacementLeavesNoFileBehind) {
    // A directory where the executable should be: the rename fails after the verified image
    // was written, and the temporary file goes away with it.
    const fs::path occupied = dir_ / "occupied";
    fs::create_directory(occupied);
    offer("0.1.87", new_program_, sign_file(key_, new_program_).text());
    auto checked = updater().check();
    ASSERT_TRUE(checked.has_value() && checked->has_value());
    // The download and both signatures are good, so the updater gets as far as replacing the
    // target, and a file cannot be renamed over a directory.
    auto installed = updater().download_and_install(**checked, occupied);
    ASSERT_FALSE(installed.has_value());
    EXPECT_NE(installed.error().find("cannot replace"), std::string::npos) << installed.error();
    EXPECT_TRUE(fs::is_directory(occupied));
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"kelvovault", "occupied"}));
    // Here the parent directory is missing. The listing afterwards shows that the updater does not
    // create it.
    auto missing_dir = updater().download_and_install(**checked, dir_ / "absent" / "kelvovault");
    EXPECT_FALSE(missing_dir.has_value());
    EXPECT_EQ(listing(dir_), (std::set<std::string>{"kelvovault", "occupied"}));
}

// Ed25519 verification against RFC 8032's second test vector (one-byte message 0x72) and the
// prehashed form against RFC 7693's BLAKE2b-512 vector for "abc".
TEST(MinisignVerify, PublishedVectors) {
    // The test vector has no key id, so any eight bytes do, as long as the signature files below
    // carry the same ones.
    const KeyPair rfc =
        KeyPair::from_seed(from_hex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb"),
                           from_hex("0102030405060708"));
    // Checked first: if the seed gave another public key, the results below would say nothing
    // about the verifier.
    ASSERT_EQ(rfc.pub, from_hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"));
    auto key = kelvo_desktop::updater::parse_public_key(rfc.pubkey_setting());
    ASSERT_TRUE(key.has_value()) << key.error();

    SigFile legacy;
    legacy.alg = "Ed";
    legacy.key_id = rfc.key_id;
    // The published signature itself and not one made by `sign`, so the verifier is measured
    // against a value from outside this program.
    legacy.signature = from_hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
        "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    // The vector knows no trusted comment, so this part has to be signed here.
    legacy.global = global_signature(rfc, legacy.signature, legacy.trusted_comment);
    EXPECT_TRUE(kelvo_desktop::updater::verify_minisign(*key, Bytes{0x72}, legacy.text()).has_value());
    EXPECT_FALSE(kelvo_desktop::updater::verify_minisign(*key, Bytes{0x73}, legacy.text()).has_value());

    SigFile prehashed;
    prehashed.alg = "ED";
    prehashed.key_id = rfc.key_id;
    // The digest is written out instead of computed with `blake2b512`, so a mistake shared by that
    // helper and the verifier could not hide. The verifier gets only "abc" and must arrive at the
    // same digest.
    prehashed.signature =
        rfc.sign(from_hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                          "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
    prehashed.global = global_signature(rfc, prehashed.signature, prehashed.trusted_comment);
    EXPECT_TRUE(kelvo_desktop::updater::verify_minisign(*key, bytes_of("abc"), prehashed.text()).has_value());
    // The same signature does not pass as an unhashed one.
    prehashed.alg = "Ed";
    // The global signature is still good, as it does not cover the letters. The refusal comes from
    // checking the signature against "abc" itself instead of its digest.
    EXPECT_FALSE(
        kelvo_desktop::updater::verify_minisign(*key, bytes_of("abc"), prehashed.text()).has_value());
}

TEST(UpdaterVersions, Precedence) {
    using kelvo_desktop::updater::compare_versions;
    using kelvo_desktop::updater::parse_version;
    // Ascending, per the semantic-versioning example.
    const std::vector<std::string> ascending = {"0.1.86-alpha", "0.1.86-alpha.1", "0.1.86-alpha.beta",
                                                "0.1.86-beta",  "0.1.86-beta.2",  "0.1.86-beta.11",
                                                "0.1.86-rc.1",  "0.1.86",         "0.1.87",
                                                "0.2.0",        "0.10.0",         "1.0.0"};
    // Neighbours only, compared in both directions. Numbers must compare as numbers: as text,
    // "beta.11" would come before "beta.2" and "0.10.0" before "0.2.0".
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto a = parse_version(ascending[i]);
        auto b = parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
        EXPECT_EQ(compare_versions(*a, *b), std::strong_ordering::less)
            << ascending[i] << " < " << ascending[i + 1];
        EXPECT_EQ(compare_versions(*b, *a), std::strong_ordering::greater);
    }
    auto built = parse_version("0.1.86+linux.7");
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(compare_versions(*built, *parse_version("0.1.86")), std::strong_ordering::equal);
    // Among these, "01.2.3" and "1.2.3-01" have leading zeros, "1.2.3-" and "1.2.3+" end in an
    // empty part, and 99999999999999999999 is larger than 64 bits can hold (18446744073709551615),
    // so it must be refused and not wrap around.
    for (std::string_view bad :
         {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "v1.2.3", "1.2.x", "1..3",
          "1.2.3-a_b", "99999999999999999999.0.0", "-1.2.3"}) {
        EXPECT_FALSE(parse_version(bad).has_value()) << bad;
    }
}

}  // namespace
