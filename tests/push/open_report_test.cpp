#include "push/open_report.h"

#include "api_standin.h"
#include "push_fixture.h"

#include <gtest/gtest.h>

namespace tovra::push::test {
namespace {

class OpenReport : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(api.running()); }

    std::string report(std::shared_ptr<PushState> state, std::string campaign_id) {
        return stderr_of([&] { report_push_opened(std::move(state), std::move(campaign_id)); });
    }

    ApiStandIn api;
    HeadlessApp app;
};

TEST_F(OpenReport, PostsTheEscapedCampaignIdWithTheDeviceHeader) {
    auto state = make_state(app, api.url());
    EXPECT_EQ(report(state, R"(spring "sale" \ 2024)"), "");
    auto sent = api.requests(OPENED_PATH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["body"], R"({"campaign_id":"spring \"sale\" \\ 2024"})");
    EXPECT_EQ(header_of(sent[0], "x-tovra-device"), state->device_token);
    EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(header_of(sent[0], "Authorization"), std::nullopt);
}

TEST_F(OpenReport, AnyAnswerCountsAsDone) {
    auto state = make_state(app, api.url());
    for (const char* status : {"500", "404", "204"}) {
        api.plan("opened", status);
        EXPECT_EQ(report(state, "c"), "") << status;
    }
    EXPECT_EQ(api.requests(OPENED_PATH).size(), 3u);
}

TEST_F(OpenReport, AnUnreachableApiWritesOneLine) {
    auto state = make_state(app, unreachable_api());
    std::string written = report(state, "c");
    EXPECT_EQ(written.rfind("could not report a push open: ", 0), 0u) << written;
    EXPECT_EQ(written.find('\n'), written.size() - 1) << written;
}

} // namespace
} // namespace tovra::push::test
