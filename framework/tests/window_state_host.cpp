// A small program with the window-state plugin and one window "main" (800 x 600, at least
// 400 x 300), driven by window_state_test across runs:
//   window_state_host FLAGS report              prints "W H X Y" of the shown window, exits
//   window_state_host FLAGS set W H X Y         resizes and moves it, then exits normally
//   window_state_host FLAGS set-and-crash W H X Y
//                                               the same, waits until the state file holds the
//                                               new geometry, then ends without clean-up
// The state file goes to $XDG_CONFIG_HOME/com.vantrel.window-state-test/.window-state.json.

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "native.hpp"
#include "plugin_test_driver.hpp"
#include "vantrel/fw/plugins/window_state.hpp"
#include "vantrel/fw/plugins/window_state_file.hpp"

using namespace vantrel::fw;
using vantrel::fw::testing::on_main;
using vantrel::fw::testing::wait_until;

namespace {

std::string command;
int target[4] = {0, 0, 0, 0};  // width, height, x, y
std::atomic<bool> drawn = false;  // the main window has drawn a frame

GtkWindow* main_window(const AppHandle& app) {
    return app.webview_window("main")->native()->window;
}

// [main] True once the window's geometry is the one it shows: it has drawn a frame (so GTK has
// sent the X server every size it asked for before) and GTK's size agrees with the X server's,
// read by a round trip (so no configure event is still on its way).
bool geometry_settled(GtkWindow* window) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
    if (!drawn || native == nullptr) return false;
    int x, y, server_width, server_height, width, height;
    gdk_window_get_geometry(native, &x, &y, &server_width, &server_height);
    gtk_window_get_size(window, &width, &height);
    return width == server_width && height == server_height;
}

// [main] True once the state file holds the target geometry of "main".
bool target_saved(const AppHandle& app) {
    auto saved = read_window_states(std::filesystem::path(app.config_dir()) / ".window-state.json");
    auto main = saved.find("main");
    return main != saved.end() && main->second.width == target[0] && main->second.height == target[1] &&
           main->second.x == target[2] && main->second.y == target[3];
}

void drive(AppHandle app) {
    if (!wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(main_window(app))) != FALSE; })) {
        std::fprintf(stderr, "the window was never shown\n");
        app.exit(2);
        return;
    }
    if (command == "report") {
        if (!wait_until([&] { return geometry_settled(main_window(app)); })) {
            std::fprintf(stderr, "the window's geometry never settled\n");
            app.exit(2);
            return;
        }
        on_main([&] {
            int width, height, x, y;
            gtk_window_get_size(main_window(app), &width, &height);
            gtk_window_get_position(main_window(app), &x, &y);
            std::printf("%d %d %d %d\n", width, height, x, y);
            std::fflush(stdout);
        });
        app.exit(0);
        return;
    }
    on_main([&] {
        gtk_window_resize(main_window(app), target[0], target[1]);
        gtk_window_move(main_window(app), target[2], target[3]);
    });
    bool applied = wait_until([&] {
        int width, height, x, y;
        gtk_window_get_size(main_window(app), &width, &height);
        gtk_window_get_position(main_window(app), &x, &y);
        return width == target[0] && height == target[1] && x == target[2] && y == target[3];
    });
    if (!applied) {
        std::fprintf(stderr, "the window did not take the new geometry\n");
        app.exit(2);
        return;
    }
    if (command == "set-and-crash") {
        if (!wait_until([&] { return target_saved(app); })) {
            std::fprintf(stderr, "the new geometry was never saved\n");
            app.exit(2);
            return;
        }
        _exit(3);
    }
    app.exit(0);
}

std::expected<void, Error> start(AppHandle app) {
    g_signal_connect_after(main_window(app), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean {
                               drawn = true;
                               return FALSE;
                           }), nullptr);
    std::thread(drive, app).detach();
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s FLAGS report|set|set-and-crash [W H X Y]\n", argv[0]);
        return 2;
    }
    const auto flags = static_cast<std::uint32_t>(std::stoul(argv[1]));
    command = argv[2];
    for (int i = 0; i < 4 && 3 + i < argc; ++i) target[i] = std::stoi(argv[3 + i]);

    AppContext context;
    context.config.product_name = "Window state test";
    context.config.identifier = "com.vantrel.window-state-test";
    WindowDefinition window;
    window.size = {800, 600};
    window.min_size = LogicalSize{400, 300};
    context.config.windows.push_back(window);

    AppBuilder builder;
    builder.plugin(std::make_unique<WindowStatePlugin>(".window-state.json", flags)).setup(start);
    auto app = std::move(builder).build(std::move(context));
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().text().c_str());
        return 1;
    }
    std::move(*app).run();
}
