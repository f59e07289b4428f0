/*
 * Records which sign-in and plaintext generation a caller saw, so that later work can be refused
 * once the session has moved on. capture takes the copy, the JSON functions carry it out and back,
 * and check compares it with the live session.
 */
#include "kelvo_desktop/session/context.hpp"

namespace kelvo_desktop::session_context {

namespace json = kelvo_core::json;
using vault_session::state::SessionState;

std::expected<SessionContext, std::string> SessionContext::capture(const SessionState& s) {
    if (!s.has_cloud_session()) return std::unexpected(std::string(kErrNotAuthenticated));
    // The counters become decimal text, which keeps every digit where a JSON reader using doubles
    // would turn 9007199254740993 into 9007199254740992.
    return SessionContext{
        .auth_generation = std::to_string(s.auth_generation),
        .plaintext_generation = std::to_string(s.plaintext_generation),
        .email = *s.email,
        .server_url = *s.server_url,
    };
}

std::expected<void, std::string> SessionContext::check(const SessionState& s) const {
    // has_cloud_session comes first because the later terms dereference email and server_url. One
    // differing field is enough: a captured generation "4" fails once the counter is 5.
    const bool current = s.has_cloud_session() && std::to_string(s.auth_generation) == auth_generation &&
                         std::to_string(s.plaintext_generation) == plaintext_generation &&
                         *s.email == email && *s.server_url == server_url;
    if (!current) return std::unexpected(std::string(kErrSessionChanged));
    return {};
}

const json::RecordSpec& json_spec(const SessionContext*) {
    using C = SessionContext;
    static const json::RecordSpec spec = json::record<C>(
        "SessionContext", {
                              json::required<&C::auth_generation>("auth_generation"),
                              json::required<&C::plaintext_generation>("plaintext_generation"),
                              json::required<&C::email>("email"),
                              json::required<&C::server_url>("server_url"),
                          });
    return spec;
}

nlohmann::json to_json(const SessionContext& context) {
    return json::to_value(context);
}

std::string to_json_text(const SessionContext& context) {
    return json::to_text(context);
}

// Parsing does not compare the result with the session; that takes a call to check.
std::expected<SessionContext, std::string> from_json(const nlohmann::json& value) {
    return json::from_value<SessionContext>(value);
}

}  // namespace kelvo_desktop::session_context
