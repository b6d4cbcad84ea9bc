// startup_reference: the bare reference for the start-up benchmark. One GTK window of the main
// window's size with one WebKit view that loads a small page from a custom scheme, with the
// framework's own engine settings (engine_settings.hpp) and nothing else. Writes the benchmark's
// start-up marks to stdout as vantrel-desktop does with VANTREL_STARTUP_MARKS set, under the
// same names where the step is the same ("mark <name> <CLOCK_MONOTONIC nanoseconds>"), and
// "first paint" once the page's content has been painted.

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "engine_settings.hpp"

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
  <script>
    document.getElementById("status").textContent = "ran";
    requestAnimationFrame(() => requestAnimationFrame(() => mark("first paint")));
  </script>
</body>
</html>
)";

// The same page marks as vantrel-desktop's pages get: the recorder, the start of the page, its
// DOMContentLoaded and load events.
constexpr char page_marks[] = R"js(
window.mark = (name) => window.webkit.messageHandlers.mark.postMessage(name);
mark("page start");
document.addEventListener("DOMContentLoaded", () => mark("dom content loaded"));
window.addEventListener("load", () => mark("load event"));
)js";

void mark(const char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("mark %s %lld\n", name, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(page, std::strlen(page), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(page)), "text/html");
    g_object_unref(stream);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_STARTED) mark("load started");
    if (event == WEBKIT_LOAD_FINISHED) mark("load finished");
}

gboolean on_page_mark(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*, gpointer) {
    char* name = jsc_value_to_string(value);
    mark(name);
    g_free(name);
    return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
    mark("main");
    gtk_init(&argc, &argv);
    mark("gtk initialised");

    WebKitWebContext* context = webkit_web_context_get_default();
    vantrel::fw::apply_engine_settings(context);
    webkit_web_context_register_uri_scheme(context, "reference", serve, nullptr, nullptr);
    mark("web context ready");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::mark", G_CALLBACK(on_page_mark), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "mark", nullptr);
    WebKitUserScript* script = webkit_user_script_new(page_marks, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    WebKitSettings* settings = webkit_settings_new();
    vantrel::fw::apply_engine_settings(settings);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 800);
    gtk_window_set_title(GTK_WINDOW(window), "Reference");
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "reference://localhost/index.html");
    mark("page requested");
    gtk_widget_show_all(window);
    mark("window shown");

    gtk_main();
    return 0;
}
