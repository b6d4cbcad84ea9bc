// The application menu: a GTK menu bar at the top of the main window. Item activations reach
// the handler registered with AppHandle::on_menu_event, on the main thread.

#include "internal.hpp"

namespace vantrel::fw {

namespace {

// Owned by the item's activate connection and freed by free_activation when that connection goes,
// for example when its menu bar is destroyed.
struct Activation {
    AppCore* core;
    std::string id;  // empty for the quit item
    bool quit = false;
};

// The quit item ends the process and never reaches the handler. The handler is copied under the
// mutex and called after the lock is released, so core.mutex is not held while it runs.
void on_activate(GtkMenuItem*, gpointer data) {
    auto& activation = *static_cast<Activation*>(data);
    AppCore& core = *activation.core;
    if (activation.quit) exit_now(core, 0);
    std::function<void(AppHandle, const MenuEvent&)> handler;
    {
        std::lock_guard lock(core.mutex);
        handler = core.menu_handler;
    }
    if (handler) handler(core.handle(), MenuEvent{activation.id});
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// entry_widget builds each Activation with a null core, and this fills it in.
GtkWidget* item_widget(AppCore& core, const std::string& text, Activation* activation) {
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    activation->core = &core;
    g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), activation, free_activation,
                          GConnectFlags(0));
    return item;
}

// A disabled item is shown greyed out. Any entry that is neither a MenuItem nor a QuitItem becomes
// a separator.
GtkWidget* entry_widget(AppCore& core, const MenuEntry& entry) {
    if (const auto* item = std::get_if<MenuItem>(&entry)) {
        GtkWidget* widget = item_widget(core, item->text, new Activation{nullptr, item->id});
        gtk_widget_set_sensitive(widget, item->enabled);
        return widget;
    }
    if (const auto* quit = std::get_if<QuitItem>(&entry))
        return item_widget(core, quit->text, new Activation{nullptr, {}, true});
    return gtk_separator_menu_item_new();
}

// The window that holds the application menu: the first window of the configuration.
NativeWindow* menu_window(AppCore& core) {
    // Destroyed windows keep their entry with a null window, so the menu goes to the first live
    // one in creation order.
    for (auto& window : core.windows)
        if (window->window != nullptr) return window.get();
    return nullptr;
}

}  // namespace

// Builds a complete new bar and only then swaps it in. It fails, leaving everything unchanged,
// when no window is live.
std::expected<void, Error> AppHandle::set_menu(const Menu& menu) const {
    NativeWindow* window = menu_window(*core_);
    if (window == nullptr) return std::unexpected(Error{"no window to hold the application menu"});

    GtkWidget* bar = gtk_menu_bar_new();
    for (const Submenu& submenu : menu.submenus) {
        GtkWidget* title = gtk_menu_item_new_with_label(submenu.text.c_str());
        gtk_widget_set_sensitive(title, submenu.enabled);
        GtkWidget* items = gtk_menu_new();
        for (const MenuEntry& entry : submenu.entries)
            gtk_menu_shell_append(GTK_MENU_SHELL(items), entry_widget(*core_, entry));
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    }

    // Destroying the old bar also drops its items' connections, which frees their Activations.
    if (window->menu_bar != nullptr) gtk_widget_destroy(window->menu_bar);
    window->menu_bar = bar;
    // Packing appends the bar, so it is moved to index 0 to sit above the web view. show_all is
    // needed because new widgets start hidden.
    gtk_box_pack_start(GTK_BOX(window->layout), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(window->layout), bar, 0);
    gtk_widget_show_all(bar);
    return {};
}

}  // namespace vantrel::fw
