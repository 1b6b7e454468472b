// The yardstick: a plain GTK window with one WebKitWebView and nothing else. It loads the URL
// given on the command line, prints "load-finished <CLOCK_MONOTONIC ns>" on the first
// WEBKIT_LOAD_FINISHED and exits. With --stay it keeps running after that until SIGTERM or
// SIGINT, so that a benchmark can watch the page or read the process's memory.
//
//   bare_window [--stay] URL

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

bool STAY = false;
bool FINISHED = false;

long long monotonic_ns()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer)
{
    if (event != WEBKIT_LOAD_FINISHED || FINISHED)
        return;
    FINISHED = true;
    std::printf("load-finished %lld\n", monotonic_ns());
    std::fflush(stdout);
    if (!STAY)
        gtk_main_quit();
}

} // namespace

int main(int argc, char** argv)
{
    const char* url = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stay") == 0)
            STAY = true;
        else
            url = argv[i];
    }
    if (!url) {
        std::fprintf(stderr, "usage: bare_window [--stay] URL\n");
        return 2;
    }

    gtk_init(&argc, &argv);
    for (int signal_number : { SIGTERM, SIGINT })
        g_unix_signal_add(
            signal_number, +[](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);

    // The same size as the desktop's main window, so both render the same area.
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new();
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);

    gtk_main();
    return FINISHED ? 0 : 1;
}
