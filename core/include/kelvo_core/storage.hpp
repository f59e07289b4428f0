#pragma once
// The local vault file: one encrypted container as indented JSON, replaced
// atomically (temporary file, flush, rename, directory flush), with writers
// serialised by an exclusive flock on the companion "P.lock" file and unpushed
// local changes recorded by the "P.sync-pending" marker. Nothing here decrypts
// anything; the file holds only ciphertext and unlock parameters.
//
// Every writer is a compare-and-swap against the container its caller last
// read or wrote, so two writers that started from the same container cannot
// both succeed. Readers take no lock and see either the old or the new file.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/vault.hpp"

namespace kelvo_core::storage {

inline constexpr std::string_view kVaultFileName = "vault.db";
inline constexpr std::string_view kDataDirName = "kelvovault";
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kSyncMarkerSuffix = ".sync-pending";
inline constexpr std::string_view kSyncMarkerContent = "pending";

// Callers recognise a lost compare-and-swap by this substring.
inline constexpr std::string_view kChangedOnDisk = "changed on disk";
inline constexpr std::string_view kErrChangedOnDisk =
    "Local vault changed on disk. Lock and unlock the vault to reload changes before saving again.";
inline constexpr std::string_view kErrChangedDuringReplacement =
    "Local vault changed on disk while remote replacement was in flight";
inline constexpr std::string_view kErrAlreadyExists =
    "Local vault already exists. Unlock and sync it before replacing it.";
inline constexpr std::string_view kErrNotFoundPrefix = "Vault file not found at ";

// The most bytes a vault file may hold; a larger one is refused before it is
// read. Sealing refuses plaintext above 16,777,200 bytes, so the largest
// container carries 16,777,216 bytes of ciphertext: about 22.4 MB of Base64
// plus well under 1 KB of keys, parameters and indentation. 64 MiB stays far
// above any container that could ever be opened, while a sparse file or a
// link to an endless device can no longer exhaust memory.
inline constexpr std::size_t kMaxVaultFileSize = std::size_t{64} * 1024 * 1024;

using Container = models::EncryptedVaultContainer;
using Path = std::filesystem::path;

// KELVOVAULT_TEST_DATA_DIR/vault.db, else <base>/kelvovault/vault.db with the
// base from APPDATA, USERPROFILE/AppData/Roaming, HOME or ".". Touches no file.
Path default_vault_path();

// P + ".sync-pending" (appended to the whole path text).
Path sync_marker_path(const Path& path);

// The path as messages show it: between double quotes, with the characters
// \0 \t \r \n \\ \" \' escaped as such, bytes that are not UTF-8 as \xNN, and controls, format
// characters, separators other than the space, private-use and unassigned code
// points and combining marks as \u{hex}, so that an odd file name can neither
// break the message's line nor hide or reorder its text.
std::string quoted_path(const Path& path);

std::expected<Container, std::string> load_local_vault(const Path& path);

// Whether the file holds a container equal to `expected`; load errors pass through. No lock.
std::expected<bool, std::string> local_vault_matches(const Path& path, const Container& expected);

// Makes the container to save, or the reason it could not.
using Sealer = std::function<std::expected<Container, std::string>()>;

// The container `seal` makes, saved as save_local_vault_with_sync_intent does (as
// save_local_vault_if_unchanged does without `sync_pending`), under the vault's lock throughout:
// the file is read and compared with `expected` while `seal` runs. Answers the saved container;
// an error of `seal` comes first, and the file is then left as it was.
std::expected<Container, std::string> seal_and_save_if_unchanged(const Path& path, const Container& expected,
                                                                 const Sealer& seal,
                                                                 std::optional<bool> sync_pending);

// Writes only when no file exists yet; clears the sync marker.
std::expected<void, std::string> save_local_vault_if_absent(const Path& path, const Container& container);

// Compare-and-swap; the sync marker is left as it is.
std::expected<void, std::string> save_local_vault_if_unchanged(const Path& path, const Container& expected,
                                                               const Container& container);

// Compare-and-swap; `sync_pending` true writes and flushes the marker before
// the vault file, false removes it after the vault file was written.
std::expected<void, std::string> save_local_vault_with_sync_intent(const Path& path,
                                                                   const Container& expected,
                                                                   const Container& container,
                                                                   bool sync_pending);

// Overwrites a file that may not parse, when its bytes are still `expected_bytes`; clears the marker.
std::expected<void, std::string> replace_malformed_vault_if_unchanged(const Path& path,
                                                                      std::string_view expected_bytes,
                                                                      const Container& container);

// The common compare-and-swap save; `sync_pending` absent leaves the marker alone.
std::expected<void, std::string> guarded_save(const Path& path, const Container& expected,
                                              const Container& container, std::optional<bool> sync_pending);

// The atomic write itself. Callers must hold the lock: only the locked writers above call it.
std::expected<void, std::string> write_local_vault(const Path& path, const Container& container);

// Equal as JSON value trees: every field, `server_revision` included.
std::expected<bool, std::string> containers_equal(const Container& a, const Container& b);

// Sets the open file's mode to 0600 whatever the file-creation mask was.
std::expected<void, std::string> restrict_to_owner(int fd);

// rename(2); the error is the operating system's description.
std::expected<void, std::string> replace_file(const Path& temporary, const Path& final_path);

}  // namespace kelvo_core::storage
