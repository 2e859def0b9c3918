// The window-state service: the saved states of the tracked windows, read
// once and written when the application quits.

#include "platform/gtk/gtk_app.h"

#include "common/log.h"

#include <fstream>

namespace tovra::platform::gtk {

namespace {

constexpr const char* kDefaultStateFile = ".window-state.json";

} // namespace

// --- the window-state service --------------------------------------------------

bool GtkApp::tracks(const std::string& label) const {
    return m_state_service && (!m_state_service->filter || m_state_service->filter(label));
}

uint32_t GtkApp::state_flags() const {
    return m_state_service ? m_state_service->state_flags : 0;
}

namespace {

std::string state_file_path(const GtkApp& app, const WindowStateService& service) {
    return *app.app_data_dir() + "/" +
           (service.file_name.empty() ? kDefaultStateFile : service.file_name);
}

} // namespace

std::optional<WindowState> GtkApp::saved_state(const std::string& label) {
    if (!m_state_service)
        return std::nullopt;
    if (!m_states_loaded) {
        m_states_loaded = true;
        // A missing, truncated or foreign file counts as no saved state; it
        // is written whole at quit.
        auto read = read_window_states(state_file_path(*this, *m_state_service));
        if (read)
            m_states = std::move(read.value());
    }
    auto it = m_states.find(label);
    if (it == m_states.end())
        return std::nullopt;
    return it->second;
}

void GtkApp::note_state(const std::string& label, const WindowState& state) {
    if (!m_state_service)
        return;
    (void)saved_state(label);
    uint32_t flags = m_state_service->state_flags;
    auto it = m_states.find(label);
    WindowState merged = it == m_states.end() ? WindowState{} : it->second;
    if (it == m_states.end())
        merged = state;
    if (flags & StateSize) {
        merged.width = state.width;
        merged.height = state.height;
    }
    if (flags & StatePosition) {
        merged.x = state.x;
        merged.y = state.y;
        merged.prev_x = state.prev_x;
        merged.prev_y = state.prev_y;
    }
    if (flags & StateMaximized)
        merged.maximized = state.maximized;
    if (flags & StateVisible)
        merged.visible = state.visible;
    if (flags & StateDecorations)
        merged.decorated = state.decorated;
    if (flags & StateFullscreen)
        merged.fullscreen = state.fullscreen;
    m_states[label] = merged;
}

void GtkApp::save_window_states() {
    if (!m_state_service)
        return;
    for (const auto& window : windows())
        if (window->tracked() && !window->destroyed())
            note_state(window->label(), window->state());
    if (!m_states_loaded)
        return; // no tracked window was ever built: nothing to say
    std::string folder = *app_data_dir();
    g_mkdir_with_parents(folder.c_str(), 0700);
    auto written = write_window_states(state_file_path(*this, *m_state_service), m_states);
    if (!written)
        report("tovra", "the window state could not be saved: " + written.error().message);
}

} // namespace tovra::platform::gtk
