/*
 * Runs the update loop on the test's own thread against a headless application, with the check and
 * the pause replaced by lambdas, so that hours of waiting take no time. The loop's behaviour is
 * read back from the recorded steps, from stderr, and from the dialogs and restart requests held
 * in the headless state. The last test passes no steps, and relies on the application having no
 * endpoint configured.
 */
#include "update/update_loop.h"

#include "app_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tovra::update::test {
namespace {

TEST(UpdateLoop, ChecksAtOnceThenEverySixHoursUntilAnInstall) {
    BundledHeadlessApp fixture;
    std::vector<std::string> steps;
    // An error and a plain false both lead to another pause; only true ends the loop. A fifth
    // check would make at() throw instead of reading past the end.
    std::vector<Result<bool>> outcomes = {make_error("no connection"), false,
                                          make_error("bad signature"), true};
    size_t next = 0;
    UpdateLoopSteps loop{[&](const platform::Application&) {
                             steps.push_back("check");
                             return outcomes.at(next++);
                         },
                         [&](std::chrono::seconds span) {
                             steps.push_back("sleep " + std::to_string(span.count()));
                         }};
    ::testing::internal::CaptureStderr();
    run_update_loop(fixture.app(), loop);
    std::string written = ::testing::internal::GetCapturedStderr();

    // 6 * 60 * 60 = 21600 seconds. Four checks have three pauses between them: none before the
    // first, none after the install.
    EXPECT_EQ(steps, (std::vector<std::string>{"check", "sleep 21600", "check", "sleep 21600",
                                               "check", "sleep 21600", "check"}));
    // The false outcome prints nothing, so four checks leave two lines.
    EXPECT_EQ(written, "update check failed: no connection\nupdate check failed: bad signature\n");
}

TEST(UpdateLoop, HoldsNoApplicationWhileItWaits) {
    // Held by pointer so that the pause can destroy it while the loop is still running.
    auto fixture = std::make_unique<BundledHeadlessApp>();
    int checks = 0;
    UpdateLoopSteps loop{[&](const platform::Application&) -> Result<bool> {
                             ++checks;
                             return false;
                         },
                         [&](std::chrono::seconds) {
                             // The application goes away during the pause;
                             // the loop must not have kept it.
                             fixture.reset();
                         }};
    platform::Application app = fixture->app();
    run_update_loop(std::move(app), loop);
    // The check answers false, which alone would bring another round, so a count of 1 shows that
    // the loop stopped because the application was gone. A loop that kept it alive would never
    // return here.
    EXPECT_EQ(checks, 1);
}

TEST(UpdateLoop, TheReadyPromptOffersARestart) {
    for (bool restart : {true, false}) {
        SCOPED_TRACE(restart ? "Restart now" : "Later");
        // A new fixture for each answer starts the restart count at 0 again.
        BundledHeadlessApp fixture;
        show_update_ready(fixture.app(), "0.7.0");
        auto dialogs = fixture.state().dialogs();
        ASSERT_EQ(dialogs.size(), 1u);
        const auto& dialog = dialogs[0].dialog;
        EXPECT_EQ(dialog.title, "Update ready");
        EXPECT_EQ(dialog.message, "Tovra 0.7.0 is installed. Restart Tovra to use it.");
        EXPECT_EQ(dialog.kind, platform::MessageKind::Info);
        EXPECT_EQ(dialog.buttons.kind, platform::MessageButtons::Kind::OkCancelCustom);
        EXPECT_EQ(dialog.buttons.ok_label, "Restart now");
        EXPECT_EQ(dialog.buttons.cancel_label, "Later");
        EXPECT_FALSE(dialog.parent_label.has_value());

        // Showing the prompt must not restart anything; only the answer, given by hand below, may.
        EXPECT_EQ(fixture.state().restart_requests(), 0);
        dialogs[0].on_answer(restart);
        EXPECT_EQ(fixture.state().restart_requests(), restart ? 1 : 0);
    }
}

TEST(UpdateLoop, TheConfigurationComesFromTheApplication) {
    BundledHeadlessApp fixture;
    auto config = updater_config(fixture.app());
    EXPECT_EQ(config.current_version, "0.6.0");
    EXPECT_EQ(config.manifest_timeout, std::chrono::seconds(60));
    // The headless application carries no updater settings: the check says
    // so instead of asking anyone.
    auto outcome = check_for_update(fixture.app());
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().message.find("exactly one endpoint"), std::string::npos);
    // Nor does the thread's loop ask anyone: it ends at once, quietly.
    ::testing::internal::CaptureStderr();
    // The same missing endpoint gave an error above, and a failed check prints a line, so empty
    // output shows that the loop ended without reporting one.
    run_update_loop(fixture.app());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

} // namespace
} // namespace tovra::update::test
