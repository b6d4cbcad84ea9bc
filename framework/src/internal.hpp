#pragma once
// Framework-internal: the application's core record behind every AppHandle, and the functions
// that app.cpp, window.cpp, menu.cpp and runtime.cpp share. Pulls in GTK and WebKit.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "vantrel/fw/app.hpp"
#include "native.hpp"

namespace vantrel::fw {

struct AppCore : std::enable_shared_from_this<AppCore> {
    AppContext context;
    std::vector<std::unique_ptr<Plugin>> plugins;  // registration order
    PageLoadHook page_load = nullptr;
    SetupHook setup = nullptr;
    CommandHandler handler = nullptr;

    std::vector<std::string> argv;  // the command line the process was started with
    std::string executable;         // the program file's path, resolved at start
    std::string config_dir;
    bool automation = false;        // started with --automation: WebDriver may drive the windows

    // Main thread only.
    WebKitWebContext* web_context = nullptr;
    WebKitUserContentManager* user_content = nullptr;  // the global API scripts, for every view
    std::vector<std::unique_ptr<NativeWindow>> windows;
    bool exiting = false;
    std::function<void(AppHandle, WebviewWindow)> repeated_crash_handler;

    std::mutex mutex;  // guards the two members below
    std::unordered_map<std::type_index, std::shared_ptr<void>> states;
    std::function<void(AppHandle, const MenuEvent&)> menu_handler;

    AppHandle handle() { return AppHandle(shared_from_this()); }
};

// runtime.cpp
void mark_main_thread();  // the calling thread is the GTK main thread from now on
Runtime& runtime();       // the process-wide worker pool

// startup_marks.cpp
// [main] With start-up marks enabled: marks the launch of web processes of `context` and gives
// the pages of `content` their recorder. Otherwise does nothing.
void add_startup_marks(WebKitWebContext* context, WebKitUserContentManager* content);

// app.cpp
// [main] Plugins' clean-up in reverse order of registration, then the process ends with `code`.
[[noreturn]] void exit_now(AppCore& core, int code);

// window.cpp
// [main] Creates the window, hidden, and its web view, and starts loading the window's page.
NativeWindow& create_window(AppCore& core, const WindowDefinition& definition);
// [main] Shows the window when the definition asks for it.
void show_window(NativeWindow& window, const WindowDefinition& definition);
// [main] The live window labelled `label`, or the one showing `view`; null when there is none.
NativeWindow* find_window(AppCore& core, std::string_view label);
NativeWindow* find_window(AppCore& core, const WebKitWebView* view);

}  // namespace vantrel::fw
