#include "kelvo_desktop/shell/clipboard.hpp"

#include <gtk/gtk.h>

#include <climits>
#include <exception>
#include <mutex>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::clipboard {

namespace {

std::string with_prefix(std::string_view prefix, std::string_view description) {
    std::string out(prefix);
    out += description;
    return out;
}

// ---- The toolkit's clipboard ----------------------------------------------------------------

// Runs `body` through the invoker and hands back its result. Nothing may unwind
// into the toolkit's main loop: an exception becomes the failure text.
template <class T>
std::expected<T, std::string> on_ui(const UiInvoker& run_on_ui,
                                    const std::function<std::expected<T, std::string>()>& body) {
    std::expected<T, std::string> result =
        std::unexpected(std::string("the UI thread did not run the request"));
    const std::function<void()> task = [&] {
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        } catch (...) {
            result = std::unexpected(std::string("unexpected failure"));
        }
    };
    if (run_on_ui) {
        run_on_ui(task);
    } else {
        task();
    }
    return result;
}

// The clipboard owns its copy of the text until another owner takes over; the copy
// is often a password, so it is wiped when released.
void provide_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
    const auto* text = static_cast<const kelvo_core::secret::SecretString*>(owned);
    const std::string_view view = text->view();
    gtk_selection_data_set_text(data, view.data(), static_cast<gint>(view.size()));
}

void release_text(GtkClipboard*, gpointer owned) {
    delete static_cast<kelvo_core::secret::SecretString*>(owned);
}

class GtkClipboardHandle final : public ClipboardHandle {
   public:
    GtkClipboardHandle(GtkClipboard* clipboard, const UiInvoker& run_on_ui)
        : clipboard_(clipboard), run_on_ui_(run_on_ui) {}

    std::expected<std::string, std::string> read_text() override {
        return on_ui<std::string>(run_on_ui_, [&]() -> std::expected<std::string, std::string> {
            gchar* text = gtk_clipboard_wait_for_text(clipboard_);
            if (text == nullptr) return std::unexpected(std::string("the clipboard holds no text"));
            std::string out(text);
            // The text may be a secret that another program put there.
            kelvo_core::secret::wipe(text, out.size());
            g_free(text);
            return out;
        });
    }

    std::expected<void, std::string> write_text(std::string_view text) override {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::unexpected(std::string("the text is too large for the clipboard"));
        }
        return on_ui<void>(run_on_ui_, [&]() -> std::expected<void, std::string> {
            GtkTargetList* list = gtk_target_list_new(nullptr, 0);
            gtk_target_list_add_text_targets(list, 0);
            gint count = 0;
            GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
            gtk_target_list_unref(list);
            auto* owned = new kelvo_core::secret::SecretString(text);
            const gboolean taken = gtk_clipboard_set_with_data(clipboard_, targets, static_cast<guint>(count),
                                                               provide_text, release_text, owned);
            gtk_target_table_free(targets, count);
            if (!taken) {
                delete owned;  // the toolkit keeps it only when it took the selection
                return std::unexpected(std::string("the display refused the clipboard ownership"));
            }
            return {};
        });
    }

   private:
    GtkClipboard* clipboard_;
    const UiInvoker& run_on_ui_;
};

class GtkSystemClipboard final : public Clipboard {
   public:
    explicit GtkSystemClipboard(UiInvoker run_on_ui) : run_on_ui_(std::move(run_on_ui)) {}

    std::expected<std::unique_ptr<ClipboardHandle>, std::string> open() override {
        auto clipboard = on_ui<GtkClipboard*>(run_on_ui_, []() -> std::expected<GtkClipboard*, std::string> {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return std::unexpected(std::string("no display is open"));
            GtkClipboard* selection = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
            if (selection == nullptr) return std::unexpected(std::string("the display has no clipboard"));
            return selection;
        });
        if (!clipboard) return std::unexpected(std::move(clipboard.error()));
        return std::make_unique<GtkClipboardHandle>(*clipboard, run_on_ui_);
    }

   private:
    UiInvoker run_on_ui_;
};

// ---- The program's clipboard --------------------------------------------------------------------

std::mutex g_clipboard_mutex;
std::shared_ptr<Clipboard> g_clipboard;

std::expected<void, std::string> with_clipboard(
    const std::function<std::expected<void, std::string>(Clipboard&)>& operation) {
    const std::shared_ptr<Clipboard> clipboard = current_clipboard();
    if (!clipboard) return std::unexpected(with_prefix(kErrOpen, "no clipboard is available"));
    return operation(*clipboard);
}

}  // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(UiInvoker run_on_ui) {
    return std::make_shared<GtkSystemClipboard>(std::move(run_on_ui));
}

void set_clipboard(std::shared_ptr<Clipboard> clipboard) {
    const std::lock_guard lock(g_clipboard_mutex);
    g_clipboard = std::move(clipboard);
}

std::shared_ptr<Clipboard> current_clipboard() {
    const std::lock_guard lock(g_clipboard_mutex);
    return g_clipboard;
}

std::expected<void, std::string> write_clipboard(Clipboard& clipboard, std::string_view text) {
    auto handle = clipboard.open();
    if (!handle) return std::unexpected(with_prefix(kErrOpen, handle.error()));
    if (auto written = (*handle)->write_text(text); !written) {
        return std::unexpected(with_prefix(kErrWrite, written.error()));
    }
    return {};
}

std::expected<void, std::string> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected) {
    auto handle = clipboard.open();
    if (!handle) return std::unexpected(with_prefix(kErrOpen, handle.error()));
    auto current = (*handle)->read_text();
    if (!current) return std::unexpected(with_prefix(kErrRead, current.error()));
    const bool same = *current == expected;
    kelvo_core::secret::wipe(current->data(), current->size());
    if (!same) return {};
    if (auto cleared = (*handle)->write_text(""); !cleared) {
        return std::unexpected(with_prefix(kErrClear, cleared.error()));
    }
    return {};
}

std::expected<void, std::string> write_current_clipboard(std::string_view text) {
    return with_clipboard([&](Clipboard& clipboard) { return write_clipboard(clipboard, text); });
}

std::expected<void, std::string> clear_current_clipboard_if_matches(std::string_view expected) {
    return with_clipboard(
        [&](Clipboard& clipboard) { return clear_clipboard_if_matches(clipboard, expected); });
}

}  // namespace kelvo_desktop::clipboard
