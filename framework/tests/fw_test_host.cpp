// A small program on the framework for tests: one window labelled "main" showing the test page
// of fw_test_page/, the commands "echo", "stream" and "fail", two probe plugins that report
// their hooks, and command-line options that script a run and print what happened, one line
// per fact:
//
//   --print-page-loads   "page-load started|finished <address>" for every page-load event
//   --print-ready        "ready <address>" when the first page has finished loading
//   --menu               set-up installs a test menu; activations print "menu <id>"
//   --fail-setup         set-up fails (the framework ends start-up)
// After the first page has loaded, in this order:
//   --eval BODY          (repeatable) runs BODY as an async function in the page and prints
//                        "eval <JSON of the result>" or "eval-error <message>"
//   --check-geometry     prints "size W H", asks GTK for 300 x 200, prints "resized W H"
//   --activate-menu ID   activates the test menu's item ID as a click would
//   --restart-once       restarts the program from a worker task unless FW_TEST_RESTARTED is
//                        set (it sets it)
//   --exit-after-load N  exits with code N
// --automation (read by the framework) lets WebKitWebDriver drive the window.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/fw/app.hpp"
#include "embedded_pages.hpp"
#include "native.hpp"
#include "page_api.hpp"

namespace fw = vantrel::fw;
using nlohmann::json;

namespace {

// ---- the context ----

fw::acl::CommandAuthority test_authority() {
    using namespace vantrel::fw::acl;
    PermissionManifestMap manifests = platform_manifests();
    PermissionManifest app;
    app.default_set = PermissionSet{"default", "", {"allow-test"}};
    app.permissions.emplace("allow-test", CommandPermission{"allow-test", {"echo", "stream", "fail"}, {}});
    manifests[std::string(app_manifest_key)] = app;
    PermissionManifest probe;
    probe.default_set = PermissionSet{"default", "", {"allow-ping"}};
    probe.permissions.emplace("allow-ping", CommandPermission{"allow-ping", {"ping"}, {}});
    manifests["probe-a"] = probe;
    Capability capability{{"main"},
                          true,
                          {"http://127.0.0.1:*/*"},
                          {"__app__:default", "fw:default", "fw.windows:allow-close", "probe-a:default"}};
    return resolve(std::move(manifests), capability);
}

fw::AppContext test_context() {
    fw::AppContext context;
    context.config.product_name = "fw test host";
    context.config.version = "1.1.0";
    context.config.identifier = "com.vantrel.fwtest";
    // The program's main window in the settings that matter to these tests.
    fw::WindowDefinition window;
    window.label = "main";
    window.title = "fw test host";
    window.size = {1180, 800};
    window.min_size = fw::LogicalSize{720, 480};
    window.background_color = fw::Rgba{248, 250, 252, 255};
    context.config.windows = {window};
    context.config.csp =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data:; connect-src ipc: http://vantrel-ipc.localhost";
    context.assets = std::make_unique<fw::EmbeddedAssetTable>(vantrel::pages::embedded_pages());
    // WebDriver asks for the program by its package name; the harness drives this host the same way.
    context.package = {"fw test host", {1, 1, 0, {}, {}}, "", "framework test host", "vantrel-desktop"};
    context.authority = test_authority();
    context.api_scripts = fw::global_api_scripts();
    return context;
}

// ---- options and output ----

struct Options {
    bool print_page_loads = false, print_ready = false, menu = false, fail_setup = false;
    bool check_geometry = false, restart_once = false;
    std::vector<std::string> evals;
    std::string activate_menu;
    std::optional<int> exit_code;
};

Options options;

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

Options parse(int argc, char** argv) {
    Options result;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--print-page-loads") result.print_page_loads = true;
        else if (arg == "--print-ready") result.print_ready = true;
        else if (arg == "--menu") result.menu = true;
        else if (arg == "--fail-setup") result.fail_setup = true;
        else if (arg == "--check-geometry") result.check_geometry = true;
        else if (arg == "--restart-once") result.restart_once = true;
        else if (arg == "--eval") result.evals.push_back(value());
        else if (arg == "--activate-menu") result.activate_menu = value();
        else if (arg == "--exit-after-load") result.exit_code = std::atoi(value().c_str());
    }
    return result;
}

// ---- plugins, hooks and commands ----

class ProbePlugin : public fw::Plugin {
public:
    explicit ProbePlugin(std::string name) : name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    void on_setup(fw::AppHandle) override { say("plugin " + name_ + " setup"); }
    void on_window_created(fw::AppHandle, fw::WebviewWindow window) override {
        say("plugin " + name_ + " window " + window.label());
    }
    void on_exit(fw::AppHandle) override { say("plugin " + name_ + " exit"); }
    bool on_command(fw::AppHandle, std::string_view command, fw::Invoke& call) override {
        if (command != "ping") return false;
        call.resolver.resolve(json("pong from " + name_));
        return true;
    }

private:
    std::string name_;
};

// The test menu: ids and the labels a click finds them by.
const std::vector<std::pair<std::string, std::string>> menu_items = {
    {"first", "First"}, {"second", "Second"}, {"quit", "Quit"}};

std::expected<void, fw::Error> setup(fw::AppHandle app) {
    say("setup");
    if (options.fail_setup) return std::unexpected(fw::Error{"the test asked set-up to fail"});
    if (!options.menu) return {};
    fw::Menu menu{{fw::Submenu{"Test", true, {fw::MenuItem{"first", "First"}, fw::MenuSeparator{},
                                              fw::MenuItem{"second", "Second"}, fw::QuitItem{"Quit"}}}}};
    if (auto done = app.set_menu(menu); !done) return done;
    app.on_menu_event([](fw::AppHandle, const fw::MenuEvent& event) { say("menu " + event.id); });
    return {};
}

bool handle_command(fw::AppHandle app, fw::Invoke&& call) {
    if (call.command == "echo") {
        call.resolver.resolve(call.args);
    } else if (call.command == "fail") {
        call.resolver.reject("the test command failed");
    } else if (call.command == "stream") {
        auto channel = call.arg<fw::Channel>("channel");
        auto count = call.arg<std::int64_t>("count");
        if (!channel || !count) {
            call.resolver.reject(!channel ? channel.error() : count.error());
            return true;
        }
        // Sent from a worker, as the application's streaming commands do.
        app.spawn([channel = *channel, count = *count, resolver = std::move(call.resolver)]() mutable {
            for (std::int64_t i = 0; i < count; ++i) channel.send(json{{"index", i}}.dump());
            resolver.resolve(json(count));
        });
    } else {
        return false;
    }
    return true;
}

// ---- the scripted run after the first page load ----

using Step = std::function<void(std::function<void()> next)>;
std::deque<Step> steps;

void run_next() {
    if (steps.empty()) return;
    Step step = std::move(steps.front());
    steps.pop_front();
    step(run_next);
}

WebKitWebView* main_view(fw::AppHandle app) { return app.webview_window("main")->native()->webview; }

void eval_done(GObject* view, GAsyncResult* result, gpointer data) {
    auto* next = static_cast<std::function<void()>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value == nullptr) {
        say(std::string("eval-error ") + error->message);
        g_error_free(error);
    } else {
        char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        say(std::string("eval ") + (text != nullptr ? text : "undefined"));
        g_free(text);
        g_object_unref(value);
    }
    (*next)();
    delete next;
}

// Runs `then` once `condition` holds, looking every 10 ms; after 30 seconds it runs `then` anyway
// (the run then prints what it found, and the test fails on it).
void once(std::function<bool()> condition, std::function<void()> then) {
    struct Wait {
        std::function<bool()> condition;
        std::function<void()> then;
        gint64 deadline;
    };
    auto* wait = new Wait{std::move(condition), std::move(then), g_get_monotonic_time() + 30 * G_USEC_PER_SEC};
    g_timeout_add(10, [](gpointer data) -> gboolean {
        auto* wait = static_cast<Wait*>(data);
        if (!wait->condition() && g_get_monotonic_time() < wait->deadline) return G_SOURCE_CONTINUE;
        wait->then();
        delete wait;
        return G_SOURCE_REMOVE;
    }, wait);
}

std::string size_of(GtkWindow* window) {
    int width = 0, height = 0;
    gtk_window_get_size(window, &width, &height);
    return std::to_string(width) + " " + std::to_string(height);
}

GtkMenuItem* find_menu_item(GtkWidget* shell, const std::string& label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
        if (!GTK_IS_MENU_ITEM(child->data)) continue;
        auto* item = GTK_MENU_ITEM(child->data);
        const char* text = gtk_menu_item_get_label(item);
        if (text != nullptr && label == text) found = item;
        else if (GtkWidget* submenu = gtk_menu_item_get_submenu(item)) found = find_menu_item(submenu, label);
    }
    g_list_free(children);
    return found;
}

// Starts an --eval body: WebKit may report the load finished before the page's module script
// (which defines fwTest) has run, so the body first waits for the page's own load event.
constexpr std::string_view kAfterPageLoad =
    "if (document.readyState !== 'complete')"
    " await new Promise((loaded) => window.addEventListener('load', loaded));\n";

void plan_steps(fw::AppHandle app) {
    for (const std::string& body : options.evals)
        steps.push_back([app, script = std::string(kAfterPageLoad) + body](std::function<void()> next) {
            webkit_web_view_call_async_javascript_function(main_view(app), script.c_str(), -1, nullptr, nullptr,
                                                           nullptr, nullptr, eval_done,
                                                           new std::function<void()>(std::move(next)));
        });
    if (options.check_geometry)
        steps.push_back([app](std::function<void()> next) {
            GtkWindow* window = app.webview_window("main")->native()->window;
            const std::string before = size_of(window);
            say("size " + before);
            gtk_window_resize(window, 300, 200);
            // The size changes once the X server has answered the resize with a configure event.
            once([window, before] { return size_of(window) != before; }, [window, next] {
                say("resized " + size_of(window));
                next();
            });
        });
    if (!options.activate_menu.empty())
        steps.push_back([app](std::function<void()> next) {
            std::string label;
            for (auto& [id, text] : menu_items)
                if (id == options.activate_menu) label = text;
            GtkWidget* bar = app.webview_window("main")->native()->menu_bar;
            GtkMenuItem* item = bar == nullptr ? nullptr : find_menu_item(bar, label);
            if (item == nullptr) say("no menu item " + options.activate_menu);
            else gtk_menu_item_activate(item);
            next();
        });
    if (options.restart_once)
        steps.push_back([app](std::function<void()> next) {
            if (std::getenv("FW_TEST_RESTARTED") != nullptr) return next();
            setenv("FW_TEST_RESTARTED", "1", 1);
            say("restarting");
            app.spawn([app] { app.restart(); });  // as an update task would, off the main thread
        });
    if (options.exit_code)
        steps.push_back([app](std::function<void()>) { app.exit(*options.exit_code); });
}

void on_page_load(fw::AppHandle app, const std::string& url, fw::PageLoad kind) {
    bool finished = kind == fw::PageLoad::Finished;
    if (options.print_page_loads) say(std::string("page-load ") + (finished ? "finished " : "started ") + url);
    static bool first_done = false;
    if (!finished || first_done) return;
    first_done = true;
    if (options.print_ready) say("ready " + url);
    plan_steps(app);
    run_next();
}

}  // namespace

int main(int argc, char** argv) {
    options = parse(argc, argv);
    say("start pid " + std::to_string(getpid()) +
        (std::getenv("FW_TEST_RESTARTED") != nullptr ? " restarted" : ""));
    fw::AppBuilder builder;
    builder.plugin(std::make_unique<ProbePlugin>("probe-a"))
        .plugin(std::make_unique<ProbePlugin>("probe-b"))
        .on_page_load(on_page_load)
        .setup(setup)
        .invoke_handler(handle_command);
    auto app = std::move(builder).build(test_context());
    if (!app) {
        std::fprintf(stderr, "fw_test_host: start-up failed: %s\n", app.error().text().c_str());
        return 101;
    }
    std::move(*app).run();
}
