// Native sign-in on the headless backend: starting one session at a time,
// the callback's checks, the message for the page and what the user is told
// for every outcome.

#include "mac_login/completion.h"
#include "mac_login/sign_in.h"

#include "bundled_app.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovra::mac_login {
namespace {

using platform::headless::HeadlessState;

url::Url parse(const std::string& text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.value();
}

TEST(QueryValue, TheFirstPairDecidesAndEmptyIsAbsent) {
    struct Case {
        const char* url;
        std::optional<std::string> value;
    };
    // `+` stands for a space and `%2B` for a plus. The lone byte `%FF` is not valid UTF-8 and
    // becomes U+FFFD, the bytes ef bf bd. The first `=` ends the name, so `v=w` is a whole value.
    // Names are decoded before comparing (`%65` is `e`) and their case counts. An empty first
    // `accessToken` answers nothing, even though a second one has a value. What follows `#` is not
    // part of the query.
    const Case cases[] = {
        {"tovra://auth/callback?accessToken=abc", "abc"},
        {"tovra://auth/callback?accessToken=a+b", "a b"},
        {"tovra://auth/callback?accessToken=a%2Bb", "a+b"},
        {"tovra://auth/callback?accessToken=caf%C3%A9", "caf\xc3\xa9"},
        {"tovra://auth/callback?accessToken=%FFx", "\xef\xbf\xbdx"},
        {"tovra://auth/callback?accessToken=v=w", "v=w"},
        {"tovra://auth/callback?&&x=1&accessToken=v", "v"},
        {"tovra://auth/callback?acc%65ssToken=v", "v"},
        {"tovra://auth/callback?accessToken=&accessToken=second", std::nullopt},
        {"tovra://auth/callback?accessToken", std::nullopt},
        {"tovra://auth/callback?accesstoken=v", std::nullopt},
        {"tovra://auth/callback", std::nullopt},
        {"tovra://auth/callback#accessToken=v", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_value(parse(c.url), "accessToken"), c.value) << c.url;
}

TEST(ReadCallback, AcceptsOnlyTheSignInCallbackWithBothTokens) {
    struct Case {
        const char* url;
        bool accepted;
        bool is_new_user;
    };
    const Case cases[] = {
        {"tovra://auth/callback?accessToken=a&refreshToken=r", true, false},
        {"TOVRA://auth/callback?accessToken=a&refreshToken=r", true, false},
        {"tovra://auth/callback?accessToken=a&refreshToken=r&isNewUser=true", true, true},
        {"tovra://auth/callback?accessToken=a&refreshToken=r&isNewUser=TRUE", true, false},
        {"tovra://auth/callback?accessToken=a&refreshToken=r&isNewUser=1", true, false},
        {"tovra://auth/callback?x=1&accessToken=a&refreshToken=r#fragment", true, false},
        {"tovra://user:pw@auth:99/callback?accessToken=a&refreshToken=r", true, false},
        {"tovra://AUTH/callback?accessToken=a&refreshToken=r", false, false},
        {"tovra://auth/callback/?accessToken=a&refreshToken=r", false, false},
        {"tovra://auth/Callback?accessToken=a&refreshToken=r", false, false},
        {"tovra:auth/callback?accessToken=a&refreshToken=r", false, false},
        {"tovra:///callback?accessToken=a&refreshToken=r", false, false},
        {"https://auth/callback?accessToken=a&refreshToken=r", false, false},
        {"tovra://auth/callback?accessToken=a", false, false},
        {"tovra://auth/callback?refreshToken=r", false, false},
        {"tovra://auth/callback?accessToken=&refreshToken=r", false, false},
        {"not a url", false, false},
    };
    for (const auto& c : cases) {
        auto tokens = read_callback(c.url);
        ASSERT_EQ(tokens.has_value(), c.accepted) << c.url;
        if (tokens) {
            EXPECT_EQ(tokens->access_token, "a") << c.url;
            EXPECT_EQ(tokens->refresh_token, "r") << c.url;
            EXPECT_EQ(tokens->is_new_user, c.is_new_user) << c.url;
        }
    }
}

// The whole text is compared, so key order, spacing and escapes are all fixed: the quote and the
// line break are escaped, while the slash, the two UTF-8 bytes and `<script>` stay as they are.
TEST(UpdateTokensMessage, IsCompactJsonWithItsKeysInByteOrder) {
    SignInTokens tokens{"a\"b\nc/\xc3\xa9<script>", "r", true};
    EXPECT_EQ(update_tokens_message(tokens, SignInProvider::Apple),
              "{\"payload\":{\"accessToken\":\"a\\\"b\\nc/\xc3\xa9<script>\",\"isNewUser\":true,"
              "\"method\":\"apple\",\"refreshToken\":\"r\"},\"type\":\"updateTokens\"}");
    tokens.is_new_user = false;
    EXPECT_EQ(nlohmann::json::parse(
                  update_tokens_message(tokens, SignInProvider::Google))["payload"]["method"],
              "google");
}

TEST(LoginCompletionScript, FillsTheOriginTwiceTheMessageOnceAndTheApi) {
    // The token holds the script's own placeholder names. If filling in one placeholder looked
    // again at text already put in, the user's token would be changed.
    std::string message = "{\"payload\":{\"accessToken\":\"__API_BASE__ __SITE_ORIGIN__\"}}";
    std::string script = login_completion_script(parse("https://Tovra.app:443/some/page"), message,
                                                 "https://api.tovra.app");
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = script.find(text); at != std::string::npos; at = script.find(text, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("\"https://tovra.app\""), 2u);
    EXPECT_EQ(count(message), 1u);
    EXPECT_EQ(count("'https://api.tovra.app/api/user/v1/merge-profile'"), 1u);
    EXPECT_EQ(count("__UPDATE_TOKENS_MESSAGE__"), 0u);
    // The token that reads like two placeholders is the only text left of them.
    EXPECT_EQ(count("__API_BASE__"), 1u);
    EXPECT_EQ(count("__SITE_ORIGIN__"), 1u);
    EXPECT_EQ(count("\"__API_BASE__ __SITE_ORIGIN__\""), 1u);
    // A port other than the default is part of the origin.
    EXPECT_NE(login_completion_script(parse("http://127.0.0.1:47801/"), "{}")
                  .find("\"http://127.0.0.1:47801\""),
              std::string::npos);
}

TEST(StartUrl, JoinsTheApiAndTheProviderWithoutADoubleSlash) {
    for (auto provider : {SignInProvider::Google, SignInProvider::Apple}) {
        std::string url = sign_in_start_url(provider);
        std::string tail = "/api/auth/user/v1/app/" + std::string(provider_word(provider));
        ASSERT_GE(url.size(), tail.size());
        EXPECT_EQ(url.substr(url.size() - tail.size()), tail);
        EXPECT_EQ(url.find("//", url.find("://") + 3), std::string::npos) << url;
        EXPECT_TRUE(url::parse(url).ok()) << url;
    }
}

// A bundled headless application whose `main` shows a page of the site.
class SignIn : public ::testing::Test {
  protected:
    // The page has a path and a query where `site` has only `/`, so a sign-in that compared whole
    // addresses instead of origins would fail these tests.
    void SetUp() override { build_main("https://tovra.app/workspace?tab=2"); }

    void build_main(const std::string& url) {
        platform::WindowSettings settings;
        settings.label = "main";
        settings.url_kind = platform::WindowUrlKind::External;
        settings.url = url;
        ASSERT_TRUE(app.build_window(settings).ok());
    }

    SignInRequest request(SignInProvider provider = SignInProvider::Google) {
        return {app, site, provider};
    }

    HeadlessState& state() { return fixture.state(); }

    // Checks the fixed parts of each dialog and answers the texts, oldest first. The tests do not
    // empty the list, so callers that run several sign-ins compare its size before and after.
    std::vector<std::string> dialog_texts() {
        std::vector<std::string> texts;
        for (const auto& shown : state().dialogs()) {
            EXPECT_EQ(shown.dialog.title, "Tovra login");
            EXPECT_EQ(shown.dialog.kind, platform::MessageKind::Info);
            EXPECT_EQ(shown.dialog.buttons.kind, platform::MessageButtons::Kind::Ok);
            EXPECT_FALSE(shown.dialog.parent_label.has_value());
            texts.push_back(shown.dialog.message);
        }
        return texts;
    }

    std::vector<std::string> scripts() {
        std::vector<std::string> sent;
        for (const auto& call : state().window("main").calls) {
            if (call.op == "eval")
                sent.push_back(call.arg);
        }
        return sent;
    }

    void TearDown() override {
        // Each test leaves no sign-in running for the next one.
        take_active_sign_in();
    }

    // Members are made in the order of their declaration, and `app` comes out of `fixture`, so
    // `fixture` has to stay first.
    test::BundledApp fixture{"sign-in"};
    platform::Application app = fixture.start_bundled();
    url::Url site = parse("https://tovra.app/");
};

TEST_F(SignIn, StartsOneSessionPerProviderOverMain) {
    start_native_sign_in(request(SignInProvider::Google));
    auto sessions = state().web_auth_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].url, sign_in_start_url(SignInProvider::Google));
    EXPECT_EQ(sessions[0].callback_scheme, "tovra");
    EXPECT_FALSE(sessions[0].ephemeral);
    EXPECT_TRUE(sessions[0].started);
    EXPECT_TRUE(sessions[0].anchored);
    EXPECT_TRUE(sign_in_running());

    // A second click while the session is shown does nothing at all.
    start_native_sign_in(request(SignInProvider::Apple));
    EXPECT_EQ(state().web_auth_sessions().size(), 1u);
    EXPECT_TRUE(state().dialogs().empty());

    // Once it has ended, the next one starts at once.
    ASSERT_TRUE(state().complete_web_auth(0, std::nullopt, platform::WEB_AUTH_CANCELLED));
    EXPECT_FALSE(sign_in_running());
    start_native_sign_in(request(SignInProvider::Apple));
    // The list was copied before, so it is read again; ended sessions stay in it, which puts the
    // new one at index 1.
    sessions = state().web_auth_sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].url, sign_in_start_url(SignInProvider::Apple));
    EXPECT_TRUE(sessions[1].ephemeral);
}

TEST_F(SignIn, TheRequestThreadOnlyPostsAndOtherThreadsCannotStart) {
    // join() before the check makes it certain that the request has been made. Still no session
    // exists, because the start was only posted and runs when drain() works through the queue on
    // this thread.
    std::thread([this] { request_native_sign_in(request()); }).join();
    EXPECT_TRUE(state().web_auth_sessions().empty());
    state().drain();
    EXPECT_EQ(state().web_auth_sessions().size(), 1u);
    // Without this the next start would be turned down because a sign-in is running, and the test
    // would not show that the thread is the reason.
    take_active_sign_in();

    std::thread([this] { start_native_sign_in(request()); }).join();
    // Draining shows that the start on the wrong thread left nothing posted for later either.
    state().drain();
    EXPECT_EQ(state().web_auth_sessions().size(), 1u);
    EXPECT_TRUE(state().dialogs().empty());
}

TEST_F(SignIn, NoWindowToPresentOverOrARefusedStartIsReported) {
    state().fail_operation("main", "native_window", "no toolkit window");
    start_native_sign_in(request());
    EXPECT_TRUE(state().web_auth_sessions().empty());

    state().fail_operation("main", "native_window", "");
    state().fail_web_auth_starts(true);
    start_native_sign_in(request());
    EXPECT_FALSE(sign_in_running());
    state().fail_web_auth_starts(false);
    // A refused start leaves the way free for the next one.
    start_native_sign_in(request());
    EXPECT_TRUE(sign_in_running());
    // Three starts but two dialogs: a missing native window and a refused start give the same
    // text, and the last start succeeds.
    EXPECT_EQ(dialog_texts(), (std::vector<std::string>{"Could not open the login window.",
                                                        "Could not open the login window."}));
}

TEST_F(SignIn, NoMainWindowIsReported) {
    // Here `main` is gone before the start, and the user is told. When it goes during the session,
    // APageThatLeftTheSiteGetsNoTokens expects silence.
    ASSERT_TRUE(app.get_window("main")->close().ok());
    start_native_sign_in(request());
    EXPECT_TRUE(state().web_auth_sessions().empty());
    EXPECT_EQ(dialog_texts(), std::vector<std::string>{"Could not open the login window."});
}

TEST_F(SignIn, EveryOutcomeEndsTheSessionAndTellsTheUser) {
    // `%2B` must come out as `+`: the script expected below carries the token `a+b`.
    const std::string good =
        "tovra://auth/callback?accessToken=a%2Bb&refreshToken=r&isNewUser=true";
    struct Case {
        const char* what;
        std::optional<std::string> url;
        std::optional<long> error;
        std::optional<std::string> dialog; // none: the page gets the tokens
    };
    // The URL counts before the error: a good callback succeeds even when it comes with the cancel
    // code. Without a URL, the cancel code has its own text, while error 3 and no error at all are
    // both a plain failure. A URL with the wrong path or without a refresh token gives a third
    // text.
    const Case cases[] = {
        {"cancelled", std::nullopt, platform::WEB_AUTH_CANCELLED, "Login was cancelled."},
        {"another error", std::nullopt, 3, "Login failed. Please try again or use your email."},
        {"neither", std::nullopt, std::nullopt,
         "Login failed. Please try again or use your email."},
        {"malformed", "tovra://auth/other?accessToken=a&refreshToken=r", std::nullopt,
         "Login did not finish. Please try again or use your email."},
        {"no refresh token", "tovra://auth/callback?accessToken=a", std::nullopt,
         "Login did not finish. Please try again or use your email."},
        {"a URL and an error", good, platform::WEB_AUTH_CANCELLED, std::nullopt},
        {"good", good, std::nullopt, std::nullopt},
    };
    // Sessions pile up over the loop, one for each row, so the first row completes session 0, the
    // second session 1 and so on.
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t dialogs = state().dialogs().size();
        size_t sent = scripts().size();
        start_native_sign_in(request(SignInProvider::Google));
        ASSERT_TRUE(state().complete_web_auth(index++, c.url, c.error));
        EXPECT_FALSE(sign_in_running());
        auto texts = dialog_texts();
        if (c.dialog) {
            ASSERT_EQ(texts.size(), dialogs + 1);
            EXPECT_EQ(texts.back(), *c.dialog);
            EXPECT_EQ(scripts().size(), sent);
        } else {
            EXPECT_EQ(texts.size(), dialogs);
            auto now = scripts();
            ASSERT_EQ(now.size(), sent + 1);
            EXPECT_EQ(now.back(),
                      login_completion_script(
                          site, update_tokens_message({"a+b", "r", true}, SignInProvider::Google)));
        }
    }
    // Each good outcome brought `main` to the front.
    size_t focused = 0;
    for (const auto& call : state().window("main").calls)
        focused += call.op == "set_focus";
    // The rows `a URL and an error` and `good` are the two without a dialog; the failed ones must
    // not bring the window forward.
    EXPECT_EQ(focused, 2u);
}

TEST_F(SignIn, APageThatLeftTheSiteGetsNoTokens) {
    const std::string good = "tovra://auth/callback?accessToken=a&refreshToken=r";
    struct Case {
        const char* what;
        // Returns void so that ASSERT can be used in it; a failure there leaves the lambda, not
        // the test.
        std::function<void()> arrange;
        bool told;
    };
    const Case cases[] = {
        {"the start page",
         [&] {
             ASSERT_TRUE(app.get_window("main")->navigate("tovra-app://localhost/index.html").ok());
         },
         true},
        {"another site",
         [&] { ASSERT_TRUE(app.get_window("main")->navigate("https://other.example/").ok()); },
         true},
        {"the site over http",
         [&] { ASSERT_TRUE(app.get_window("main")->navigate("http://tovra.app/").ok()); }, true},
        {"an unreadable address", [&] { state().fail_operation("main", "url", "gone"); }, true},
        {"a script that cannot be sent",
         [&] {
             // The address is readable and on the site again, so that sending the script is the
             // one thing that fails.
             state().fail_operation("main", "url", "");
             ASSERT_TRUE(app.get_window("main")->navigate("https://tovra.app/").ok());
             state().fail_operation("main", "eval", "the web view is gone");
         },
         true},
        {"no main window", [&] { ASSERT_TRUE(app.get_window("main")->close().ok()); }, false},
    };
    size_t index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        start_native_sign_in(request());
        // The page changes after the session has started and before it ends, which is why the
        // address has to be checked at the end and not just at the start.
        c.arrange();
        size_t dialogs = state().dialogs().size();
        ASSERT_TRUE(state().complete_web_auth(index++, good, std::nullopt));
        auto texts = dialog_texts();
        ASSERT_EQ(texts.size(), dialogs + (c.told ? 1 : 0));
        if (c.told) {
            EXPECT_EQ(texts.back(), "The Tovra page changed during login. Please try again.");
        }
    }
    EXPECT_TRUE(scripts().empty());
}

} // namespace
} // namespace tovra::mac_login
