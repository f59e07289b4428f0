#pragma once
// The self-updater: asks the update server whether a newer version exists, downloads it,
// verifies its minisign (Ed25519) signature against the public key built into the program,
// and only then replaces the executable. Without a configured host and key no update is ever
// reported and nothing is sent.
//
// The server answers GET <endpoint with target, arch and running version in place> with
// 204 (no update) or 200 and a JSON manifest:
//   {"version": "0.1.87", "url": "https://…", "signature": "<Base64 of the .minisig file>",
//    "notes": "…", "pub_date": "2025-01-31T12:00:00Z"}
// "notes" and "pub_date" are optional. A version that is not newer than the running one is
// never offered.

#include <array>
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_desktop/session/app_config.hpp"

namespace kelvo_desktop::updater {

// ---- Versions ---------------------------------------------------------------------------------------

// A semantic version (major.minor.patch, optional pre-release, build metadata ignored).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
};

std::expected<Version, std::string> parse_version(std::string_view text);
// Semantic-version precedence: a pre-release sorts before its release.
std::strong_ordering compare_versions(const Version& a, const Version& b);

// ---- Signatures ---------------------------------------------------------------------------------------

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The configured key: Base64 of the two-line minisign public-key file.
std::expected<PublicKey, std::string> parse_public_key(std::string_view base64_key_file);

// Verifies a minisign signature file (its text) for `data`: the signature algorithm "Ed"
// (over the data) or "ED" (over its BLAKE2b-512 hash), the key id, the signature itself and
// the global signature over the signature and the trusted comment.
std::expected<void, std::string> verify_minisign(const PublicKey& key, std::span<const std::uint8_t> data,
                                                 std::string_view signature_file);

// ---- The updater ----------------------------------------------------------------------------------------

// The operating system and processor names put in place of "{{target}}" and "{{arch}}".
std::string_view target_name() noexcept;
std::string_view arch_name() noexcept;

// An update the server offers.
struct Update {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;       // as the server wrote it; empty when absent
    std::string url;        // where the new executable is downloaded from
    std::string signature;  // the minisign signature file text
};

// What the page sees of an offered update: "version", "current_version", "notes", "date".
nlohmann::json update_to_json(const Update& update);

// A download whose signature was verified; only `Updater::download` makes one.
class VerifiedDownload {
   public:
    const std::string& version() const noexcept { return version_; }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

   private:
    friend class Updater;
    VerifiedDownload(std::string version, std::vector<std::uint8_t> bytes)
        : version_(std::move(version)), bytes_(std::move(bytes)) {}
    std::string version_;
    std::vector<std::uint8_t> bytes_;
};

inline constexpr std::chrono::milliseconds kCheckTimeout{15'000};
inline constexpr std::chrono::milliseconds kDownloadTimeout{600'000};
inline constexpr std::size_t kMaxManifestBytes = 1 << 20;
inline constexpr std::size_t kMaxDownloadBytes = std::size_t{512} << 20;

inline constexpr std::string_view kNotConfigured = "Updates are not configured in this build";

// Stateless apart from its settings: every method may run on any thread.
class Updater {
   public:
    // `settings` empty: no update is ever reported. The endpoint is a URL template with the
    // placeholders of the update path; https only (http for loopback hosts).
    explicit Updater(std::optional<app_config::UpdaterSettings> settings,
                     std::string current_version = std::string(app_config::kVersion));

    // The updater of this build (the host and key the executable was built with).
    static std::expected<Updater, std::string> from_build();

    bool configured() const noexcept { return settings_.has_value(); }

    // The offered update, or none (no settings, 204, or a version not newer than ours).
    std::expected<std::optional<Update>, std::string> check(
        std::chrono::milliseconds timeout = kCheckTimeout) const;

    // Fetches the update and verifies its signature; nothing is written.
    std::expected<VerifiedDownload, std::string> download(
        const Update& update, std::chrono::milliseconds timeout = kDownloadTimeout) const;

    // Replaces `executable` with the verified download: a temporary file beside it, made
    // executable (0755) once complete and synced, renamed over it.
    std::expected<void, std::string> install(const VerifiedDownload& download,
                                             const std::filesystem::path& executable) const;

    std::expected<void, std::string> download_and_install(
        const Update& update, const std::filesystem::path& executable,
        std::chrono::milliseconds timeout = kDownloadTimeout) const;

   private:
    std::optional<app_config::UpdaterSettings> settings_;
    std::string current_version_;
};

// The running program's executable (/proc/self/exe resolved).
std::expected<std::filesystem::path, std::string> current_executable();

// ---- The pages' updater and process services ------------------------------------------------------
//
// "plugin:updater|check" answers the offered update ("version", "current_version", "notes",
// "date") or null, and remembers it; "download" fetches and verifies the remembered update;
// "install" puts the verified download in place of the executable; "download_and_install" does
// both. "plugin:process|restart" asks the program to start itself again. Anything else of the
// page's arguments is ignored: the page never names what to download or where to put it.

inline constexpr std::string_view kNoUpdateChecked = "No update is available: check for updates first";
inline constexpr std::string_view kNothingDownloaded = "No update has been downloaded";

class Service {
   public:
    // `executable`: what an install replaces (the running program when empty).
    Service(std::expected<Updater, std::string> updater, std::function<void()> restart,
            std::filesystem::path executable = {});

    static bool serves(std::string_view key) noexcept;
    // Compact JSON answer or the error text. Any thread; calls are serialised.
    std::expected<std::string, std::string> call(std::string_view key, std::string_view args_json);

   private:
    std::expected<Updater, std::string> updater_;
    std::function<void()> restart_;
    std::filesystem::path executable_;
    std::mutex mutex_;
    std::optional<Update> offered_;
    std::optional<VerifiedDownload> downloaded_;
};

}  // namespace kelvo_desktop::updater
