#include "kelvo_desktop/runtime/options.hpp"

#include <glib.h>

#include <utility>

namespace kelvo_desktop::runtime {
namespace {

std::string origin_prefix() {
    return std::string(kOrigin) + "/";
}

}  // namespace

// The origin followed by its path's slash: a host that merely begins with "localhost" (or carries
// a user or a port) never passes.
bool is_own_page(const char* uri) {
    return uri != nullptr && std::string_view(uri).starts_with(origin_prefix());
}

// ---- Posting to the UI thread ------------------------------------------------------------

// Always queued, never run inline: g_main_context_invoke would run the task on the calling
// thread whenever the UI thread happens not to own the main context at that moment.
void post_to_ui(std::function<void()> task) {
    auto* boxed = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

std::string resolve_server_url(const char* env_value, std::string_view built_in) {
    std::string url =
        env_value != nullptr && *env_value != '\0' ? std::string(env_value) : std::string(built_in);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

}  // namespace kelvo_desktop::runtime
