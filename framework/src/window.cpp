// Windows with one web view each: creation from a WindowDefinition, page-load events, and the
// WebviewWindow methods.

#include <charconv>
#include <cmath>

#include "document.hpp"
#include "vantrel/webkit/engine_settings.hpp"
#include "internal.hpp"
#include "ipc_transport.hpp"
#include "vantrel/build_values.hpp"
#include "vantrel/fw/startup_marks.hpp"

namespace vantrel::fw {

namespace {

gint pixels(double logical) { return static_cast<gint>(std::lround(logical)); }

GdkRGBA to_gdk(Rgba color) {
    return GdkRGBA{color.r / 255.0, color.g / 255.0, color.b / 255.0, color.a / 255.0};
}

std::string page_address(std::string_view page) {
    while (!page.empty() && page.front() == '/') page.remove_prefix(1);
    return std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/" + std::string(page);
}

void paint_window(NativeWindow& native, Rgba color) {
    if (native.background == nullptr) {
        native.background = gtk_css_provider_new();
        gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(native.window)),
                                       GTK_STYLE_PROVIDER(native.background),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // to_chars, not printf: GTK sets the user's locale, whose decimal mark may be a comma.
    char alpha[32];
    auto end = std::to_chars(alpha, alpha + sizeof alpha, color.a / 255.0).ptr;
    std::string css = "window { background-color: rgba(" + std::to_string(color.r) + ", " +
                      std::to_string(color.g) + ", " + std::to_string(color.b) + ", " +
                      std::string(alpha, end) + "); }";
    gtk_css_provider_load_from_data(native.background, css.c_str(), -1, nullptr);
}

WebKitSettings* web_settings(const WindowDefinition& definition) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, definition.javascript_enabled);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    apply_engine_settings(settings);
    return settings;
}

// Closing the last window ends the application like the quit item (plugins' clean-up first).
void close_window(AppCore& core, NativeWindow& native) {
    int live = 0;
    for (auto& window : core.windows) live += window->window != nullptr ? 1 : 0;
    if (live <= 1) exit_now(core, 0);
    gtk_widget_destroy(GTK_WIDGET(native.window));
}

NativeWindow* window_of(AppCore& core, const GtkWidget* widget) {
    for (auto& window : core.windows)
        if (window->window != nullptr && GTK_WIDGET(window->window) == widget) return window.get();
    return nullptr;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (NativeWindow* native = window_of(core, widget)) close_window(core, *native);
    return TRUE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (NativeWindow* native = window_of(core, widget)) {
        native->window = nullptr;
        native->webview = nullptr;
        native->layout = nullptr;
        native->menu_bar = nullptr;
    }
}

// WebDriver ends its session by closing the browsing context.
void on_view_close(WebKitWebView* view, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    if (NativeWindow* native = find_window(core, view)) close_window(core, *native);
}

// A page that replaced one whose web process ended counts as recovered once it has stayed up
// this long after its commit; a process that ends sooner counts as ending again.
constexpr gint64 kRecoveredAfterUs = 30 * G_USEC_PER_SEC;

// [main] What a view loads again after its web process ended: the document it showed, or the
// window's own page when it ended before any document committed.
std::string address_to_reload(const AppCore& core, const NativeWindow& native) {
    std::string shown = shown_document(native.webview).url;
    if (!shown.empty()) return shown;
    for (const WindowDefinition& definition : core.context.config.windows)
        if (definition.label == native.label) return page_address(definition.page);
    return {};
}

// [main] After the web process of `native` ended unexpectedly: the first time the page is
// loaded again; the second time in a row the application's handler shows something else; after
// that the window is left alone, so that a page that cannot live never loops.
void recover(AppCore& core, NativeWindow& native) {
    if (native.webview == nullptr || core.exiting) return;
    if (native.crashes_in_a_row == 1) {
        const std::string address = address_to_reload(core, native);
        if (address.empty()) return;
        follow_request(native.webview);
        webkit_web_view_load_uri(native.webview, address.c_str());
    } else if (native.crashes_in_a_row == 2 && core.repeated_crash_handler) {
        // What the handler shows is part of the recovery: should it die as quickly, the window
        // gives up rather than start over.
        core.repeated_crash_handler(core.handle(), WebviewWindow(&native));
        native.crashes_in_a_row = 2;
    }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    // Ended on purpose, by this program.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || core.exiting) return;
    NativeWindow* native = find_window(core, view);
    if (native == nullptr) return;
    const gint64 now = g_get_monotonic_time();
    const bool again = native->crashes_in_a_row > 0 &&
                       (native->recovered_at == 0 || now - native->recovered_at < kRecoveredAfterUs);
    native->crashes_in_a_row = again ? native->crashes_in_a_row + 1 : 1;
    native->recovered_at = 0;
    // Loaded from the main loop, after WebKit has finished telling of the ended process.
    post_to_main([&core, native] { recover(core, *native); });
}

// A started load reports the address asked for; a finished one the document it left on screen
// (a load that failed before committing leaves the old one there).
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    follow_load(view, event);
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) ipc_page_changed(view);
    auto& core = *static_cast<AppCore*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) {
        // Only a live web process commits: the page that replaced a dead one is up.
        NativeWindow* native = find_window(core, view);
        if (native != nullptr && native->crashes_in_a_row > 0 && native->recovered_at == 0)
            native->recovered_at = g_get_monotonic_time();
    }
    if (core.page_load == nullptr) return;
    if (event == WEBKIT_LOAD_STARTED) {
        const char* uri = webkit_web_view_get_uri(view);
        core.page_load(core.handle(), uri == nullptr ? "" : uri, PageLoad::Started);
    } else if (event == WEBKIT_LOAD_FINISHED) {
        core.page_load(core.handle(), shown_document(view).url, PageLoad::Finished);
    }
}

void set_icon(GtkWindow* window, const DefaultWindowIcon& icon) {
    if (icon.rgba.empty() || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
    GBytes* bytes = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8,
                                                  static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height),
                                                  static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
}

void apply_geometry(GtkWindow* window, const WindowDefinition& definition) {
    gtk_window_set_default_size(window, pixels(definition.size.width), pixels(definition.size.height));
    GdkGeometry hints{};
    int mask = 0;
    if (definition.min_size) {
        hints.min_width = pixels(definition.min_size->width);
        hints.min_height = pixels(definition.min_size->height);
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (definition.max_size) {
        hints.max_width = pixels(definition.max_size->width);
        hints.max_height = pixels(definition.max_size->height);
        mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
    if (definition.position)
        gtk_window_move(window, pixels(definition.position->x), pixels(definition.position->y));
    else if (definition.center)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
}

}  // namespace

NativeWindow& create_window(AppCore& core, const WindowDefinition& definition) {
    auto native = std::make_unique<NativeWindow>();
    native->label = definition.label;

    // The first load launches the web process, the longest step of start-up, so the view is
    // made and its page requested before the window around it. The load's events and the
    // page's commands reach the application through the main loop.
    WebKitSettings* settings = web_settings(definition);
    native->webview = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", core.web_context, "user-content-manager",
        core.user_content, "settings", settings, "is-ephemeral", gboolean(definition.incognito),
        "is-controlled-by-automation", gboolean(core.automation), nullptr));
    g_object_unref(settings);
    g_signal_connect(native->webview, "load-changed", G_CALLBACK(on_load_changed), &core);
    g_signal_connect(native->webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     &core);
    if (core.automation) g_signal_connect(native->webview, "close", G_CALLBACK(on_view_close), &core);
    webkit_web_view_load_uri(native->webview, page_address(definition.page).c_str());
    startup_mark("page requested");

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    native->window = window;
    gtk_window_set_title(window, definition.title.c_str());
    set_icon(window, core.context.default_window_icon);
    apply_geometry(window, definition);
    gtk_window_set_resizable(window, definition.resizable);
    gtk_window_set_deletable(window, definition.closable);
    gtk_window_set_decorated(window, definition.decorations);
    gtk_window_set_focus_on_map(window, definition.focus);
    gtk_window_set_accept_focus(window, definition.focusable);
    gtk_window_set_skip_taskbar_hint(window, definition.skip_taskbar);
    gtk_window_set_keep_above(window, definition.always_on_top);
    gtk_window_set_keep_below(window, definition.always_on_bottom);
    if (definition.visible_on_all_workspaces) gtk_window_stick(window);
    if (definition.maximized) gtk_window_maximize(window);
    if (definition.fullscreen) gtk_window_fullscreen(window);
    if (definition.background_color) {
        paint_window(*native, *definition.background_color);
        GdkRGBA color = to_gdk(*definition.background_color);
        webkit_web_view_set_background_color(native->webview, &color);
    }

    native->layout = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(native->layout), GTK_WIDGET(native->webview), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), native->layout);
    gtk_widget_show_all(native->layout);  // the window itself shows in show_window

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &core);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &core);

    core.windows.push_back(std::move(native));
    return *core.windows.back();
}

void show_window(NativeWindow& window, const WindowDefinition& definition) {
    if (window.webview == nullptr) return;
    if (definition.visible) gtk_widget_show(GTK_WIDGET(window.window));
    gtk_widget_grab_focus(GTK_WIDGET(window.webview));
}

NativeWindow* find_window(AppCore& core, std::string_view label) {
    for (auto& window : core.windows)
        if (window->window != nullptr && window->label == label) return window.get();
    return nullptr;
}

NativeWindow* find_window(AppCore& core, const WebKitWebView* view) {
    for (auto& window : core.windows)
        if (window->webview != nullptr && window->webview == view) return window.get();
    return nullptr;
}

const std::string& WebviewWindow::label() const { return native_->label; }

namespace {

std::expected<void, Error> gone(const NativeWindow& native) {
    return std::unexpected(Error{"the window \"" + native.label + "\" is closed"});
}

}  // namespace

std::expected<void, Error> WebviewWindow::navigate(const url::Url& url) const {
    if (native_->webview == nullptr) return gone(*native_);
    // A page the application chose: a web process that ended before starts no streak with it.
    native_->crashes_in_a_row = 0;
    native_->recovered_at = 0;
    follow_request(native_->webview);
    webkit_web_view_load_uri(native_->webview, url.serialize().c_str());
    return {};
}

std::string WebviewWindow::url() const {
    if (native_->webview == nullptr) return {};
    const char* uri = webkit_web_view_get_uri(native_->webview);
    return uri == nullptr ? std::string() : std::string(uri);
}

std::expected<void, Error> WebviewWindow::eval(const std::string& script) const {
    if (native_->webview == nullptr) return gone(*native_);
    webkit_web_view_evaluate_javascript(native_->webview, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    return {};
}

PageDocument WebviewWindow::document() const {
    if (native_->webview == nullptr) return {};
    return shown_document(native_->webview);
}

std::expected<void, Error> WebviewWindow::eval_in(const PageDocument& page, const std::string& script) const {
    if (native_->webview == nullptr) return gone(*native_);
    if (shown_document(native_->webview).navigation != page.navigation)
        return std::unexpected(Error{"the window \"" + native_->label + "\" has moved to another page"});
    return eval(script);
}

std::expected<void, Error> WebviewWindow::set_background_color(Rgba color) const {
    if (native_->window == nullptr) return gone(*native_);
    paint_window(*native_, color);
    return {};
}

std::expected<void, Error> WebviewWindow::set_webview_background_color(Rgba color) const {
    if (native_->webview == nullptr) return gone(*native_);
    GdkRGBA rgba = to_gdk(color);
    webkit_web_view_set_background_color(native_->webview, &rgba);
    return {};
}

}  // namespace vantrel::fw
