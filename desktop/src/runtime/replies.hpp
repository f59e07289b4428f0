#pragma once
// The answers to the pages' calls: the reply envelopes, and the calls held until a command, a
// service or a dialog has its answer. A call is a request to the app's own command address; its
// answer goes back as the bytes of the response body. UI thread, apart from answer_later.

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

// A command's answer as the page gets it. A large answer carries a tag (a keyed digest of its
// text): a later call that names the tag it holds gets {"same": tag} instead of the same megabytes
// again, and the page keeps the value it already has.
struct CommandAnswer {
    AnswerText text;
    AnswerText changes;   // a large answer as its changes to the call's argument, when written
    std::string tag;      // set for a large answer
    bool same = false;    // the page holds this answer already
    bool resend = false;  // the call's changes do not fit what is held: the page sends it whole
};
// The answers that get a tag: a vault and its kind, not the everyday small ones.
inline constexpr std::size_t kTaggedAnswerBytes = std::size_t{1} << 16;
// Changes up to this size travel in the call's answer; beyond it the whole answer is handed over.
inline constexpr std::size_t kInlineChangesBytes = std::size_t{1} << 18;

// Whether a JSON text can stand as a script expression that only builds its value: outside its
// strings nothing but JSON's punctuation, numbers and literals (no call, assignment or comment can
// form), every string closed on its line, and no "__proto__" key (which a script would take as
// the object's prototype). A text that is not valid JSON may pass; it is then a syntax error,
// which runs nothing.
bool script_safe_json(std::string_view text) noexcept;

class Replies {
   public:
    Replies() = default;
    Replies(const Replies&) = delete;
    Replies& operator=(const Replies&) = delete;

    // Answers a call at once.
    static void reply_now(WebKitURISchemeRequest* request, const std::string& envelope);
    // Answers a call that is refused before it is read (not a page of the program).
    static void refuse(WebKitURISchemeRequest* request, const std::string& envelope);
    // Keeps the call for a later answer; the id names it.
    std::uint64_t hold(WebKitURISchemeRequest* request);
    // Answers the held call `id`, if it is still held.
    void finish(std::uint64_t id, const std::string& envelope);
    // Answers every held call.
    void finish_all(const std::string& envelope);

    // From any thread: the held call `id` gets its answer on the UI thread, unless the replies
    // or the call are gone by then.
    static void answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                             std::expected<std::string, std::string> result);
    // The same for a command's answer: the body is sent from the shared text itself, which its
    // holders wipe when the last one lets go.
    static void answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                             std::expected<CommandAnswer, std::string> result);

   private:
    struct Handover;
    void finish_answer(std::uint64_t id, CommandAnswer answer);
    // Hands a large answer to the page as the argument of a script call; false when it cannot
    // (the answer stays).
    bool hand_over(WebKitURISchemeRequest* request, CommandAnswer& answer);
    static void send_body(WebKitURISchemeRequest* request, CommandAnswer answer);
    // {open}{text}{close} as one body; `open` must outlive the response (a literal).
    static void send_pieces(WebKitURISchemeRequest* request, std::string_view open, AnswerText text,
                            const std::string& close);

    std::map<std::uint64_t, WebKitURISchemeRequest*> pending_;  // each holds a reference
    std::uint64_t next_reply_ = 0;
    std::uint64_t next_handover_ = 0;
};

}  // namespace kelvo_desktop::runtime
