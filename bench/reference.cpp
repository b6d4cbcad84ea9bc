// startup_reference: the bare reference for the start-up benchmark. One GTK window of the main
// window's size with one WebKit view that loads a page from a custom scheme, with the
// framework's own engine settings (engine_settings.hpp) and nothing else. Writes the benchmark's
// start-up marks to stdout as vantrel-desktop does with VANTREL_STARTUP_MARKS set, under the
// same names where the step is the same ("mark <name> <CLOCK_MONOTONIC nanoseconds>").
//
//   startup_reference               a small page of its own; marks "first paint" once painted
//   startup_reference --page DIR    the desktop's local page from DIR (index.html, assets/),
//                                   read at start and served as it is, with a stand-in for the
//                                   desktop's commands that answers the settings of a hub
//                                   start; the page marks "hub drawn" as in vantrel-desktop.
//                                   What this costs beyond the small page is the engine's work
//                                   for the page's content.

#include <gtk/gtk.h>
#include <time.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "vantrel/webkit/engine_settings.hpp"

namespace {

constexpr char own_page[] = R"(<!doctype html>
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
    __VANTREL_STARTUP_MARK__("first paint", true);
  </script>
</body>
</html>
)";

// The same page marks as vantrel-desktop's pages get: the recorder, the start of the page, its
// DOMContentLoaded and load events.
constexpr char page_marks[] = R"js(
window.__VANTREL_STARTUP_MARK__ = function (name, afterPaint) {
  const post = () => window.webkit.messageHandlers.mark.postMessage(String(name));
  if (afterPaint) requestAnimationFrame(() => setTimeout(post));
  else post();
};
window.__VANTREL_STARTUP_MARK__("page start");
document.addEventListener("DOMContentLoaded", () => window.__VANTREL_STARTUP_MARK__("dom content loaded"));
window.addEventListener("load", () => window.__VANTREL_STARTUP_MARK__("load event"));
)js";

// For the desktop's page: its commands answered in the page itself, as a desktop started on
// its hub with default settings and no login would answer them.
constexpr char command_stand_in[] = R"js(
window.vantrel = {
  invoke(command) {
    if (command === "get_settings") {
      return Promise.resolve({
        auto_update: false, cleartext: false, default_server_url: "https://chat.vantrel.example",
        deploy_mode: "saas", has_token: false, overlay_title_bar: true, server_url: "https://chat.vantrel.example",
        shell_theme: "system", startup_mode: "hub", update_default_url: "", update_endpoint: null,
        update_has_pubkey: false, update_override_url: null, update_reason: "updates are off",
        update_user_enabled: null, version: "1.1.0", web_app_url: "https://chat.vantrel.example/home",
        web_entry_path: "/home"});
    }
    if (command === "check_update") return Promise.resolve({ status: "disabled", reason: "updates are off" });
    return Promise.reject("not available");
  },
};
)js";

std::map<std::string, std::string> files;  // path → content; empty: the page of its own

void mark(const char* name) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("mark %s %lld\n", name, static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
    std::fflush(stdout);
}

bool read_page(const std::string& dir) {
    for (const char* path : {"/index.html", "/assets/index.css", "/assets/index.js"}) {
        std::ifstream in(dir + path, std::ios::binary);
        if (!in) return false;
        std::ostringstream content;
        content << in.rdbuf();
        files[path] = content.str();
    }
    return true;
}

const char* mime_type(const std::string& path) {
    if (path.ends_with(".css")) return "text/css";
    if (path.ends_with(".js")) return "text/javascript";
    return "text/html";
}

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    const char* data = own_page;
    std::size_t size = std::strlen(own_page);
    if (!files.empty()) {
        auto found = files.find(path);
        if (found == files.end()) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        data = found->second.data();
        size = found->second.size();
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, static_cast<gssize>(size), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), mime_type(path));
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

void add_script(WebKitUserContentManager* content, const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

}  // namespace

int main(int argc, char** argv) {
    mark("main");
    if (argc == 3 && std::strcmp(argv[1], "--page") == 0) {
        if (!read_page(argv[2])) {
            std::fprintf(stderr, "startup_reference: cannot read the page in %s\n", argv[2]);
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: startup_reference [--page DIR]\n");
        return 2;
    }
    gtk_init(nullptr, nullptr);
    mark("gtk initialised");

    WebKitWebContext* context = webkit_web_context_get_default();
    vantrel::fw::apply_engine_settings(context);
    webkit_web_context_register_uri_scheme(context, "reference", serve, nullptr, nullptr);
    mark("web context ready");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::mark", G_CALLBACK(on_page_mark), nullptr);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "mark", nullptr);
    add_script(content, page_marks);
    if (!files.empty()) add_script(content, command_stand_in);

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
