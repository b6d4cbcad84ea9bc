#pragma once
// The command dispatcher: every page command the framework lets through arrives at
// `invoke_handler` (declared in hooks.hpp), which matches the name exactly, reads the command's
// arguments and answers, at once on the main thread or later from a task.

#include <optional>
#include <string_view>

#include "vantrel/desktop/hooks.hpp"

namespace vantrel::desktop {

enum class Command {
    login,
    logout,
    session,
    list_conversations,
    get_conversation,
    chat_send,
    chat_cancel,
    get_settings,
    set_server_url,
    set_startup_mode,
    set_web_entry_path,
    set_shell_theme,
    set_update_config,
    open_web_app,
    open_shell,
    navigate_web_path,
    desktop_sync_session,
    desktop_clear_session,
    get_desktop_bridge_info,
    check_update,
    install_update,
};

// The command of exactly this name (case-sensitive, no trimming, no prefixes), or none.
std::optional<Command> find_command(std::string_view name);

}  // namespace vantrel::desktop
