#pragma once

// The menu bar as data: the backend builds its default bar from this model,
// the menu builder hook edits it, and the backend realises the result.

#include "common/result.h"

#include <string>
#include <variant>
#include <vector>

namespace tovra::platform {

// Items whose behaviour the backend supplies.
enum class StandardItem {
    About,
    Hide,
    HideOthers,
    ShowAll,
    Quit,
    CloseWindow,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    Fullscreen,
    Minimize,
    Maximize,
};

struct MenuItem {
    std::string id;
    std::string text;
    bool enabled = true;
    std::string accelerator; // e.g. "CmdOrCtrl+Shift+G"
};

struct Separator {};

struct Submenu;

using MenuEntry = std::variant<MenuItem, Separator, StandardItem, Submenu>;

struct Submenu {
    std::string text;
    bool enabled = true;
    std::vector<MenuEntry> items;

    Result<void> append(MenuEntry entry);
};

struct Menu {
    std::vector<MenuEntry> entries;

    Result<void> append(MenuEntry entry);
};

// The default application menu: the application menu (named after the
// product), "File", "Edit", "View", "Window" and "Help" with their standard
// items.
Menu default_menu(const std::string& product_name);

// The text of a standard item as the backend shows it.
std::string standard_item_text(StandardItem item, const std::string& product_name);

} // namespace tovra::platform
