#pragma once
// An in-memory clipboard for unit tests: holds a text, nothing, or content that is
// not text, and can be told to fail at each step with a description.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvo_desktop/shell/clipboard.hpp"

namespace desktop_test {

class FakeClipboard : public kelvo_desktop::clipboard::Clipboard {
   public:
    // Absent: the clipboard is empty or holds something other than text.
    std::optional<std::string> text;
    std::optional<std::string> fail_open;
    std::optional<std::string> fail_read;
    std::optional<std::string> fail_write;
    std::vector<std::string> writes;  // every text written, in order

    std::expected<std::unique_ptr<kelvo_desktop::clipboard::ClipboardHandle>, std::string> open() override {
        if (fail_open) return std::unexpected(*fail_open);
        return std::make_unique<Handle>(*this);
    }

   private:
    class Handle : public kelvo_desktop::clipboard::ClipboardHandle {
       public:
        explicit Handle(FakeClipboard& owner) : owner_(owner) {}
        std::expected<std::string, std::string> read_text() override {
            if (owner_.fail_read) return std::unexpected(*owner_.fail_read);
            if (!owner_.text) return std::unexpected(std::string("the clipboard holds no text"));
            return *owner_.text;
        }
        std::expected<void, std::string> write_text(std::string_view value) override {
            if (owner_.fail_write) return std::unexpected(*owner_.fail_write);
            owner_.text = std::string(value);
            owner_.writes.emplace_back(value);
            return {};
        }

       private:
        FakeClipboard& owner_;
    };
};

}  // namespace desktop_test
