#pragma once
// What a page asks of the file dialogs ("plugin:dialog|save" / "plugin:dialog|open"), and the
// answers the dialogs give in test builds without showing.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo_desktop::runtime {

// The two built-in operations of the file dialogs.
inline constexpr std::string_view kDialogSave = "plugin:dialog|save";
inline constexpr std::string_view kDialogOpen = "plugin:dialog|open";

// Test builds: the file dialogs answer from this folder instead of showing (see
// test_dialog_answer).
inline constexpr std::string_view kTestDialogDirEnv = "KELVO_TEST_DIALOG_DIR";

// The arguments of "plugin:dialog|save" / "plugin:dialog|open" as the page sends them.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};
struct DialogRequest {
    bool save = false;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    bool multiple = false;   // open: a list of paths
    bool directory = false;  // open: pick a folder
};
// Missing or null keys take the defaults; a key of the wrong type is refused with the
// runtime's argument error naming it.
std::expected<DialogRequest, std::string> decode_dialog_request(std::string_view key,
                                                                const nlohmann::json& args);
// The answer of a dialog in test builds, given the folder of KELVO_TEST_DIALOG_DIR: "save" answers
// <folder>/<file name of defaultPath, or "untitled">; "open" answers the path on the first line of
// <folder>/open-answer (every line for "multiple"), or null when that file is absent.
nlohmann::json test_dialog_answer(const std::filesystem::path& folder, const DialogRequest& request);

}  // namespace kelvo_desktop::runtime
