// Decoding the file dialogs' arguments, and their answers in test builds.

#include "kelvo_desktop/runtime/dialog_request.hpp"

#include <fstream>
#include <utility>

namespace kelvo_desktop::runtime {

// Decoding stops at the first bad argument, so the caller gets either a complete request or one
// message naming the argument and the command. Null args, and absent or null fields, leave the
// defaults of DialogRequest in place.
std::expected<DialogRequest, std::string> decode_dialog_request(std::string_view key,
                                                                const nlohmann::json& args) {
    // Takes the part after the bar for the messages: "plugin:dialog|open" gives "open". Without a
    // bar, npos + 1 wraps to 0 and the whole key is kept.
    const std::string op(key.substr(key.find('|') + 1));
    const auto bad = [&](const char* name, const char* what) {
        return std::unexpected("invalid args `" + std::string(name) + "` for command `" + op + "`: " + what);
    };
    DialogRequest out;
    out.save = key == kDialogSave;
    if (!args.is_null() && !args.is_object()) return bad("options", "expected an object");
    // The pointer refers into args and is valid only as long as args is. Null stands for an absent
    // name and for a JSON null alike.
    const auto field = [&](const char* name) -> const nlohmann::json* {
        if (!args.is_object()) return nullptr;
        auto it = args.find(name);
        return it == args.end() || it->is_null() ? nullptr : &*it;
    };
    for (auto [name, target] :
         {std::pair{"title", &out.title}, std::pair{"defaultPath", &out.default_path}}) {
        if (const auto* v = field(name)) {
            if (!v->is_string()) return bad(name, "expected a string");
            *target = v->get<std::string>();
        }
    }
    for (auto [name, target] :
         {std::pair{"multiple", &out.multiple}, std::pair{"directory", &out.directory}}) {
        // No conversion takes place: a 1 or the text "true" is refused.
        if (const auto* v = field(name)) {
            if (!v->is_boolean()) return bad(name, "expected a boolean");
            *target = v->get<bool>();
        }
    }
    if (const auto* filters = field("filters")) {
        if (!filters->is_array()) return bad("filters", "expected a list of {name, extensions}");
        for (const auto& f : *filters) {
            // The contains checks must come before the lookups, because operator[] on a const JSON
            // object requires the key to exist.
            if (!f.is_object() || !f.contains("name") || !f["name"].is_string() ||
                !f.contains("extensions") || !f["extensions"].is_array())
                return bad("filters", "expected a list of {name, extensions}");
            DialogFilter filter{f["name"].get<std::string>(), {}};
            for (const auto& ext : f["extensions"]) {
                if (!ext.is_string()) return bad("filters", "an extension is not a string");
                filter.extensions.push_back(ext.get<std::string>());
            }
            out.filters.push_back(std::move(filter));
        }
    }
    return out;
}

// Test builds: what a dialog answers without showing. "save" gets the proposed file name inside
// the folder (never a path outside it); "open" gets the path(s) listed in <folder>/open-answer,
// one a line, or null when that file is absent.
nlohmann::json test_dialog_answer(const std::filesystem::path& folder, const DialogRequest& request) {
    if (request.save) {
        std::string name = request.default_path
                               ? std::filesystem::path(*request.default_path).filename().string()
                               : std::string();
        // filename() drops the folders: "/home/a/notes.html" keeps "notes.html". A path ending in
        // a slash gives an empty name, and "a/.." gives "..", which would lead out of the folder;
        // both become "untitled".
        if (name.empty() || name == "." || name == "..") name = "untitled";
        return (folder / name).string();
    }
    std::ifstream in(folder / "open-answer");
    if (!in) return nullptr;
    nlohmann::json paths = nlohmann::json::array();
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) paths.push_back(line);
    }
    // A file holding only blank lines counts as a cancelled dialog, like an absent one.
    if (paths.empty()) return nullptr;
    // With "multiple" even a single path is returned as a list; without it only the first listed
    // path counts.
    return request.multiple ? paths : paths.front();
}

}  // namespace kelvo_desktop::runtime
