// Pop-up windows of the GTK backend, with the window `main` on the stand-in
// site running the whole init script: what reaches the new-window hook, how
// a pop-up is built and shown, that neither it nor a foreign sub-frame runs
// any of the page scripts or reaches the bridge, that its printing prints it,
// and that the page can close it.

#include "main/app.h"
#include "main/navigation.h"
#include "main/setup.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"
#include "standin.h"

#include "gtk_app_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovra::test::StandIn;
using tovra::test::StandInOptions;
namespace platform = tovra::platform;
namespace gtk_testing = tovra::platform::gtk::testing;

// Builds the application on the GTK backend with the compiled-in context, in
// a home folder of its own and under an identifier of its own (tests run in
// parallel on one session bus), runs `body` once the loop is ready and ends
// the loop after it.
void with_app(const std::function<void(const platform::Application&)>& body) {
    tovra::test::with_gtk_app("popup", body);
}

json run(const platform::Window& window, const std::string& body) {
    return tovra::test::run_in(window, body);
}

// Waits until `condition` (a JavaScript expression) holds in the window.
bool wait_for(const platform::Window& window, const std::string& condition) {
    std::string last;
    bool held = gtk_testing::pump_until(
        [&] {
            auto answer = gtk_testing::run_script(window, "return !!(" + condition + ");", 1s);
            last = answer ? *answer : answer.error().message;
            return answer && *answer == "true";
        },
        10s);
    EXPECT_TRUE(held) << "still not true: " << condition << " (last: " << last << ")";
    return held;
}

bool wait_for_page(const platform::Window& window, const std::string& url) {
    return wait_for(window, "location.href === " + json(url).dump() +
                                " && document.readyState === \"complete\"");
}

// What a document sees of the init script and the bridge, and what becomes
// of its every way of calling the bridge: the page-side bridge of its own,
// a script message handler, and the bridge of its top window. An async
// function expression, evaluated where the document lives.
const char* kProbe = R"JS(async () => {
  const settle = (p) => p.then(() => "accepted", (e) => "refused: " + e);
  const command = "plugin:window|set_background_color";
  const args = { value: [1, 2, 3, 255] };
  const seen = {
    start: typeof window.__TOVRA_START__,
    desktop: typeof window.__TOVRA_DESKTOP__,
    os: typeof window.__TOVRA_DESKTOP_OS__,
    find: typeof window.__tovraFind,
    findBar: !!document.querySelector("tovra-find"),
    bridge: typeof window.__TOVRA_IPC__,
    handler: typeof window.webkit?.messageHandlers?.tovra_ipc,
  };
  const calls = [];
  if (window.__TOVRA_IPC__)
    calls.push(await settle(window.__TOVRA_IPC__.invoke(command, args)));
  const handler = window.webkit?.messageHandlers?.tovra_ipc;
  if (handler)
    calls.push(await settle(handler.postMessage(JSON.stringify({ command, args }))));
  if (window.top !== window) {
    try {
      calls.push(await settle(window.top.__TOVRA_IPC__.invoke(command, args)));
    } catch (error) {
      calls.push("the top window is out of reach");
    }
  }
  return { seen, calls };
}
)JS";

const json kNothingSeen = {{"start", "undefined"},  {"desktop", "undefined"},
                           {"os", "undefined"},     {"find", "undefined"},
                           {"findBar", false},      {"bridge", "undefined"},
                           {"handler", "undefined"}};

// The window `main` on the stand-in site with the app's own init script and
// navigation policy. Its new-window hook notes every request; blank and blob
// documents go to the app's policy, which builds the pop-up, and every
// other request is denied here, so that no browser starts and `main` stays.
struct Shell {
    const platform::Application& app;
    std::string site;
    // Shared with the hooks, which the window may still call while it is
    // torn down after the test.
    std::shared_ptr<std::vector<std::string>> noted = std::make_shared<std::vector<std::string>>();
    std::vector<std::string>& requests = *noted;
    std::optional<platform::Window> main;

    Shell(const platform::Application& application, const StandIn& standin)
        : app(application), site(standin.site_url()) {
        std::string start = site + "/";
        auto start_url = tovra::url::parse(start);
        EXPECT_TRUE(start_url.ok());
        platform::WindowSettings settings;
        settings.label = "main";
        settings.url_kind = platform::WindowUrlKind::External;
        // A page of the site where a signed-out visitor may stay.
        settings.url = page_url();
        settings.title = "Tovra";
        settings.inner_size = platform::Size{640, 480};
        settings.initialization_script =
            tovra::make_init_script(tovra::make_start_snippet(start, "0.6.0", "macos"));
        settings.on_navigation = [app = app](const std::string& target) {
            return tovra::on_main_navigation(app, target);
        };
        settings.on_new_window = [app = app, noted = noted, start_url = start_url.value()](
                                     const platform::NewWindowRequest& request) {
            noted->push_back(request.url);
            auto target = tovra::url::parse(request.url);
            if (target && (target->scheme() == "about" || target->scheme() == "blob"))
                return tovra::on_new_window(app, start_url, request);
            return platform::NewWindowDecision::deny();
        };
        auto window = app.build_window(std::move(settings));
        EXPECT_TRUE(window.ok()) << window.error().message;
        if (window.ok())
            main = *window;
    }

    std::string page_url() const { return site + "/onboarding/signup"; }

    bool ready() { return main && wait_for_page(*main, page_url()); }

    // Waits until the hook has been asked `count` times.
    bool wait_for_requests(size_t count) {
        gtk_testing::pump_until([&] { return requests.size() >= count; }, 10s);
        return requests.size() >= count;
    }

    // Asks for one more window and waits for its request: requests reach
    // the hook in order, so any request still on its way from what the page
    // did before has arrived by then.
    void flush() {
        size_t before = requests.size();
        run(*main, "window.open('https://flush.example/'); return null;");
        ASSERT_TRUE(wait_for_requests(before + 1));
        ASSERT_EQ(requests.back(), "https://flush.example/");
        requests.pop_back();
    }

    // The pop-up that the next request will be built as.
    static std::string next_popup() {
        return "popup-" + std::to_string(tovra::POPUP_COUNTER.load());
    }

    // Opens a blank pop-up from `main`, writes `html` into it as its opener
    // and keeps it as `window.<name>` of `main`; answers it once it shows.
    std::optional<platform::Window> open_written(const std::string& html,
                                                 const std::string& name = "written") {
        std::string label = next_popup();
        run(*main, "const w = window.open(''); w.document.write(" + json(html).dump() +
                       "); w.document.close(); window." + name + " = w; return null;");
        return wait_for_window(label);
    }

    // Waits until the window `label` exists and is on screen.
    std::optional<platform::Window> wait_for_window(const std::string& label) {
        std::optional<platform::Window> window;
        bool shown = gtk_testing::pump_until(
            [&] {
                window = app.get_window(label);
                if (!window)
                    return false;
                auto facts = gtk_testing::window_facts(*window);
                return facts.ok() && facts->mapped;
            },
            10s);
        EXPECT_TRUE(shown) << label << " did not show";
        return shown ? window : std::nullopt;
    }
};

// The web view inside a toolkit window.
WebKitWebView* find_view(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget))
        return WEBKIT_WEB_VIEW(widget);
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    WebKitWebView* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child && !found; child = child->next)
        found = find_view(GTK_WIDGET(child->data));
    g_list_free(children);
    return found;
}

// The web view of the window whose page has the title.
WebKitWebView* view_titled(const std::string& title) {
    WebKitWebView* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item && !found; item = item->next) {
        WebKitWebView* view = find_view(GTK_WIDGET(item->data));
        const char* shown = view ? webkit_web_view_get_title(view) : nullptr;
        if (shown && title == shown)
            found = view;
    }
    g_list_free(toplevels);
    return found;
}

// The print dialogs shown while it lives: for each, the title of the page in
// the window it belongs to. Each dialog is cancelled as soon as it shows, so
// nothing waits for a user. A dialog runs a main loop of its own, which this
// source is polled from.
class PrintDialogs {
  public:
    PrintDialogs() { m_source = g_timeout_add(10, &PrintDialogs::poll, this); }
    ~PrintDialogs() { g_source_remove(m_source); }
    PrintDialogs(const PrintDialogs&) = delete;
    PrintDialogs& operator=(const PrintDialogs&) = delete;

    const std::vector<std::string>& shown() const { return m_shown; }

  private:
    static gboolean poll(gpointer self) {
        auto* dialogs = static_cast<PrintDialogs*>(self);
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* item = toplevels; item; item = item->next) {
            auto* window = GTK_WIDGET(item->data);
            if (std::string(G_OBJECT_TYPE_NAME(window)) != "GtkPrintUnixDialog" ||
                !gtk_widget_get_mapped(window))
                continue;
            GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(window));
            WebKitWebView* view = parent ? find_view(GTK_WIDGET(parent)) : nullptr;
            const char* title = view ? webkit_web_view_get_title(view) : nullptr;
            dialogs->m_shown.push_back(title ? title : "(no page)");
            gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CANCEL);
        }
        g_list_free(toplevels);
        return G_SOURCE_CONTINUE;
    }

    guint m_source = 0;
    std::vector<std::string> m_shown;
};

class GtkPopup : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = StandIn::start();
        ASSERT_TRUE(started.ok()) << started.error().message;
        site.emplace(std::move(started.value()));
    }

    std::optional<StandIn> site;
};

TEST_F(GtkPopup, EachRequestReachesTheNewWindowHookOnce) {
    struct Case {
        const char* name;
        const char* script; // run in `main`
        std::string expected;
        bool popup; // whether the app's policy builds a pop-up for it
    };
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        const Case cases[] = {
            {"window.open()", "window.open()", "about:blank", true},
            {"window.open('')", "window.open('')", "about:blank", true},
            {"window.open('about:blank')", "window.open('about:blank', 'named')", "about:blank",
             true},
            {"window.open of another site", "window.open('https://elsewhere.example/a?b=1')",
             "https://elsewhere.example/a?b=1", false},
            {"window.open of a relative address", "window.open('/workspace')",
             shell.site + "/workspace", false},
            {"a link with target _blank",
             "const a = document.createElement('a'); a.href = 'https://elsewhere.example/blank';"
             "a.target = '_blank'; document.body.append(a); a.click();",
             "https://elsewhere.example/blank", false},
            {"a link with target _blank to the site",
             "const a = document.createElement('a'); a.href = '/blank-here';"
             "a.target = '_blank'; document.body.append(a); a.click();",
             shell.site + "/blank-here", false},
            {"a link to another site",
             "const a = document.createElement('a'); a.href = 'https://elsewhere.example/link';"
             "document.body.append(a); a.click();",
             "https://elsewhere.example/link", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            shell.requests.clear();
            uint64_t number = tovra::POPUP_COUNTER.load();
            run(*shell.main, std::string(c.script) + "; return null;");
            shell.flush();
            EXPECT_EQ(shell.requests, std::vector<std::string>{c.expected});
            // A pop-up takes the next number, and only a pop-up takes one.
            EXPECT_EQ(app.get_window("popup-" + std::to_string(number)).has_value(), c.popup);
            EXPECT_EQ(tovra::POPUP_COUNTER.load(), number + (c.popup ? 1 : 0));
            // `main` stayed where it was.
            EXPECT_EQ(run(*shell.main, "return location.href;"), json(shell.page_url()));
        }
    });
}

TEST_F(GtkPopup, IsTitledTovraAndTakesTheRequestedGeometry) {
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        std::string label = Shell::next_popup();
        EXPECT_EQ(run(*shell.main, "return window.open('', '', "
                                   "'width=420,height=300,left=60,top=70') !== null;"),
                  true);
        auto popup = shell.wait_for_window(label);
        ASSERT_TRUE(popup);
        auto facts = gtk_testing::window_facts(*popup);
        ASSERT_TRUE(facts.ok());
        EXPECT_EQ(facts->title, "Tovra");
        EXPECT_FALSE(facts->has_menu_bar);
        EXPECT_EQ(facts->content.width, 420);
        EXPECT_EQ(facts->content.height, 300);
        EXPECT_EQ(run(*popup, "return [innerWidth, innerHeight, screenX, screenY];"),
                  json::array({420, 300, 60, 70}));

        // Without a size the pop-up still shows, at the shell's default.
        std::string plain = Shell::next_popup();
        run(*shell.main, "window.open(); return null;");
        EXPECT_TRUE(shell.wait_for_window(plain));
    });
}

// Neither a pop-up, whatever its opener and wherever it goes, nor a sub-frame
// of another origin gets any of the page scripts or a way to the bridge,
// while the site's page in `main` keeps both.
TEST_F(GtkPopup, NoPopUpOrForeignFrameReachesThePageScriptsOrTheBridge) {
    StandInOptions elsewhere;
    elsewhere.host = "127.0.0.2";
    auto other = StandIn::start(elsewhere);
    ASSERT_TRUE(other.ok()) << other.error().message;
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        // The compact title bar, whose colour the bridge sets.
        auto native = shell.main->native_window();
        ASSERT_TRUE(native.ok());
        ASSERT_TRUE((*native)->set_toolbar().ok());
        auto title_bar = [&] {
            auto facts = gtk_testing::window_facts(*shell.main);
            EXPECT_TRUE(facts.ok());
            return facts.ok() ? facts->title_bar_color : std::nullopt;
        };
        auto before = title_bar();
        auto probe_in = [](const platform::Window& window) {
            return run(window, std::string("return await (") + kProbe + ")();");
        };

        struct Case {
            const char* name;
            // Opens the pop-up from `main`, or answers how a frame fares.
            std::function<std::optional<platform::Window>()> open;
        };
        const Case cases[] = {
            {"a blank pop-up its opener writes into",
             [&] {
                 auto popup =
                     shell.open_written("<title>Written</title><p>written by the opener</p>");
                 if (popup) {
                     EXPECT_EQ(run(*popup, "return document.body.textContent;"),
                               json("written by the opener"));
                 }
                 return popup;
             }},
            {"a blob pop-up",
             [&] {
                 std::string label = Shell::next_popup();
                 run(*shell.main, R"JS(
                     window.open(URL.createObjectURL(new Blob(["<p>a generated document</p>"],
                                                              {type: "text/html"})));
                     return null;)JS");
                 auto popup = shell.wait_for_window(label);
                 if (popup) {
                     EXPECT_TRUE(
                         wait_for(*popup, "document.body?.textContent === 'a generated document'"));
                     EXPECT_EQ(run(*popup, "return location.protocol;"), json("blob:"));
                 }
                 return popup;
             }},
            {"a blank pop-up opened without an opener",
             [&] {
                 std::string label = Shell::next_popup();
                 EXPECT_EQ(
                     run(*shell.main, "return window.open('about:blank', '_blank', 'noopener');"),
                     nullptr);
                 auto popup = shell.wait_for_window(label);
                 if (popup) {
                     EXPECT_EQ(run(*popup, "return window.opener;"), nullptr);
                 }
                 return popup;
             }},
            {"a pop-up that drops its opener and loads a page of the site",
             [&] {
                 std::string label = Shell::next_popup();
                 run(*shell.main, "window.open(''); return null;");
                 auto popup = shell.wait_for_window(label);
                 if (popup) {
                     run(*popup, "window.opener = null; location.href = " +
                                     json(shell.site + "/").dump() + "; return null;");
                     EXPECT_TRUE(wait_for_page(*popup, shell.site + "/"));
                 }
                 return popup;
             }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto popup = c.open();
            ASSERT_TRUE(popup);
            auto probed = probe_in(*popup);
            EXPECT_EQ(probed["seen"], kNothingSeen);
            EXPECT_EQ(probed["calls"], json::array());
            EXPECT_EQ(title_bar(), before);
        }

        {
            SCOPED_TRACE("a sub-frame of another origin in main");
            std::string script = R"JS(
                const frame = document.createElement("iframe");
                frame.src = FRAME_URL;
                const loaded = new Promise((resolve) => frame.addEventListener("load", resolve));
                document.body.append(frame);
                await loaded;
                const answer = new Promise((resolve) => addEventListener("message", (event) => {
                  if (event.source === frame.contentWindow) resolve(event.data);
                }));
                frame.contentWindow.postMessage(PROBE, "*");
                const result = await answer;
                frame.remove();
                return result;)JS";
            auto put = [&script](const std::string& name, const std::string& value) {
                script.replace(script.find(name), name.size(), json(value).dump());
            };
            put("FRAME_URL", other->site_url() + "/eval-frame.html");
            put("PROBE", std::string("(") + kProbe + ")()");
            auto framed = run(*shell.main, script);
            ASSERT_TRUE(framed.contains("result")) << framed;
            EXPECT_EQ(framed["result"]["seen"], kNothingSeen);
            EXPECT_EQ(framed["result"]["calls"], json::array({"the top window is out of reach"}));
            EXPECT_EQ(title_bar(), before);
        }

        // The site's page in `main`: everything, and the call goes through.
        auto in_main = probe_in(*shell.main);
        EXPECT_EQ(in_main["seen"], (json{{"start", "string"},
                                         {"desktop", "string"},
                                         {"os", "string"},
                                         {"find", "object"},
                                         {"findBar", false},
                                         {"bridge", "object"},
                                         {"handler", "undefined"}}));
        EXPECT_EQ(in_main["calls"], json::array({"accepted"}));
        EXPECT_EQ(title_bar(), (platform::Rgba{1, 2, 3, 255}));
    });
}

TEST_F(GtkPopup, PrintingPrintsTheWindowThatAsksAndThePageStays) {
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        PrintDialogs dialogs;
        auto popup = shell.open_written("<title>Preview</title><p>to print</p>", "preview");
        ASSERT_TRUE(popup);

        struct Case {
            const char* name;
            const platform::Window& window; // where the script runs
            const char* script;
            const char* printed; // the title of the page whose window prints
        };
        const Case cases[] = {
            {"the opener prints the pop-up", *shell.main, "window.preview.print()", "Preview"},
            {"the pop-up prints itself", *popup, "print()", "Preview"},
            {"main prints itself", *shell.main, "print()", "Tovra"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            size_t before = dialogs.shown().size();
            run(c.window, std::string(c.script) + "; return null;");
            gtk_testing::pump_until([&] { return dialogs.shown().size() > before; }, 10s);
            ASSERT_EQ(dialogs.shown().size(), before + 1);
            EXPECT_EQ(dialogs.shown().back(), c.printed);
            // Both pages are still what they were.
            EXPECT_EQ(run(*popup, "return document.body.textContent;"), json("to print"));
            EXPECT_EQ(run(*shell.main, "return [location.href, document.title];"),
                      json::array({shell.page_url(), "Tovra"}));
        }
        // One print each, and none later.
        run(*shell.main, "return new Promise((r) => setTimeout(r, 100));");
        EXPECT_EQ(dialogs.shown().size(), 3u);
    });
}

TEST_F(GtkPopup, StaysOnItsPageWhenItsPolicyDeniesANavigation) {
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        auto popup = shell.open_written("<title>Kept</title><p>kept</p>");
        ASSERT_TRUE(popup);
        // Each load of the pop-up's view ends with one "finished", also one
        // that its policy stopped.
        WebKitWebView* view = nullptr;
        ASSERT_TRUE(gtk_testing::pump_until([&] { return (view = view_titled("Kept")); }, 10s));
        int finished = 0;
        gulong handler =
            g_signal_connect(view, "load-changed",
                             G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer count) {
                                 if (event == WEBKIT_LOAD_FINISHED)
                                     ++*static_cast<int*>(count);
                             }),
                             &finished);
        // A pop-up loads neither the app's own pages nor download links.
        for (const char* target :
             {"tovra-app://localhost/index.html", "tovra-download:notify/0123456789abcdef"}) {
            SCOPED_TRACE(target);
            int before = finished;
            run(*popup, "location.href = " + json(target).dump() + "; return null;");
            EXPECT_TRUE(gtk_testing::pump_until([&] { return finished > before; }, 10s));
            EXPECT_EQ(run(*popup, "return [document.title, document.body.textContent];"),
                      json::array({"Kept", "kept"}));
        }
        g_signal_handler_disconnect(view, handler);
    });
}

TEST_F(GtkPopup, ClosesWhenItsPageClosesIt) {
    with_app([&](const platform::Application& app) {
        Shell shell(app, *site);
        ASSERT_TRUE(shell.ready());
        std::string label = Shell::next_popup();
        run(*shell.main, "window.preview = window.open(''); return null;");
        auto popup = shell.wait_for_window(label);
        ASSERT_TRUE(popup);
        run(*popup, "window.close(); return null;");
        EXPECT_TRUE(gtk_testing::pump_until([&] { return !app.get_window(label); }, 10s));
        EXPECT_EQ(run(*shell.main, "return window.preview.closed;"), true);
        EXPECT_TRUE(app.get_window("main").has_value());
    });
}

} // namespace
