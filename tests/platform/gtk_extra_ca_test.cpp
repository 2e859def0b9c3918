// A build with an extra CA whose site is served over https under that CA, in
// the real web view: the start page's check of the site, the hand-over and
// the site's own requests get through, while a server under another CA stays
// refused.

#include "main/setup.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"
#include "standin.h"

#include "gtk_app_fixture.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using tovra::test::run_in;
using tovra::test::StandIn;
using tovra::test::StandInOptions;
using tovra::test::wait_for_page;
namespace platform = tovra::platform;
namespace gtk_testing = tovra::platform::gtk::testing;

constexpr const char* kStandInTitle = "Tovra (local stand-in)";

// A folder of the test's own holds each test CA.
using CaFolder = tovra::test::ScratchFolder;

// The stand-in over https on `host`, under the CA in `ca` (made there on the
// first start).
std::optional<StandIn> start_https(const CaFolder& ca, const std::string& host,
                                   std::vector<std::string> extra_args = {}, int site_port = 0) {
    StandInOptions options;
    options.host = host;
    options.site_port = site_port;
    options.tls_dir = ca.path().string();
    options.extra_args = std::move(extra_args);
    auto started = StandIn::start(options);
    EXPECT_TRUE(started.ok()) << started.error().message;
    if (!started.ok())
        return std::nullopt;
    return std::move(started.value());
}

// The window `main` on the start page, with the snippet that names the site
// as the app's setup makes it.
platform::Window open_start_page(const platform::Application& app, const std::string& start) {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url_kind = platform::WindowUrlKind::App;
    settings.url = tovra::START_PAGE_APP_URL;
    settings.title = "Tovra";
    settings.inner_size = platform::Size{640, 480};
    settings.initialization_script = tovra::make_start_snippet(start, "0.6.0", "macos");
    auto window = app.build_window(std::move(settings));
    EXPECT_TRUE(window.ok()) << window.error().message;
    return *window;
}

size_t requests_for(const StandIn& standin, const std::string& path,
                    const std::string& role = "site") {
    auto seen = standin.requests(path, role);
    EXPECT_TRUE(seen.ok()) << seen.error().message;
    return seen.ok() ? seen->size() : 0;
}

size_t all_requests(const StandIn& standin) {
    return requests_for(standin, "");
}

// How each request settled: its status, or "failed" when it never got an
// answer.
const char* kFetches = R"JS(
const settle = p => p.then(r => r.type === "opaque" ? "opaque" : r.status, () => "failed");
return {
  site: await settle(fetch("/__status/202")),
  api: await settle(fetch(API + "/api/user/v1/merge-profile",
                          { method: "PUT", headers: { "Content-Type": "application/json" },
                            body: "{}" })),
  other: await settle(fetch(OTHER + "/", { mode: "no-cors" })),
};
)JS";

TEST(GtkExtraCa, TheStartPageHandsOverToTheSiteWhoseRequestsGetThrough) {
    CaFolder trusted_ca;
    CaFolder other_ca;
    // The app's check of the site is its first connection there, and slow:
    // a page that loaded without waiting for it would meet the site
    // unchecked.
    auto trusted = start_https(trusted_ca, "127.0.0.1",
                               {"--api-port", "0", "--first-handshake-delay-ms", "1500"});
    ASSERT_TRUE(trusted);
    auto other = start_https(other_ca, "127.0.0.2");
    ASSERT_TRUE(other);
    std::string site = trusted->site_url();
    std::string api = trusted->url("api");

    platform::gtk::BackendOptions options;
    options.ca_file = trusted->ca_file();
    // The other server is one of the app's origins too: checked, and refused.
    options.origins = {site, api, other->site_url()};

    tovra::test::with_gtk_app(
        "extraca",
        [&](const platform::Application& app) {
            auto window = open_start_page(app, site + "/");
            ASSERT_TRUE(wait_for_page(window, site + "/"));
            EXPECT_EQ(run_in(window, "return document.querySelector('h1').textContent;"),
                      kStandInTitle);
            // The start page's check, then the navigation.
            EXPECT_EQ(requests_for(*trusted, "/"), 2u);

            std::string script = "const API = " + nlohmann::json(api).dump() +
                                 ", OTHER = " + nlohmann::json(other->site_url()).dump() + ";\n" +
                                 kFetches;
            EXPECT_EQ(run_in(window, script),
                      (nlohmann::json{{"site", 202}, {"api", 200}, {"other", "failed"}}));
            EXPECT_EQ(requests_for(*trusted, "/api/user/v1/merge-profile", "api"), 2u)
                << "the preflight and the request";

            // Nor do the other server's pages load in the window: it shows
            // WebKit's error page instead.
            ASSERT_TRUE(window.navigate(other->site_url() + "/").ok());
            const std::string left =
                "return location.href !== " + nlohmann::json(site + "/").dump() +
                " && document.readyState === 'complete';";
            ASSERT_TRUE(tovra::test::script_becomes_true(window, left));
            std::string where = "return [location.href.startsWith(OTHER),"
                                " !!document.querySelector('h1')];";
            EXPECT_EQ(run_in(window, "const OTHER = " + nlohmann::json(other->site_url()).dump() +
                                         ";\n" + where),
                      (nlohmann::json::array({false, false})));
            EXPECT_EQ(all_requests(*other), 0u);
        },
        {}, std::move(options));
}

// Clicks Retry on the start page when it offers it.
const char* kTakeRetry = R"JS(
const retry = document.getElementById("retry");
if (retry && !retry.hidden) retry.click();
return true;
)JS";

// The site was down when the app started: its first check could not reach
// it. Once it is up, Retry on the start page gets through.
TEST(GtkExtraCa, RetryGetsThroughOnceTheSiteIsUp) {
    CaFolder ca;
    std::string site;
    {
        // A first run makes the CA and finds a port for the site, and ends.
        auto first = start_https(ca, "127.0.0.1");
        ASSERT_TRUE(first);
        site = first->site_url();
    }
    int port = std::stoi(site.substr(site.rfind(':') + 1));

    platform::gtk::BackendOptions options;
    options.ca_file = (ca.path() / "ca.pem").string();
    options.origins = {site};

    tovra::test::with_gtk_app(
        "extraca",
        [&](const platform::Application& app) {
            auto window = open_start_page(app, site + "/");
            const std::string shows_error = "return !document.getElementById('retry').hidden;";
            ASSERT_TRUE(tovra::test::script_becomes_true(window, shows_error));

            auto up = start_https(ca, "127.0.0.1", {}, port);
            ASSERT_TRUE(up);
            // Each Retry the page offers is taken, until it hands over.
            const std::string on_site =
                "return location.href === " + nlohmann::json(site + "/").dump() + ";";
            EXPECT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto there = gtk_testing::run_script(window, on_site, 1s);
                    if (there && *there == "true")
                        return true;
                    (void)gtk_testing::run_script(window, kTakeRetry, 1s);
                    return false;
                },
                30s));
            ASSERT_TRUE(wait_for_page(window, site + "/"));
            EXPECT_EQ(run_in(window, "return document.querySelector('h1').textContent;"),
                      kStandInTitle);
        },
        {}, std::move(options));
}

} // namespace
