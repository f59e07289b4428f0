#pragma once
// The input-order gate (kelvo_desktop/input_order.hpp) on one web view of the runtime.

#include <webkit2/webkit2.h>

#include <memory>

namespace kelvo_desktop::runtime {

// The script message channel on which the page reports the key presses it has seen.
inline constexpr const char* kInputChannelName = "kelvoInput";

// Page script run at document start in the top frame: counts every key press the page sees,
// before any handler of the page, and reports the count.
inline constexpr const char* kInputReportScript = R"JS((() => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelvoInput;
  if (!channel) return;
  let keys = 0;
  window.addEventListener('keydown', () => {
    keys += 1;
    try { channel.postMessage(keys); } catch (e) { /* the program will stop waiting on its own */ }
  }, true);
})();)JS";

class ViewInput {
   public:
    // Registers the report channel on `content` and watches the view's input and documents.
    // Null when the channel cannot be registered (the view then works without the gate).
    static std::unique_ptr<ViewInput> attach(WebKitWebView* view, WebKitUserContentManager* content);
    ~ViewInput();
    ViewInput(const ViewInput&) = delete;
    ViewInput& operator=(const ViewInput&) = delete;

    struct State;

   private:
    explicit ViewInput(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kelvo_desktop::runtime
