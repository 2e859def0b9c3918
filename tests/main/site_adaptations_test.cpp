// The site adaptations page script (src/main/scripts/site_adaptations.js) in
// a real web view, behind the same start snippet the app puts before it:
// where it acts, the style and cookies it adds, the download-finished hook,
// the routing away from the landing page and guest mode, and the title-bar
// colour it sends on a Mac.

#include "expect_ok.h"
#include "standin.h"
#include "webview_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::StandIn;
using tovra::test::WebViewHarness;
using tovra::test::WebViewOptions;

// Dumping the text as JSON gives a complete JavaScript string literal, quotes and escapes
// included, so callers join it into a script without quotes of their own. For example, the text
// a"b comes out as "a\"b".
std::string js_string(const std::string& text) {
    return json(text).dump();
}

// Reads the script from the source tree each time it is called, so a change to the script takes
// effect without rebuilding the test. Binary mode keeps the bytes as they are on disk.
std::string script_text() {
    std::ifstream file(TOVRA_SOURCE_DIR "/src/main/scripts/site_adaptations.js", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The script with its landing wait changed, so that tests of the wait do not
// take the real four seconds.
std::string script_with_landing_wait(int wait_ms) {
    // The replacement goes by exact text, so the declaration in the script has to keep this
    // spelling, spaces and semicolon included. With a wait of 1000 the line becomes "const
    // LANDING_WAIT_MS = 1000;" and the rest of the script stays as it was.
    std::string script = script_text();
    const std::string line = "const LANDING_WAIT_MS = 4000;";
    auto at = script.find(line);
    if (at == std::string::npos) {
        // ADD_FAILURE marks the test as failed but lets it go on, which a function that returns a
        // value needs. The script then runs with the wait it came with.
        ADD_FAILURE() << "site_adaptations.js no longer contains the line \"" << line << "\"";
        return script;
    }
    script.replace(at, line.size(), "const LANDING_WAIT_MS = " + std::to_string(wait_ms) + ";");
    return script;
}

// The start snippet as setup writes it for the site at `start`.
std::string start_snippet(const std::string& start) {
    // The start address is set in any top window, but the two desktop globals only on a page of
    // the site's own origin. On another origin the script therefore finds a start address and no
    // desktop values. Frames get none of the three.
    return "if (window.top === window) {\n"
           "  window.__TOVRA_START__ = " +
           js_string(start) +
           ";\n"
           "  if (location.origin === new URL(window.__TOVRA_START__).origin) { "
           "window.__TOVRA_DESKTOP__ = \"0.6.0\"; window.__TOVRA_DESKTOP_OS__ = \"macos\"; }\n"
           "}";
}

// What the download handler runs in the page when a download ends.
std::string download_done_call(const std::string& id) {
    // The hook is called when the page has one. Otherwise the arrow function takes its place and
    // navigates straight to the notify address, so a page the script does not act on still leads
    // to the native notification.
    return "(window.__tovraDownloadDone || ((d) => { location.href = 'tovra-download:notify/' + "
           "d.id }))(" +
           json{{"id", id}, {"name", "report.pdf"}, {"ok", true}}.dump() + ")";
}

// A Mac as the page sees it.
const char* const kMacPlatform =
    "Object.defineProperty(navigator, 'platform', { value: 'MacIntel', configurable: true });\n";

// A bridge that records what it is asked; `__bridgeMode` makes it answer,
// reject or throw. Page errors are noted too.
const char* const kRecorder = R"JS(
window.__calls = [];
window.__bridgeMode = "resolve";
window.__pageErrors = [];
window.addEventListener("error", (e) => window.__pageErrors.push(String(e.message)));
window.addEventListener("unhandledrejection", (e) => window.__pageErrors.push("unhandled: " + e.reason));
window.__makeBridge = () => ({
  invoke(command, args) {
    window.__calls.push({ command, args: JSON.parse(JSON.stringify(args)), at: performance.now() });
    if (window.__bridgeMode === "reject") return Promise.reject(new Error("not allowed"));
    if (window.__bridgeMode === "throw") throw new Error("bridge down");
    return Promise.resolve(null);
  },
});
window.__sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Resolves once no colour has been sent for a while.
window.__settle = async () => {
  let seen;
  do {
    seen = window.__calls.length;
    await window.__sleep(250);
  } while (window.__calls.length !== seen);
};
)JS";

// Kept apart from the recorder so that a test can start without a bridge and install one later. It
// calls `__makeBridge`, so the recorder has to run before it.
const char* const kBridge = "window.__TOVRA_IPC__ = window.__makeBridge();\n";

// Each cookie becomes one statement that runs in the page before the script does, so the script
// already sees the cookies at its first check. The root path makes them visible on every page of
// the host, however deep the page that set them lies.
std::string cookie_prelude(const std::vector<std::string>& cookies) {
    std::string prelude;
    for (const auto& cookie : cookies) {
        prelude += "document.cookie = " + js_string(cookie + "; path=/") + ";\n";
    }
    return prelude;
}

// What makes a user signed in for these tests is a cookie with exactly this name. The near misses
// among the signed-out routes, such as "refreshToken2" or "xrefreshToken", do not count.
const std::vector<std::string> kSignedIn = {"refreshToken=rt-1"};

// Everything the script may leave on a page, in one answer.
const char* const kTraces = R"JS((() => {
  let cookie;
  // A page of an opaque origin has no cookies to read.
  try { cookie = document.cookie; } catch (e) { cookie = ""; }
  return {
    styles: document.querySelectorAll("style").length,
    cookie,
    hook: typeof window.__tovraDownloadDone,
    nativeHistory: [history.pushState, history.replaceState].every((f) => String(f).includes("[native code]")),
    landing: document.documentElement.classList.contains("tovra-landing"),
  };
})())JS";

// Compared as a whole with the answer of `kTraces`, so the keys of both have to match.
// `nativeHistory` is true while both history methods still print as native code, which a wrapper
// written in JavaScript would not.
const json kNoTraces = {{"styles", 0},
                        {"cookie", ""},
                        {"hook", "undefined"},
                        {"nativeHistory", true},
                        {"landing", false}};

std::string page(const std::string& body, const std::string& head = {}) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\">" + head + "</head><body>" + body +
           "</body></html>";
}

// Returning FALSE passes the decision on to other handlers and the default one, while TRUE ends it
// here. An ignored download address still shows up in the harness's list of navigations, and the
// download tests rely on that.
gboolean ignore_download_links(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer) {
    // A response decision is no navigation decision, so this test has to come before the cast
    // below.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        return FALSE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. An address that merely contains the scheme further on is left to load.
    if (uri.rfind("tovra-download:", 0) != 0) {
        return FALSE;
    }
    // The app's navigation handler takes these; the page stays.
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// Test cases are tables of named rows; a failure names its row.
template <typename Row>
requires requires(const Row& row) {
    // Limits the template to types with a `name` member. Without it, every type in this namespace
    // would be printed through this function, and one without a name would not compile.
    row.name;
}
// GoogleTest finds this function by looking in the namespace of the printed type, so it has to
// stay in the same namespace as the row types.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// Tests fill this with designated initialisers, which have to follow the order of declaration.
// Moving `landing_wait_ms` above `prelude`, for instance, would break each test that sets both.
// Every member has a default, so a test names just what it changes.
struct PageSetup {
    // Runs first, before the start snippet.
    std::string prelude = {};
    // The globals the start snippet sets; empty for the app's own snippet.
    std::optional<std::string> globals = {};
    // The site's address; empty for the stand-in's root.
    std::string start = {};
    // Record the title-bar colours sent through the bridge.
    bool colour = false;
    // With `colour`: the page sees a Mac, and the bridge is there at once.
    bool mac = true;
    // When false, the recorder is still in the page but `window.__TOVRA_IPC__` is not set, so a
    // test can add the bridge by hand at a chosen moment.
    bool bridge = true;
    // This default has to equal the wait written in the script, because `user_script` takes 4000
    // to mean that the script runs unchanged.
    int landing_wait_ms = 4000;
};

// The shared fixture of the suites below. `SetUp` starts a site of its own for each test. The web
// view comes later, from `make`, because the script it injects depends on the test's setup and on
// the port the site got. After that a test shows or loads a page and asks it questions with
// `eval`, `run` and `expect`.
class SiteAdaptations : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = StandIn::start();
        // A fatal failure in `SetUp` keeps the test body from running, so a body can count on
        // `site` being filled.
        ASSERT_TRUE(started.ok()) << started.error().message;
        site.emplace(std::move(started.value()));
    }

    // The view goes first, while the site it may still be talking to is running. The order of the
    // two members below gives the same result on destruction.
    void TearDown() override { web.reset(); }

    // The site's address carries no slash at its end, so `path` has to begin with one.
    std::string at(const std::string& path) const { return site->site_url() + path; }

    // Builds what the page runs at its start, and the order matters. The faked platform and the
    // recorder come first, so that the prelude can change the recorder's settings. The globals
    // follow, and the script comes last because it reads all of these.
    std::string user_script(const PageSetup& setup) const {
        std::string script;
        if (setup.colour) {
            script += setup.mac ? kMacPlatform : "";
            script += kRecorder;
            if (setup.bridge) {
                script += kBridge;
            }
        }
        script += setup.prelude;
        // An empty start means the root of the site that `SetUp` started. A test that wants no
        // start address at all has to set `globals` instead.
        std::string start = setup.start.empty() ? at("/") : setup.start;
        script += setup.globals ? *setup.globals : start_snippet(start);
        // Ends the last statement of the globals, whatever a test put there, so that the beginning
        // of the script cannot be read as its continuation.
        script += ";\n";
        // With the usual wait the script goes in exactly as it is on disk, so just the tests that
        // shorten the wait depend on the text of the constant's line.
        script += setup.landing_wait_ms == 4000 ? script_text()
                                                : script_with_landing_wait(setup.landing_wait_ms);
        return script;
    }

    // Has to be called before a page is shown. It replaces any earlier view, and with it the lists
    // of loads and navigations start afresh.
    void make(const PageSetup& setup = {}) {
        WebViewOptions options;
        // The script is part of the options because it has to be in the view before the first page
        // loads.
        options.user_script = user_script(setup);
        auto made = WebViewHarness::create(options);
        ASSERT_TRUE(made.ok()) << made.error().message;
        web = std::move(made.value());
        // Connected to this one view. The tests that build a view of their own do not have this
        // handler, and they ask for no downloads.
        g_signal_connect(web->view(), "decide-policy", G_CALLBACK(ignore_download_links), nullptr);
    }

    // Shows `html` as the document at `url` and waits until it has loaded.
    void show(const std::string& url, const std::string& html) {
        // Loading the text under a given address gives the page that address and origin without
        // asking a server for it. A made-up host such as site.test therefore works although
        // nothing answers there.
        webkit_web_view_load_html(web->view(), html.c_str(), url.c_str());
        wait_loaded(url);
    }

    void wait_loaded(const std::string& url) {
        // The list holds every load finished since the view was made. An address that was loaded
        // before therefore satisfies the wait at once, and a test that visits the same address
        // twice has to count loads instead.
        auto loaded = web->wait_until(
            [&] {
                auto& done = web->finished_loads();
                return std::find(done.begin(), done.end(), url) != done.end();
            },
            10s, "a finished load of " + url);
        ASSERT_TRUE(loaded.ok()) << loaded.error().message;
    }

    void wait_navigation(const std::string& url) {
        // Waits for the page to ask for the address, not for it to load. That is enough for a host
        // that does not exist and for an ignored download address. A test that goes on to read the
        // new page has to wait for its load too.
        auto asked =
            web->wait_until([&] { return navigated_to(url); }, 10s, "a navigation to " + url);
        ASSERT_TRUE(asked.ok()) << asked.error().message;
    }

    bool navigated_to(const std::string& url) const {
        auto& all = web->navigations();
        return std::find(all.begin(), all.end(), url) != all.end();
    }

    // The value of the last expression is the answer, and it has to be something JSON can hold.
    // Calls made for their effect alone, such as `history.back()`, therefore end with `; true`.
    json eval(const std::string& js) { return tovra::test::value_or_failure(web->eval_json(js)); }

    // The text is the body of an async function, so it can use `await` and has to `return` its
    // answer. An error in the page or a passed deadline becomes a test failure.
    json run(const std::string& body, std::chrono::milliseconds deadline = 10s) {
        return tovra::test::value_or_failure(web->call_async_json(body, deadline));
    }

    // The failure is not fatal, so the test goes on and its later checks show what the page did
    // instead.
    void expect(const std::string& condition, std::chrono::milliseconds deadline = 5s) {
        auto waited = web->wait_for(condition, deadline);
        EXPECT_TRUE(waited.ok()) << waited.error().message;
    }

    // Waits for the first colour of a page and for the page to settle.
    json first_colours() {
        // Settling alone would not do: it ends after 250 ms without a new call, which could be
        // before the first colour was sent. Waiting for one call first rules that out. The answer
        // lists all colours of the current page, since the recorder starts with an empty list on
        // each page.
        expect("window.__calls.length >= 1");
        return run("await window.__settle(); return window.__calls.map((c) => c.args.value);");
    }

    // Optional because a site can be had only from `StandIn::start`, which may fail and so runs in
    // `SetUp`, not in a constructor.
    std::optional<StandIn> site;
    std::unique_ptr<WebViewHarness> web;
};

// --- where the script acts ---

struct Scope {
    // Becomes part of the test's name, so it may hold just letters, digits and underscores, and
    // has to be unique within its suite.
    const char* name;
    // The site's address and the page's, with {site} for the stand-in's
    // address and {port} for its port.
    const char* start;
    // Also says how the page is loaded: "local" is served by the harness at an address of its own,
    // a data: address is loaded directly, and anything else is shown as text under that address.
    const char* page;
    bool acts;
};

std::string fill(std::string text, const std::string& site, const std::string& port) {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{site}", site}, {"{port}", port}}) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

class ScopeTest : public SiteAdaptations, public ::testing::WithParamInterface<Scope> {};

// A signed-out user on a settings page is sent to sign-up wherever the script
// acts; elsewhere the page keeps everything as it is.
TEST_P(ScopeTest, ActsOnlyOnTheSiteOrigin) {
    std::string base = site->site_url();
    std::string port = base.substr(base.rfind(':') + 1);
    std::string start = fill(GetParam().start, base, port);
    std::string url = fill(GetParam().page, base, port);
    PageSetup setup{.start = start};
    // An empty `start` alone would make `user_script` fall back to the site's root. Empty globals
    // take the place of the whole start snippet, so that the script really finds no start address.
    if (start.empty()) {
        setup.globals = "";
    }
    make(setup);
    if (url == "local") {
        // The harness serves this page at an address of its own, so its origin is not the site's.
        web->serve("/index.html", page("<p>Opening</p>"));
        url = web->url("/index.html");
        web->load(url);
        wait_loaded(url);
    } else if (url.rfind("data:", 0) == 0) {
        // A data: page gets its opaque origin only when it is loaded as a data: address.
        web->load(url);
        wait_loaded(url);
    } else {
        show(url, page("<p>Settings</p>"));
    }
    std::string origin = url.substr(0, url.find('/', url.find("//") + 2));
    if (GetParam().acts) {
        // Asking for the sign-up page is proof enough. Its load is not awaited, because nothing
        // answers at the site.test address.
        wait_navigation(origin + "/onboarding/signup");
        return;
    }
    // The pause gives a late style, hook or redirect time to show itself before the traces are
    // read.
    EXPECT_EQ(run("await new Promise((r) => setTimeout(r, 150)); return " + std::string(kTraces)),
              kNoTraces);
    // The page's own load is the one navigation allowed, so a redirect that was merely asked for
    // would fail here as well.
    EXPECT_EQ(web->navigations(), std::vector<std::string>{url});
}

// The middle rows differ from the start address in one part of the origin each: host, subdomain,
// port or scheme. The opaque row is the least obvious. Both data: addresses give the origin "null"
// as text, so comparing the two as strings finds them equal, and the script still has to keep out.
INSTANTIATE_TEST_SUITE_P(
    Pages, ScopeTest,
    ::testing::Values(
        Scope{"SiteOrigin", "{site}/", "{site}/settings", true},
        Scope{"NamedSite", "http://site.test:{port}/", "http://site.test:{port}/settings", true},
        Scope{"OtherHost", "{site}/", "http://localhost:{port}/settings", false},
        Scope{"Subdomain", "http://site.test:{port}/", "http://app.site.test:{port}/settings",
              false},
        Scope{"OtherPort", "http://127.0.0.1:9/", "{site}/settings", false},
        Scope{"OtherScheme", "https://127.0.0.1:{port}/", "{site}/settings", false},
        Scope{"LocalStartPage", "{site}/", "local", false},
        Scope{"OpaqueOrigins", "data:text/html,site", "data:text/html,<p>page</p>", false},
        Scope{"NoStartAddress", "", "{site}/settings", false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SiteAdaptations, SubFramesAreLeftAlone) {
    // The app injects into the top frame only; here the script runs in every
    // frame, so that its own top-window test is what keeps the frame out. A
    // frame must not even read the start address.
    WebViewOptions options;
    // The view is made without a script, because this one has to be added by hand to reach the
    // frames.
    auto made = WebViewHarness::create(options);
    ASSERT_TRUE(made.ok()) << made.error().message;
    web = std::move(made.value());
    // The start address is a getter that counts its reads, so a mere look at it leaves a mark in
    // the frame's window. The sign-in cookie keeps the top page from being sent away before it can
    // be examined.
    std::string script = "Object.defineProperty(window, '__TOVRA_START__', { get() {"
                         " window.__startReads = (window.__startReads || 0) + 1; return " +
                         js_string(at("/")) + "; } });\n" + cookie_prelude(kSignedIn) +
                         script_text();
    WebKitUserScript* user =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(web->view()),
                                           user);
    // The content manager holds a reference of its own, so this one can go.
    webkit_user_script_unref(user);

    web->load(at("/frame.html"));
    // The frame loads after its parent. Waiting for the attribute on its root element makes sure
    // that the frame's own document is examined and not the empty one it starts with.
    expect("frames[0] && frames[0].document.documentElement.dataset.globals");
    // The top window serves as the control: the script ran there and the getter counted. Without
    // this, the empty result for the frame could just as well mean that nothing ran at all.
    EXPECT_EQ(eval("[typeof window.__tovraDownloadDone, window.__startReads > 0]"),
              json::parse(R"(["function", true])"));
    // The counter is undefined in a frame that never read the address, and an undefined entry of
    // an array turns into null in JSON.
    EXPECT_EQ(eval("(() => { const f = frames[0];"
                   " return [typeof f.__tovraDownloadDone, f.__startReads,"
                   " f.document.querySelectorAll('style').length,"
                   " String(f.history.pushState).includes('[native code]')]; })()"),
              json::parse(R"(["undefined", null, 0, true])"));
}

TEST_F(SiteAdaptations, LeavesOnlyItsHookOnTheWindow) {
    PageSetup setup{.colour = true};
    // Lists the properties of the `history` object itself, not those of its prototype. The
    // browser's own methods live on the prototype, so any name found here was put there by a
    // script.
    const std::string names =
        "[Object.getOwnPropertyNames(window).sort(), Object.getOwnPropertyNames(history)]";
    make(setup);
    show(at("/privacy-policy"), page("<p>Privacy</p>"));
    // By the time a colour has been sent, the title-bar part has run too, so any global it might
    // leave would be in the list.
    first_colours();
    auto with_script = eval(names);

    // The same page with the same prelude, without the script.
    WebViewOptions options;
    // Has to repeat the pieces `user_script` puts before the script for this setup. A piece
    // missing here would show up below as a name the script had added.
    options.user_script = std::string(kMacPlatform) + kRecorder + kBridge + start_snippet(at("/"));
    auto made = WebViewHarness::create(options);
    ASSERT_TRUE(made.ok()) << made.error().message;
    web = std::move(made.value());
    show(at("/privacy-policy"), page("<p>Privacy</p>"));
    json without = eval(names);

    auto names_with = with_script[0].get<std::vector<std::string>>();
    auto names_without = without[0].get<std::vector<std::string>>();
    std::vector<std::string> added;
    // The set difference needs both lists in the same order. JavaScript's sort and the comparison
    // of C++ strings agree for plain ASCII names.
    std::set_difference(names_with.begin(), names_with.end(), names_without.begin(),
                        names_without.end(), std::back_inserter(added));
    EXPECT_EQ(added, std::vector<std::string>{"__tovraDownloadDone"});
    std::vector<std::string> gone;
    std::set_difference(names_without.begin(), names_without.end(), names_with.begin(),
                        names_with.end(), std::back_inserter(gone));
    EXPECT_TRUE(gone.empty()) << json(gone).dump();
    // The wrappers are assigned to the object and hide the prototype's methods, so their names
    // appear here with the script and the list is empty without it.
    EXPECT_EQ(with_script[1], json::parse(R"(["pushState", "replaceState"])"));
    EXPECT_EQ(without[1], json::array());
}

// --- style ---

TEST_F(SiteAdaptations, HidesTheAppOffersAndTheLandingBody) {
    // The page shown next is one a signed-out user may stay on, so the routing does not take it
    // away during the checks.
    make();
    // The page's own rules, even important ones, do not bring them back.
    show(at("/privacy-policy"),
         page("<button id='offer'><img src='/downloads/icon-apple-btn.svg'></button>"
              "<button id='cdn'><span><img"
              " src='https://cdn.example/assets/downloads/icon-apple-btn.svg?v=3'></span></button>"
              "<button id='windows'><img src='/downloads/icon-windows-btn.svg'></button>"
              "<button id='text'>Sign in</button>"
              "<a id='link' href='/download'><img src='/downloads/icon-apple-btn.svg'></a>",
              "<style>button, a { display: inline-block !important; }"
              " body { visibility: visible !important; }</style>"));

    // The two buttons with the Apple image disappear, one of them with the image nested deeper, on
    // another host and with a query after its name. The Windows button, the text button and the
    // link stay, so the rule needs both a button and that image.
    EXPECT_EQ(eval("['offer', 'cdn', 'windows', 'text', 'link'].map((id) =>"
                   " getComputedStyle(document.getElementById(id)).display)"),
              json::parse(R"(["none", "none", "inline-block", "inline-block", "inline-block"])"));
    // The style went onto the root element before the page had a head.
    EXPECT_EQ(eval("document.documentElement.firstElementChild.tagName"), "STYLE");
    // Sets and removes the class by hand, so that just the style rule is tested and not the
    // routing that normally controls the class. The page's important visibility rule is in force
    // all along and has to lose while the class is there.
    EXPECT_EQ(eval("(() => { const root = document.documentElement;"
                   " const seen = () => getComputedStyle(document.body).visibility;"
                   " const before = seen(); root.classList.add('tovra-landing');"
                   " const during = seen(); root.classList.remove('tovra-landing');"
                   " return [before, during, seen()]; })()"),
              json::parse(R"(["visible", "hidden", "visible"])"));
}

// --- cookies ---

struct CookieCase {
    const char* name;
    // The globals, or nullptr for the app's start snippet.
    const char* globals;
    // The value expected in the cookie as stored, so percent-encoded where the global has special
    // characters.
    const char* desktop;
    const char* os;
};

class CookieTest : public SiteAdaptations, public ::testing::WithParamInterface<CookieCase> {};

TEST_P(CookieTest, TellsTheSiteItRunsInTheApp) {
    PageSetup setup;
    // The row's globals replace the whole snippet, so the start address has to be set here again.
    // Without it the script would not act, and no cookie would be written.
    if (GetParam().globals) {
        setup.globals =
            "window.__TOVRA_START__ = " + js_string(at("/")) + "; " + GetParam().globals;
    }
    make(setup);
    show(at("/privacy-policy"), page("<p>Privacy</p>"));
    // Each cookie is cut at its first "=", so the rest stays whole even if it contains another.
    // Comparing the complete object also rules out cookies that are not expected.
    EXPECT_EQ(eval("Object.fromEntries(document.cookie.split('; ').map((c) =>"
                   " [c.slice(0, c.indexOf('=')), c.slice(c.indexOf('=') + 1)]))"),
              (json{{"tovra_mab_dismissed", "1"},
                    {"tovra_desktop", GetParam().desktop},
                    {"tovra_desktop_os", GetParam().os}}));
}

// A missing and an empty version both give "1", and a missing or empty system gives an empty
// value. In the encoded row the space becomes %20, the semicolon %3B and the equals sign %3D. A
// bare semicolon would end the cookie's value at "0.7.0-beta 1".
INSTANTIATE_TEST_SUITE_P(Globals, CookieTest,
                         ::testing::Values(CookieCase{"StartSnippet", nullptr, "0.6.0", "macos"},
                                           CookieCase{"Missing", "", "1", ""},
                                           CookieCase{"Empty",
                                                      "window.__TOVRA_DESKTOP__ = '';"
                                                      " window.__TOVRA_DESKTOP_OS__ = '';",
                                                      "1", ""},
                                           CookieCase{
                                               "Encoded",
                                               "window.__TOVRA_DESKTOP__ = '0.7.0-beta 1;x=y';"
                                               " window.__TOVRA_DESKTOP_OS__ = 'mac os';",
                                               "0.7.0-beta%201%3Bx%3Dy", "mac%20os"}),
                         [](const auto& p) { return std::string(p.param.name); });

// `out` points to the test's optional. Storing even a null list gives it a value, which lets the
// waiting test tell an empty answer from one that has not come yet. The list then belongs to the
// test.
void on_cookies(GObject* manager, GAsyncResult* result, gpointer out) {
    auto* cookies = static_cast<std::optional<GList*>*>(out);
    *cookies =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, nullptr);
}

TEST_F(SiteAdaptations, CookiesLastAYearForTheWholeSiteHost) {
    make();
    // Deep below the root, where a cookie's default path would be the folder.
    show(at("/onboarding/steps/two"), page("<p>Step two</p>"));
    // `document.cookie` gives names and values only. Path, lifetime and the other attributes have
    // to come from the view's cookie store.
    WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_view_get_website_data_manager(web->view()));
    std::optional<GList*> cookies;
    // Asks for the cookies that apply at the root. One stored with the page's folder as its path
    // would be missing from the answer.
    webkit_cookie_manager_get_cookies(manager, at("/").c_str(), nullptr, on_cookies, &cookies);
    auto answered = web->wait_until([&] { return cookies.has_value(); }, 5s, "the cookies");
    ASSERT_TRUE(answered.ok()) << answered.error().message;

    // Taken after the cookies were written, so the time left is slightly below the full 365 days.
    GDateTime* now = g_date_time_new_now_utc();
    json seen = json::object();
    for (GList* item = *cookies; item; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        GDateTime* expires = soup_cookie_get_expires(cookie);
        // A cookie without an expiry lasts for the session. It counts as 0 days here and so fails
        // the range below.
        double days =
            expires ? static_cast<double>(g_date_time_difference(expires, now)) / G_TIME_SPAN_DAY
                    : 0;
        // The entries have to stay in the order of `expected` further down. The lifetime test
        // leaves a tenth of a day, about two and a half hours, for the time between the write and
        // this check.
        seen[soup_cookie_get_name(cookie)] = {
            soup_cookie_get_domain(cookie),
            soup_cookie_get_path(cookie),
            days > 364.9 && days <= 365.0,
            soup_cookie_get_same_site_policy(cookie) == SOUP_SAME_SITE_POLICY_LAX,
            static_cast<bool>(soup_cookie_get_secure(cookie)),
            static_cast<bool>(soup_cookie_get_http_only(cookie)),
        };
    }
    g_date_time_unref(now);
    // The answer hands over both the list and the cookies in it, so both are freed.
    g_list_free_full(*cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));

    // Host-only (no leading dot), the whole site, a year, lax, readable by
    // the page and sent over plain http too.
    json expected = {"127.0.0.1", "/", true, true, false, false};
    EXPECT_EQ(seen, (json{{"tovra_mab_dismissed", expected},
                          {"tovra_desktop", expected},
                          {"tovra_desktop_os", expected}}));
}

struct GuardCase {
    const char* name;
    // The cookie whose write throws, or "" for none.
    const char* failing;
    // The writes the script attempts, in order. The one that fails is listed too, because the
    // setter notes the text before it throws.
    std::vector<const char*> written;
};

class CookieGuardTest : public SiteAdaptations, public ::testing::WithParamInterface<GuardCase> {};

// A cookie write that throws costs at most the cookies of its own guard; the
// rest of the script goes on.
TEST_P(CookieGuardTest, AFailingWriteSkipsOnlyItsGuard) {
    // Defines `cookie` on the document itself, which hides the real property of the prototype, and
    // passes reads and writes through to that. An empty name switches the failure off. The "="
    // after the name matters: without it, failing "tovra_desktop" would also hit
    // "tovra_desktop_os".
    std::string prelude =
        "(() => { const real = Object.getOwnPropertyDescriptor(Document.prototype, 'cookie');"
        " window.__writes = [];"
        " Object.defineProperty(document, 'cookie', { configurable: true,"
        " get() { return real.get.call(document); },"
        " set(text) { window.__writes.push(text);"
        " if (" +
        js_string(GetParam().failing) + " && text.startsWith(" +
        js_string(std::string(GetParam().failing) + "=") +
        ")) throw new DOMException('refused', 'SecurityError');"
        " real.set.call(document, text); } }); })();\n";
    make({.prelude = prelude});
    // The redirect parameter keeps a signed-out user on the landing path without the landing
    // class, so the check below starts from a page that stays.
    show(at("/?redirectUrl=%2Fhome"), page("<p>Home</p>"));

    // The exact text of the attributes, in their order. The age is 365 days of 86400 seconds each.
    const std::string suffix = "; path=/; max-age=31536000; samesite=lax";
    json expected = json::array();
    for (const char* cookie : GetParam().written) {
        expected.push_back(cookie + suffix);
    }
    // Moving to "/" has to add the landing class within the same call, which shows that the
    // wrapper around `pushState` was installed after the failed write.
    EXPECT_EQ(eval("window.__writes"), expected);
    // The hook and the routing are still in place.
    EXPECT_EQ(eval("history.pushState(null, '', '/');"
                   " [typeof window.__tovraDownloadDone,"
                   " document.documentElement.classList.contains('tovra-landing')]"),
              json::parse(R"(["function", true])"));
}

// The rows show how the guards are divided. When the banner cookie fails, the two desktop cookies
// are still written, so it has a guard of its own. When "tovra_desktop" fails, "tovra_desktop_os"
// is never tried, so those two share one.
INSTANTIATE_TEST_SUITE_P(
    Writes, CookieGuardTest,
    ::testing::Values(
        GuardCase{"NoneFail",
                  "",
                  {"tovra_mab_dismissed=1", "tovra_desktop=0.6.0", "tovra_desktop_os=macos"}},
        GuardCase{"BannerFails",
                  "tovra_mab_dismissed",
                  {"tovra_mab_dismissed=1", "tovra_desktop=0.6.0", "tovra_desktop_os=macos"}},
        GuardCase{
            "DesktopFails", "tovra_desktop", {"tovra_mab_dismissed=1", "tovra_desktop=0.6.0"}},
        GuardCase{"OsFails",
                  "tovra_desktop_os",
                  {"tovra_mab_dismissed=1", "tovra_desktop=0.6.0", "tovra_desktop_os=macos"}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- the download-finished hook ---

struct DownloadCase {
    const char* name;
    // What the site's listener for "tovra:download" does once it has noted
    // the event, or nullptr when the site has none.
    const char* listener;
    // Whether the page is expected to ask for the notify address, which is how the native
    // notification is requested.
    bool notifies;
};

class DownloadTest : public SiteAdaptations, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadTest, RaisesTheDownloadEventBeforeTheNativeNotification) {
    make();
    show(at("/privacy-policy"), page("<p>Privacy</p>"));
    std::string listener;
    if (GetParam().listener) {
        // The event is noted before the row's own code runs, so a listener that throws still
        // leaves its entry. `currentTarget` is read here because it is set only while the event is
        // being delivered.
        listener = "addEventListener('tovra:download', (e) => { window.__seen.push({ type: e.type,"
                   " detail: e.detail, custom: e instanceof CustomEvent, cancelable: e.cancelable,"
                   " bubbles: e.bubbles, onWindow: e.currentTarget === window }); " +
                   std::string(GetParam().listener) + " });";
    }
    const std::string id = "0123456789abcdef";
    // The pause lets a navigation the hook asked for reach the harness before the list is checked.
    json seen = run("window.__seen = []; " + listener + download_done_call(id) +
                    "; await new Promise((r) => setTimeout(r, 200)); return window.__seen;");
    EXPECT_EQ(navigated_to("tovra-download:notify/" + id), GetParam().notifies);
    if (!GetParam().listener) {
        return;
    }
    // Fatal because the next check reads the first entry. A size of one also shows that the event
    // is raised once per download.
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0], (json{{"type", "tovra:download"},
                             {"detail", {{"id", id}, {"name", "report.pdf"}, {"ok", true}}},
                             {"custom", true},
                             {"cancelable", true},
                             {"bubbles", false},
                             {"onWindow", true}}));
}

// An exception in a listener does not reach the code that raised the event, so throwing alone does
// not hold back the notification. What counts is whether `preventDefault` was called, and that
// stays in force when the listener throws afterwards.
INSTANTIATE_TEST_SUITE_P(
    Listeners, DownloadTest,
    ::testing::Values(DownloadCase{"NoListener", nullptr, true}, DownloadCase{"Watches", "", true},
                      DownloadCase{"ShowsItsOwnToast", "e.preventDefault();", false},
                      DownloadCase{"Throws", "throw new Error('toast broke');", true},
                      DownloadCase{"CancelsThenThrows",
                                   "e.preventDefault(); throw new Error('toast broke');", false}),
    [](const auto& p) { return std::string(p.param.name); });

// --- routing ---

struct Route {
    const char* name;
    // Set by the prelude on every page of the view, so the page a user is sent to sees the same
    // cookies as the one left behind.
    std::vector<std::string> cookies;
    const char* path;
    // Where the page goes, or nullptr when it stays.
    const char* target;
    // For a page that stays: whether it carries the landing class and thus has its body hidden.
    bool landing = false;
};

class RouteTest : public SiteAdaptations, public ::testing::WithParamInterface<Route> {};

TEST_P(RouteTest, SendsTheUserWhereTheyBelong) {
    make({.prelude = cookie_prelude(GetParam().cookies)});
    std::string url = at(GetParam().path);
    // The page's own script notes that it ran.
    show(url, page("<p>Page</p><script>document.cookie = 'pageRan=1; path=/';</script>"));

    if (GetParam().target) {
        std::string target = at(GetParam().target);
        wait_navigation(target);
        wait_loaded(target);
        // A guest who is signed in lands on "/", which itself leaves once the landing wait is
        // over. The address therefore has to be read soon after the load.
        EXPECT_EQ(eval("location.href"), target);
        // A page that is left is stopped first: none of its scripts ran. (The
        // landing page is merely replaced.)
        std::string path = GetParam().path;
        if (path != "/" && path.rfind("/?", 0) != 0) {
            // The cookie would outlive the page that set it, so it can be looked for from the page
            // the user was sent to.
            EXPECT_EQ(eval("document.cookie.includes('pageRan')"), false);
        }
        return;
    }
    // The pause is far below the landing wait of 4000 ms, so a landing page that waits is still
    // there, with its class set and its body hidden.
    EXPECT_EQ(
        run("await new Promise((r) => setTimeout(r, 150));"
            " return [location.href, document.cookie.includes('pageRan'),"
            " document.documentElement.classList.contains('tovra-landing'),"
            " getComputedStyle(document.body).visibility];"),
        json::array({url, true, GetParam().landing, GetParam().landing ? "hidden" : "visible"}));
    EXPECT_EQ(web->navigations(), std::vector<std::string>{url});
}

const char* const kSignUp = "/onboarding/signup";

// Many rows are near misses that fix how a comparison works. "/onboardingx" shows that a path
// below onboarding needs a slash after the name, and "/privacy-policy/more" that the legal pages
// match exactly. "/?myredirectUrl=1" rules out a search for the bare text in the query. The cookie
// "x=refreshToken=1" holds the right text in its value and still does not count as signed in.
INSTANTIATE_TEST_SUITE_P(
    SignedOut, RouteTest,
    ::testing::Values(Route{"PrivacyPolicy", {}, "/privacy-policy", nullptr},
                      Route{"Terms", {}, "/terms-and-conditions", nullptr},
                      Route{"CookiePolicy", {}, "/cookie-policy", nullptr},
                      Route{"Onboarding", {}, "/onboarding", nullptr},
                      Route{"BelowOnboarding", {}, "/onboarding/signup/step-2?plan=pro", nullptr},
                      Route{"LongerThanOnboarding", {}, "/onboardingx", kSignUp},
                      Route{"BelowALegalPage", {}, "/privacy-policy/more", kSignUp},
                      Route{"Settings", {}, "/settings", kSignUp},
                      Route{"Landing", {}, "/", kSignUp},
                      Route{"LandingWithUnrelatedQuery", {}, "/?ref=mail", kSignUp},
                      Route{"LandingWithRedirect", {}, "/?redirectUrl=%2Fsettings", nullptr},
                      Route{"LandingWithPayment", {}, "/?plan=pro&payment_id=7", nullptr},
                      Route{"LandingWithSubscription", {}, "/?subscription_id=9", nullptr},
                      Route{"RedirectNameWithoutValue", {}, "/?redirectUrl", kSignUp},
                      Route{"RedirectNameInsideAnother", {}, "/?myredirectUrl=1", kSignUp},
                      Route{"Guest", {}, "/try", kSignUp},
                      Route{"BelowGuest", {}, "/try/abc", kSignUp},
                      Route{"OtherCookieNamedLikeIt", {"xrefreshToken=1"}, "/settings", kSignUp},
                      Route{"CookieValueNamedLikeIt", {"x=refreshToken=1"}, "/settings", kSignUp},
                      Route{"CookieNameInOtherCase", {"refreshtoken=1"}, "/settings", kSignUp},
                      Route{"LongerCookieName", {"refreshToken2=1"}, "/settings", kSignUp}),
    [](const auto& p) { return std::string(p.param.name); });

// Being signed in opens every page tried here except the guest ones, which go to "/" and drop
// their path and query. "/trying" stays because the guest path, too, ends at a slash or at its
// end.
INSTANTIATE_TEST_SUITE_P(
    SignedIn, RouteTest,
    ::testing::Values(Route{"Settings", kSignedIn, "/settings", nullptr},
                      Route{"AmongOtherCookies",
                            {"theme=dark", "refreshToken=rt-1", "lang=en"},
                            "/settings",
                            nullptr},
                      Route{"PrivacyPolicy", kSignedIn, "/privacy-policy", nullptr},
                      Route{"LandingWaits", kSignedIn, "/", nullptr, true},
                      Route{"LandingWithPayment", kSignedIn, "/?payment_id=1", nullptr},
                      Route{"Guest", kSignedIn, "/try", "/"},
                      Route{"GuestWithSlash", kSignedIn, "/try/", "/"},
                      Route{"BelowGuest", kSignedIn, "/try/abc/def?x=1", "/"},
                      Route{"OnlyLooksLikeGuest", kSignedIn, "/trying", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SiteAdaptations, SignedInLandingLeavesOnceTheWaitAfterTheLastCheckIsOver) {
    constexpr int kWait = 1000;
    make({.prelude = cookie_prelude(kSignedIn), .landing_wait_ms = kWait});
    // Loads the page the site serves and does not show a text under its address, so that it gets a
    // real entry in the history, which the last check counts.
    web->load(at("/"));
    wait_loaded(at("/"));
    EXPECT_EQ(eval("[document.documentElement.classList.contains('tovra-landing'),"
                   " getComputedStyle(document.body).visibility]"),
              json::parse(R"([true, "hidden"])"));

    // A route change of the site starts the wait again.
    auto checked = eval("history.replaceState(null, '', '/'); Date.now()");
    // The page asks for sign-up by itself when the wait is over; nothing in the test sets it off.
    wait_navigation(at(kSignUp));
    // The page's `Date.now()` and the system clock count from the same moment, so the two times
    // can be subtracted. A steady clock has another starting point.
    auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Had the route change not restarted the wait, the redirect would have come earlier by the
    // time that passed before it. The 5 ms allow for rounding and for timers that fire slightly
    // early.
    EXPECT_GE(noticed - checked.get<long long>(), kWait - 5);
    wait_loaded(at(kSignUp));
    // Neither the site's `replaceState` nor the redirect adds an entry, so the length is still
    // that of a single load.
    EXPECT_EQ(eval("history.length"), 1);
}

TEST_F(SiteAdaptations, SiteRouteChangeCancelsTheLandingWait) {
    // Long enough for the page to load and for the route change to happen before the wait runs
    // out.
    constexpr int kWait = 1500;
    make({.prelude = cookie_prelude(kSignedIn), .landing_wait_ms = kWait});
    web->load(at("/"));
    wait_loaded(at("/"));

    // The site moves the user on to the workspace: the body shows and the
    // page stays.
    EXPECT_EQ(run("history.pushState({ view: 'workspace' }, '', '/workspace');"
                  " const at = [document.documentElement.classList.contains('tovra-landing'),"
                  " getComputedStyle(document.body).visibility];"
                  " await new Promise((r) => setTimeout(r, " +
                  std::to_string(kWait + 300) +
                  "));"
                  " return [...at, location.pathname];"),
              json::parse(R"([false, "visible", "/workspace"])"));
    // The path alone could still look right while a redirect is under way. The list of navigations
    // also shows one that was merely asked for.
    EXPECT_FALSE(navigated_to(at(kSignUp)));

    // Back on the landing page, the wait starts again.
    eval("history.back(); true");
    // Going back happens after the call returns, so the class has to be waited for and cannot be
    // read at once.
    expect("document.documentElement.classList.contains('tovra-landing')");
    wait_navigation(at(kSignUp));
}

TEST_F(SiteAdaptations, LandingRedirectLooksAtThePathWhenItIsDue) {
    constexpr int kWait = 500;
    make({.prelude = cookie_prelude(kSignedIn), .landing_wait_ms = kWait});
    web->load(at("/"));
    wait_loaded(at("/"));
    // The prototype's method bypasses the wrapper, so no check runs; the
    // redirect still sees that the path is no longer the landing page's.
    EXPECT_EQ(run("History.prototype.pushState.call(history, null, '', '/workspace');"
                  " await new Promise((r) => setTimeout(r, " +
                  std::to_string(kWait + 300) + ")); return location.pathname;"),
              "/workspace");
    EXPECT_FALSE(navigated_to(at(kSignUp)));
}

TEST_F(SiteAdaptations, HistoryCallsAreCheckedAfterTheAddressChanged) {
    // A page the stand-in serves: only those get history entries of their own.
    make({.prelude = cookie_prelude(kSignedIn)});
    // A signed-in user stays on this address and no landing wait runs, so the first change of
    // class below comes from the history call under test.
    web->load(at("/?payment_id=1"));
    wait_loaded(at("/?payment_id=1"));
    // Read in the same script as each history call, so the class has to be right as soon as the
    // call returns.
    const std::string state = "[location.pathname + location.search, history.state,"
                              " document.documentElement.classList.contains('tovra-landing')]";
    // The wrapper has to behave like the method it hides: it returns undefined and passes the
    // state and the address on. The landing class also shows that the check saw the new address,
    // since the old one, with its payment parameter, would not have set it.
    EXPECT_EQ(
        eval("(() => { const r = history.pushState({ n: 1 }, '', '/'); return [r === undefined, " +
             state + "]; })()"),
        json::parse(R"([true, ["/", {"n": 1}, true]])"));
    EXPECT_EQ(eval("history.replaceState({ n: 2 }, '', '/?redirectUrl=%2Fbilling'); " + state),
              json::parse(R"(["/?redirectUrl=%2Fbilling", {"n": 2}, false])"));

    // A router of the page that wraps the methods again still gets checked.
    EXPECT_EQ(eval("(() => { const push = history.pushState;"
                   " history.pushState = function (...args) { window.__routed = args[2];"
                   " return push.apply(this, args); };"
                   " history.pushState(null, '', '/'); return [window.__routed, " +
                   state + "]; })()"),
              json::parse(R"(["/", ["/", null, true]])"));

    // A call the browser refuses throws to the caller, and nothing changes.
    EXPECT_EQ(eval("(() => { try { history.pushState(null, '', 'http://elsewhere.test/');"
                   " return 'allowed'; } catch (e) { return [e.name, " +
                   state + "]; } })()"),
              json::parse(R"(["SecurityError", ["/", null, true]])"));
    // Leaving the landing page for another page ends the wait before it fires.
    eval("history.back(); true");
    // By now the history holds the payment page, the entry rewritten to the redirect address, and
    // the "/" pushed by the page's router. One step back therefore reaches the redirect address,
    // where the landing class has to go.
    expect("location.search === '?redirectUrl=%2Fbilling' &&"
           " !document.documentElement.classList.contains('tovra-landing')");
}

TEST_F(SiteAdaptations, GoingBackToTheGuestPageLeavesIt) {
    // The page's own "popstate" listener comes first and throws.
    make(
        {.prelude = "addEventListener('popstate', () => { throw new Error('router broke'); });\n"});
    // With the redirect parameter this address is one where a signed-out user stays.
    web->load(at("/?redirectUrl=%2Fsettings"));
    wait_loaded(at("/?redirectUrl=%2Fsettings"));
    // Entries the site made without the wrapped methods, so that only the
    // "popstate" of going back checks the guest page.
    EXPECT_EQ(run("History.prototype.pushState.call(history, null, '', '/try/start');"
                  " History.prototype.pushState.call(history, null, '', '/cookie-policy');"
                  " await new Promise((r) => setTimeout(r, 100)); const here = location.pathname;"
                  " history.back(); return here;"),
              "/cookie-policy");
    // An exception in one listener does not keep the next from running, so the script's own
    // "popstate" check still sees the guest path.
    wait_navigation(at(kSignUp));
    wait_loaded(at(kSignUp));
}

// Leaving and the landing redirect both replace the page's entry, so Back
// never returns to a page the user was sent away from.
TEST_F(SiteAdaptations, PagesLeftAreReplacedInTheHistory) {
    make();
    web->load(at(kSignUp));
    wait_loaded(at(kSignUp));
    EXPECT_EQ(eval("history.length"), 1);
    for (const char* path : {"/try", "/"}) {
        // Sign-up is already among the finished loads, so `wait_loaded` would return at once.
        // Counting from here makes the test wait for a new one.
        size_t loads = web->finished_loads().size();
        web->load(at(path));
        auto arrived = web->wait_until(
            [&] {
                auto& done = web->finished_loads();
                // Two more loads have to finish, the page asked for and then sign-up, and sign-up
                // has to be the last.
                return done.size() > loads + 1 && done.back() == at(kSignUp);
            },
            10s, std::string("sign-up after ") + path);
        // The "/" round includes the full landing wait of four seconds, which the limit of ten
        // leaves room for.
        ASSERT_TRUE(arrived.ok()) << arrived.error().message;
    }
    // The first load made one entry and the two visits added one each. Redirects that added
    // entries of their own would give five.
    EXPECT_EQ(eval("history.length"), 3);

    // Once a page has loaded, a new entry the site makes for the guest page
    // is replaced too.
    size_t loads = web->finished_loads().size();
    // The push makes a fourth entry, and sign-up then has to take its place. The length therefore
    // stays at four.
    eval("history.pushState(null, '', '/try/start'); true");
    // One more finished load is enough here, because a push changes the address without loading
    // anything.
    auto arrived = web->wait_until([&] { return web->finished_loads().size() > loads; }, 10s,
                                   "sign-up after the pushed guest page");
    ASSERT_TRUE(arrived.ok()) << arrived.error().message;
    EXPECT_EQ(eval("[location.pathname, history.length]"), json::array({kSignUp, 4}));
}

// --- the title-bar colour on a Mac ---

struct Sample {
    const char* name;
    // CSS rules that go inside the page's style element, not markup for the head.
    const char* head;
    const char* body;
    std::vector<int> colour;
};

class SampleTest : public SiteAdaptations, public ::testing::WithParamInterface<Sample> {};

TEST_P(SampleTest, SendsTheColourAtTheTopOfThePage) {
    make({.colour = true});
    // Removing the margin puts the page's content right at the top edge, where the colour is
    // taken. The fixed height makes the body fill the window.
    show(at("/privacy-policy"),
         std::string("<!DOCTYPE html><html><head><style>body { margin: 0; height: 100vh; }") +
             GetParam().head + "</style></head><body>" + GetParam().body + "</body></html>");
    std::vector<int> sent = GetParam().colour;
    // The rows leave out the fourth value, as every colour is sent fully opaque.
    sent.push_back(255);
    // Exactly one colour is expected, so a provisional one sent before the right one would fail
    // too.
    EXPECT_EQ(first_colours(), json::array({sent}));
    EXPECT_EQ(eval("window.__calls.map((c) => [c.command, Object.keys(c.args)])"),
              json::parse(R"([["plugin:window|set_background_color", ["value"]]])"));
}

INSTANTIATE_TEST_SUITE_P(
    Pages, SampleTest,
    ::testing::Values(
        Sample{"TopElement",
               "body { background: rgb(200, 200, 200); }",
               "<header style='height: 40px; background: rgb(10, 20, 30)'></header>",
               {10, 20, 30}},
        Sample{"TransparentGoesUp",
               "",
               "<div style='background: rgb(40, 50, 60)'><header style='height: 40px;"
               " background: rgba(1, 2, 3, 0)'></header></div>",
               {40, 50, 60}},
        Sample{"HalfAlphaGoesUp",
               "",
               "<div style='background: rgb(70, 80, 90)'><header style='height: 40px;"
               " background: rgba(1, 2, 3, 0.5)'></header></div>",
               {70, 80, 90}},
        Sample{"MoreThanHalfAlpha",
               "",
               "<div style='background: rgb(70, 80, 90)'><header style='height: 40px;"
               " background: rgba(1, 2, 3, 0.51)'></header></div>",
               {1, 2, 3}},
        Sample{"MiddleOfTheWidth",
               "body { background: rgb(30, 31, 32); }",
               "<div style='width: 100px; height: 40px; background: rgb(9, 9, 9)'></div>",
               {30, 31, 32}},
        Sample{"OnePixelDown",
               "body { background: rgb(30, 31, 32); }",
               "<div style='position: fixed; top: 1px; left: 0; right: 0; height: 40px;"
               " background: rgb(12, 13, 14)'></div>",
               {12, 13, 14}},
        Sample{"AboveTheSampledPixel",
               "body { background: rgb(30, 31, 32); }",
               "<div style='position: fixed; top: 0; left: 0; right: 0; height: 1px;"
               " background: rgb(12, 13, 14)'></div>",
               {30, 31, 32}},
        Sample{"OnlyTheRoot", "html { background: rgb(11, 12, 13); }", "<p>text</p>", {11, 12, 13}},
        Sample{"BodyWhenThePointMissesIt",
               "html { padding-top: 40px; } body { background: rgb(5, 6, 7); }",
               "<p>text</p>",
               {5, 6, 7}},
        Sample{"NothingOpaque",
               "",
               "<header style='height: 40px; background: rgba(9, 9, 9, 0.2)'>"
               "</header>",
               {255, 255, 255}}),
    [](const auto& p) { return std::string(p.param.name); });

// Every state has its own colour, so the number sent tells which rule was in force. The two media
// rules are no more specific than the plain `#top` rule and win by coming after it, so they have
// to stay below it.
const char* const kTopPage =
    "<!DOCTYPE html><html><head><style>body { margin: 0; }"
    " #top { height: 40px; background: rgb(1, 1, 1); }"
    " #top.dark { background: rgb(2, 2, 2); }"
    " #top[data-theme=night] { background: rgb(3, 3, 3); }"
    " #top[data-other=x] { background: rgb(4, 4, 4); }"
    " .night #top { background: rgb(11, 11, 11); }"
    " body { background: rgb(6, 6, 6); }"
    " @media (max-width: 600px) { #top { background: rgb(7, 7, 7); } }"
    " @media (prefers-color-scheme: dark) { #top { background: rgb(8, 8, 8); } }"
    "</style></head><body><main><section id='top'></section></main></body></html>";

TEST_F(SiteAdaptations, OneBurstOfChangesGivesOnePaintAfterItsFirstChange) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // The second change comes 50 ms after the first, so both fall into one delay of about 100 ms.
    // The long pause afterwards would bring a second paint to light.
    json result = run("const top = document.getElementById('top');"
                      " const start = performance.now();"
                      " top.style.background = 'rgb(20, 20, 20)';"
                      " await __sleep(50); top.style.background = 'rgb(21, 21, 21)';"
                      " await __sleep(400);"
                      " return __calls.slice(1).map((c) => [c.args.value, c.at - start]);");
    // The first call belongs to the page's start and is cut off, so one entry means one paint for
    // both changes.
    ASSERT_EQ(result.size(), 1u) << result.dump();
    EXPECT_EQ(result[0][0], json::parse("[21, 21, 21, 255]"));
    // Timers and the page's clock are rounded, so 1 ms is allowed below the full 100.
    EXPECT_GE(result[0][1].get<double>(), 99.0);
}

TEST_F(SiteAdaptations, ContinuousChangesPaintAtMostEveryHundredMilliseconds) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    first_colours();
    // A change every 20 ms: a wait that restarted with every change would
    // never paint, a timer per change would paint every time.
    json times = run("const top = document.getElementById('top');"
                     " const start = performance.now(); let n = 0;"
                     " while (__calls.length < 4 && performance.now() - start < 5000) {"
                     " n += 1; top.style.background = `rgb(${n}, 100, 100)`; await __sleep(20); }"
                     " return __calls.slice(1).map((c) => c.at - start);");
    // The loop stops at four calls, the first of which is the page's start colour. If nothing were
    // painted, the 5 seconds would end it and the count would be too low.
    ASSERT_EQ(times.size(), 3u) << times.dump();
    EXPECT_GE(times[0].get<double>(), 99.0);
    for (size_t i = 1; i < times.size(); ++i) {
        // Each pair of neighbouring paints is compared, so a single gap that is too short fails
        // the test.
        EXPECT_GE(times[i].get<double>() - times[i - 1].get<double>(), 99.0) << times.dump();
    }
}

class BridgeTest : public SiteAdaptations, public ::testing::WithParamInterface<const char*> {};

// The colour is noted before it is sent, so an answer, a refusal and a broken
// bridge all lead to the same: a colour goes out once until it changes.
TEST_P(BridgeTest, SendsAColourOnlyWhenItChanges) {
    // The prelude runs after the recorder, so this replaces the mode the recorder has set.
    make({.prelude = std::string("window.__bridgeMode = '") + GetParam() + "';\n", .colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // Two of the steps change the page but not the colour at the top, and these send nothing.
    // Taking the class off brings back a colour that was sent before, and it has to go out again,
    // so just the last colour is remembered and not every one.
    json sent = run("const top = document.getElementById('top');"
                    " top.append(document.createElement('span')); await __settle();"
                    " top.classList.add('dark'); await __settle();"
                    " top.classList.remove('dark'); await __settle();"
                    " document.body.append(document.createElement('p')); await __settle();"
                    " return __calls.map((c) => c.args.value);");
    EXPECT_EQ(sent, json::parse("[[1, 1, 1, 255], [2, 2, 2, 255], [1, 1, 1, 255]]"));
    // The recorder also notes rejected promises nobody handles, so an empty list means that the
    // script catches both kinds of failure.
    EXPECT_EQ(eval("window.__pageErrors"), json::array());
}

INSTANTIATE_TEST_SUITE_P(Answers, BridgeTest, ::testing::Values("resolve", "reject", "throw"));

struct Trigger {
    const char* name;
    // A statement without its closing semicolon, run where `top` is the sampled element.
    const char* change;
    // The colour the change brings, or empty when it is not watched.
    std::vector<int> colour;
};

class TriggerTest : public SiteAdaptations, public ::testing::WithParamInterface<Trigger> {};

TEST_P(TriggerTest, WatchesTheChangesThatRepaintThePage) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // Changes made earlier on this page are not counted: the slice leaves out the start colour, so
    // the answer holds just what the row's change brought.
    json sent = run(std::string("const top = document.getElementById('top');") + GetParam().change +
                    "; await __sleep(300); await __settle();" +
                    " return __calls.slice(1).map((c) => c.args.value);");
    if (!GetParam().colour.empty()) {
        std::vector<int> expected = GetParam().colour;
        expected.push_back(255);
        EXPECT_EQ(sent, json::array({expected}));
        return;
    }
    // The pause before this is well above the delay of about 100 ms, so an empty list means that
    // the change was not noticed and not merely that it was still waiting.
    EXPECT_EQ(sent, json::array());
    // The colour did change; the next watched change sends it.
    json later = run("document.body.append(document.createElement('p')); await __sleep(150);"
                     " await __settle(); return __calls.slice(1).map((c) => c.args.value);");
    // Adding an unrelated element makes the script look again, and it then finds a new colour.
    // That proves the unwatched change did repaint the top and was not without effect.
    EXPECT_EQ(later.size(), 1u) << later.dump();
}

// The class, style and theme rows change an attribute of a nested element or of the root, and the
// child is added three levels below the body. Inserting a style rule alters no element, so nothing
// reports it. The inserted rule goes to the end of the sheet, where it wins over the earlier
// `#top` rules.
INSTANTIATE_TEST_SUITE_P(
    Changes, TriggerTest,
    ::testing::Values(
        Trigger{"Class", "top.className = 'dark'", {2, 2, 2}},
        Trigger{"Style", "top.style.background = 'rgb(5, 5, 5)'", {5, 5, 5}},
        Trigger{"DataTheme", "top.dataset.theme = 'night'", {3, 3, 3}},
        Trigger{"RootClass", "document.documentElement.className = 'night'", {11, 11, 11}},
        Trigger{"DeepChild",
                "const cover = document.createElement('div');"
                " cover.style.cssText = 'position: absolute; top: 0; width: 100%; height: 9px;"
                " background: rgb(9, 9, 9)'; top.append(cover)",
                {9, 9, 9}},
        Trigger{"OtherAttribute", "top.dataset.other = 'x'", {}},
        Trigger{"StyleSheetText",
                "document.head.querySelector('style').sheet.insertRule("
                "'#top { background: rgb(10, 10, 10); }',"
                " document.head.querySelector('style').sheet.cssRules.length)",
                {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SiteAdaptations, FollowsTheWindowSize) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // A width of 500 is below the 600 at which the page's media rule begins. The first colour has
    // shown that the window started out wider.
    gtk_window_resize(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(web->view()))), 500, 600);
    // The resize takes effect only after the call returns, so the second colour has to be waited
    // for.
    expect("__calls.length >= 2");
    EXPECT_EQ(run("await __settle(); return __calls.map((c) => c.args.value);"),
              json::parse("[[1, 1, 1, 255], [7, 7, 7, 255]]"));
}

TEST_F(SiteAdaptations, FollowsTheColourScheme) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // The page follows the desktop's appearance; it is put back for the
    // next test only once the page has seen the change.
    struct Appearance {
        explicit Appearance(gboolean dark) { set(dark); }
        // Runs when the test ends early as well. The setting belongs to the whole process, so a
        // dark one left behind would change the first colour in later tests.
        ~Appearance() { set(FALSE); }
        static void set(gboolean dark) {
            g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark,
                         nullptr);
        }
    } dark(TRUE);
    // The dark rule of the page answers with a colour of its own, so the second call also shows
    // that the page itself saw the change of scheme.
    expect("__calls.length >= 2");
    EXPECT_EQ(run("await __settle(); return __calls.map((c) => c.args.value);"),
              json::parse("[[1, 1, 1, 255], [8, 8, 8, 255]]"));
}

TEST_F(SiteAdaptations, WaitsForABridgeAndABody) {
    make({.colour = true, .bridge = false});
    show(at("/privacy-policy"), kTopPage);
    // No bridge: nothing is sent, and nothing breaks.
    EXPECT_EQ(run("await __sleep(300); return [__calls.length, __pageErrors];"),
              json::parse("[0, []]"));
    // The next change finds the bridge.
    eval("window.__TOVRA_IPC__ = __makeBridge();"
         " document.getElementById('top').className = 'dark'; true");
    // The colour from before the bridge is not sent afterwards. The list therefore begins with the
    // dark one, as the next check confirms.
    expect("__calls.length >= 1");

    // Without a body nothing is sampled; a new body is.
    EXPECT_EQ(run("document.body.remove(); await __sleep(50);"
                  " document.documentElement.append(document.createElement('div'));"
                  " await __sleep(300); const without = __calls.length;"
                  " const body = document.createElement('body');"
                  " body.style.background = 'rgb(21, 22, 23)';"
                  " document.documentElement.append(body); await __sleep(150); await __settle();"
                  " return [without, __calls.map((c) => c.args.value)];"),
              json::parse("[1, [[2, 2, 2, 255], [21, 22, 23, 255]]]"));
    // Covers the stretch without a body as well, where the added element made the script look at a
    // page with nothing to sample.
    EXPECT_EQ(eval("__pageErrors"), json::array());
}

TEST_F(SiteAdaptations, EveryPageSendsItsColourOnce) {
    make({.colour = true});
    show(at("/privacy-policy"), kTopPage);
    ASSERT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
    // The next page has the same colour; it is sent again all the same.
    show(at("/cookie-policy"), kTopPage);
    // The recorder starts a new list on the new page, so this one entry was sent by that page.
    // What the script remembers about the last colour must not carry over from one page to the
    // next.
    EXPECT_EQ(first_colours(), json::parse("[[1, 1, 1, 255]]"));
}

TEST_F(SiteAdaptations, NoColourOffTheMac) {
    // The platform as it is here; only the bridge is stubbed.
    make({.colour = true, .mac = false});
    show(at("/privacy-policy"), kTopPage);
    // The change of class would bring a second chance to send something, so the zero covers both
    // the start of the page and a later repaint. The first value confirms that the test runs where
    // the platform is not a Mac.
    EXPECT_EQ(run("document.getElementById('top').className = 'dark'; await __sleep(300);"
                  " return [navigator.platform.includes('Mac'), __calls.length];"),
              json::parse("[false, 0]"));
}

} // namespace
