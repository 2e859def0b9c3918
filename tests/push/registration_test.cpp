#include "push/registration.h"

#include "push_fixture.h"

#include <gtest/gtest.h>

namespace tovra::push::test {
namespace {

TEST(CookieMatchesSite, CountsTheHostAndItsParentsAtADotBoundary) {
    struct Case {
        std::optional<std::string_view> domain;
        bool counts;
    };
    const Case cases[] = {
        {std::nullopt, true},
        {"", true},
        {".", true},
        {"app.example.com", true},
        {".example.com", true},
        {"example.com", true},
        {"..app.example.com", true},
        {"com", true},
        {"ample.com", false},
        {"App.example.com", false},
        {"other.example.com", false},
        {"sub.app.example.com", false},
        {"app.example.com.", false},
        {"example.co", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cookie_matches_site(c.domain, "app.example.com"), c.counts)
            << (c.domain ? std::string(*c.domain) : "(no domain)");
    }
}

TEST(ReadSiteTokens, TheLastCountingNonEmptyCookieOfEachNameWins) {
    struct Case {
        const char* what;
        std::vector<platform::Cookie> cookies;
        std::optional<std::string> access;
        std::optional<std::string> refresh;
    };
    const Case cases[] = {
        {"no cookies", {}, std::nullopt, std::nullopt},
        {"both, no domain",
         {cookie("accessToken", "a1"), cookie("refreshToken", "r1")},
         "a1",
         "r1"},
        {"later wins",
         {cookie("accessToken", "a", ".example.com"),
          cookie("accessToken", "b", "app.example.com")},
         "b",
         std::nullopt},
        {"an empty value replaces nothing",
         {cookie("accessToken", "a"), cookie("accessToken", "")},
         "a",
         std::nullopt},
        {"another site's cookie is skipped",
         {cookie("accessToken", "mine"), cookie("accessToken", "theirs", "other.example.com")},
         "mine",
         std::nullopt},
        {"names are case-sensitive",
         {cookie("AccessToken", "a"), cookie("refreshtoken", "r"), cookie("session", "s")},
         std::nullopt,
         std::nullopt},
        {"values are taken as they are",
         {cookie("accessToken", " a%20b ")},
         " a%20b ",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeadlessApp app;
        auto state = make_state(app, "http://127.0.0.1:1", "https://app.example.com/");
        app.set_cookies(c.cookies);
        std::optional<SiteTokens> tokens;
        on_worker([&] { tokens = read_site_tokens(*state, "app.example.com"); });
        ASSERT_TRUE(tokens);
        EXPECT_EQ(tokens->access_token, c.access);
        EXPECT_EQ(tokens->refresh_token, c.refresh);
    }
}

TEST(ReadSiteTokens, NoWindowOrAFailedReadIsNoAnswer) {
    HeadlessApp app;
    auto state = make_state(app, "http://127.0.0.1:1");
    std::optional<SiteTokens> tokens = SiteTokens{};
    on_worker([&] { tokens = read_site_tokens(*state, "tovra.app"); });
    EXPECT_FALSE(tokens);

    app.set_cookies({cookie("accessToken", "a")});
    app.state().fail_operation("main", "cookies", "the cookie store did not answer in time");
    tokens = SiteTokens{};
    on_worker([&] { tokens = read_site_tokens(*state, "tovra.app"); });
    EXPECT_FALSE(tokens);
}

TEST(DeviceBodies, AreCompactWithTheKeysInByteOrder) {
    const std::string token(64, 'a');
    EXPECT_EQ(device_registration_body("0.6.0", std::string("Europe/Berlin"), token),
              R"({"app_version":"0.6.0","os_version":"macos","platform":"desktop",)"
              R"("timezone":"Europe/Berlin","token":")" +
                  token + R"("})");
    EXPECT_EQ(device_registration_body("1.2.3-beta.1+build.5", std::nullopt, "T"),
              R"({"app_version":"1.2.3-beta.1+build.5","os_version":"macos",)"
              R"("platform":"desktop","timezone":null,"token":"T"})");
    EXPECT_EQ(device_registration_body("0.6.0", std::string("Am\xc3\xa9rica/\"x\""), "T"),
              "{\"app_version\":\"0.6.0\",\"os_version\":\"macos\",\"platform\":\"desktop\","
              "\"timezone\":\"Am\xc3\xa9rica/\\\"x\\\"\",\"token\":\"T\"}");
    EXPECT_EQ(device_sign_out_body(token), R"({"token":")" + token + R"("})");
}

TEST(TimeZoneName, ComesFromTheLocaltimeLinkElseTheTimezoneFile) {
    struct Case {
        const char* what;
        std::optional<std::string> link_target;
        std::optional<std::string> timezone_file;
        std::optional<std::string> name;
    };
    const std::string name64 = "Area/" + std::string(59, 'x');
    const Case cases[] = {
        {"absolute link", "/usr/share/zoneinfo/Europe/Berlin", "Etc/UTC\n", "Europe/Berlin"},
        {"relative link", "../usr/share/zoneinfo/America/Argentina/Buenos_Aires", std::nullopt,
         "America/Argentina/Buenos_Aires"},
        {"link outside zoneinfo", "/somewhere/else", "Asia/Tokyo\n", "Asia/Tokyo"},
        {"file only, white space trimmed", std::nullopt, "  Europe/Paris \nsecond line\n",
         "Europe/Paris"},
        {"64 bytes", std::nullopt, name64 + "\n", name64},
        {"65 bytes", std::nullopt, name64 + "y\n", std::nullopt},
        {"not UTF-8", std::nullopt, "Europe/\xff\n", std::nullopt},
        {"empty", std::nullopt, "\n", std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchFolder folder;
        fs::path link = folder.path() / "localtime";
        fs::path file = folder.path() / "timezone";
        if (c.link_target)
            fs::create_symlink(*c.link_target, link);
        if (c.timezone_file)
            write_file(file, *c.timezone_file);
        EXPECT_EQ(time_zone_name_from(link, file), c.name);
    }
}

TEST(AddDeviceHeader, AddsVisibleAsciiAndFailsTheDraftOtherwise) {
    struct Case {
        std::string token;
        bool sendable;
    };
    const Case cases[] = {
        {std::string(64, 'f'), true}, {"with blank and\ttab ~!", true}, {"line\nbreak", false},
        {"carriage\rreturn", false},  {std::string("nul\0", 4), false}, {"del\x7f", false},
        {"caf\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        RequestDraft draft = add_device_header(RequestDraft{}, c.token);
        EXPECT_EQ(!draft.error, c.sendable);
        if (c.sendable) {
            ASSERT_EQ(draft.request.headers.size(), 1u);
            EXPECT_EQ(draft.request.headers[0].name, "x-tovra-device");
            EXPECT_EQ(draft.request.headers[0].value, c.token);
        } else {
            EXPECT_TRUE(draft.request.headers.empty());
        }
    }
}

TEST(AddDeviceHeader, AFailedDraftStaysAsItIs) {
    RequestDraft failed;
    failed.error = make_error("earlier failure");
    RequestDraft after = add_device_header(failed, "fine");
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->message, "earlier failure");
    EXPECT_TRUE(after.request.headers.empty());
}

TEST(BearerAuthorization, AnUnsendableTokenNeverReachesTheErrorText) {
    RequestDraft good = add_bearer_authorization(RequestDraft{}, "abc.def");
    ASSERT_FALSE(good.error);
    ASSERT_EQ(good.request.headers.size(), 1u);
    EXPECT_EQ(good.request.headers[0].name, "Authorization");
    EXPECT_EQ(good.request.headers[0].value, "Bearer abc.def");

    RequestDraft bad = add_bearer_authorization(RequestDraft{}, "secret\r\nX-Injected: 1");
    ASSERT_TRUE(bad.error);
    EXPECT_TRUE(bad.request.headers.empty());
    EXPECT_EQ(bad.error->message.find("secret"), std::string::npos);
    EXPECT_EQ(bad.error->message.find("Injected"), std::string::npos);
}

} // namespace
} // namespace tovra::push::test
