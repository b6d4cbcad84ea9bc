#pragma once
// Framework-internal: the page-side API scripts and the window commands they call.
// Only framework sources include this header (it pulls in WebKit through native.hpp).

#include <string_view>

#include "app.hpp"
#include "context.hpp"
#include "ipc.hpp"
#include "native.hpp"

namespace vantrel::fw {

// The four page-side scripts, in injection order: the framework's core page API, then the
// dialog, updater and window-state plugins' APIs. Constant data built into the program.
GlobalApiScripts global_api_scripts();

// [main] Runs a window command of the page API on the calling window: "fw.windows/start_dragging",
// "fw.windows/minimize", "fw.windows/toggle_maximize", "fw.windows/close",
// "fw.windows/is_maximized" (answers a bool), "fw.windows/set_focus" and
// "fw.webviews/set_webview_focus". Answers the call and returns true for these keys; returns
// false, leaving the call unanswered, for any other key.
bool handle_platform_command(AppHandle app, NativeWindow& window, std::string_view key, Invoke& call);

}  // namespace vantrel::fw
