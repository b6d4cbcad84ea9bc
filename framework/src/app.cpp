// The application: builder, event loop, state registry, command routing, exit and restart.

#include "vantrel/fw/app.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "assets.hpp"
#include "vantrel/webkit/engine_settings.hpp"
#include "internal.hpp"
#include "ipc_transport.hpp"
#include "page_api.hpp"
#include "vantrel/fw/startup_marks.hpp"

namespace vantrel::fw {

namespace {

std::vector<std::string> read_command_line() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.emplace_back(all, start, end - start);
        start = end + 1;
    }
    return args;
}

// Resolved now, not at restart: an update may replace the program file meanwhile, and
// /proc/self/exe would then still name the old, deleted one.
std::string executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string("/proc/self/exe") : path.string();
}

// Marks every descriptor from `first` on close-on-exec: a restarted program starts with none
// of the old one's connections, pipes or files, whoever opened them (libcurl, GLib, the web
// engine). The standard streams stay.
void close_on_exec_from(int first) {
    if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // A kernel before 5.11: one descriptor at a time.
    std::error_code error;
    std::vector<int> open;
    for (std::filesystem::directory_iterator entry("/proc/self/fd", error), end; !error && entry != end;
         entry.increment(error)) {
        int fd = std::atoi(entry->path().filename().c_str());
        if (fd >= first) open.push_back(fd);
    }
    for (int fd : open) ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::string folder_in(const char* base, const std::string& identifier) {
    if (base == nullptr || *base == '\0') return ".";
    return (std::filesystem::path(base) / identifier).string();
}

std::string display_description() {
    auto value = [](const char* name) {
        const char* text = std::getenv(name);
        return text == nullptr ? std::string("unset") : '"' + std::string(text) + '"';
    };
    return "cannot initialise GTK: no display could be opened (DISPLAY " + value("DISPLAY") +
           ", WAYLAND_DISPLAY " + value("WAYLAND_DISPLAY") + ")";
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    NativeWindow* main = core.windows.empty() ? nullptr : core.windows.front().get();
    return main == nullptr ? nullptr : main->webview;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& core = *static_cast<AppCore*>(data);
    const PackageMetadata& package = core.context.package;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, package.package_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(package.version.major),
                                        static_cast<guint64>(package.version.minor),
                                        static_cast<guint64>(package.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), data);
}

WebKitWebContext* create_web_context(AppCore& core) {
    // Persistent website data (local storage, cookies, caches) under the per-user folders of
    // the identifier: the hosted application keeps its login across restarts.
    const std::string& identifier = core.context.config.identifier;
    std::string data_dir = folder_in(g_get_user_data_dir(), identifier);
    std::string cache_dir = folder_in(g_get_user_cache_dir(), identifier);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    apply_engine_settings(context);
    if (core.automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &core);
    }
    return context;
}

WebKitUserContentManager* create_user_content(const GlobalApiScripts& api_scripts) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (std::string_view source : api_scripts.scripts) {
        std::string text(source);  // WebKit wants a terminated string
        WebKitUserScript* script = webkit_user_script_new(
            text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    return content;
}

// [main] Hands a permitted call to whoever owns its command key: the framework's window and
// web view commands, a plugin by its manifest key, or the application's handler.
void dispatch(AppCore& core, Invoke&& call) {
    AppHandle app = core.handle();
    std::string command = call.command;
    std::string_view key = command;
    std::size_t slash = key.find('/');
    if (slash != std::string_view::npos) {
        std::string_view manifest = key.substr(0, slash);
        std::string_view name = key.substr(slash + 1);
        if (manifest == "fw.windows" || manifest == "fw.webviews") {
            NativeWindow* window = find_window(core, call.window_label);
            if (window != nullptr && handle_platform_command(*window, key, call)) return;
        }
        for (auto& plugin : core.plugins)
            if (plugin->name() == manifest && plugin->on_command(app, name, call)) return;
    } else if (core.handler != nullptr && core.handler(app, std::move(call))) {
        return;
    }
    call.resolver.reject(not_found_error_text(command));
}

// [main] Plugins' clean-up, once, in reverse order of registration.
void clean_up(AppCore& core) {
    if (core.exiting) return;
    core.exiting = true;
    AppHandle app = core.handle();
    for (auto plugin = core.plugins.rbegin(); plugin != core.plugins.rend(); ++plugin)
        (*plugin)->on_exit(app);
}

void register_schemes(AppCore& core) {
    register_asset_scheme(core.web_context, *core.context.assets,
                          core.context.config.csp.value_or(std::string()));
    IpcRoute route;
    route.window_label_of = [&core](WebKitWebView* view) -> std::optional<std::string> {
        NativeWindow* window = find_window(core, view);
        if (window == nullptr) return std::nullopt;
        return window->label;
    };
    route.authority = &core.context.authority;
    route.dispatch = [&core](Invoke&& call) { dispatch(core, std::move(call)); };
    register_ipc_scheme(core.web_context, std::move(route));
}

}  // namespace

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::on_page_load(PageLoadHook hook) {
    page_load_ = hook;
    return *this;
}

AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = hook;
    return *this;
}

AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
    handler_ = handler;
    return *this;
}

std::expected<App, Error> AppBuilder::build(AppContext context) && {
    // The program's name and its windows' class are the application identifier: the Wayland
    // application id and the X11 WM_CLASS a desktop entry of that name matches (StartupWMClass),
    // so that a window and its launcher are one. GTK's start-up sets the class from the name,
    // capitalised; it is set again after.
    g_set_prgname(context.config.identifier.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(Error{display_description()});
    gdk_set_program_class(context.config.identifier.c_str());
    startup_mark("gtk initialised");
    mark_main_thread();

    auto core = std::make_shared<AppCore>();
    core->context = std::move(context);
    core->plugins = std::move(plugins_);
    core->page_load = page_load_;
    core->setup = setup_;
    core->handler = handler_;
    core->argv = read_command_line();
    core->executable = executable_path();
    core->config_dir = folder_in(g_get_user_config_dir(), core->context.config.identifier);
    core->automation = std::ranges::find(core->argv.begin() + (core->argv.empty() ? 0 : 1),
                                         core->argv.end(), "--automation") != core->argv.end();
    if (!core->context.assets) core->context.assets = std::make_unique<EmbeddedAssetTable>();

    core->web_context = create_web_context(*core);
    core->user_content = create_user_content(core->context.api_scripts);
    add_startup_marks(core->web_context, core->user_content);
    register_schemes(*core);
    startup_mark("web context ready");
    return App(std::move(core));
}

void App::run() && {
    AppCore& core = *core_;
    AppHandle app = handle();
    for (auto& plugin : core.plugins) plugin->on_setup(app);

    const auto& definitions = core.context.config.windows;
    std::vector<std::pair<NativeWindow*, const WindowDefinition*>> created;
    for (const WindowDefinition& definition : definitions)
        if (definition.create) created.emplace_back(&create_window(core, definition), &definition);
    for (auto [window, definition] : created)
        for (auto& plugin : core.plugins) plugin->on_window_created(app, WebviewWindow(window));
    startup_mark("windows created");

    // The pages are loading already, but their load events and commands reach the hooks only
    // through the main loop, which first runs below, after set-up: the page-load hook and every
    // command find the application's state.
    if (core.setup != nullptr) {
        if (auto done = core.setup(app); !done) {
            // Fatal, and without the plugins' clean-up: nothing has been shown that they could
            // rightly save (the window-state plugin would record a window never shown).
            std::fprintf(stderr, "application set-up failed: %s\n", done.error().text().c_str());
            std::fflush(nullptr);
            _exit(101);
        }
    }
    startup_mark("set-up done");
    for (auto [window, definition] : created) show_window(*window, *definition);
    startup_mark("window shown");

    gtk_main();
    exit_now(core, 0);  // nothing quits the main loop but an exit; be safe if something does
}

void exit_now(AppCore& core, int code) {
    clean_up(core);
    std::fflush(nullptr);
    // No static destructors: worker tasks may be blocked in network waits, and WebKit's child
    // processes end on their own when their connection to this process closes.
    _exit(code);
}

void AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
    std::lock_guard lock(core_->mutex);
    core_->states.try_emplace(type, std::move(value));  // the first registration stays
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
    std::lock_guard lock(core_->mutex);
    auto found = core_->states.find(type);
    return found == core_->states.end() ? nullptr : found->second;
}

void* AppHandle::plugin_any(std::type_index type) const {
    for (auto& plugin : core_->plugins)
        if (std::type_index(typeid(*plugin)) == type) return plugin.get();
    return nullptr;
}

std::optional<WebviewWindow> AppHandle::webview_window(std::string_view label) const {
    NativeWindow* window = find_window(*core_, label);
    if (window == nullptr) return std::nullopt;
    return WebviewWindow(window);
}

void AppHandle::on_menu_event(std::function<void(AppHandle, const MenuEvent&)> handler) const {
    std::lock_guard lock(core_->mutex);
    core_->menu_handler = std::move(handler);
}

void AppHandle::on_repeated_crash(std::function<void(AppHandle, WebviewWindow)> handler) const {
    core_->repeated_crash_handler = std::move(handler);
}

void AppHandle::spawn(std::move_only_function<void()> task) const { fw::spawn(std::move(task)); }

void AppHandle::exit(int code) const {
    post_to_main([core = core_, code] { exit_now(*core, code); });
}

void AppHandle::restart() const {
    auto relaunch = [core = core_] {
        clean_up(*core);
        std::vector<char*> args;
        for (auto& arg : core->argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::fflush(nullptr);
        close_on_exec_from(3);
        execv(core->executable.c_str(), args.data());
        std::fprintf(stderr, "restart failed: cannot execute %s\n", core->executable.c_str());
        std::fflush(nullptr);
        _exit(1);
    };
    if (on_main_thread()) relaunch();
    post_to_main(relaunch);
    // A task that asked for the restart waits here until the main thread replaces the process.
    while (true) pause();
}

const AppContext& AppHandle::context() const { return core_->context; }

const std::string& AppHandle::config_dir() const { return core_->config_dir; }
const std::string& AppHandle::executable() const { return core_->executable; }

}  // namespace vantrel::fw
