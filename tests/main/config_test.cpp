/*
 * Checks how a capability text and a site address resolve into grants, which commands those grants
 * then let through, and how version strings and the app configuration parse. The capability tests
 * take the embedded titlebar text, pass it to resolve_capability, and either inspect the resulting
 * grants or put them to platform::command_allowed. The parsers return a result that holds a value
 * or an error, so tests assert ok() before they read the value. No state passes from one test to
 * another.
 */
#include "main/config.h"
#include "main/embedded.h"
#include "platform/capability.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

const char* TITLEBAR = "plugin:window|set_background_color";

// Searches the embedded list by name and returns an empty string when no entry is called titlebar.
std::string titlebar_capability() {
    for (const auto& [name, text] : embedded::capabilities()) {
        if (name == "titlebar")
            return text;
    }
    return {};
}

TEST(Capability, ResolvesIntoFiveGrantsInOrder) {
    auto resolved = resolve_capability(titlebar_capability(), "https://tovra.app");
    ASSERT_TRUE(resolved.ok()) << resolved.error().message;
    ASSERT_EQ(resolved->allowed_commands.size(), 1u);
    const auto& grants = resolved->allowed_commands.at(TITLEBAR);
    // Must stop the test on a mismatch, because the lines below index grants 0 to 4.
    ASSERT_EQ(grants.size(), 5u);
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[1].remote_pattern, "https://tovra.app/*");
    EXPECT_EQ(grants[2].remote_pattern, "https://*.tovra.app/*");
    EXPECT_EQ(grants[3].remote_pattern, "http://localhost:*/*");
    EXPECT_EQ(grants[4].remote_pattern, "http://127.0.0.1:*/*");
    for (const auto& grant : grants) {
        EXPECT_EQ(grant.windows, std::vector<std::string>{"main"});
        EXPECT_TRUE(grant.webviews.empty());
    }
    EXPECT_TRUE(resolved->denied_commands.empty());
}

TEST(Capability, AllowsTheTitleBarColourOnlyWhereGranted) {
    auto resolved = resolve_capability(titlebar_capability(), "https://tovra.app");
    ASSERT_TRUE(resolved.ok());
    struct Case {
        const char* command;
        const char* window;
        const char* page;
        bool local;
        bool allowed;
    };
    const Case cases[] = {
        {TITLEBAR, "main", "https://tovra.app/home", false, true},
        {"plugin:window|close", "main", "https://tovra.app/home", false, false},
        {"plugin:dialog|message", "main", "https://tovra.app/home", false, false},
        {TITLEBAR, "main", "https://app.tovra.app/x", false, true},
        {TITLEBAR, "main", "http://tovra.app/home", false, false},
        {TITLEBAR, "main", "http://localhost:3000/a/b", false, true},
        {TITLEBAR, "main", "http://127.0.0.1:9/", false, true},
        {TITLEBAR, "main", "https://localhost:3000/", false, false},
        {TITLEBAR, "main", "https://evil.example/", false, false},
        {TITLEBAR, "popup-0", "https://tovra.app/home", false, false},
        {TITLEBAR, "main", "tovra-app://localhost/index.html", true, true},
        {TITLEBAR, "popup-0", "tovra-app://localhost/index.html", true, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::command_allowed(*resolved, c.command, {c.window, c.page, c.local}),
                  c.allowed)
            << c.command << " " << c.window << " " << c.page;
    }
}

TEST(Capability, BadInputStopsWithAnError) {
    EXPECT_FALSE(resolve_capability("not json", "https://tovra.app").ok());
    EXPECT_FALSE(resolve_capability(R"({"windows":["main"],"permissions":["window:allow-close"]})",
                                    "https://tovra.app")
                     .ok());
    // This capability text resolves in the tests above, so the refusal here comes from the site
    // argument.
    EXPECT_FALSE(resolve_capability(titlebar_capability(), "no site").ok());
}

TEST(PackageInfo, IsTheConfiguredVersion) {
    auto info = make_package_info("Tovra", "0.6.0");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->version, "0.6.0");
    EXPECT_EQ(info->major, 0u);
    EXPECT_EQ(info->minor, 6u);
    EXPECT_EQ(info->patch, 0u);
    EXPECT_EQ(info->name, "Tovra");
    EXPECT_EQ(info->package_name, "tovra-desktop");
    // Covers too few and too many parts, a letter, a leading zero and a minus sign.
    for (const char* bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "-1.2.3"})
        EXPECT_FALSE(make_package_info("Tovra", bad).ok()) << bad;
}

TEST(AppConfig, TheCompiledInConfigurationReads) {
    auto config = parse_app_config(embedded::CONFIG_JSON);
    ASSERT_TRUE(config.ok()) << config.error().message;
    EXPECT_EQ(config->product_name, "Tovra");
    EXPECT_EQ(config->version, "0.6.0");
    EXPECT_EQ(config->front_end_folder, "../ui");
    EXPECT_EQ(config->capabilities, std::vector<std::string>{"titlebar"});
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(
        config->bundle_icons,
        (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                  "icons/icon.icns", "icons/icon.ico", "icons/Icon.icon"}));
    ASSERT_EQ(config->updater.endpoints.size(), 1u);
    EXPECT_EQ(config->updater.endpoints[0].rfind("https://", 0), 0u);
    EXPECT_EQ(config->updater.windows_install_mode, "passive");
    // Well-formed JSON without any settings is refused, as is text that is cut short.
    EXPECT_FALSE(parse_app_config("{}").ok());
    EXPECT_FALSE(parse_app_config("[").ok());
}

} // namespace
} // namespace tovra
