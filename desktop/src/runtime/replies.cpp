// The pages' calls: answered at once, or held and answered on the UI thread later.

#include "runtime/replies.hpp"

#include <libsoup/soup.h>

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

// {"ok": <answer>} streamed from three pieces: the answer's own bytes are never copied. A tag
// (hexadecimal, so it needs no escaping) rides in the closing piece.
void Replies::finish_answer(std::uint64_t id, CommandAnswer answer) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    WebKitURISchemeRequest* request = it->second;
    pending_.erase(it);
    if (answer.same) {
        reply_now(request, "{\"same\":\"" + answer.tag + "\"}");
        g_object_unref(request);
        return;
    }
    constexpr std::string_view kOpen = "{\"ok\":";
    const std::string close = answer.tag.empty() ? std::string("}") : ",\"tag\":\"" + answer.tag + "\"}";
    GInputStream* body = g_memory_input_stream_new();
    auto* stream = G_MEMORY_INPUT_STREAM(body);
    for (GBytes* part : {bytes_of(kOpen), bytes_of(answer.text, answer.text->view()),
                         g_bytes_new(close.data(), close.size())}) {
        g_memory_input_stream_add_bytes(stream, part);
        g_bytes_unref(part);
    }
    const auto size = static_cast<gint64>(kOpen.size() + answer.text->size() + close.size());
    answer.text.reset();  // the stream holds the text now
    respond(request, SOUP_STATUS_OK, body, size);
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
