#pragma once
// The system clipboard for the pages: writing a text, and emptying the clipboard
// only while it still holds a given text (the copy buttons clear what they copied
// a minute later, unless something else was copied meanwhile). A lock reloads the
// pages and drops their pending clears, so the program itself empties the clipboard
// at a lock while it still holds the last protected copy.
//
// The clipboard sits behind a small interface: the toolkit's clipboard in the
// program, a fake in unit tests. The toolkit's clipboard must be used on the UI
// thread while commands run on a worker thread, so it takes a "run on the UI
// thread and wait" function from the runtime.

#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_desktop/session/command_context.hpp"

namespace kelvo_desktop::clipboard {

inline constexpr std::string_view kErrOpen = "Failed to open clipboard: ";
inline constexpr std::string_view kErrWrite = "Failed to write clipboard: ";
inline constexpr std::string_view kErrRead = "Failed to read clipboard: ";
inline constexpr std::string_view kErrClear = "Failed to clear clipboard: ";

// An open handle on the standard clipboard selection (never the primary selection).
// Failures carry the clipboard service's own description.
class ClipboardHandle {
   public:
    virtual ~ClipboardHandle() = default;
    // The current text. Empty clipboard and content that is not text are failures.
    virtual std::expected<std::string, std::string> read_text() = 0;
    // Sets the text exactly (the empty text included) and returns at once; the
    // content stays available to other programs afterwards.
    virtual std::expected<void, std::string> write_text(std::string_view text) = 0;
};

class Clipboard {
   public:
    virtual ~Clipboard() = default;
    virtual std::expected<std::unique_ptr<ClipboardHandle>, std::string> open() = 0;
};

// Runs the task on the UI thread and returns once it has run there.
using UiInvoker = std::function<void(const std::function<void()>& task)>;

// The toolkit's clipboard of the default display. Every clipboard call goes through
// `run_on_ui`, except on the thread running the main loop (a lock clears the clipboard
// from there), where waiting for the loop would never end; an empty invoker runs them
// on the calling thread (which must then be the UI thread).
std::shared_ptr<Clipboard> make_gtk_clipboard(UiInvoker run_on_ui);

// The clipboard the commands use, set once by start-up. Until then the commands fail
// with the open error.
void set_clipboard(std::shared_ptr<Clipboard> clipboard);
std::shared_ptr<Clipboard> current_clipboard();

// The operations over a given clipboard; failures carry the fixed prefixes above.
std::expected<void, std::string> write_clipboard(Clipboard& clipboard, std::string_view text);
// Compares bytes exactly (no trimming, case folding or normalisation); success
// whether or not the clipboard was emptied.
std::expected<void, std::string> clear_clipboard_if_matches(Clipboard& clipboard, std::string_view expected);

// How a copy is treated at a lock: a protected copy (a secret the page clears again
// later) is emptied from the clipboard by the lock unless something else was copied since.
enum class CopyKind { plain, protected_secret };

// The same over the clipboard set at start-up. Of the last protected copy only a keyed
// digest is kept, never the text: a later write forgets it, and so does a clear asked
// for the same text.
std::expected<void, std::string> write_current_clipboard(std::string_view text,
                                                         CopyKind kind = CopyKind::plain);
std::expected<void, std::string> clear_current_clipboard_if_matches(std::string_view expected);

// For a lock: empties the clipboard set at start-up if it still holds exactly the last
// protected copy, and forgets that copy in any case. Success when there was nothing to do;
// failures carry the fixed prefixes above. May be called on the UI thread.
std::expected<void, std::string> clear_current_protected_copy();

}  // namespace kelvo_desktop::clipboard
