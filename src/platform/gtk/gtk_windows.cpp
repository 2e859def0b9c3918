// The application's table of windows by label.

#include "platform/gtk/gtk_app.h"

namespace tovra::platform::gtk {

// --- windows -----------------------------------------------------------------

std::optional<Window> GtkApp::get_window(const std::string& label) {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return Window(it->second);
}

// The window enters the table only after create() has succeeded, so a failed build leaves no entry
// and its label stays free. The table lock is not held while the native window is being made.
Result<Window> GtkApp::build_window(WindowSettings settings) {
    if (!on_main_thread())
        return make_error("windows are built on the main thread");
    if (auto extension = check_page_extension(); !extension)
        return extension.error();
    {
        std::lock_guard lock(m_windows_mutex);
        if (m_windows.count(settings.label))
            return make_error("a window labelled \"" + settings.label + "\" exists already");
    }
    auto window = std::make_shared<GtkWin>(shared_from_this(), std::move(settings));
    if (auto created = window->create(); !created)
        return created.error();
    std::lock_guard lock(m_windows_mutex);
    m_windows[window->label()] = window;
    return Window(window);
}

// Copies the shared pointers under the lock, so callers can walk the list without it, and the
// windows in it stay alive even if their entries are erased meanwhile.
std::vector<std::shared_ptr<GtkWin>> GtkApp::windows() {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<GtkWin>> all;
    for (const auto& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

std::shared_ptr<GtkWin> GtkApp::window_of_view(WebKitWebView* view) {
    for (auto& window : windows())
        if (window->view() == view && !window->destroyed())
            return window;
    return nullptr;
}

std::shared_ptr<GtkWin> GtkApp::window_of_toplevel(GtkWindow* toplevel) {
    for (auto& window : windows())
        if (window->toplevel() == toplevel && !window->destroyed())
            return window;
    return nullptr;
}

std::shared_ptr<GtkWin> GtkApp::focused_window() {
    GtkWindow* active = gtk_application_get_active_window(m_gtk_app.get());
    return active ? window_of_toplevel(active) : nullptr;
}

// The event goes by reference, so whatever the handler changes in it is there for the caller to
// read afterwards.
void GtkApp::deliver_window_event(GtkWin& window, WindowEvent& event) {
    if (m_window_event)
        m_window_event(Window(window.shared_from_this()), event);
}

void GtkApp::window_destroyed(GtkWin& window) {
    if (window.tracked())
        note_state(window.label(), window.state());
    // The table may hold the last other reference. This one is declared outside the locked block,
    // so a window that ends here is destroyed after the mutex is released.
    auto keep = window.shared_from_this();
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(window.label());
        // The pointer is compared as well as the label, so a different window stored under the
        // same label keeps its entry.
        if (it != m_windows.end() && it->second.get() == &window)
            m_windows.erase(it);
    }
}

} // namespace tovra::platform::gtk
