// The routes of local agents and of the MCP server program: registration, requests and their
// status, listing and revocation, and the MCP listing, requests and password generator. Each
// builds the agent-access context from the bridge's shared state and calls one operation.

#include "agent_routes.hpp"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "kelvo_core/json.hpp"
#include "kelvo_core/password_gen.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_core/text.hpp"
#include "kelvo_desktop/agents/access.hpp"
#include "kelvo_desktop/agents/store.hpp"
#include "kelvo_desktop/bridge/autofill.hpp"
#include "router.hpp"

namespace kelvo_desktop::bridge {

namespace {

namespace json = kelvo_core::json;
using agent::AgentAccessLifecycle;

// Registration is public; like pairing, it is limited globally so that a local program cannot
// flood the user with consent prompts.
constexpr std::string_view kRegisterRateKey = "agent/register";
// The key is one constant for every caller, so these ten are a joint allowance: registrations
// tried by one program count against the next program too.
constexpr std::size_t kRegisterRateLimit = 10;

// Called afresh for each request, so a context always reflects the bridge's current state. The app
// handle is the one optional part: it is filled in, from the events and windows alone, when the
// bridge has an app handle, and otherwise stays unset.
AgentAccessLifecycle from_app_state(const AppState& state) {
    AgentAccessLifecycle context;
    context.session = state.session;
    context.agents = state.agents;
    context.agent_requests = state.agent_requests;
    context.trusted_agents = state.trusted_agents;
    if (state.app_handle)
        context.app_handle = agent::AgentAppHandle{state.app_handle->events, state.app_handle->windows};
    return context;
}

// Compact output. The replace handler matters: names, error texts and ids may carry bytes that are
// not valid UTF-8, and nlohmann's default strict handler would throw on them, whereas this one
// writes U+FFFD in their place.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- Request bodies

struct AgentRegisterRequest {
    std::string agent_name;
};
// The pointer is a tag: it is unnamed and never read, and its type alone picks the overload for a
// record. The spec is a function-local static, built on first use and shared by later requests.
const json::RecordSpec& json_spec(const AgentRegisterRequest*) {
    static const json::RecordSpec spec = json::record<AgentRegisterRequest>(
        "AgentRegisterRequest", {json::required<&AgentRegisterRequest::agent_name>("agent_name")}, false);
    return spec;
}

// Default for `extra_env`. It has to be an object, not null, because request_body refuses anything
// else; a caller that sends no extra environment then passes with nothing to add.
json::Value empty_object() {
    return json::Value::object();
}

// The body of an agent's request; with `agent_id` for the agent route, without for the MCP route.
struct RequestPayload {
    // Stays empty on the MCP route, whose spec has no such field. request_body leaves it in place
    // when it moves the other fields out.
    std::string agent_id;
    std::optional<std::string> entry_ref;
    std::optional<std::string> domain;
    std::string command;
    std::vector<std::string> args;
    std::optional<std::string> cwd;
    // Kept as raw JSON here; request_body checks it and turns it into name and string pairs.
    json::Value extra_env;
};
// The fields common to both routes, so that a change here reaches the agent and the MCP body
// alike. It returns a new list each time because the agent spec adds to its own.
std::vector<json::FieldSpec> body_fields() {
    return {json::optional<&RequestPayload::entry_ref>("entry_ref"),
            json::optional<&RequestPayload::domain>("domain"),
            json::required<&RequestPayload::command>("command"),
            json::defaulted<&RequestPayload::args>("args"),
            json::optional<&RequestPayload::cwd>("cwd"),
            json::defaulted<&RequestPayload::extra_env, &empty_object>("extra_env")};
}
// Adds no data. The separate type exists so that json_spec can be overloaded: the same fields are
// read with a required `agent_id` here and without one for McpRequestPayload.
struct AgentRequestPayload : RequestPayload {};
const json::RecordSpec& json_spec(const AgentRequestPayload*) {
    static const json::RecordSpec spec = [] {
        auto fields = body_fields();
        fields.insert(fields.begin(), json::required<&RequestPayload::agent_id>("agent_id"));
        return json::record<AgentRequestPayload>("AgentRequestPayload", std::move(fields), false);
    }();
    return spec;
}
struct McpRequestPayload : RequestPayload {};
const json::RecordSpec& json_spec(const McpRequestPayload*) {
    static const json::RecordSpec spec =
        json::record<McpRequestPayload>("AgentRequestBody", body_fields(), false);
    return spec;
}

// Despite its name this is read from the JSON body, through read_json_body. Each field is optional
// so that the handler can tell "not given" from false or 0 and apply its own default.
struct GeneratePasswordQuery {
    std::optional<std::uint64_t> length;
    std::optional<bool> upper;
    std::optional<bool> lower;
    std::optional<bool> num;
    std::optional<bool> sym;
    std::optional<std::uint64_t> min_sym;
};
const json::RecordSpec& json_spec(const GeneratePasswordQuery*) {
    static const json::RecordSpec spec =
        json::record<GeneratePasswordQuery>("GeneratePasswordQuery",
                                            {json::optional<&GeneratePasswordQuery::length>("length"),
                                             json::optional<&GeneratePasswordQuery::upper>("upper"),
                                             json::optional<&GeneratePasswordQuery::lower>("lower"),
                                             json::optional<&GeneratePasswordQuery::num>("num"),
                                             json::optional<&GeneratePasswordQuery::sym>("sym"),
                                             json::optional<&GeneratePasswordQuery::min_sym>("min_sym")},
                                            false);
    // Every key may be absent or null: none is required.
    return spec;
}

// Parameters after the first semicolon are ignored and case does not count: "Application/JSON;
// charset=utf-8" is cut and lowered to "application/json" and accepted, as is
// "application/problem+json". "text/json" and a missing header, which reads as empty, are refused.
bool is_json_content_type(std::string_view value) {
    const std::size_t semicolon = value.find(';');
    std::string media = kelvo_core::text::ascii_lowercase(value.substr(0, semicolon));
    while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.pop_back();
    while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.erase(media.begin());
    return media == "application/json" || (media.starts_with("application/") && media.ends_with("+json"));
}

// The body as T, or the server's plain-text refusal already answered.
template <class T>
std::optional<T> read_json_body(const RouteContext& context, httplib::Response& response) {
    if (!is_json_content_type(context.request.get_header_value("Content-Type"))) {
        send_plain_text(response, 415, "Expected request with `Content-Type: application/json`");
        return std::nullopt;
    }
    // The typed read comes first and the plain syntax check runs only after it fails, to choose
    // the status. A truncated body such as {"command": is not JSON and gets 400; {} is valid JSON
    // but lacks the required `command`, and gets 422.
    auto read = json::from_text<T>(context.request.body);
    if (read) return std::move(*read);
    if (!nlohmann::json::accept(context.request.body)) {
        send_plain_text(response, 400, "Failed to parse the request body as JSON: " + read.error());
    } else {
        send_plain_text(response, 422,
                        "Failed to deserialize the JSON body into the target type: " + read.error());
    }
    return std::nullopt;
}

// The shape of `extra_env` the record reader leaves open: an object of strings.
std::expected<agent::AgentRequestBody, std::string> request_body(RequestPayload&& payload) {
    agent::AgentRequestBody body;
    if (!payload.extra_env.is_object()) return std::unexpected(std::string("extra_env: expected a map"));
    for (auto& [name, value] : payload.extra_env.items()) {
        // Values are not converted: {"PORT": 8080} is refused with a message naming `PORT`, while
        // {"PORT": "8080"} is taken. The first bad value ends the whole request.
        if (!value.is_string()) return std::unexpected("extra_env: expected a string for `" + name + "`");
        body.extra_env.emplace(name, value.get<std::string>());
    }
    body.entry_ref = std::move(payload.entry_ref);
    body.domain = std::move(payload.domain);
    body.command = std::move(payload.command);
    body.args = std::move(payload.args);
    body.cwd = std::move(payload.cwd);
    return body;
}

// A path segment percent-decoded; nothing (answered) when it is not text.
std::optional<std::string> path_segment(const RouteContext& context, std::string_view name,
                                        httplib::Response& response) {
    auto out = percent_decoded(context.params.at(std::string(name)));
    if (!out) {
        send_plain_text(response, 400, "Invalid URL: the path segment is not valid text");
        return std::nullopt;
    }
    return out;
}

// The bearer token as presented: after "Bearer ", untrimmed; empty when missing or malformed.
std::string bearer_token(const RouteContext& context) {
    const auto header = context.headers.readable("authorization");
    if (!header || !header->starts_with("Bearer ")) return {};
    return std::string(header->substr(7));
}

void send_refusal(httplib::Response& response, const agent::HttpRefusal& refusal) {
    send_error(response, refusal.status, refusal.error);
}

// A lock that cannot be taken counts as locked. The answer describes the moment of the call only,
// so code that goes on to read the vault must hold the lock itself, as mcp_entries_handler does.
bool vault_unlocked(const AppState& state) {
    auto locked = state.session->lock();
    return locked && (*locked)->is_unlocked();
}

}  // namespace

void agent_register_handler(const RouteContext& context, httplib::Response& response) {
    // The order sets what a refused call costs: a disallowed origin is turned away before the
    // limiter is consulted, so it cannot use up the shared allowance, whereas a malformed body is
    // only found after the limiter has been asked.
    if (!origin_allowed_for_public_side_effect(context.headers)) {
        send_plain_text(response, kInvalidOrigin.status, kInvalidOrigin.body);
        return;
    }
    if (!rate_limit_allow(*context.state.rate_limit, kRegisterRateKey, kRegisterRateLimit)) {
        send_plain_text(response, kRateLimited.status, kRateLimited.body);
        return;
    }
    auto body = read_json_body<AgentRegisterRequest>(context, response);
    if (!body) return;
    auto id = from_app_state(context.state).start_registration(body->agent_name);
    if (!id) {
        send_error(response, 403, id.error());
        return;
    }
    send_json(response, 200, dump({{"register_id", *id}}));
}

void agent_register_status_handler(const RouteContext& context, httplib::Response& response) {
    const auto id = path_segment(context, "id", response);
    if (!id) return;
    // Held in a named string so that it can be wiped after sending; a temporary passed straight to
    // send_json would leave its text behind in freed memory. The wipe must stay after send_json,
    // which reads the string.
    std::string body = dump(from_app_state(context.state).registration_status(*id));
    send_json(response, 200, body);
    kelvo_core::secret::wipe(body.data(), body.size());
}

void agent_request_handler(const RouteContext& context, httplib::Response& response) {
    auto payload = read_json_body<AgentRequestPayload>(context, response);
    if (!payload) return;
    auto body = request_body(std::move(*payload));
    if (!body) {
        send_plain_text(response, 422,
                        "Failed to deserialize the JSON body into the target type: " + body.error());
        return;
    }
    // The body has to be read before the caller is checked, since the token is tested against the
    // `agent_id` the body claims. The name filed with the request comes from that lookup, never
    // from the body.
    const AgentAccessLifecycle access = from_app_state(context.state);
    std::string token = bearer_token(context);
    auto name = access.agent_name_for_token(token, payload->agent_id);
    // Wiped before the result is examined, so the refusal path clears this copy too.
    kelvo_core::secret::wipe(token.data(), token.size());
    if (!name) {
        send_error(response, 401, name.error());
        return;
    }
    auto id = access.submit_request(payload->agent_id, *name, std::move(*body), "agent_request_created");
    if (!id) {
        send_refusal(response, id.error());
        return;
    }
    // Written by hand, with the id inserted unescaped: ids must hold no character that JSON
    // escapes, such as a quote or backslash.
    send_json(response, 200, R"({"request_id":")" + *id + R"(","status":"pending"})");
}

void agent_request_status_handler(const RouteContext& context, httplib::Response& response) {
    const auto id = path_segment(context, "id", response);
    if (!id) return;
    send_json(response, 200, agent::status_reply_text(from_app_state(context.state).request_status(*id)));
}

void agent_list_handler(const RouteContext& context, httplib::Response& response) {
    auto agents = from_app_state(context.state).list_agents();
    // A failed listing is also answered with 200 and an empty array, so an empty list does not
    // prove that no agent is registered.
    nlohmann::json body = {{"agents", agents ? std::move(*agents) : nlohmann::json::array()}};
    send_json(response, 200, dump(body));
}

void agent_revoke_handler(const RouteContext& context, httplib::Response& response) {
    const auto id = path_segment(context, "agent_id", response);
    if (!id) return;
    // Any failure to revoke is reported as 400 with the operation's own message; "ok" is sent only
    // after success.
    auto revoked = from_app_state(context.state).revoke_agent(*id);
    if (!revoked) {
        send_error(response, 400, revoked.error());
        return;
    }
    send_json(response, 200, dump({{"agent_id", *id}, {"ok", true}}));
}

void mcp_request_handler(const RouteContext& context, httplib::Response& response) {
    auto payload = read_json_body<McpRequestPayload>(context, response);
    if (!payload) return;
    auto body = request_body(std::move(*payload));
    if (!body) {
        send_plain_text(response, 422,
                        "Failed to deserialize the JSON body into the target type: " + body.error());
        return;
    }
    const AgentAccessLifecycle access = from_app_state(context.state);
    // Every MCP request is filed under the one MCP identity; the audit also names who asked.
    nlohmann::json caller = nlohmann::json::object();
    // The token serves only to label the audit here. If it matches no agent, the label falls back
    // to the word "agent" and the request still goes ahead; any other principal is labelled
    // "extension".
    if (context.principal == BridgePrincipal::Agent) {
        std::string token = bearer_token(context);
        caller["caller"] = access.agent_id_for_token(token).value_or("agent");
        kelvo_core::secret::wipe(token.data(), token.size());
    } else {
        caller["caller"] = "extension";
    }
    auto id = access.submit_request(agent::kMcpSessionId, agent::kMcpAgentName, std::move(*body),
                                    "mcp_request_created", caller);
    if (!id) {
        send_refusal(response, id.error());
        return;
    }
    send_json(response, 200, R"({"request_id":")" + *id + R"(","status":"pending"})");
}

void mcp_request_status_handler(const RouteContext& context, httplib::Response& response) {
    const auto id = path_segment(context, "id", response);
    if (!id) return;
    const auto reply = from_app_state(context.state).request_status(*id);
    nlohmann::json body = nlohmann::json::object();
    // The key is present in each reply and is null while there is no result, so a polling client
    // can read both keys without testing for them.
    body["result"] = reply.result ? agent::result_value(*reply.result) : nlohmann::json(nullptr);
    body["status"] = reply.status;
    send_json(response, 200, dump(body));
}

// Lists entries that have a password without giving the password out: it is only tested for
// content, and the user name is always sent as null.
void mcp_entries_handler(const RouteContext& context, httplib::Response& response) {
    std::optional<std::string> origin;
    // Both keys are checked for repeats, though only `origin` affects the listing.
    for (const char* key : {"origin", "metadata"}) {
        if (context.request.get_param_value_count(key) > 1) {
            send_plain_text(response, 400,
                            std::string("Failed to deserialize query string: duplicate field `") + key + "`");
            return;
        }
    }
    // Absent and unusable differ: with no origin every entry with a password is listed, while an
    // origin that domains_match cannot parse matches nothing and gives an empty array.
    if (context.request.has_param("origin")) origin = context.request.get_param_value("origin");
    nlohmann::json items = nlohmann::json::array();
    {
        // Held for the whole loop, because the entries belong to the session's vault. The unlocked
        // test must precede the use of `vault`, and the reply is serialized after the lock is
        // released.
        auto locked = context.state.session->lock();
        if (!locked) {
            send_error(response, 500, kPoisonedLock);
            return;
        }
        if (!(*locked)->is_unlocked()) {
            send_error(response, 403, agent::kVaultLocked);
            return;
        }
        for (const kelvo_core::models::VaultEntry& entry : (*locked)->vault->active_entries()) {
            // A password made only of white space counts as none, so such an entry is left out.
            if (!entry.password || kelvo_core::text::trim_unicode_whitespace(*entry.password).empty())
                continue;
            if (origin && (!entry.url || !domains_match(*entry.url, *origin))) continue;
            // Built in declared key order: category, id, name, url, username.
            items.push_back({{"category", entry.category},
                             {"id", entry.id},
                             {"name", entry.name},
                             {"url", entry.url ? nlohmann::json(*entry.url) : nlohmann::json(nullptr)},
                             {"username", nullptr}});
        }
    }
    send_json(response, 200, dump(items));
}

void mcp_generate_password_handler(const RouteContext& context, httplib::Response& response) {
    auto query = read_json_body<GeneratePasswordQuery>(context, response);
    if (!query) return;
    // Comes after the body is read, so a malformed body is reported as such even while the vault
    // is locked.
    if (!vault_unlocked(context.state)) {
        send_error(response, 403, agent::kVaultLocked);
        return;
    }
    kelvo_core::password_gen::PasswordGenOptions options;
    // An out-of-range length is pulled to the nearest bound, not refused: 0 becomes kMinLength.
    // When no length is given, 12 is used and goes through the same clamp.
    options.length =
        std::clamp<std::uint64_t>(query->length.value_or(12), kelvo_core::password_gen::kMinLength,
                                  kelvo_core::password_gen::kMaxLength);
    options.upper = query->upper.value_or(true);
    options.lower = query->lower.value_or(true);
    options.num = query->num.value_or(true);
    options.sym = query->sym.value_or(true);
    // Unlike the length, this is passed on unclamped; if the generator refuses the options, its
    // message is sent with 400.
    options.min_sym = query->min_sym.value_or(1);
    auto password = kelvo_core::password_gen::generate_password(options);
    if (!password) {
        send_error(response, 400, password.error());
        return;
    }
    // The generator's alphabet holds no character that JSON escapes.
    std::string body = R"({"password":")" + std::string(password->view()) + R"("})";
    send_json(response, 200, body);
    // Clears the reply text built here, which holds the password in the clear, once send_json has
    // read it.
    kelvo_core::secret::wipe(body.data(), body.size());
}

}  // namespace kelvo_desktop::bridge
