#pragma once
// The file dialogs the pages open ("plugin:dialog|save", "plugin:dialog|open"): a file chooser
// modal to the calling window, whose answer reaches the page when the user closes it. In test
// builds with KELVO_TEST_DIALOG_DIR set they answer from that folder without showing. UI thread.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_desktop/runtime/dialog_request.hpp"
#include "kelvo_desktop/runtime/options.hpp"
#include "runtime/replies.hpp"
#include "runtime/windows.hpp"

namespace kelvo_desktop::runtime {

class Dialogs {
   public:
    // Reads the access table of `options`; it and `windows` must outlive this.
    Dialogs(const Options& options, Windows& windows, std::shared_ptr<Replies> replies);
    Dialogs(const Dialogs&) = delete;
    Dialogs& operator=(const Dialogs&) = delete;

    static bool is_dialog(std::string_view key);

    // Once the access table allows it and the arguments decode; `stopped`: the program is ending,
    // so no dialog shows.
    void run(WebKitURISchemeRequest* request, const std::string& label, const std::string& key,
             const nlohmann::json& args, bool stopped);

   private:
    static nlohmann::json chosen_paths(GtkFileChooser* chooser, bool multiple);
    static GtkWidget* make_file_chooser(const DialogRequest& request, GtkWindow* parent);

    const Options& options_;
    Windows& windows_;
    std::shared_ptr<Replies> replies_;
    std::filesystem::path test_dialog_dir_;  // test builds: dialogs answer from here
};

}  // namespace kelvo_desktop::runtime
