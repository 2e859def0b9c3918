// The sign-in's page script in a real web view on the stand-in site: it
// merges the guest profile at the stand-in API (a cross-origin request) and
// then posts the tokens to the page; it does nothing off the site and stops
// at a guest cookie it cannot decode.

#include "mac_login/completion.h"
#include "platform/gtk/gtk_testing.h"
#include "standin.h"

#include "gtk_app_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tovra::mac_login {
namespace {

using namespace std::chrono_literals;
namespace gtk_testing = tovra::platform::gtk::testing;
using tovra::test::StandIn;

constexpr const char* kMergePath = "/api/user/v1/merge-profile";

class LoginScript : public ::testing::Test {
  protected:
    void SetUp() override {
        tovra::test::StandInOptions options;
        options.extra_args = {"--api-port", "0"};
        auto started = StandIn::start(options);
        ASSERT_TRUE(started.ok()) << started.error().message;
        standin.emplace(std::move(started.value()));
        site = url::parse(standin->site_url() + "/").value();
    }

    // Opens `main` on the page, with a listener that keeps every message.
    platform::Window open(const platform::Application& app, const std::string& page) {
        platform::WindowSettings settings;
        settings.label = "main";
        settings.url_kind = platform::WindowUrlKind::External;
        settings.url = page;
        settings.title = "Tovra";
        auto window = app.build_window(std::move(settings));
        EXPECT_TRUE(window.ok());
        // dump() turns the address into a quoted JavaScript literal. The address is compared as
        // well as the ready state, since a document shown before this one can also be 'complete'.
        std::string check = "return location.href === " + nlohmann::json(page).dump() +
                            " && document.readyState === 'complete';";
        EXPECT_TRUE(gtk_testing::pump_until(
            [&] {
                auto answer = gtk_testing::run_script(*window, check, 1s);
                return answer && *answer == "true";
            },
            10s));
        // The listener lives in the loaded document and is lost when the window navigates, so it
        // is added after the wait above. `at` is in milliseconds.
        run(*window, "window.__messages = [];"
                     "addEventListener('message', (e) => __messages.push("
                     "{origin: e.origin, data: e.data, at: Date.now()}));");
        return *window;
    }

    // For statements run for their effect: the added `return null` gives run_in an answer, and the
    // semicolon before it lets `body` end without one.
    nlohmann::json run(const platform::Window& window, const std::string& body) {
        return tovra::test::run_in(window, body + "; return null;");
    }

    // Sends the script as the sign-in does and answers the messages the page
    // got: once the tokens have come, or, when none are expected, once a
    // marker sent after the script has come (the script stops before it
    // waits for anything when it stops at all).
    nlohmann::json send(const platform::Window& window, const std::string& tokens_message,
                        bool expect_tokens) {
        // Without this a second send() on the same page would find the earlier tokens and finish
        // before the new script had done anything.
        run(window, "__messages.length = 0");
        EXPECT_TRUE(
            window.eval(login_completion_script(site, tokens_message, standin->url("api"))).ok());
        if (!expect_tokens) {
            // Messages arrive in the order they were posted, so whatever the script posted at once
            // is in the list before the marker. That shows nothing came without waiting out a
            // fixed time.
            EXPECT_TRUE(window.eval("setTimeout(() => postMessage('marker', '*'), 0)").ok());
        }
        nlohmann::json got;
        bool done = gtk_testing::pump_until(
            [&] {
                got = tovra::test::run_in(window, "return __messages;");
                if (!got.is_array() || got.empty())
                    return false;
                return expect_tokens ? got.back()["data"].is_object()
                                     : got.back()["data"] == "marker";
            },
            20s);
        EXPECT_TRUE(done) << got;
        // Only a completed wait guarantees that the last entry is the marker; after a timeout the
        // list may be empty or end in something else.
        if (!expect_tokens && done)
            got.erase(got.end() - 1);
        return got;
    }

    nlohmann::json merges() {
        auto all = standin->requests(kMergePath, "api");
        EXPECT_TRUE(all.ok());
        nlohmann::json puts = nlohmann::json::array();
        for (const auto& request : all.value()) {
            // A cross-origin PUT with these headers makes the browser ask first with an OPTIONS
            // request to the same path; that one is no merge.
            if (request["method"] == "PUT")
                puts.push_back(request);
        }
        return puts;
    }

    // Header names ignore case, so the stored name is lowered before comparing: `Content-Type`
    // matches "content-type". `name` itself must be given in lower case.
    static std::optional<std::string> header(const nlohmann::json& request, std::string name) {
        for (const auto& [key, value] : request["headers"].items()) {
            std::string lower = key;
            for (auto& c : lower)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            if (lower == name)
                return value.get<std::string>();
        }
        return std::nullopt;
    }

    std::optional<StandIn> standin;
    url::Url site;
    // The quotes in the access token show that it is escaped in the message yet reaches the
    // Authorization header as it is.
    const std::string message =
        update_tokens_message({"new \"access\"", "new-refresh", true}, SignInProvider::Google);
};

TEST_F(LoginScript, MergesTheGuestProfileFirstThenPostsTheTokens) {
    tovra::test::with_gtk_app("login-script", [&](const platform::Application& app) {
        auto window = open(app, standin->site_url() + "/frame.html");
        // `guest%20access` has to be decoded to `guest access` in the merge body, and `other` must
        // not show up there.
        run(window, "document.cookie = 'accessToken=guest%20access; path=/';"
                    "document.cookie = 'refreshToken=guest-refresh; path=/';"
                    "document.cookie = 'other=x; path=/'");
        auto got = send(window, message, true);
        ASSERT_EQ(got.size(), 1u) << got;
        EXPECT_EQ(got[0]["origin"], site.origin().serialize());
        EXPECT_EQ(got[0]["data"], nlohmann::json::parse(message));

        // Request times are in seconds and message times in milliseconds, so the last check
        // multiplies by 1000 and allows 5 ms of difference: a request at 100.250 s needs a message
        // at 100245 ms or later.
        auto sent = merges();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(
            sent[0]["body"],
            R"({"guest_user_access_token":"guest access","guest_user_refresh_token":"guest-refresh"})");
        EXPECT_EQ(header(sent[0], "authorization"), "Bearer new \"access\"");
        EXPECT_EQ(header(sent[0], "content-type"), "application/json");
        // The message waited for the merge's answer.
        EXPECT_GE(got[0]["at"].get<double>(), sent[0]["time"].get<double>() * 1000 - 5);
    });
}

TEST_F(LoginScript, WithoutBothGuestCookiesThereIsNoMerge) {
    tovra::test::with_gtk_app("login-script", [&](const platform::Application& app) {
        auto window = open(app, standin->site_url() + "/frame.html");
        run(window, "document.cookie = 'accessToken=guest; path=/'");
        auto got = send(window, message, true);
        ASSERT_EQ(got.size(), 1u) << got;
        EXPECT_EQ(got[0]["data"]["type"], "updateTokens");
        // Now both cookies exist, but the access token is empty, which counts as missing just as
        // an absent cookie does.
        run(window, "document.cookie = 'accessToken=; path=/';"
                    "document.cookie = 'refreshToken=guest; path=/'");
        EXPECT_EQ(send(window, message, true).size(), 1u);
        EXPECT_TRUE(merges().empty());
    });
}

TEST_F(LoginScript, AnUndecodableCookieOrAnotherOriginStopsIt) {
    tovra::test::with_gtk_app("login-script", [&](const platform::Application& app) {
        auto window = open(app, standin->site_url() + "/frame.html");
        // The last escape, `%A`, lacks its second hex digit, so decoding the value fails.
        run(window, "document.cookie = 'accessToken=%E0%A4%A; path=/';"
                    "document.cookie = 'refreshToken=guest; path=/'");
        EXPECT_EQ(send(window, message, false), nlohmann::json::array());

        // The same stand-in on another address is another origin.
        std::string elsewhere = standin->site_url();
        elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
        ASSERT_TRUE(window.navigate(elsewhere + "/frame.html").ok());
        std::string check = "return location.host.startsWith('localhost') && "
                            "document.readyState === 'complete';";
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] {
                auto answer = gtk_testing::run_script(window, check, 1s);
                return answer && *answer == "true";
            },
            10s));
        // The new document has neither the list nor the listener, and cookies belong to a host, so
        // all are set again. Both cookies are readable this time, leaving the origin as the only
        // reason to stop.
        run(window, "window.__messages = [];"
                    "addEventListener('message', (e) => __messages.push({data: e.data}));"
                    "document.cookie = 'accessToken=g; path=/';"
                    "document.cookie = 'refreshToken=g; path=/'");
        EXPECT_EQ(send(window, message, false), nlohmann::json::array());
        EXPECT_TRUE(merges().empty());
    });
}

} // namespace
} // namespace tovra::mac_login
