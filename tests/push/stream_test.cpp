#include "push/stream.h"

#include "api_standin.h"
#include "push/registration.h"
#include "push_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tovra::push::test {
namespace {

using namespace std::chrono_literals;

const std::string READY = "event: ready\ndata\n\n";

std::string push_event(const std::string& json) {
    return "event: push\ndata: " + json + "\n\n";
}

struct Shown {
    std::string title, body;
    std::optional<std::string> url, campaign_id;
    bool operator==(const Shown&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.title << " | " << s.body << " | " << s.url.value_or("-") << " | "
               << s.campaign_id.value_or("-") << "}";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class PushStream : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(api.running());
        state = make_state(app, api.url());
        set_registered(*state, "acc");
    }

    // Runs the stream thread until the clock stops it; answers its stderr.
    std::string run(TestClock& clock, std::chrono::milliseconds silence = 75s) {
        StreamSettings settings;
        settings.silence_bound = silence;
        settings.clock = clock.clock();
        settings.notify = [this](const platform::Application&, PendingNotification n) {
            std::lock_guard lock(m_mutex);
            m_shown.push_back({n.title, n.body, n.url, n.campaign_id});
            if (on_show)
                on_show();
        };
        return stderr_of([&] {
            std::thread thread([&] { run_push_stream(state, settings); });
            thread.join();
        });
    }

    std::vector<Shown> shown() {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    size_t connections() const { return api.requests(STREAM_PATH).size(); }

    ApiStandIn api;
    HeadlessApp app;
    std::shared_ptr<PushState> state;
    std::function<void()> on_show;

  private:
    std::mutex m_mutex;
    std::vector<Shown> m_shown;
};

TEST_F(PushStream, FailuresBackOffFromTwoToSixtyFourSeconds) {
    api.plan("stream", "500");
    TestClock clock(8);
    std::string written = run(clock);
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 4, 8, 16, 32, 64, 64, 64}));
    EXPECT_EQ(lines_of(written),
              std::vector<std::string>(8, "push stream refused: 500 Internal Server Error"));

    auto sent = api.requests(STREAM_PATH);
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0]["method"], "GET");
    EXPECT_EQ(sent[0]["body"], "");
    EXPECT_EQ(header_of(sent[0], "x-tovra-device"), state->device_token);
    EXPECT_EQ(header_of(sent[0], "Authorization"), std::nullopt);
}

TEST_F(PushStream, AConnectionThatGotReadyResetsTheBackOff) {
    api.plan("stream", "500,500,200,503");
    api.send(READY);
    api.end();
    TestClock clock(4);
    std::string written = run(clock);
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 4, 1, 2}));
    EXPECT_EQ(lines_of(written), (std::vector<std::string>{
                                     "push stream refused: 500 Internal Server Error",
                                     "push stream refused: 500 Internal Server Error",
                                     "push stream refused: 503 Service Unavailable",
                                 }));
}

TEST_F(PushStream, AConnectionWithoutReadyCountsAsAFailure) {
    // "ready" without a data line dispatches nothing.
    api.send("event: ready\n\n");
    api.end();
    api.send(": only a comment\n");
    api.end();
    TestClock clock(2);
    EXPECT_EQ(run(clock), "");
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 4}));
}

TEST_F(PushStream, A401ClearsTheRegistrationSilentlyAndWaitsForTheNext) {
    auto started = MonotonicClock::now();
    state->registration.with([&](PushRegistration& r) {
        r.pending = PendingRegistration{"acc", started};
    });
    api.plan("stream", "401");
    TestClock clock(2);
    EXPECT_EQ(run(clock), "");
    // The back-off, then one poll: no second connection.
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 2}));
    EXPECT_EQ(connections(), 1u);
    auto record = registration_of(*state);
    EXPECT_FALSE(record.registered);
    EXPECT_FALSE(record.registered_token);
    ASSERT_TRUE(record.pending);
    EXPECT_EQ(record.pending->started, started);
}

TEST_F(PushStream, RevokedClearsTheRegistrationAndEndsTheStreamAtOnce) {
    api.send(READY);
    api.send("event: revoked\ndata: bye\n\n" + push_event(R"({"title":"after"})"));
    api.end();
    TestClock clock(2);
    EXPECT_EQ(run(clock), "");
    EXPECT_EQ(clock.sleeps(), seconds_list({1, 2}));
    EXPECT_TRUE(shown().empty());
    EXPECT_EQ(connections(), 1u);
    EXPECT_FALSE(is_push_registered(*state));
}

TEST_F(PushStream, ASilentStreamEndsAtTheBoundWithoutAMessage) {
    // The bound the application runs with; the run below takes a short one.
    EXPECT_EQ(StreamSettings{}.silence_bound, 75s);
    TestClock clock(1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(clock, 300ms), "");
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(clock.sleeps(), seconds_list({2}));
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(PushStream, AHeadThatTricklesInPastTheBoundFailsTheConnection) {
    // One header line every 100 ms, for 2 seconds.
    api.plan("stream", "trickle");
    api.send(READY);
    api.end();
    TestClock clock(1);
    std::string written = run(clock, 500ms);
    EXPECT_EQ(written.rfind("push stream failed: ", 0), 0u) << written;
    EXPECT_EQ(lines_of(written).size(), 1u);
    EXPECT_EQ(clock.sleeps(), seconds_list({2}));
}

TEST_F(PushStream, CommentsKeepTheStreamOpenPastTheBound) {
    for (const char* comment : {": a\n", ": b\n", ": c\n"}) {
        api.send(comment);
        api.pause(250);
    }
    api.send(READY);
    api.end();
    TestClock clock(1);
    EXPECT_EQ(run(clock, 500ms), "");
    EXPECT_EQ(clock.sleeps(), seconds_list({1}));
}

TEST_F(PushStream, ASignOutEndsTheStreamAfterTheNextDispatchedEvent) {
    api.send(": before\n");
    api.pause(600);
    api.send(": while signed out\n");
    api.send(push_event(R"({"title":"first"})") + push_event(R"({"title":"second"})"));
    api.end();
    // The worker signs out while the stream is open.
    std::thread sign_out([&] {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (connections() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        clear_push_registration(*state);
    });
    TestClock clock(2);
    EXPECT_EQ(run(clock, 2s), "");
    sign_out.join();
    EXPECT_EQ(shown(), (std::vector<Shown>{{"first", "", std::nullopt, std::nullopt}}));
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 2}));
}

TEST_F(PushStream, AResetConnectionEndsTheStreamWithoutAMessage) {
    api.send(READY);
    api.reset_connection();
    TestClock clock(1);
    EXPECT_EQ(run(clock), "");
    EXPECT_EQ(clock.sleeps(), seconds_list({1}));
}

TEST_F(PushStream, AnUnreachableApiIsReportedAndBackedOff) {
    state = make_state(app, unreachable_api());
    set_registered(*state, "acc");
    TestClock clock(1);
    std::string written = run(clock);
    EXPECT_EQ(written.rfind("push stream failed: ", 0), 0u) << written;
    EXPECT_EQ(lines_of(written).size(), 1u);
    EXPECT_EQ(clock.sleeps(), seconds_list({2}));
}

TEST_F(PushStream, WaitsWhileTheDeviceIsNotRegistered) {
    clear_push_registration(*state);
    TestClock clock(3);
    EXPECT_EQ(run(clock), "");
    EXPECT_EQ(clock.sleeps(), seconds_list({2, 2, 2}));
    EXPECT_EQ(connections(), 0u);
}

TEST_F(PushStream, PushEventsBecomeNotifications) {
    api.send(push_event(R"({"title":"only a title"})"));
    // One object over two data lines: joined with a line feed first.
    api.send("event: push\ndata: {\"title\":\"two lines\",\n"
             "data: \"url\":\"/feed\",\"campaign_id\":\"c-1\"}\n\n");
    api.send("event: push\r\ndata: [\"array\",\"with body\"]\r\n\r\n");
    api.send(push_event(R"({"title":"extra","icon":"ignored"})"));
    api.send(push_event(R"({"title":"null body","body":null})"));
    api.send(push_event(R"({"body":"no title"})"));
    // Not pushes: another name, no name, a name in another case.
    api.send("event: message\ndata: {\"title\":\"message\"}\n\n");
    api.send("data: {\"title\":\"unnamed\"}\n\n");
    api.send("Event: push\ndata: {\"title\":\"Event\"}\n\n");
    api.send(READY);
    api.end();
    TestClock clock(1);
    std::string written = run(clock);

    EXPECT_EQ(shown(), (std::vector<Shown>{
                           {"only a title", "", std::nullopt, std::nullopt},
                           {"two lines", "", "/feed", "c-1"},
                           {"array", "with body", std::nullopt, std::nullopt},
                           {"extra", "", std::nullopt, std::nullopt},
                       }));
    auto lines = lines_of(written);
    ASSERT_EQ(lines.size(), 2u) << written;
    for (const auto& line : lines)
        EXPECT_EQ(line.rfind("bad push frame: ", 0), 0u) << line;
    EXPECT_EQ(clock.sleeps(), seconds_list({1}));
}

TEST_F(PushStream, WhileMainIsInViewOnlyCampaignPushesAreShown) {
    struct Case {
        const char* what;
        std::function<void(HeadlessApp&)> arrange;
        bool plain_shown;
    };
    const Case cases[] = {
        {"no window main", [](HeadlessApp&) {}, true},
        {"hidden", [](HeadlessApp& a) { a.state().set_window_state("main", false, false); }, true},
        {"visible, not focused",
         [](HeadlessApp& a) { a.state().set_window_state("main", true, false); }, true},
        {"visible and focused",
         [](HeadlessApp& a) { a.state().set_window_state("main", true, true); }, false},
        {"the focus question fails",
         [](HeadlessApp& a) {
             a.state().set_window_state("main", true, true);
             a.state().fail_operation("main", "is_focused", "no answer");
         },
         true},
        {"the visibility question fails",
         [](HeadlessApp& a) {
             a.state().set_window_state("main", true, true);
             a.state().fail_operation("main", "is_visible", "no answer");
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessApp local;
        c.arrange(local);
        state = make_state(local, api.url());
        set_registered(*state, "acc");
        api.send(push_event(R"({"title":"plain"})"));
        api.send(push_event(R"({"title":"campaign","campaign_id":"c"})"));
        api.send(READY);
        api.end();
        size_t before = shown().size();
        TestClock clock(1);
        EXPECT_EQ(run(clock), "");
        auto all = shown();
        std::vector<Shown> now(all.begin() + static_cast<long>(before), all.end());
        std::vector<Shown> expected;
        if (c.plain_shown)
            expected.push_back({"plain", "", std::nullopt, std::nullopt});
        expected.push_back({"campaign", "", std::nullopt, "c"});
        EXPECT_EQ(now, expected);
    }
}

} // namespace
} // namespace tovra::push::test
