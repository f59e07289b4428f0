/*
 * Stores accounts and tokens in SQLite through one connection, shared by all callers and guarded
 * by mu_. Store::open creates the file, sets up the connection and runs the migrations before
 * anyone gets the Store. Each query method then locks, prepares a Statement, binds, steps and
 * turns the result code into a value, an empty optional or a DbError. Statement holds back prepare
 * and bind failures until step, so the methods check for errors in one place. The private helpers
 * exec_done and last_error take no lock and rely on their caller's.
 */
#include "db.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace kelvo_cloud {

namespace {

// Every schema change is one entry, applied in order once; the database's
// user_version counts the entries applied. Never edit an entry that shipped:
// append a new one.
constexpr std::array<std::string_view, 3> kMigrations = {
    R"sql(
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    email TEXT NOT NULL,
    email_key TEXT NOT NULL UNIQUE,
    muk_salt TEXT NOT NULL,
    kdf_m_cost INTEGER NOT NULL,
    kdf_t_cost INTEGER NOT NULL,
    kdf_p_cost INTEGER NOT NULL,
    wrapped_account_key TEXT NOT NULL,
    wrap_nonce TEXT NOT NULL,
    srp_salt TEXT NOT NULL,
    srp_verifier TEXT NOT NULL,
    srp_version INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE access_tokens (
    token_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX access_tokens_account ON access_tokens(account_id);
CREATE TABLE refresh_tokens (
    token_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX refresh_tokens_account ON refresh_tokens(account_id);
)sql",
    // ---- Vault and master-password change ----
    R"sql(
CREATE TABLE vaults (
    account_id TEXT PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
    nonce TEXT NOT NULL,
    ciphertext TEXT NOT NULL,
    revision INTEGER NOT NULL,
    share_public_key TEXT,
    updated_at INTEGER NOT NULL
);
CREATE TABLE step_up_proofs (
    proof_hash TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    expires_at INTEGER NOT NULL
);
CREATE INDEX step_up_proofs_account ON step_up_proofs(account_id);
)sql",
    // ---- Devices, pairing, sharing and attachments ----
    R"sql(
CREATE TABLE devices (
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_id TEXT NOT NULL,
    name TEXT NOT NULL,
    trusted_at TEXT NOT NULL,
    revoked_at TEXT,
    PRIMARY KEY (account_id, device_id)
);
CREATE TABLE pairings (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    device_name TEXT NOT NULL,
    secret_hash TEXT NOT NULL,
    status TEXT NOT NULL,
    new_device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX pairings_account ON pairings(account_id);
CREATE TABLE share_keys (
    user_id INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id TEXT NOT NULL UNIQUE REFERENCES accounts(id) ON DELETE CASCADE,
    public_key TEXT NOT NULL,
    updated_at INTEGER NOT NULL
);
CREATE TABLE shares (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    recipient_account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    sender_account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    sender_email TEXT NOT NULL,
    encrypted_payload TEXT NOT NULL,
    wrapped_key TEXT NOT NULL,
    wrapped_key_nonce TEXT NOT NULL,
    ephemeral_pub TEXT NOT NULL,
    can_view INTEGER NOT NULL,
    can_edit INTEGER NOT NULL,
    can_reshare INTEGER NOT NULL,
    show_password INTEGER NOT NULL,
    item_type TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    claimed_at INTEGER
);
CREATE INDEX shares_inbox ON shares(recipient_account_id, seq);
CREATE TABLE share_links (
    seq INTEGER PRIMARY KEY AUTOINCREMENT,
    id TEXT NOT NULL UNIQUE,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    encrypted_payload TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    expires_at INTEGER NOT NULL,
    max_claims INTEGER NOT NULL,
    claim_count INTEGER NOT NULL DEFAULT 0,
    revoked INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX share_links_account ON share_links(account_id, seq);
CREATE TABLE attachments (
    id TEXT PRIMARY KEY,
    account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
    storage_key TEXT NOT NULL UNIQUE,
    size_bytes INTEGER NOT NULL,
    state TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    reserved_until INTEGER NOT NULL
);
CREATE INDEX attachments_account ON attachments(account_id);
CREATE TABLE blob_tokens (
    token_hash TEXT PRIMARY KEY,
    storage_key TEXT NOT NULL REFERENCES attachments(storage_key) ON DELETE CASCADE,
    purpose TEXT NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX blob_tokens_key ON blob_tokens(storage_key);
)sql",
};

// The order here is a contract: read_account reads by position and insert_account binds by
// position. A new column has to be added in all three places, along with one more placeholder in
// the insert.
constexpr std::string_view kAccountColumns =
    "id, email, email_key, muk_salt, kdf_m_cost, kdf_t_cost, kdf_p_cost, wrapped_account_key, wrap_nonce, "
    "srp_salt, srp_verifier, srp_version, created_at";

// Needs a statement whose last step returned a row and whose select list is kAccountColumns.
// Result columns count from 0, while bind parameters count from 1, so srp_version is column 11
// here but parameter 12 in insert_account.
AccountRow read_account(const Statement& st) {
    AccountRow row;
    row.id = st.column_text(0);
    row.email = st.column_text(1);
    row.email_key = st.column_text(2);
    row.muk_salt = st.column_text(3);
    row.kdf_m_cost = static_cast<std::uint32_t>(st.column_int(4));
    row.kdf_t_cost = static_cast<std::uint32_t>(st.column_int(5));
    row.kdf_p_cost = static_cast<std::uint32_t>(st.column_int(6));
    row.wrapped_account_key = st.column_text(7);
    row.wrap_nonce = st.column_text(8);
    row.srp_salt = st.column_text(9);
    row.srp_verifier = st.column_text(10);
    row.srp_version = static_cast<std::uint32_t>(st.column_int(11));
    row.created_at = st.column_int(12);
    return row;
}

}  // namespace

// ---- Statement ----------------------------------------------------------------------------

Statement::Statement(sqlite3* db, std::string_view sql) {
    // The length is passed along, so the text needs no terminating zero, and it may be a
    // temporary: SQLite keeps what it needs of it.
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        // A null statement marks the failure: the binds then do nothing and step returns
        // SQLITE_ERROR.
        stmt_ = nullptr;
    }
}

Statement::~Statement() {
    // Finalizing a null statement does nothing, so a failed prepare needs no special case.
    sqlite3_finalize(stmt_);
}

// Returns the statement for chaining. The first bind error sticks and later binds are skipped, so
// step reports that error and does not run a half-bound statement.
Statement& Statement::bind(int index, std::string_view text) {
    if (stmt_ != nullptr && bind_error_ == SQLITE_OK) {
        // SQLITE_TRANSIENT makes SQLite copy the text at once, so the view only has to live until
        // this call returns.
        bind_error_ =
            sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (stmt_ != nullptr && bind_error_ == SQLITE_OK) bind_error_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (stmt_ != nullptr && bind_error_ == SQLITE_OK) bind_error_ = sqlite3_bind_null(stmt_, index);
    return *this;
}

// SQLITE_ROW means a row can be read, SQLITE_DONE that the statement has finished; callers treat
// other codes as failures.
int Statement::step() {
    if (stmt_ == nullptr) return SQLITE_ERROR;
    if (bind_error_ != SQLITE_OK) return bind_error_;
    return sqlite3_step(stmt_);
}

std::string Statement::column_text(int index) const {
    // The text is fetched before its byte count, since fetching may convert the value and change
    // its length. The pointer lasts only until the next step or the finalize, hence the copy.
    const auto* text = sqlite3_column_text(stmt_, index);
    // NULL and an empty string both come back empty; column_is_null tells them apart.
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::column_int(int index) const {
    // SQLite reads NULL as 0 here, so a nullable column needs column_is_null first.
    return sqlite3_column_int64(stmt_, index);
}

bool Statement::column_is_null(int index) const {
    return sqlite3_column_type(stmt_, index) == SQLITE_NULL;
}

// ---- Store ----------------------------------------------------------------------------------

std::expected<std::unique_ptr<Store>, std::string> Store::open(const std::string& path) {
    // SQLite would take an empty path as a private temporary database, and the data would vanish
    // on close.
    if (path.empty()) return std::unexpected(std::string("database path is empty"));
    if (path != ":memory:") {
        // Verifiers and token hashes live here: the file is the owner's alone.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // The file is made here so that it has mode 0600 before SQLite writes to it. EEXIST is the
        // normal case on later starts: SQLite then opens the file that is there.
        if (fd >= 0) {
            ::close(fd);
        } else if (errno != EEXIST) {
            return std::unexpected("cannot create database " + path + ": " + std::strerror(errno));
        }
    }
    sqlite3* db = nullptr;
    // NOMUTEX turns off SQLite's own lock on the connection, so two threads must never use it at
    // once; the methods here take mu_ for that reason.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and must be closed.
        // The text is copied first because closing frees it. Only when memory runs out is the
        // handle null.
        std::string message = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return std::unexpected("cannot open database " + path + ": " + message);
    }
    // From here the Store owns the connection, so a failed migration below closes it through the
    // destructor.
    std::unique_ptr<Store> store(new Store(db));
    // Another connection holding the file's lock is waited for up to 5000 ms before a call fails
    // as busy.
    sqlite3_busy_timeout(db, 5000);
    // SQLite enforces foreign keys only when each connection asks for it. Without this, the ON
    // DELETE CASCADE clauses in the schema would do nothing.
    sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    // With a write-ahead log, readers and a writer on separate connections do not block each
    // other. A memory database has no file to keep such a log beside.
    if (path != ":memory:") sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    if (auto r = store->migrate(); !r) return std::unexpected(r.error());
    return store;
}

Store::~Store() {
    // Statements are locals of the methods and so already finalized; SQLite refuses to close a
    // connection that still has open ones.
    sqlite3_close(db_);
}

// Brings the schema from the stored version up to the newest. A new database reports version 0 and
// runs every entry; one at version 1 starts at index 1 and runs the second and third.
std::expected<void, std::string> Store::migrate() {
    std::lock_guard lock(mu_);
    int version = 0;
    {
        // The block finalizes this statement before the migrations start, so no read stays open
        // across their transactions.
        Statement st(db_, "PRAGMA user_version");
        if (st.step() == SQLITE_ROW) version = static_cast<int>(st.column_int(0));
    }
    // With three entries, version 4 can only come from a newer service; running against tables of
    // unknown shape is refused.
    if (version > static_cast<int>(kMigrations.size())) {
        return std::unexpected("database schema version " + std::to_string(version) +
                               " is newer than this service knows");
    }
    for (std::size_t i = static_cast<std::size_t>(version); i < kMigrations.size(); ++i) {
        // user_version cannot be bound as a parameter; it is our own loop counter.
        const std::string sql = "BEGIN IMMEDIATE;" + std::string(kMigrations[i]) +
                                "PRAGMA user_version = " + std::to_string(i + 1) + ";COMMIT;";
        char* err = nullptr;
        // The version number changes in the same transaction as the tables, so a stop midway
        // leaves both old or both new. Entries committed earlier in the loop stay, and the next
        // start resumes at the one that failed.
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string message = err != nullptr ? err : "unknown error";
            sqlite3_free(err);
            // sqlite3_exec stops at the first failing statement and never reaches COMMIT, which
            // can leave the transaction open. The message was copied above, before this call could
            // replace it.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return std::unexpected("database migration " + std::to_string(i + 1) + " failed: " + message);
        }
    }
    return {};
}

int Store::schema_version() {
    std::lock_guard lock(mu_);
    Statement st(db_, "PRAGMA user_version");
    // -1 means the version could not be read; 0 is a real answer, a database with no migration
    // applied.
    return st.step() == SQLITE_ROW ? static_cast<int>(st.column_int(0)) : -1;
}

// Describes the most recent failure on the connection, so it must be called under the same lock
// and before another SQLite call.
DbError Store::last_error() const {
    DbError e;
    // The low byte is the primary code. A unique violation may be reported as 2067, and 2067 &
    // 0xff is 19, SQLITE_CONSTRAINT, so callers can tell a duplicate from other failures.
    const int code = sqlite3_errcode(db_) & 0xff;
    e.kind = code == SQLITE_CONSTRAINT ? DbError::Kind::Constraint : DbError::Kind::Other;
    e.message = sqlite3_errmsg(db_);
    return e;
}

// For statements that return no rows: a row counts as a failure here too. The caller must hold
// mu_.
DbResult<void> Store::exec_done(Statement& st) {
    if (st.step() != SQLITE_DONE) return std::unexpected(last_error());
    return {};
}

DbResult<void> Store::insert_account(const AccountRow& row) {
    std::lock_guard lock(mu_);
    // A taken id or email_key breaks a key of the table and comes back as a Constraint error, so
    // the database settles a race between two registrations of one address.
    Statement st(db_, "INSERT INTO accounts (" + std::string(kAccountColumns) +
                          ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    st.bind(1, row.id)
        .bind(2, row.email)
        .bind(3, row.email_key)
        .bind(4, row.muk_salt)
        .bind(5, static_cast<std::int64_t>(row.kdf_m_cost))
        .bind(6, static_cast<std::int64_t>(row.kdf_t_cost))
        .bind(7, static_cast<std::int64_t>(row.kdf_p_cost))
        .bind(8, row.wrapped_account_key)
        .bind(9, row.wrap_nonce)
        .bind(10, row.srp_salt)
        .bind(11, row.srp_verifier)
        .bind(12, static_cast<std::int64_t>(row.srp_version))
        .bind(13, row.created_at);
    return exec_done(st);
}

DbResult<std::optional<AccountRow>> Store::find_account_by_email_key(std::string_view email_key) {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE email_key = ?");
    st.bind(1, email_key);
    // Three outcomes: a row is the account, SQLITE_DONE means there is none, and anything else is
    // an error. An absent account is therefore not a failure.
    const int rc = st.step();
    if (rc == SQLITE_ROW) return read_account(st);
    if (rc == SQLITE_DONE) return std::nullopt;
    return std::unexpected(last_error());
}

DbResult<std::optional<AccountRow>> Store::find_account_by_id(std::string_view id) {
    std::lock_guard lock(mu_);
    Statement st(db_, "SELECT " + std::string(kAccountColumns) + " FROM accounts WHERE id = ?");
    st.bind(1, id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return read_account(st);
    if (rc == SQLITE_DONE) return std::nullopt;
    return std::unexpected(last_error());
}

// Replaces salt, verifier and version only while the account is still at from_version. If two
// sign-ins both try to go from 1 to 2, the first gets true; the second matches no row and gets
// false, leaving the first one's verifier in place.
DbResult<bool> Store::upgrade_srp(std::string_view account_id, std::uint32_t from_version,
                                  std::string_view salt, std::string_view verifier, std::uint32_t version) {
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "UPDATE accounts SET srp_salt = ?, srp_verifier = ?, srp_version = ? "
                 "WHERE id = ? AND srp_version = ?");
    st.bind(1, salt)
        .bind(2, verifier)
        .bind(3, static_cast<std::int64_t>(version))
        .bind(4, account_id)
        .bind(5, static_cast<std::int64_t>(from_version));
    if (auto r = exec_done(st); !r) return std::unexpected(r.error());
    // The count belongs to the connection's last change, so it has to be read under the same lock
    // as the update. The id is the primary key, so it is 0 or 1.
    return sqlite3_changes(db_) == 1;
}

DbResult<void> Store::insert_access_token(std::string_view token_hash, const TokenOwner& owner,
                                          std::int64_t expires_at) {
    std::lock_guard lock(mu_);
    Statement st(
        db_, "INSERT INTO access_tokens (token_hash, account_id, device_id, expires_at) VALUES (?, ?, ?, ?)");
    // The account must exist, or the foreign key rejects the row.
    st.bind(1, token_hash).bind(2, owner.account_id).bind(3, owner.device_id).bind(4, expires_at);
    return exec_done(st);
}

DbResult<std::optional<TokenOwner>> Store::find_access_token(std::string_view token_hash, std::int64_t now) {
    std::lock_guard lock(mu_);
    // A token is dead at its expiry second: one with expires_at 100 is found at 99 but not at 100.
    // Expired rows are thus ignored even before pruning removes them.
    Statement st(db_,
                 "SELECT account_id, device_id FROM access_tokens WHERE token_hash = ? AND expires_at > ?");
    st.bind(1, token_hash).bind(2, now);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return TokenOwner{st.column_text(0), st.column_text(1)};
    if (rc == SQLITE_DONE) return std::nullopt;
    return std::unexpected(last_error());
}

DbResult<void> Store::insert_refresh_token(std::string_view token_hash, const TokenOwner& owner,
                                           std::int64_t expires_at) {
    std::lock_guard lock(mu_);
    Statement st(
        db_,
        "INSERT INTO refresh_tokens (token_hash, account_id, device_id, expires_at) VALUES (?, ?, ?, ?)");
    st.bind(1, token_hash).bind(2, owner.account_id).bind(3, owner.device_id).bind(4, expires_at);
    return exec_done(st);
}

// A refresh token works once. Finding and deleting are a single statement, so of two requests with
// the same token only one gets the owner.
DbResult<std::optional<TokenOwner>> Store::take_refresh_token(std::string_view token_hash, std::int64_t now) {
    std::lock_guard lock(mu_);
    Statement st(
        db_, "DELETE FROM refresh_tokens WHERE token_hash = ? RETURNING account_id, device_id, expires_at");
    st.bind(1, token_hash);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(last_error());
    // Copied before the next step, which invalidates the column values.
    TokenOwner owner{st.column_text(0), st.column_text(1)};
    const std::int64_t expires_at = st.column_int(2);
    // Runs the statement to its end, so an error while finishing the delete is reported instead of
    // an owner being handed out.
    if (st.step() != SQLITE_DONE) return std::unexpected(last_error());
    // Checked after the delete, so an expired token is removed as well and then looks the same as
    // an unknown one.
    if (expires_at <= now) return std::nullopt;
    return owner;
}

// Refresh tokens stay, so their holders can still be found by take_refresh_token.
DbResult<void> Store::delete_all_access_tokens() {
    std::lock_guard lock(mu_);
    Statement st(db_, "DELETE FROM access_tokens");
    return exec_done(st);
}

DbResult<void> Store::delete_expired_tokens(std::int64_t now) {
    std::lock_guard lock(mu_);
    // Uses <= where find_access_token uses >, so only tokens that a lookup at the same moment
    // would already reject are removed.
    Statement a(db_, "DELETE FROM access_tokens WHERE expires_at <= ?");
    a.bind(1, now);
    // Each delete commits by itself. If this one fails, the refresh tokens are left for a later
    // call.
    if (auto r = exec_done(a); !r) return r;
    Statement r(db_, "DELETE FROM refresh_tokens WHERE expires_at <= ?");
    r.bind(1, now);
    return exec_done(r);
}

}  // namespace kelvo_cloud
