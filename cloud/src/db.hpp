#pragma once
// The service's SQLite storage: one connection behind a mutex, parameterised
// statements only, and the schema migrations in one ordered list.

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_cloud {

struct DbError {
    enum class Kind { Constraint, Other } kind = Kind::Other;
    std::string message;
};

template <class T>
using DbResult = std::expected<T, DbError>;

// One prepared statement; values are bound by position (1-based), never spliced into SQL.
class Statement {
   public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const noexcept { return stmt_ != nullptr; }
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step();
    std::string column_text(int index) const;
    std::int64_t column_int(int index) const;
    bool column_is_null(int index) const;

   private:
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = SQLITE_OK;
};

struct AccountRow {
    std::string id;
    std::string email;      // as registered
    std::string email_key;  // the SRP identity form: trimmed, ASCII lower-cased
    std::string muk_salt;
    std::uint32_t kdf_m_cost = 0;
    std::uint32_t kdf_t_cost = 0;
    std::uint32_t kdf_p_cost = 0;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::string srp_salt;      // Base64, as the client sent it
    std::string srp_verifier;  // Base64, as the client sent it
    std::uint32_t srp_version = 0;
    std::int64_t created_at = 0;
};

struct TokenOwner {
    std::string account_id;
    std::string device_id;
};

// ---- Vault rows ----
struct VaultRow {
    std::string nonce;
    std::string ciphertext;
    std::uint64_t revision = 0;
    std::optional<std::string> share_public_key;
};

struct VaultWrite {
    std::string nonce;
    std::string ciphertext;
    std::string wrapped_account_key;
    std::string wrap_nonce;
    std::optional<std::string> share_public_key;  // kept as it was when absent
};

// A revision-guarded write: stored with the new revision, or refused with the current one.
struct RevisionOutcome {
    bool stored = false;
    std::uint64_t revision = 0;
};

struct PasswordChange {
    std::string step_up_proof_hash;
    // The caller's access token outlives the change: with it the caller learns
    // whether a change whose reply was lost took effect. Every other token,
    // step-up proof and refresh token of the account ends with the old password.
    std::string kept_access_token_hash;
    std::string srp_salt;
    std::string srp_verifier;
    std::uint32_t srp_version = 0;
    VaultWrite vault;
};

struct PasswordChangeOutcome {
    bool proof_accepted = false;
    RevisionOutcome revision;
};

class Store {
   public:
    // ":memory:" or a file path; a new file is created owner-only.
    static std::expected<std::unique_ptr<Store>, std::string> open(const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Constraint: the e-mail or the account id is taken.
    DbResult<void> insert_account(const AccountRow& row);
    DbResult<std::optional<AccountRow>> find_account_by_email_key(std::string_view email_key);
    DbResult<std::optional<AccountRow>> find_account_by_id(std::string_view id);
    // Replaces the SRP credentials only while the account is still at `from_version`.
    DbResult<bool> upgrade_srp(std::string_view account_id, std::uint32_t from_version, std::string_view salt,
                               std::string_view verifier, std::uint32_t version);

    DbResult<void> insert_access_token(std::string_view token_hash, const TokenOwner& owner,
                                       std::int64_t expires_at);
    DbResult<std::optional<TokenOwner>> find_access_token(std::string_view token_hash, std::int64_t now);
    DbResult<void> insert_refresh_token(std::string_view token_hash, const TokenOwner& owner,
                                        std::int64_t expires_at);
    // Removes the token and returns its owner when it was valid: a refresh token is used once.
    DbResult<std::optional<TokenOwner>> take_refresh_token(std::string_view token_hash, std::int64_t now);
    DbResult<void> delete_all_access_tokens();
    DbResult<void> delete_expired_tokens(std::int64_t now);

    // ---- Vault and password change (vault_db.cpp) ----
    // None while the account never stored a vault.
    DbResult<std::optional<VaultRow>> find_vault(std::string_view account_id);
    // Stores the vault only when `expected_revision` is the current revision (0 without a vault).
    DbResult<RevisionOutcome> store_vault(std::string_view account_id, std::uint64_t expected_revision,
                                          const VaultWrite& write);
    DbResult<void> insert_step_up_proof(std::string_view proof_hash, std::string_view account_id,
                                        std::int64_t expires_at);
    // Under the same revision rule, and only with a live step-up proof of the
    // account, which the change uses up with the account's other proofs and tokens.
    DbResult<PasswordChangeOutcome> change_password(std::string_view account_id,
                                                    std::uint64_t expected_revision,
                                                    const PasswordChange& change, std::int64_t now);

    // ---- Devices, pairing, sharing and attachments (exchange_db.cpp) ----
    // Runs `fn(sqlite3*)` under the store's lock: those route families keep
    // their statements, and transactions spanning several, in their own file.
    // `fn` must not call back into the store.
    template <class F>
    auto with_db(F&& fn) {
        std::lock_guard lock(mu_);
        return fn(db_);
    }
    // The connection's last error, as the store's own methods report it.
    static DbError error_of(sqlite3* db);

    // The schema version after migrations.
    int schema_version();

   private:
    explicit Store(sqlite3* db) : db_(db) {}
    std::expected<void, std::string> migrate();
    DbError last_error() const;
    DbResult<void> exec_done(Statement& st);

    std::mutex mu_;
    sqlite3* db_;
};

}  // namespace kelvo_cloud
