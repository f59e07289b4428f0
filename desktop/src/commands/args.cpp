/*
 * Reads command arguments into records and turns vault results into answers for the pages. Both
 * readers follow a RecordSpec: read_fields takes parsed JSON and explains what is wrong, while
 * read_fields_text takes raw text and reports only success or failure. They treat null as absent
 * and ignore unknown keys. The vault answers are written under the session lock, and a poisoned
 * lock becomes an error.
 */
#include "kelvo_desktop/commands/args.hpp"

#include <algorithm>
#include <vector>

#include "kelvo_desktop/session/open.hpp"
#include "kelvo_desktop/session/vault_ui.hpp"

namespace kelvo_desktop::dispatch {

namespace json = kelvo_core::json;

// A failed operation returns before the session is locked. The guard must live until the text is
// written, since answer_text works on the session it protects.
CommandResult vault_answer(const CommandContext& ctx,
                           std::expected<kelvo_core::models::Vault, std::string> vault) {
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto guard = ctx.session->lock();
    if (!guard)
        return std::unexpected(vault_session::state::poisoned_session_error(std::move(guard.error())));
    return CommandAnswer::written(vault_ui::answer_text(**guard, std::move(*vault)));
}

// Answers with the vault the session already holds; no text from unlocked_text means that it is
// locked.
CommandResult session_vault_answer(const CommandContext& ctx) {
    auto guard = ctx.session->lock();
    if (!guard)
        return std::unexpected(vault_session::state::poisoned_session_error(std::move(guard.error())));
    auto text = vault_ui::unlocked_text(**guard);
    if (!text) return std::unexpected(std::string(vault_session::open::kErrVaultIsLocked));
    return CommandAnswer::written(std::move(text));
}

CommandResult vault_answer(const CommandContext& ctx,
                           std::expected<kelvo_core::models::Vault, std::string> vault,
                           const kelvo_core::models::Vault& sent) {
    if (!vault) return std::unexpected(std::move(vault.error()));
    // Has to run before the next call, which moves the vault away. The changes are then attached
    // only if the answer succeeded.
    auto changes = vault_ui::changes_text(*vault, sent);
    auto answer = vault_answer(ctx, std::move(vault));
    if (answer) answer->changes = std::move(changes);
    return answer;
}

// For key limit and command c the text starts: invalid args `limit` for command `c`: and the
// reason follows.
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
    std::string out = "invalid args `";
    out += key;
    out += "` for command `";
    out += command;
    out += "`: ";
    out += reason;
    return out;
}

// Goes through the spec's fields, not the given keys, and stops at the first error, leaving the
// record partly filled. Arguments that are not an object count as having no keys: a required field
// then fails, while a spec without one succeeds with its fields reset.
std::expected<void, std::string> read_fields(const nlohmann::json& args, std::string_view command,
                                             void* record, const json::RecordSpec& spec) {
    for (const json::FieldSpec& field : spec.fields) {
        const auto it = args.is_object() ? args.find(std::string(field.key)) : args.end();
        // Absent and null are the same to the pages: a value not given.
        if (it == args.end() || it->is_null()) {
            if (field.presence == json::Presence::Required) {
                return std::unexpected(
                    argument_error(field.key, command, "missing required key " + std::string(field.key)));
            }
            field.reset(record);
            continue;
        }
        json::ValueSource src(*it);
        if (auto read = field.read(src, record); !read) {
            return std::unexpected(argument_error(field.key, command, read.error().to_string()));
        }
    }
    return {};
}

// On false the record may be partly filled and must not be used.
bool read_fields_text(std::string_view args_json, void* record, const json::RecordSpec& spec) {
    json::TextSource src(args_json);
    auto kind = src.peek();
    if (!kind || *kind != json::Kind::Object || !src.begin_object("")) return false;
    std::vector<bool> seen(spec.fields.size(), false);
    for (;;) {
        auto key = src.next_key();
        if (!key) return false;
        if (!*key) break;
        const auto field = std::ranges::find(spec.fields, **key, &json::FieldSpec::key);
        if (!src.enter_value()) return false;
        if (field == spec.fields.end()) {
            if (!src.skip()) return false;
            continue;
        }
        // A repeated key: the value reader decides which one counts.
        const auto index = static_cast<std::size_t>(field - spec.fields.begin());
        if (seen[index]) return false;
        seen[index] = true;
        auto null = src.take_null();
        if (!null) return false;
        if (*null) {
            if (field->presence == json::Presence::Required) return false;
            field->reset(record);
            continue;
        }
        if (!field->read(src, record)) return false;
    }
    if (!src.end_object() || !src.finish()) return false;
    // Fields the text did not mention are settled last, when all keys are known; resetting them
    // keeps old values in the record from showing through.
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
        if (seen[i]) continue;
        if (spec.fields[i].presence == json::Presence::Required) return false;
        spec.fields[i].reset(record);
    }
    return true;
}

const json::RecordSpec& json_spec(const NoArgs*) {
    static const json::RecordSpec spec = json::record<NoArgs>("NoArgs", {}, false);
    return spec;
}

}  // namespace kelvo_desktop::dispatch
