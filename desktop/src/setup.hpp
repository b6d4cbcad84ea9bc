#pragma once
// The set-up hook: settings into the application state, the main window's background, the
// application menu; and the small helpers other code shares with it.

#include <expected>
#include <string>
#include <string_view>

#include "app.hpp"

namespace vantrel::desktop {

// Runs once on the main thread before any page command. Fails only when the menu cannot be set.
std::expected<void, fw::Error> setup_app(fw::AppHandle app);

// The web-view window labelled "main"; "找不到主窗口" when there is none.
std::expected<fw::WebviewWindow, std::string> main_window(fw::AppHandle app);

// A new copy of the built-in default server address.
std::string default_server_address();

// "dark", "system" or "default": trimmed, ASCII letters lower-cased, anything else "default".
std::string normalize_shell_theme(std::string_view text);

}  // namespace vantrel::desktop
