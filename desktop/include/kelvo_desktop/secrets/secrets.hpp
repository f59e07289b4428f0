#pragma once
// Per-account device secrets: the Secret Key, the device id and the two cloud tokens.
//
// They live in the desktop's Secret Service (libsecret over the session bus), one entry per
// account and kind, addressed by (service "kelvovault", entry name "<kind>:<normalized e-mail>").
// The store sits behind `SecretStore` so that callers can be tested with an in-memory store.
//
// Test builds (compiled with KELVO_DESKTOP_TEST_MODE) also know an end-to-end test mode in which
// the same values live in plain files under KELVOVAULT_E2E_DATA_DIR/device-secrets; builds
// without it ignore the environment and never write secrets to files.
//
// Every operation normalizes the e-mail it is given. Nothing here throws across the interface.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_core/secret.hpp"

namespace kelvo_desktop::secrets {

using kelvo_core::secret::SecretString;
using Path = std::filesystem::path;

// ---- Entry naming ----

inline constexpr std::string_view kService = "kelvovault";

enum class SecretKind {
    secret_key,     // "secret": the account's Secret Key
    device_id,      // "device": the id the cloud service knows this device by
    session_token,  // "token": the cloud access token
    refresh_token,  // "refresh": the cloud refresh token
};

// "secret", "device", "token" or "refresh".
std::string_view kind_name(SecretKind kind) noexcept;

// Unicode white space trimmed from both ends, ASCII A-Z lower-cased; everything else unchanged.
std::string normalize_email(std::string_view email);

// kind ":" normalized e-mail, e.g. "token:ana@example.com".
std::string entry_key(SecretKind kind, std::string_view email);

// SipHash-1-3 with both keys zero over the bytes of `text` followed by the byte 0xFF. Fixed
// across runs and processes, so it names files.
std::uint64_t stable_name_hash(std::string_view text) noexcept;

// `stable_name_hash` as 16 lower-case hexadecimal digits with leading zeros.
std::string stable_name_hex(std::string_view text);

// ---- Messages other components match or show ----

inline constexpr std::string_view kKeyringUnavailablePrefix = "keyring unavailable: ";
inline constexpr std::string_view kPartialClearPrefix =
    "Limpeza parcial de segredos neste dispositivo (alguns backends falharam): ";
inline constexpr std::string_view kPartialClearSuffix =
    ". Remova a conta de novo ou limpe o cofre local se o problema continuar.";

// What a keyring the user can act on reports (each also meets `is_keyring_platform_unavailable`).
// The front end recognises them by these words.
inline constexpr std::string_view kKeyringLockedText = "the keyring is locked (secret service)";
inline constexpr std::string_view kKeyringPromptCancelledText =
    "the keyring prompt was cancelled (secret service)";
inline constexpr std::string_view kKeyringMissingText =
    "there is no keyring to keep secrets in (secret service)";

// True when the message, ASCII lower-cased, contains "org.freedesktop.secrets", "platform secure
// storage", "secret service", "no collection that can be decrypted" or "dbus error": the store is
// absent, cannot be unlocked or its bus failed, as opposed to a fault of one entry.
bool is_keyring_platform_unavailable(std::string_view message);

// ---- The secret store ----

enum class DeleteOutcome { deleted, missing };

// One (service, entry name) of a store. Implementations are safe to use from several threads.
class SecretEntry {
   public:
    virtual ~SecretEntry() = default;
    // The stored text, or nothing when the entry does not exist. An empty stored value comes
    // back as an empty text (callers treat it as no value). Failures carry a message.
    virtual std::expected<std::optional<SecretString>, std::string> read() = 0;
    // Creates the entry or replaces its value.
    virtual std::expected<void, std::string> write(std::string_view value) = 0;
    // Deletes the entry; `missing` when there was none.
    virtual std::expected<DeleteOutcome, std::string> remove() = 0;
};

class SecretStore {
   public:
    virtual ~SecretStore() = default;
    // Addresses an entry; may fail (for example on a name the store cannot hold).
    virtual std::expected<std::unique_ptr<SecretEntry>, std::string> open(std::string_view service,
                                                                          std::string_view entry_name) = 0;
    // Makes sure that a following write can land (a keyring exists and is unlocked), asking the
    // user where this thread may prompt. Stores without such a state have nothing to check.
    virtual std::expected<void, std::string> ensure_writable() { return {}; }
};

// Whether the secret store may ask the user (unlock a keyring, create one) during calls made on
// this thread: only while a `PromptScope` is open on it. Elsewhere (background sync, helper
// threads) a locked or missing keyring fails at once with its message instead of raising a prompt
// nobody asked for.
class PromptScope {
   public:
    PromptScope() noexcept;
    ~PromptScope();
    PromptScope(const PromptScope&) = delete;
    PromptScope& operator=(const PromptScope&) = delete;
};
bool prompts_allowed() noexcept;

// The desktop's Secret Service through libsecret's synchronous calls, on the session bus named by
// DBUS_SESSION_BUS_ADDRESS. Every call runs on one thread of the store's own, whose main context
// no other code iterates; callers wait for it. Items carry the attributes "service" and "entry" of
// our own schema and are written to the default collection (created, with the user's consent,
// when there is none). An absent service, a locked or missing keyring, a dismissed prompt and bus
// failures give messages that `is_keyring_platform_unavailable` recognises; other failures keep
// libsecret's own text.
class LibsecretStore final : public SecretStore {
   public:
    std::expected<std::unique_ptr<SecretEntry>, std::string> open(std::string_view service,
                                                                  std::string_view entry_name) override;
    std::expected<void, std::string> ensure_writable() override;
};

// ---- Reports of multi-part clears ----

// Ordered failure lines "label: error".
class ClearReport {
   public:
    void record_err(std::string_view label, std::string_view error);
    // Appends the other report's lines after this one's.
    void append(const ClearReport& other);

    bool ok() const noexcept { return lines_.empty(); }
    const std::vector<std::string>& lines() const noexcept { return lines_; }

    // Success without lines; otherwise kPartialClearPrefix + lines joined by "; " +
    // kPartialClearSuffix.
    std::expected<void, std::string> into_result() const;

   private:
    std::vector<std::string> lines_;
};

struct BackendResult {
    std::string_view label;
    std::expected<void, std::string> result;
};

// One line per failed result, in list order.
ClearReport clear_with_backends(const std::vector<BackendResult>& results);

// Labels of the account-removal report, in the order it records them.
inline constexpr std::string_view kLabelSecretE2e = "secret.e2e";
inline constexpr std::string_view kLabelSecretKeyring = "secret.keyring";
inline constexpr std::string_view kLabelSecretFile = "secret.file";
inline constexpr std::string_view kLabelTokenE2e = "token.e2e";
inline constexpr std::string_view kLabelTokenKeyring = "token.keyring";
inline constexpr std::string_view kLabelRefreshE2e = "refresh.e2e";
inline constexpr std::string_view kLabelRefreshKeyring = "refresh.keyring";
inline constexpr std::string_view kLabelDeviceE2e = "device.e2e";
inline constexpr std::string_view kLabelDeviceKeyring = "device.keyring";

// ---- Configuration ----

// Whether this build contains the plain-file test mode at all.
#ifdef KELVO_DESKTOP_TEST_MODE
inline constexpr bool kTestModeCompiled = true;
#else
inline constexpr bool kTestModeCompiled = false;
#endif

inline constexpr std::string_view kE2eEnv = "KELVOVAULT_E2E";
inline constexpr std::string_view kE2eDataDirEnv = "KELVOVAULT_E2E_DATA_DIR";
inline constexpr std::string_view kE2eSecretsDirName = "device-secrets";
inline constexpr std::string_view kE2eSecretSuffix = ".secret";
inline constexpr std::string_view kSecretKeyFileSuffix = ".sk";

// The test-mode directory decided from the two variables' raw values (null = unset): set only
// when `e2e_flag` is exactly "1" and `data_dir` is set and valid UTF-8. Pure: the build's
// `kTestModeCompiled` is applied by `DeviceSecrets`, not here.
std::optional<Path> e2e_data_dir_from(const char* e2e_flag, const char* data_dir);

// Base directory of the per-account Secret Key file: APPDATA, else USERPROFILE/AppData/Roaming,
// else HOME, else "." (a value that is not valid UTF-8 counts as unset).
Path secret_key_file_base_from_environment();

struct DeviceSecretsConfig {
    // Test mode is on when set (and the build has it); the files live in <dir>/device-secrets.
    std::optional<Path> e2e_data_dir;
    // <base>/kelvovault/device/<hash of the normalized e-mail>.sk
    Path secret_key_file_base = ".";
};

// ---- The device's secrets ----

// Immutable after construction; every method may be called from any thread. The methods block on
// the secret store (a bus round trip) or the file system.
class DeviceSecrets {
   public:
    // A null store means the Secret Service (`LibsecretStore`). Without test mode compiled in,
    // `config.e2e_data_dir` is ignored.
    DeviceSecrets(std::shared_ptr<SecretStore> store, DeviceSecretsConfig config);

    // For the program: libsecret store, Secret Key file base from the environment, and, in test
    // builds only, test mode from KELVOVAULT_E2E / KELVOVAULT_E2E_DATA_DIR. Prints one warning line
    // on standard error when test mode becomes active. In test mode the store behind the files is
    // an empty one that never touches the session bus.
    static std::shared_ptr<DeviceSecrets> from_environment();

    bool test_mode() const noexcept { return e2e_dir_.has_value(); }
    SecretStore& store() const noexcept { return *store_; }

    // -- Test-mode files --

    // <data dir>/device-secrets/<hex hash of the entry name>.secret, or nothing when test mode is
    // off. Creates the directory (0700, with missing ancestors); a failure there is left to the
    // following read or write to report.
    std::optional<Path> e2e_secret_file(SecretKind kind, std::string_view email) const;
    // Test mode off, no file, or an empty file: nothing. An unreadable file: the system's error text.
    std::expected<std::optional<SecretString>, std::string> load_e2e_secret(SecretKind kind,
                                                                            std::string_view email) const;
    // False when test mode is off; otherwise writes the file (0600, replaced atomically) and
    // answers true, or the system's error text.
    std::expected<bool, std::string> store_e2e_secret(SecretKind kind, std::string_view email,
                                                      std::string_view value) const;
    // False when test mode is off; otherwise deletes the file (none there is success) and answers
    // true, or the system's error text.
    std::expected<bool, std::string> clear_e2e_secret(SecretKind kind, std::string_view email) const;

    // -- Loads: test-mode file first, then the store; an unavailable store reads as nothing --

    std::expected<std::optional<SecretString>, std::string> load_secret_key(std::string_view email) const;
    std::expected<std::optional<SecretString>, std::string> load_session_token(std::string_view email) const;
    std::expected<std::optional<SecretString>, std::string> load_refresh_token(std::string_view email) const;

    // -- Stores: test mode handles them when on; otherwise the store --

    // Only a failed test-mode write is an error; store failures are ignored.
    std::expected<void, std::string> store_secret_key(std::string_view email,
                                                      std::string_view secret_key) const;
    // A failed open gives its message; a failed write gives "keyring unavailable: <message>" when
    // the store is unavailable, else the message.
    std::expected<void, std::string> store_session_token(std::string_view email,
                                                         std::string_view token) const;
    std::expected<void, std::string> store_refresh_token(std::string_view email,
                                                         std::string_view token) const;
    // Any store failure gives its message.
    std::expected<void, std::string> store_device_id(std::string_view email,
                                                     std::string_view device_id) const;

    // Whether the store can take writes now (see `SecretStore::ensure_writable`); always so in
    // test mode. Lets an operation that must store secrets at its end find out before it starts.
    std::expected<void, std::string> ensure_store_writable() const;

    // The stored device id, or a new one created and stored. Runs under one process-wide mutex,
    // so two threads never create two ids. Fails when the store cannot be reached (unlike loads).
    std::expected<std::string, std::string> load_or_create_device_id(std::string_view email) const;

    // -- Clears --

    // Deletes the store entry; a missing entry is success.
    std::expected<void, std::string> clear_keyring_entry(SecretKind kind, std::string_view email) const;
    // Test-mode file then store entry, both always tried: "token.e2e", "token.keyring".
    ClearReport clear_session_token_report(std::string_view email) const;
    // The same for "refresh.e2e", "refresh.keyring".
    ClearReport clear_refresh_token_report(std::string_view email) const;

    // -- Per-account Secret Key file (only ever deleted) --

    // <base>/kelvovault/device/<hex hash of the normalized e-mail>.sk
    Path secret_key_file_path(std::string_view email) const;
    // Nothing at the path is success; otherwise the system's error text.
    std::expected<void, std::string> delete_secret_key_file(std::string_view email) const;

    // Every secret of the account on this device, each step always tried, failures recorded in the
    // order: secret.e2e, secret.keyring, secret.file, token.e2e, token.keyring, refresh.e2e,
    // refresh.keyring, device.e2e, device.keyring.
    ClearReport clear_account_secrets(std::string_view email) const;

   private:
    std::expected<std::optional<SecretString>, std::string> load_text(SecretKind kind,
                                                                      std::string_view email) const;
    std::expected<void, std::string> store_token(SecretKind kind, std::string_view email,
                                                 std::string_view token) const;
    ClearReport clear_report(SecretKind kind, std::string_view email, std::string_view e2e_label,
                             std::string_view keyring_label) const;

    std::shared_ptr<SecretStore> store_;
    std::optional<Path> e2e_dir_;  // <data dir>/device-secrets when test mode is on
    Path secret_key_file_base_;
};

}  // namespace kelvo_desktop::secrets
