/*
 * Extends the default menu bar and carries out the added items. An item and its action are tied
 * together by the id alone: add_menu_items gives out the ids, and on_menu_event answers "home"
 * with a navigation and looks the others up in a script table. A new item therefore needs both its
 * menu entry and its action under the same id.
 */
#include "main/menu.h"

#include "common/log.h"
#include "main/app.h"
#include "main/setup.h"

#include <array>
#include <string_view>

namespace tovra {

namespace {

struct ScriptItem {
    std::string_view id;
    std::string_view script;
};

// The "?." makes the find items do nothing on a page that does not define __tovraFind, instead of
// throwing there.
constexpr std::array<ScriptItem, 6> SCRIPT_ITEMS = {{
    {"find", "window.__tovraFind?.open()"},
    {"find_next", "window.__tovraFind?.step(1)"},
    {"find_previous", "window.__tovraFind?.step(-1)"},
    {"back", "history.back()"},
    {"forward", "history.forward()"},
    {"reload", "location.reload()"},
}};

platform::MenuItem item(std::string id, std::string text, std::string accelerator) {
    return platform::MenuItem{std::move(id), std::move(text), true, std::move(accelerator)};
}

} // namespace

Result<void> add_menu_items(platform::Menu& menu) {
    // Found by its title, so without a submenu called "Edit" the find items are left out and "Go"
    // is still added. The pointer leads into menu.entries, so it is used before the menu itself is
    // appended to.
    platform::Submenu* edit = nullptr;
    for (auto& entry : menu.entries) {
        auto* submenu = std::get_if<platform::Submenu>(&entry);
        if (submenu && submenu->text == "Edit") {
            edit = submenu;
            break;
        }
    }
    if (edit) {
        for (auto entry :
             {platform::MenuEntry{platform::Separator{}},
              platform::MenuEntry{item("find", "Find\u2026", "CmdOrCtrl+F")},
              platform::MenuEntry{item("find_next", "Find Next", "CmdOrCtrl+G")},
              platform::MenuEntry{item("find_previous", "Find Previous", "CmdOrCtrl+Shift+G")}}) {
            auto added = edit->append(std::move(entry));
            if (!added)
                return added;
        }
    }
    platform::Submenu go{
        "Go",
        true,
        {item("home", "Home", "CmdOrCtrl+Shift+H"), item("back", "Back", "CmdOrCtrl+["),
         item("forward", "Forward", "CmdOrCtrl+]"), item("reload", "Reload", "CmdOrCtrl+R")}};
    return menu.append(std::move(go));
}

Result<platform::Menu> build_menu(const platform::Application& app) {
    platform::Menu menu = platform::default_menu(app.package_info().name);
    auto added = add_menu_items(menu);
    if (!added)
        return added.error();
    return menu;
}

void on_menu_event(const platform::Application& app, const platform::MenuEvent& event) {
    auto window = app.get_window(MAIN_LABEL);
    if (!window)
        return;
    Result<void> done;
    if (event.id == "home") {
        done = window->navigate(std::string(platform::APP_URL_BASE) + START_PAGE_APP_URL);
    } else {
        const ScriptItem* found = nullptr;
        for (const auto& candidate : SCRIPT_ITEMS) {
            if (candidate.id == event.id)
                found = &candidate;
        }
        // Ids without an entry in the table, such as those of items not added here, are passed
        // over silently.
        if (!found)
            return;
        // Runs in the main window even when another window has the focus.
        done = window->eval(std::string(found->script));
    }
    if (!done)
        report("menu action failed", done.error().message);
}

} // namespace tovra
