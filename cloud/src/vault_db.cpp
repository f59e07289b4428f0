// Storage of the vault and of the master-password change: one vault per
// account with a revision counter, written only under the revision rule, and
// the one-use step-up proofs that a password change needs.

#include <limits>

#include "db.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_cloud {

namespace {

DbError db_error(sqlite3* db) {
    DbError e;
    e.kind =
        (sqlite3_errcode(db) & 0xff) == SQLITE_CONSTRAINT ? DbError::Kind::Constraint : DbError::Kind::Other;
    e.message = sqlite3_errmsg(db);
    return e;
}

DbResult<void> done(sqlite3* db, Statement& st) {
    if (st.step() != SQLITE_DONE) return std::unexpected(db_error(db));
    return {};
}

// One write transaction; rolled back unless committed.
class Transaction {
   public:
    explicit Transaction(sqlite3* db) : db_(db) {
        begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~Transaction() {
        if (begun_ && !committed_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return begun_; }
    DbResult<void> commit() {
        if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(db_error(db_));
        committed_ = true;
        return {};
    }

   private:
    sqlite3* db_;
    bool begun_ = false;
    bool committed_ = false;
};

DbResult<std::uint64_t> current_revision(sqlite3* db, std::string_view account_id) {
    Statement st(db, "SELECT revision FROM vaults WHERE account_id = ?");
    st.bind(1, account_id);
    const int rc = st.step();
    if (rc == SQLITE_ROW) return static_cast<std::uint64_t>(st.column_int(0));
    if (rc == SQLITE_DONE) return 0;
    return std::unexpected(db_error(db));
}

// Writes the vault at `revision` and the account's wrapped key beside it.
DbResult<void> write_vault(sqlite3* db, std::string_view account_id, std::uint64_t revision,
                           const VaultWrite& write) {
    Statement v(
        db,
        "INSERT INTO vaults (account_id, nonce, ciphertext, revision, share_public_key, updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(account_id) DO UPDATE SET nonce = excluded.nonce, ciphertext = excluded.ciphertext, "
        "revision = excluded.revision, "
        "share_public_key = COALESCE(excluded.share_public_key, vaults.share_public_key), "
        "updated_at = excluded.updated_at");
    v.bind(1, account_id)
        .bind(2, write.nonce)
        .bind(3, write.ciphertext)
        .bind(4, static_cast<std::int64_t>(revision));
    if (write.share_public_key) {
        v.bind(5, *write.share_public_key);
    } else {
        v.bind_null(5);
    }
    v.bind(6, kelvo_core::time::now().secs);
    if (auto r = done(db, v); !r) return r;

    Statement a(db, "UPDATE accounts SET wrapped_account_key = ?, wrap_nonce = ? WHERE id = ?");
    a.bind(1, write.wrapped_account_key).bind(2, write.wrap_nonce).bind(3, account_id);
    return done(db, a);
}

// The revision after `current`, or none when the counter is exhausted.
std::optional<std::uint64_t> next_revision(std::uint64_t current) {
    if (current >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return current + 1;
}

DbError exhausted() {
    return DbError{DbError::Kind::Other, "vault revision counter exhausted"};
}

}  // namespace

DbResult<std::optional<VaultRow>> Store::find_vault(std::string_view account_id) {
    std::lock_guard lock(mu_);
    Statement st(db_,
                 "SELECT nonce, ciphertext, revision, share_public_key FROM vaults WHERE account_id = ?");
    st.bind(1, account_id);
    const int rc = st.step();
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(db_));
    VaultRow row;
    row.nonce = st.column_text(0);
    row.ciphertext = st.column_text(1);
    row.revision = static_cast<std::uint64_t>(st.column_int(2));
    if (!st.column_is_null(3)) row.share_public_key = st.column_text(3);
    return row;
}

DbResult<RevisionOutcome> Store::store_vault(std::string_view account_id, std::uint64_t expected_revision,
                                             const VaultWrite& write) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    if (!tx.begun()) return std::unexpected(db_error(db_));
    auto current = current_revision(db_, account_id);
    if (!current) return std::unexpected(current.error());
    if (*current != expected_revision) return RevisionOutcome{false, *current};
    auto next = next_revision(*current);
    if (!next) return std::unexpected(exhausted());
    if (auto r = write_vault(db_, account_id, *next, write); !r) return std::unexpected(r.error());
    if (auto r = tx.commit(); !r) return std::unexpected(r.error());
    return RevisionOutcome{true, *next};
}

DbResult<void> Store::insert_step_up_proof(std::string_view proof_hash, std::string_view account_id,
                                           std::int64_t expires_at) {
    std::lock_guard lock(mu_);
    Statement st(db_, "INSERT INTO step_up_proofs (proof_hash, account_id, expires_at) VALUES (?, ?, ?)");
    st.bind(1, proof_hash).bind(2, account_id).bind(3, expires_at);
    return done(db_, st);
}

DbResult<PasswordChangeOutcome> Store::change_password(std::string_view account_id,
                                                       std::uint64_t expected_revision,
                                                       const PasswordChange& change, std::int64_t now) {
    std::lock_guard lock(mu_);
    Transaction tx(db_);
    if (!tx.begun()) return std::unexpected(db_error(db_));

    {
        Statement proof(
            db_, "SELECT 1 FROM step_up_proofs WHERE proof_hash = ? AND account_id = ? AND expires_at > ?");
        proof.bind(1, change.step_up_proof_hash).bind(2, account_id).bind(3, now);
        const int rc = proof.step();
        if (rc == SQLITE_DONE) return PasswordChangeOutcome{false, {}};
        if (rc != SQLITE_ROW) return std::unexpected(db_error(db_));
    }

    auto current = current_revision(db_, account_id);
    if (!current) return std::unexpected(current.error());
    // A refused change keeps the proof: the client may download, merge and try again.
    if (*current != expected_revision) return PasswordChangeOutcome{true, {false, *current}};
    auto next = next_revision(*current);
    if (!next) return std::unexpected(exhausted());

    if (auto r = write_vault(db_, account_id, *next, change.vault); !r) return std::unexpected(r.error());
    Statement srp(db_, "UPDATE accounts SET srp_salt = ?, srp_verifier = ?, srp_version = ? WHERE id = ?");
    srp.bind(1, change.srp_salt)
        .bind(2, change.srp_verifier)
        .bind(3, static_cast<std::int64_t>(change.srp_version))
        .bind(4, account_id);
    if (auto r = done(db_, srp); !r) return std::unexpected(r.error());
    // What the old password granted ends with it.
    Statement proofs(db_, "DELETE FROM step_up_proofs WHERE account_id = ? OR expires_at <= ?");
    proofs.bind(1, account_id).bind(2, now);
    if (auto r = done(db_, proofs); !r) return std::unexpected(r.error());
    Statement access(db_, "DELETE FROM access_tokens WHERE account_id = ? AND token_hash <> ?");
    access.bind(1, account_id).bind(2, change.kept_access_token_hash);
    if (auto r = done(db_, access); !r) return std::unexpected(r.error());
    Statement refresh(db_, "DELETE FROM refresh_tokens WHERE account_id = ?");
    refresh.bind(1, account_id);
    if (auto r = done(db_, refresh); !r) return std::unexpected(r.error());

    if (auto r = tx.commit(); !r) return std::unexpected(r.error());
    return PasswordChangeOutcome{true, {true, *next}};
}

}  // namespace kelvo_cloud
