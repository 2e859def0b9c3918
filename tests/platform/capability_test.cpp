/*
 * Checks the capability rules from the bottom up: first how a URL pattern matches a page address,
 * then how a label pattern matches a window, then how `command_allowed` combines both with the
 * command's name. The first two tests call the matchers directly with literal strings. The last
 * builds a small `ResolvedCapabilities` by hand and varies one part of the request at a time, so a
 * failure points at the part that was misjudged.
 */
#include "platform/capability.h"

#include <gtest/gtest.h>

namespace tovra::platform {
namespace {

TEST(UrlPattern, MatchesTheConfiguredForms) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    // A pattern without a port accepts only the scheme's default, so 443 passes for https and 8443
    // does not, while `:*` takes a given port or none. `*.` needs at least one label before the
    // dot: `a.b.tovra.app` matches, but neither the bare `tovra.app` nor `eviltovra.app` does.
    const Case cases[] = {
        {"https://tovra.app/*", "https://tovra.app/", true},
        {"https://tovra.app/*", "https://tovra.app/a/b?q=1#f", true},
        {"https://tovra.app/*", "https://tovra.app:443/x", true},
        {"https://tovra.app/*", "https://tovra.app:8443/x", false},
        {"https://tovra.app/*", "http://tovra.app/", false},
        {"https://tovra.app/*", "https://TOVRA.app/", true},
        {"https://tovra.app/*", "https://evil.tovra.app/", false},
        {"https://tovra.app/*", "https://tovra.app.evil.com/", false},
        {"https://*.tovra.app/*", "https://www.tovra.app/", true},
        {"https://*.tovra.app/*", "https://a.b.tovra.app/x", true},
        {"https://*.tovra.app/*", "https://tovra.app/", false},
        {"https://*.tovra.app/*", "https://eviltovra.app/", false},
        {"http://localhost:*/*", "http://localhost:8080/anything", true},
        {"http://localhost:*/*", "http://localhost/", true},
        {"http://localhost:*/*", "https://localhost:8080/", false},
        {"http://127.0.0.1:*/*", "http://127.0.0.1:47801/x", true},
        {"http://127.0.0.1:*/*", "http://127.0.0.2:47801/x", false},
        {"https://tovra.app/*", "not a url", false},
        {"https://tovra.app/*", "data:text/html,hi", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(url_pattern_matches(c.pattern, c.url), c.matches) << c.pattern << " " << c.url;
}

TEST(LabelPattern, IsAGlob) {
    EXPECT_TRUE(label_matches("main", "main"));
    EXPECT_FALSE(label_matches("main", "main2"));
    EXPECT_FALSE(label_matches("main", "Main"));
    EXPECT_FALSE(label_matches("main", "popup-0"));
    EXPECT_TRUE(label_matches("popup-*", "popup-12"));
    // The star may stand for no characters at all, so even an empty label matches.
    EXPECT_TRUE(label_matches("*", ""));
}

TEST(CommandCheck, NeedsACommandGrantWindowAndPage) {
    ResolvedCapabilities capabilities;
    auto& grants = capabilities.allowed_commands["plugin:window|set_background_color"];
    // The local grant carries no URL pattern; the remote one below it needs the page's address to
    // match.
    grants.push_back(Grant{{"main"}, {}, true, {}});
    grants.push_back(Grant{{"main"}, {}, false, "https://tovra.app/*"});

    const char* command = "plugin:window|set_background_color";
    EXPECT_TRUE(command_allowed(capabilities, command, {"main", "https://tovra.app/x", false}));
    EXPECT_TRUE(
        command_allowed(capabilities, command, {"main", "tovra-app://localhost/index.html", true}));
    // The URL fits the remote grant here, so the window label alone decides.
    EXPECT_FALSE(command_allowed(capabilities, command, {"popup-0", "https://tovra.app/", false}));
    EXPECT_FALSE(command_allowed(capabilities, command, {"main", "https://other.app/", false}));
    // Window and page would both pass; this command has no entry in `allowed_commands`.
    EXPECT_FALSE(command_allowed(capabilities, "plugin:window|close",
                                 {"main", "https://tovra.app/", false}));
    // A remote page that claims to be local does not gain the local grant's
    // reach beyond its own URL, and a local page is not matched by URL.
    EXPECT_FALSE(command_allowed(capabilities, command,
                                 {"main", "tovra-app://localhost/index.html", false}));
}

} // namespace
} // namespace tovra::platform
