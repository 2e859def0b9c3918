#include "main/setup.h"

#include "common/log.h"
#include "common/string_literal.h"
#include "common/thread.h"
#include "download/downloads.h"
#include "main/app.h"
#include "main/build_config.h"
#include "main/navigation.h"
#include "main/scripts.h"
#include "notify/delegate.h"
#include "notify/notifications.h"
#include "push/push_state.h"
#include "update/update_loop.h"

#include <mutex>

namespace tovra {

namespace {

struct ApplicationSlot {
    std::mutex mutex;
    std::optional<platform::Application> app;
};

// Never destroyed: threads that outlive main() may still read it.
ApplicationSlot& application_slot() {
    static auto* slot = new ApplicationSlot;
    return *slot;
}

void replace_next(std::string& text, size_t& from, std::string_view value) {
    size_t at = text.find("{}", from);
    text.replace(at, 2, value);
    from = at + value.size();
}

} // namespace

Result<url::Url> make_start_url(std::string_view site_address) {
    auto site = url::parse(site_address);
    if (!site)
        return make_error("the site address does not parse: " + site.error().message);
    return site->join("/");
}

std::string make_start_snippet(std::string_view start_url, std::string_view version,
                               std::string_view os) {
    std::string snippet = "if (window.top === window) {\n"
                          "  window.__TOVRA_START__ = {};\n"
                          "  if (location.origin === new URL(window.__TOVRA_START__).origin) { "
                          "window.__TOVRA_DESKTOP__ = {}; window.__TOVRA_DESKTOP_OS__ = {}; }\n"
                          "}";
    size_t from = 0;
    replace_next(snippet, from, string_literal(start_url));
    replace_next(snippet, from, string_literal(version));
    replace_next(snippet, from, string_literal(os));
    return snippet;
}

std::string make_init_script(std::string_view start_snippet) {
    // The page scripts that follow the snippet read the globals it sets.
    std::string script(start_snippet);
    for (std::string_view part : page_scripts()) {
        script += ";\n";
        script += part;
    }
    return script;
}

platform::WindowSettings main_window_settings(const platform::Application& app,
                                              const url::Url& start_url, std::string init_script) {
    platform::WindowSettings settings;
    settings.label = MAIN_LABEL;
    settings.url_kind = platform::WindowUrlKind::App;
    settings.url = START_PAGE_APP_URL;
    settings.title = "Tovra";
    settings.inner_size = MAIN_WINDOW_SIZE;
    settings.min_inner_size = MAIN_WINDOW_MIN_SIZE;
    settings.center = true;
    settings.background = WINDOW_BACKGROUND;
    settings.webview_background = WINDOW_BACKGROUND;
    settings.initialization_script = std::move(init_script);
    settings.drag_drop_handler = false;
    settings.zoom_hotkeys = true;
    settings.on_navigation = [app](const std::string& target) {
        return on_main_navigation(app, target);
    };
    settings.on_new_window = [app, start_url](const platform::NewWindowRequest& request) {
        return on_new_window(app, start_url, request);
    };
    settings.on_download = [app](platform::DownloadEvent& event) {
        return download::handle_download(app, event);
    };
    return settings;
}

Result<void> setup_app(const platform::Application& app) {
    // 1. The start URL; the compiled-in address always parses in a sound build.
    auto start_url = make_start_url(build_config::SITE_URL);
    if (!start_url)
        fatal("could not make the start URL: " + start_url.error().message);

    // 2-4. The snippet and the whole page-integration script.
    const std::string& version = app.package_info().version;
    std::string snippet = make_start_snippet(start_url->href(), version, "macos");
    std::string init_script = make_init_script(snippet);

    // 5. The window `main`.
    auto window = app.build_window(main_window_settings(app, *start_url, std::move(init_script)));
    if (!window)
        return window.error();

    // 6. The compact title bar, when the toolkit window can be had.
    if (app.on_main_thread()) {
        auto native = window->native_window();
        if (native) {
            (void)(*native)->set_toolbar();
            (void)(*native)->set_toolbar_style(platform::ToolbarStyle::UnifiedCompact);
        }
    }

    // 8. The process-wide handle, set once.
    {
        auto& slot = application_slot();
        std::lock_guard lock(slot.mutex);
        if (!slot.app)
            slot.app = app;
    }

    // 9. The notification delegate, once per process, when notifications
    // can be shown at all.
    if (app.on_main_thread() && is_bundled(app)) {
        static std::once_flag installed;
        std::call_once(installed, [&app] {
            app.notifications().set_delegate(std::make_shared<TovraNotificationDelegate>());
        });
    }

    // 10. The push channel; when it cannot be set up it says so and stays off.
    push::start_push(app, *start_url);

    // 11. The update thread, whether or not push could be set up.
    spawn_detached([app] { update::run_update_loop(app); });

    return {};
}

std::optional<platform::Application> application() {
    auto& slot = application_slot();
    std::lock_guard lock(slot.mutex);
    return slot.app;
}

} // namespace tovra
