/*
 * Builds the default menu bar as nested values and supplies the wording for its standard items.
 * The tree stores standard items as bare enumerators, so their text is not in it and comes from
 * standard_item_text() when asked for. Entries stay in the order they were added, and both
 * append() methods add at the end and report success.
 */
#include "platform/menu.h"

namespace tovra::platform {

Result<void> Submenu::append(MenuEntry entry) {
    items.push_back(std::move(entry));
    return {};
}

Result<void> Menu::append(MenuEntry entry) {
    entries.push_back(std::move(entry));
    return {};
}

Menu default_menu(const std::string& product_name) {
    Menu menu;
    // The product name is the title here; for "Demo", standard_item_text() gives the matching
    // items "About Demo", "Hide Demo" and "Quit Demo".
    menu.entries.emplace_back(
        Submenu{product_name,
                true,
                {StandardItem::About, Separator{}, StandardItem::Hide, StandardItem::HideOthers,
                 StandardItem::ShowAll, Separator{}, StandardItem::Quit}});
    menu.entries.emplace_back(Submenu{"File", true, {StandardItem::CloseWindow}});
    menu.entries.emplace_back(
        Submenu{"Edit",
                true,
                {StandardItem::Undo, StandardItem::Redo, Separator{}, StandardItem::Cut,
                 StandardItem::Copy, StandardItem::Paste, StandardItem::SelectAll}});
    menu.entries.emplace_back(Submenu{"View", true, {StandardItem::Fullscreen}});
    menu.entries.emplace_back(Submenu{
        "Window",
        true,
        {StandardItem::Minimize, StandardItem::Maximize, Separator{}, StandardItem::CloseWindow}});
    // Has no items but is still an entry of the bar, so code walking the menu must accept an empty
    // submenu.
    menu.entries.emplace_back(Submenu{"Help", true, {}});
    return menu;
}

std::string standard_item_text(StandardItem item, const std::string& product_name) {
    // There is no default case, which lets compilers warn when an enumerator is added without a
    // text. The empty string after the switch is reached only by a value outside the enumerators.
    switch (item) {
    case StandardItem::About:
        return "About " + product_name;
    case StandardItem::Hide:
        return "Hide " + product_name;
    case StandardItem::HideOthers:
        return "Hide Others";
    case StandardItem::ShowAll:
        return "Show All";
    case StandardItem::Quit:
        return "Quit " + product_name;
    case StandardItem::CloseWindow:
        return "Close Window";
    case StandardItem::Undo:
        return "Undo";
    case StandardItem::Redo:
        return "Redo";
    case StandardItem::Cut:
        return "Cut";
    case StandardItem::Copy:
        return "Copy";
    case StandardItem::Paste:
        return "Paste";
    case StandardItem::SelectAll:
        return "Select All";
    case StandardItem::Fullscreen:
        return "Enter Full Screen";
    case StandardItem::Minimize:
        return "Minimize";
    case StandardItem::Maximize:
        return "Zoom";
    }
    return {};
}

} // namespace tovra::platform
