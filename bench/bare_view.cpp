// The memory reference of the page-boundary benchmark: a bare WebKitGTK view in a window of the
// main window's size, showing one HTML file (the benchmark writes it with the same rows the
// program shows) and nothing else: no command channel, no scheme, no second window.
//
//     bare_view PAGE.html
//
// Prints "painted" once the page sets its title to "painted" (after its rows are laid out and
// drawn), then runs until it is terminated.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
    const char* title = webkit_web_view_get_title(view);
    if (title != nullptr && std::strcmp(title, "painted") == 0) {
        std::puts("painted");
        std::fflush(stdout);
    }
}

gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: bare_view PAGE.html\n", stderr);
        return 2;
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("bare_view: cannot open the display\n", stderr);
        return 1;
    }
    GFile* file = g_file_new_for_commandline_arg(argv[1]);
    char* uri = g_file_get_uri(file);
    g_object_unref(file);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1274, 832);
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, uri);
    g_free(uri);

    gtk_main();
    g_object_unref(context);
    return 0;
}
