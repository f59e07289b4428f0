// The file dialogs: the toolkit's file chooser, or the test folder's answer.

#include "runtime/dialogs.hpp"

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <utility>

#include "kelvo_desktop/shell/access.hpp"

namespace kelvo_desktop::runtime {
namespace {

// "*.html" matching any letter case, as users name their files.
std::string extension_pattern(std::string_view ext) {
    // "htm" becomes "*.[hH][tT][mM]". Glob characters get a backslash so that they match
    // literally; digits and dots pass unchanged.
    std::string out = "*.";
    for (const char c : ext) {
        if (g_ascii_isalpha(c)) {
            out += '[';
            out += g_ascii_tolower(c);
            out += g_ascii_toupper(c);
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

Dialogs::Dialogs(const Options& options, Windows& windows, std::shared_ptr<Replies> replies)
    : options_(options), windows_(windows), replies_(std::move(replies)) {
#ifdef KELVO_DESKTOP_TEST_MODE
    // An empty variable counts as unset: the folder stays empty, and run takes that to mean a real
    // chooser.
    if (const char* dir = std::getenv(std::string(kTestDialogDirEnv).c_str()); dir != nullptr && *dir != '\0')
        test_dialog_dir_ = dir;
#endif
}

bool Dialogs::is_dialog(std::string_view key) {
    return key == kDialogSave || key == kDialogOpen;
}

// "plugin:dialog|save" and "plugin:dialog|open": a file chooser modal to the calling window.
// The page's promise is answered when the user closes it: the chosen path (a list for
// "multiple"), or null when cancelled.
void Dialogs::run(WebKitURISchemeRequest* request, const std::string& label, const std::string& key,
                  const nlohmann::json& args, bool stopped) {
    // Without an access handler the call is refused. The check comes before decoding, so a page
    // without permission gets the refusal whatever its arguments are.
    auto allowed = options_.access
                       ? options_.access(label, key, std::nullopt)
                       : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
    if (!allowed) return Replies::reply_now(request, err_envelope(allowed.error()));
    auto decoded = decode_dialog_request(key, args);
    if (!decoded) return Replies::reply_now(request, err_envelope(decoded.error()));
#ifdef KELVO_DESKTOP_TEST_MODE
    // This stands before the check of stopped, so the test folder still answers while the program
    // is ending.
    if (!test_dialog_dir_.empty())
        return Replies::reply_now(request,
                                  ok_envelope(json_text(test_dialog_answer(test_dialog_dir_, *decoded))));
#endif
    if (stopped) return Replies::reply_now(request, err_envelope(kShuttingDown));
    // The label may match no window; the chooser then opens without a parent.
    Window* parent = windows_.find(label);
    GtkWidget* dialog = make_file_chooser(*decoded, parent != nullptr ? GTK_WINDOW(parent->window) : nullptr);
    // The request is held only after every early reply above, so it is not answered twice. From
    // here on the id alone leads to it.
    const std::uint64_t id = replies_->hold(request);
    // What the response handler needs after run has returned. The weak pointer keeps an open
    // dialog from prolonging the life of Replies.
    struct Waiting {
        std::weak_ptr<Replies> replies;
        std::uint64_t id;
        bool multiple;
    };
    // The signal's closure owns the Waiting and deletes it through the last callback, even if the
    // dialog goes away without a response.
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* waiting = static_cast<Waiting*>(data);
            nlohmann::json answer = nullptr;
            // Any other response, such as Cancel or closing the dialog's window, leaves the answer
            // null.
            if (response == GTK_RESPONSE_ACCEPT)
                answer = chosen_paths(GTK_FILE_CHOOSER(d), waiting->multiple);
            // If the id has already been answered, for example by finish_all, finish does nothing.
            if (auto replies = waiting->replies.lock())
                replies->finish(waiting->id, ok_envelope(json_text(answer)));
            // The dialog stays until it is destroyed here, which must come after chosen_paths has
            // read the selection from it.
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Waiting{replies_, id, decoded->multiple && !decoded->save},
        [](gpointer data, GClosure*) { delete static_cast<Waiting*>(data); }, GConnectFlags{});
    gtk_widget_show(dialog);
}

// Gives a string or, for multiple, a list that is never empty; null means that nothing was chosen,
// so the page sees the same value as for a cancel.
nlohmann::json Dialogs::chosen_paths(GtkFileChooser* chooser, bool multiple) {
    if (!multiple) {
        gchar* name = gtk_file_chooser_get_filename(chooser);
        if (name == nullptr) return nullptr;
        nlohmann::json out = std::string(name);
        g_free(name);
        return out;
    }
    nlohmann::json out = nlohmann::json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next)
        out.push_back(std::string(static_cast<char*>(n->data)));
    // The caller owns both the list and the names in it; the loop above has already copied them.
    g_slist_free_full(names, g_free);
    return out.empty() ? nlohmann::json() : out;
}

// Builds the chooser without showing it. Saving takes precedence: with save set, directory and
// multiple have no effect.
GtkWidget* Dialogs::make_file_chooser(const DialogRequest& request, GtkWindow* parent) {
    const GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = request.save ? "_Save" : request.directory ? "_Select" : "_Open";
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(request.title ? request.title->c_str() : nullptr, parent, action,
                                    "_Cancel", GTK_RESPONSE_CANCEL, accept, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Restricts the choice to local files, since the answer is read back as file system paths.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (request.multiple && !request.save) gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // Without a folder of its own the chooser would open in the program's working directory (for
    // the run command, the source tree): start in the user's documents, else the home folder.
    bool folder_set = false;
    if (request.default_path && !request.default_path->empty()) {
        const std::filesystem::path proposed(*request.default_path);
        std::error_code ec;
        // The error_code form does not throw: a path that is missing or can't be read simply
        // counts as no folder.
        if (std::filesystem::is_directory(proposed, ec)) {
            folder_set = gtk_file_chooser_set_current_folder(chooser, proposed.c_str());
        } else {
            // When saving, "/home/a/report.html" starts in "/home/a" with "report.html" proposed.
            // A bare "report.html" has no parent folder, so the name is proposed but the folder
            // comes from the fallback below.
            const auto folder = proposed.parent_path();
            if (!folder.empty() && std::filesystem::is_directory(folder, ec))
                folder_set = gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            // A file to be saved need not exist, so only its name is filled in. A file to be
            // opened is preselected only if it exists, and selecting it also sets the folder.
            if (request.save && !proposed.filename().empty())
                gtk_file_chooser_set_current_name(chooser, proposed.filename().c_str());
            else if (!request.save && std::filesystem::exists(proposed, ec))
                folder_set = gtk_file_chooser_set_filename(chooser, proposed.c_str());
        }
    }
    if (!folder_set) {
        // GLib owns this string, so it is not freed; it is null when the user has no documents
        // folder configured.
        const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
        std::error_code ec;
        if (documents && std::filesystem::is_directory(documents, ec))
            gtk_file_chooser_set_current_folder(chooser, documents);
        else
            gtk_file_chooser_set_current_folder(chooser, g_get_home_dir());
    }
    for (const auto& filter : request.filters) {
        GtkFileFilter* f = gtk_file_filter_new();
        gtk_file_filter_set_name(f, filter.name.c_str());
        for (const auto& ext : filter.extensions)
            gtk_file_filter_add_pattern(f, extension_pattern(ext).c_str());
        gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    return dialog;
}

}  // namespace kelvo_desktop::runtime
