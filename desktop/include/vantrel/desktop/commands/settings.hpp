#pragma once
// The synchronous page commands on settings, the desktop session and the main window. Each runs
// on the main thread and answers before it returns, except desktop_sync_session, which answers
// once the keychain has stored the token; object answers are free-form JSON objects, so their
// keys leave in ascending order. None of them waits for the keychain.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vantrel/fw/app.hpp"
#include "vantrel/desktop/commands/result.hpp"
#include "vantrel/desktop/state.hpp"

namespace vantrel::desktop {

// All settings at once (18 keys); `has_token` as the session's memory knows it.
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

// The session of the current server address: logout and desktop_clear_session forget it at once
// (the keychain entry goes in the background) and end the running chats; desktop_sync_session
// answers from a worker once the token is stored, or with the store's error text.
nlohmann::json logout(AppState& state);
void desktop_sync_session(AppState& state, const std::string& token, Answer answer);
nlohmann::json desktop_clear_session(AppState& state);
nlohmann::json get_desktop_bridge_info(AppState& state);

// The main window's page.
CommandResult open_web_app(fw::AppHandle app, AppState& state);
CommandResult open_shell(fw::AppHandle app);
CommandResult navigate_web_path(fw::AppHandle app, AppState& state, const std::string& path);

}  // namespace vantrel::desktop
