#pragma once
// Devices and pairing, sharing between users, attachments and their blob
// store: the routes, and what the service's other parts call of them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "context.hpp"

namespace kelvo_cloud {

void register_device_routes(State& state);
void register_sharing_routes(State& state);
// Opens the blob store (next to the database file, or a temporary directory
// for ":memory:") and registers the attachment and blob routes.
std::expected<void, std::string> register_attachment_routes(State& state);
// GET "/range/<5 hex digits>": the breached-password range answers of a small built-in list.
void register_range_routes(State& state);

// A device that signed in to the account: listed from now on under the name it
// gave; one that was revoked earlier is trusted again (it proved the password).
DbResult<void> record_device_sign_in(Store& store, std::string_view account_id, std::string_view device_id,
                                     std::string_view device_name);

// Whether the text is a sharing public key: standard Base64 of 32 bytes.
bool is_share_public_key(std::string_view public_key);

// Publishes the account's sharing public key, replacing an earlier one; the
// key lookup by e-mail answers with it from then on. Used by the key route
// and by the vault upload, whose "public_key" publishes the vault's key.
// Refuses (with a message) a text that is not a sharing public key.
std::expected<void, std::string> publish_share_key(Store& store, std::string_view account_id,
                                                   std::string_view public_key);

// ---- Shared by the route files ----

inline constexpr std::string_view kStorageFailure = "storage failure";

// Random bytes as unpadded Base64url text: identifiers and storage keys, and
// (in a wiped buffer) secrets handed out once, of which only a hash is kept.
std::string random_url_token(std::size_t bytes);
kelvo_core::secret::SecretString random_secret_token(std::size_t bytes);

// Steps a statement that returns no rows; its failure as the store reports it.
DbResult<void> exec_statement(sqlite3* db, Statement& st);

// Runs `body()` (returning a DbResult) in one transaction: committed when it
// gives a value, rolled back when it gives an error. Call under `Store::with_db`.
template <class F>
auto in_transaction(sqlite3* db, F&& body) -> decltype(body()) {
    if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(Store::error_of(db));
    }
    auto result = body();
    if (!result) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return result;
    }
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        DbError error = Store::error_of(db);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(std::move(error));
    }
    return result;
}

}  // namespace kelvo_cloud
