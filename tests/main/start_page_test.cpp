// The start page (ui/index.html) in a real web view: it checks that the site
// answers, replaces itself with the site, and offers Retry when the site
// cannot be reached.

#include "expect_ok.h"
#include "standin.h"
#include "webview_harness.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::StandIn;
using tovra::test::WebViewHarness;
using tovra::test::WebViewOptions;

const std::string kOpening = "Opening Tovra…";
const std::string kCantReach = "Can't reach Tovra. Check your internet connection.";

std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string ui_path(const std::string& name) {
    return std::string(TOVRA_SOURCE_DIR) + "/ui/" + name;
}

// The start page with its two waits changed, so tests of the time-outs do
// not take the real ten and fifteen seconds.
std::string page_with_waits(int nav_wait_ms, int fetch_timeout_ms) {
    std::string page = read_file(ui_path("index.html"));
    auto replace = [&](const std::string& from, const std::string& to) {
        auto at = page.find(from);
        if (at == std::string::npos) {
            ADD_FAILURE() << "ui/index.html no longer contains the line \"" << from << "\"";
            return;
        }
        page.replace(at, from.size(), to);
    };
    replace("const NAV_WAIT_MS = 10000;",
            "const NAV_WAIT_MS = " + std::to_string(nav_wait_ms) + ";");
    replace("const FETCH_TIMEOUT_MS = 15000;",
            "const FETCH_TIMEOUT_MS = " + std::to_string(fetch_timeout_ms) + ";");
    return page;
}

std::string js_string(const std::string& text) {
    return json(text).dump();
}

// The message and the retry button's hidden flag while the page opens the
// site, as eval() answers them.
json opening_with_retry_hidden() {
    return json::array({kOpening, true});
}

std::string unreachable_url() {
    auto port = tovra::test::closed_port();
    EXPECT_TRUE(port.ok()) << port.error().message;
    return "http://127.0.0.1:" + std::to_string(port.ok() ? *port : 9) + "/";
}

const std::string kShowsError =
    "document.getElementById('msg').textContent === " + js_string(kCantReach) +
    " && !document.getElementById('retry').hidden";

class StartPage : public ::testing::Test {
  protected:
    // Opens the start page, with `page` in place of ui/index.html if given,
    // as the app would with `start` as the site's address.
    void open(const std::string& start, const std::string& page = {}) {
        WebViewOptions options;
        options.user_script = "window.__TOVRA_START__ = " + js_string(start) + ";";
        options.dark = dark;
        auto made = WebViewHarness::create(options);
        ASSERT_TRUE(made.ok()) << made.error().message;
        web = std::move(made.value());
        web->serve_directory(std::string(TOVRA_SOURCE_DIR) + "/ui");
        if (!page.empty()) {
            web->serve("/index.html", page);
        }
        start_page = web->url("/index.html");
        web->load(start_page);
    }

    void start_site(tovra::test::StandInOptions options = {}) {
        auto started = StandIn::start(options);
        ASSERT_TRUE(started.ok()) << started.error().message;
        site.emplace(std::move(started.value()));
    }

    json eval(const std::string& js) { return tovra::test::value_or_failure(web->eval_json(js)); }

    void expect(const std::string& condition, std::chrono::milliseconds deadline = 10s) {
        auto waited = web->wait_for(condition, deadline);
        EXPECT_TRUE(waited.ok()) << waited.error().message;
    }

    void expect_on(const std::string& uri) {
        auto arrived = web->wait_until(
            [&] {
                auto& done = web->finished_loads();
                return !done.empty() && done.back() == uri;
            },
            10s, "a finished load of " + uri);
        ASSERT_TRUE(arrived.ok()) << arrived.error().message;
    }

    // How often the page navigated to `uri`.
    long navigations_to(const std::string& uri) const {
        auto& all = web->navigations();
        return std::count(all.begin(), all.end(), uri);
    }

    size_t requests_for(const std::string& path) {
        auto seen = site->requests(path);
        EXPECT_TRUE(seen.ok()) << seen.error().message;
        return seen.ok() ? seen->size() : 0;
    }

    // Clicks Retry and returns what the page showed right after the click:
    // [status text, whether Retry is hidden].
    json click_retry() {
        return eval("(() => { const r = document.getElementById('retry'); r.click();"
                    " return [document.getElementById('msg').textContent, r.hidden]; })()");
    }

    bool dark = false;
    std::optional<StandIn> site;
    std::unique_ptr<WebViewHarness> web;
    std::string start_page;
};

// Any answer shows that the site is reachable, an error status included; the
// page then replaces itself, so the site is the only history entry.
class ReachableSite : public StartPage, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReachableSite, ReplacesTheStartPage) {
    start_site();
    std::string start = site->site_url() + GetParam();
    open(start);
    expect_on(start);
    EXPECT_EQ(eval("history.length"), 1);
    EXPECT_FALSE(webkit_web_view_can_go_back(web->view()));
    // One check, one navigation.
    EXPECT_EQ(requests_for(GetParam()), 2u);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReachableSite,
                         ::testing::Values("/", "/__status/404", "/__status/503"));

TEST_F(StartPage, HandsOverToTheSiteWhichSeesTheDesktopGlobalsMissing) {
    start_site();
    open(site->site_url() + "/");
    expect_on(site->site_url() + "/");
    EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Tovra (local stand-in)");
    EXPECT_EQ(eval("document.getElementById('desktop').textContent"), "not in the desktop app");
}

TEST_F(StartPage, UnreachableSiteShowsTheErrorWithoutNavigating) {
    open(unreachable_url());
    expect(kShowsError);
    EXPECT_EQ(web->navigations(), std::vector<std::string>{start_page});
    EXPECT_EQ(web->uri(), start_page);
}

TEST_F(StartPage, RetryWhileStillUnreachableShowsTheErrorAgain) {
    open(unreachable_url());
    expect(kShowsError);
    EXPECT_EQ(click_retry(), opening_with_retry_hidden());
    expect(kShowsError);
    EXPECT_EQ(web->navigations(), std::vector<std::string>{start_page});
}

TEST_F(StartPage, RetryOnceTheSiteIsUpNavigates) {
    auto port = tovra::test::closed_port();
    ASSERT_TRUE(port.ok()) << port.error().message;
    std::string start = "http://127.0.0.1:" + std::to_string(*port) + "/";
    open(start);
    expect(kShowsError);

    tovra::test::StandInOptions options;
    options.site_port = *port;
    start_site(options);
    click_retry();
    expect_on(start);
    EXPECT_EQ(eval("history.length"), 1);
}

TEST_F(StartPage, CheckThatTimesOutShowsTheError) {
    start_site();
    open(site->site_url() + "/__hang", page_with_waits(10000, 300));
    expect(kShowsError, 5s);
    EXPECT_EQ(web->navigations(), std::vector<std::string>{start_page});
    EXPECT_EQ(requests_for("/__hang"), 1u);
}

// The check gets through but the navigation after it never finishes: the
// page tries once more, then gives up, and says so while it waits.
TEST_F(StartPage, NavigationThatNeverFinishesIsTriedTwiceThenShowsTheError) {
    start_site();
    ASSERT_TRUE(site->set_gate("nav", "open,hang").ok());
    std::string start = site->site_url() + "/__gate/nav";
    open(start, page_with_waits(500, 10000));

    auto navigating =
        web->wait_until([&] { return navigations_to(start) >= 1; }, 5s, "a navigation");
    ASSERT_TRUE(navigating.ok()) << navigating.error().message;
    EXPECT_EQ(eval("[document.getElementById('msg').textContent,"
                   " document.getElementById('retry').hidden]"),
              opening_with_retry_hidden());

    expect(kShowsError, 5s);
    EXPECT_EQ(navigations_to(start), 2);
    EXPECT_EQ(requests_for("/__gate/nav"), 3u);
}

// Retry during a navigation wait must cancel that wait's timer; otherwise it
// would later navigate again behind the new attempt's back.
TEST_F(StartPage, RetryCancelsThePendingNavigationTimer) {
    constexpr int kNavWait = 1500;
    start_site();
    // The check passes, the navigation hangs, and the check after Retry fails.
    ASSERT_TRUE(site->set_gate("nav", "open,hang,drop").ok());
    std::string start = site->site_url() + "/__gate/nav";
    open(start, page_with_waits(kNavWait, 10000));

    // Retry only once the navigation's request has reached the site, so that
    // the check after it is the one that is dropped.
    auto navigating = web->wait_until([&] { return requests_for("/__gate/nav") >= 2; }, 5s,
                                      "the navigation's request");
    ASSERT_TRUE(navigating.ok()) << navigating.error().message;
    click_retry();
    expect(kShowsError, 5s);

    // Timers fire in the order they are due, so once this one has fired the
    // old navigation timer would have fired too.
    auto waited = web->call_async("await new Promise(r => setTimeout(r, " +
                                      std::to_string(kNavWait + 300) + ")); return true;",
                                  10s);
    ASSERT_TRUE(waited.ok()) << waited.error().message;
    EXPECT_EQ(navigations_to(start), 1);
    EXPECT_EQ(eval("document.getElementById('msg').textContent"), kCantReach);
}

TEST_F(StartPage, LeavesNoGlobalsBehind) {
    start_site();
    // A check that never answers keeps the page where it is.
    open(site->site_url() + "/__hang");
    std::string page = read_file(ui_path("index.html"));
    auto from = page.find("<script>");
    auto to = page.find("</script>");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    web->serve("/bare.html", page.substr(0, from) + page.substr(to + 9));

    const std::string names = "Object.getOwnPropertyNames(window).sort()";
    expect("document.getElementById('msg') && document.readyState === 'complete'");
    json with_script = eval(names);
    json lexical = eval("[typeof NAV_WAIT_MS, typeof FETCH_TIMEOUT_MS, typeof navTimer,"
                        " typeof go, typeof failed,"
                        " String(window.open).includes('[native code]')]");
    web->load(web->url("/bare.html"));
    expect("location.pathname === '/bare.html' && document.readyState === 'complete'");
    EXPECT_EQ(with_script, eval(names));
    EXPECT_EQ(lexical, json::parse(R"(["undefined", "undefined", "undefined", "undefined",)"
                                   R"( "undefined", true])"));
}

struct Appearance {
    bool dark;
    const char* background;
    const char* color;
};

class StartPageLooks : public StartPage, public ::testing::WithParamInterface<Appearance> {};

TEST_P(StartPageLooks, MatchesTheDesign) {
    dark = GetParam().dark;
    start_site();
    open(site->site_url() + "/__hang");
    expect("document.readyState === 'complete' && document.querySelector('.logo').complete");

    EXPECT_EQ(eval("[document.title, document.documentElement.lang, document.characterSet]"),
              json::parse(R"(["Tovra", "en", "UTF-8"])"));
    EXPECT_EQ(eval("Array.from(document.body.children, e => e.tagName)"),
              json::parse(R"(["MAIN", "SCRIPT"])"));
    EXPECT_EQ(eval("Array.from(document.querySelector('main').children, e => e.id || e.className)"),
              json::parse(R"(["logo", "msg", "retry"])"));
    EXPECT_EQ(
        eval("(() => { const m = document.getElementById('msg');"
             " const r = document.getElementById('retry');"
             " return [m.getAttribute('role'), m.textContent, r.textContent, r.hidden]; })()"),
        json::array({"status", kOpening, "Retry", true}));

    EXPECT_EQ(eval("(() => { const s = getComputedStyle(document.body);"
                   " return [s.backgroundColor, s.color]; })()"),
              json::array({GetParam().background, GetParam().color}));
    // The button keeps the brand colours in both appearances.
    EXPECT_EQ(eval("(() => { const r = document.getElementById('retry'); r.hidden = false;"
                   " const s = getComputedStyle(r);"
                   " const v = [s.backgroundColor, s.color, s.borderRadius];"
                   " r.hidden = true; return v; })()"),
              json::parse(R"js(["rgb(196, 218, 98)", "rgb(14, 14, 14)", "8px"])js"));

    EXPECT_EQ(eval("(() => { const l = document.querySelector('.logo');"
                   " const r = l.getBoundingClientRect();"
                   " return [l.naturalWidth, l.naturalHeight, r.width, r.height,"
                   " getComputedStyle(l).borderRadius]; })()"),
              json::parse(R"([144, 144, 72, 72, "16px"])"));
}

INSTANTIATE_TEST_SUITE_P(
    Appearances, StartPageLooks,
    ::testing::Values(Appearance{false, "rgb(252, 252, 250)", "rgb(38, 37, 34)"},
                      Appearance{true, "rgb(27, 27, 26)", "rgb(242, 241, 238)"}),
    [](const auto& p) { return p.param.dark ? "Dark" : "Light"; });

// The bundle reads these images directly, so their headers matter: the page's
// logo has no alpha channel, the window icon must have one.
struct PngHeader {
    const char* path;
    std::uint32_t width;
    std::uint32_t height;
    int colour_type; // 2: RGB, 6: RGBA
};

class ArtworkHeader : public ::testing::TestWithParam<PngHeader> {};

TEST_P(ArtworkHeader, IsEightBitNonInterlaced) {
    std::string data = read_file(std::string(TOVRA_SOURCE_DIR) + "/" + GetParam().path);
    ASSERT_GE(data.size(), 33u) << GetParam().path;
    EXPECT_EQ(data.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(data.substr(12, 4), "IHDR");
    auto byte = [&](size_t at) { return static_cast<std::uint8_t>(data[at]); };
    auto u32 = [&](size_t at) {
        return std::uint32_t{byte(at)} << 24 | std::uint32_t{byte(at + 1)} << 16 |
               std::uint32_t{byte(at + 2)} << 8 | std::uint32_t{byte(at + 3)};
    };
    EXPECT_EQ(u32(16), GetParam().width);
    EXPECT_EQ(u32(20), GetParam().height);
    EXPECT_EQ(byte(24), 8) << "bit depth";
    EXPECT_EQ(byte(25), GetParam().colour_type) << "colour type";
    EXPECT_EQ(byte(28), 0) << "interlace";
}

INSTANTIATE_TEST_SUITE_P(Images, ArtworkHeader,
                         ::testing::Values(PngHeader{"ui/logo.png", 144, 144, 2},
                                           PngHeader{"app/icons/32x32.png", 32, 32, 6},
                                           PngHeader{"app/icons/128x128.png", 128, 128, 6},
                                           PngHeader{"app/icons/128x128@2x.png", 256, 256, 6}));

} // namespace
