#pragma once
// The stale-session token that travels to the front end with data it may act
// on later, and comes back with the action. It matches only the exact session
// (same sign-in, same unlock) it was captured from.

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_desktop/session/state.hpp"

namespace kelvo_desktop::session_context {

inline constexpr std::string_view kErrNotAuthenticated = "Cloud session is not authenticated";
inline constexpr std::string_view kErrSessionChanged = "Session changed; reload before continuing";

struct SessionContext {
    std::string auth_generation;       // decimal, no sign, no leading zeros
    std::string plaintext_generation;  // decimal, no sign, no leading zeros
    std::string email;
    std::string server_url;

    // Needs a cloud session (not an unlocked vault).
    static std::expected<SessionContext, std::string> capture(const vault_session::state::SessionState& s);
    // Byte-exact against the session: no trimming, no case folding, no numeric reading.
    std::expected<void, std::string> check(const vault_session::state::SessionState& s) const;

    bool operator==(const SessionContext&) const = default;
};
const kelvo_core::json::RecordSpec& json_spec(const SessionContext*);

// The object form {"auth_generation", "plaintext_generation", "email", "server_url"}, all strings.
nlohmann::json to_json(const SessionContext& context);
std::string to_json_text(const SessionContext& context);

// Object (other keys ignored) or array of the four strings; the reader's error text otherwise.
std::expected<SessionContext, std::string> from_json(const nlohmann::json& value);

}  // namespace kelvo_desktop::session_context
