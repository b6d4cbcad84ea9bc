#pragma once
// Framework-internal: the GTK and WebKit objects behind a window. Only framework sources
// include this header (it pulls in GTK and WebKit).

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantrel::fw {

// Lives until the process ends, so a WebviewWindow never dangles; once the window is
// destroyed `window` and `webview` are null and the WebviewWindow methods fail.
struct NativeWindow {
    std::string label;
    GtkWindow* window = nullptr;
    GtkWidget* layout = nullptr;  // vertical box: menu bar (when set), then the web view
    WebKitWebView* webview = nullptr;
    GtkWidget* menu_bar = nullptr;               // the application menu, when set on this window
    GtkCssProvider* background = nullptr;        // the window's background colour
    // How many times in a row the view's web process ended unexpectedly, each time before the
    // page that replaced the dead one had stayed up for a while; and when that page finished
    // loading (monotonic microseconds), 0 while it loads.
    int crashes_in_a_row = 0;
    gint64 recovered_at = 0;
};

}  // namespace vantrel::fw
