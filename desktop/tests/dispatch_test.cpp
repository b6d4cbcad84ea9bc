// Command name matching: exact, case-sensitive, whole-name; the update commands arrive with the
// update feature and are unknown until then.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vantrel/desktop/dispatch.hpp"

namespace vantrel::desktop {
namespace {

// Each listed name must map to the Command whose enumerator has the same spelling, so find_command
// has to match the whole name with nothing added or dropped.
TEST(FindCommand, EveryCommandByItsExactName) {
    const std::pair<std::string_view, Command> commands[] = {
        {"login", Command::login},
        {"logout", Command::logout},
        {"session", Command::session},
        {"list_conversations", Command::list_conversations},
        {"get_conversation", Command::get_conversation},
        {"chat_send", Command::chat_send},
        {"chat_cancel", Command::chat_cancel},
        {"get_settings", Command::get_settings},
        {"set_server_url", Command::set_server_url},
        {"set_startup_mode", Command::set_startup_mode},
        {"set_web_entry_path", Command::set_web_entry_path},
        {"set_shell_theme", Command::set_shell_theme},
        {"set_update_config", Command::set_update_config},
        {"open_web_app", Command::open_web_app},
        {"open_shell", Command::open_shell},
        {"navigate_web_path", Command::navigate_web_path},
        {"desktop_sync_session", Command::desktop_sync_session},
        {"desktop_clear_session", Command::desktop_clear_session},
        {"get_desktop_bridge_info", Command::get_desktop_bridge_info},
    };
    // The name is streamed into the failure message, so a mismatch reports which entry failed.
    for (const auto& [name, command] : commands) EXPECT_EQ(find_command(name), command) << name;
}

// Names that differ from a listed command by case, surrounding blanks, a missing or extra
// character, a separator or a trailing NUL must not match, and neither must the update command
// names.
TEST(FindCommand, NearMissesAreUnknown) {
    // The entry built with length 6 includes the NUL, so a matcher that stopped at the first NUL
    // would wrongly accept it as "login".
    const std::string_view names[] = {
        "",
        "Login",                     // case
        "LOGOUT",
        "get_Settings",
        " login",                    // blanks are not trimmed
        "login ",
        "logout\n",
        "logi",                      // prefix, below the shortest length
        "get_setting",               // prefix
        "get_settingsx",             // longer
        "get_desktop_bridge_infos",  // above the longest length
        "getSettings",               // other spellings
        "get-settings",
        std::string_view("login\0", 6),
        "check_updates",
        "Install_update",
        "fw.windows/minimize",
    };
    // An unknown name gives an empty optional rather than some fallback command.
    for (std::string_view name : names) EXPECT_EQ(find_command(name), std::nullopt) << name;
}

}  // namespace
}  // namespace vantrel::desktop
