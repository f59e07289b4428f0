#pragma once
// The answers to the pages' calls: the reply envelopes, and the replies held until a command,
// a service or a dialog has its answer. UI thread, apart from answer_later.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kelvo_desktop/runtime/options.hpp"

namespace kelvo_desktop::runtime {

// Text that must reach the page as a JSON string: invalid UTF-8 is replaced, never thrown on.
std::string json_text(const nlohmann::json& value);
// What the page's promise gets: {"ok": answer} resolves it, {"err": text} rejects it.
std::string ok_envelope(std::string_view answer_json);
std::string err_envelope(std::string_view message);

class Replies {
   public:
    Replies() = default;
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    // Answers a call at once.
    static void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope);
    // Keeps the call's reply for a later answer; the id names it.
    std::uint64_t hold(JSCValue* message, WebKitScriptMessageReply* reply);
    // Answers the held reply `id`, if it is still held.
    void finish(std::uint64_t id, const std::string& envelope);
    // Answers every held reply.
    void finish_all(const std::string& envelope);

    // From any thread: the held reply `id` gets its answer on the UI thread, unless the replies
    // or the reply are gone by then.
    static void answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                             std::expected<std::string, std::string> result);
    // The same for a command's answer, whose text (and the envelope around it) is wiped once sent.
    static void answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                             std::expected<AnswerText, std::string> result);

   private:
    struct PendingReply {
        WebKitScriptMessageReply* reply = nullptr;
        JSCContext* context = nullptr;
    };

    static void finish_reply(PendingReply& pending, const char* envelope);
    // Answers the held reply `id` with a NUL-terminated envelope.
    void finish_text(std::uint64_t id, const char* envelope);

    std::map<std::uint64_t, PendingReply> pending_;
    std::uint64_t next_reply_ = 0;
};

}  // namespace kelvo_desktop::runtime
