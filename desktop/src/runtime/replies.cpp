// The pages' promises: answered at once, or held and answered on the UI thread later.

#include "runtime/replies.hpp"

#include <utility>
#include <vector>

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

void Replies::finish_reply(PendingReply& pending, const char* envelope) {
    JSCValue* value = jsc_value_new_string(pending.context, envelope);
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending.reply);
    g_object_unref(pending.context);
    pending = {};
}

void Replies::reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
}

std::uint64_t Replies::hold(JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::uint64_t id = ++next_reply_;
    pending_[id] = PendingReply{webkit_script_message_reply_ref(reply),
                                JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
    return id;
}

void Replies::finish(std::uint64_t id, const std::string& envelope) {
    finish_text(id, envelope.c_str());
}

void Replies::finish_text(std::uint64_t id, const char* envelope) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    finish_reply(it->second, envelope);
    pending_.erase(it);
}

void Replies::finish_all(const std::string& envelope) {
    for (auto& [id, pending] : pending_) finish_reply(pending, envelope.c_str());
    pending_.clear();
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
                           std::expected<AnswerText, std::string> result) {
    if (!result) {
        return answer_later(
            std::move(weak), id,
            std::expected<std::string, std::string>(std::unexpect, std::move(result.error())));
    }
    // {"ok":<answer>} around the shared text, in a buffer that wipes itself; the answer's own
    // text goes back to its holders untouched.
    constexpr std::string_view kOpen = "{\"ok\":";
    const std::string_view answer = (*result)->view();
    auto envelope = std::make_shared<std::vector<char, kelvo_core::secret::WipingAllocator<char>>>();
    envelope->reserve(kOpen.size() + answer.size() + 2);
    envelope->insert(envelope->end(), kOpen.begin(), kOpen.end());
    envelope->insert(envelope->end(), answer.begin(), answer.end());
    envelope->push_back('}');
    envelope->push_back('\0');
    result->reset();
    post_to_ui([weak = std::move(weak), id, envelope = std::move(envelope)] {
        auto self = weak.lock();
        if (!self) return;
        self->finish_text(id, envelope->data());
    });
}

}  // namespace kelvo_desktop::runtime
