/*
 * Builds the shell's default menu bar as a tree of MenuItem values, using two local helpers that
 * mark every item enabled, and searches such a tree depth-first for a submenu by id.
 */
#include "shell/menu.h"

namespace vantorix::shell {

namespace {

MenuItem item(std::string id, std::string label, std::string accelerator = {})
{
    return MenuItem { std::move(id), std::move(label), std::move(accelerator), true, false, {} };
}

MenuItem submenu(std::string id, std::string label, std::vector<MenuItem> children)
{
    return MenuItem { std::move(id), std::move(label), {}, true, true, std::move(children) };
}

} // namespace

MenuItem default_menu()
{
    MenuItem root;
    root.submenu = true;
    // The root is an unnamed submenu whose children form the bar; the Help submenu starts with no
    // children.
    root.children = {
        submenu(std::string(FILE_SUBMENU_ID), "_File", { item("close-window", "_Close Window", "<Primary>w"), item("quit", "_Quit", "<Primary>q") }),
        submenu("edit", "_Edit",
            { item("undo", "_Undo"), item("redo", "_Redo"), item("cut", "Cu_t"), item("copy", "_Copy"),
                item("paste", "_Paste"), item("select-all", "Select _All") }),
        submenu("view", "_View", { item("reload", "_Reload", "<Primary>r"), item("fullscreen", "Toggle _Full Screen", "F11") }),
        submenu("window", "_Window", { item("minimize", "Mi_nimize", "<Primary>m"), item("maximize", "_Zoom") }),
        submenu(std::string(HELP_SUBMENU_ID), "_Help", {}),
    };
    return root;
}

MenuItem* find_submenu(MenuItem& root, std::string_view id)
{
    // A node is checked before its children, so the first match in pre-order wins; plain items
    // sharing the id are never returned.
    if (root.submenu && root.id == id)
        return &root;
    for (auto& child : root.children)
        if (auto* found = find_submenu(child, id))
            return found;
    return nullptr;
}

} // namespace vantorix::shell
