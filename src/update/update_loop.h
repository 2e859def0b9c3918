#pragma once

// The update thread: a check at start and then every six hours, until one
// check has installed a release; then the "Update ready" prompt offers a
// restart.

#include "common/result.h"
#include "platform/application.h"
#include "update/updater.h"

#include <chrono>
#include <functional>
#include <string>

namespace tovra::update {

inline constexpr uint64_t UPDATE_INTERVAL_SECS = 21600;

inline constexpr const char* UPDATE_READY_TITLE = "Update ready";
inline constexpr const char* UPDATE_READY_MESSAGE =
    "Tovra {} is installed. Restart Tovra to use it.";
inline constexpr const char* UPDATE_READY_RESTART = "Restart now";
inline constexpr const char* UPDATE_READY_LATER = "Later";

// The updater's settings from the compiled-in configuration and the
// running version.
UpdaterConfig updater_config(const platform::Application& app);

// One check: success with true when a release was installed and the prompt
// posted, with false when there was nothing newer; or the error.
Result<bool> check_for_update(const platform::Application& app);
Result<bool> check_for_update(const platform::Application& app, const UpdaterConfig& config,
                              const InstallOptions& install = {});

// What the loop runs and how it waits; tests replace both.
struct UpdateLoopSteps {
    std::function<Result<bool>(const platform::Application&)> check;
    std::function<void(std::chrono::seconds)> sleep;
};

// The body of the update thread. Returns only after a release was
// installed, or at once when the application has no updater settings at
// all.
void run_update_loop(platform::Application app);
void run_update_loop(platform::Application app, const UpdateLoopSteps& steps);

// Shows the prompt for the installed version; the answer goes to
// `answer_update_ready`.
void show_update_ready(const platform::Application& app, const std::string& version);

// The prompt's answer: true for "Restart now".
void answer_update_ready(const platform::Application& app, bool restart);

} // namespace tovra::update
