/*
 * Hands the bridge token to a client through an approval step. Starting a pairing stores a session
 * under a random id and returns that id with a poll secret; approval attaches the token to the
 * session; a status poll with the id and the secret takes the token out and deletes the session.
 * The three steps share one pairing table, work on it under its lock and first drop the entries
 * past their lifetime.
 */
#include "kelvo_desktop/bridge/pairing.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/session/event_table.hpp"
#include "kelvo_desktop/shell/windows.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace {

// The result is a view into the caller's buffer, so that buffer must outlive it. Input made up
// only of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

// The comparison is strict: a session whose age is exactly kPairingLifetime still counts as live.
bool expired(const PairingSession& pairing, Instant now) {
    return now - pairing.created_at > kPairingLifetime;
}

void drop_expired(std::map<std::string, PairingSession>& table, Instant now) {
    std::erase_if(table, [&](const auto& item) { return expired(item.second, now); });
}

// A status other than Approved or Pending is reported as "expired". The token goes through the
// JSON library for quoting and escaping, and becomes a bare null when there is none.
void send_poll(httplib::Response& response, const PairingPollResult& result) {
    std::string body = R"({"status":")";
    body += result.status == PairingPoll::Approved  ? "approved"
            : result.status == PairingPoll::Pending ? "pending"
                                                    : "expired";
    body += R"(","token":)";
    body += result.token ? nlohmann::json(*result.token).dump() : "null";
    body += "}";
    send_json(response, 200, body);
}

}  // namespace

// Sixteen random bytes become 32 lower-case hex digits, high half first: 0x3a gives '3', then 'a'.
// The id can thus stand in a URL path without escaping.
std::string new_pairing_id() {
    std::array<std::uint8_t, 16> bytes{};
    kelvo_core::crypto::random_bytes(bytes);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (const std::uint8_t b : bytes) {
        id.push_back(kHex[b >> 4]);
        id.push_back(kHex[b & 0x0f]);
    }
    return id;
}

// A missing or blank origin header falls back to kLocalProgram, so the result is an empty string
// only if that constant is.
std::string pairing_origin(const HeaderList& headers) {
    if (const auto origin = headers.readable("origin")) {
        const std::string_view trimmed = trim(*origin);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::string(kLocalProgram);
}

// The query value wins over the header. A blank query value counts as missing, so the header still
// gets its turn.
std::optional<std::string> extract_pairing_poll_secret(std::optional<std::string_view> query_secret,
                                                       const HeaderList& headers) {
    if (query_secret) {
        const std::string_view trimmed = trim(*query_secret);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    if (const auto header = headers.readable("x-pairing-secret")) {
        const std::string_view trimmed = trim(*header);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::expected<void, std::string> approve_bridge_pairing(PairingTable& pairings, std::string_view pairing_id,
                                                        const std::function<std::string()>& token,
                                                        Instant now) {
    auto locked = pairings.lock();
    if (!locked) return std::unexpected(std::string(kPoisonedLock));
    auto& table = **locked;
    drop_expired(table, now);
    const auto it = table.find(std::string(pairing_id));
    if (it == table.end()) return std::unexpected(std::string(kPairingNotFound));
    if (expired(it->second, now)) {
        table.erase(it);
        return std::unexpected(std::string(kPairingExpired));
    }
    // token() runs while the table is locked. The approved flag is set after it, so an exception
    // from token() leaves the session unapproved.
    it->second.token = token();
    it->second.approved = true;
    return {};
}

// A missing secret, an unknown id and a wrong secret give the same default result, so the answer
// does not reveal which ids exist. An approved session yields its token once: a repeated poll no
// longer finds the entry.
PairingPollResult poll_pairing(PairingTable& pairings, std::string_view pairing_id,
                               const std::optional<std::string>& secret, Instant now) {
    if (!secret) return {};
    auto locked = pairings.lock();
    if (!locked) return {};  // a table left half-changed hands out nothing
    auto& table = **locked;
    drop_expired(table, now);
    const auto it = table.find(std::string(pairing_id));
    if (it == table.end() || !tokens_equal(*secret, it->second.poll_secret)) return {};
    if (expired(it->second, now)) {
        table.erase(it);
        return {};
    }
    if (!it->second.approved) return {PairingPoll::Pending, std::nullopt};
    // The token is moved out before the erase below, which destroys the session and invalidates
    // the iterator.
    PairingPollResult result{PairingPoll::Approved, std::move(it->second.token)};
    it->second.consumed = true;
    table.erase(it);
    return result;
}

void pairing_start_handler(const RouteContext& context, httplib::Response& response) {
    const std::string id = new_pairing_id();
    PairingSession pairing = new_pairing_session();
    // Copied here because the session is moved into the table below, while the reply still needs
    // the secret.
    const std::string secret = pairing.poll_secret;
    const Instant now = pairing.created_at;
    {
        auto locked = context.state.pairings->lock();
        if (!locked) {
            send_error(response, 500, kPoisonedLock);
            return;
        }
        drop_expired(**locked, now);
        (**locked)[id] = std::move(pairing);
    }
    // The table lock is released by now, so the event and window code do not run under it. The
    // event carries the id and the origin but not the poll secret, which goes out in the HTTP
    // reply.
    if (context.state.app_handle) {
        const AppHandle& app = *context.state.app_handle;
        event_table::emit_pairing_request(app.events.get(), id, pairing_origin(context.headers));
        if (app.windows) windows::focus_for_extension(*app.windows, context.state.session);
    }
    // Both values consist of hex digits, so they need no JSON escaping.
    std::string body = R"({"pairing_id":")" + id + R"(","poll_secret":")" + secret + R"("})";
    send_json(response, 200, body);
}

void pairing_status_handler(const RouteContext& context, httplib::Response& response) {
    // Routes are matched on the undecoded path, so the id is decoded here before the table lookup.
    const auto id = percent_decoded(context.params.at("pairing_id"));
    if (!id) {
        send_plain_text(response, 400, "Invalid URL: the path segment is not valid text");
        return;
    }
    std::optional<std::string_view> query_secret;
    if (context.request.get_param_value_count("secret") > 1) {
        send_plain_text(response, 400, "Failed to deserialize query string: duplicate field `secret`");
        return;
    }
    // This is a view into the request's own parameter, valid for as long as the request lives.
    if (context.request.has_param("secret")) query_secret = context.request.params.find("secret")->second;
    send_poll(response, poll_pairing(*context.state.pairings, *id,
                                     extract_pairing_poll_secret(query_secret, context.headers)));
}

}  // namespace kelvo_desktop::bridge
