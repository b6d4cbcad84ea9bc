// The window commands of the page API (the page scripts themselves are generated into
// page_api_scripts.cpp at build time).

#include "page_api.hpp"

namespace vantrel::fw {

namespace {

// Hands the window to the window manager for a move that follows the pointer. The page asks
// right after the primary button went down on its drag region, so the button is still held.
void start_dragging(GtkWindow* window) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

}  // namespace

bool handle_platform_command(NativeWindow& window, std::string_view key, Invoke& call) {
    GtkWindow* gtk_window = window.window;
    if (key == "fw.windows/is_maximized") {
        call.resolver.resolve(nlohmann::json(gtk_window_is_maximized(gtk_window) != FALSE));
        return true;
    }
    if (key == "fw.windows/close") {
        // Answer first: the page may be gone once the window has closed.
        call.resolver.resolve(nlohmann::json());
        gtk_window_close(gtk_window);
        return true;
    }
    if (key == "fw.windows/start_dragging") {
        start_dragging(gtk_window);
    } else if (key == "fw.windows/minimize") {
        gtk_window_iconify(gtk_window);
    } else if (key == "fw.windows/toggle_maximize") {
        if (gtk_window_is_maximized(gtk_window)) gtk_window_unmaximize(gtk_window);
        else gtk_window_maximize(gtk_window);
    } else if (key == "fw.windows/set_focus") {
        gtk_window_present(gtk_window);
    } else if (key == "fw.webviews/set_webview_focus") {
        gtk_widget_grab_focus(GTK_WIDGET(window.webview));
    } else {
        return false;
    }
    call.resolver.resolve(nlohmann::json());
    return true;
}

}  // namespace vantrel::fw
