#pragma once
// The synchronous page commands on settings, the desktop session and the main window. Each runs
// on the main thread and answers before it returns; object answers are free-form JSON objects,
// so their keys leave in ascending order.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/fw/app.hpp"
#include "vantrel/desktop/commands/result.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// All settings at once (18 keys); reads the keychain for `has_token`.
nlohmann::json get_settings(AppState& state);

// Each setter: normalise (or validate), store in memory, save all settings, answer. Another
// server address than before ends the running chats (AppState::chats).
CommandResult set_server_url(AppState& state, const std::string& url);
CommandResult set_startup_mode(AppState& state, const std::string& mode);
CommandResult set_web_entry_path(AppState& state, const std::string& path);
CommandResult set_shell_theme(AppState& state, const std::string& theme);
// Sets both the override and the switch (absent clears each) and drops a pending update.
CommandResult set_update_config(AppState& state, const std::optional<std::string>& url,
                                std::optional<bool> enabled);

// The session of the current server address in the keychain. logout and desktop_clear_session
// also end the running chats.
nlohmann::json logout(AppState& state);
CommandResult desktop_sync_session(AppState& state, const std::string& token);
nlohmann::json desktop_clear_session(AppState& state);
nlohmann::json get_desktop_bridge_info(AppState& state);

// The main window's page.
CommandResult open_web_app(fw::AppHandle app, AppState& state);
CommandResult open_shell(fw::AppHandle app);
CommandResult navigate_web_path(fw::AppHandle app, AppState& state, const std::string& path);

}  // namespace vantrel::desktop
