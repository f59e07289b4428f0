/*
 * Decodes the arguments of the two clipboard commands and passes the text on to the shell's
 * clipboard functions. Each argument struct has a json_spec that ties its fields to the page's
 * JSON keys, and read_args uses it to fill the struct. A decoding error returns before the
 * clipboard is touched.
 */
#include "kelvo_desktop/commands/clipboard_cmds.hpp"

#include <optional>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/commands/args.hpp"
#include "kelvo_desktop/shell/clipboard.hpp"

namespace kelvo_desktop::clipboard {

namespace {

namespace json = kelvo_core::json;
using kelvo_core::secret::SecretString;

// Copied text is mostly a password: the decoded copy is wiped once used. "protect" marks a
// secret the page clears again later; a lock clears it too.
struct WriteClipboardArgs {
    SecretString text;
    std::optional<bool> protect;
};
const json::RecordSpec& json_spec(const WriteClipboardArgs*) {
    static const json::RecordSpec spec = json::record<WriteClipboardArgs>(
        "WriteClipboardArgs", {json::required<&WriteClipboardArgs::text>("text"),
                               json::optional<&WriteClipboardArgs::protect>("protect")});
    return spec;
}

struct ClearClipboardArgs {
    SecretString expected;
};
const json::RecordSpec& json_spec(const ClearClipboardArgs*) {
    static const json::RecordSpec spec = json::record<ClearClipboardArgs>(
        "ClearClipboardArgs", {json::required<&ClearClipboardArgs::expected>("expected")});
    return spec;
}

}  // namespace

CommandResult write_clipboard_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<WriteClipboardArgs>(args, "write_clipboard_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    // An empty optional and an explicit false both give a plain copy; the page has to send true to
    // get protected_secret.
    const CopyKind kind = a->protect.value_or(false) ? CopyKind::protected_secret : CopyKind::plain;
    // The view borrows from the decoded struct, which lives until the function returns, so the
    // text is passed on without another copy being made here.
    return dispatch::answer(write_current_clipboard(a->text.view(), kind));
}

CommandResult clear_clipboard_if_matches_cmd(const CommandContext&, const nlohmann::json& args) {
    auto a = dispatch::read_args<ClearClipboardArgs>(args, "clear_clipboard_if_matches_cmd");
    if (!a) return std::unexpected(std::move(a.error()));
    return dispatch::answer(clear_current_clipboard_if_matches(a->expected.view()));
}

}  // namespace kelvo_desktop::clipboard
