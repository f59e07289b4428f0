// The runtime on WebKitGTK: the web context and the parts on it (scheme server, windows,
// navigation policy, command channel, file dialogs), and the handles other threads use.
// Everything that touches the toolkit runs on the UI thread; other threads only post tasks to it.

#include "kelvo_desktop/runtime/runtime.hpp"

#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "kelvo_desktop/files/files.hpp"
#include "kelvo_desktop/session/lifecycle.hpp"
#include "kelvo_desktop/shell/clipboard.hpp"
#include "runtime/channel.hpp"
#include "runtime/dialogs.hpp"
#include "runtime/navigation.hpp"
#include "runtime/replies.hpp"
#include "runtime/scheme_server.hpp"
#include "runtime/windows.hpp"

namespace kelvo_desktop::runtime {

namespace {

// Wires the parts: the web context with its data manager, the scheme server on it, the windows,
// the navigation policy on their views, the command channel behind the scheme's command address,
// and the file dialogs the channel opens.
class Impl : public std::enable_shared_from_this<Impl> {
   public:
    explicit Impl(Options options) : options_(std::move(options)) {}

    ~Impl() {
        stop_giving_back_memory();
        if (channel_) channel_->end_worker();
        if (replies_) replies_->finish_all(err_envelope(kShuttingDown));
        windows_.reset();
        if (scheme_) scheme_->set_command_sink(nullptr);  // the channel goes before the server
        if (context_ != nullptr) g_object_unref(context_);
    }

    std::expected<void, std::string> init() {
        if (!options_.web_data_dir.empty()) {
            // Owner-only whatever the umask: the pages' storage holds names and addresses.
            if (auto made = files::create_private_dirs(options_.web_data_dir); !made)
                return std::unexpected("cannot create the web data directory: " + made.error());
            ::chmod(options_.web_data_dir.c_str(), 0700);
        }
        const std::string data = options_.web_data_dir.string();
        const std::string cache = (options_.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* manager =
            options_.web_data_dir.empty()
                ? webkit_website_data_manager_new_ephemeral()
                : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                  cache.c_str(), nullptr);
        context_ = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
        webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

        scheme_ = std::make_unique<SchemeServer>(options_.assets);
        scheme_->attach(context_);

#ifndef KELVO_DESKTOP_TEST_MODE
        options_.automation = false;
#endif
        replies_ = std::make_shared<Replies>();
        Windows::Hooks hooks{
            .attach_view = [this](WebKitWebView* view) { navigation_->attach(view); },
            .detach_view = [this](WebKitWebView* view) { navigation_->detach(view); },
            .on_focus =
                [this](std::string_view label) {
                    if (options_.on_window_focus) options_.on_window_focus(label);
                },
        };
        windows_ = std::make_unique<Windows>(context_, options_.automation,
                                             Channel::page_script(options_.server_url, options_.releases_url),
                                             std::move(hooks));
        navigation_ = std::make_unique<NavigationPolicy>(options_, *windows_);
        dialogs_ = std::make_unique<Dialogs>(options_, *windows_, replies_);
        channel_ = std::make_unique<Channel>(options_, *windows_, *dialogs_, replies_);
        scheme_->set_command_sink([this](WebKitURISchemeRequest* request) {
            channel_->serve(request);
            give_back_memory_when_quiet();
        });
#ifdef KELVO_DESKTOP_TEST_MODE
        if (options_.automation) windows_->allow_automation();
#endif

        // The declared window exists from the start, hidden.
        if (auto made = windows_->create_window(windows::kUnlockWindow); !made) return made;
        channel_->start();
        return {};
    }

    // ---- Posting ----

    void post(std::function<void(Impl&)> task) {
        std::weak_ptr<Impl> weak = weak_from_this();
        post_to_ui([weak, task = std::move(task)] {
            if (auto self = weak.lock()) task(*self);
        });
    }

    Windows& windows() { return *windows_; }
    Channel& channel() { return *channel_; }

    void apply_launch_mode() { windows_->apply_launch_mode(options_.args); }

    void shutdown() {
        if (channel_) channel_->shutdown();
    }

    // The program keeps freed heap memory for reuse (see main): unlock, commit and sync reuse
    // their large buffers. After a lock none of that is needed until the next unlock, so the freed
    // pages go back to the system: once the pending work on this thread (the old views' teardown)
    // is done, then each second for a while, since work the lock cancelled (a push under way)
    // lets go of its copies of the vault a little later. Every block was overwritten when it was
    // freed, so nothing secret travels with the pages.
    void start_giving_back_memory() {
        stop_giving_back_memory();
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer) -> gboolean {
                ::malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            nullptr, nullptr);
        trims_left_ = kTrimRounds;
        trim_source_ = g_timeout_add_seconds(
            1,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                ::malloc_trim(0);
                if (--self->trims_left_ > 0) return G_SOURCE_CONTINUE;
                self->trim_source_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void stop_giving_back_memory() {
        if (trim_source_ != 0) g_source_remove(trim_source_);
        trim_source_ = 0;
        if (quiet_trim_source_ != 0) g_source_remove(quiet_trim_source_);
        quiet_trim_source_ = 0;
    }

    // While the vault is open, a save, a sync or an answer leaves megabytes of freed copies in the
    // heap, kept for the next one. Once commands and events have been quiet for a while those
    // pages go back too; a burst of work keeps them.
    void give_back_memory_when_quiet() {
        if (trim_source_ != 0) return;  // the rounds after a lock are under way
        if (quiet_trim_source_ != 0) g_source_remove(quiet_trim_source_);
        quiet_trim_source_ = g_timeout_add_seconds(
            kQuietSeconds,
            [](gpointer data) -> gboolean {
                ::malloc_trim(0);
                static_cast<Impl*>(data)->quiet_trim_source_ = 0;
                return G_SOURCE_REMOVE;
            },
            this);
    }

   private:
    static constexpr int kTrimRounds = 30;
    static constexpr guint kQuietSeconds = 5;
    guint trim_source_ = 0;
    guint quiet_trim_source_ = 0;
    int trims_left_ = 0;
    Options options_;
    WebKitWebContext* context_ = nullptr;
    std::unique_ptr<SchemeServer> scheme_;  // outlives the context's last reference of ours
    std::shared_ptr<Replies> replies_;
    std::unique_ptr<NavigationPolicy> navigation_;
    std::unique_ptr<Dialogs> dialogs_;
    std::unique_ptr<Channel> channel_;
    // Destroyed first: it detaches the channel and the navigation policy from its views.
    std::unique_ptr<Windows> windows_;
};

// ---- Handles for other threads ------------------------------------------------------------------

class EventSinkImpl final : public EventSink {
   public:
    explicit EventSinkImpl(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}

    std::expected<void, std::string> emit(std::string_view event,
                                          const nlohmann::json& payload) noexcept override {
        try {
            return send(event, json_text(payload));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

    // The text goes to the pages as it is, so its key order survives.
    std::expected<void, std::string> emit_text(std::string_view event,
                                               std::string_view payload_json) noexcept override {
        try {
            if (!nlohmann::json::accept(payload_json))
                return std::unexpected(std::string("invalid event payload"));
            return send(event, std::string(payload_json));
        } catch (const std::exception& e) {
            return std::unexpected(std::string(e.what()));
        }
    }

   private:
    std::expected<void, std::string> send(std::string_view event, std::string payload) {
        auto impl = impl_.lock();
        if (!impl) return std::unexpected(std::string(kWindowsGone));
        if (!g_utf8_validate(event.data(), static_cast<gssize>(event.size()), nullptr)) {
            return std::unexpected(std::string("invalid event name"));
        }
        impl->post([name = std::string(event), payload = std::move(payload)](Impl& self) {
            // The fresh pages learn the locked state as they start. Reloading drops the pages'
            // pending clipboard clears, so a secret they copied is cleared here instead.
            if (name == kEventVaultLocked) {
                (void)clipboard::clear_current_protected_copy();
                self.channel().forget_answers();
                self.windows().renew_pages();
                self.start_giving_back_memory();
                return;
            }
            if (name == vault_session::lifecycle::kEventVaultUnlocked) self.stop_giving_back_memory();
            self.channel().deliver_event(name, payload);
            self.give_back_memory_when_quiet();
        });
        return {};
    }

    // Held weakly: a sink kept by a background thread must not keep the windows alive.
    std::weak_ptr<Impl> impl_;
};

class WindowControlImpl final : public windows::WindowControl {
   public:
    WindowControlImpl(std::weak_ptr<Impl> impl, std::shared_ptr<EventSink> events)
        : impl_(std::move(impl)), events_(std::move(events)) {}
    void present_main_window() noexcept override {
        post([](Impl& self) { self.windows().present_main_now(); });
    }
    void present_unlock_window() noexcept override {
        post([events = events_](Impl& self) {
            self.windows().present_unlock_now();
            emit_ignoring_failure(events.get(), windows::kUnlockFocusEvent);
        });
    }
    void hide_unlock_window() noexcept override {
        post([](Impl& self) { self.windows().hide_unlock_now(); });
    }

   private:
    void post(std::function<void(Impl&)> task) noexcept {
        try {
            if (auto impl = impl_.lock()) impl->post(std::move(task));
        } catch (...) {
            // Dropped on purpose: a task that cannot be posted is lost: the window keeps its state.
        }
    }
    std::weak_ptr<Impl> impl_;
    std::shared_ptr<EventSink> events_;
};

class RuntimeHandle final : public Runtime {
   public:
    explicit RuntimeHandle(std::shared_ptr<Impl> impl)
        : impl_(std::move(impl)),
          events_(std::make_shared<EventSinkImpl>(impl_)),
          windows_(std::make_shared<WindowControlImpl>(impl_, events_)) {}
    ~RuntimeHandle() override {
        shutdown();
        impl_.reset();
    }
    std::shared_ptr<EventSink> events() override { return events_; }
    std::shared_ptr<windows::WindowControl> windows() override { return windows_; }
    void apply_launch_window_mode() override { impl_->apply_launch_mode(); }
    void present_main_window_now() override { impl_->windows().present_main_now(); }
    void present_unlock_window_now() override { impl_->windows().present_unlock_now(); }
    GtkWindow* window(std::string_view label) override {
        Window* w = impl_->windows().find(label);
        return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
    }
    WebKitWebView* web_view(std::string_view label) override {
        Window* w = impl_->windows().find(label);
        return w != nullptr ? w->view : nullptr;
    }
    void shutdown() override {
        if (impl_) impl_->shutdown();
    }

   private:
    std::shared_ptr<Impl> impl_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<windows::WindowControl> windows_;
};

}  // namespace

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create(Options options) {
    auto impl = std::make_shared<Impl>(std::move(options));
    if (auto ok = impl->init(); !ok) return std::unexpected(std::move(ok.error()));
    return std::unique_ptr<Runtime>(std::make_unique<RuntimeHandle>(std::move(impl)));
}

}  // namespace kelvo_desktop::runtime
