// The link and print page scripts (src/main/scripts/external_links.js and
// print.js) in a real web view, as the init script runs them: which clicks
// become a request for a new window, and how the page's own printing and that
// of the blank windows it opens turn into a navigation to "tovra-print:".

#include "expect_ok.h"
#include "main/scripts.h"
#include "webview_harness.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::WebViewHarness;
using tovra::test::WebViewOptions;

// The page's address: a site on http, so that links can be of its origin or
// of others.
const std::string kPageUrl = "http://site.test/dir/page.html";

std::string js_string(const std::string& text) {
    return json(text).dump();
}

// The two scripts as the init script joins them, in its order.
std::string both_scripts() {
    return std::string(tovra::EXTERNAL_LINKS_SCRIPT) + ";\n" + std::string(tovra::PRINT_SCRIPT);
}

// A window the page opened: a web view related to the page's, as the app's
// pop-ups are, in a window of its own.
struct Opened {
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::vector<std::string> navigations;
    int native_prints = 0;
    int requested_width = 0;
};

// Counts the web view's own print requests (window.print() as WebKit has
// it) and stops each before a dialog shows.
gboolean count_print(WebKitWebView*, WebKitPrintOperation*, gpointer counter) {
    ++*static_cast<int*>(counter);
    return TRUE;
}

// Notes the main frame's navigation requests, including those that no web
// view can load (such as "tovra-print:").
gboolean note_navigation(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer list) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<std::vector<std::string>*>(list)->push_back(uri ? uri : "");
    }
    return FALSE;
}

// A navigation nothing can load would otherwise replace the page with an
// error page; the app's navigation policy keeps the page, and so does this.
gboolean keep_page(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) {
    return TRUE;
}

void on_ready_to_show(WebKitWebView* view, gpointer data) {
    auto* opened = static_cast<Opened*>(data);
    GdkRectangle geometry{0, 0, 0, 0};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(view), &geometry);
    opened->requested_width = geometry.width;
}

class PageScripts : public ::testing::Test {
  protected:
    void TearDown() override {
        for (auto& opened : popups)
            gtk_widget_destroy(opened->window);
        popups.clear();
        web.reset();
    }

    // Loads `body` as the page at kPageUrl, with `user_script` at document
    // start of its main frame.
    void load(const std::string& body, const std::string& user_script = both_scripts()) {
        WebViewOptions options;
        options.user_script = user_script;
        auto made = WebViewHarness::create(options);
        ASSERT_TRUE(made.ok()) << made.error().message;
        web = std::move(made.value());
        g_signal_connect(web->view(), "create", G_CALLBACK(on_create), this);
        g_signal_connect(web->view(), "print", G_CALLBACK(count_print), &native_prints);
        g_signal_connect(web->view(), "load-failed", G_CALLBACK(keep_page), nullptr);
        std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Page"
                           "</title></head><body>" +
                           body + "</body></html>";
        webkit_web_view_load_html(web->view(), html.c_str(), kPageUrl.c_str());
        wait("location.href === " + js_string(kPageUrl) + " && document.readyState === 'complete'");
    }

    json js(const std::string& expression) {
        return tovra::test::value_or_failure(web->eval_json(expression));
    }

    void wait(const std::string& condition) {
        auto done = web->wait_for(condition, 10s);
        ASSERT_TRUE(done.ok()) << done.error().message;
    }

    void wait_until(const std::function<bool()>& done, const std::string& what) {
        auto waited = web->wait_until(done, 10s, what);
        ASSERT_TRUE(waited.ok()) << waited.error().message;
    }

    // Asks for a new window the way nothing but the page can, and waits
    // until the request arrives: requests reach the web view in order, so
    // every request the page made before has arrived by then.
    void flush_new_window_requests() {
        size_t before = new_windows.size();
        js("void window.open('https://flush.test/')");
        wait_until([&] { return new_windows.size() > before; }, "the flushing request");
        ASSERT_EQ(new_windows.back(), "https://flush.test/");
        new_windows.pop_back();
    }

    // WebKit asks for a new web view: window.open(), or a link whose target
    // names no existing window. Noted; a view is made only when the test
    // asks for pop-ups, else the page gets none (window.open answers null).
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action,
                                gpointer self) {
        auto* test = static_cast<PageScripts*>(self);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        test->new_windows.push_back(uri ? uri : "");
        if (!test->make_popups)
            return nullptr;
        auto opened = std::make_unique<Opened>();
        opened->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
        g_signal_connect(opened->view, "decide-policy", G_CALLBACK(note_navigation),
                         &opened->navigations);
        g_signal_connect(opened->view, "print", G_CALLBACK(count_print), &opened->native_prints);
        g_signal_connect(opened->view, "load-failed", G_CALLBACK(keep_page), nullptr);
        g_signal_connect(opened->view, "ready-to-show", G_CALLBACK(on_ready_to_show), opened.get());
        opened->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_container_add(GTK_CONTAINER(opened->window), GTK_WIDGET(opened->view));
        gtk_widget_show_all(opened->window);
        auto* widget = GTK_WIDGET(opened->view);
        test->popups.push_back(std::move(opened));
        return widget;
    }

    std::unique_ptr<WebViewHarness> web;
    std::vector<std::string> new_windows;
    bool make_popups = false;
    std::vector<std::unique_ptr<Opened>> popups;
    int native_prints = 0;
};

// Names each case of a parameterised suite after its `name` field.
constexpr auto kCaseName = [](const auto& p) { return std::string(p.param.name); };

// --- external links ------------------------------------------------------------

// Every link of the page, each with an id. The page notes, after the
// document's listeners have run, whether a click's default action was
// prevented, and then prevents it itself so that the page never leaves.
const char* const kLinks = R"HTML(
<a id="other" href="https://other.test/path?q=1#part">other site</a>
<a id="nested" href="https://other.test/nested"><span><b id="inner">inside</b></span></a>
<a id="other-http" href="http://other.test/">other site over http</a>
<a id="scheme" href="https://site.test/dir/page.html">the site over https</a>
<a id="port" href="http://site.test:8080/">the site on another port</a>
<a id="protocol-relative" href="//other.test/p">protocol-relative</a>
<a id="self-target" href="https://other.test/self" target="_self">target _self</a>
<a id="same" href="http://site.test/elsewhere">the site</a>
<a id="default-port" href="http://site.test:80/x">the site with its port written out</a>
<a id="relative" href="next.html">relative</a>
<a id="fragment" href="#top">fragment</a>
<a id="mail" href="mailto:someone@other.test">mail</a>
<a id="phone" href="tel:+4912345">phone</a>
<a id="blank" href="https://other.test/blank" target="_blank">target _blank</a>
<a id="download" href="https://other.test/file.zip" download>download</a>
<a id="download-named" href="https://other.test/file.zip" download="x.zip">download named</a>
<a id="prevented" href="https://other.test/prevented">prevented by the page</a>
<a id="no-href"><span id="no-href-inner">no href</span></a>
<p id="plain">plain text</p>
<script>
  window.clicks = [];
  document.getElementById("prevented").addEventListener("click", (e) => e.preventDefault());
  window.addEventListener("click", (e) => {
    window.clicks.push(e.defaultPrevented);
    e.preventDefault();
  });
</script>
)HTML";

struct ClickCase {
    const char* name;
    const char* element;
    int button;
    const char* modifiers; // MouseEvent init members, e.g. "ctrlKey: true"
    // The new window the script asks for; null when it leaves the click alone.
    const char* opened;
};

const ClickCase kClicks[] = {
    {"AnotherSite", "other", 0, "", "https://other.test/path?q=1#part"},
    {"InsideALink", "inner", 0, "", "https://other.test/nested"},
    {"AnotherSiteOverHttp", "other-http", 0, "", "http://other.test/"},
    {"TheSiteOverAnotherScheme", "scheme", 0, "", "https://site.test/dir/page.html"},
    {"TheSiteOnAnotherPort", "port", 0, "", "http://site.test:8080/"},
    {"ProtocolRelative", "protocol-relative", 0, "", "http://other.test/p"},
    {"TargetSelf", "self-target", 0, "", "https://other.test/self"},
    {"WithModifierKeys", "other", 0, "ctrlKey: true, shiftKey: true, altKey: true, metaKey: true",
     "https://other.test/path?q=1#part"},
    {"SameOrigin", "same", 0, "", nullptr},
    {"SameOriginWithItsPortWrittenOut", "default-port", 0, "", nullptr},
    {"Relative", "relative", 0, "", nullptr},
    {"Fragment", "fragment", 0, "", nullptr},
    {"Mailto", "mail", 0, "", nullptr},
    {"Tel", "phone", 0, "", nullptr},
    {"TargetBlank", "blank", 0, "", nullptr},
    {"DownloadAttribute", "download", 0, "", nullptr},
    {"NamedDownload", "download-named", 0, "", nullptr},
    {"PreventedByThePage", "prevented", 0, "", nullptr},
    {"MiddleButton", "other", 1, "", nullptr},
    {"SecondaryButton", "other", 2, "", nullptr},
    {"AnchorWithoutHref", "no-href-inner", 0, "", nullptr},
    {"NotALink", "plain", 0, "", nullptr},
};

void PrintTo(const ClickCase& c, std::ostream* out) {
    *out << c.name;
}

class ExternalLinks : public PageScripts, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ExternalLinks, SendsOnlyPrimaryClicksOnOtherWebOriginsToANewWindow) {
    const ClickCase& c = GetParam();
    load(kLinks);
    json clicked =
        js("(() => { const e = new MouseEvent('click', {bubbles: true, cancelable: true, "
           "button: " +
           std::to_string(c.button) + (*c.modifiers ? ", " : "") + c.modifiers +
           "}); document.getElementById(" + js_string(c.element) +
           ").dispatchEvent(e); return window.clicks; })()");
    flush_new_window_requests();

    // The page itself prevents the "prevented" click before the script.
    bool prevented_by_page = std::string(c.element) == "prevented";
    EXPECT_EQ(clicked, json::array({c.opened != nullptr || prevented_by_page}));
    if (c.opened)
        EXPECT_EQ(new_windows, std::vector<std::string>{c.opened});
    else
        EXPECT_TRUE(new_windows.empty()) << new_windows.front();
    EXPECT_EQ(web->uri(), kPageUrl);
}

INSTANTIATE_TEST_SUITE_P(Clicks, ExternalLinks, ::testing::ValuesIn(kClicks), kCaseName);

TEST_F(PageScripts, ALinkWithTargetBlankStillReachesTheNewWindowRequestOnItsOwn) {
    // Without the page's own handler: the web view opens the link itself,
    // and the script adds no second request.
    load(R"(<a id="blank" href="https://other.test/blank" target="_blank">x</a>)");
    js("document.getElementById('blank').click()");
    flush_new_window_requests();
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://other.test/blank"});
}

TEST_F(PageScripts, ALinkToAnotherSiteFollowsTheDocumentBase) {
    // The address a click would load is the link's own, so a base element
    // that points elsewhere makes a relative link one of another site.
    load(R"(<base href="https://other.test/docs/"><a id="rel" href="guide.html">x</a>
            <script>window.addEventListener("click", (e) => e.preventDefault());</script>)");
    js("document.getElementById('rel').click()");
    flush_new_window_requests();
    EXPECT_EQ(new_windows, std::vector<std::string>{"https://other.test/docs/guide.html"});
}

TEST_F(PageScripts, ClicksInASubFrameAreLeftAlone) {
    // The script run again inside a sub-frame, as a page's own copy of it
    // would: it must stand back there.
    load(R"(<iframe id="f" srcdoc="<a id='l' href='https://other.test/framed'>x</a>"></iframe>)");
    wait("document.getElementById('f').contentDocument?.getElementById('l')");
    json result = js("(() => { const w = document.getElementById('f').contentWindow;"
                     "const nativePrint = w.print;"
                     "w.eval(" +
                     js_string(both_scripts()) +
                     ");"
                     "w.addEventListener('click', (e) => { w.seen = e.defaultPrevented;"
                     " e.preventDefault(); });"
                     "w.document.getElementById('l').click();"
                     "return [w.seen, w.print === nativePrint]; })()");
    flush_new_window_requests();
    EXPECT_EQ(result, json::array({false, true}));
    EXPECT_TRUE(new_windows.empty());
}

TEST_F(PageScripts, LeaveNoGlobalsBehind) {
    // The page's own window names, with and without the scripts.
    const char* names = "Object.getOwnPropertyNames(window).sort()";
    load("<p>x</p>", "");
    json without = js(names);
    load("<p>x</p>");
    EXPECT_EQ(js(names), without);
}

// --- printing --------------------------------------------------------------------

TEST_F(PageScripts, ThePagesPrintNavigatesToThePrintScheme) {
    load("<p>to print</p>");
    std::vector<std::string> navigations;
    g_signal_connect(web->view(), "decide-policy", G_CALLBACK(note_navigation), &navigations);
    EXPECT_EQ(js("window.print() ?? null"), nullptr);
    wait_until([&] { return !navigations.empty(); }, "a navigation");
    EXPECT_EQ(navigations, std::vector<std::string>{"tovra-print:"});
    EXPECT_EQ(native_prints, 0);
    // The page is still the one that printed.
    EXPECT_EQ(js("document.body.textContent"), "to print");
}

struct OpenCase {
    const char* name;
    const char* arguments; // the arguments of window.open, as JavaScript
    // When the window shows its document, as JavaScript on `w`.
    const char* ready;
    // Whether the opener writes a document into the window before printing.
    bool written;
    bool prints_through_the_app;
};

const OpenCase kOpens[] = {
    {"NoArguments", "", "true", true, true},
    {"Undefined", "undefined", "true", true, true},
    {"EmptyAddress", "''", "true", true, true},
    {"AboutBlank", "'about:blank'", "true", true, true},
    {"AboutBlankWithNameAndFeatures", "'about:blank', 'preview', 'width=333,height=222'", "true",
     true, true},
    {"AboutBlankWithAQuery", "'about:blank?x'", "w.location.href === 'about:blank?x'", true, false},
    {"ABlobDocument", "URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}))",
     "w.document.body?.textContent === 'blob'", false, false},
};

void PrintTo(const OpenCase& c, std::ostream* out) {
    *out << c.name;
}

class OpenedWindows : public PageScripts, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenedWindows, PrintThroughTheAppOnlyWhenBlank) {
    const OpenCase& c = GetParam();
    make_popups = true;
    load("<p>opener</p>");
    json opened = js(std::string("(() => { const w = window.open(") + c.arguments +
                     "); window.opened = w; return w !== null && w.opener === window; })()");
    ASSERT_EQ(opened, true);
    ASSERT_EQ(popups.size(), 1u);
    Opened& popup = *popups[0];
    wait(std::string("(() => { const w = window.opened; return ") + c.ready + "; })()");
    // The opener writes its document into the window and prints it, as a
    // print preview does.
    if (c.written)
        js("(() => { const d = window.opened.document; d.write('<p>preview</p>'); d.close();"
           " return null; })()");
    size_t before = popup.navigations.size();
    js("void window.opened.print()");
    wait_until([&] { return popup.navigations.size() > before || popup.native_prints > 0; },
               "the window to print");
    std::vector<std::string> after(popup.navigations.begin() + static_cast<long>(before),
                                   popup.navigations.end());
    if (c.prints_through_the_app) {
        EXPECT_EQ(after, std::vector<std::string>{"tovra-print:"});
        EXPECT_EQ(popup.native_prints, 0);
    } else {
        EXPECT_EQ(popup.native_prints, 1);
        EXPECT_TRUE(after.empty()) << after.front();
    }
    // The page's own print is untouched by the window's.
    EXPECT_EQ(native_prints, 0);
    if (std::string(c.name) == "AboutBlankWithNameAndFeatures") {
        // All arguments reach the kept window.open.
        EXPECT_EQ(js("window.opened.name"), "preview");
        wait_until([&] { return popup.requested_width != 0; }, "the requested geometry");
        EXPECT_EQ(popup.requested_width, 333);
    }
}

INSTANTIATE_TEST_SUITE_P(Opens, OpenedWindows, ::testing::ValuesIn(kOpens), kCaseName);

TEST_F(PageScripts, ADeniedWindowOpenStillAnswersNull) {
    load("<p>x</p>");
    EXPECT_EQ(js("window.open('about:blank')"), nullptr);
    EXPECT_EQ(new_windows, std::vector<std::string>{"about:blank"});
}

} // namespace
