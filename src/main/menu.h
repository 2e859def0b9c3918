#pragma once

// The menu bar: the default application menu with the find items at the end
// of "Edit" and a "Go" menu, and what the added items do.

#include "common/result.h"
#include "platform/application.h"
#include "platform/menu.h"

namespace tovra {

Result<platform::Menu> build_menu(const platform::Application& app);

// Adds the find items and "Go" to a menu bar.
Result<void> add_menu_items(platform::Menu& menu);

void on_menu_event(const platform::Application& app, const platform::MenuEvent& event);

} // namespace tovra
