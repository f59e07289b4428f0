/*
 * Turns untrusted request text into typed values or into a refusal with a status. A JSON body is
 * first checked for syntax as a whole, then read again by the kind of its top value: an object
 * goes to read_object and an array to read_positional. Both walk the same kind of source and write
 * into the caller's untyped record through the field readers of its spec, so the record's real
 * type must match that spec. Query values take a shorter path: they are looked up by key and
 * parsed by strict text rules.
 */
#include "extract.hpp"

#include <charconv>
#include <vector>

namespace kelvo_desktop::bridge {

namespace json = kelvo_core::json;

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A field's problem, named by the field.
json::Error in_field(std::string_view place, json::Error e) {
    e.message = std::string(place) + ": " + e.message;
    return e;
}

// Keys may come in any order. On failure the record can be left partly written, so callers should
// use it only after success.
json::Res<void> read_object(json::Source& src, void* record, const json::RecordSpec& spec) {
    if (auto r = src.begin_object(spec.expected); !r) return r;
    // One flag per spec field, serving two purposes: spotting a repeated key, and finding the
    // fields that never came.
    std::vector<bool> seen(spec.fields.size(), false);
    auto fail = [&](json::Error e) -> json::Res<void> {
        src.end_object_after_error();
        return std::unexpected(src.fix(std::move(e)));
    };
    for (;;) {
        auto key = src.next_key();
        if (!key) return fail(key.error());
        if (!*key) break;
        // When no field has this key the search ends with idx equal to the field count, and the
        // value is skipped below. Unknown keys may therefore repeat, while known ones may not.
        const std::string_view k = **key;
        std::size_t idx = 0;
        while (idx < spec.fields.size() && spec.fields[idx].key != k) ++idx;
        if (idx < spec.fields.size()) {
            if (seen[idx]) return fail(json::duplicate_field(k));
            // Taken from the spec and not from k, so the error text does not depend on what
            // reading the value does to the key.
            const std::string_view name = spec.fields[idx].key;
            if (auto r = src.enter_value(); !r) return fail(r.error());
            if (auto r = spec.fields[idx].read(src, record); !r)
                return fail(in_field(name, src.fix(r.error())));
            seen[idx] = true;
        } else {
            if (auto r = src.enter_value(); !r) return fail(r.error());
            if (auto r = src.skip(); !r) return fail(r.error());
        }
    }
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
        if (seen[f]) continue;
        const json::FieldSpec& field = spec.fields[f];
        // Absent required fields are reported in spec order, not body order; the other absent
        // fields are reset to their own default.
        if (field.presence == json::Presence::Required) return fail(json::missing_field(field.key));
        field.reset(record);
    }
    return src.end_object();
}

// Here the order of spec.fields is the wire format, so moving a field changes what an array means.
// Presence is not consulted: with three fields, a two-element array fails with length 2 even if
// the third could be left out of an object.
json::Res<void> read_positional(json::Source& src, void* record, const json::RecordSpec& spec) {
    if (auto r = src.begin_array(spec.positional_expected); !r) return r;
    auto fail = [&](json::Error e) -> json::Res<void> {
        src.end_array_after_error();
        return std::unexpected(src.fix(std::move(e)));
    };
    for (std::size_t f = 0; f < spec.fields.size(); ++f) {
        auto more = src.next_element();
        if (!more) return fail(more.error());
        if (!*more) return fail(json::invalid_length(f, spec.positional_expected));
        if (auto r = spec.fields[f].read(src, record); !r)
            return fail(in_field("[" + std::to_string(f) + "]", src.fix(r.error())));
    }
    return src.end_array();
}

}  // namespace

bool is_json_content_type(std::string_view value) {
    // Without a semicolon, find gives npos and substr keeps the whole value.
    // "Application/Problem+JSON; charset=utf-8" is reduced to "application/problem+json", whose
    // subtype passes by its suffix.
    const std::size_t semi = value.find(';');
    const std::string_view essence = trim(value.substr(0, semi));
    std::string lower;
    lower.reserve(essence.size());
    for (const char c : essence) lower.push_back(ascii_lower(c));
    constexpr std::string_view kType = "application/";
    if (!lower.starts_with(kType)) return false;
    const std::string_view subtype = std::string_view(lower).substr(kType.size());
    // The size test refuses a bare "+json", which has nothing before the suffix.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

std::expected<void, Rejection> read_json_record(std::string_view body, void* record,
                                                const json::RecordSpec& spec) {
    {
        // The first value must be well-formed JSON; what follows it is not looked at.
        json::TextSource syntax(body);
        if (auto r = syntax.skip(); !r)
            return std::unexpected(Rejection{400, std::string(kJsonSyntax) + r.error().to_string()});
    }
    // A fresh source, because the syntax pass has consumed the first one. Running that pass first
    // means a body that is both cut short and wrongly typed gets 400, not 422, and leaves the
    // record untouched.
    json::TextSource src(body);
    json::Res<void> read;
    auto kind = src.peek();
    if (!kind) {
        read = std::unexpected(kind.error());
    } else if (*kind == json::Kind::Object) {
        read = read_object(src, record, spec);
    } else if (*kind == json::Kind::Array && spec.positional) {
        read = read_positional(src, record, spec);
    } else {
        read = std::unexpected(src.invalid_type(spec.expected));
    }
    if (!read) return std::unexpected(Rejection{422, std::string(kJsonData) + read.error().to_string()});
    return {};
}

void send_rejection(httplib::Response& response, const Rejection& rejection) {
    response.status = rejection.status;
    response.set_content(rejection.body, "text/plain; charset=utf-8");
}

std::expected<std::optional<std::string>, Rejection> query_value(const httplib::Request& request,
                                                                 std::string_view key) {
    const std::string name(key);
    // The parameters can hold a key more than once; refusing that here means the lookup below has
    // exactly one value to find.
    const std::size_t count = request.get_param_value_count(name);
    if (count > 1)
        return std::unexpected(Rejection{400, std::string(kQueryFailed) + "duplicate field `" + name + "`"});
    if (count == 0) return std::optional<std::string>();
    return std::optional<std::string>(request.params.find(name)->second);
}

std::expected<std::uint64_t, std::string> parse_query_unsigned(std::string_view text) {
    if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    std::string_view digits = text;
    // A leading "+" is part of how unsigned numbers may be written.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::unexpected(std::string("invalid digit found in string"));
    // Checking the characters first makes a bad one win over size: twenty nines followed by "x" is
    // an invalid digit, not a number too large. "+5" gives 5, while "-1" and a lone "+" are
    // refused.
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range)
        return std::unexpected(std::string("number too large to fit in target type"));
    if (ec != std::errc() || end != digits.data() + digits.size())
        return std::unexpected(std::string("invalid digit found in string"));
    return value;
}

std::expected<bool, std::string> parse_query_flag(std::string_view text) {
    if (text == "true") return true;
    if (text == "false") return false;
    return std::unexpected(std::string("provided string was not `true` or `false`"));
}

}  // namespace kelvo_desktop::bridge
