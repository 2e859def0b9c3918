// The GTK backend's web-authentication session against the stand-in API's
// sign-in pages: a sign-in window over `main` with a web view of its own,
// which ends at the callback URL (redirected to, or reached by a link) or
// when the user closes it, keeps its cookies apart from `main`, and neither
// downloads nor opens windows.

#include "common/http.h"
#include "main/app.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"
#include "standin.h"

#include "gtk_app_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovra::test::StandIn;
using tovra::test::StandInOptions;
namespace platform = tovra::platform;
namespace gtk_testing = tovra::platform::gtk::testing;

constexpr const char* kDefaultCallback =
    "tovra://auth/callback?accessToken=standin-access&refreshToken=standin-refresh&isNewUser=false";
constexpr const char* kGooglePath = "/api/auth/user/v1/app/google";
// Leaves a mark on `window` that a later probe can read: "ran" in `main`, and nothing in a sign-in
// view if the two share no page scripts.
constexpr const char* kMainInit = "window.__mainInit = 'ran';";

void with_app(const std::function<void(const platform::Application&)>& body) {
    tovra::test::with_gtk_app("webauth", body);
}

// Port 0 lets the system pick a free port, so tests that run side by side do not collide. The
// address is therefore known only after the start, and the tests always ask for it with
// url("api").
tovra::Result<StandIn> start_standin() {
    StandInOptions options;
    options.extra_args = {"--api-port", "0"};
    return StandIn::start(options);
}

// With no extra characters allowed, everything but letters, digits and "-._~" is percent-encoded,
// the percent sign included. A planned `a%22b` goes out as `a%2522b`, so one decoding on the
// server gives back `a%22b` and not `a"b`. Without this, the `&` in a callback would also end the
// query parameter early.
std::string query_escape(const std::string& text) {
    g_autofree gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    return escaped;
}

// Chooses where the stand-in's sign-in page ends; `stay` keeps the page
// where it is, with its link to the callback.
void plan_sign_in(const StandIn& standin, const std::string& callback, bool stay = false) {
    // A plan stands until the next one: the link test plans once and runs three sessions on it. A
    // failed ASSERT here leaves only this helper, so the calling test carries on with the failure
    // recorded.
    auto reply = standin.request("POST",
                                 "/__control/api/sign-in?callback=" + query_escape(callback) +
                                     (stay ? "&stay=1" : ""),
                                 "", "api");
    ASSERT_TRUE(reply.ok()) << reply.error().message;
    ASSERT_EQ(reply->status, 200) << reply->body;
}

// The label is the same on each call, so a test that needs a second window closes the first before
// it opens another.
platform::Window open_main(const platform::Application& app, const std::string& url,
                           platform::DownloadHook on_download = {}) {
    platform::WindowSettings settings;
    settings.label = "main";
    settings.url_kind = platform::WindowUrlKind::External;
    settings.url = url;
    settings.title = "Tovra";
    settings.inner_size = platform::Size{800, 600};
    settings.initialization_script = kMainInit;
    settings.on_download = std::move(on_download);
    auto window = app.build_window(std::move(settings));
    EXPECT_TRUE(window.ok()) << window.error().message;
    return *window;
}

// The pointer is borrowed from the window's object. Keep the Window handle in scope for as long as
// a session may present over it.
platform::NativeWindow* native_of(const platform::Window& window) {
    auto native = window.native_window();
    EXPECT_TRUE(native.ok()) << native.error().message;
    return native.ok() ? *native : nullptr;
}

class FixedAnchor final : public platform::PresentationContextProvider {
  public:
    // The anchor is not owned and may be null, which is how the case of a provider without a
    // window is made.
    explicit FixedAnchor(platform::NativeWindow* anchor) : m_anchor(anchor) {}
    platform::NativeWindow* presentation_anchor() override { return m_anchor; }

  private:
    platform::NativeWindow* m_anchor;
};

// A native window of no backend at all.
class ForeignWindow final : public platform::NativeWindow {
  public:
    // Both setters do nothing and report success. The tests need only an object of another
    // NativeWindow type, to see that start() answers false for it.
    tovra::Result<void> set_toolbar() override { return {}; }
    tovra::Result<void> set_toolbar_style(platform::ToolbarStyle) override { return {}; }
};

// The two arguments of a completion, kept as they came. A callback fills `url` and a cancellation
// fills `error`; a default one with neither stands for "nothing completed" in sign_in_once.
struct Outcome {
    std::optional<std::string> url;
    std::optional<platform::WebAuthError> error;
};

// Every completion of one session, in order, and the thread it ran on.
struct Completions {
    // A list rather than a single slot, so that a second completion shows as a size of 2 instead
    // of overwriting the first.
    std::vector<Outcome> outcomes;
    bool off_main_thread = false;
};

// Builds a session that is ready to start, with the anchor and cookie mode set before the caller
// can call start(). The completion handler shares ownership of `completions`, so it can still
// write there after the caller has dropped the session or left its scope.
std::shared_ptr<platform::WebAuthSession>
make_session(const platform::Application& app, const std::string& url,
             const std::shared_ptr<Completions>& completions, bool ephemeral,
             platform::NativeWindow* anchor, const std::string& scheme = "tovra") {
    auto session = app.web_auth().create(
        url, scheme,
        [app, completions](std::optional<std::string> callback_url,
                           std::optional<platform::WebAuthError> error) {
            // The flag sticks: one completion off the main thread leaves it true even if a later
            // one runs on the main thread.
            completions->off_main_thread = completions->off_main_thread || !app.on_main_thread();
            completions->outcomes.push_back(Outcome{std::move(callback_url), std::move(error)});
        });
    session->set_presentation_context_provider(std::make_shared<FixedAnchor>(anchor));
    session->set_prefers_ephemeral_web_browser_session(ephemeral);
    return session;
}

// The sign-in windows on screen.
std::vector<GtkWindow*> sign_in_windows() {
    std::vector<GtkWindow*> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item; item = item->next) {
        GtkWidget* widget = GTK_WIDGET(item->data);
        // The widget name tells sign-in windows from `main` and others. The visibility test leaves
        // out a window that is hidden but not yet destroyed.
        if (g_strcmp0(gtk_widget_get_name(widget), "tovra-sign-in") == 0 &&
            gtk_widget_get_visible(widget))
            found.push_back(GTK_WINDOW(widget));
    }
    // Only the list belongs to the caller, not the windows in it. The returned pointers hold no
    // reference, so they are good only until the window is destroyed; take them afresh after
    // running the loop to a session's end.
    g_list_free(toplevels);
    return found;
}

// Unlike sign_in_windows, this counts hidden windows and windows of every name, so a popup of any
// kind shifts the number.
size_t toplevel_count() {
    GList* toplevels = gtk_window_list_toplevels();
    size_t count = g_list_length(toplevels);
    g_list_free(toplevels);
    return count;
}

// Relies on the web view being the window's direct child. If the window ever gains a box or header
// around the view, this must look deeper.
WebKitWebView* view_of(GtkWindow* window) {
    return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
}

// Runs `body` as an async function in the sign-in view's main frame; null
// when it fails or does not finish.
nlohmann::json run_in_view(WebKitWebView* view, const std::string& body,
                           std::chrono::milliseconds deadline = 10s) {
    // The answer is JSON text. Parsing runs with exceptions off, so malformed text gives a
    // discarded value rather than ending the test with a throw.
    auto answer = gtk_testing::run_script_in_view(view, body, deadline);
    if (!answer)
        return nullptr;
    return nlohmann::json::parse(*answer, nullptr, false);
}

// Waits for the one sign-in window and its page at `path`, fully loaded.
GtkWindow* wait_for_sign_in_page(const std::string& path) {
    // Stays null unless the page is seen in time. The timeout is recorded as a failure here, but
    // callers must still check for null before they use the window.
    GtkWindow* window = nullptr;
    gtk_testing::pump_until(
        [&] {
            auto windows = sign_in_windows();
            // None means the window is not up yet, and with more than one it would be unclear
            // which to ask, so both count as "not yet".
            if (windows.size() != 1)
                return false;
            // Dumping the path as JSON gives a quoted and escaped script string, so it can be
            // pasted into the source. The deadline of one second keeps a view that is between
            // pages from using up the ten seconds of the whole wait.
            auto shown = run_in_view(view_of(windows.front()),
                                     "return location.pathname === " + nlohmann::json(path).dump() +
                                         " && document.readyState === 'complete';",
                                     1s);
            if (shown != true)
                return false;
            window = windows.front();
            return true;
        },
        10s);
    EXPECT_NE(window, nullptr) << "no sign-in window showed " << path;
    return window;
}

// Returns at the first completion. That says nothing about a second one, so callers check the size
// of `outcomes` themselves.
bool wait_for_completion(const std::shared_ptr<Completions>& completions) {
    return gtk_testing::pump_until([&] { return !completions->outcomes.empty(); }, 15s);
}

// Waited for separately from the completion, so the tests do not depend on which of the two comes
// first.
bool wait_until_no_sign_in_window() {
    return gtk_testing::pump_until([] { return sign_in_windows().empty(); }, 5s);
}

// Header names are compared without regard to case. A missing header gives an empty string, which
// suits callers that search the value for a cookie name: it is not found either way.
std::string header(const nlohmann::json& record, const std::string& name) {
    for (const auto& [key, value] : record["headers"].items())
        if (g_ascii_strcasecmp(key.c_str(), name.c_str()) == 0)
            return value.get<std::string>();
    return "";
}

// The Cookie headers of the sign-in page requests, oldest first.
std::vector<std::string> sign_in_cookie_headers(const StandIn& standin) {
    // A request without cookies still adds an empty string, so entry 3 belongs to the fourth
    // sign-in whether or not the earlier ones sent any.
    auto records = standin.requests(kGooglePath, "api");
    EXPECT_TRUE(records.ok());
    std::vector<std::string> cookies;
    if (records.ok())
        for (const auto& record : *records)
            cookies.push_back(header(record, "Cookie"));
    return cookies;
}

// Reads a window's cookies from another thread, as Window::cookies wants,
// while the main thread keeps running the loop.
std::vector<platform::Cookie> cookies_of(const platform::Window& window) {
    std::promise<tovra::Result<std::vector<platform::Cookie>>> promise;
    auto future = promise.get_future();
    // The thread borrows `window` and `promise` by reference, which holds because it is joined
    // before this function returns.
    std::thread reader([&] { promise.set_value(window.cookies(5s)); });
    // The wait of ten seconds is longer than the five given to the read, so the read can report
    // its own timeout first. Joining the thread straight away instead would stop the loop from
    // running while the read is under way.
    gtk_testing::pump_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 10s);
    reader.join();
    auto cookies = future.get();
    EXPECT_TRUE(cookies.ok()) << cookies.error().message;
    return cookies.ok() ? *cookies : std::vector<platform::Cookie>{};
}

// Runs one non-interactive sign-in to its end.
Outcome sign_in_once(const platform::Application& app, const std::string& url, bool ephemeral,
                     platform::NativeWindow* anchor) {
    // Waits for the window to go as well as for the completion, so sign-ins can be run one after
    // another with no window left from the last. If nothing completes, the empty Outcome has no
    // URL and fails the caller's comparison.
    auto completions = std::make_shared<Completions>();
    auto session = make_session(app, url, completions, ephemeral, anchor);
    EXPECT_TRUE(session->start());
    EXPECT_TRUE(wait_for_completion(completions));
    EXPECT_TRUE(wait_until_no_sign_in_window());
    return completions->outcomes.empty() ? Outcome{} : completions->outcomes.front();
}

struct RedirectCase {
    const char* name;
    std::string planned;
    // The scheme the caller names.
    std::string scheme;
    std::string expected;
};

// All cases run in one application over the same `main`, each with a new session. That also lets
// the last loop notice a completion that arrives late, during a later case.
TEST(GtkWebAuth, CompletesOnceWithTheCallbackItIsRedirectedTo) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    const RedirectCase cases[] = {
        {"the default callback", kDefaultCallback, "tovra", kDefaultCallback},
        {"tokens holding quotes and script text",
         "tovra://auth/callback?accessToken=a%22b%3Cscript%3E&refreshToken=r'&isNewUser=true",
         "tovra",
         "tovra://auth/callback?accessToken=a%22b%3Cscript%3E&refreshToken=r'&isNewUser=true"},
        // The scheme is one scheme in any case, on either side.
        {"a callback scheme in capitals", "TOVRA://AUTH/callback?x=1", "tovra",
         "tovra://AUTH/callback?x=1"},
        {"a caller's scheme in capitals", kDefaultCallback, "Tovra", kDefaultCallback},
    };

    with_app([&](const platform::Application& app) {
        auto main = open_main(app, standin->site_url() + "/");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        std::vector<std::shared_ptr<Completions>> all;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            plan_sign_in(*standin, c.planned);
            // Emptied for each case, so the count of "/continue" requests below is this sign-in's
            // alone. Without it the second case would find two.
            ASSERT_TRUE(standin->request("DELETE", "/__control/requests", "", "api").ok());
            auto completions = std::make_shared<Completions>();
            all.push_back(completions);
            auto session = make_session(app, standin->url("api") + kGooglePath, completions, false,
                                        native_of(main), c.scheme);
            // Taken before start(), so the difference of one afterwards is the sign-in window
            // itself and no helper window beside it.
            size_t windows_before = toplevel_count();
            ASSERT_TRUE(session->start());
            // The window shows over `main`, and the caller need not keep the
            // session: it lives while it is presented.
            auto shown = sign_in_windows();
            // No loop turn lies between start() and this look, so the window has to be on screen
            // by the time start() returns.
            ASSERT_EQ(shown.size(), 1u);
            EXPECT_EQ(toplevel_count(), windows_before + 1);
            GtkWindow* parent = gtk_window_get_transient_for(shown.front());
            EXPECT_TRUE(parent && GTK_IS_APPLICATION_WINDOW(parent) &&
                        gtk_widget_get_visible(GTK_WIDGET(parent)));
            // GTK destroys a window with this flag along with its parent, so a sign-in window
            // cannot outlive the window it was opened over.
            EXPECT_TRUE(gtk_window_get_destroy_with_parent(shown.front()));
            // Drops the test's own reference while the page is still loading. From here on
            // something else must keep the session alive, or the completion waited for next would
            // not come.
            session.reset();

            ASSERT_TRUE(wait_for_completion(completions));
            EXPECT_TRUE(wait_until_no_sign_in_window());
            ASSERT_EQ(completions->outcomes.size(), 1u);
            // Compares an optional with a string, so a completion without a URL fails here instead
            // of being read.
            EXPECT_EQ(completions->outcomes[0].url, c.expected);
            EXPECT_FALSE(completions->outcomes[0].error.has_value());
            EXPECT_FALSE(completions->off_main_thread);
            // The page went on to its redirect.
            auto continued = standin->requests(std::string(kGooglePath) + "/continue", "api");
            ASSERT_TRUE(continued.ok());
            EXPECT_EQ(continued->size(), 1u);
        }
        // The later sign-ins ran the loop long after the earlier ones ended:
        // none of those completed a second time.
        for (const auto& completions : all)
            EXPECT_EQ(completions->outcomes.size(), 1u);
    });
}

// `script` is run in the loaded sign-in page and finds the callback in the page's own link.
struct LinkCase {
    const char* name;
    const char* script;
};

// The page is planned to stay put, so only the case's script can lead to the callback. The three
// ways differ in what the view sees: a navigation in place, a link aimed at a new window, and a
// window opened by script.
TEST(GtkWebAuth, ACallbackReachedByALinkCompletesToo) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    const LinkCase cases[] = {
        {"a click on the page's link", "document.getElementById('callback-link').click();"},
        {"a link to a new window",
         "const a = document.createElement('a'); a.href = document.getElementById("
         "'callback-link').href; a.target = '_blank'; document.body.append(a); a.click();"},
        {"window.open", "window.open(document.getElementById('callback-link').href);"},
    };
    const std::string callback = "tovra://auth/callback?accessToken=linked&refreshToken=r";
    plan_sign_in(*standin, callback, true);

    with_app([&](const platform::Application& app) {
        auto main = open_main(app, standin->site_url() + "/");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto completions = std::make_shared<Completions>();
            auto session = make_session(app, standin->url("api") + kGooglePath, completions, true,
                                        native_of(main));
            ASSERT_TRUE(session->start());
            GtkWindow* window = wait_for_sign_in_page(kGooglePath);
            ASSERT_NE(window, nullptr);
            // The result is ignored on purpose: following the callback may take the view away
            // before the script's answer arrives. The completion is what shows that the script
            // worked.
            run_in_view(view_of(window), std::string(c.script) + " return true;");
            ASSERT_TRUE(wait_for_completion(completions));
            EXPECT_TRUE(wait_until_no_sign_in_window());
            ASSERT_EQ(completions->outcomes.size(), 1u);
            EXPECT_EQ(completions->outcomes[0].url, callback);
            EXPECT_FALSE(completions->outcomes[0].error.has_value());
        }
    });
}

// `planned` is given to plan_sign_in. Neither value may end the session by itself, so the close is
// what ends it.
struct CloseCase {
    const char* name;
    std::string planned;
};

TEST(GtkWebAuth, ClosingTheWindowCancels) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    const CloseCase cases[] = {
        // An empty callback: the page never continues.
        {"a page that never ends", ""},
        // A redirect to another scheme is no callback; the window stays.
        {"a redirect to another scheme", "otherapp://auth/callback?accessToken=a&refreshToken=r"},
    };

    with_app([&](const platform::Application& app) {
        auto main = open_main(app, standin->site_url() + "/");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        std::vector<std::shared_ptr<Completions>> all;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            plan_sign_in(*standin, c.planned);
            ASSERT_TRUE(standin->request("DELETE", "/__control/requests", "", "api").ok());
            auto completions = std::make_shared<Completions>();
            all.push_back(completions);
            auto session = make_session(app, standin->url("api") + kGooglePath, completions, false,
                                        native_of(main));
            ASSERT_TRUE(session->start());
            auto shown = sign_in_windows();
            ASSERT_EQ(shown.size(), 1u);
            GtkWindow* window = shown.front();
            WebKitWebView* view = view_of(window);
            // Settled: the page loaded, and went on to its redirect when it
            // has one.
            std::string last_path = c.planned.empty() ? kGooglePath : "/continue";
            // Waiting for the last expected request matters for the redirect case: closing before
            // "/continue" was asked for would pass without the foreign scheme ever being tried.
            EXPECT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto seen = standin->requests({}, "api");
                    // The order of the tests counts, since back() may be called only on a log that
                    // is not empty. The path is matched by its end, so "/continue" fits the full
                    // sign-in path with "/continue" after it.
                    return seen.ok() && !seen->empty() &&
                           seen->back()["path"].get<std::string>().ends_with(last_path) &&
                           !webkit_web_view_is_loading(view);
                },
                10s));
            // The redirect has had its chance by now, so an empty list and one window show that a
            // foreign scheme neither completed nor closed the session.
            EXPECT_TRUE(completions->outcomes.empty());
            EXPECT_EQ(sign_in_windows().size(), 1u);

            // As the window manager's close button does.
            gtk_window_close(window);
            ASSERT_TRUE(wait_for_completion(completions));
            EXPECT_TRUE(wait_until_no_sign_in_window());
            ASSERT_EQ(completions->outcomes.size(), 1u);
            EXPECT_FALSE(completions->outcomes[0].url.has_value());
            ASSERT_TRUE(completions->outcomes[0].error.has_value());
            // The code is compared as well as the absence of a URL, so some other failure cannot
            // pass for the user's cancel.
            EXPECT_EQ(completions->outcomes[0].error->code, platform::WEB_AUTH_CANCELLED);
            EXPECT_FALSE(completions->off_main_thread);
        }
    });
}

TEST(GtkWebAuth, ASessionOverAClosingWindowEndsCancelled) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    plan_sign_in(*standin, "");

    with_app([&](const platform::Application& app) {
        auto main = open_main(app, standin->site_url() + "/");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        auto completions = std::make_shared<Completions>();
        auto session = make_session(app, standin->url("api") + kGooglePath, completions, true,
                                    native_of(main));
        ASSERT_TRUE(session->start());
        // The page is up and idle before `main` is closed. The empty plan gives it no callback to
        // go to, so a completion can come only from the close.
        ASSERT_NE(wait_for_sign_in_page(kGooglePath), nullptr);
        // Closes the window beneath, not the sign-in window. The session has to notice that its
        // parent is gone and still report to its caller.
        ASSERT_TRUE(main.close().ok());
        ASSERT_TRUE(wait_for_completion(completions));
        EXPECT_TRUE(wait_until_no_sign_in_window());
        ASSERT_EQ(completions->outcomes.size(), 1u);
        ASSERT_TRUE(completions->outcomes[0].error.has_value());
        EXPECT_EQ(completions->outcomes[0].error->code, platform::WEB_AUTH_CANCELLED);
    });
}

TEST(GtkWebAuth, StartAnswersFalseWithoutAWindowToPresentOver) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;

    with_app([&](const platform::Application& app) {
        std::string url = standin->url("api") + kGooglePath;
        auto completions = std::make_shared<Completions>();

        // Built by hand because make_session always sets a provider, and this case is the one with
        // none at all.
        auto no_provider =
            app.web_auth().create(url, "tovra", [completions](std::optional<std::string>, auto) {
                // Any call adds an entry, whatever its arguments, so the check for an empty list
                // at the end covers this session too.
                completions->outcomes.push_back({});
            });
        EXPECT_FALSE(no_provider->start());

        // Here a provider exists but answers null, as opposed to the case above.
        EXPECT_FALSE(make_session(app, url, completions, false, nullptr)->start());

        // Has to outlive the session made on the next line, which gets only a bare pointer to it.
        ForeignWindow foreign;
        EXPECT_FALSE(make_session(app, url, completions, false, &foreign)->start());

        // A window that has been closed: its object lives on while a handle
        // holds it, but it has no toplevel any more.
        auto closed = open_main(app, standin->site_url() + "/");
        // Fetched while the window is still open. `closed` stays in scope to the end, which keeps
        // this pointer valid after the close.
        platform::NativeWindow* closed_native = native_of(closed);
        ASSERT_TRUE(closed.close().ok());
        EXPECT_FALSE(make_session(app, url, completions, false, closed_native)->start());

        // Started from another thread.
        auto main = open_main(app, standin->site_url() + "/");
        auto elsewhere = make_session(app, url, completions, false, native_of(main));
        // Starts as true, so the false checked below can only have come from start().
        bool started_elsewhere = true;
        // The main thread is blocked in join() and runs no loop, so start() must refuse at once.
        // If it waited for the main thread instead, the two would hang here.
        std::thread([&] { started_elsewhere = elsewhere->start(); }).join();
        EXPECT_FALSE(started_elsewhere);

        // Runs whatever is already queued without blocking for more. A refused start that had
        // still posted a completion or a window would show it before the checks that follow.
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        EXPECT_TRUE(completions->outcomes.empty());
        EXPECT_TRUE(sign_in_windows().empty());
        auto requested = standin->requests(kGooglePath, "api");
        ASSERT_TRUE(requested.ok());
        EXPECT_TRUE(requested->empty());
    });
}

TEST(GtkWebAuth, OnlyANonEphemeralSessionKeepsItsCookiesAndNeverInMain) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;

    with_app([&](const platform::Application& app) {
        // `main` on the API's own origin, where the sign-in cookie is set.
        auto main = open_main(app, standin->url("api") + "/api/push/v1/devices");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        std::string url = standin->url("api") + kGooglePath;

        // Two ephemeral sign-ins: each starts without cookies.
        EXPECT_EQ(sign_in_once(app, url, true, native_of(main)).url, kDefaultCallback);
        EXPECT_EQ(sign_in_once(app, url, true, native_of(main)).url, kDefaultCallback);
        // Two kept ones: the second sends what the first was given.
        EXPECT_EQ(sign_in_once(app, url, false, native_of(main)).url, kDefaultCallback);
        EXPECT_EQ(sign_in_once(app, url, false, native_of(main)).url, kDefaultCallback);
        // An ephemeral one after them shares none of it.
        EXPECT_EQ(sign_in_once(app, url, true, native_of(main)).url, kDefaultCallback);

        auto sent = sign_in_cookie_headers(*standin);
        // One entry per sign-in is what lets the indexes below stand for the runs above: 0 and 1
        // ephemeral, 2 and 3 kept, 4 ephemeral. Only entry 3 follows a kept run, so only it may
        // carry the cookie.
        ASSERT_EQ(sent.size(), 5u);
        EXPECT_EQ(sent[0].find("standin_signin"), std::string::npos) << sent[0];
        EXPECT_EQ(sent[1].find("standin_signin"), std::string::npos) << sent[1];
        EXPECT_EQ(sent[2].find("standin_signin"), std::string::npos) << sent[2];
        EXPECT_NE(sent[3].find("standin_signin=google"), std::string::npos) << sent[3];
        EXPECT_EQ(sent[4].find("standin_signin"), std::string::npos) << sent[4];

        // `main`'s store never holds it, though `main` shows that origin.
        for (const auto& cookie : cookies_of(main))
            EXPECT_NE(cookie.name, "standin_signin") << cookie.domain;
        // The first load came before any sign-in and proves nothing about leaks. Loading the same
        // origin again shows which cookies `main` would send now.
        ASSERT_TRUE(main.navigate(standin->url("api") + "/api/push/v1/devices").ok());
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        auto records = standin->requests("/api/push/v1/devices", "api");
        ASSERT_TRUE(records.ok());
        // Guards the back() below, which needs at least one record.
        ASSERT_FALSE(records->empty());
        EXPECT_EQ(header(records->back(), "Cookie").find("standin_signin"), std::string::npos);

        // The kept store is a folder of its own, owner-only.
        std::string folder = *app.app_data_dir() + "/sign-in";
        struct stat status {};
        // These paths are part of what is tested: a move of the store or a rename of the cookie
        // file fails here. The mask 0777 drops the file type bits from the mode.
        ASSERT_EQ(stat(folder.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0700u);
        ASSERT_EQ(stat((folder + "/cookies.sqlite").c_str(), &status), 0);
        // Under the common umask of 022, a plain create would give 0755 for the folder and 0644
        // for the file, so both modes hold only if they are set on purpose.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    });
}

// Counts the downloads a web context starts and how each ended.
struct DownloadWatch {
    int started = 0;
    int failed = 0;
    // WebKit sends "finished" after "failed" as well, so a cancelled download raises both counts.
    // That makes this the one to wait for: by then the other has been counted.
    int finished = 0;
};

TEST(GtkWebAuth, TheSignInViewStartsNoDownloadsAndOpensNoWindows) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    plan_sign_in(*standin, kDefaultCallback, true);

    with_app([&](const platform::Application& app) {
        int main_downloads = 0;
        // The hook only counts. It stays at zero if the sign-in view's downloads are kept from
        // `main`'s handler.
        auto main = open_main(app, standin->site_url() + "/", [&](platform::DownloadEvent&) {
            ++main_downloads;
            return false;
        });
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        auto completions = std::make_shared<Completions>();
        auto session = make_session(app, standin->url("api") + kGooglePath, completions, false,
                                    native_of(main));
        ASSERT_TRUE(session->start());
        GtkWindow* window = wait_for_sign_in_page(kGooglePath);
        ASSERT_NE(window, nullptr);
        WebKitWebView* view = view_of(window);
        // Taken with the sign-in window already open, so it is the number that must still hold
        // after the popups and the download.
        size_t windows_before = toplevel_count();

        // New windows: none opens, and none loads anything.
        run_in_view(view, R"JS(
            window.open("/api/popup-by-script");
            const a = document.createElement("a");
            a.href = "/api/popup-by-link"; a.target = "_blank";
            document.body.append(a); a.click();
            return true;
        )JS");

        // A download: started by the page, cancelled before it is saved.
        DownloadWatch watch;
        WebKitWebContext* context = webkit_web_view_get_context(view);
        // The signals are watched on the context of the sign-in view itself. The plus sign turns
        // each captureless lambda into a plain function pointer, so the counters have to travel
        // through the `data` argument.
        gulong handler = g_signal_connect(
            context, "download-started",
            G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                auto* w = static_cast<DownloadWatch*>(data);
                ++w->started;
                // Connected from inside "download-started", because that is where the download
                // object is first at hand and nothing about its end has been missed yet.
                g_signal_connect(download, "failed",
                                 G_CALLBACK(+[](WebKitDownload*, GError*, gpointer d) {
                                     ++static_cast<DownloadWatch*>(d)->failed;
                                 }),
                                 data);
                g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer d) {
                                     ++static_cast<DownloadWatch*>(d)->finished;
                                 }),
                                 data);
            }),
            &watch);
        std::string download = standin->site_url() + "/download/report.pdf";
        // The answer is ignored, since the navigation may cut the script off. The signals tell
        // whether it took effect.
        run_in_view(view, "location.href = " + nlohmann::json(download).dump() + "; return true;");
        EXPECT_TRUE(gtk_testing::pump_until([&] { return watch.finished > 0; }, 10s));
        // The handler points at `watch`, a local, while the context may live on past this body.
        g_signal_handler_disconnect(context, handler);
        EXPECT_EQ(watch.started, 1);
        // Started once and failed once means that the download was cancelled after it began. Had
        // the navigation been blocked beforehand, `started` would be zero and the wait above would
        // time out.
        EXPECT_EQ(watch.failed, 1);
        EXPECT_EQ(main_downloads, 0);
        EXPECT_FALSE(std::filesystem::exists(*app.download_dir() + "/report.pdf"));

        // The page, still shown, ends the session as usual.
        EXPECT_EQ(toplevel_count(), windows_before);
        EXPECT_EQ(app.get_window("main").has_value(), true);
        // The window must have survived all of the above for this click to work, so the completion
        // also shows that a cancelled download does not end the session.
        run_in_view(view, "document.getElementById('callback-link').click(); return true;");
        ASSERT_TRUE(wait_for_completion(completions));
        EXPECT_EQ(completions->outcomes[0].url, kDefaultCallback);
        // Looked up last, so the popups had the whole download and sign-in to load. A path that
        // was asked for even once would be in the log.
        for (const char* path : {"/api/popup-by-script", "/api/popup-by-link"}) {
            auto requested = standin->requests(path, "api");
            ASSERT_TRUE(requested.ok());
            EXPECT_TRUE(requested->empty()) << path;
        }
    });
}

TEST(GtkWebAuth, MainsPageScriptsAndBridgeStayOutOfTheSignInView) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;
    plan_sign_in(*standin, kDefaultCallback, true);

    with_app([&](const platform::Application& app) {
        auto main = open_main(app, standin->site_url() + "/");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        const char* probe = R"JS(
            return {
              init: window.__mainInit ?? null,
              bridge: typeof window.__TOVRA_IPC__,
              handler: typeof window.webkit?.messageHandlers?.tovra_ipc,
            };
        )JS";
        // The probe sees main's script where it runs.
        auto in_main = tovra::test::run_in(main, probe);
        // The control for the checks below: it shows that the probe does find the script and the
        // bridge where they exist, so finding nothing in the sign-in view means something.
        EXPECT_EQ(in_main["init"], "ran");
        EXPECT_EQ(in_main["bridge"], "object");

        // Both cookie modes are tried, so that neither kind of view can pick up `main`'s scripts
        // unnoticed.
        for (bool ephemeral : {false, true}) {
            SCOPED_TRACE(ephemeral ? "ephemeral" : "kept");
            auto completions = std::make_shared<Completions>();
            auto session = make_session(app, standin->url("api") + kGooglePath, completions,
                                        ephemeral, native_of(main));
            ASSERT_TRUE(session->start());
            GtkWindow* window = wait_for_sign_in_page(kGooglePath);
            ASSERT_NE(window, nullptr);
            EXPECT_EQ(run_in_view(view_of(window), probe),
                      (nlohmann::json{
                          {"init", nullptr}, {"bridge", "undefined"}, {"handler", "undefined"}}));
            gtk_window_close(window);
            ASSERT_TRUE(wait_for_completion(completions));
        }
    });
}

// The stand-in update feed: an https server whose certificate a test CA
// issued, and which answers a path of the test's choice with a redirect.
class TlsFeed {
  public:
    // Starts the server and waits for its ready line, from which the address and CA path are read.
    // A constructor cannot use ASSERT, so a failure is recorded and `m_url` is left empty if the
    // address was not read; the test has to check url() before going on.
    TlsFeed() {
        // The process id keeps test processes that run at once out of each other's folder.
        m_dir = std::filesystem::temp_directory_path() /
                ("tovra-webauth-tls-" + std::to_string(getpid()));
        std::filesystem::create_directories(m_dir);
        std::string script =
            std::string(TOVRA_SOURCE_DIR) + "/tests/support/standin/feed_server.py";
        std::string dir = m_dir.string();
        // The array borrows the text of `script` and `dir`, so both must live until the spawn
        // below. The "-u" stops Python from buffering its output, so the ready line arrives as
        // soon as it is printed.
        const char* argv[] = {"/usr/bin/python3", "-u",        script.c_str(), "--port", "0",
                              "--tls-dir",        dir.c_str(), nullptr};
        int out = -1;
        g_autoptr(GError) error = nullptr;
        // DO_NOT_REAP_CHILD leaves the child for this class to collect; the destructor's waitpid
        // depends on it.
        if (!g_spawn_async_with_pipes(
                nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                // The feed ends with the test process, even when the test crashes.
                [](gpointer) { prctl(PR_SET_PDEATHSIG, SIGTERM); }, nullptr, &m_pid, nullptr, &out,
                nullptr, &error)) {
            ADD_FAILURE() << "the feed did not start: " << (error ? error->message : "");
            return;
        }
        // One line once it listens; the end of the pipe if it fails.
        FILE* stream = fdopen(out, "r");
        char* line = nullptr;
        size_t size = 0;
        // getline blocks until there is a full line or the server closes its end, so a server that
        // dies at once gives an empty string and no hang. It allocates the buffer itself, and
        // free() takes the null left when the stream could not be opened.
        std::string ready = stream && getline(&line, &size, stream) > 0 ? line : "";
        free(line);
        if (stream)
            fclose(stream);
        // The space before the key keeps it from matching inside another word. In "x feed=U ca=C",
        // " feed=" is found at 1.
        for (const char* key : {"feed=", "ca="}) {
            auto at = ready.find(std::string(" ") + key);
            if (at == std::string::npos) {
                ADD_FAILURE() << "the feed did not say where it listens: " << ready;
                return;
            }
            // Skips the key and the space before it. In that example 1 + 5 + 1 = 7 is where U
            // stands, and the next space at 8 gives a length of 1. If no space or newline follows,
            // substr takes the rest of the line.
            at += std::string(key).size() + 1;
            std::string value = ready.substr(at, ready.find_first_of(" \n", at) - at);
            (std::string(key) == "feed=" ? m_url : m_ca) = value;
        }
    }
    ~TlsFeed() {
        // Zero means that nothing was started, and kill() with 0 would signal the test's whole
        // process group.
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Waits until the server is gone before its folder is removed, and leaves no zombie
            // behind.
            waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        // The form with an error code does not throw, which a destructor must not do.
        std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would kill the same process and delete the same folder a second time.
    TlsFeed(const TlsFeed&) = delete;
    TlsFeed& operator=(const TlsFeed&) = delete;

    const std::string& url() const { return m_url; }
    const std::string& ca_file() const { return m_ca; }

    void redirect(const std::string& path, const std::string& to) const {
        tovra::http::ClientOptions options;
        // The server's certificate comes from the test CA, so this client has to be told to trust
        // it just as the application under test is.
        options.ca_file = m_ca;
        auto client = tovra::http::Client::create(options);
        ASSERT_TRUE(client.ok()) << client.error().message;
        tovra::http::Request request;
        request.method = "POST";
        // Both values are escaped, since `to` is a whole URL whose own `?` and `&` would otherwise
        // split this query.
        request.url = m_url + "/__control/feed/redirect?path=" + query_escape(path) +
                      "&to=" + query_escape(to);
        auto reply = client->send(request);
        ASSERT_TRUE(reply.ok()) << reply.error().message;
        ASSERT_EQ(reply->status, 200) << reply->body;
    }

  private:
    std::filesystem::path m_dir;
    GPid m_pid = 0;
    std::string m_url;
    std::string m_ca;
};

// As with_gtk_app, for an application that trusts the extra CA file.
void with_app_trusting(const std::string& ca_file,
                       const std::function<void(const platform::Application&)>& body) {
    std::string pid = std::to_string(getpid());
    auto home = std::filesystem::temp_directory_path() / ("tovra-webauth-tls-home-" + pid);
    // Clears what an earlier process with the same id may have left, so no kept cookies carry
    // over.
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    // Set before the context is made, so that whatever is taken from HOME there lands in the
    // scratch folder. It stays set for the rest of the process.
    setenv("HOME", home.c_str(), 1);
    auto context = tovra::make_app_context_on_context_thread();
    ASSERT_TRUE(context.ok()) << context.error().message;
    context->config.identifier = "app.tovra.desktop.webauth.tls.p" + pid;
    platform::Builder builder;
    // The body runs to its end inside setup, and exit(0) is called right after it. A failed ASSERT
    // returns only from the body, so the application still exits and the test cannot hang here.
    // Borrowing `body` is fine because the loop ends before this function returns.
    builder.setup([&body](const platform::Application& app) -> tovra::Result<void> {
        body(app);
        app.exit(0);
        return {};
    });
    auto options = tovra::test::gtk_backend_options();
    options.ca_file = ca_file;
    auto app = platform::gtk::make_gtk_backend(options)->build(std::move(builder),
                                                               std::move(context.value()));
    ASSERT_TRUE(app.ok()) << app.error().message;
    EXPECT_EQ(gtk_testing::run_until_exit(
                  *app, [](const platform::Application&, const platform::RunEvent&) {}),
              0);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
}

TEST(GtkWebAuth, SignInPagesOverTlsFromTheExtraCaLoad) {
    TlsFeed feed;
    // Stops here if the constructor failed; otherwise every later step would fail for want of an
    // address.
    ASSERT_FALSE(feed.url().empty());
    const std::string callback = "tovra://auth/callback?accessToken=over-tls&refreshToken=r";
    feed.redirect("/sign-in", callback);

    with_app_trusting(feed.ca_file(), [&](const platform::Application& app) {
        // A blank page keeps `main` out of it: the only https pages loaded are the sign-in ones,
        // so a pass shows that the sign-in views themselves accept the extra CA.
        auto main = open_main(app, "about:blank");
        ASSERT_TRUE(gtk_testing::wait_for_load(main));
        // The two modes are run separately because the CA has to hold for a kept session as well
        // as for an ephemeral one.
        for (bool ephemeral : {false, true}) {
            SCOPED_TRACE(ephemeral ? "ephemeral" : "kept");
            EXPECT_EQ(sign_in_once(app, feed.url() + "/sign-in", ephemeral, native_of(main)).url,
                      callback);
        }
    });
}

// The stand-in site's side of a sign-in, which the end-to-end tests drive:
// its buttons ask for the sign-in windows, and its page takes the tokens the
// app posts to it.
TEST(GtkWebAuthSite, TheButtonsAskForTheSignInAndThePageTakesTheTokens) {
    auto standin = start_standin();
    ASSERT_TRUE(standin.ok()) << standin.error().message;

    with_app([&](const platform::Application& app) {
        std::vector<std::string> asked;
        platform::WindowSettings settings;
        settings.label = "main";
        settings.url_kind = platform::WindowUrlKind::External;
        settings.url = standin->site_url() + "/onboarding/signup";
        settings.title = "Tovra";
        settings.inner_size = platform::Size{800, 600};
        // Only notes the address and refuses, so the buttons are tested by what they ask for and
        // no sign-in starts. `asked` is borrowed and is declared first, so it outlives the
        // settings that hold this hook.
        settings.on_new_window = [&](const platform::NewWindowRequest& request) {
            asked.push_back(request.url);
            return platform::NewWindowDecision::deny();
        };
        auto main = app.build_window(std::move(settings));
        ASSERT_TRUE(main.ok()) << main.error().message;
        ASSERT_TRUE(gtk_testing::wait_for_load(*main));

        auto buttons = tovra::test::run_in(*main, R"JS(
            const boxes = ["google", "apple"].map(id => {
              const b = document.getElementById(id);
              b.click();
              const r = b.getBoundingClientRect();
              return { text: b.textContent, width: r.width, height: r.height, bottom: r.bottom };
            });
            return { boxes, viewport: [innerWidth, innerHeight] };
        )JS");
        // The requests may reach the hook after the script has answered, so the loop is run until
        // both are in. The order checked next is the order of the clicks.
        ASSERT_TRUE(gtk_testing::pump_until([&] { return asked.size() == 2; }, 5s));
        EXPECT_EQ(asked, (std::vector<std::string>{
                             standin->site_url() + "/api/auth/user/v1/google",
                             standin->site_url() + "/api/auth/user/v1/apple",
                         }));
        double width = buttons["viewport"][0].get<double>();
        double height = buttons["viewport"][1].get<double>();
        EXPECT_EQ(buttons["boxes"][0]["text"], "Sign in with Google");
        EXPECT_EQ(buttons["boxes"][1]["text"], "Sign in with Apple");
        for (const auto& box : buttons["boxes"]) {
            // Together these say that the buttons fill the bottom edge, half the width each. With
            // a viewport of 800 by 600, each is 400 wide and reaches from 520 to 600.
            EXPECT_DOUBLE_EQ(box["width"].get<double>(), width / 2);
            EXPECT_DOUBLE_EQ(box["height"].get<double>(), 80);
            EXPECT_DOUBLE_EQ(box["bottom"].get<double>(), height);
        }

        // Only an "updateTokens" message from the page's own origin counts.
        auto shown = tovra::test::run_in(*main, R"JS(
            window.postMessage({ type: "somethingElse" }, location.origin);
            window.postMessage({ type: "updateTokens", accessToken: "a\"b", refreshToken: "r",
                                 isNewUser: false, method: "google" }, location.origin);
            for (let i = 0; i < 200 && !document.getElementById("signed-in").textContent; i++)
              await new Promise(r => setTimeout(r, 25));
            return document.getElementById("signed-in").textContent;
        )JS");
        // The script looks up to 200 times, 25 ms apart, so it gives the page about five seconds
        // and then returns the text as it is, empty if no tokens were taken.
        EXPECT_EQ(shown, "Signed in (stand-in)");
        // Starts as an empty success, so a wait that never gets an answer still leaves something
        // valid to check.
        tovra::Result<nlohmann::json> reports = nlohmann::json::array();
        gtk_testing::pump_until(
            [&] {
                reports = standin->requests("/__signed-in");
                return reports.ok() && !reports->empty();
            },
            5s);
        ASSERT_TRUE(reports.ok());
        // Exactly one report for two posted messages shows that the one of another type was passed
        // over.
        ASSERT_EQ(reports->size(), 1u);
        EXPECT_EQ((*reports)[0]["method"], "POST");
        // The body is JSON text held as a string in the record, so it is parsed again and compared
        // as a value; key order does not matter. The quote inside `a"b` shows that tokens survive
        // the escaping on the way.
        EXPECT_EQ(nlohmann::json::parse((*reports)[0]["body"].get<std::string>()),
                  (nlohmann::json{{"type", "updateTokens"},
                                  {"accessToken", "a\"b"},
                                  {"refreshToken", "r"},
                                  {"isNewUser", false},
                                  {"method", "google"}}));
    });
}

} // namespace
