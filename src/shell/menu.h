#pragma once

// A plain menu model: the shell builds its default menu as this tree, the application may
// extend it, and the shell turns it into the window's menu bar.

#include <string>
#include <string_view>
#include <vector>

namespace vantorix::shell {

struct MenuItem {
    std::string id;
    std::string label;
    std::string accelerator; // GTK accelerator text, empty for none
    bool enabled = true;
    bool submenu = false;
    std::vector<MenuItem> children;
};

// Identifiers of the default menu's File and Help submenus.
inline constexpr std::string_view FILE_SUBMENU_ID = "file";
inline constexpr std::string_view HELP_SUBMENU_ID = "help";

// The default menu bar: File, Edit, View, Window and Help submenus. Items whose ids the shell
// knows ("quit", "undo", "copy", ...) are handled by the shell; every other id is a menu event.
MenuItem default_menu();

// The submenu with this id anywhere in the tree, or null.
MenuItem* find_submenu(MenuItem& root, std::string_view id);

} // namespace vantorix::shell
