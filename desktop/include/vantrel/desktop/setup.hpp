#pragma once
// The set-up hook `setup_app` (declared in hooks.hpp): settings into the application state, the
// main window's background, the application menu; and the small helpers other code shares with it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vantrel/fw/app.hpp"
#include "vantrel/desktop/hooks.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// The application state. Set-up registers it before any command, task or page load can ask, so
// its absence is a broken invariant, not an answer: the process aborts.
std::shared_ptr<AppState> state_of(fw::AppHandle app);

// The web-view window labelled "main"; "找不到主窗口" when there is none.
std::expected<fw::WebviewWindow, std::string> main_window(fw::AppHandle app);

// A new copy of the built-in default server address.
std::string default_server_address();

// "dark", "system" or "default": trimmed, ASCII letters lower-cased, anything else "default".
std::string normalize_shell_theme(std::string_view text);

}  // namespace vantrel::desktop
