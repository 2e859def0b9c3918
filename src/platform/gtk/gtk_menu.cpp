// The application's menu: its items as GIO actions, their accelerators, and
// the standard items' own actions.

#include "platform/gtk/gtk_app.h"

#include "common/log.h"
#include "platform/gtk/gtk_support.h"

namespace tovra::platform::gtk {

namespace {

// GTK reads an underscore in a menu label as the mark before a mnemonic letter, and a doubled one
// as a plain underscore. So "save_as" becomes "save__as" and is shown as "save_as" again. Going
// byte by byte is fine for UTF-8, where no byte of a longer character equals '_'.
std::string escape_mnemonics(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '_')
            out.push_back('_');
    }
    return out;
}

// The key of a standard item in GTK's accelerator syntax. Items without one, such as About or
// Maximize, answer an empty string, which set_accelerator() parses to no key and so leaves
// unbound.
const char* standard_accelerator(StandardItem item) {
    switch (item) {
    case StandardItem::Quit:
        return "<Primary>q";
    case StandardItem::CloseWindow:
        return "<Primary>w";
    case StandardItem::Hide:
        return "<Primary>h";
    case StandardItem::Undo:
        return "<Primary>z";
    case StandardItem::Redo:
        return "<Primary><Shift>z";
    case StandardItem::Cut:
        return "<Primary>x";
    case StandardItem::Copy:
        return "<Primary>c";
    case StandardItem::Paste:
        return "<Primary>v";
    case StandardItem::SelectAll:
        return "<Primary>a";
    case StandardItem::Fullscreen:
        return "F11";
    case StandardItem::Minimize:
        return "<Primary>m";
    default:
        return "";
    }
}

} // namespace

// --- the menu ------------------------------------------------------------------

std::string GtkApp::add_action(std::function<void()> on_activate, bool enabled) {
    // The running count keeps names unique: a count of 7 gives "tovra-menu-7". A repeated name
    // would replace the earlier action in the application's map, and an item's own id could hold
    // characters that an action name may not.
    std::string name = "tovra-menu-" + std::to_string(m_action_count++);
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, enabled);
    if (on_activate) {
        // The handler owns a heap copy of the callback, freed by the destroy notifier when the
        // connection ends, so it lasts as long as the action can fire.
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer run) {
                (*static_cast<std::function<void()>*>(run))();
            }),
            new std::function<void()>(std::move(on_activate)),
            [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
            GConnectFlags(0));
    }
    g_action_map_add_action(G_ACTION_MAP(m_gtk_app.get()), G_ACTION(action));
    // The action map holds its own reference by now; this drops the one from the creation.
    g_object_unref(action);
    return name;
}

void GtkApp::set_accelerator(GMenuItem* item, const std::string& action, const std::string& accel) {
    // A text that does not parse leaves the key at 0, and the item then simply has no accelerator.
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accel.c_str(), &key, &modifiers);
    if (key == 0)
        return;
    // The set compares the normal form, so that two spellings of one key, such as "<Control>q" and
    // "<Primary>q", count as the same claim.
    g_autofree gchar* normal = gtk_accelerator_name(key, modifiers);
    // One key, one item: the first item that claims a key keeps it.
    if (!m_used_accelerators.insert(normal).second)
        return;
    const gchar* accels[] = {normal, nullptr};
    std::string detailed = "app." + action;
    gtk_application_set_accels_for_action(m_gtk_app.get(), detailed.c_str(), accels);
    g_menu_item_set_attribute(item, "accel", "s", normal);
}

// Fills `menu` from the entries, calling itself for submenus. Accelerators are claimed in reading
// order, depth first: an item inside a submenu wins over a later one beside that submenu.
void GtkApp::add_menu_entries(GMenu* menu, const std::vector<MenuEntry>& entries) {
    // GMenu draws separators between sections, so each run of items between
    // two separators becomes one section.
    GObjectPtr<GMenu> section(g_menu_new());
    // Empty runs are skipped, so leading, trailing or doubled separators leave no empty section:
    // A, separator, separator, B gives two sections, [A] and [B]. The menu keeps its own reference
    // to the section that is let go here.
    auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
            section.reset(g_menu_new());
        }
    };
    const std::string& product = m_context.config.product_name;
    for (const auto& entry : entries) {
        std::visit(Overloaded{
                       [&](const MenuItem& item) {
                           std::string action = add_action(
                               [this, id = item.id] {
                                   // The hook is looked up at the click, not when the menu is
                                   // built, so one that is set later is still called.
                                   if (m_menu_event)
                                       m_menu_event(Application(shared_from_this()), MenuEvent{id});
                               },
                               item.enabled);
                           // For a repeated id the first action stays, and it is the one
                           // activate_menu_item() reaches; a click on the later item still runs
                           // that item's own action.
                           m_item_actions.emplace(item.id, action);
                           std::string detailed = "app." + action;
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new(
                               escape_mnemonics(item.text).c_str(), detailed.c_str());
                           if (auto accel = gtk_accelerator_name(item.accelerator))
                               set_accelerator(menu_item, action, *accel);
                           // The menu copies the item as it stands, so its accelerator has to be
                           // set before this.
                           g_menu_append_item(section.get(), menu_item);
                       },
                       [&](const Separator&) { flush(); },
                       [&](StandardItem standard) {
                           std::string action =
                               add_action([this, standard] { run_standard_item(standard); }, true);
                           m_standard_actions.emplace(standard, action);
                           std::string detailed = "app." + action;
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new(
                               escape_mnemonics(standard_item_text(standard, product)).c_str(),
                               detailed.c_str());
                           set_accelerator(menu_item, action, standard_accelerator(standard));
                           g_menu_append_item(section.get(), menu_item);
                       },
                       [&](const Submenu& submenu) {
                           GObjectPtr<GMenu> child(g_menu_new());
                           add_menu_entries(child.get(), submenu.items);
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new_submenu(
                               escape_mnemonics(submenu.text).c_str(), G_MENU_MODEL(child.get()));
                           if (!submenu.enabled) {
                               // A submenu is insensitive while its action is off.
                               std::string detailed = "app." + add_action({}, false);
                               g_menu_item_set_attribute(menu_item, "submenu-action", "s",
                                                         detailed.c_str());
                           }
                           g_menu_append_item(section.get(), menu_item);
                       },
                   },
                   entry);
    }
    // No separator need follow the last run, which would otherwise be missing from the menu.
    flush();
}

// Always answers success: an accelerator that is invalid or already taken costs the item its key,
// not the menu.
Result<void> GtkApp::realise_menu(const Menu& menu) {
    m_menu_model.reset(g_menu_new());
    add_menu_entries(m_menu_model.get(), menu.entries);
    return {};
}

// Runs in two stages: first the items that work without a focused window, then those that act on
// one and do nothing when there is none.
void GtkApp::run_standard_item(StandardItem item) {
    auto focused = focused_window();
    switch (item) {
    case StandardItem::Quit:
        quit(0);
        return;
    case StandardItem::About:
        gtk_show_about_dialog(focused ? focused->toplevel() : nullptr, "program-name",
                              m_context.config.product_name.c_str(), "version",
                              m_context.package_info.version.c_str(), "comments",
                              m_context.package_info.description.c_str(), nullptr);
        return;
    case StandardItem::Hide:
        // The nearest this desktop has to hiding an application: every
        // window goes to the task bar.
        for (const auto& window : windows())
            gtk_window_iconify(window->toplevel());
        return;
    case StandardItem::HideOthers:
    case StandardItem::ShowAll:
        // Other applications are the desktop's business here.
        return;
    default:
        break;
    }
    if (!focused)
        return;
    // An editing item missing from this table falls through to the second switch, which ignores
    // it.
    static constexpr std::pair<StandardItem, const char*> kEditing[] = {
        {StandardItem::Undo, WEBKIT_EDITING_COMMAND_UNDO},
        {StandardItem::Redo, WEBKIT_EDITING_COMMAND_REDO},
        {StandardItem::Cut, WEBKIT_EDITING_COMMAND_CUT},
        {StandardItem::Copy, WEBKIT_EDITING_COMMAND_COPY},
        {StandardItem::Paste, WEBKIT_EDITING_COMMAND_PASTE},
        {StandardItem::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [editing_item, command] : kEditing) {
        if (editing_item == item) {
            focused->execute_editing_command(command);
            return;
        }
    }
    switch (item) {
    case StandardItem::CloseWindow:
        focused->request_close();
        break;
    case StandardItem::Fullscreen:
        focused->toggle_fullscreen();
        break;
    case StandardItem::Minimize:
        gtk_window_iconify(focused->toplevel());
        break;
    case StandardItem::Maximize:
        focused->toggle_maximized();
        break;
    default:
        break;
    }
}

// Answers whether the id is in the menu, not whether anything ran: a disabled action ignores the
// activation, and the answer is still true.
bool GtkApp::activate_menu_item(const std::string& id) {
    auto it = m_item_actions.find(id);
    if (it == m_item_actions.end())
        return false;
    // The application is itself the action group here, so the name goes without the "app." prefix
    // that menu items need.
    g_action_group_activate_action(G_ACTION_GROUP(m_gtk_app.get()), it->second.c_str(), nullptr);
    return true;
}

// False when the menu holds no such standard item, even if run_standard_item() could handle it.
bool GtkApp::activate_standard_item(StandardItem item) {
    auto it = m_standard_actions.find(item);
    if (it == m_standard_actions.end())
        return false;
    g_action_group_activate_action(G_ACTION_GROUP(m_gtk_app.get()), it->second.c_str(), nullptr);
    return true;
}

} // namespace tovra::platform::gtk
