#pragma once
// The pages of the one main window (full web application, shell hub, classic chat), how their
// addresses are built, and the application menu's event handler.

#include <expected>
#include <string>
#include <string_view>

#include "vantrel/fw/app.hpp"
#include "vantrel/desktop/state.hpp"
#include "vantrel/core/url.hpp"

namespace vantrel::desktop {

// An embedded page's address under the local asset origin; leading "/" are ignored.
std::expected<url::Url, std::string> local_page_url(std::string_view page_path);

// The server address without trailing "/" followed by the web entry path. Not validated.
std::string build_web_app_url(AppState& state);

// scheme://host[:port] of the server address; the address itself when it does not parse.
std::string server_origin(AppState& state);

// Navigates the main window to the address; "找不到主窗口" or the framework's failure text.
std::expected<void, std::string> navigate_main_window(fw::AppHandle app, const url::Url& address);

// Navigates the main window to the shell hub.
std::expected<void, std::string> show_shell_page(fw::AppHandle app);

// Navigates the main window to the full web application (http or https only).
std::expected<void, std::string> show_web_app(fw::AppHandle app, AppState& state);

// For a page whose web process ended again right after it was reloaded: shows the shell hub in
// that window, with a line that says the page kept stopping. A failure is dropped.
void show_hub_after_repeated_crash(fw::AppHandle app, fw::WebviewWindow window);

// The application menu's handler: the four item ids; failures are dropped.
void on_menu_event(fw::AppHandle app, const fw::MenuEvent& event);

// A framework failure's user text.
std::string framework_error_text(const fw::Error& error);

}  // namespace vantrel::desktop
