#pragma once
// The application menu: submenus of items with ids, separators and the predefined quit item.

#include <string>
#include <variant>
#include <vector>

namespace vantrel::fw {

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
};
struct MenuSeparator {};
struct QuitItem {
    std::string text;
};
using MenuEntry = std::variant<MenuItem, MenuSeparator, QuitItem>;
struct Submenu {
    std::string text;
    bool enabled = true;
    std::vector<MenuEntry> entries;
};
struct Menu {
    std::vector<Submenu> submenus;
};

struct MenuEvent {
    std::string id;
};

}  // namespace vantrel::fw
