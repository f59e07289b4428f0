#pragma once
// Password generation for the extension and agents, and the extension's registration and focus.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_core/json.hpp"
#include "kelvo_core/password_gen.hpp"

namespace kelvo_desktop::bridge {

// The caller's password options, from the query string or a JSON body; all optional.
struct GeneratePasswordQuery {
    std::optional<std::uint64_t> length;
    std::optional<bool> upper;
    std::optional<bool> lower;
    std::optional<bool> num;
    std::optional<bool> sym;
    std::optional<std::uint64_t> min_sym;
};
const kelvo_core::json::RecordSpec& json_spec(const GeneratePasswordQuery*);

// The query string's options (form-decoded pairs, in order). A repeated known key, a number that
// is not an unsigned decimal fitting 64 bits or a flag other than "true" / "false" is refused
// with the reader's message; unknown keys are ignored.
struct QueryPair {
    std::string key;
    std::string value;
};
std::expected<GeneratePasswordQuery, std::string> read_generate_password_query(
    const std::vector<QueryPair>& pairs);

// Length 12 when absent, else held between 4 and 128; a class is off only when given false;
// min_sym 1 when absent.
kelvo_core::password_gen::PasswordGenOptions password_options(const GeneratePasswordQuery& query);

struct RegisterExtensionRequest {
    std::string extension_id;
};
const kelvo_core::json::RecordSpec& json_spec(const RegisterExtensionRequest*);

}  // namespace kelvo_desktop::bridge
