// The pages' promises: answered at once, or held and answered on the UI thread later.

#include "runtime/replies.hpp"

#include <utility>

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

void Replies::finish_reply(PendingReply& pending, const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(pending.context, envelope.c_str());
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
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    finish_reply(it->second, envelope);
    pending_.erase(it);
}

void Replies::finish_all(const std::string& envelope) {
    for (auto& [id, pending] : pending_) finish_reply(pending, envelope);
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

}  // namespace kelvo_desktop::runtime
