// The GTK backend in a real window with a real web view: the window `main`
// as setup builds it, the page-integration globals per origin and frame, and
// the page bridge's capability check.

#include "common/http.h"
#include "main/app.h"
#include "main/menu.h"
#include "main/setup.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"
#include "platform/window_state.h"
#include "standin.h"
#include "webview_harness.h"

#include "gtk_app_fixture.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tovra::test::navigate_and_wait;
using tovra::test::StandIn;
using tovra::test::StandInOptions;
using tovra::test::wait_for_page;
namespace platform = tovra::platform;
namespace gtk_testing = tovra::platform::gtk::testing;

void with_app(const std::function<void(const platform::Application&)>& body,
              platform::Builder builder = {}) {
    tovra::test::with_gtk_app("gtk", body, std::move(builder));
}

// The same stand-in on another loopback address: another origin, and one the
// capability does not list.
StandInOptions other_address() {
    StandInOptions options;
    options.host = "127.0.0.2";
    return options;
}

// The snippet alone: the page scripts after it would send a signed-out
// visitor of the site on to the sign-up page.
std::string script_of(const std::string& start_url) {
    return tovra::make_start_snippet(start_url, "0.6.0", "macos");
}

platform::Window open_window(const platform::Application& app, const std::string& label,
                             const std::string& url, std::string init_script) {
    platform::WindowSettings settings;
    settings.label = label;
    settings.url_kind = platform::WindowUrlKind::External;
    settings.url = url;
    settings.title = "Tovra";
    settings.inner_size = platform::Size{640, 480};
    settings.initialization_script = std::move(init_script);
    auto window = app.build_window(std::move(settings));
    EXPECT_TRUE(window.ok()) << window.error().message;
    return *window;
}

nlohmann::json run(const platform::Window& window, const std::string& body) {
    return tovra::test::run_in(window, body);
}

const char* kGlobals = R"JS(
return {
  start: window.__TOVRA_START__ ?? null,
  desktop: window.__TOVRA_DESKTOP__ ?? null,
  os: window.__TOVRA_DESKTOP_OS__ ?? null,
  bridge: typeof window.__TOVRA_IPC__,
};
)JS";

TEST(GtkMainWindow, HasItsInnerSizeAMinimumAndTheCompactTitleBar) {
    with_app([](const platform::Application& app) {
        ASSERT_TRUE(tovra::setup_app(app).ok());
        auto window = app.get_window("main");
        ASSERT_TRUE(window.has_value());
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] {
                auto facts = gtk_testing::window_facts(*window);
                return facts && facts->mapped && facts->content.width == 1280;
            },
            10s));
        auto facts = gtk_testing::window_facts(*window);
        ASSERT_TRUE(facts.ok());
        EXPECT_EQ(facts->content.width, tovra::MAIN_WINDOW_SIZE.width);
        EXPECT_EQ(facts->content.height, tovra::MAIN_WINDOW_SIZE.height);
        EXPECT_EQ(facts->title, "Tovra");
        EXPECT_TRUE(facts->has_menu_bar);
        EXPECT_TRUE(facts->header_bar_is_titlebar);
        EXPECT_TRUE(facts->header_bar_shows_no_text);
        EXPECT_EQ(facts->close_icon, "window-close-symbolic");

        // Dragged smaller than the minimum, the web view keeps the minimum.
        gtk_testing::resize_toplevel(*window, 300, 200);
        gtk_testing::pump_until(
            [&] {
                auto now = gtk_testing::window_facts(*window);
                return now && now->content.width == tovra::MAIN_WINDOW_MIN_SIZE.width;
            },
            5s);
        facts = gtk_testing::window_facts(*window);
        ASSERT_TRUE(facts.ok());
        EXPECT_EQ(facts->content.width, tovra::MAIN_WINDOW_MIN_SIZE.width);
        EXPECT_EQ(facts->content.height, tovra::MAIN_WINDOW_MIN_SIZE.height);

        // The title bar's close button closes the window: nothing here keeps
        // `main` open on a close request (the app hides it instead).
        ASSERT_TRUE(gtk_testing::click_title_bar_close(*window));
        EXPECT_TRUE(
            gtk_testing::pump_until([&] { return !gtk_testing::window_facts(*window).ok(); }, 10s));
    });
}

TEST(GtkStart, TheFirstWindowOnScreenLetsTheHeldTransfersGo) {
    // ctest runs each test in a process of its own: this transfer is the
    // process's first.
    if (tovra::http::library_loaded())
        GTEST_SKIP() << "a transfer of this process loaded libcurl already";
    // Held far longer than the test runs: only the window's map can let the
    // transfer go in time.
    tovra::http::hold_library_load(std::chrono::minutes(10));
    with_app([](const platform::Application& app) {
        std::atomic<bool> answered{false};
        std::thread transfer([&answered] {
            auto client = tovra::http::Client::create({});
            if (client)
                // Nothing listens there: any answer, a refusal too, means the
                // library loaded.
                (void)client->send(
                    tovra::http::Request{"GET", "http://127.0.0.1:9/", {}, std::nullopt});
            answered = true;
        });
        gtk_testing::pump_until([] { return false; }, 300ms);
        EXPECT_FALSE(answered) << "the transfer did not wait for the window";
        auto window = open_window(app, "main", "about:blank", "");
        EXPECT_TRUE(gtk_testing::pump_until([&] { return answered.load(); }, 20s));
        auto facts = gtk_testing::window_facts(window);
        EXPECT_TRUE(facts && facts->mapped);
        if (!answered)
            tovra::http::release_library_load();
        transfer.join();
    });
}

TEST(GtkPageGlobals, OnlyTheSitesMainFrameSeesTheDesktopGlobals) {
    auto site = StandIn::start();
    ASSERT_TRUE(site.ok()) << site.error().message;
    // Another origin: the same stand-in on another loopback address.
    auto other = StandIn::start(other_address());
    ASSERT_TRUE(other.ok()) << other.error().message;
    std::string start = site->site_url() + "/";

    with_app([&](const platform::Application& app) {
        auto window = open_window(app, "main", site->site_url() + "/frame.html", script_of(start));
        ASSERT_TRUE(wait_for_page(window, site->site_url() + "/frame.html"));

        EXPECT_EQ(
            run(window, kGlobals),
            (nlohmann::json{
                {"start", start}, {"desktop", "0.6.0"}, {"os", "macos"}, {"bridge", "object"}}));
        // The sub-frame, same origin as the site, runs none of the script.
        auto framed = run(window, R"JS(
            const frame = document.querySelector("iframe");
            for (let i = 0; i < 200 && !frame.contentDocument?.documentElement?.dataset.globals; i++)
              await new Promise(r => setTimeout(r, 25));
            return [JSON.parse(frame.contentDocument.documentElement.dataset.globals),
                    typeof frame.contentWindow.__TOVRA_IPC__];
        )JS");
        EXPECT_EQ(framed, (nlohmann::json::array(
                              {{{"start", false}, {"desktop", false}, {"desktopOs", false}},
                               "undefined"})));

        // Another origin gets the start URL only.
        ASSERT_TRUE(navigate_and_wait(window, other->site_url() + "/"));
        EXPECT_EQ(
            run(window, kGlobals),
            (nlohmann::json{
                {"start", start}, {"desktop", nullptr}, {"os", nullptr}, {"bridge", "object"}}));

        // So does the start page. With the site gone it stays put instead of
        // handing over to the site at once.
        site->stop();
        ASSERT_TRUE(navigate_and_wait(window, "tovra-app://localhost/index.html"));
        auto on_start_page = run(window, kGlobals);
        EXPECT_EQ(on_start_page["start"], start);
        EXPECT_EQ(on_start_page["desktop"], nullptr);
        EXPECT_EQ(on_start_page["os"], nullptr);
    });
}

// Sets the title bar colour through the bridge and answers how the call
// settled.
const char* kSetColor = R"JS(
try {
  const answer = await window.__TOVRA_IPC__.invoke("plugin:window|set_background_color",
                                                   { value: [10, 20, 30, 255] });
  return { ok: true, answer: answer ?? null };
} catch (error) {
  return { ok: false, error: String(error) };
}
)JS";

TEST(GtkBridge, GrantsTheTitleBarColourOnlyToAllowedWindowsAndPages) {
    auto site = StandIn::start();
    ASSERT_TRUE(site.ok()) << site.error().message;
    auto other = StandIn::start(other_address());
    ASSERT_TRUE(other.ok()) << other.error().message;

    with_app([&](const platform::Application& app) {
        auto window = open_window(app, "main", site->site_url() + "/", "");
        ASSERT_TRUE(wait_for_page(window, site->site_url() + "/"));
        // The compact title bar, as setup installs it on `main`.
        auto native = window.native_window();
        ASSERT_TRUE(native.ok());
        ASSERT_TRUE((*native)->set_toolbar().ok());
        ASSERT_TRUE((*native)->set_toolbar_style(platform::ToolbarStyle::UnifiedCompact).ok());
        EXPECT_EQ(run(window, kSetColor), (nlohmann::json{{"ok", true}, {"answer", nullptr}}));
        auto facts = gtk_testing::window_facts(window);
        ASSERT_TRUE(facts.ok());
        ASSERT_TRUE(facts->title_bar_color.has_value());
        EXPECT_EQ(facts->title_bar_color->red, 10);
        EXPECT_EQ(facts->title_bar_color->green, 20);
        EXPECT_EQ(facts->title_bar_color->blue, 30);

        // Bad arguments and unknown commands are refused, and the promise
        // still settles.
        auto refused = run(window, R"JS(
            const settle = p => p.then(() => "resolved", e => "rejected: " + e);
            return [await settle(window.__TOVRA_IPC__.invoke("plugin:window|set_background_color",
                                                             { value: [300, 0, 0, 255] })),
                    await settle(window.__TOVRA_IPC__.invoke("plugin:shell|open", {}))];
        )JS");
        ASSERT_TRUE(refused.is_array());
        EXPECT_EQ(refused[0].get<std::string>().rfind("rejected: set_background_color takes", 0),
                  0u)
            << refused[0];
        EXPECT_EQ(
            refused[1].get<std::string>().rfind("rejected: plugin:shell|open is not allowed", 0),
            0u)
            << refused[1];

        // A page the capability does not list is refused.
        ASSERT_TRUE(navigate_and_wait(window, other->site_url() + "/"));
        auto elsewhere = run(window, kSetColor);
        EXPECT_EQ(elsewhere["ok"], false);
        EXPECT_NE(elsewhere["error"].get<std::string>().find("is not allowed for the window"),
                  std::string::npos);
        // Nor does a navigation still on its way to the site lend its
        // address to the page that is shown.
        ASSERT_TRUE(window.navigate(site->site_url() + "/__slow/1500").ok());
        auto pending = run(window, kSetColor);
        EXPECT_EQ(pending["ok"], false) << pending;
        ASSERT_TRUE(wait_for_page(window, site->site_url() + "/__slow/1500"));

        // The local start page is allowed.
        ASSERT_TRUE(navigate_and_wait(window, "tovra-app://localhost/index.html"));
        EXPECT_EQ(run(window, kSetColor)["ok"], true);

        // A window the capability does not name is refused on the site too.
        auto second = open_window(app, "other", site->site_url() + "/", "");
        ASSERT_TRUE(wait_for_page(second, site->site_url() + "/"));
        auto other_window = run(second, kSetColor);
        EXPECT_EQ(other_window["ok"], false);
        EXPECT_NE(other_window["error"].get<std::string>().find("for the window \"other\""),
                  std::string::npos);
    });
}

// The app's own menu bar in GTK: the find items and "Go" carry their
// accelerators, and their actions reach the page of `main`, also while `main`
// is hidden.
TEST(GtkMenu, TheAddedItemsHaveTheirKeysAndActOnMain) {
    auto site = StandIn::start();
    ASSERT_TRUE(site.ok()) << site.error().message;
    platform::Builder builder;
    builder.menu(tovra::build_menu);
    builder.on_menu_event(tovra::on_menu_event);

    with_app(
        [&](const platform::Application& app) {
            auto* gtk_app = GTK_APPLICATION(g_application_get_default());
            ASSERT_NE(gtk_app, nullptr);
            const std::pair<const char*, const char*> keys[] = {
                {"find", "<Primary>f"},
                {"find_next", "<Primary>g"},
                {"find_previous", "<Shift><Primary>g"},
                {"home", "<Shift><Primary>h"},
                {"back", "<Primary>bracketleft"},
                {"forward", "<Primary>bracketright"},
                {"reload", "<Primary>r"},
            };
            for (const auto& [id, accel] : keys) {
                g_auto(GStrv) actions = gtk_application_get_actions_for_accel(gtk_app, accel);
                EXPECT_TRUE(actions && actions[0] && !actions[1])
                    << id << ": " << accel << " should start exactly one action";
            }

            auto window = open_window(app, "main", site->site_url() + "/", "");
            ASSERT_TRUE(wait_for_page(window, site->site_url() + "/"));
            ASSERT_TRUE(navigate_and_wait(window, site->site_url() + "/frame.html"));
            ASSERT_TRUE(window.hide().ok());

            ASSERT_TRUE(gtk_testing::activate_menu_item(app, "back"));
            EXPECT_TRUE(wait_for_page(window, site->site_url() + "/"));
            ASSERT_TRUE(gtk_testing::activate_menu_item(app, "forward"));
            EXPECT_TRUE(wait_for_page(window, site->site_url() + "/frame.html"));
            ASSERT_TRUE(gtk_testing::activate_menu_item(app, "home"));
            EXPECT_TRUE(wait_for_page(window, "tovra-app://localhost/index.html"));
            // No find script on this page: the find items do nothing.
            EXPECT_TRUE(gtk_testing::activate_menu_item(app, "find"));
            auto visible = window.is_visible();
            ASSERT_TRUE(visible.ok());
            EXPECT_FALSE(*visible);
        },
        std::move(builder));
}

// The built-in window icon is every window's icon: what the window manager
// reads from a shown window (_NET_WM_ICON: width, height, then ARGB pixels).
TEST(GtkWindowIcon, EveryWindowShowsTheBuiltInIcon) {
    auto context = tovra::make_app_context_on_context_thread();
    ASSERT_TRUE(context.ok()) << context.error().message;
    const auto& icon = context->default_window_icon;
    ASSERT_EQ(icon.pixels.size(), 32u * 32u * 4u);

    with_app([&](const platform::Application& app) {
        auto window = open_window(app, "other", "about:blank", "");
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] {
                auto facts = gtk_testing::window_facts(window);
                return facts && facts->mapped;
            },
            10s));
        GdkWindow* shown = gtk_widget_get_window(gtk_testing::toplevel(window));
        ASSERT_NE(shown, nullptr);

        GdkAtom type = GDK_NONE;
        gint format = 0;
        gint length = 0;
        guchar* data = nullptr;
        ASSERT_TRUE(gdk_property_get(shown, gdk_atom_intern_static_string("_NET_WM_ICON"), GDK_NONE,
                                     0, G_MAXLONG, FALSE, &type, &format, &length, &data));
        // Items of format 32 come as longs.
        const auto* items = reinterpret_cast<const long*>(data);
        size_t count = static_cast<size_t>(length) / sizeof(long);
        ASSERT_EQ(format, 32);
        ASSERT_EQ(count, 2u + 32u * 32u);
        EXPECT_EQ(items[0], 32);
        EXPECT_EQ(items[1], 32);
        size_t differing = 0;
        for (size_t i = 0; i < 32u * 32u; ++i) {
            const uint8_t* rgba = &icon.pixels[i * 4];
            auto channel = [&](int c) { return static_cast<unsigned long>(rgba[c]); };
            unsigned long argb = channel(3) << 24 | channel(0) << 16 | channel(1) << 8 | channel(2);
            if ((static_cast<unsigned long>(items[2 + i]) & 0xffffffffUL) != argb)
                ++differing;
        }
        EXPECT_EQ(differing, 0u);
        g_free(data);
    });
}

// The window-state file holds physical pixels: on a screen of scale 2 a
// saved size and position are halved when the window is placed, and doubled
// again when they are saved.
TEST(GtkWindowState, SavesAndRestoresPhysicalPixels) {
    // GDK reads the scale when it opens the display: ctest runs each test in
    // a process of its own.
    setenv("GDK_SCALE", "2", 1);
    platform::Builder builder;
    builder.add_service(
        platform::WindowStateService{[](const std::string& label) { return label == "main"; },
                                     platform::StateAll, ".window-state.json"});
    with_app(
        [](const platform::Application& app) {
            std::string file = *app.app_data_dir() + "/.window-state.json";
            std::filesystem::create_directories(*app.app_data_dir());
            platform::WindowStates saved;
            saved["main"] =
                platform::WindowState{1000, 700, 200, 100, 200, 100, false, true, true, false};
            ASSERT_TRUE(platform::write_window_states(file, saved).ok());

            auto window = open_window(app, "main", "about:blank", "");
            GtkWidget* toplevel = gtk_testing::toplevel(window);
            ASSERT_EQ(gtk_widget_get_scale_factor(toplevel), 2)
                << "GDK_SCALE took no effect: run the test alone";
            ASSERT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto facts = gtk_testing::window_facts(window);
                    return facts && facts->mapped && facts->content.width == 500;
                },
                10s));
            auto facts = gtk_testing::window_facts(window);
            ASSERT_TRUE(facts.ok());
            EXPECT_EQ(facts->content.width, 500);
            EXPECT_EQ(facts->content.height, 350);
            int x = 0;
            int y = 0;
            gdk_window_get_root_origin(gtk_widget_get_window(toplevel), &x, &y);
            EXPECT_EQ(x, 100);
            EXPECT_EQ(y, 50);

            gtk_testing::resize_toplevel(window, 640, 480);
            ASSERT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto now = gtk_testing::window_facts(window);
                    return now && now->content.width == 640;
                },
                5s));
            facts = gtk_testing::window_facts(window);
            ASSERT_TRUE(facts.ok());
            gtk_testing::save_window_states(app);
            auto written = platform::read_window_states(file);
            ASSERT_TRUE(written.ok()) << written.error().message;
            const auto& main = written->at("main");
            EXPECT_EQ(main.width, 2 * static_cast<uint32_t>(facts->content.width));
            EXPECT_EQ(main.height, 2 * static_cast<uint32_t>(facts->content.height));
            EXPECT_EQ(main.x, 200);
            EXPECT_EQ(main.y, 100);
        },
        std::move(builder));
}

// A window's last handle may be dropped on another thread (a print request
// that outlived its pop-up): the GTK objects the window held are still
// released on the main thread.
TEST(GtkWindowRelease, ALastHandleOnAnotherThreadReleasesOnTheMainThread) {
    with_app([](const platform::Application& app) {
        platform::WindowSettings settings;
        settings.label = "popup-like";
        settings.url_kind = platform::WindowUrlKind::External;
        settings.url = "about:blank";
        settings.background = platform::Rgba{1, 2, 3, 255};
        auto window = app.build_window(std::move(settings));
        ASSERT_TRUE(window.ok()) << window.error().message;
        GObject* style = gtk_testing::window_style(*window);
        ASSERT_NE(style, nullptr);

        struct Release {
            std::atomic<bool> done{false};
            std::thread::id thread;
        } release;
        g_object_weak_ref(
            style,
            [](gpointer data, GObject*) {
                auto* r = static_cast<Release*>(data);
                r->thread = std::this_thread::get_id();
                r->done = true;
            },
            &release);

        std::promise<void> closed;
        std::thread holder([handle = std::move(*window), closed = closed.get_future()]() mutable {
            closed.wait();
            // The handle, the last one left, goes with this thread's lambda.
            (void)handle;
        });
        auto closing = app.get_window("popup-like");
        ASSERT_TRUE(closing.has_value());
        ASSERT_TRUE(closing->close().ok());
        closing.reset();
        EXPECT_FALSE(app.get_window("popup-like").has_value());
        closed.set_value();
        holder.join();
        EXPECT_TRUE(gtk_testing::pump_until([&] { return release.done.load(); }, 5s));
        EXPECT_EQ(release.thread, std::this_thread::get_id());
    });
}

// Keys that the menu also has go to the page first: the site's keydown
// handler runs for each, and the menu item acts only when the page did not
// cancel the keydown.
TEST(GtkMenu, ThePageHasTheKeysBeforeTheMenu) {
    auto site = StandIn::start();
    ASSERT_TRUE(site.ok()) << site.error().message;
    struct Key {
        const char* accelerator;
        unsigned keyval; // as the keyboard reports it
        unsigned modifiers;
        const char* key; // the keydown's `key`
        // Whether the menu item acts when the page lets the key pass. The
        // clipboard keys and select-all are the web view's own editing keys:
        // it carries them out itself then, as the item would have.
        bool menu_acts;
    };
    const Key keys[] = {
        {"CmdOrCtrl+Z", GDK_KEY_z, GDK_CONTROL_MASK, "z", true},
        {"CmdOrCtrl+C", GDK_KEY_c, GDK_CONTROL_MASK, "c", false},
        {"CmdOrCtrl+V", GDK_KEY_v, GDK_CONTROL_MASK, "v", false},
        {"CmdOrCtrl+X", GDK_KEY_x, GDK_CONTROL_MASK, "x", false},
        {"CmdOrCtrl+A", GDK_KEY_a, GDK_CONTROL_MASK, "a", false},
        {"CmdOrCtrl+F", GDK_KEY_f, GDK_CONTROL_MASK, "f", true},
        {"CmdOrCtrl+G", GDK_KEY_g, GDK_CONTROL_MASK, "g", true},
        {"CmdOrCtrl+R", GDK_KEY_r, GDK_CONTROL_MASK, "r", true},
        {"CmdOrCtrl+W", GDK_KEY_w, GDK_CONTROL_MASK, "w", true},
        {"CmdOrCtrl+Q", GDK_KEY_q, GDK_CONTROL_MASK, "q", true},
        {"CmdOrCtrl+M", GDK_KEY_m, GDK_CONTROL_MASK, "m", true},
        {"CmdOrCtrl+H", GDK_KEY_h, GDK_CONTROL_MASK, "h", true},
        {"CmdOrCtrl+Shift+H", GDK_KEY_H, GDK_CONTROL_MASK | GDK_SHIFT_MASK, "H", true},
        {"CmdOrCtrl+[", GDK_KEY_bracketleft, GDK_CONTROL_MASK, "[", true},
        {"CmdOrCtrl+]", GDK_KEY_bracketright, GDK_CONTROL_MASK, "]", true},
    };
    std::vector<std::string> activated;
    platform::Builder builder;
    builder.menu([&](const platform::Application&) -> tovra::Result<platform::Menu> {
        platform::Submenu submenu{"Keys", true, {}};
        for (const auto& key : keys)
            (void)submenu.append(
                platform::MenuItem{key.accelerator, key.accelerator, true, key.accelerator});
        platform::Menu menu;
        (void)menu.append(std::move(submenu));
        return menu;
    });
    builder.on_menu_event([&](const platform::Application&, const platform::MenuEvent& event) {
        activated.push_back(event.id);
    });

    with_app(
        [&](const platform::Application& app) {
            auto window = open_window(app, "main", site->site_url() + "/", "");
            ASSERT_TRUE(wait_for_page(window, site->site_url() + "/"));
            ASSERT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto facts = gtk_testing::window_facts(window);
                    return facts && facts->mapped;
                },
                10s));
            run(window, R"JS(
                window.seen = [];
                window.cancelKeys = true;
                addEventListener("keydown", event => {
                  if (!event.ctrlKey) return;
                  seen.push(event.key);
                  if (cancelKeys) event.preventDefault();
                });
                return null;
            )JS");
            for (bool cancel : {true, false}) {
                run(window, std::string("cancelKeys = ") + (cancel ? "true" : "false") +
                                "; seen = []; return null;");
                for (const auto& key : keys) {
                    SCOPED_TRACE(std::string(key.accelerator) +
                                 (cancel ? ", cancelled" : ", not cancelled"));
                    activated.clear();
                    ASSERT_TRUE(tovra::test::send_key(gtk_testing::toplevel(window), key.keyval,
                                                      key.modifiers));
                    std::string seen_key = nlohmann::json(key.key).dump();
                    // The page has seen the key once the script that asks
                    // comes back: key events reach it before later scripts.
                    EXPECT_TRUE(gtk_testing::pump_until(
                        [&] {
                            auto seen = run(window, "return seen.at(-1) ?? null;");
                            return seen == nlohmann::json(key.key) &&
                                   (cancel || !key.menu_acts || !activated.empty());
                        },
                        5s));
                    // One more turn for a menu action that would come late.
                    run(window, "return null;");
                    if (cancel || !key.menu_acts) {
                        EXPECT_TRUE(activated.empty()) << activated.front();
                    } else {
                        EXPECT_EQ(activated, std::vector<std::string>{key.accelerator});
                    }
                    if (key.keyval == GDK_KEY_a) {
                        // Let pass, select-all selects the page.
                        EXPECT_EQ(run(window, "return getSelection().toString() !== '';"), !cancel);
                    }
                }
            }
        },
        std::move(builder));
}

// The whole page-integration script in the real web view of a window
// labelled `main`: each of its parts is at work on the site.
TEST(GtkPageScripts, AllPartsRunOnTheSiteInMain) {
    auto site = StandIn::start();
    ASSERT_TRUE(site.ok()) << site.error().message;
    std::string start = site->site_url() + "/";
    platform::Builder builder;
    builder.menu(tovra::build_menu);
    builder.on_menu_event(tovra::on_menu_event);

    with_app(
        [&](const platform::Application& app) {
            auto window = open_window(
                app, "main", site->site_url() + "/frame.html",
                tovra::make_init_script(tovra::make_start_snippet(start, "0.6.0", "macos")));
            // Signed out, the site adaptations send the page to sign-up.
            ASSERT_TRUE(wait_for_page(window, site->site_url() + "/onboarding/signup"));
            ASSERT_TRUE(gtk_testing::run_script(window,
                                                "document.cookie = 'refreshToken=r; path=/';"
                                                " return true;")
                            .ok());
            ASSERT_TRUE(navigate_and_wait(window, site->site_url() + "/frame.html"));

            auto parts = run(window, R"JS(
                return {
                  find: typeof window.__tovraFind?.open,
                  download: typeof window.__tovraDownloadDone,
                  desktopCookie: /(^|; )tovra_desktop=0.6.0/.test(document.cookie),
                  print: window.print.toString().includes("[native code]"),
                };
            )JS");
            EXPECT_EQ(parts, (nlohmann::json{{"find", "function"},
                                             {"download", "function"},
                                             {"desktopCookie", true},
                                             {"print", false}}));

            ASSERT_TRUE(gtk_testing::activate_menu_item(app, "find"));
            EXPECT_TRUE(gtk_testing::pump_until(
                [&] {
                    auto shown = gtk_testing::run_script(
                        window, "return !!document.querySelector('tovra-find')?.shadowRoot;", 1s);
                    return shown && *shown == "true";
                },
                5s));
        },
        std::move(builder));
}

} // namespace
