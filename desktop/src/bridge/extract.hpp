#pragma once
// Reading a route's input before its handler runs: a JSON body into a record, and the URL query.
// Refusals are plain text, with fixed beginnings the extension can recognise. Private to the bridge.

#include <httplib.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"

namespace kelvo_desktop::bridge {

inline constexpr std::string_view kExpectedJson = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBufferFailed = "Failed to buffer the request body: ";
inline constexpr std::string_view kJsonSyntax = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kJsonData = "Failed to deserialize the JSON body into the target type: ";
inline constexpr std::string_view kQueryFailed = "Failed to deserialize query string: ";

// A refusal of the request's input: its status and plain-text body.
struct Rejection {
    int status;
    std::string body;
};

// "application/json" or "application/<anything>+json", parameters allowed; ASCII case ignored.
bool is_json_content_type(std::string_view value);

// Reads `body` (only its first JSON value) into a record of `spec`. A problem inside a field is
// named by the field (or its array position): "<name>: <message> at line L column C".
std::expected<void, Rejection> read_json_record(std::string_view body, void* record,
                                                const kelvo_core::json::RecordSpec& spec);

// The request's JSON body as a record `R` (which has a `json_spec`).
template <class R>
std::expected<R, Rejection> json_body(const httplib::Request& request) {
    if (!request.has_header("Content-Type") ||
        !is_json_content_type(request.get_header_value("Content-Type")))
        return std::unexpected(Rejection{415, std::string(kExpectedJson)});
    R out{};
    if (auto read = read_json_record(request.body, &out, json_spec(static_cast<const R*>(nullptr))); !read)
        return std::unexpected(std::move(read.error()));
    return out;
}

void send_rejection(httplib::Response& response, const Rejection& rejection);

// The query's value of `key`: nothing when absent, a rejection when given more than once.
std::expected<std::optional<std::string>, Rejection> query_value(const httplib::Request& request,
                                                                 std::string_view key);

// Query values as the query reader takes them.
std::expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view text);
std::expected<bool, std::string> parse_query_flag(std::string_view text);

}  // namespace kelvo_desktop::bridge
