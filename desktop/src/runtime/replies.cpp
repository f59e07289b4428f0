// The pages' calls: answered at once, or held and answered on the UI thread later.

#include "runtime/replies.hpp"

#include <libsoup/soup.h>

#include <cctype>
#include <utility>

#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/runtime/options.hpp"

namespace kelvo_desktop::runtime {

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ok_envelope(std::string_view answer_json) {
    std::string out = "{\"ok\":";
    out += answer_json;
    out += '}';
    return out;
}

std::string err_envelope(std::string_view message) {
    return json_text(nlohmann::json{{"err", std::string(message)}});
}

namespace {

// A view of shared secret text as bytes: the bytes keep the text alive until the engine has
// read them, and the text is wiped when its last holder lets go.
GBytes* bytes_of(const AnswerText& text, std::string_view part) {
    return g_bytes_new_with_free_func(
        part.data(), part.size(), [](gpointer held) { delete static_cast<AnswerText*>(held); },
        new AnswerText(text));
}

GBytes* bytes_of(std::string_view literal) {
    return g_bytes_new_static(literal.data(), literal.size());
}

// Answers are never stored: the page reads each one once. Only the app's own pages may read them
// (the call address is of another origin than the pages).
void respond(WebKitURISchemeRequest* request, guint status, GInputStream* body, gint64 size) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, size);
    g_object_unref(body);
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json; charset=utf-8");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void respond_text(WebKitURISchemeRequest* request, guint status, const std::string& envelope) {
    std::string copy = envelope;
    const AnswerText text = kelvo_core::secret::share_and_wipe(copy);
    GBytes* bytes = bytes_of(text, text->view());
    GInputStream* body = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    respond(request, status, body, static_cast<gint64>(text->size()));
}

}  // namespace

void Replies::reply_now(WebKitURISchemeRequest* request, const std::string& envelope) {
    respond_text(request, SOUP_STATUS_OK, envelope);
}

void Replies::refuse(WebKitURISchemeRequest* request, const std::string& envelope) {
    respond_text(request, SOUP_STATUS_FORBIDDEN, envelope);
}

std::uint64_t Replies::hold(WebKitURISchemeRequest* request) {
    const std::uint64_t id = ++next_reply_;
    pending_[id] = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
    return id;
}

void Replies::finish(std::uint64_t id, const std::string& envelope) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    WebKitURISchemeRequest* request = it->second;
    pending_.erase(it);
    reply_now(request, envelope);
    g_object_unref(request);
}

namespace {

bool digit_at(std::string_view text, std::size_t i) noexcept {
    return i < text.size() && text[i] >= '0' && text[i] <= '9';
}

// The length of the literal word (true, false, null) at `i`, or 0.
std::size_t word_at(std::string_view text, std::size_t i) noexcept {
    for (std::string_view word : {"true", "false", "null"}) {
        if (text.substr(i, word.size()) != word) continue;
        const std::size_t end = i + word.size();
        const bool alone = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end]));
        return alone ? word.size() : 0;
    }
    return 0;
}

}  // namespace

bool script_safe_json(std::string_view text) noexcept {
    if (text.find("\"__proto__\"") != std::string_view::npos) return false;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                if (++i == text.size() || static_cast<unsigned char>(text[i]) < 0x20) return false;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return false;  // a raw line break would end a script's string
            }
            continue;
        }
        // Outside strings: JSON's punctuation, its three words and numbers, nothing that could
        // name a variable or change one.
        constexpr std::string_view kPunctuationAndDigits = "{}[],: \t\n\r0123456789";
        const bool after_exponent = i > 0 && (text[i - 1] == 'e' || text[i - 1] == 'E');
        if (c == '"') {
            in_string = true;
        } else if (kPunctuationAndDigits.find(c) != std::string_view::npos) {
            continue;
        } else if (c == '-') {
            if (!digit_at(text, i + 1) && !after_exponent) return false;
        } else if (c == '+') {
            if (!after_exponent) return false;
        } else if (c == '.') {
            if (i == 0 || !digit_at(text, i - 1) || !digit_at(text, i + 1)) return false;
        } else if (c == 'e' || c == 'E') {
            if (i == 0 || !digit_at(text, i - 1)) return false;
        } else {
            const std::size_t word = word_at(text, i);
            if (word == 0) return false;
            i += word - 1;
        }
    }
    return !in_string;
}

// A large answer handed to the page as the argument of one script call, then the call answered
// with {"held": key, "tag": tag}: the engine moves a response body in 8 KiB pieces, one message
// and one main-loop turn each, which costs far more than the text itself. The call is answered
// only once the page holds the value, so the page never looks for one that has not arrived.
struct Replies::Handover {
    WebKitURISchemeRequest* request;  // referenced
    CommandAnswer answer;
    std::string key;
};

bool Replies::hand_over(WebKitURISchemeRequest* request, CommandAnswer& answer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    if (view == nullptr || !is_own_page(webkit_web_view_get_uri(view))) return false;
    const std::string_view text = answer.text->view();
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) || !script_safe_json(text))
        return false;
    auto* handover = new Handover{
        .request = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)),
        .answer = std::move(answer),
        .key = std::to_string(++next_handover_),
    };
    // The script is the JSON text itself as the call's argument, which the engine builds as it
    // reads the script, with no string to unescape and parse again. A script is carried as one
    // string, while a value passed beside it would first be made a value of a script context in
    // this process, which keeps it until that context is dropped, long after a lock. The engine's
    // copies of the script are freed through the program's own heap, which wipes what it frees;
    // this one is wiped here.
    std::string script;
    script.reserve(text.size() + handover->key.size() + 32);
    script += "__KELVO_TAKE__([\"";
    script += handover->key;
    script += "\",";
    script += text;
    script += "])";
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Handover> h(static_cast<Handover*>(data));
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            const bool taken = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
            if (value != nullptr) g_object_unref(value);
            if (error != nullptr) g_error_free(error);
            if (taken) {
                reply_now(h->request, "{\"held\":\"" + h->key + "\",\"tag\":\"" + h->answer.tag + "\"}");
            } else {
                // A page without the taker (one being replaced): the body carries the answer.
                send_body(h->request, std::move(h->answer));
            }
            g_object_unref(h->request);
        },
        handover);
    kelvo_core::secret::wipe(script.data(), script.size());
    return true;
}

// {"ok": <answer>} streamed from three pieces: the answer's own bytes are never copied. A tag
// (hexadecimal, so it needs no escaping) rides in the closing piece.
void Replies::send_body(WebKitURISchemeRequest* request, CommandAnswer answer) {
    send_pieces(request, "{\"ok\":", std::move(answer.text),
                answer.tag.empty() ? std::string("}") : ",\"tag\":\"" + answer.tag + "\"}");
}

void Replies::send_pieces(WebKitURISchemeRequest* request, std::string_view open, AnswerText text,
                          const std::string& close) {
    GInputStream* body = g_memory_input_stream_new();
    auto* stream = G_MEMORY_INPUT_STREAM(body);
    for (GBytes* part :
         {bytes_of(open), bytes_of(text, text->view()), g_bytes_new(close.data(), close.size())}) {
        g_memory_input_stream_add_bytes(stream, part);
        g_bytes_unref(part);
    }
    const auto size = static_cast<gint64>(open.size() + text->size() + close.size());
    text.reset();  // the stream holds the text now
    respond(request, SOUP_STATUS_OK, body, size);
}

void Replies::finish_answer(std::uint64_t id, CommandAnswer answer) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    WebKitURISchemeRequest* request = it->second;
    pending_.erase(it);
    if (answer.resend) {
        reply_now(request, "{\"resend\":true}");
    } else if (answer.same) {
        reply_now(request, "{\"same\":\"" + answer.tag + "\"}");
    } else if (answer.changes && !answer.tag.empty()) {
        send_pieces(request, "{\"changes\":", answer.changes, ",\"tag\":\"" + answer.tag + "\"}");
    } else if (answer.tag.empty() || !hand_over(request, answer)) {
        send_body(request, std::move(answer));
    }
    g_object_unref(request);
}

void Replies::finish_all(const std::string& envelope) {
    auto pending = std::exchange(pending_, {});
    for (auto& [id, request] : pending) {
        reply_now(request, envelope);
        g_object_unref(request);
    }
}

void Replies::answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                           std::expected<std::string, std::string> result) {
    std::string envelope = result ? ok_envelope(*result) : err_envelope(result.error());
    post_to_ui([weak = std::move(weak), id, envelope = std::move(envelope)] {
        auto self = weak.lock();
        if (!self) return;
        self->finish(id, envelope);
    });
}

void Replies::answer_later(std::weak_ptr<Replies> weak, std::uint64_t id,
                           std::expected<CommandAnswer, std::string> result) {
    if (!result) {
        return answer_later(
            std::move(weak), id,
            std::expected<std::string, std::string>(std::unexpect, std::move(result.error())));
    }
    post_to_ui([weak = std::move(weak), id, answer = std::move(*result)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->finish_answer(id, std::move(answer));
    });
}

}  // namespace kelvo_desktop::runtime
