// The set-up hook in the real framework application: the state it registers from a saved
// settings file, the main window's background, the application menu and what its items do, and
// what the main window shows when the web process of its page ends.
// The tests run on the main thread once the event loop has started, as menu events do.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/app_config/app_context.hpp"
#include "embedded_pages.hpp"
#include "vantrel/desktop/hooks.hpp"
#include "vantrel/desktop/navigation.hpp"
#include "vantrel/fw/plugins/dialog.hpp"
#include "vantrel/desktop/setup.hpp"
#include "vantrel/desktop/state.hpp"
#include "test_service.hpp"
#include "vantrel/build_values.hpp"

namespace vantrel::desktop {
namespace {

namespace fs = std::filesystem;

// The full web application is served by the loopback test service.
test_service::TestService web_server;
std::string saved_settings;  // the settings file that set-up finds
fs::path config_home;
std::optional<fw::AppHandle> app;

std::string local_page(std::string_view page) {
    return std::string(build::LOCAL_ASSET_SCHEME) + "://localhost/" + std::string(page);
}

// The descendants of `widget` of the GType `type`, in tree order.
void collect(GtkWidget* widget, GType type, std::vector<GtkWidget*>& found) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) found.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next)
        collect(GTK_WIDGET(child->data), type, found);
    g_list_free(children);
}

GtkWidget* only_toplevel_window() {
    GList* windows = gtk_window_list_toplevels();
    std::vector<GtkWidget*> toplevels;
    for (GList* window = windows; window != nullptr; window = window->next)
        if (gtk_window_get_window_type(GTK_WINDOW(window->data)) == GTK_WINDOW_TOPLEVEL)
            toplevels.push_back(GTK_WIDGET(window->data));
    g_list_free(windows);
    return toplevels.size() == 1 ? toplevels.front() : nullptr;
}

template <class Type>
Type* only_descendant(GType type) {
    std::vector<GtkWidget*> found;
    if (GtkWidget* window = only_toplevel_window()) collect(window, type, found);
    return found.size() == 1 ? reinterpret_cast<Type*>(found.front()) : nullptr;
}

std::vector<GtkWidget*> menu_entries() {
    auto* bar = only_descendant<GtkMenuShell>(GTK_TYPE_MENU_BAR);
    if (bar == nullptr) return {};
    GList* titles = gtk_container_get_children(GTK_CONTAINER(bar));
    std::vector<GtkWidget*> entries;
    if (g_list_length(titles) == 1) {
        GList* items = gtk_container_get_children(
            GTK_CONTAINER(gtk_menu_item_get_submenu(GTK_MENU_ITEM(titles->data))));
        for (GList* item = items; item != nullptr; item = item->next) entries.push_back(GTK_WIDGET(item->data));
        g_list_free(items);
    }
    g_list_free(titles);
    return entries;
}

GtkMenuItem* menu_item(std::string_view text) {
    for (GtkWidget* entry : menu_entries()) {
        const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(entry));
        if (label != nullptr && text == label) return GTK_MENU_ITEM(entry);
    }
    return nullptr;
}

std::array<int, 4> channels(const GdkRGBA& color) {
    auto byte = [](double value) { return static_cast<int>(std::lround(value * 255)); };
    return {byte(color.red), byte(color.green), byte(color.blue), byte(color.alpha)};
}

std::string current_url() { return main_window(*app)->url(); }

// How long a test waits for the program to reach a state: only a failing test waits this long,
// so it leaves room for a machine under heavy load.
constexpr std::chrono::seconds kWaitLimit{30};

// Runs the event loop until `done()` holds or `limit` has passed; the last `done()`.
template <class Done>
bool run_loop_until(Done done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_usleep(2000);
    }
    return done();
}

// True once the main window has finished loading `expected`.
bool page_loads(const std::string& expected) {
    auto* view = only_descendant<WebKitWebView>(WEBKIT_TYPE_WEB_VIEW);
    return run_loop_until([&] { return current_url() == expected && !webkit_web_view_is_loading(view); },
                          kWaitLimit);
}

// Gives a navigation that should not happen the time to start.
void settle() {
    run_loop_until([] { return false; }, std::chrono::milliseconds(300));
}

TEST(SetUp, RegistersStateFromSavedSettingsWithoutWritingThem) {
    auto state = app->state<AppState>();
    ASSERT_NE(state, nullptr);
    fs::path settings_path = config_home / "com.vantrel.desktop" / "settings.json";
    EXPECT_EQ(state->settings_path, settings_path);
    EXPECT_EQ(state->server_url.read(), web_server.url() + "/app");
    EXPECT_EQ(state->update_url.read(), "not an address");
    EXPECT_EQ(state->update_enabled.read(), std::nullopt);
    EXPECT_EQ(state->startup_mode.read(), "hub");
    EXPECT_EQ(state->web_entry_path.read(), "/home");
    EXPECT_EQ(state->shell_theme.read(), "dark");
    std::ifstream file(settings_path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), saved_settings);
}

TEST(SetUp, PaintsWindowAndWebViewDark) {
    const std::array<int, 4> dark = {18, 24, 36, 255};
    GtkWidget* window = only_toplevel_window();
    ASSERT_NE(window, nullptr);
    GdkRGBA* painted = nullptr;
    gtk_style_context_get(gtk_widget_get_style_context(window), GTK_STATE_FLAG_NORMAL, "background-color",
                          &painted, nullptr);
    ASSERT_NE(painted, nullptr);
    EXPECT_EQ(channels(*painted), dark);
    gdk_rgba_free(painted);

    auto* view = only_descendant<WebKitWebView>(WEBKIT_TYPE_WEB_VIEW);
    ASSERT_NE(view, nullptr);
    GdkRGBA view_color;
    webkit_web_view_get_background_color(view, &view_color);
    EXPECT_EQ(channels(view_color), dark);
}

TEST(SetUp, MenuHoldsTheSixEntriesInOrder) {
    auto* bar = only_descendant<GtkContainer>(GTK_TYPE_MENU_BAR);
    ASSERT_NE(bar, nullptr);
    GList* titles = gtk_container_get_children(bar);
    ASSERT_EQ(g_list_length(titles), 1u);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(titles->data)), "Vantrel");
    EXPECT_TRUE(gtk_widget_get_sensitive(GTK_WIDGET(titles->data)));
    g_list_free(titles);

    std::vector<std::string> shown;
    for (GtkWidget* entry : menu_entries()) {
        EXPECT_TRUE(gtk_widget_get_sensitive(entry));
        shown.push_back(GTK_IS_SEPARATOR_MENU_ITEM(entry) ? "---" : gtk_menu_item_get_label(GTK_MENU_ITEM(entry)));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"打开完整应用", "桌面壳（设置）", "经典对话（应急）", "---", "检查更新", "退出"}));
}

TEST(Menu, ItemsNavigateTheMainWindow) {
    web_server.set_reply("GET", "/app/home", test_service::Reply::raw(200, "<p>web application</p>"));
    const std::pair<const char*, std::string> items[] = {
        {"桌面壳（设置）", local_page("index.html?shell=1")},
        {"打开完整应用", web_server.url() + "/app/home"},
        {"经典对话（应急）", local_page("index.html?shell=1&mode=classic")},
    };
    for (const auto& [text, expected] : items) {
        GtkMenuItem* item = menu_item(text);
        ASSERT_NE(item, nullptr) << text;
        gtk_menu_item_activate(item);
        EXPECT_TRUE(page_loads(expected)) << text << " shows " << current_url();
    }
    auto requests = web_server.requests();
    EXPECT_TRUE(std::ranges::any_of(requests, [](const auto& request) { return request.path == "/app/home"; }));
    // The update check returns at once and leaves the page alone; its outcome (updates are off:
    // the saved override is no address) comes as a warning dialog of its own.
    gtk_menu_item_activate(menu_item("检查更新"));
    GtkWidget* notice = nullptr;
    run_loop_until([&] {
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window != nullptr; window = window->next)
            if (GTK_IS_MESSAGE_DIALOG(window->data)) notice = GTK_WIDGET(window->data);
        g_list_free(windows);
        return notice != nullptr;
    }, kWaitLimit);
    ASSERT_NE(notice, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(notice)), "检查更新");
    gtk_dialog_response(GTK_DIALOG(notice), GTK_RESPONSE_OK);
    settle();
    EXPECT_EQ(current_url(), local_page("index.html?shell=1&mode=classic"));
}

// The web processes this program started (its children running WebKitWebProcess).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string fields((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const auto end_of_name = fields.rfind(')');
        if (end_of_name == std::string::npos) continue;
        char state = 0;
        long parent = 0;
        if (std::sscanf(fields.c_str() + end_of_name + 1, " %c %ld", &state, &parent) != 2) continue;
        std::error_code error;
        const fs::path executable = fs::read_symlink(entry.path() / "exe", error);
        if (parent == getpid() && !error && executable.filename() == "WebKitWebProcess")
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Ends every web process of the program as a crash would; the number ended.
int kill_web_processes() {
    int killed = 0;
    for (pid_t process : web_processes()) killed += kill(process, SIGKILL) == 0 ? 1 : 0;
    return killed;
}

// The text of `script`'s value in the main window's page, or nothing while no page can answer
// (one that is loading, or whose process has ended).
std::optional<std::string> page_value(const std::string& script) {
    struct Answer {
        bool done = false;
        std::optional<std::string> text;
    };
    auto* view = only_descendant<WebKitWebView>(WEBKIT_TYPE_WEB_VIEW);
    if (view == nullptr) return std::nullopt;
    // Shared with the callback, which may come after a wait that gave up.
    auto answer = std::make_shared<Answer>();
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            if (value != nullptr) {
                char* text = jsc_value_to_string(value);
                (*answer)->text = text;
                g_free(text);
                g_object_unref(value);
            } else {
                g_error_free(error);
            }
            (*answer)->done = true;
        },
        new std::shared_ptr<Answer>(answer));
    run_loop_until([&] { return answer->done; }, kWaitLimit);
    return answer->text;
}

// Runs the event loop until the main window shows `url`, loaded, and `script` gives `expected`
// in its page; meanwhile `on_the_way` runs at every look.
template <class Step>
bool page_shows(const std::string& url, const std::string& script, const std::string& expected, Step on_the_way) {
    auto* view = only_descendant<WebKitWebView>(WEBKIT_TYPE_WEB_VIEW);
    return run_loop_until([&] {
        on_the_way();
        return current_url() == url && !webkit_web_view_is_loading(view) && page_value(script) == expected;
    }, kWaitLimit);
}

bool page_shows(const std::string& url, const std::string& script, const std::string& expected) {
    return page_shows(url, script, expected, [] {});
}

long requests_for(std::string_view path) {
    return std::ranges::count_if(web_server.requests(), [&](const auto& request) { return request.path == path; });
}

// The hub as the page draws it: whether it is there, and its error lines.
constexpr char hub_drawn[] =
    "[document.querySelector('#app .hub') !== null, window.before === undefined,"
    " ...Array.from(document.querySelectorAll('.hub .err'), (e) => e.textContent)].join('|')";
// The page of the full application below: its line, and that it is a fresh document.
constexpr char app_drawn[] = "[document.getElementById('line')?.textContent, window.before === undefined].join('|')";

TEST(PageProcess, AKilledProcessComesBackWithThePageItShowed) {
    auto state = app->state<AppState>();
    ASSERT_TRUE(show_shell_page(*app));
    const std::string hub = local_page("index.html?shell=1");
    ASSERT_TRUE(page_shows(hub, hub_drawn, "true|true"));
    ASSERT_TRUE(page_value("window.before = 1"));
    ASSERT_GT(kill_web_processes(), 0);
    EXPECT_TRUE(page_shows(hub, hub_drawn, "true|true")) << current_url() << " " << page_value(hub_drawn).value_or("-");

    // A page of the service comes again from the service. The window was navigated since the
    // process ended before, which therefore does not count against this page.
    web_server.set_reply("GET", "/app/home", test_service::Reply::raw(200, "<p id=line>web application</p>"));
    const long loads = requests_for("/app/home");
    ASSERT_TRUE(show_web_app(*app, *state));
    const std::string web_app = web_server.url() + "/app/home";
    ASSERT_TRUE(page_shows(web_app, app_drawn, "web application|true"));
    ASSERT_TRUE(page_value("window.before = 1"));
    ASSERT_GT(kill_web_processes(), 0);
    EXPECT_TRUE(page_shows(web_app, app_drawn, "web application|true")) << current_url();
    EXPECT_EQ(requests_for("/app/home"), loads + 2);
}

TEST(PageProcess, APageWhoseProcessDiesAtEveryLoadEndsOnTheHub) {
    auto state = app->state<AppState>();
    // The page tells the service it has loaded; the test then ends its process, every time.
    web_server.set_reply("GET", "/app/home",
                         test_service::Reply::raw(200, "<p id=line>dying</p><script>fetch('loaded')</script>"));
    web_server.set_reply("GET", "/app/loaded", test_service::Reply::raw(200, ""));
    const long loads = requests_for("/app/home");
    long reported = requests_for("/app/loaded");
    ASSERT_TRUE(show_web_app(*app, *state));
    const auto kill_each_loaded_page = [&] {
        const long now = requests_for("/app/loaded");
        if (now > reported && kill_web_processes() > 0) reported = now;
    };
    EXPECT_TRUE(page_shows(local_page("index.html?shell=1&crashed=1"), hub_drawn,
                           "true|true|页面多次意外退出，已返回桌面壳枢纽。", kill_each_loaded_page))
        << current_url() << " " << page_value(hub_drawn).value_or("-");
    // Loaded by the program twice, the second time after its process ended, and not again.
    EXPECT_EQ(requests_for("/app/home"), loads + 2);
}

TEST(Navigation, WebAppAddressIsJudgedBeforeTheWindow) {
    auto state = app->state<AppState>();
    const std::string before = current_url();
    state->server_url.store("ftp://files.example");
    EXPECT_EQ(show_web_app(*app, *state), std::unexpected(std::string("网页地址仅支持 http/https")));
    state->server_url.store("http://exa mple");
    EXPECT_EQ(show_web_app(*app, *state), std::unexpected(std::string("网页地址无效：invalid domain character")));
    settle();
    EXPECT_EQ(current_url(), before) << "no navigation";

    // Without a main window only the addresses are judged; the menu does nothing.
    gtk_widget_destroy(only_toplevel_window());
    EXPECT_EQ(main_window(*app), std::unexpected(std::string("找不到主窗口")));
    EXPECT_EQ(show_shell_page(*app), std::unexpected(std::string("找不到主窗口")));
    EXPECT_EQ(show_web_app(*app, *state), std::unexpected(std::string("网页地址无效：invalid domain character")));
    state->server_url.store("http://127.0.0.1:9");
    EXPECT_EQ(show_web_app(*app, *state), std::unexpected(std::string("找不到主窗口")));
    on_menu_event(*app, fw::MenuEvent{"open_classic"});
    on_menu_event(*app, fw::MenuEvent{"open_web"});
}

std::expected<void, fw::Error> set_up_then_test(fw::AppHandle handle) {
    if (auto done = setup_app(handle); !done) return done;
    app = handle;
    handle.run_on_main([] {
        int failed = RUN_ALL_TESTS();
        fs::remove_all(config_home);
        std::fflush(nullptr);
        _exit(failed);
    });
    return {};
}

}  // namespace
}  // namespace vantrel::desktop

int main(int argc, char** argv) {
    using namespace vantrel;
    testing::InitGoogleTest(&argc, argv);

    if (!desktop::web_server.start()) return 1;
    desktop::saved_settings = R"({"shell_theme": " DARK ", "server_url": ")" + desktop::web_server.url() +
                              R"(/app/", "startup_mode": "shell", "update_url": "not an address", "added_later": [1]})";

    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-setup-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return 1;
    desktop::config_home = pattern;
    std::filesystem::create_directories(desktop::config_home / "com.vantrel.desktop");
    std::ofstream(desktop::config_home / "com.vantrel.desktop" / "settings.json", std::ios::binary)
        << desktop::saved_settings;
    setenv("XDG_CONFIG_HOME", pattern.c_str(), 1);

    fw::AppBuilder builder;
    builder.plugin(std::make_unique<fw::DialogPlugin>());
    builder.setup(&desktop::set_up_then_test);
    builder.invoke_handler(&desktop::invoke_handler);  // the local page's commands
    auto built = std::move(builder).build(app_config::build_app_context(pages::embedded_pages()));
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().text().c_str());
        return 1;
    }
    std::move(*built).run();
}
