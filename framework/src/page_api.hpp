#pragma once
// Framework-internal: the page-side API scripts (global_api_scripts(), declared in
// context.hpp) and the window commands they call.
// Only framework sources include this header (it pulls in WebKit through native.hpp).

#include <string_view>

#include "vantrel/fw/context.hpp"
#include "vantrel/fw/ipc.hpp"
#include "native.hpp"

namespace vantrel::fw {

// [main] Runs a window command of the page API on the calling window: "fw.windows/start_dragging",
// "fw.windows/minimize", "fw.windows/toggle_maximize", "fw.windows/close",
// "fw.windows/is_maximized" (answers a bool), "fw.windows/set_focus" and
// "fw.webviews/set_webview_focus". Answers the call and returns true for these keys; returns
// false, leaving the call unanswered, for any other key.
bool handle_platform_command(NativeWindow& window, std::string_view key, Invoke& call);

}  // namespace vantrel::fw
