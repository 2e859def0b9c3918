#include "push/registration.h"

#include "api_standin.h"
#include "push_fixture.h"

#include <gtest/gtest.h>

namespace tovra::push::test {
namespace {

using std::chrono::seconds;

class Registration : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(api.running());
        state = make_state(app, api.url());
    }

    // One pass on a worker thread; answers what it wrote to stderr.
    std::string pass() {
        return stderr_of([&] { on_worker([&] { run_registration_pass(state, clock.clock()); }); });
    }
    void signed_in(const std::string& access) {
        app.set_cookies({cookie("accessToken", access, ".tovra.app")});
    }
    void signed_out() { app.set_cookies({}); }

    size_t posts() const { return api.requests(DEVICES_PATH, "POST").size(); }
    size_t deletes() const { return api.requests(DEVICES_PATH, "DELETE").size(); }
    fs::path marker() const { return app.data_dir() / "push-registered"; }

    ApiStandIn api;
    HeadlessApp app;
    TestClock clock;
    std::shared_ptr<PushState> state;
};

TEST_F(Registration, TheRequestCarriesTheBearerAndTheBodyAndNoDeviceHeader) {
    signed_in("acc.ess");
    EXPECT_EQ(pass(), "");

    auto sent = api.requests(DEVICES_PATH);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["body"],
              device_registration_body(TEST_VERSION, system_time_zone_name(), state->device_token));
    EXPECT_EQ(header_of(sent[0], "Authorization"), "Bearer acc.ess");
    EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(header_of(sent[0], "x-tovra-device"), std::nullopt);

    auto record = registration_of(*state);
    EXPECT_TRUE(record.registered);
    EXPECT_EQ(record.registered_token, "acc.ess");
    EXPECT_EQ(read_file(marker()), "1");
}

TEST_F(Registration, TheSignOutCarriesTheTokenAndNoAuthorization) {
    signed_in("acc");
    pass();
    signed_out();
    EXPECT_EQ(pass(), "");

    auto sent = api.requests(DEVICES_PATH, "DELETE");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["body"], R"({"token":")" + state->device_token + R"("})");
    EXPECT_EQ(header_of(sent[0], "Content-Type"), "application/json");
    EXPECT_EQ(header_of(sent[0], "Authorization"), std::nullopt);
    EXPECT_EQ(header_of(sent[0], "x-tovra-device"), std::nullopt);

    auto record = registration_of(*state);
    EXPECT_FALSE(record.registered);
    EXPECT_FALSE(record.registered_token);
    EXPECT_FALSE(record.pending);
    EXPECT_FALSE(fs::exists(marker()));

    // Nothing left to undo: no more requests.
    pass();
    EXPECT_EQ(deletes(), 1u);
}

TEST_F(Registration, PassesThatCannotReadTheSessionChangeNothing) {
    struct Case {
        const char* what;
        const char* start_url;
        std::function<void(HeadlessApp&)> arrange;
    };
    const Case cases[] = {
        {"no window main", "https://tovra.app/", [](HeadlessApp&) {}},
        {"the cookie read fails", "https://tovra.app/",
         [](HeadlessApp& a) {
             a.set_cookies({});
             a.state().fail_operation("main", "cookies", "no answer in time");
         }},
        {"a start URL without a host", "data:text/plain,start",
         [](HeadlessApp& a) { a.set_cookies({}); }},
        {"a refresh token only", "https://tovra.app/",
         [](HeadlessApp& a) { a.set_cookies({cookie("refreshToken", "r")}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessApp local;
        auto local_state = make_state(local, api.url(), c.start_url);
        c.arrange(local);
        // A registration of an earlier pass, and the marker it left.
        write_file(local.data_dir() / "push-registered", "1");
        set_registered(*local_state, "old");
        std::string written = stderr_of(
            [&] { on_worker([&] { run_registration_pass(local_state, clock.clock()); }); });
        EXPECT_EQ(written, "");
        EXPECT_EQ(posts() + deletes(), 0u);
        auto record = registration_of(*local_state);
        EXPECT_TRUE(record.registered);
        EXPECT_EQ(record.registered_token, "old");
        EXPECT_TRUE(fs::exists(local.data_dir() / "push-registered"));
    }
}

TEST_F(Registration, ARegisteredTokenIsNotSentAgainAndARenewedOneIs) {
    signed_in("first");
    pass();
    pass();
    EXPECT_EQ(posts(), 1u);

    signed_in("second");
    api.plan("register", "503");
    EXPECT_EQ(pass(), "push registration refused: 503 Service Unavailable\n");
    EXPECT_EQ(posts(), 2u);
    // The failed renewal leaves the earlier registration standing.
    auto record = registration_of(*state);
    EXPECT_TRUE(record.registered);
    EXPECT_EQ(record.registered_token, "first");
    ASSERT_TRUE(record.pending);
    EXPECT_EQ(record.pending->token, "second");
}

TEST_F(Registration, ARefusedTokenIsSentAgainOnlyOnceSixHundredSecondsHavePassed) {
    api.plan("register", "401,200");
    signed_in("acc");
    EXPECT_EQ(pass(), "push registration refused: 401 Unauthorized\n");
    EXPECT_FALSE(is_push_registered(*state));

    clock.advance(seconds(599));
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(posts(), 1u);

    clock.advance(seconds(1));
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(posts(), 2u);
    EXPECT_TRUE(is_push_registered(*state));
}

TEST_F(Registration, AnotherTokenIsSentAtTheNextPassWhateverIsPending) {
    api.plan("register", "401,200");
    signed_in("one");
    pass();
    signed_in("two");
    pass();
    EXPECT_EQ(posts(), 2u);
    EXPECT_EQ(registration_of(*state).registered_token, "two");
}

TEST_F(Registration, AClearedRegistrationWaitsForThePendingRule) {
    signed_in("acc");
    pass();
    clear_push_registration(*state);
    clock.advance(seconds(300));
    pass();
    EXPECT_EQ(posts(), 1u);
    clock.advance(seconds(300));
    pass();
    EXPECT_EQ(posts(), 2u);
    EXPECT_TRUE(is_push_registered(*state));
}

TEST_F(Registration, OnlyTwoHundredToTwoNinetyNineIsSuccess) {
    struct Case {
        const char* status;
        const char* written;
    };
    const Case cases[] = {
        {"200", ""},
        {"299", ""},
        {"300", "push registration refused: 300 Multiple Choices\n"},
        {"404", "push registration refused: 404 Not Found\n"},
        {"599", "push registration refused: 599 <unknown status code>\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        state = make_state(app, api.url());
        fs::remove(marker());
        api.plan("register", c.status);
        signed_in("acc");
        EXPECT_EQ(pass(), c.written);
        bool success = std::string(c.written).empty();
        EXPECT_EQ(is_push_registered(*state), success);
        EXPECT_EQ(fs::exists(marker()), success);
    }
}

TEST_F(Registration, ARequestWithoutAnAnswerIsReportedAndHeldBack) {
    state = make_state(app, unreachable_api());
    signed_in("tok3n-secret");
    std::string written = pass();
    EXPECT_EQ(written.rfind("push registration failed: ", 0), 0u) << written;
    EXPECT_EQ(written.find("tok3n"), std::string::npos) << written;
    auto record = registration_of(*state);
    EXPECT_FALSE(record.registered);
    ASSERT_TRUE(record.pending);
    EXPECT_EQ(record.pending->token, "tok3n-secret");
}

TEST_F(Registration, AnAccessTokenThatCannotBeSentIsNotSent) {
    app.set_cookies({cookie("accessToken", "sec\r\nret")});
    std::string written = pass();
    EXPECT_EQ(written.rfind("push registration failed: ", 0), 0u) << written;
    EXPECT_EQ(written.find("sec"), std::string::npos) << written;
    EXPECT_EQ(posts(), 0u);
    ASSERT_TRUE(registration_of(*state).pending);
}

TEST_F(Registration, AMarkerThatCannotBeWrittenLeavesTheDeviceRegisteredInMemory) {
    fs::create_directory(marker());
    signed_in("acc");
    EXPECT_EQ(pass(), "could not save push state: Is a directory\n");
    EXPECT_TRUE(is_push_registered(*state));
}

TEST_F(Registration, SignedOutWithNothingToUndoSendsNothing) {
    signed_out();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pass(), "");
    EXPECT_EQ(deletes(), 0u);
}

TEST_F(Registration, AnEarlierRunsMarkerSignsOutEveryPassUntilOneSucceeds) {
    write_file(marker(), "1");
    api.plan("sign-out", "404,200");
    signed_out();
    EXPECT_EQ(pass(), "push sign-out refused: 404 Not Found\n");
    EXPECT_TRUE(fs::exists(marker()));
    EXPECT_EQ(pass(), "");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(pass(), "");
    EXPECT_EQ(deletes(), 2u);
}

TEST_F(Registration, ASignOutWithoutAnAnswerKeepsTheMarker) {
    write_file(marker(), "1");
    state = make_state(app, unreachable_api());
    signed_out();
    std::string written = pass();
    EXPECT_EQ(written.rfind("push sign-out failed: ", 0), 0u) << written;
    EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(Registration, TheWorkerPausesBeforeEveryPass) {
    write_file(marker(), "1");
    api.plan("sign-out", "500");
    signed_out();
    TestClock loop(3);
    std::vector<size_t> deletes_at_sleep;
    loop.on_sleep([&](std::chrono::milliseconds) { deletes_at_sleep.push_back(deletes()); });
    stderr_of([&] { on_worker([&] { run_push_registration(state, loop.clock()); }); });
    EXPECT_EQ(loop.sleeps(), seconds_list({30, 30, 30}));
    EXPECT_EQ(deletes_at_sleep, (std::vector<size_t>{0, 1, 2}));
}

} // namespace
} // namespace tovra::push::test
