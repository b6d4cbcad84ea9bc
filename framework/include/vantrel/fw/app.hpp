#pragma once
// The framework's application: the builder (plugins, hooks, command handler), the handle that
// commands and tasks use (state registry, windows, runtime, menu, exit and restart), and the
// main window's web view.

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "vantrel/fw/context.hpp"
#include "vantrel/fw/error.hpp"
#include "vantrel/fw/ipc.hpp"
#include "vantrel/fw/menu.hpp"
#include "vantrel/fw/runtime.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::fw {

struct AppCore;  // owned by the framework for the process's lifetime

enum class PageLoad { Started, Finished };

// The document a web view shows: the one last committed. A load that has started but not
// committed has not replaced it; until it does, the old document stays on screen and runs.
// `navigation` is the web view's navigation stamp when the document was taken: every load start
// and every commit moves it on, so a document taken earlier is still the one shown, with no load
// started since, exactly when the stamps are equal.
struct PageDocument {
    std::string url;     // the committed load's final address; empty for a document with none (about:blank)
    std::string origin;  // as WebKit serialises it: "http://127.0.0.1:8080", "vantrel://localhost"
    std::uint64_t navigation = 0;
};

// A window with one web view. Every method must run on the main thread.
class WebviewWindow {
public:
    explicit WebviewWindow(struct NativeWindow* native) : native_(native) {}
    const std::string& label() const;
    std::expected<void, Error> navigate(const url::Url& url) const;
    // The address WebKit reports: that of a load as soon as it starts, before its page replaces
    // the one shown. What is decided about the page on screen uses document() instead.
    std::string url() const;
    PageDocument document() const;  // empty once the window is closed
    std::expected<void, Error> eval(const std::string& script) const;
    // Evaluates `script` only in `page`: an error, and nothing evaluated, when a load has started
    // or committed since `page` was taken.
    std::expected<void, Error> eval_in(const PageDocument& page, const std::string& script) const;
    std::expected<void, Error> set_background_color(Rgba color) const;          // the window
    std::expected<void, Error> set_webview_background_color(Rgba color) const;  // its web view
    struct NativeWindow* native() const { return native_; }

private:
    struct NativeWindow* native_;
};

// A cheap, copyable handle to the running application; it may be copied to any thread.
// Methods marked [main] must run on the main thread.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

    // State registry keyed by type, safe from any thread. `manage` once per type (at set-up; a
    // second value of the same type is ignored); `state` is nullptr when nothing of that type
    // is registered.
    template <class T>
    void manage(std::shared_ptr<T> value) { manage_any(typeid(T), std::move(value)); }
    template <class T>
    std::shared_ptr<T> state() const {
        return std::static_pointer_cast<T>(state_any(typeid(T)));
    }

    std::optional<WebviewWindow> webview_window(std::string_view label) const;  // [main]
    std::expected<void, Error> set_menu(const Menu& menu) const;                // [main]
    void on_menu_event(std::function<void(AppHandle, const MenuEvent&)> handler) const;
    // [main] When the web process of a window's page ends unexpectedly (it crashed, or the
    // system's memory limit ended it), the window reloads the page it showed. Should the process
    // end again before the reloaded page has stayed up for a while, and before the window was
    // navigated elsewhere with `navigate`, `handler` is called instead of a second reload, to
    // show something that does not bring the page back; and should that die as quickly too, the
    // window is left as it is rather than retried in a loop.
    void on_repeated_crash(std::function<void(AppHandle, WebviewWindow)> handler) const;

    // Spawns a detached task on the shared worker pool.
    void spawn(std::move_only_function<void()> task) const;
    // Runs `fn` on the main thread (FIFO).
    void run_on_main(std::move_only_function<void()> fn) const { post_to_main(std::move(fn)); }

    // Orderly exit with `code`: plugins' clean-up, then the process ends. From any thread.
    void exit(int code) const;
    // Clean-up, then the program file (as found at start, so an update that replaced it starts
    // the new one) is executed anew in this process with the original arguments. From any
    // thread; does not return.
    [[noreturn]] void restart() const;

    template <class P>
    P* plugin() const { return static_cast<P*>(plugin_any(typeid(P))); }

    const AppContext& context() const;
    const std::string& config_dir() const;  // per-user configuration folder for the identifier
    // The program file as found at start; an update replaces this file and a restart runs it.
    const std::string& executable() const;

private:
    void manage_any(std::type_index type, std::shared_ptr<void> value) const;
    std::shared_ptr<void> state_any(std::type_index type) const;
    void* plugin_any(std::type_index type) const;
    std::shared_ptr<AppCore> core_;
};

// A framework plugin. Hooks run on the main thread: `on_setup` first, in registration order,
// when the application starts to run; `on_window_created` for each configured window, before
// it is shown and before the application's set-up hook; `on_exit` in reverse order.
class Plugin {
public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;  // also the manifest key of its commands
    virtual void on_setup(AppHandle) {}
    virtual void on_window_created(AppHandle, WebviewWindow) {}
    virtual void on_exit(AppHandle) {}  // clean-up before exit or restart
    // Commands under this plugin's manifest key; true when handled (answered or handed on).
    virtual bool on_command(AppHandle, std::string_view /*command*/, Invoke& /*call*/) { return false; }
};

using PageLoadHook = void (*)(AppHandle app, const std::string& url, PageLoad kind);
using SetupHook = std::expected<void, Error> (*)(AppHandle app);
using CommandHandler = bool (*)(AppHandle app, Invoke&& call);

class App;

class AppBuilder {
public:
    AppBuilder();
    AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
    AppBuilder& on_page_load(PageLoadHook hook);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& invoke_handler(CommandHandler handler);
    // Prepares the application from the context: initialises GTK (fails when no display can
    // be opened), creates the web context with persistent website data in the per-user data
    // folder of the identifier, and serves the embedded pages and the command transport.
    // With "--automation" on the process's command line, WebKitWebDriver may drive the windows.
    std::expected<App, Error> build(AppContext context) &&;

private:
    friend class App;
    std::vector<std::unique_ptr<Plugin>> plugins_;
    PageLoadHook page_load_ = nullptr;
    SetupHook setup_ = nullptr;
    CommandHandler handler_ = nullptr;
};

class App {
public:
    // Creates the configured windows and starts loading their pages, runs the set-up hook, then
    // shows the windows and runs the event loop, which first hands the pages' load events and
    // commands to the hooks; never returns. A failed set-up hook ends the process
    // with exit code 101. Closing the last window exits with 0, like AppHandle::exit(0).
    [[noreturn]] void run() &&;
    AppHandle handle() const { return AppHandle(core_); }

private:
    friend class AppBuilder;
    explicit App(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
    std::shared_ptr<AppCore> core_;
};

}  // namespace vantrel::fw
