// Shared helpers of the routes: JSON answers, bearer checking, token minting.

#include <algorithm>
#include <array>

#include "context.hpp"
#include "kelvo_core/crypto.hpp"
#include "kelvo_core/time.hpp"

namespace kelvo_cloud {

namespace crypto = kelvo_core::crypto;
using kelvo_core::secret::SecretString;

std::int64_t now_secs() {
    return kelvo_core::time::now().secs;
}

void send_json_text(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

void send_json(httplib::Response& res, int status, const nlohmann::json& body) {
    send_json_text(res, status, kelvo_core::json::dump(body));
}

void send_error(httplib::Response& res, int status, std::string_view message) {
    send_json(res, status, nlohmann::json{{"error", std::string(message)}});
}

// A missing, malformed, unknown or expired token gets the same 401, so the answer does not tell
// them apart.
std::optional<TokenOwner> require_bearer(State& state, const httplib::Request& req, httplib::Response& res) {
    auto refuse = [&res] {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        send_error(res, 401, "invalid token");
        return std::nullopt;
    };
    const std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kScheme = "bearer ";
    // The scheme with its space is 7 characters, so a header of 7 or fewer carries no token. An
    // absent header reads as empty text and ends here too.
    if (header.size() <= kScheme.size()) return refuse();
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        const char c = header[i];
        // The scheme matches in any letter case; only ASCII capitals are folded. The token itself
        // is compared as sent.
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != kScheme[i]) return refuse();
    }
    const std::string_view token = std::string_view(header).substr(kScheme.size());
    auto owner = state.store->find_access_token(token_hash(token), now_secs());
    // The outer result is the storage failing, the inner one the token not being found: 500 for
    // the first, 401 for the second.
    if (!owner) {
        send_error(res, 500, "storage failure");
        return std::nullopt;
    }
    if (!*owner) return refuse();
    return *owner;
}

// Gives 64 lowercase hex characters. Issuing and checking must both use this function, as the
// stored rows are found by this exact text.
std::string token_hash(std::string_view token) {
    const auto digest = crypto::sha256({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()});
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // High half first: the byte 0xaf becomes "af".
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

namespace {

std::string b64url_json(const nlohmann::json& value) {
    const std::string text = kelvo_core::json::dump(value);
    return crypto::base64url_nopad_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

SecretString random_token_part() {
    std::array<std::uint8_t, 32> bytes{};
    crypto::random_bytes(bytes);
    SecretString out(crypto::base64url_nopad_encode(bytes));
    // The raw bytes would otherwise stay readable on the stack after the return.
    kelvo_core::secret::wipe(bytes.data(), bytes.size());
    return out;
}

}  // namespace

std::expected<IssuedTokens, std::string> issue_tokens(State& state, const AccountRow& account,
                                                      const std::string& device_id) {
    // One clock reading serves the pruning test, the issue time and both expiries, so they agree
    // with each other.
    const std::int64_t now = now_secs();
    // Drop dead tokens now and then so the tables do not only grow.
    if (now - state.last_prune.load() >= 60) {
        // With the last pruning at 1000, a call at 1059 skips it and one at 1060 runs it. The
        // counter starts at 0, so the first issue after a start prunes. A failed deletion does not
        // stop the tokens from being issued.
        state.last_prune.store(now);
        (void)state.store->delete_expired_tokens(now);
    }
    const std::int64_t access_expires = now + state.config.access_token_ttl.count();
    const std::int64_t refresh_expires = now + state.config.refresh_token_ttl.count();

    // The access token reads like a JWT so that clients can see whose it is and
    // until when; its third part is random, and only its hash is stored.
    IssuedTokens tokens;
    tokens.access.append(b64url_json({{"alg", "none"}, {"typ", "JWT"}}));
    tokens.access.append(".");
    tokens.access.append(b64url_json({{"sub", account.id},
                                      {"email", account.email},
                                      {"device_id", device_id},
                                      {"iat", now},
                                      {"exp", access_expires}}));
    tokens.access.append(".");
    // require_bearer never parses the claims: it hashes the whole text, all three parts and both
    // dots, and takes the owner from the stored row.
    tokens.access.append(random_token_part().view());
    tokens.refresh = random_token_part();

    const TokenOwner owner{account.id, device_id};
    // Tokens reach the caller only after both rows are stored; either failure returns an error
    // instead.
    if (auto r = state.store->insert_access_token(token_hash(tokens.access.view()), owner, access_expires);
        !r) {
        return std::unexpected(r.error().message);
    }
    if (auto r = state.store->insert_refresh_token(token_hash(tokens.refresh.view()), owner, refresh_expires);
        !r) {
        return std::unexpected(r.error().message);
    }
    return tokens;
}

// ---- Login sessions ----------------------------------------------------------------------------

void LoginSessions::insert(const std::string& id, PendingLogin login, std::int64_t now,
                           std::size_t max_pending, std::size_t max_per_account) {
    // Makes room before adding: first the expired attempts go, then the account's oldest, then the
    // oldest overall. The three maps change together under this lock.
    std::lock_guard lock(mu_);
    // Ids are random; a repeated one replaces the attempt it names.
    if (auto it = pending_.find(id); it != pending_.end()) erase(it);
    // Attempts expire in the order they started: the dead ones are at the front.
    while (!by_age_.empty()) {
        auto oldest = pending_.find(by_age_.begin()->second);
        // Stops at the first live attempt, which is only right while callers use the same lifetime
        // for each attempt in a table.
        if (oldest->second.login.expires_at > now) break;
        erase(oldest);
    }
    // Zero means no limit per account. With a limit of 3 and 3 held, one is dropped and the new
    // one makes 3 again.
    if (max_per_account > 0) {
        auto mine = by_account_.find(login.account_id);
        while (mine != by_account_.end() && mine->second.size() >= max_per_account) {
            // Must be read before the erase: removing the last attempt also removes the map entry
            // that mine points to, and the loop condition would then use a dead iterator.
            const bool last = mine->second.size() == 1;
            erase(pending_.find(mine->second.begin()->second));
            if (last) break;  // the account's index went with its last attempt
        }
    }
    // A max_pending of 0 counts as 1, so the new attempt is always admitted.
    while (!by_age_.empty() && pending_.size() >= std::max<std::size_t>(max_pending, 1)) {
        erase(pending_.find(by_age_.begin()->second));
    }
    // Sequence numbers only grow, so the first key of either index is the oldest attempt, even
    // among those started in the same second.
    const std::uint64_t seq = next_seq_++;
    by_age_.emplace(seq, id);
    by_account_[login.account_id].emplace(seq, id);
    // Comes last because it moves login away, and the line above still needs its account_id.
    pending_.emplace(id, Entry{std::move(login), seq});
}

std::optional<PendingLogin> LoginSessions::take(const std::string& id, std::int64_t now) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    // Removed before the expiry test, so a late attempt is used up as well. Unknown and expired
    // ids both give an empty result.
    PendingLogin login = erase(it);
    if (login.expires_at <= now) return std::nullopt;
    return login;
}

void LoginSessions::drop_account(const std::string& account_id) {
    std::lock_guard lock(mu_);
    auto mine = by_account_.find(account_id);
    if (mine == by_account_.end()) return;
    // Copied: erasing the account's last attempt removes its index.
    const auto ids = mine->second;
    for (const auto& [seq, id] : ids) erase(pending_.find(id));
}

std::size_t LoginSessions::size() {
    std::lock_guard lock(mu_);
    return pending_.size();
}

// The caller must hold mu_ and pass a valid iterator, which is dead afterwards.
PendingLogin LoginSessions::erase(Iter it) {
    // extract takes the node out of the map but keeps the entry alive, so its seq and account_id
    // can still be used to clean the two indexes.
    auto node = pending_.extract(it);
    Entry& entry = node.mapped();
    by_age_.erase(entry.seq);
    if (auto mine = by_account_.find(entry.login.account_id); mine != by_account_.end()) {
        mine->second.erase(entry.seq);
        // Empty per-account maps are dropped, or each account that ever tried to sign in would
        // leave one behind.
        if (mine->second.empty()) by_account_.erase(mine);
    }
    return std::move(entry.login);
}

}  // namespace kelvo_cloud
