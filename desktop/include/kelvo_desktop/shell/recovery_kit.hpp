#pragma once
// The Recovery Kit: a printable, self-contained HTML page (inline style sheet, no
// script, no external resource) with what signing in on another device needs.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_desktop::recovery_kit {

struct RecoveryKit {
    std::string email;
    std::string secret_key;
    std::string server_url;
    bool include_password = false;
    std::optional<std::string> password;  // absent counts as the empty text
};

// "&", "<", ">", double quote and apostrophe as entities; everything else unchanged.
std::string html_escape(std::string_view text);

// The page: 28 lines joined by line feeds, none after the last.
std::string render_page(const RecoveryKit& kit);

// Writes `content` to `path` as a new owner-only (0600) file that replaces whatever
// the name held; a link at the path is replaced, never followed. The parent directory
// must exist. Failure: the operating system's description.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view content);

}  // namespace kelvo_desktop::recovery_kit
