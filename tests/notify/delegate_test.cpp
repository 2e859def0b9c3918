// Clicks on notifications, on the headless backend: the delegate that setup
// installs, and where each kind of click leads.

#include "download/downloads.h"
#include "main/app.h"
#include "main/setup.h"
#include "notify/delegate.h"
#include "notify/notifications.h"
#include "push/push_state.h"

#include "bundled_app.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovra {
namespace {

namespace fs = std::filesystem;

// Calls of one kind the window `main` was asked to carry out.
std::vector<std::string> calls_of(test::BundledApp& fixture, const std::string& op) {
    std::vector<std::string> found;
    for (const auto& call : fixture.state().window(MAIN_LABEL).calls) {
        if (call.op == op)
            found.push_back(call.arg);
    }
    return found;
}

bool main_was_shown(test::BundledApp& fixture) {
    return !calls_of(fixture, "show").empty() && !calls_of(fixture, "unminimize").empty() &&
           !calls_of(fixture, "set_focus").empty();
}

platform::WindowSettings main_settings() {
    platform::WindowSettings settings;
    settings.label = MAIN_LABEL;
    return settings;
}

PendingNotification push(std::optional<std::string> url) {
    return PendingNotification{"Title", "Body", std::move(url), std::nullopt, std::nullopt};
}

// The push state, the application handle and the delegate are each set
// once for the life of the process (setup sets them), so a test that needs
// them unset or of its own, or that runs setup, runs in a fresh process of
// this program, whatever ran before.
// The fresh process writes its failed checks to its standard error, which
// the failure here shows.
void in_a_fresh_process(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            bool failed = false;
            for (int i = 0; i < results.size(); ++i) {
                const auto& result = results.GetTestPartResult(i);
                failed = failed || result.failed();
                std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "",
                             result.line_number(), result.message());
            }
            std::fflush(stderr);
            std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NotificationClick, WithoutPushStateOnlyTheMainWindowShows) {
    in_a_fresh_process([] {
        ASSERT_EQ(push::PUSH_STATE.get(), nullptr);
        test::BundledApp fixture("click");
        auto app = fixture.start_bundled();
        ASSERT_TRUE(app.build_window(main_settings()).ok());
        handle_notification_click(app, push("https://tovra.app/inbox"));
        EXPECT_TRUE(main_was_shown(fixture));
        EXPECT_TRUE(calls_of(fixture, "navigate").empty());
        EXPECT_TRUE(fixture.state().opened_urls().empty());
    });
}

class PushClick : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(app.build_window(main_settings()).ok());
        if (!push::PUSH_STATE.get()) {
            auto state = push::make_push_state(app, url::parse("https://tovra.app/").value(),
                                               url::parse("http://127.0.0.1:9/").value());
            ASSERT_TRUE(state.ok()) << state.error().message;
            push::PUSH_STATE.set(*state);
        }
        ASSERT_EQ(push::PUSH_STATE.get()->start_url.href(), "https://tovra.app/");
    }

    test::BundledApp fixture{"click"};
    platform::Application app = fixture.start_bundled();
};

TEST_F(PushClick, PathsAndSiteLinksLoadInMainOtherWebLinksInTheBrowser) {
    struct Case {
        std::string link;
        std::optional<std::string> navigated;
        std::optional<std::string> opened;
    };
    const Case cases[] = {
        {"/inbox?tab=2", "https://tovra.app/inbox?tab=2", {}},
        {" \n/inbox\t", "https://tovra.app/inbox", {}},
        {"\xe3\x80\x80/inbox\xc2\xa0", "https://tovra.app/inbox", {}},
        {"/", "https://tovra.app/", {}},
        {"/a/../b", "https://tovra.app/b", {}},
        // Path links the URL parser reads as naming a host: "\" is "/" in
        // http(s), and tabs and line breaks inside are dropped. They are
        // judged by where they lead.
        {"/\\evil.example/x", {}, "https://evil.example/x"},
        {"/\\\\evil.example", {}, "https://evil.example/"},
        {"/\t/evil.example", {}, "https://evil.example/"},
        {"/\n/evil.example/x", {}, "https://evil.example/x"},
        {"/\r\n\\evil.example:8443/x", {}, "https://evil.example:8443/x"},
        {"/\\user@evil.example/", {}, "https://user@evil.example/"},
        {"/\\tovra.app:8443/", {}, "https://tovra.app:8443/"},
        {"/\\tovra.app/inbox", "https://tovra.app/inbox", {}},
        {"/\\", {}, {}},
        {"https://tovra.app/workspace#x", "https://tovra.app/workspace#x", {}},
        {"https://TOVRA.app:443/w", "https://tovra.app/w", {}},
        {"https://other.example/x", {}, "https://other.example/x"},
        {"http://tovra.app/x", {}, "http://tovra.app/x"},
        {"https://sub.tovra.app/", {}, "https://sub.tovra.app/"},
        {"mailto:someone@tovra.app", {}, {}},
        {"javascript:alert(1)", {}, {}},
        {"//other.example/x", {}, {}},
        {"inbox", {}, {}},
        {"", {}, {}},
        {"  \n ", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        test::BundledApp one("click-case");
        auto case_app = one.start_bundled();
        ASSERT_TRUE(case_app.build_window(main_settings()).ok());
        handle_notification_click(case_app, push(c.link));
        EXPECT_TRUE(main_was_shown(one));
        auto navigated = calls_of(one, "navigate");
        EXPECT_EQ(navigated, c.navigated ? std::vector<std::string>{*c.navigated}
                                         : std::vector<std::string>{});
        EXPECT_EQ(one.state().opened_urls(),
                  c.opened ? std::vector<std::string>{*c.opened} : std::vector<std::string>{});
    }
}

TEST_F(PushClick, AFailingBrowserOrAMissingMainEndsTheClickQuietly) {
    fixture.state().fail_opener("no browser");
    ::testing::internal::CaptureStderr();
    handle_notification_click(app, push("https://other.example/"));
    ASSERT_TRUE(app.get_window(MAIN_LABEL)->close().ok());
    handle_notification_click(app, push("/inbox"));
    handle_notification_click(app, std::nullopt);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(PushClick, AFailedDownloadsNotificationOnlyShowsTheMainWindow) {
    handle_notification_click(app,
                              PendingNotification{"Download failed", "report.pdf", {}, {}, {}});
    EXPECT_TRUE(main_was_shown(fixture));
    EXPECT_TRUE(fixture.state().revealed_items().empty());
    EXPECT_TRUE(calls_of(fixture, "navigate").empty());
}

// These run setup, which sets the push state for the rest of the process.
TEST(DelegateSetup, InstallsTheDelegateAndAClickUsesUpItsEntry) {
    in_a_fresh_process([] {
        test::BundledApp fixture("click");
        auto app = fixture.start_bundled(make_builder());
        ASSERT_TRUE(setup_app(app).ok());
        fs::path file = fixture.home() / "report.pdf";
        std::ofstream(file) << "contents";

        show_notification(app, {"Download complete", "report.pdf", {}, {}, file});
        auto shown = fixture.delivered();
        ASSERT_EQ(shown.size(), 1u);
        const std::string id = shown[0].identifier;
        size_t calls_before = fixture.state().window(MAIN_LABEL).calls.size();

        ASSERT_TRUE(fixture.state().click_notification(id));
        EXPECT_EQ(fixture.state().revealed_items(),
                  std::vector<std::string>{fs::canonical(file).string()});
        EXPECT_EQ(fixture.state().removed_notifications(), std::vector<std::string>{id});
        EXPECT_FALSE(PENDING_NOTIFICATIONS.contains(id));
        // Revealing the file leaves the main window as it was.
        EXPECT_EQ(fixture.state().window(MAIN_LABEL).calls.size(), calls_before);

        // The entry is used up: a second click only brings the main window forward.
        ASSERT_TRUE(fixture.state().click_notification(id));
        EXPECT_EQ(fixture.state().revealed_items().size(), 1u);
        EXPECT_TRUE(main_was_shown(fixture));
    });
}

TEST(DelegateSetup, NoDelegateOutsideTheBundle) {
    // Setup sets the process-wide state, here as it would outside a bundle.
    in_a_fresh_process([] {
        test::BundledApp fixture("click");
        auto app = fixture.start((fixture.root() / "bin" / "tovra").string(), make_builder());
        ASSERT_TRUE(setup_app(app).ok());
        EXPECT_FALSE(fixture.state().click_notification("tovra-0000000000000000"));
    });
}

} // namespace
} // namespace tovra
