/*
 * Drives the main, popup and new-window navigation policies and the printing code against a
 * headless backend, then reads back the answer, the operations recorded on a window and the
 * addresses handed to the system. Some effects reach a window as tasks posted from other threads,
 * so a test drains the backend before it looks for them. Recorded calls and opened addresses
 * belong to one Shell, while POPUP_COUNTER outlives the shells and is compared with a value read
 * beforehand.
 */
#include "main/app.h"
#include "main/navigation.h"
#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tovra {
namespace {

using platform::NavigationAnswer;

// A started application on a backend of its own, so that what one case records cannot show up in
// the next.
struct Shell {
    // Declared ahead of app because members are initialised in this order and app is built from
    // backend. Destruction runs the other way, so the backend outlives the application.
    platform::headless::HeadlessBackend backend;
    platform::Application app;
    url::Url start_url;

    Shell()
        : app(backend.build(make_builder(), platform::AppContext{}).value()),
          start_url(url::parse("https://tovra.app/").value()) {
        // ASSERT_ macros return from the enclosing function and do not compile in a constructor. A
        // failed start is therefore recorded while the test carries on.
        EXPECT_TRUE(backend.start(app, on_run_event).ok());
    }

    // Drains the tasks posted by the policies' threads until `op` shows up on
    // the window, or fails after a while.
    bool wait_for_call(const std::string& label, const std::string& op) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            backend.state().drain();
            for (const auto& call : backend.state().window(label).calls) {
                if (call.op == op)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Waits long enough for a stray thread to have posted its task.
    void settle() {
        // That something did not happen cannot be waited for, so this is a fixed pause. The drain
        // comes after it, since a task posted during the sleep would otherwise stay in the queue
        // and a count of zero would prove nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        backend.state().drain();
    }

    size_t calls(const std::string& label, const std::string& op) {
        size_t n = 0;
        for (const auto& call : backend.state().window(label).calls)
            n += call.op == op;
        return n;
    }
};

TEST(MainNavigation, DecidesBySchemeAndHandsTheRestToTheSystem) {
    struct Case {
        const char* url;
        NavigationAnswer answer;
        const char* opened; // what the system handler got, if anything
    };
    const Case cases[] = {
        {"https://tovra.app/home", NavigationAnswer::Allow, nullptr},
        {"http://elsewhere.example/", NavigationAnswer::Allow, nullptr},
        {"blob:https://tovra.app/1234", NavigationAnswer::Allow, nullptr},
        {"data:text/html,hi", NavigationAnswer::Allow, nullptr},
        {"about:blank", NavigationAnswer::Allow, nullptr},
        {"tovra-app://localhost/index.html", NavigationAnswer::Allow, nullptr},
        {"mailto:someone@example.com", NavigationAnswer::Deny, "mailto:someone@example.com"},
        {"tel:+4912345", NavigationAnswer::Deny, "tel:+4912345"},
        {"ftp://files.example/x", NavigationAnswer::Deny, nullptr},
        {"file:///etc/passwd", NavigationAnswer::Deny, nullptr},
        {"zoommtg://join?x=1", NavigationAnswer::Deny, nullptr},
        {"TOVRA-DOWNLOAD:notify/abc", NavigationAnswer::Deny, nullptr},
        {"not a url at all", NavigationAnswer::Deny, nullptr},
        {"", NavigationAnswer::Deny, nullptr},
    };
    for (const auto& c : cases) {
        Shell s;
        EXPECT_EQ(on_main_navigation(s.app, c.url), c.answer) << c.url;
        auto opened = s.backend.state().opened_urls();
        if (c.opened)
            EXPECT_EQ(opened, std::vector<std::string>{c.opened}) << c.url;
        else
            EXPECT_TRUE(opened.empty()) << c.url;
    }
}

TEST(MainNavigation, PrintSchemePrintsMainAndStays) {
    // Whatever follows the scheme makes no difference to the result, be it a path, a query or a
    // fragment.
    for (const char* url : {"tovra-print:", "tovra-print:anything/else?x#y"}) {
        Shell s;
        EXPECT_EQ(on_main_navigation(s.app, url), NavigationAnswer::Deny);
        // The answer comes back before the print is known to have happened, so the call is waited
        // for instead of counted at once.
        EXPECT_TRUE(s.wait_for_call("main", "print")) << url;
        EXPECT_EQ(s.calls("main", "navigate"), 0u);
    }
}

TEST(DownloadLinks, SplitAtTheFirstSlashAndMatchExactly) {
    struct Case {
        const char* url;
        // Empty when the address must not be taken for a download link; id is then not compared
        // and may be null.
        std::optional<DownloadLink::Action> action;
        const char* id;
    };
    // The first slash ends the action and the rest is the id, so "notify/a/b" gives Notify with
    // "a/b". Query and fragment are left out of the id, and "%41" is not decoded to "A". A missing
    // slash, another letter case, a leading "//" or an unknown action gives no link.
    const Case cases[] = {
        {"tovra-download:notify/0123456789abcdef", DownloadLink::Action::Notify,
         "0123456789abcdef"},
        {"tovra-download:reveal/0123456789abcdef", DownloadLink::Action::Reveal,
         "0123456789abcdef"},
        {"tovra-download:notify/a/b", DownloadLink::Action::Notify, "a/b"},
        {"tovra-download:notify/", DownloadLink::Action::Notify, ""},
        {"tovra-download:notify/id?query#fragment", DownloadLink::Action::Notify, "id"},
        {"tovra-download:notify/%41", DownloadLink::Action::Notify, "%41"},
        {"tovra-download:notify", std::nullopt, nullptr},
        {"tovra-download:NOTIFY/abc", std::nullopt, nullptr},
        {"tovra-download://notify/abc", std::nullopt, nullptr},
        {"tovra-download:open/abc", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        auto link = parse_download_link(url::parse(c.url).value());
        // Must stop the test on a mismatch, because the block below dereferences c.action whenever
        // a link was returned.
        ASSERT_EQ(link.has_value(), c.action.has_value()) << c.url;
        if (link) {
            EXPECT_EQ(link->action, *c.action) << c.url;
            EXPECT_EQ(link->id, c.id) << c.url;
        }
        Shell s;
        // The answer is the same for addresses that are no valid download link: the navigation is
        // denied and the system is not asked to open it.
        EXPECT_EQ(on_main_navigation(s.app, c.url), NavigationAnswer::Deny);
        EXPECT_TRUE(s.backend.state().opened_urls().empty());
    }
}

TEST(PopupNavigation, AllowsTheWebSchemesOnly) {
    // Stricter than the main window's policy, which lets tovra-app: addresses load. No window
    // labelled popup-3 is built here, so these answers must not depend on one existing.
    const std::pair<const char*, NavigationAnswer> cases[] = {
        {"https://tovra.app/", NavigationAnswer::Allow},
        {"about:blank", NavigationAnswer::Allow},
        {"blob:https://tovra.app/x", NavigationAnswer::Allow},
        {"data:text/plain,x", NavigationAnswer::Allow},
        {"tovra-app://localhost/index.html", NavigationAnswer::Deny},
        {"tovra-download:notify/abc", NavigationAnswer::Deny},
        {"mailto:a@b.c", NavigationAnswer::Deny},
    };
    for (auto [url, answer] : cases) {
        Shell s;
        EXPECT_EQ(on_popup_navigation(s.app, "popup-3", url), answer) << url;
    }
    // One shell takes both denied addresses, so the exact comparison shows that the mail link went
    // to the system and the download link did not.
    Shell s;
    (void)on_popup_navigation(s.app, "popup-3", "mailto:a@b.c");
    (void)on_popup_navigation(s.app, "popup-3", "tovra-download:notify/abc");
    EXPECT_EQ(s.backend.state().opened_urls(), std::vector<std::string>{"mailto:a@b.c"});
}

TEST(PopupNavigation, PrintsThePopupItself) {
    Shell s;
    platform::WindowSettings popup;
    popup.label = "popup-7";
    // The window has to exist before the policy runs, as the print is looked up among the calls
    // recorded on it.
    ASSERT_TRUE(s.app.build_window(popup).ok());
    EXPECT_EQ(on_popup_navigation(s.app, "popup-7", "tovra-print:"), NavigationAnswer::Deny);
    EXPECT_TRUE(s.wait_for_call("popup-7", "print"));
    // The popup's print has arrived by now; the extra pause gives a mistaken print of the main
    // window time to show as well.
    s.settle();
    EXPECT_EQ(s.calls("main", "print"), 0u);
}

TEST(NewWindow, FollowsItsTestsInOrder) {
    struct Case {
        const char* url;
        const char* effect; // "deny", "popup", "main", "browser"
    };
    const Case cases[] = {
        {"https://tovra.app/api/auth/user/v1/apple", "deny"},
        {"https://tovra.app/api/auth/user/v1/apple?next=%2Fhome", "deny"},
        {"https://other.example/api/auth/user/v1/google", "deny"},
        {"https://tovra.app/api/auth/user/v1/google/", "main"},
        {"", "popup"},
        {"about:blank", "popup"},
        {"blob:https://tovra.app/5f1e", "popup"},
        {"https://tovra.app/workspace", "main"},
        {"https://tovra.app:443/workspace", "main"},
        {"HTTPS://Tovra.APP/workspace", "main"},
        {"http://tovra.app/workspace", "browser"},
        {"https://www.tovra.app/", "browser"},
        {"https://elsewhere.example/", "browser"},
        {"mailto:a@b.c", "browser"},
        {"tel:+4912345", "browser"},
        {"data:text/html,x", "deny"},
        {"file:///tmp/x", "deny"},
        {"custom-scheme:thing", "deny"},
        {"::not a url", "deny"},
    };
    for (const auto& c : cases) {
        Shell s;
        // Read anew for each case, since earlier cases and tests in the same process may have
        // moved the counter.
        uint64_t before = POPUP_COUNTER.load();
        auto decision = on_new_window(s.app, s.start_url, {c.url, {}, {}, nullptr});
        std::string effect = c.effect;
        EXPECT_EQ(decision.created.has_value(), effect == "popup") << c.url;
        if (effect == "popup") {
            // The label carries the value from before the increment: with the counter at 4 the
            // window is "popup-4".
            std::string label = "popup-" + std::to_string(before);
            EXPECT_EQ(decision.created->label(), label);
            auto record = s.backend.state().window(label);
            EXPECT_EQ(record.settings.title, "Tovra");
            EXPECT_TRUE(record.settings.initialization_script.empty());
            // A popup keeps a navigation policy but gets no handler for further windows or
            // downloads, and no init script.
            EXPECT_FALSE(record.settings.on_new_window);
            EXPECT_FALSE(record.settings.on_download);
            EXPECT_TRUE(record.settings.on_navigation);
        } else {
            EXPECT_EQ(POPUP_COUNTER.load(), before) << c.url;
        }
        if (effect == "main") {
            EXPECT_TRUE(s.wait_for_call("main", "navigate")) << c.url;
        } else {
            // Also covers the "browser" and "deny" cases, which must leave the main window where
            // it is.
            s.settle();
            EXPECT_EQ(s.calls("main", "navigate"), 0u) << c.url;
        }
        EXPECT_EQ(s.backend.state().opened_urls().size(), effect == "browser" ? 1u : 0u) << c.url;
    }
}

TEST(NewWindow, PopupLabelsCountUpAndAFailedBuildSpendsItsNumber) {
    Shell s;
    uint64_t first = POPUP_COUNTER.load();
    platform::NewWindowRequest request{"about:blank", platform::Point{10, 20},
                                       platform::Size{300, 200}, nullptr};
    auto a = on_new_window(s.app, s.start_url, request);
    ASSERT_TRUE(a.created);
    auto record = s.backend.state().window("popup-" + std::to_string(first));
    // Both optionals are dereferenced below, so the test must end here if either is empty.
    ASSERT_TRUE(record.settings.position && record.settings.inner_size);
    EXPECT_EQ(record.settings.position->x, 10);
    EXPECT_EQ(record.settings.inner_size->height, 200);

    // Set after the first popup was built, so that just the second request fails.
    s.backend.state().fail_window_builds("no more windows");
    testing::internal::CaptureStderr();
    auto b = on_new_window(s.app, s.start_url, request);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not open window: no more windows\n");
    EXPECT_FALSE(b.created);
    // The number is spent even when the build fails: starting at 5, the first popup is "popup-5",
    // the failed one uses up 6 and the counter reads 7.
    EXPECT_EQ(POPUP_COUNTER.load(), first + 2);
}

TEST(OpenExternal, ReportsAFailingHandler) {
    Shell s;
    s.backend.state().fail_opener("no handler for mailto");
    testing::internal::CaptureStderr();
    // The answer stays Deny when the system cannot open the link, so the page does not try to load
    // it instead.
    EXPECT_EQ(on_main_navigation(s.app, "mailto:a@b.c"), NavigationAnswer::Deny);
    // Read without draining first, so the message must be written before the policy returns.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "could not open link: no handler for mailto\n");
}

TEST(Print, AGoneWindowIsQuietAndARefusalIsReported) {
    Shell s;
    testing::internal::CaptureStderr();
    // No window has this label. The comparison below covers the whole captured text, so a message
    // about it would fail the test.
    print_window(s.app, "popup-999");
    s.backend.state().fail_operation("main", "print", "no printer");
    print_window(s.app, "main");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "could not print: no printer\n");
}

} // namespace
} // namespace tovra
