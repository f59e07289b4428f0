// Helpers shared by the device, sharing and attachment routes.

#include <vector>

#include "exchange.hpp"
#include "kelvo_core/crypto.hpp"

namespace kelvo_cloud {

DbError Store::error_of(sqlite3* db) {
    DbError e;
    // Extended codes carry the primary code in their low byte: SQLITE_CONSTRAINT_UNIQUE, 2067,
    // becomes 19, SQLITE_CONSTRAINT. Call this before the connection is used again, or the error
    // is overwritten.
    const int code = sqlite3_errcode(db) & 0xff;
    e.kind = code == SQLITE_CONSTRAINT ? DbError::Kind::Constraint : DbError::Kind::Other;
    e.message = sqlite3_errmsg(db);
    return e;
}

DbResult<void> exec_statement(sqlite3* db, Statement& st) {
    // A returned row counts as failure too, so queries do not belong here.
    if (st.step() != SQLITE_DONE) return std::unexpected(Store::error_of(db));
    return {};
}

std::string random_url_token(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    kelvo_core::crypto::random_bytes(raw);
    std::string out = kelvo_core::crypto::base64url_nopad_encode(raw);
    kelvo_core::secret::wipe(raw.data(), raw.size());
    return out;
}

kelvo_core::secret::SecretString random_secret_token(std::size_t bytes) {
    kelvo_core::secret::SecretBytes raw(bytes);
    kelvo_core::crypto::random_bytes(raw.span());
    std::string text = kelvo_core::crypto::base64url_nopad_encode(raw.span());
    kelvo_core::secret::SecretString out(text);
    // `text` is an ordinary string, so it is wiped by hand once `out` has been built from it.
    kelvo_core::secret::wipe(text.data(), text.size());
    return out;
}

}  // namespace kelvo_cloud
