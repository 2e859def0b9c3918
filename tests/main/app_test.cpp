/*
 * Runs the application's start, close, reopen and second-launch behaviour on the headless backend,
 * which records services, windows and operations for the tests to read. `Started` builds the
 * application from make_builder() and starts it with on_run_event as its handler; a test then
 * sends a close request, a run event or a second launch and looks at the calls and flags recorded
 * for the window. Tests of the service list and of the context do without that start. Window
 * operations asked for on another thread take effect once the state is drained.
 */
#include "main/app.h"
#include "main/setup.h"
#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <thread>

namespace tovra {
namespace {

using platform::headless::HeadlessBackend;

struct Started {
    // Declared before `app`, which is built from it in the constructor's initializer list; members
    // are made in the order of their declaration.
    HeadlessBackend backend;
    platform::Application app;

    Started() : app(build(backend)) {
        auto started = backend.start(app, on_run_event);
        EXPECT_TRUE(started.ok());
    }

    static platform::Application build(HeadlessBackend& backend) {
        auto app = backend.build(make_builder(), platform::AppContext{});
        EXPECT_TRUE(app.ok());
        return app.value();
    }

    std::vector<std::string> calls(const std::string& label) {
        std::vector<std::string> ops;
        for (const auto& call : backend.state().window(label).calls)
            ops.push_back(call.op);
        return ops;
    }
};

TEST(RunApp, AddsTheServicesInOrderAndTracksOnlyMain) {
    HeadlessBackend backend;
    auto app = backend.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    EXPECT_EQ(backend.state().service_names(),
              (std::vector<std::string>{"single-instance", "dialog", "updater", "opener",
                                        "window-state"}));
    // A second builder is made to read its settings. The window-state service is the fifth one
    // added, hence index 4; std::get throws if another type is there.
    auto builder = make_builder();
    const auto& state = std::get<platform::WindowStateService>(builder.services()[4]);
    EXPECT_EQ(state.file_name, ".window-state.json");
    EXPECT_EQ(state.state_flags, platform::StateAll);
    // The filter wants the exact label: a capital letter, a leading space or more letters after
    // `main` are refused.
    for (const char* label : {"main", "Main", "main2", "mainx", " main", "popup-0", ""})
        EXPECT_EQ(state.filter(label), std::string(label) == "main") << label;
}

TEST(RunApp, TheContextThreadMakesTheCompiledInContext) {
    auto context = make_app_context_on_context_thread();
    ASSERT_TRUE(context.ok()) << context.error().message;
    EXPECT_EQ(context->package_info.version, "0.6.0");
    EXPECT_EQ(context->config.product_name, "Tovra");
    EXPECT_EQ(context->assets.size(), 2u);
    EXPECT_TRUE(context->assets.contains("/index.html"));
    EXPECT_TRUE(context->assets.contains("/logo.png"));
    EXPECT_EQ(context->default_window_icon.pixels.size(), 4096u);
}

TEST(WindowEvents, ClosingMainHidesItAndClosingAPopupClosesIt) {
    Started s;
    ASSERT_TRUE(s.backend.state().has_window("main"));
    // request_close() answers whether the window was really closed; `main` is hidden and kept
    // instead.
    EXPECT_FALSE(s.backend.request_close("main"));
    EXPECT_TRUE(s.backend.state().has_window("main"));
    EXPECT_FALSE(s.backend.state().window("main").visible);
    EXPECT_EQ(s.calls("main").back(), "hide");

    platform::WindowSettings popup;
    popup.label = "popup-0";
    ASSERT_TRUE(s.app.build_window(popup).ok());
    EXPECT_TRUE(s.backend.request_close("popup-0"));
    EXPECT_FALSE(s.backend.state().has_window("popup-0"));
}

TEST(WindowEvents, AFailedHideIsIgnoredAndTheCloseStaysPrevented) {
    Started s;
    s.backend.state().fail_operation("main", "hide", "refused");
    EXPECT_FALSE(s.backend.request_close("main"));
    EXPECT_TRUE(s.backend.state().window("main").visible);
}

TEST(Reopen, ShowsUnminimizesAndFocusesMainWhateverTheFlag) {
    for (bool flag : {false, true}) {
        Started s;
        (void)s.app.get_window("main")->hide();
        s.backend.deliver_run_event(s.app, on_run_event,
                                    platform::RunEvent{platform::RunEventKind::Reopen, flag});
        auto ops = s.calls("main");
        ASSERT_GE(ops.size(), 3u);
        // The last three calls are compared, since the hide() above and the start may have
        // recorded others before them.
        EXPECT_EQ((std::vector<std::string>(ops.end() - 3, ops.end())),
                  (std::vector<std::string>{"show", "unminimize", "set_focus"}));
        EXPECT_TRUE(s.backend.state().window("main").visible);
        EXPECT_TRUE(s.backend.state().window("main").focused);
    }
}

TEST(SecondInstance, ShowsMainFromAWorkerThreadAndIgnoresTheArguments) {
    Started s;
    (void)s.app.get_window("main")->hide();
    std::thread worker([&] {
        s.backend.second_launch(s.app, {"Tovra", "--anything", "https://elsewhere/"}, "/tmp");
    });
    worker.join();
    // Asked off the main thread, the operations wait for the loop.
    EXPECT_FALSE(s.backend.state().window("main").visible);
    // The three are show, unminimize and set_focus; the web address among the arguments opens no
    // window.
    EXPECT_EQ(s.backend.state().drain(), 3u);
    EXPECT_TRUE(s.backend.state().window("main").visible);
    EXPECT_EQ(s.backend.state().window_labels(), std::vector<std::string>{"main"});
}

TEST(ShowMainWindow, GoesOnPastFailuresAndDoesNothingWithoutMain) {
    Started s;
    s.backend.state().fail_operation("main", "show", "refused");
    show_main_window(s.app);
    // The refused show must not stop the two operations after it.
    auto ops = s.calls("main");
    EXPECT_EQ((std::vector<std::string>(ops.end() - 2, ops.end())),
              (std::vector<std::string>{"unminimize", "set_focus"}));

    // Built but never started, so there is no `main`; asking to show it must not create one.
    HeadlessBackend empty;
    auto app = empty.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    show_main_window(*app);
    EXPECT_TRUE(empty.state().window_labels().empty());
}

} // namespace
} // namespace tovra
