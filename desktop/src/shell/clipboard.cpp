/*
 * Writes text to the system clipboard and clears it again, but only while it still holds the text
 * that was put there. GTK work is passed to the UI thread through an invoker, and the calling
 * thread gets the result back as a value or an error text. One process-wide clipboard, guarded by
 * a mutex, serves the functions that act on the current clipboard. Beside it a keyed digest of the
 * last protected copy is kept, so that copy can later be recognised and cleared without storing
 * its text.
 */
#include "kelvo_desktop/shell/clipboard.hpp"

#include <gtk/gtk.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "kelvo_core/crypto.hpp"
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
    // This error stands if the invoker returns without having run the task.
    std::expected<T, std::string> result =
        std::unexpected(std::string("the UI thread did not run the request"));
    // The task refers to locals of this call, so the invoker must not return while the task is
    // still to run or running.
    const std::function<void()> task = [&] {
        try {
            result = body();
        } catch (const std::exception& e) {
            result = std::unexpected(std::string(e.what()));
        } catch (...) {
            result = std::unexpected(std::string("unexpected failure"));
        }
    };
    // The loop's own thread runs the task itself: handing it to the loop and waiting would never end.
    if (run_on_ui && !g_main_context_is_owner(g_main_context_default())) {
        run_on_ui(task);
    } else {
        // Reached on the thread that owns the main context, and also when no invoker was given;
        // the caller must then be on a thread that may use GTK.
        task();
    }
    return result;
}

// The clipboard owns its copy of the text until another owner takes over; the copy
// is often a password, so it is wiped when released.
void provide_text(GtkClipboard*, GtkSelectionData* data, guint, gpointer owned) {
    // Runs whenever a program asks for the text, possibly long after the write, so it may rely
    // only on the owned copy. The cast to gint cannot overflow, as write_text refuses longer
    // texts.
    const auto* text = static_cast<const kelvo_core::secret::SecretString*>(owned);
    const std::string_view view = text->view();
    gtk_selection_data_set_text(data, view.data(), static_cast<gint>(view.size()));
}

// Called by GTK when the contents are replaced or cleared; this is the one place that frees a copy
// GTK has accepted.
void release_text(GtkClipboard*, gpointer owned) {
    delete static_cast<kelvo_core::secret::SecretString*>(owned);
}

// One opened clipboard. It keeps only a reference to the invoker of the GtkSystemClipboard that
// opened it, so it must not outlive that object.
class GtkClipboardHandle final : public ClipboardHandle {
   public:
    GtkClipboardHandle(GtkClipboard* clipboard, const UiInvoker& run_on_ui)
        : clipboard_(clipboard), run_on_ui_(run_on_ui) {}

    std::expected<std::string, std::string> read_text() override {
        return on_ui<std::string>(run_on_ui_, [&]() -> std::expected<std::string, std::string> {
            // Waits for the owner of the selection while the main loop keeps running, so other
            // events can be handled before it returns. The result is a newly allocated string, or
            // null when there is no text.
            gchar* text = gtk_clipboard_wait_for_text(clipboard_);
            if (text == nullptr) return std::unexpected(std::string("the clipboard holds no text"));
            std::string out(text);
            // The text may be a secret that another program put there.
            kelvo_core::secret::wipe(text, out.size());
            g_free(text);
            // The returned string is a plain copy that does not wipe itself; both callers in these
            // functions wipe it after use.
            return out;
        });
    }

    std::expected<void, std::string> write_text(std::string_view text) override {
        // GTK takes lengths as a signed int, so a larger size could not be passed on.
        if (text.size() > static_cast<std::size_t>(INT_MAX)) {
            return std::unexpected(std::string("the text is too large for the clipboard"));
        }
        return on_ui<void>(run_on_ui_, [&]() -> std::expected<void, std::string> {
            // The list is only a means to get the table of text formats; both are released here,
            // as GTK keeps no pointer to them after the call.
            GtkTargetList* list = gtk_target_list_new(nullptr, 0);
            gtk_target_list_add_text_targets(list, 0);
            gint count = 0;
            GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
            gtk_target_list_unref(list);
            // Belongs to this function until GTK accepts it, and to release_text from then on.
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

    // The display is looked up at each open, on the UI thread, so a missing display is reported
    // then and not at construction.
    std::expected<std::unique_ptr<ClipboardHandle>, std::string> open() override {
        auto clipboard = on_ui<GtkClipboard*>(run_on_ui_, []() -> std::expected<GtkClipboard*, std::string> {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return std::unexpected(std::string("no display is open"));
            // The object belongs to GTK and must not be freed here. This is the copy-and-paste
            // selection, not the one that follows the mouse.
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
// Read and written only under g_clipboard_mutex. Null means that no clipboard has been set.
std::shared_ptr<Clipboard> g_clipboard;

std::expected<void, std::string> with_clipboard(
    const std::function<std::expected<void, std::string>(Clipboard&)>& operation) {
    // Holding a shared pointer keeps the clipboard alive if set_clipboard replaces it meanwhile,
    // and the mutex is free again while the slow operation runs.
    const std::shared_ptr<Clipboard> clipboard = current_clipboard();
    if (!clipboard) return std::unexpected(with_prefix(kErrOpen, "no clipboard is available"));
    return operation(*clipboard);
}

// ---- The last protected copy ----------------------------------------------------------------------

// Remembers the last protected copy by an HMAC-SHA-256 under a random key of this process, so the
// secret itself is not kept and the digest tells nothing outside the process.
class ProtectedCopy {
   public:
    void remember(std::string_view text) {
        // Computed before the lock is taken, which then covers no more than the assignment.
        auto tag = digest(text);
        const std::lock_guard lock(mutex_);
        // Without a digest nothing could be recognised later; a stale one must not stay either.
        last_ = tag ? std::optional(std::move(*tag)) : std::nullopt;
    }

    void forget() noexcept {
        const std::lock_guard lock(mutex_);
        last_.reset();
    }

    // Forgets the copy when it was `text`: its own clear has run.
    void forget_if(std::string_view text) {
        // If the digest cannot be computed, the copy stays remembered, and
        // clear_current_protected_copy can still deal with it.
        auto tag = digest(text);
        const std::lock_guard lock(mutex_);
        if (tag && last_ && same(*tag, *last_)) last_.reset();
    }

    // The digest of the last protected copy, forgotten here.
    std::optional<kelvo_core::secret::SecretBytes> take() noexcept {
        const std::lock_guard lock(mutex_);
        std::optional<kelvo_core::secret::SecretBytes> out = std::move(last_);
        // Moving from an optional leaves it engaged with a moved-from value, so it has to be
        // emptied explicitly.
        last_.reset();
        return out;
    }

    std::expected<kelvo_core::secret::SecretBytes, std::string> digest(std::string_view text) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        return kelvo_core::crypto::hmac(kelvo_core::crypto::HmacAlgorithm::Sha256, key(),
                                        std::span<const std::uint8_t>(bytes, text.size()));
    }

    static bool same(const kelvo_core::secret::SecretBytes& a, const kelvo_core::secret::SecretBytes& b) {
        // CRYPTO_memcmp takes the same time wherever the digests differ; the sizes must be equal
        // first, as it reads that many bytes from both.
        return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
    }

   private:
    std::span<const std::uint8_t> key() {
        // The key is made on first use and then stays the same, since digests made under different
        // keys would never match.
        std::call_once(key_once_, [this] {
            key_ = kelvo_core::secret::SecretBytes(32);
            kelvo_core::crypto::random_bytes(key_.span());
        });
        return key_.span();
    }

    std::once_flag key_once_;
    kelvo_core::secret::SecretBytes key_;
    // Guards last_ alone; key_ is written once, under key_once_.
    std::mutex mutex_;
    std::optional<kelvo_core::secret::SecretBytes> last_;
};

ProtectedCopy& protected_copy() {
    static ProtectedCopy copy;
    return copy;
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

// Leaves the remembered protected copy untouched; write_current_clipboard adds that step.
std::expected<void, std::string> write_clipboard(Clipboard& clipboard, std::string_view text) {
    auto handle = clipboard.open();
    if (!handle) return std::unexpected(with_prefix(kErrOpen, handle.error()));
    if (auto written = (*handle)->write_text(text); !written) {
        return std::unexpected(with_prefix(kErrWrite, written.error()));
    }
    return {};
}

// Success means that the expected text is no longer there, either cleared now or already replaced
// by something else, which is left alone. A clipboard without text is a read error.
std::expected<void, std::string> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected) {
    auto handle = clipboard.open();
    if (!handle) return std::unexpected(with_prefix(kErrOpen, handle.error()));
    auto current = (*handle)->read_text();
    if (!current) return std::unexpected(with_prefix(kErrRead, current.error()));
    // Compared first and wiped straight after, so that no return path below leaves the text behind
    // in memory.
    const bool same = *current == expected;
    kelvo_core::secret::wipe(current->data(), current->size());
    if (!same) return {};
    if (auto cleared = (*handle)->write_text(""); !cleared) {
        return std::unexpected(with_prefix(kErrClear, cleared.error()));
    }
    return {};
}

std::expected<void, std::string> write_current_clipboard(std::string_view text, CopyKind kind) {
    auto written = with_clipboard([&](Clipboard& clipboard) { return write_clipboard(clipboard, text); });
    // A failed write may have left the earlier copy in place, so it is still remembered then.
    if (written) {
        if (kind == CopyKind::protected_secret) {
            protected_copy().remember(text);
        } else {
            // An ordinary copy has replaced the protected one, so there is nothing left to clear.
            protected_copy().forget();
        }
    }
    return written;
}

std::expected<void, std::string> clear_current_clipboard_if_matches(std::string_view expected) {
    auto cleared =
        with_clipboard([&](Clipboard& clipboard) { return clear_clipboard_if_matches(clipboard, expected); });
    // Drops the memory only if it is of this same text; a newer protected copy with other contents
    // stays remembered.
    if (cleared) protected_copy().forget_if(expected);
    return cleared;
}

std::expected<void, std::string> clear_current_protected_copy() {
    // Forgotten before the clipboard is touched, so of two concurrent calls only one goes on to
    // clear. A failure further down does not bring the memory back.
    std::optional<kelvo_core::secret::SecretBytes> last = protected_copy().take();
    if (!last) return {};
    return with_clipboard([&](Clipboard& clipboard) -> std::expected<void, std::string> {
        auto handle = clipboard.open();
        if (!handle) return std::unexpected(with_prefix(kErrOpen, handle.error()));
        auto current = (*handle)->read_text();
        if (!current) return std::unexpected(with_prefix(kErrRead, current.error()));
        // The secret is no longer known here, so the present text is digested under the same key
        // and the digests are compared. The digest has to be taken before the text is wiped.
        auto held = protected_copy().digest(*current);
        kelvo_core::secret::wipe(current->data(), current->size());
        if (!held) return std::unexpected(with_prefix(kErrRead, held.error()));
        if (!ProtectedCopy::same(*held, *last)) return {};
        if (auto cleared = (*handle)->write_text(""); !cleared) {
            return std::unexpected(with_prefix(kErrClear, cleared.error()));
        }
        return {};
    });
}

}  // namespace kelvo_desktop::clipboard
