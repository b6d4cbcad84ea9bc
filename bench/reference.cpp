// startup_reference: the bare reference for the start-up benchmark. One GTK window of the main
// window's size with one WebKit view that loads a page about as small as the desktop's local
// page from a custom scheme; nothing else. Prints "ready" on its first finished page load.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char page[] = R"(<!doctype html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title>Reference page</title>
  <style>
    body { margin: 0; font-family: system-ui, sans-serif; background: #f8fafc; color: #1e293b; }
    .bar { height: 40px; line-height: 40px; padding: 0 16px; background: #e2e8f0; font-weight: 600; }
    main { padding: 16px; }
  </style>
</head>
<body>
  <header class="bar">Reference page</header>
  <main>
    <p>A plain web view with one small page, for comparing start-up time and memory.</p>
    <dl><dt>Script</dt><dd id="status">not run</dd></dl>
  </main>
  <script>document.getElementById("status").textContent = "ran";</script>
</body>
</html>
)";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html");
    g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    static bool reported = false;
    if (event == WEBKIT_LOAD_FINISHED && !reported) {
        reported = true;
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "reference", serve, nullptr, nullptr);


    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "reference://localhost/index.html");
    gtk_widget_show_all(window);

    gtk_main();
    return 0;
}
