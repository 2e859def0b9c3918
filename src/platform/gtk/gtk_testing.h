#pragma once

// Test seam of the GTK backend. Backend::run never returns, so the backend's
// own tests run the event loop through here instead; nothing else uses it.

#include "common/result.h"
#include "platform/application.h"
#include "platform/builder.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tovra::platform::gtk::testing {

// Runs the event loop as Backend::run does, but answers the exit status once
// the loop has ended instead of ending the process; the application's windows
// are destroyed before it returns.
int run_until_exit(const Application& app, RunEventHandler on_event);

// Runs the main loop until `done` answers true or the deadline passes;
// answers the last value of `done`. Main thread only.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);

// Runs `body` as the body of an async function in the window's main frame and
// answers its result as JSON ("null" for undefined). Main thread only.
Result<std::string> run_script(const Window& window, const std::string& body,
                               std::chrono::milliseconds deadline = std::chrono::seconds(10));

// The same for any web view of the backend, such as a sign-in window's.
Result<std::string>
run_script_in_view(WebKitWebView* view, const std::string& body,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

// Waits until the window's web view has finished loading.
bool wait_for_load(const Window& window,
                   std::chrono::milliseconds deadline = std::chrono::seconds(10));

struct WindowFacts {
    Size content;      // the web view's allocation
    std::string title; // the window's own title
    bool mapped = false;
    bool header_bar_is_titlebar = false;
    // The header bar shows no text: no title, no subtitle, and an empty
    // custom title widget.
    bool header_bar_shows_no_text = false;
    bool has_menu_bar = false;
    // The name of the icon on the title bar's close button; empty without
    // one.
    std::string close_icon;
    // The colour the header bar was last painted, if any.
    std::optional<Rgba> title_bar_color;
};
Result<WindowFacts> window_facts(const Window& window);

// The style object of the window's background colour, null without one: an
// object the window holds for as long as it lives.
GObject* window_style(const Window& window);

// Resizes the toplevel as a user dragging its corner would.
void resize_toplevel(const Window& window, int width, int height);

// The window's toplevel widget, null once it is closed.
GtkWidget* toplevel(const Window& window);

// Clicks the close button of the window's title bar; false without one.
bool click_title_bar_close(const Window& window);

// Asks the window to close as the window manager's close button does.
void request_close(const Window& window);

// Writes the window-state file now, as a quit does.
void save_window_states(const Application& app);

bool activate_menu_item(const Application& app, const std::string& id);
bool activate_standard_item(const Application& app, StandardItem item);

size_t open_dialog_count(const Application& app);
// Presses the first (OK) or the other button of the dialog shown longest.
bool answer_dialog(const Application& app, bool first);

} // namespace tovra::platform::gtk::testing
