#pragma once
// For tests that answer native message dialogs the way a user would.

#include <string>

#include <gtk/gtk.h>

namespace vantrel::fw::testing {

// [main] The visible message dialog titled `title`, or null.
inline GtkMessageDialog* find_dialog(const std::string& title) {
    GtkMessageDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        GtkWindow* window = GTK_WINDOW(item->data);
        const char* window_title = gtk_window_get_title(window);
        if (GTK_IS_MESSAGE_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            window_title != nullptr && title == window_title)
            found = GTK_MESSAGE_DIALOG(window);
    }
    g_list_free(windows);
    return found;
}

}  // namespace vantrel::fw::testing
