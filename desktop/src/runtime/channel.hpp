#pragma once
// The page -> native command channel and the native -> page events. A page calls by posting to
// the app's own command address; a call is parsed once and routed: the app's own commands to
// the command worker, the file dialogs, the services served outside the runtime (on threads of
// their own), and the runtime's built-in services. UI thread, apart from the worker.

#include <webkit2/webkit2.h>

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kelvo_desktop/runtime/options.hpp"
#include "runtime/dialogs.hpp"
#include "runtime/replies.hpp"
#include "runtime/windows.hpp"

namespace kelvo_desktop::runtime {

class CommandWorker;

class Channel {
   public:
    // Reads the handlers of `options`; it, `windows` and `dialogs` must outlive this.
    Channel(const Options& options, Windows& windows, Dialogs& dialogs, std::shared_ptr<Replies> replies);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // What every own page runs at document start: `window.__KELVO__` with these two addresses.
    static std::string page_script(const std::string& server_url, const std::string& releases_url);

    // A call of a page: a request to the app's own command address (the scheme server hands it over).
    void serve(WebKitURISchemeRequest* request);

    // Starts the command worker: commands run from then on.
    void start();
    // The worker stops after the current command; later commands are refused.
    void shutdown();
    // Ends the worker: the current command finishes, queued ones are answered with a refusal.
    void end_worker();

    // The large answers kept as the base of the pages' later calls are released (the lock).
    void forget_answers();

    // Events to the own pages of every window, or of one.
    void deliver_event(const std::string& event, const std::string& payload);
    void deliver_event_to(const std::string& label, const std::string& event, const std::string& payload);

   private:
    void run_service(WebKitURISchemeRequest* request, const std::string& label, const std::string& key,
                     const nlohmann::json& args);
    std::string builtin(const std::string& label, const std::string& key, const nlohmann::json& args);
    void deliver_to(Window& w, const std::string& event, const std::string& payload);

    const Options& options_;
    Windows& windows_;
    Dialogs& dialogs_;
    std::shared_ptr<Replies> replies_;
    std::unique_ptr<CommandWorker> worker_;
    bool stopped_ = false;
};

}  // namespace kelvo_desktop::runtime
