/*
 * Checks the steps that prepare the main window, from the start address through the snippet and
 * init script to setup_app itself. The text helpers are tested on plain strings, while setup runs
 * on a headless backend whose recorded window settings are read back. Failures are armed on the
 * backend after the application is built and before setup_app is called.
 */
#include "common/string_literal.h"
#include "main/app.h"
#include "main/setup.h"
#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

namespace tovra {
namespace {

TEST(StartUrl, IsTheSiteRootWithOneSlash) {
    struct Case {
        const char* site;
        const char* start;
    };
    // Path, query, fragment and the scheme's default port are dropped and the host is lower-cased,
    // while a port such as 47801 is kept.
    for (auto c : {Case{"https://tovra.app", "https://tovra.app/"},
                   Case{"https://TOVRA.app:443", "https://tovra.app/"},
                   Case{"http://127.0.0.1:47801", "http://127.0.0.1:47801/"},
                   Case{"https://tovra.app/some/path?q#f", "https://tovra.app/"}}) {
        auto url = make_start_url(c.site);
        ASSERT_TRUE(url.ok()) << c.site;
        EXPECT_EQ(url->href(), c.start);
    }
    EXPECT_FALSE(make_start_url("not an address").ok());
}

TEST(StartSnippet, IsFourLinesWithTheValuesQuoted) {
    // The start address is set in any top-level page, but the version and system names appear just
    // where the page's origin equals that of the start address. Sub-frames get none of them.
    EXPECT_EQ(make_start_snippet("https://tovra.app/", "0.6.0", "macos"),
              "if (window.top === window) {\n"
              "  window.__TOVRA_START__ = \"https://tovra.app/\";\n"
              "  if (location.origin === new URL(window.__TOVRA_START__).origin) { "
              "window.__TOVRA_DESKTOP__ = \"0.6.0\"; window.__TOVRA_DESKTOP_OS__ = \"macos\"; }\n"
              "}");
    // A value holding "{}" must not be taken for the next placeholder.
    auto odd = make_start_snippet("{}", "{}", "{}");
    EXPECT_NE(odd.find("window.__TOVRA_DESKTOP_OS__ = \"{}\""), std::string::npos);
}

TEST(StringLiteral, EscapesWhatAScriptCannotHoldAsIs) {
    struct Case {
        // A std::string and not a char pointer, so that an input can contain a zero byte; that
        // case passes its length of 3 because the literal would otherwise end after "a".
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain 'single' quotes", "\"plain 'single' quotes\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\t\r\n", "\"\\t\\r\\n\""},
        {std::string("a\0b", 3), "\"a\\0b\""},
        {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},           // é stays as it is
        {"e\xcc\x81", "\"e\\u{301}\""},               // a combining acute accent
        {"\xe2\x80\xa8", "\"\\u{2028}\""},            // the line separator
        {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""}, // an emoji stays
        {"\xff", "\"\xef\xbf\xbd\""},                 // invalid UTF-8
    };
    for (const auto& c : cases)
        EXPECT_EQ(string_literal(c.in), c.out);
}

TEST(InitScript, BeginsWithTheSnippetAndJoinsWithSemicolonLineFeed) {
    std::string snippet = make_start_snippet("https://tovra.app/", "0.6.0", "macos");
    std::string script = make_init_script(snippet);
    ASSERT_EQ(script.substr(0, snippet.size()), snippet);
    // The separator is needed just when more script follows; a script made of the snippet alone is
    // accepted too.
    if (script.size() > snippet.size()) {
        EXPECT_EQ(script.substr(snippet.size(), 2), ";\n");
    }
}

TEST(Setup, BuildsMainWithItsSettingsAndToolbar) {
    platform::headless::HeadlessBackend backend;
    auto app = backend.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    ASSERT_TRUE(setup_app(*app).ok());

    auto main = backend.state().window("main");
    const auto& s = main.settings;
    EXPECT_EQ(s.label, "main");
    EXPECT_EQ(s.url_kind, platform::WindowUrlKind::App);
    EXPECT_EQ(s.url, "index.html");
    EXPECT_EQ(main.url, "tovra-app://localhost/index.html");
    EXPECT_EQ(s.title, "Tovra");
    // Guards the dereferences below, as both sizes are optional.
    ASSERT_TRUE(s.inner_size && s.min_inner_size);
    EXPECT_EQ(s.inner_size->width, 1280);
    EXPECT_EQ(s.inner_size->height, 820);
    EXPECT_EQ(s.min_inner_size->width, 800);
    EXPECT_EQ(s.min_inner_size->height, 560);
    EXPECT_TRUE(s.center);
    EXPECT_EQ(s.background, (platform::Rgba{252, 252, 250, 255}));
    EXPECT_EQ(s.webview_background, (platform::Rgba{252, 252, 250, 255}));
    EXPECT_FALSE(s.drag_drop_handler);
    EXPECT_TRUE(s.zoom_hotkeys);
    EXPECT_TRUE(s.on_navigation && s.on_new_window && s.on_download);
    // With a start position of 0, rfind can match at the very beginning and nowhere else, which
    // makes this a prefix test.
    EXPECT_EQ(s.initialization_script.rfind("if (window.top === window) {\n", 0), 0u);
    EXPECT_TRUE(main.toolbar);
    EXPECT_EQ(main.toolbar_style, platform::ToolbarStyle::UnifiedCompact);
    ASSERT_TRUE(application().has_value());
}

TEST(Setup, FailsWhenMainCannotBeBuiltAndSkipsTheToolbarQuietly) {
    platform::headless::HeadlessBackend failing;
    auto app = failing.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(app.ok());
    failing.state().fail_window_builds("no display");
    auto result = setup_app(*app);
    ASSERT_FALSE(result.ok());
    // The backend's message must come through setup_app unchanged.
    EXPECT_EQ(result.error().message, "no display");

    platform::headless::HeadlessBackend no_native;
    auto other = no_native.build(make_builder(), platform::AppContext{});
    ASSERT_TRUE(other.ok());
    // Without a native window there is nothing to attach a toolbar to. Setup must still succeed
    // and leave the main window without one, unlike the failed build above, which ends it with an
    // error.
    no_native.state().fail_operation("main", "native_window", "gone");
    ASSERT_TRUE(setup_app(*other).ok());
    EXPECT_FALSE(no_native.state().window("main").toolbar);
}

} // namespace
} // namespace tovra
