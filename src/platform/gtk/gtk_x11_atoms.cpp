// The X atoms a window's first showing asks for, fetched together.

#include "platform/gtk/gtk_x11_atoms.h"

#include <gdk/gdkx.h>

#include <iterator>

namespace tovra::platform::gtk {

void prefetch_window_atoms() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display))
        return;
    // GDK asks for each of these on its own while it builds and shows the
    // first window (the application's bus names on the window, the title
    // bar's hints, the modifiers that the menu's keys are read with), and
    // each ask waits for the X server's answer. Asked for together they take
    // one wait, and Xlib keeps the answers for GDK's own asks.
    static const char* const kNames[] = {
        "_GTK_APPLICATION_ID",
        "_GTK_UNIQUE_BUS_NAME",
        "_GTK_APPLICATION_OBJECT_PATH",
        "_GTK_WINDOW_OBJECT_PATH",
        "_GTK_APP_MENU_OBJECT_PATH",
        "_GTK_MENUBAR_OBJECT_PATH",
        "_GTK_EDGE_CONSTRAINTS",
        "_GTK_THEME_VARIANT",
        "_GTK_HIDE_TITLEBAR_WHEN_MAXIMIZED",
        "_MOTIF_WM_HINTS",
        "_NET_WM_OPAQUE_REGION",
        "_NET_WORKAREA",
        "WM_LOCALE_NAME",
        "WM_PROTOCOLS",
        "Meta",
        "Super",
        "Hyper",
    };
    Atom atoms[std::size(kNames)];
    XInternAtoms(GDK_DISPLAY_XDISPLAY(display), const_cast<char**>(kNames),
                 static_cast<int>(std::size(kNames)), False, atoms);
}

} // namespace tovra::platform::gtk
