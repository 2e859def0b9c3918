#pragma once

// An application on the GTK backend for one test: the compiled-in context,
// a home folder of its own and an application identifier of its own (tests
// run in parallel on one session bus, and a second instance of one
// identifier would hand over and exit).

#include "main/app.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>

namespace tovra::test {

// The GTK backend as the build made it: its web-process extension is in the
// build's bundle, not beside the test program.
inline platform::gtk::BackendOptions gtk_backend_options() {
    platform::gtk::BackendOptions options;
    options.web_extensions_dir = TOVRA_WEB_EXTENSIONS_DIR;
    return options;
}

// Builds the application, runs `body` once the loop is ready and ends the
// loop after it. `name` tells the home folders and identifiers of different
// test programs apart.
inline void with_gtk_app(const std::string& name,
                         const std::function<void(const platform::Application&)>& body,
                         platform::Builder builder = {},
                         platform::gtk::BackendOptions options = {}) {
    std::string pid = std::to_string(getpid());
    auto home = std::filesystem::temp_directory_path() / ("tovra-" + name + "-test-" + pid);
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);

    auto context = make_app_context_on_context_thread();
    ASSERT_TRUE(context.ok()) << context.error().message;
    context->config.identifier = "app.tovra.desktop." + name + ".p" + pid;
    // No update checks: the build's feed address is the end-to-end tests'
    // stand-in, and a check still running when the test program ends would
    // race its static destructors.
    context->config.updater = {};

    builder.setup([&body](const platform::Application& app) -> Result<void> {
        body(app);
        app.exit(0);
        return {};
    });
    if (options.web_extensions_dir.empty())
        options.web_extensions_dir = gtk_backend_options().web_extensions_dir;
    auto backend = platform::gtk::make_gtk_backend(std::move(options));
    auto app = backend->build(std::move(builder), std::move(context.value()));
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(platform::gtk::testing::run_until_exit(
                  *app, [](const platform::Application&, const platform::RunEvent&) {}),
              0);
    // WebKit's network process may still be writing website data while the
    // windows go away: a folder that is not empty yet is tried again.
    for (int attempt = 0; attempt < 50; ++attempt) {
        std::error_code error;
        std::filesystem::remove_all(home, error);
        if (!error)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs `body` as an async function in the window's main frame and answers
// its result; a failure is a test failure and answers null.
inline nlohmann::json run_in(const platform::Window& window, const std::string& body) {
    auto result = platform::gtk::testing::run_script(window, body);
    if (!result) {
        ADD_FAILURE() << result.error().message << " from: " << body;
        return nullptr;
    }
    return nlohmann::json::parse(*result);
}

// Runs `check`, the body of an async function, in the window's main frame
// until it answers true or `deadline` passes; answers whether it did, with
// its last answer in `last`.
inline bool script_becomes_true(const platform::Window& window, const std::string& check,
                                std::string* last = nullptr,
                                std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return platform::gtk::testing::pump_until(
        [&] {
            auto answer =
                platform::gtk::testing::run_script(window, check, std::chrono::seconds(1));
            if (last)
                *last = answer ? *answer : answer.error().message;
            return answer && *answer == "true";
        },
        deadline);
}

// Waits until the window shows `url`, fully loaded. The web view's own
// loading flag is not enough: it is still off just after a load is asked for.
inline bool wait_for_page(const platform::Window& window, const std::string& url) {
    std::string check = "return location.href === " + nlohmann::json(url).dump() +
                        " && document.readyState === \"complete\";";
    std::string last;
    bool shown = script_becomes_true(window, check, &last);
    EXPECT_TRUE(shown) << "the window did not show " << url << ": " << last;
    return shown;
}

inline bool navigate_and_wait(const platform::Window& window, const std::string& url) {
    if (auto navigated = window.navigate(url); !navigated) {
        ADD_FAILURE() << navigated.error().message;
        return false;
    }
    return wait_for_page(window, url);
}

} // namespace tovra::test
