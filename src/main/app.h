#pragma once

// Start-up and the run loop: the services and hooks of the application, the
// compiled-in context, and the reactions that keep the one main window alive.

#include "platform/builder.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovra {

inline constexpr const char* MAIN_LABEL = "main";
inline constexpr size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;
inline constexpr const char* WINDOW_STATE_FILE = ".window-state.json";

// Builds the application on the backend and runs its event loop; never
// returns.
[[noreturn]] void run_app(platform::Backend& backend);

// The builder with its services, in order, and its hooks.
platform::Builder make_builder();

// Makes the compiled-in context on a thread of its own with an 8 MiB stack
// and waits for it. Stops the process when the thread cannot start.
Result<platform::AppContext> make_app_context_on_context_thread();

void on_run_event(const platform::Application& app, const platform::RunEvent& event);
void on_window_event(const platform::Window& window, platform::WindowEvent& event);
void on_second_instance(const platform::Application& app, const std::vector<std::string>& argv,
                        const std::string& working_dir);
bool is_main_label(std::string_view label);
void show_main_window(const platform::Application& app);

} // namespace tovra
