// The command channel: the page shim, the command worker, the routing of each message and the
// runtime's built-in services, and event delivery to the pages.

#include "runtime/channel.hpp"

#include <libsoup/soup.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kelvo_core/crypto.hpp"
#include "kelvo_core/secret.hpp"
#include "kelvo_desktop/session/app_config.hpp"
#include "kelvo_desktop/shell/access.hpp"
#include "runtime/call_changes.hpp"

namespace kelvo_desktop::runtime {

namespace {

constexpr std::string_view kInvalidMessage = "invalid command message";

// A call's text, `["name", argument]`, `["name", argument, "tag"]` or `["name", argument, "tag",
// changes]`, split by the program's own JSON reader: the name, the argument's text as a view into
// the call, the tag of the large answer the page holds, and a member of the argument written as
// its changes to that answer (see `rebuild_argument`). With `whole` false only the name is read.
struct CallParts {
    std::string name;
    std::string_view args;
    std::string held_tag;
    std::string_view changes;
    bool changes_unread = false;  // read by the general parser, which does not rebuild them
};
std::optional<CallParts> split_call(std::string_view text, bool whole) {
    kelvo_core::json::TextSource src(text);
    CallParts parts;
    if (!src.begin_array("") || src.next_element() != true) return std::nullopt;
    auto name = src.string("");
    if (!name) return std::nullopt;
    parts.name = *name;
    if (src.next_element() != true) return std::nullopt;
    if (!whole) return parts;
    const std::size_t begin = src.offset();
    if (!src.skip()) return std::nullopt;
    parts.args = text.substr(begin, src.offset() - begin);
    auto more = src.next_element();
    if (!more) return std::nullopt;
    if (*more) {
        auto tag = src.string("");
        if (!tag) return std::nullopt;
        parts.held_tag = *tag;
        more = src.next_element();
        if (!more) return std::nullopt;
        if (*more) {
            if (!src.peek()) return std::nullopt;
            const std::size_t from = src.offset();
            if (!src.skip()) return std::nullopt;
            parts.changes = text.substr(from, src.offset() - from);
            if (src.next_element() != false) return std::nullopt;
        }
    }
    if (!src.end_array() || !src.finish()) return std::nullopt;
    return parts;
}

// The same read by the general parser, for the calls the reader above refuses (deeper nesting
// than it allows, say): such calls keep the answers they always had. The argument is its
// compact text.
std::optional<CallParts> split_call_by_value(std::string_view text, std::optional<CallBytes>* args_text) {
    nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array() || parsed.size() < 2 || parsed.size() > 4 || !parsed[0].is_string())
        return std::nullopt;
    if (parsed.size() >= 3 && !parsed[2].is_string()) return std::nullopt;
    std::string dumped = parsed[1].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    args_text->emplace(dumped.begin(), dumped.end());
    kelvo_core::secret::wipe(dumped.data(), dumped.size());
    return CallParts{.name = parsed[0].get<std::string>(),
                     .args = std::string_view((*args_text)->data(), (*args_text)->size()),
                     .held_tag = parsed.size() >= 3 ? parsed[2].get<std::string>() : std::string(),
                     .changes_unread = parsed.size() == 4};
}

}  // namespace

// ---- Command worker ----------------------------------------------------------------------

// One thread runs the commands one at a time, in the order they arrived. The call's text is
// checked and split here, off the UI thread: a vault is megabytes.
class CommandWorker {
   public:
    struct Job {
        std::string window;
        std::string name;
        std::shared_ptr<const CallBytes> call;
        std::function<void(std::expected<CommandAnswer, std::string>)> done;  // called on the worker
    };

    explicit CommandWorker(CommandHandler handler) : handler_(std::move(handler)) {
        thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
    }
    ~CommandWorker() { stop(); }

    bool submit(Job job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return false;
            queue_.push_back(std::move(job));
        }
        cv_.notify_one();
        return true;
    }

    // Lets the running command finish; queued ones are dropped (their replies fail).
    void stop() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            dropped.swap(queue_);
        }
        cv_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
        for (auto& job : dropped) job.done(std::unexpected(std::string(kShuttingDown)));
    }

    // The pages' large answers are released: after a lock none of them may stay in the program.
    void forget_held() {
        std::lock_guard lock(held_mutex_);
        held_.clear();
        ++held_epoch_;
    }

   private:
    void loop(const std::stop_token&) {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            std::expected<CommandAnswer, std::string> result = std::unexpected(std::string());
            try {
                result = run(job);
                if (result && !result->text && !result->resend)
                    result = std::unexpected(std::string("internal error"));
            } catch (const std::exception& e) {
                result = std::unexpected(std::string("internal error: ") + e.what());
            } catch (...) {
                result = std::unexpected(std::string("internal error"));
            }
            job.done(std::move(result));
        }
    }

    // The last large answer each window's page was sent, for the calls that name it as the base
    // of their changes.
    struct Held {
        std::string tag;
        AnswerText text;
    };

    AnswerText held_text(const std::string& window, const std::string& tag) {
        std::lock_guard lock(held_mutex_);
        auto it = held_.find(window);
        if (it == held_.end() || tag.empty() || it->second.tag != tag) return nullptr;
        return it->second.text;
    }

    std::uint64_t held_epoch() {
        std::lock_guard lock(held_mutex_);
        return held_epoch_;
    }

    // Kept only when nothing was released since the command began: an answer of a command that
    // ran across a lock is not kept past it.
    void hold(const std::string& window, std::uint64_t epoch, const std::string& tag,
              const AnswerText& text) {
        std::lock_guard lock(held_mutex_);
        if (epoch != held_epoch_) return;
        held_.insert_or_assign(window, Held{.tag = tag, .text = text});
    }

    std::expected<CommandAnswer, std::string> run(const Job& job) {
        const std::uint64_t epoch = held_epoch();
        const std::string_view text(job.call->data(), job.call->size());
        std::optional<CallBytes> args_text;
        auto parts = split_call(text, true);
        if (!parts) parts = split_call_by_value(text, &args_text);
        if (!parts) return std::unexpected(std::string(kInvalidMessage));
        if (!handler_) return std::unexpected("Command " + job.name + " not found");
        std::optional<CallBytes> rebuilt;
        if (parts->changes_unread || !parts->changes.empty()) {
            // Changes to an answer no longer held here (a lock, a newer answer on its way to the
            // page) or that do not fit it: the page sends the whole argument instead.
            AnswerText held = parts->changes_unread ? nullptr : held_text(job.window, parts->held_tag);
            if (held) rebuilt = rebuild_argument(held->view(), parts->args, parts->changes);
            if (!rebuilt) return CommandAnswer{.resend = true};
            parts->args = std::string_view(rebuilt->data(), rebuilt->size());
        }
        auto answer = handler_(job.window, job.name, parts->args);
        if (!answer) return std::unexpected(std::move(answer.error()));
        CommandAnswer out{.text = std::move(answer->text)};
        if (out.text && out.text->size() >= kTaggedAnswerBytes) {
            out.tag = answer_tag(out.text->view());
            out.same = !out.tag.empty() && out.tag == parts->held_tag;
            if (!out.tag.empty()) hold(job.window, epoch, out.tag, out.text);
            if (answer->changes && answer->changes->size() <= kInlineChangesBytes)
                out.changes = std::move(answer->changes);
        }
        return out;
    }

    // A keyed digest: the tag names the answer without saying anything about the vault in it, and
    // a page cannot make one up for a text it has not been sent.
    std::string answer_tag(std::string_view answer) {
        auto mac = kelvo_core::crypto::hmac(
            kelvo_core::crypto::HmacAlgorithm::Sha256, tag_key_,
            std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()));
        if (!mac) return {};
        static constexpr char kHex[] = "0123456789abcdef";
        std::string tag;
        for (std::size_t i = 0; i < 16 && i < mac->size(); ++i) {
            tag += kHex[(*mac)[i] >> 4];
            tag += kHex[(*mac)[i] & 0xF];
        }
        return tag;
    }

    CommandHandler handler_;
    std::array<std::uint8_t, 32> tag_key_ = [] {
        std::array<std::uint8_t, 32> key{};
        kelvo_core::crypto::random_bytes(key);
        return key;
    }();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::mutex held_mutex_;
    std::map<std::string, Held, std::less<>> held_;
    std::uint64_t held_epoch_ = 0;
    std::jthread thread_;
};

namespace {

// ---- The page shim -------------------------------------------------------------------------

// Installed at document start in the top frame of the app's own pages only. A call is a POST of
// the JSON text [command, arguments] to the IPC scheme's call address; the answer is the
// response body, {"ok": answer} or {"err": text}. Bodies travel as bytes, so a large vault
// crosses between the page and the program without being turned into script strings on the
// program's side. A function expression: shim_script() calls it with the server address, the
// releases page address and the call address as JSON literals.
constexpr const char* kShim = R"JS(((serverUrl, releasesUrl, callUrl) => {
  'use strict';
  if (window.__KELVO__) return;
  const listeners = new Map();
  let nextId = 1;
  const own = Object.prototype.hasOwnProperty;
  // The last large answer's tag and value: a call names the tag, and when its answer would be
  // the same text (a sync that finds nothing new) the program answers {"same": tag}, which costs
  // neither the transfer nor a parse nor a new copy of the vault.
  let lastLarge = null;
  // Large answers arrive as the argument of a script call, [key, value], before their call is
  // answered with their key.
  const arrived = new Map();
  function take(pair) {
    if (!Array.isArray(pair) || pair.length !== 2 || typeof pair[0] !== 'string') return false;
    arrived.set(pair[0], pair[1]);
    return true;
  }
  // An answer written as its changes to the call's own argument (a saved vault, of which little
  // changed): per key of the answer a whole value, or a list `keep` long whose records are the
  // ones listed in `set` at their places and the argument's own elsewhere.
  function rebuild(args, changes) {
    const base = args !== null && typeof args === 'object' ? args[changes.from] : undefined;
    if (base === null || typeof base !== 'object') return undefined;
    const out = {};
    for (const key of Object.keys(changes.keys)) {
      const change = changes.keys[key];
      if (own.call(change, 'value')) {
        out[key] = change.value;
        continue;
      }
      const had = Array.isArray(base[key]) ? base[key] : [];
      const list = had.slice(0, change.keep);
      for (const [at, record] of change.set) list[at] = record;
      if (list.length !== change.keep) return undefined;
      for (let i = had.length; i < change.keep; i++) if (!(i in list)) return undefined;
      out[key] = list;
    }
    return out;
  }
  // A member of the call's argument written as its changes to the large answer the page holds
  // (a vault saved with one record changed): a list's records that are the very objects of that
  // answer are named by their place and not sent again. Only worth it for long lists.
  const MIN_REUSED = 64;
  const isRecord = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  function changesTo(held, args) {
    if (held === null || !isRecord(held.value) || !isRecord(args) || typeof args.toJSON === 'function') return null;
    const base = held.value;
    for (const into of Object.keys(args)) {
      const doc = args[into];
      if (!isRecord(doc) || typeof doc.toJSON === 'function') continue;
      const keys = {};
      let reused = 0;
      for (const key of Object.keys(doc)) {
        const value = doc[key];
        const had = own.call(base, key) ? base[key] : undefined;
        if (Array.isArray(value) && Array.isArray(had)) {
          const set = [];
          for (let i = 0; i < value.length; i++) {
            const record = value[i];
            if (i < had.length && record === had[i] && record !== null && typeof record === 'object') reused++;
            else set.push([i, record]);
          }
          keys[key] = { keep: value.length, set };
        } else if (value !== undefined && typeof value !== 'function' && typeof value !== 'symbol') {
          keys[key] = { value };
        }
      }
      if (reused < MIN_REUSED) continue;
      const rest = Object.assign({}, args);
      delete rest[into];
      return { rest, changes: { into, keys } };
    }
    return null;
  }
  // Equal as JSON text: the same values with the keys in the same order.
  function sameJson(a, b) {
    if (a === b) return true;
    if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
    if (Array.isArray(a)) {
      if (!Array.isArray(b) || a.length !== b.length) return false;
      for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i])) return false;
      return true;
    }
    if (Array.isArray(b)) return false;
    const kb = Object.keys(b);
    let i = 0;
    for (const k in a) {
      if (k !== kb[i] || !sameJson(a[k], b[k])) return false;
      i++;
    }
    return i === kb.length;
  }
  // A new large answer keeps the records of the one before that it repeats, at the same place:
  // the page's copies stay the very objects of the answer held, so a later call can name them
  // instead of sending them (see changesTo), and comparing them again costs nothing.
  function shareRecords(before, value) {
    if (before === null || !isRecord(before.value) || !isRecord(value)) return value;
    for (const key of Object.keys(value)) {
      const list = value[key];
      const had = own.call(before.value, key) ? before.value[key] : undefined;
      if (!Array.isArray(list) || !Array.isArray(had)) continue;
      const n = Math.min(list.length, had.length);
      for (let i = 0; i < n; i++) if (list[i] !== had[i] && sameJson(had[i], list[i])) list[i] = had[i];
    }
    return value;
  }
  async function post(cmd, body) {
    try {
      const response = await window.fetch(callUrl, { method: 'POST', body, cache: 'no-store' });
      return await response.text();
    } catch (e) {
      throw 'The program did not answer ' + cmd + ': ' + String(e && e.message ? e.message : e);
    }
  }
  async function invoke(cmd, args) {
    const held = lastLarge;
    const whole = [cmd, args === undefined || args === null ? {} : args];
    if (held !== null) whole.push(held.tag);
    const part = changesTo(held, args);
    let answer = JSON.parse(await post(cmd, JSON.stringify(part ? [cmd, part.rest, held.tag, part.changes] : whole)));
    if (part && own.call(answer, 'resend')) answer = JSON.parse(await post(cmd, JSON.stringify(whole)));
    // A value built from the answer's own text, not from the page's argument.
    let fresh = own.call(answer, 'ok');
    if (own.call(answer, 'held')) {
      const kept = arrived.get(answer.held);
      arrived.delete(answer.held);
      if (kept === undefined) throw 'The program did not answer ' + cmd + ': its answer did not arrive';
      answer = { ok: kept, tag: answer.tag };
      fresh = true;
    }
    if (own.call(answer, 'changes')) {
      const value = rebuild(args, answer.changes);
      if (value === undefined) throw 'The program did not answer ' + cmd + ': its changes do not fit the call';
      answer = { ok: value, tag: answer.tag };
    }
    if (own.call(answer, 'err')) throw answer.err;
    if (own.call(answer, 'same')) {
      if (held !== null && answer.same === held.tag) return held.value;
      throw 'The program did not answer ' + cmd + ': an answer the page no longer holds';
    }
    if (typeof answer.tag === 'string') {
      if (fresh) answer.ok = shareRecords(lastLarge, answer.ok);
      lastLarge = { tag: answer.tag, value: answer.ok };
    }
    return answer.ok;
  }
  async function unlisten(event, id) {
    await invoke('plugin:event|unlisten', { event, eventId: id });
    listeners.delete(id);
  }
  async function listen(event, handler) {
    if (typeof handler !== 'function') throw 'listen: the handler must be a function';
    await invoke('plugin:event|listen', { event });
    const id = nextId++;
    listeners.set(id, { event, handler });
    return () => unlisten(event, id);
  }
  function deliver(event, payloadText) {
    const payload = JSON.parse(payloadText);
    for (const [id, l] of [...listeners]) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload }); } catch (e) { setTimeout(() => { throw e; }); }
    }
  }
  Object.defineProperty(window, '__KELVO__', { value: Object.freeze({ invoke, listen, unlisten, serverUrl, releasesUrl }) });
  Object.defineProperty(window, '__KELVO_DELIVER__', { value: deliver });
  Object.defineProperty(window, '__KELVO_TAKE__', { value: take });
}))JS";

// The addresses reach the page as data: JSON strings (ASCII only, so no character of them can
// end the literal or the line), never as script text of their own.
std::string shim_script(const std::string& server_url, const std::string& releases_url) {
    const auto literal = [](const std::string& text) {
        return nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    };
    return std::string(kShim) + "(" + literal(server_url) + ", " + literal(releases_url) + ", " +
           literal(std::string(kCallUrl)) + ");";
}

// The most a call may carry: far above any vault, far below what would exhaust memory.
constexpr gsize kMaxCallBytes = gsize{512} << 20;

// The call's body, read whole into memory that is wiped when released (arguments may be
// passwords and vaults). Empty when there is none or it is too large.
std::optional<CallBytes> read_body(WebKitURISchemeRequest* request) {
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (stream == nullptr) return std::nullopt;
    CallBytes body;
    body.resize(gsize{64} << 10);
    gsize used = 0;
    bool ok = true;
    for (;;) {
        if (used == body.size()) {
            if (body.size() >= kMaxCallBytes) {
                ok = false;
                break;
            }
            body.resize(body.size() * 2);
        }
        gsize got = 0;
        if (!g_input_stream_read_all(stream, body.data() + used, body.size() - used, &got, nullptr,
                                     nullptr)) {
            ok = false;
            break;
        }
        used += got;
        if (used < body.size()) break;  // the end of the stream
    }
    g_object_unref(stream);
    if (!ok) return std::nullopt;
    body.resize(used);
    return body;
}

// Whether a call comes from a page of the program itself: the origin the engine stamps on the
// request, and a view of ours that shows one of our pages. The origin is what tells a call of
// our page apart from a form or a script of any other origin that posts to the address.
bool from_own_page(WebKitURISchemeRequest* request, WebKitWebView* view) {
    if (view == nullptr || !is_own_page(webkit_web_view_get_uri(view))) return false;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers != nullptr ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    return origin != nullptr && std::string_view(origin) == kOrigin && method != nullptr &&
           std::string_view(method) == "POST";
}

constexpr const char* kDeliverBody =
    "if (typeof window.__KELVO_DELIVER__ === 'function') window.__KELVO_DELIVER__(event, payload);";

}  // namespace

Channel::Channel(const Options& options, Windows& windows, Dialogs& dialogs, std::shared_ptr<Replies> replies)
    : options_(options), windows_(windows), dialogs_(dialogs), replies_(std::move(replies)) {}

Channel::~Channel() = default;

std::string Channel::page_script(const std::string& server_url, const std::string& releases_url) {
    return shim_script(server_url, releases_url);
}

void Channel::start() {
    worker_ = std::make_unique<CommandWorker>(options_.commands);
}

void Channel::shutdown() {
    stopped_ = true;
    if (worker_) worker_->stop();
}

void Channel::end_worker() {
    worker_.reset();
}

void Channel::forget_answers() {
    if (worker_) worker_->forget_held();
}

void Channel::deliver_event(const std::string& event, const std::string& payload) {
    for (auto& [label, w] : windows_.all()) deliver_to(w, event, payload);
}

void Channel::deliver_event_to(const std::string& label, const std::string& event,
                               const std::string& payload) {
    if (Window* w = windows_.find(label)) deliver_to(*w, event, payload);
}

// The event name and payload are arguments of the function, never part of its text.
void Channel::deliver_to(Window& w, const std::string& event, const std::string& payload) {
    if (!is_own_page(webkit_web_view_get_uri(w.view))) return;  // payloads may be private
    GVariantDict dict;
    g_variant_dict_init(&dict, nullptr);
    g_variant_dict_insert(&dict, "event", "s", event.c_str());
    g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
    webkit_web_view_call_async_javascript_function(w.view, kDeliverBody, -1, g_variant_dict_end(&dict),
                                                   nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Channel::serve(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* label_text = view != nullptr ? windows_.label_of_view(view) : nullptr;
    // Only the program's own pages reach the commands: anything else gets no answer but a
    // refusal, before its body is read.
    if (label_text == nullptr || !from_own_page(request, view)) {
        Replies::refuse(request, err_envelope("Command channel refused: not a page of the program"));
        return;
    }
    const std::string label(label_text);
    auto body = read_body(request);
    if (!body) return Replies::reply_now(request, err_envelope(kInvalidMessage));
    const std::string_view text(body->data(), body->size());
    // Only the name is read here; the argument is read once, by the command, on the worker.
    std::optional<CallBytes> args_text;
    auto head = split_call(text, false);
    if (!head) head = split_call_by_value(text, &args_text);
    if (!head) return Replies::reply_now(request, err_envelope(kInvalidMessage));
    const std::string name = std::move(head->name);
    if (!access::is_own_command(name)) {
        // The runtime's own operations take small arguments as a value.
        const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
        if (!parsed.is_array() || parsed.size() < 2 || parsed.size() > 3)
            return Replies::reply_now(request, err_envelope(kInvalidMessage));
        if (Dialogs::is_dialog(name)) {
            dialogs_.run(request, label, name, parsed[1], stopped_);
            return;
        }
        if (options_.services.serves && options_.services.serves(name)) {
            run_service(request, label, name, parsed[1]);
            return;
        }
        Replies::reply_now(request, builtin(label, name, parsed[1]));
        return;
    }
    if (stopped_ || !worker_) {
        Replies::reply_now(request, err_envelope(kShuttingDown));
        return;
    }
    if (options_.on_command_queued) options_.on_command_queued(label, name);
    const std::uint64_t id = replies_->hold(request);
    std::weak_ptr<Replies> weak = replies_;
    const bool queued = worker_->submit(CommandWorker::Job{
        .window = label,
        .name = name,
        .call = std::make_shared<const CallBytes>(std::move(*body)),
        .done =
            [weak, id](std::expected<CommandAnswer, std::string> result) {
                Replies::answer_later(weak, id, std::move(result));
            },
    });
    if (!queued) replies_->finish(id, err_envelope(kShuttingDown));
}

// A service served outside the runtime: on a thread of its own, once the access table allows it.
void Channel::run_service(WebKitURISchemeRequest* request, const std::string& label, const std::string& key,
                          const nlohmann::json& args) {
    auto allowed = options_.access
                       ? options_.access(label, key, std::nullopt)
                       : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
    if (!allowed) return Replies::reply_now(request, err_envelope(allowed.error()));
    if (stopped_ || !options_.services.run) return Replies::reply_now(request, err_envelope(kShuttingDown));
    const std::uint64_t id = replies_->hold(request);
    std::weak_ptr<Replies> weak = replies_;
    std::thread([weak, id, run = options_.services.run, label, key, args = json_text(args)] {
        std::expected<std::string, std::string> result = std::unexpected(std::string());
        try {
            result = run(label, key, args);
        } catch (const std::exception& e) {
            result = std::unexpected(std::string("internal error: ") + e.what());
        } catch (...) {
            result = std::unexpected(std::string("internal error"));
        }
        Replies::answer_later(weak, id, std::move(result));
    }).detach();
}

// The runtime's own services ("plugin:<service>|<op>"), after the access table allows them.
std::string Channel::builtin(const std::string& label, const std::string& key, const nlohmann::json& args) {
    const auto text_arg = [&](const char* name) -> std::optional<std::string> {
        if (!args.is_object()) return std::nullopt;
        auto it = args.find(name);
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // The opener's scope is part of the decision: the table sees the URL to open.
    std::optional<std::string> url;
    if (key == access::kOpenerOpenUrl) url = text_arg("url").value_or(std::string());
    auto allowed = options_.access
                       ? options_.access(label, key, url)
                       : std::expected<void, std::string>(std::unexpected(access::refusal_text(key)));
    if (!allowed) return err_envelope(allowed.error());
    if (key == access::kOpenerOpenUrl) {
        if (!options_.open_url) return err_envelope(key + " is not available");
        auto opened = options_.open_url(*url);
        return opened ? ok_envelope("null") : err_envelope(opened.error());
    }
    if (key == "plugin:event|listen" || key == "plugin:event|unlisten") {
        auto event = text_arg("event");
        if (!event || event->empty())
            return err_envelope("invalid args `event` for command `" + key.substr(13) +
                                "`: expected a non-empty string");
        return ok_envelope("null");
    }
    if (key == "plugin:event|emit" || key == "plugin:event|emit_to") {
        auto event = text_arg("event");
        if (!event || event->empty())
            return err_envelope("invalid args `event` for command `" + key.substr(13) +
                                "`: expected a non-empty string");
        const nlohmann::json payload = args.contains("payload") ? args["payload"] : nlohmann::json();
        if (key == "plugin:event|emit") {
            deliver_event(*event, json_text(payload));
        } else {
            auto target = text_arg("target");
            if (!target)
                return err_envelope("invalid args `target` for command `emit_to`: expected a string");
            deliver_event_to(*target, *event, json_text(payload));
        }
        return ok_envelope("null");
    }
    // Pages free resources they no longer need; this runtime gives them none to free.
    if (key == "plugin:resources|close") return ok_envelope("null");
    if (key == "plugin:app|version") return ok_envelope(json_text(std::string(app_config::kVersion)));
    if (key == "plugin:app|name") return ok_envelope(json_text(std::string(app_config::kProductName)));
    if (key == "plugin:app|identifier") return ok_envelope(json_text(std::string(app_config::kIdentifier)));
    if (key == "plugin:window|title") {
        Window* w = windows_.find(label);
        const char* title = w != nullptr ? gtk_window_get_title(GTK_WINDOW(w->window)) : nullptr;
        return ok_envelope(json_text(title != nullptr ? std::string(title) : std::string()));
    }
    return err_envelope(key + " is not available");
}

}  // namespace kelvo_desktop::runtime
