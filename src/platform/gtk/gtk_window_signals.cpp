// What the toolkit tells a window: close requests, focus, moves and resizes,
// its state, and keys.

#include "common/http.h"
#include "platform/gtk/gtk_app.h"

namespace tovra::platform::gtk {

namespace {

constexpr double kZoomStep = 1.1;

WindowEvent window_event(WindowEventKind kind) {
    WindowEvent event;
    event.kind = kind;
    return event;
}

} // namespace

// --- window signals ----------------------------------------------------------

gboolean GtkWin::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    WindowEvent event = window_event(WindowEventKind::CloseRequested);
    keep->m_app->deliver_window_event(*keep, event);
    return event.close_prevented() ? TRUE : FALSE;
}

void GtkWin::on_destroy(GtkWidget*, gpointer self) {
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    keep->m_destroyed = true;
    keep->m_present_pending = false;
    keep->m_app->window_destroyed(*keep);
    if (keep->m_page_id)
        keep->m_app->remove_window_page(*keep->m_page_id);
    WindowEvent event = window_event(WindowEventKind::Destroyed);
    keep->m_app->deliver_window_event(*keep, event);
    // The widgets go now; no handler of theirs may reach this object again.
    keep->m_connections.clear();
    keep->m_window = nullptr;
    keep->m_box = nullptr;
    keep->m_menu_bar = nullptr;
    keep->m_view = nullptr;
    keep->m_header_bar = nullptr;
}

void GtkWin::on_active_changed(GObject*, GParamSpec*, gpointer self) {
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    WindowEvent event =
        window_event(gtk_window_is_active(keep->m_window) ? WindowEventKind::Focused
                                                          : WindowEventKind::Unfocused);
    keep->m_app->deliver_window_event(*keep, event);
}

gboolean GtkWin::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    gtk_window_get_size(keep->m_window, &width, &height);
    // The origin that `gtk_window_move` places: the window's own, shadow
    // included when the title bar is drawn by the toolkit.
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(keep->m_window)))
        gdk_window_get_root_origin(gdk, &x, &y);
    else
        gtk_window_get_position(keep->m_window, &x, &y);
    bool moved = x != keep->m_last_x || y != keep->m_last_y;
    bool resized = width != keep->m_last_width || height != keep->m_last_height;
    keep->m_last_x = x;
    keep->m_last_y = y;
    keep->m_last_width = width;
    keep->m_last_height = height;
    if (moved && !keep->m_maximized && !keep->m_fullscreen) {
        keep->m_state.x = x;
        keep->m_state.y = y;
        keep->note_state_changed();
    }
    // The web view is laid out at the next frame; the size is recorded now
    // so that a quit in between still saves it.
    if (resized && keep->m_chrome && !keep->m_maximized && !keep->m_fullscreen) {
        int inner_width = width - keep->m_chrome->first;
        int inner_height = height - keep->m_chrome->second;
        if (inner_width > 0 && inner_height > 0) {
            keep->m_state.width = static_cast<uint32_t>(inner_width);
            keep->m_state.height = static_cast<uint32_t>(inner_height);
            keep->note_state_changed();
        }
    }
    if (moved) {
        WindowEvent event = window_event(WindowEventKind::Moved);
        keep->m_app->deliver_window_event(*keep, event);
    }
    if (resized && !keep->destroyed()) {
        WindowEvent event = window_event(WindowEventKind::Resized);
        keep->m_app->deliver_window_event(*keep, event);
    }
    return FALSE;
}

gboolean GtkWin::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    auto state = event->new_window_state;
    if (event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
        bool maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        if (maximized && !win->m_maximized) {
            // The position before the last maximize, for an unmaximize later.
            win->m_state.prev_x = win->m_state.x;
            win->m_state.prev_y = win->m_state.y;
        }
        win->m_maximized = maximized;
        win->m_state.maximized = maximized;
    }
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
        win->m_fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        win->m_state.fullscreen = win->m_fullscreen;
    }
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED)
        win->m_iconified = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    win->m_state.decorated = gtk_window_get_decorated(win->m_window) != FALSE;
    win->note_state_changed();
    return FALSE;
}

void GtkWin::on_map(GtkWidget*, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    win->m_state.visible = true;
    win->note_state_changed();
}

gboolean GtkWin::on_map_event(GtkWidget*, GdkEvent*, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    if (!win->m_chrome) {
        GtkAllocation view;
        gtk_widget_get_allocation(GTK_WIDGET(win->m_view), &view);
        win->note_chrome(view);
    }
    // A window is on screen: what the start held back may load now.
    http::release_library_load();
    return FALSE;
}

void GtkWin::on_unmap(GtkWidget*, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    win->m_state.visible = false;
    win->note_state_changed();
}

gboolean GtkWin::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    auto modifiers = event->state & gtk_accelerator_get_default_mod_mask();
    if (!(modifiers & GDK_CONTROL_MASK) || (modifiers & (GDK_MOD1_MASK | GDK_SUPER_MASK)))
        return FALSE;
    double zoom = webkit_web_view_get_zoom_level(win->m_view);
    switch (event->keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
        webkit_web_view_set_zoom_level(win->m_view, zoom * kZoomStep);
        return TRUE;
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
        webkit_web_view_set_zoom_level(win->m_view, zoom / kZoomStep);
        return TRUE;
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
        webkit_web_view_set_zoom_level(win->m_view, 1.0);
        return TRUE;
    default:
        return FALSE;
    }
}

// Keys go to the page before the menu, as a Mac web view gives them: GTK's
// own order (the window's accelerators and mnemonics, then the focus widget)
// would let the menu take Ctrl+Z, Ctrl+F and the like before a site's
// keydown handler runs. The view takes every key event and answers later:
// when the page did not handle it (did not cancel the keydown), WebKit
// dispatches the same event again, and the view then lets it pass at once,
// so that second round reaches the accelerators and the window's bindings.
gboolean GtkWin::on_key_page_first(GtkWidget* widget, GdkEventKey* event, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    GtkWindow* window = GTK_WINDOW(widget);
    GtkWidget* focus = gtk_window_get_focus(window);
    GtkWidget* view = GTK_WIDGET(win->m_view);
    if (!focus || (focus != view && !gtk_widget_is_ancestor(focus, view)))
        return FALSE;
    if (gtk_window_propagate_key_event(window, event))
        return TRUE;
    if (gtk_window_activate_key(window, event))
        return TRUE;
    // The rest of the window's default handling, which would otherwise give
    // the key to the page a second time.
    gtk_bindings_activate_event(G_OBJECT(window), event);
    return TRUE;
}

void GtkWin::note_chrome(const GdkRectangle& view) {
    int window_width = 0;
    int window_height = 0;
    gtk_window_get_size(m_window, &window_width, &window_height);
    m_chrome = std::pair{window_width - view.width, window_height - view.height};
}

void GtkWin::on_view_allocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    // Before the window is on screen its size asks the X server whether a
    // window manager draws frames, once per layout; the map takes the
    // measure instead.
    if (gtk_widget_get_mapped(GTK_WIDGET(win->m_window)))
        win->note_chrome(*allocation);
    if (win->m_maximized || win->m_fullscreen)
        return;
    auto width = static_cast<uint32_t>(allocation->width);
    auto height = static_cast<uint32_t>(allocation->height);
    if (width == win->m_state.width && height == win->m_state.height)
        return;
    win->m_state.width = width;
    win->m_state.height = height;
    win->note_state_changed();
}

} // namespace tovra::platform::gtk
