// POST /generate-password, /extension/register and /extension/focus.

#include "kelvo_desktop/bridge/misc_routes.hpp"

#include <algorithm>

#include "extract.hpp"
#include "kelvo_desktop/shell/native_messaging.hpp"
#include "kelvo_desktop/shell/windows.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace json = kelvo_core::json;

// The pointer argument only selects the overload and is never read, so json_body can pass a null
// one. The spec is built on the first call and shared afterwards; initialising a local static is
// thread-safe. Every field is defaulted, so an empty object is a valid request.
const json::RecordSpec& json_spec(const GeneratePasswordQuery*) {
    using R = GeneratePasswordQuery;
    static const json::RecordSpec spec = json::record<R>(
        "GeneratePasswordQuery", {json::defaulted<&R::length>("length"), json::defaulted<&R::upper>("upper"),
                                  json::defaulted<&R::lower>("lower"), json::defaulted<&R::num>("num"),
                                  json::defaulted<&R::sym>("sym"), json::defaulted<&R::min_sym>("min_sym")});
    return spec;
}

// Unlike the password query, this record has no usable default: a body without extension_id is
// refused with 422.
const json::RecordSpec& json_spec(const RegisterExtensionRequest*) {
    using R = RegisterExtensionRequest;
    static const json::RecordSpec spec =
        json::record<R>("RegisterExtensionRequest", {json::required<&R::extension_id>("extension_id")});
    return spec;
}

// Applies the same field names as the JSON spec to query pairs, so a new option must be added in
// both places. Reading stops at the first problem, and the options that were absent stay empty for
// password_options to fill.
std::expected<GeneratePasswordQuery, std::string> read_generate_password_query(
    const std::vector<QueryPair>& pairs) {
    GeneratePasswordQuery query;
    const auto number = [](std::optional<std::uint64_t>& slot, std::string_view key,
                           std::string_view value) -> std::expected<void, std::string> {
        // A filled slot doubles as the sign of an earlier pair with this key, so
        // "length=8&length=9" is refused. This comes before parsing, so the repeat is reported
        // even when the second value is malformed.
        if (slot) return std::unexpected("duplicate field `" + std::string(key) + "`");
        auto parsed = parse_query_unsigned(value);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        slot = *parsed;
        return {};
    };
    const auto flag = [](std::optional<bool>& slot, std::string_view key,
                         std::string_view value) -> std::expected<void, std::string> {
        if (slot) return std::unexpected("duplicate field `" + std::string(key) + "`");
        auto parsed = parse_query_flag(value);
        if (!parsed) return std::unexpected(std::move(parsed.error()));
        slot = *parsed;
        return {};
    };
    for (const QueryPair& pair : pairs) {
        // Starts out as success, so a pair with an unknown key matches no branch and is ignored.
        std::expected<void, std::string> read;
        if (pair.key == "length") {
            read = number(query.length, pair.key, pair.value);
        } else if (pair.key == "min_sym") {
            read = number(query.min_sym, pair.key, pair.value);
        } else if (pair.key == "upper") {
            read = flag(query.upper, pair.key, pair.value);
        } else if (pair.key == "lower") {
            read = flag(query.lower, pair.key, pair.value);
        } else if (pair.key == "num") {
            read = flag(query.num, pair.key, pair.value);
        } else if (pair.key == "sym") {
            read = flag(query.sym, pair.key, pair.value);
        }
        if (!read) return std::unexpected(std::move(read.error()));
    }
    return query;
}

// The one place where absent options get their values: 12 characters, all four kinds on, and a
// min_sym of 1.
kelvo_core::password_gen::PasswordGenOptions password_options(const GeneratePasswordQuery& query) {
    kelvo_core::password_gen::PasswordGenOptions options;
    options.length =
        std::clamp<std::uint64_t>(query.length.value_or(12), kelvo_core::password_gen::kMinLength,
                                  kelvo_core::password_gen::kMaxLength);
    options.upper = query.upper.value_or(true);
    options.lower = query.lower.value_or(true);
    options.num = query.num.value_or(true);
    options.sym = query.sym.value_or(true);
    options.min_sym = query.min_sym.value_or(1);
    return options;
}

void generate_password_handler(const RouteContext& context, httplib::Response& response) {
    std::vector<QueryPair> pairs;
    pairs.reserve(context.request.params.size());
    for (const auto& [key, value] : context.request.params) pairs.push_back({key, value});
    // The query is read even when a body will replace it, so a malformed query gives 400 whatever
    // the body holds.
    auto from_query = read_generate_password_query(pairs);
    if (!from_query) return send_plain_text(response, 400, std::string(kQueryFailed) + from_query.error());

    // A body that cannot be read only means there is none: the query string decides then.
    std::optional<GeneratePasswordQuery> from_body;
    if (!context.request.body.empty()) {
        // The body replaces the query as a whole and is not merged with it. With "sym=false" in
        // the URL and {"length":20} in the body, sym falls back to true. A wrong content type also
        // counts as no body.
        if (auto body = json_body<GeneratePasswordQuery>(context.request)) from_body = *body;
    }

    if (context.principal == BridgePrincipal::Extension) {
        // Generating in the browser is the user at work; an agent's request is not.
        auto locked = context.state.session->lock();
        // Only a session already unlocked has its activity time moved on; a locked one stays as it
        // is. The lock is released at the end of this block, before the password is generated.
        if (locked && (*locked)->is_unlocked())
            (*locked)->last_activity = vault_session::state::monotonic_now();
    }

    // Options that the generator cannot satisfy come back as an error and are answered with 400.
    auto password =
        kelvo_core::password_gen::generate_password(password_options(from_body ? *from_body : *from_query));
    if (!password) return send_error(response, 400, password.error());
    std::string body = R"({"password":)";
    // Writes the value as a quoted JSON string, so symbols such as a quote or a backslash in the
    // password do not break the body.
    json::write_string(body, password->view());
    body += '}';
    response.status = 200;
    response.body = std::move(body);
    response.set_header("Content-Type", "application/json");
}

// Content type, syntax and field problems are answered in plain text with the status json_body
// chose; only failures of the registration itself go through send_error.
void register_extension_handler(const RouteContext& context, httplib::Response& response) {
    auto request = json_body<RegisterExtensionRequest>(context.request);
    if (!request) return send_rejection(response, request.error());
    auto registered = native_messaging::register_extension_origin(request->extension_id);
    if (!registered) {
        // A malformed id is the caller's mistake; other failures arise while registering on this
        // side and so give 500.
        const int status = registered.error() == native_messaging::kErrInvalidExtensionId ? 400 : 500;
        return send_error(response, status, registered.error());
    }
    send_json(response, 200, R"({"registered":true})");
}

void extension_focus_handler(const RouteContext& context, httplib::Response& response) {
    // Both pointers may be null, for instance when there is no window to raise. The answer is the
    // same either way, so "ok" means the request was accepted, not that a window came to the
    // front.
    if (context.state.app_handle && context.state.app_handle->windows)
        windows::focus_for_extension(*context.state.app_handle->windows, context.state.session);
    send_json(response, 200, R"({"ok":true})");
}

}  // namespace kelvo_desktop::bridge
