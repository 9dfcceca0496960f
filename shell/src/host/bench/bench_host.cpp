// The benchmark host: one window of the desktop program's size holding a
// WebKitGTK web view set up as the desktop program sets up its own (its
// memory settings, a private web context), showing one address. The benchmark
// runner (bench/editor/run.mjs) serves the benchmark page and sends real key
// events to this window on the page's request; the page reports its figures
// to the runner itself. Never installed.
//
//   notewisp-benchhost URL
//
// Prints `benchhost ready PID` once the window is shown. With
// NOTEWISP_BENCH_SCRIPT naming a file, that script runs at the start of every
// page (a page of another program, say, that cannot load the runner's code)
// and may send `window.webkit.messageHandlers.bench.postMessage(text)`: each
// text is printed as one line `bench-message TEXT`.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include <glib.h>

#include "host/gtk/engine_memory.hpp"

namespace {

// The desktop program's document window size.
constexpr int kWidth = 1100;
constexpr int kHeight = 760;

// A runner's script for every page, and the channel its messages come back by.
void inject_probe(WebKitWebView* view, const char* path) {
    gchar* source = nullptr;
    if (!g_file_get_contents(path, &source, nullptr, nullptr)) {
        std::fprintf(stderr, "notewisp-benchhost: cannot read %s\n", path);
        return;
    }
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(content, "script-message-received::bench",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
                         gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                         std::printf("bench-message %s\n", text);
                         std::fflush(stdout);
                         g_free(text);
                     }),
                     nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    g_free(source);
}

}  // namespace

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "notewisp-benchhost: no display\n");
        return 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: notewisp-benchhost URL\n");
        return 2;
    }
    // Nothing is kept between runs: each run starts as a fresh program would.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "notewisp-benchhost");
    gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(win), kWidth, kHeight);
    gtk_window_move(GTK_WINDOW(win), 0, 0);

    WebKitSettings* settings = webkit_settings_new();
    if (g_getenv("NOTEWISP_PAGE_CONSOLE")) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    nw::gtk::apply_memory_settings(settings);
    WebKitWebView* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    if (const char* script = g_getenv("NOTEWISP_BENCH_SCRIPT")) inject_probe(view, script);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) {
                         std::fprintf(stderr, "notewisp-benchhost: the web process ended\n");
                         gtk_main_quit();
                     }),
                     nullptr);

    gtk_widget_show_all(win);
    gtk_window_present(GTK_WINDOW(win));
    gtk_widget_grab_focus(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, argv[1]);
    std::printf("benchhost ready %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    gtk_main();
    return 0;
}
