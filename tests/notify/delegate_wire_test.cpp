// A click on a push with a campaign reports the opening to the stand-in API,
// once per click; a push without one reports nothing.

#include "main/app.h"
#include "notify/delegate.h"
#include "push/open_report.h"
#include "push/push_state.h"

#include "api_standin.h"
#include "bundled_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tovra {
namespace {

using namespace std::chrono_literals;

TEST(PushClickReport, EachClickOnACampaignStartsOneOpenReport) {
    push::test::ApiStandIn api;
    ASSERT_TRUE(api.running());
    test::BundledApp fixture("click-report");
    auto app = fixture.start_bundled();
    platform::WindowSettings main;
    main.label = MAIN_LABEL;
    ASSERT_TRUE(app.build_window(main).ok());
    auto state = push::make_push_state(app, url::parse("https://tovra.app/").value(),
                                       url::parse(api.url()).value());
    ASSERT_TRUE(state.ok()) << state.error().message;
    push::PUSH_STATE.set(*state);

    // The plain push first: a report it started by mistake would be on its
    // way before the two that must come.
    handle_notification_click(app, PendingNotification{"Plain", "", "/inbox", {}, {}});
    PendingNotification campaign{"Sale", "Today only", std::nullopt, "spring", std::nullopt};
    handle_notification_click(app, campaign);
    handle_notification_click(app, campaign);

    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (api.requests(push::OPENED_PATH).size() < 2 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    auto sent = api.requests(push::OPENED_PATH);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& request : sent)
        EXPECT_EQ(request["body"], R"({"campaign_id":"spring"})");
}

} // namespace
} // namespace tovra
