/*
 * Keeps an account's secret key, device id and tokens on the device, in a platform secret store
 * or, in test mode, in plain files. A kind and a normalised e-mail form an entry key, which names
 * the store entry and, hashed, the test file. Stores try the file first and stop there when test
 * mode is on; a load that finds no file goes on to the store. Clearing tries one place after
 * another and gathers the failures in a ClearReport. Errors travel as strings, and their wording
 * decides whether a store counts as unreachable.
 */
#include "kelvo_desktop/secrets/secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "kelvo_core/device.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/files/files.hpp"

namespace kelvo_desktop::secrets {

namespace {

using kelvo_core::secret::SecretBytes;

// A test-mode file larger than this is not one we wrote; refuse it rather than read it whole.
constexpr off_t kMaxE2eFileSize = 1 << 20;

using files::Fd;
using files::os_error;

// A variable that is set but holds invalid UTF-8 counts as unset, so callers move on to their next
// choice.
std::optional<std::string> unicode_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || !kelvo_core::text::is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
}

// b must lie between 1 and 63: a shift by 64, which b = 0 would cause, is undefined for a 64-bit
// value.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
    return (x << b) | (x >> (64 - b));
}

// The four working words of SipHash. Every constant, rotation and step order decides the resulting
// file names, so a change here would leave files already written under names that are no longer
// looked up.
struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;  // keys are zero, so the constants stand alone
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    // The word goes into v3 before the round and into v0 after it; both halves are part of SipHash
    // and must surround the same round.
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }
};

// Reads and writes the test-mode file of one entry. The directory is ours; the file is replaced by
// rename so that a reader never sees half a value and a link planted at the path is replaced, not
// followed.
std::expected<std::optional<SecretString>, std::string> read_secret_file(const Path& path) {
    // O_NOFOLLOW makes a symbolic link at the path an error instead of a way to another file.
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
    // regular-file check below then refuses.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.ok()) {
        int err = errno;
        // A missing file or directory means nothing is stored. Other failures are reported, so an
        // unreadable file is not mistaken for an absent one.
        if (err == ENOENT || err == ENOTDIR) return std::optional<SecretString>();
        return std::unexpected(os_error(err));
    }
    struct stat st{};
    // Type and size are asked of the open descriptor, not of the path, so they describe the very
    // file that is read even if the path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("not a regular file");
    if (st.st_size > kMaxE2eFileSize) return std::unexpected(os_error(EFBIG));
    // The extra byte tells a complete read from a file that grew. A 36-byte file gets a 37-byte
    // buffer: the first read may fill 36, the next returns 0 and ends the loop. Had the file
    // grown, byte 37 would be filled and the loop would stop with EFBIG.
    SecretBytes buf(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == buf.size()) return std::unexpected(os_error(EFBIG));  // grew while reading
        ssize_t n = ::read(fd.get(), buf.data() + used, buf.size() - used);
        if (n < 0) {
            // A signal arrived before any data was read; the same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // An empty file reads as nothing stored, just as load_text treats an empty value from the
    // store.
    if (used == 0) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(buf.view().substr(0, used)));
}

std::expected<void, std::string> write_secret_file(const Path& path, std::string_view value) {
    return files::replace_private_file(path, value);
}

// Nothing at the path counts as removed.
std::expected<void, std::string> remove_file(const Path& path) {
    // unlink removes the name itself, so a symbolic link at the path goes and its target stays.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(os_error(errno));
    }
    return {};
}

// Drops the flag that says whether test mode handled the call. With test mode off, the false from
// clear_e2e_secret becomes plain success and adds no line to a ClearReport.
std::expected<void, std::string> as_void(const std::expected<bool, std::string>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Serialises device-id creation across the process: without it two threads could each find no id,
// each create one, and the cloud service would then know another id than the one stored.
std::mutex& device_id_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// ---- Naming ----

std::string_view kind_name(SecretKind kind) noexcept {
    // These names are part of the store's entry keys and of the hashed test file names. Renaming
    // one makes the values already saved under it unreachable.
    switch (kind) {
        case SecretKind::secret_key:
            return "secret";
        case SecretKind::device_id:
            return "device";
        case SecretKind::session_token:
            return "token";
        case SecretKind::refresh_token:
            return "refresh";
    }
    // A kind without a case above ends here and shares the secret key's name, so a new kind needs
    // its own case to keep its entries apart.
    return "secret";
}

std::string normalize_email(std::string_view email) {
    // The account's one e-mail form, as key derivation and sign-in use it.
    return kelvo_core::text::normalize_email(email);
}

// Joins kind and account, so a session token is kept under "token:" followed by the normalised
// e-mail. Normalising here makes different spellings of one address reach the same entry, and the
// kind in front keeps one account's secrets apart.
std::string entry_key(SecretKind kind, std::string_view email) {
    std::string key(kind_name(kind));
    key += ':';
    key += normalize_email(email);
    return key;
}

// SipHash with a zero key, one round per word and three at the end, over the text plus one 0xFF
// byte. For "ab" the total is 3, no full word is taken, and the last word is 0x0300000000FF6261:
// the length on top, then 0xFF, 'b' and 'a'. The result must stay the same between runs and
// builds, because file names are derived from it.
std::uint64_t stable_name_hash(std::string_view text) noexcept {
    SipState s;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t total = text.size() + 1;  // the 0xFF terminator
    auto byte_at = [&](std::size_t i) -> std::uint64_t { return i < text.size() ? p[i] : 0xFF; };
    std::size_t i = 0;
    for (; i + 8 <= total; i += 8) {
        std::uint64_t m = 0;
        // Bytes are placed by shifting, lowest first, so the hash does not depend on the byte
        // order of the machine.
        for (std::size_t k = 0; k < 8; ++k) m |= byte_at(i + k) << (8 * k);
        s.compress(m);
    }
    // The top byte takes the length modulo 256. At most seven bytes are left over, filling bits 0
    // to 55, so they cannot overlap it. A seven-byte text has a total of 8: the loop takes it
    // whole, terminator included, and this word holds just the length.
    std::uint64_t last = static_cast<std::uint64_t>(total & 0xFF) << 56;
    for (std::size_t k = 0; i + k < total; ++k) last |= byte_at(i + k) << (8 * k);
    s.compress(last);
    s.v2 ^= 0xFF;
    for (int r = 0; r < 3; ++r) s.round();  // three finalization rounds
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Pads to a fixed sixteen digits, so a hash of 0x2a gives "000000000000002a". The buffer's
// seventeenth char is for the terminator snprintf writes, which is left out of the result.
std::string stable_name_hex(std::string_view text) {
    std::array<char, 17> buf{};
    std::snprintf(buf.data(), buf.size(), "%016llx", static_cast<unsigned long long>(stable_name_hash(text)));
    return std::string(buf.data(), 16);
}

// Errors carry no code, so the text is searched. The message is lowercased first, hence the
// phrases must be written in lower case. A match makes load_text report nothing stored and makes
// store_token add its prefix; adding a phrase therefore hides more load errors.
bool is_keyring_platform_unavailable(std::string_view message) {
    const std::string lower = kelvo_core::text::ascii_lowercase(message);
    static constexpr std::array<std::string_view, 5> kPhrases = {
        "org.freedesktop.secrets", "platform secure storage", "secret service",
        "no collection that can be decrypted", "dbus error"};
    for (std::string_view phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

// ---- ClearReport ----

void ClearReport::record_err(std::string_view label, std::string_view error) {
    std::string line(label);
    line += ": ";
    line += error;
    lines_.push_back(std::move(line));
}

void ClearReport::append(const ClearReport& other) {
    lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
}

// No lines means full success. Otherwise the lines are joined into one error: "a: x" and "b: y"
// become "a: x; b: y" between the prefix and the suffix.
std::expected<void, std::string> ClearReport::into_result() const {
    if (lines_.empty()) return {};
    std::string text(kPartialClearPrefix);
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        if (i > 0) text += "; ";
        text += lines_[i];
    }
    text += kPartialClearSuffix;
    return std::unexpected(std::move(text));
}

// Successful results leave no trace, so an empty report means that every place was cleared.
ClearReport clear_with_backends(const std::vector<BackendResult>& results) {
    ClearReport report;
    for (const auto& r : results) {
        if (!r.result) report.record_err(r.label, r.result.error());
    }
    return report;
}

// ---- Configuration ----

namespace {

// The store behind test mode's files: nothing is stored in it and it never reaches the session
// bus, so a test device without a bus (or whose bus would start a daemon) works like one with
// an empty Secret Service.
class EmptyStore final : public SecretStore {
    class Entry final : public SecretEntry {
       public:
        std::expected<std::optional<SecretString>, std::string> read() override {
            return std::optional<SecretString>();
        }
        std::expected<void, std::string> write(std::string_view) override {
            // The store methods of DeviceSecrets return after the file write while a test
            // directory is set, so this error appears when the entry is written without one.
            return std::unexpected(std::string("test mode keeps device secrets in files only"));
        }
        // A missing entry is a success to clear_keyring_entry, so clearing in test mode gets no
        // error from the store side.
        std::expected<DeleteOutcome, std::string> remove() override { return DeleteOutcome::missing; }
    };

   public:
    std::expected<std::unique_ptr<SecretEntry>, std::string> open(std::string_view,
                                                                  std::string_view) override {
        return std::make_unique<Entry>();
    }
};

}  // namespace

std::optional<Path> e2e_data_dir_from(const char* e2e_flag, const char* data_dir) {
    // Only the exact value "1" turns test mode on; "true" or "1 " leaves it off. A missing or
    // badly encoded data directory also leaves it off, even with the flag set.
    if (e2e_flag == nullptr || std::string_view(e2e_flag) != "1") return std::nullopt;
    if (data_dir == nullptr || !kelvo_core::text::is_valid_utf8(data_dir)) return std::nullopt;
    return Path(data_dir);
}

// The first usable variable wins, and the working directory is the last resort. The path serves
// secret_key_file_path, which clear_account_secrets uses to delete a file; the load and store
// methods do not use it.
Path secret_key_file_base_from_environment() {
    if (auto appdata = unicode_env("APPDATA")) return Path(*appdata);
    if (auto profile = unicode_env("USERPROFILE")) return Path(*profile) / "AppData" / "Roaming";
    if (auto home = unicode_env("HOME")) return Path(*home);
    return Path(".");
}

// ---- DeviceSecrets ----

DeviceSecrets::DeviceSecrets(std::shared_ptr<SecretStore> store, DeviceSecretsConfig config)
    : store_(store ? std::move(store) : std::make_shared<LibsecretStore>()),
      secret_key_file_base_(std::move(config.secret_key_file_base)) {
    // Without test mode compiled in, a data directory in the config is ignored and e2e_dir_ stays
    // empty, which sends every load and store to store_.
    if constexpr (kTestModeCompiled) {
        if (config.e2e_data_dir) e2e_dir_ = *config.e2e_data_dir / kE2eSecretsDirName;
    }
}

std::shared_ptr<DeviceSecrets> DeviceSecrets::from_environment() {
    DeviceSecretsConfig config;
    config.secret_key_file_base = secret_key_file_base_from_environment();
    if constexpr (kTestModeCompiled) {
        // getenv needs a terminated name, which the temporary strings provide until the call is
        // over.
        config.e2e_data_dir = e2e_data_dir_from(std::getenv(std::string(kE2eEnv).c_str()),
                                                std::getenv(std::string(kE2eDataDirEnv).c_str()));
    }
    std::shared_ptr<SecretStore> store;
    // The store is chosen here because the constructor replaces a null store with the libsecret
    // one, test mode or not.
    if (config.e2e_data_dir) {
        store = std::make_shared<EmptyStore>();
    } else {
        store = std::make_shared<LibsecretStore>();
    }
    auto secrets = std::make_shared<DeviceSecrets>(std::move(store), std::move(config));
    // Asks the finished object, since config has been moved from by now.
    if (secrets->e2e_dir_) {
        std::string line =
            "warning: end-to-end test mode is on: device secrets are kept in plain files under " +
            secrets->e2e_dir_->string() + "\n";
        std::fputs(line.c_str(), stderr);
    }
    return secrets;
}

// An empty result is how the callers learn that test mode is off. Otherwise the directory is
// created as a side effect, on loads and clears too.
std::optional<Path> DeviceSecrets::e2e_secret_file(SecretKind kind, std::string_view email) const {
    if (!e2e_dir_) return std::nullopt;
    std::error_code ec;
    // Parents get default permissions; the secrets directory itself is then made separately with
    // 0700, so that it is open to its owner alone. An existing directory keeps the mode it has.
    if (e2e_dir_->has_parent_path()) std::filesystem::create_directories(e2e_dir_->parent_path(), ec);
    (void)::mkdir(e2e_dir_->c_str(), 0700);  // failures surface at the following read or write
    // Hashing the entry key gives each kind its own file and keeps the e-mail out of the directory
    // listing.
    return *e2e_dir_ / (stable_name_hex(entry_key(kind, email)) + std::string(kE2eSecretSuffix));
}

std::expected<std::optional<SecretString>, std::string> DeviceSecrets::load_e2e_secret(
    SecretKind kind, std::string_view email) const {
    // An empty result has two causes, test mode being off or no value in the file, and callers
    // cannot tell them apart.
    auto path = e2e_secret_file(kind, email);
    if (!path) return std::optional<SecretString>();
    return read_secret_file(*path);
}

// True means the value is in its file and the caller is done; false means test mode is off and the
// caller must use the store.
std::expected<bool, std::string> DeviceSecrets::store_e2e_secret(SecretKind kind, std::string_view email,
                                                                 std::string_view value) const {
    auto path = e2e_secret_file(kind, email);
    if (!path) return false;
    if (auto r = write_secret_file(*path, value); !r) return std::unexpected(r.error());
    return true;
}

std::expected<bool, std::string> DeviceSecrets::clear_e2e_secret(SecretKind kind,
                                                                 std::string_view email) const {
    auto path = e2e_secret_file(kind, email);
    if (!path) return false;
    if (auto r = remove_file(*path); !r) return std::unexpected(r.error());
    return true;
}

std::expected<std::optional<SecretString>, std::string> DeviceSecrets::load_text(
    SecretKind kind, std::string_view email) const {
    auto e2e = load_e2e_secret(kind, email);
    // A file error ends the load just as a found value does. Only "nothing there" goes on to the
    // store.
    if (!e2e || e2e->has_value()) return e2e;

    // An unreachable store reads like a device with nothing stored.
    auto entry = store_->open(kService, entry_key(kind, email));
    if (!entry) {
        if (is_keyring_platform_unavailable(entry.error())) return std::optional<SecretString>();
        return std::unexpected(entry.error());
    }
    auto value = (*entry)->read();
    if (!value) {
        if (is_keyring_platform_unavailable(value.error())) return std::optional<SecretString>();
        return std::unexpected(value.error());
    }
    // An empty string in the store counts as no value, so callers need not check for it.
    if (!value->has_value() || (*value)->empty()) return std::optional<SecretString>();
    return value;
}

std::expected<std::optional<SecretString>, std::string> DeviceSecrets::load_secret_key(
    std::string_view email) const {
    return load_text(SecretKind::secret_key, email);
}

std::expected<std::optional<SecretString>, std::string> DeviceSecrets::load_session_token(
    std::string_view email) const {
    return load_text(SecretKind::session_token, email);
}

std::expected<std::optional<SecretString>, std::string> DeviceSecrets::load_refresh_token(
    std::string_view email) const {
    return load_text(SecretKind::refresh_token, email);
}

std::expected<void, std::string> DeviceSecrets::store_secret_key(std::string_view email,
                                                                 std::string_view secret_key) const {
    auto e2e = store_e2e_secret(SecretKind::secret_key, email, secret_key);
    // A failed file write is reported, unlike the store failures below, which are dropped.
    if (!e2e) return std::unexpected(e2e.error());
    if (*e2e) return {};
    // Keeping the Secret Key is a convenience: without it the user types it again.
    if (auto entry = store_->open(kService, entry_key(SecretKind::secret_key, email))) {
        (void)(*entry)->write(secret_key);
    }
    return {};
}

// Unlike store_secret_key, this returns the store's failures, so a caller knows when a token was
// not kept.
std::expected<void, std::string> DeviceSecrets::store_token(SecretKind kind, std::string_view email,
                                                            std::string_view token) const {
    auto e2e = store_e2e_secret(kind, email, token);
    if (!e2e) return std::unexpected(e2e.error());
    if (*e2e) return {};
    auto entry = store_->open(kService, entry_key(kind, email));
    if (!entry) return std::unexpected(entry.error());
    if (auto w = (*entry)->write(token); !w) {
        // The prefix marks a write that failed because the platform store is out of reach; the
        // original text follows it.
        if (is_keyring_platform_unavailable(w.error())) {
            return std::unexpected(std::string(kKeyringUnavailablePrefix) + w.error());
        }
        return std::unexpected(w.error());
    }
    return {};
}

std::expected<void, std::string> DeviceSecrets::store_session_token(std::string_view email,
                                                                    std::string_view token) const {
    return store_token(SecretKind::session_token, email, token);
}

std::expected<void, std::string> DeviceSecrets::store_refresh_token(std::string_view email,
                                                                    std::string_view token) const {
    return store_token(SecretKind::refresh_token, email, token);
}

// Does not take device_id_mutex: load_or_create_device_id calls it with that mutex held, and
// locking a std::mutex twice in one thread is undefined.
std::expected<void, std::string> DeviceSecrets::store_device_id(std::string_view email,
                                                                std::string_view device_id) const {
    auto e2e = store_e2e_secret(SecretKind::device_id, email, device_id);
    if (!e2e) return std::unexpected(e2e.error());
    if (*e2e) return {};
    auto entry = store_->open(kService, entry_key(SecretKind::device_id, email));
    if (!entry) return std::unexpected(entry.error());
    return (*entry)->write(device_id);
}

std::expected<void, std::string> DeviceSecrets::ensure_store_writable() const {
    // In test mode the values go to files, so the state of the store does not matter.
    if (e2e_dir_) return {};
    return store_->ensure_writable();
}

// Looks in the test file, then in the store, and creates an id when both are empty. The mutex
// stays held from the first look to the finished write, so a second thread finds the id the first
// one stored.
std::expected<std::string, std::string> DeviceSecrets::load_or_create_device_id(
    std::string_view email) const {
    std::lock_guard lock(device_id_mutex());

    auto e2e = load_e2e_secret(SecretKind::device_id, email);
    if (!e2e) return std::unexpected(e2e.error());
    if (e2e->has_value()) return std::string((*e2e)->view());

    // Unlike the other loads, an unreachable store is an error here: inventing an id the store
    // cannot keep would register a new device with the cloud service on every sign-in.
    auto entry = store_->open(kService, entry_key(SecretKind::device_id, email));
    if (!entry) return std::unexpected(entry.error());
    auto value = (*entry)->read();
    if (!value) return std::unexpected(value.error());
    if (value->has_value() && !(*value)->empty()) return std::string((*value)->view());

    std::string id = kelvo_core::device::generate_device_id();
    // The new id is returned only once it is stored. After a failed write it is discarded, and the
    // next call generates another.
    if (auto stored = store_device_id(email, id); !stored) return std::unexpected(stored.error());
    return id;
}

std::expected<void, std::string> DeviceSecrets::clear_keyring_entry(SecretKind kind,
                                                                    std::string_view email) const {
    auto entry = store_->open(kService, entry_key(kind, email));
    if (!entry) return std::unexpected(entry.error());
    // The outcome itself is not looked at: an entry that was already missing counts as cleared.
    auto removed = (*entry)->remove();
    if (!removed) return std::unexpected(removed.error());
    return {};
}

ClearReport DeviceSecrets::clear_report(SecretKind kind, std::string_view email, std::string_view e2e_label,
                                        std::string_view keyring_label) const {
    // Both places are tried before either result is examined, so a failure in the file does not
    // keep the store entry alive.
    auto e2e = as_void(clear_e2e_secret(kind, email));
    auto keyring = clear_keyring_entry(kind, email);
    return clear_with_backends({{e2e_label, std::move(e2e)}, {keyring_label, std::move(keyring)}});
}

ClearReport DeviceSecrets::clear_session_token_report(std::string_view email) const {
    return clear_report(SecretKind::session_token, email, kLabelTokenE2e, kLabelTokenKeyring);
}

ClearReport DeviceSecrets::clear_refresh_token_report(std::string_view email) const {
    return clear_report(SecretKind::refresh_token, email, kLabelRefreshE2e, kLabelRefreshKeyring);
}

// The hash covers the normalised e-mail alone, without a kind in front, so this name differs from
// the test file's name for the same account.
Path DeviceSecrets::secret_key_file_path(std::string_view email) const {
    return secret_key_file_base_ / "kelvovault" / "device" /
           (stable_name_hex(normalize_email(email)) + std::string(kSecretKeyFileSuffix));
}

std::expected<void, std::string> DeviceSecrets::delete_secret_key_file(std::string_view email) const {
    return remove_file(secret_key_file_path(email));
}

// Tries every kind in every place and collects the failures instead of stopping at the first. One
// unreachable store therefore leaves the files still cleared, and the report names each place that
// failed.
ClearReport DeviceSecrets::clear_account_secrets(std::string_view email) const {
    auto secret_e2e = as_void(clear_e2e_secret(SecretKind::secret_key, email));
    auto secret_keyring = clear_keyring_entry(SecretKind::secret_key, email);
    auto secret_file = delete_secret_key_file(email);
    ClearReport report = clear_with_backends({{kLabelSecretE2e, std::move(secret_e2e)},
                                              {kLabelSecretKeyring, std::move(secret_keyring)},
                                              {kLabelSecretFile, std::move(secret_file)}});
    report.append(clear_session_token_report(email));
    report.append(clear_refresh_token_report(email));
    report.append(clear_report(SecretKind::device_id, email, kLabelDeviceE2e, kLabelDeviceKeyring));
    return report;
}

}  // namespace kelvo_desktop::secrets
