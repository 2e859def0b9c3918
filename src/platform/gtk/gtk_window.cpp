#include "platform/gtk/gtk_app.h"

#include "common/log.h"
#include "platform/gtk/page_protocol.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <climits>

namespace tovra::platform::gtk {

namespace {

constexpr std::chrono::milliseconds kQueryBound{5000};

// Gives each named icon under `widget` (the title bar's buttons) its size in
// pixels. An icon of a named size is loaded to be measured, and the first
// load reads the whole icon theme, some 9 ms before the window could show;
// one sized in pixels is loaded when it is first drawn, with the window on
// screen.
void size_icons_in_pixels(GtkWidget* widget, gpointer) {
    if (GTK_IS_IMAGE(widget)) {
        GtkImage* image = GTK_IMAGE(widget);
        GtkIconSize size = GTK_ICON_SIZE_INVALID;
        int width = 0;
        int height = 0;
        if (gtk_image_get_storage_type(image) == GTK_IMAGE_ICON_NAME &&
            gtk_image_get_pixel_size(image) < 0) {
            gtk_image_get_icon_name(image, nullptr, &size);
            if (gtk_icon_size_lookup(size, &width, &height))
                gtk_image_set_pixel_size(image, std::max(width, height));
        }
    } else if (GTK_IS_CONTAINER(widget)) {
        gtk_container_forall(GTK_CONTAINER(widget), size_icons_in_pixels, nullptr);
    }
}

// A CSS colour that does not depend on the locale's decimal separator.
std::string css_color(Rgba color) {
    std::string alpha;
    if (color.alpha == 255) {
        alpha = "1";
    } else {
        int thousandths = color.alpha * 1000 / 255;
        std::string digits = std::to_string(thousandths);
        alpha = "0." + std::string(3 - digits.size(), '0') + digits;
    }
    return "rgba(" + std::to_string(color.red) + "," + std::to_string(color.green) + "," +
           std::to_string(color.blue) + "," + alpha + ")";
}

GdkRGBA gdk_color(Rgba color) {
    return GdkRGBA{color.red / 255.0, color.green / 255.0, color.blue / 255.0, color.alpha / 255.0};
}

void load_css(GObjectPtr<GtkCssProvider>& provider, GtkWidget* widget, const std::string& css) {
    if (!provider) {
        provider.reset(gtk_css_provider_new());
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(provider.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(provider.get(), css.c_str(), -1, nullptr);
}

// The window-state file holds physical pixels; GTK places and sizes windows
// in its own, which are the physical ones divided by the monitor's scale.
WindowState scaled(WindowState state, int factor) {
    state.width *= static_cast<uint32_t>(factor);
    state.height *= static_cast<uint32_t>(factor);
    state.x *= factor;
    state.y *= factor;
    state.prev_x *= factor;
    state.prev_y *= factor;
    return state;
}

WindowState unscaled(WindowState state, int factor) {
    state.width /= static_cast<uint32_t>(factor);
    state.height /= static_cast<uint32_t>(factor);
    state.x /= factor;
    state.y /= factor;
    state.prev_x /= factor;
    state.prev_y /= factor;
    return state;
}

// The scale of the monitor that holds the physical point, or else of the
// primary monitor.
int scale_at(GdkDisplay* display, int32_t x, int32_t y) {
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        int factor = gdk_monitor_get_scale_factor(monitor);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        if (x >= area.x * factor && x < (area.x + area.width) * factor && y >= area.y * factor &&
            y < (area.y + area.height) * factor)
            return factor;
    }
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && gdk_display_get_n_monitors(display) > 0)
        primary = gdk_display_get_monitor(display, 0);
    return primary ? std::max(1, gdk_monitor_get_scale_factor(primary)) : 1;
}

void on_cookies_read(GObject* manager, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingAnswer<std::vector<Cookie>>>> pending(
        static_cast<std::shared_ptr<PendingAnswer<std::vector<Cookie>>>*>(data));
    g_autoptr(GError) error = nullptr;
    GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(manager),
                                                               result, &error);
    if (error) {
        (*pending)->deliver(
            make_error(std::string("reading the cookies failed: ") + error->message));
        return;
    }
    std::vector<Cookie> cookies;
    for (GList* item = list; item; item = item->next) {
        auto* cookie = static_cast<SoupCookie*>(item->data);
        cookies.push_back(Cookie{soup_cookie_get_name(cookie), soup_cookie_get_value(cookie),
                                 soup_cookie_get_domain(cookie), soup_cookie_get_path(cookie),
                                 soup_cookie_get_secure(cookie) != FALSE,
                                 soup_cookie_get_http_only(cookie) != FALSE});
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    (*pending)->deliver(std::move(cookies));
}

} // namespace

GtkWin::GtkWin(std::shared_ptr<GtkApp> app, WindowSettings settings)
    : m_app(std::move(app)), m_settings(std::move(settings)),
      m_popup(m_settings.opener != nullptr) {}

GtkWin::~GtkWin() {
    if (m_app->on_main_thread())
        return;
    // The last handle went on another thread (a print request that outlived
    // its pop-up, for one). GTK objects are released on the main thread only,
    // so the ones this window still holds go there, in the one task that
    // owns them.
    struct Held {
        GObjectPtr<GtkCssProvider> window_css;
        GObjectPtr<GtkCssProvider> header_css;
        std::vector<SignalConnection> connections;
    };
    auto held = std::make_shared<Held>(
        Held{std::move(m_window_css), std::move(m_header_css), std::move(m_connections)});
    m_app->post([held = std::move(held)] {});
}

Result<void> GtkWin::create() {
    WebKitWebView* related = nullptr;
    if (m_popup) {
        auto config = std::dynamic_pointer_cast<GtkOpenerConfig>(m_settings.opener);
        if (!config)
            return make_error("the opener configuration belongs to another backend");
        auto opener = config->opener.lock();
        if (!opener || opener->destroyed())
            return make_error("the window that opened the pop-up is gone");
        related = opener->view();
    }

    build_web_view(related);
    if (!m_popup) {
        // The window's own page: the web-process extension gives its top
        // frame the bridge and the initialization script. A pop-up's page
        // is never named, so it gets neither, whatever its opener.
        m_page_id = webkit_web_view_get_page_id(m_view);
        m_app->add_window_page(*m_page_id, m_settings.initialization_script);
    }

    m_window = GTK_WINDOW(gtk_application_window_new(m_app->gtk_app()));
    gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(m_window), FALSE);
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (!m_popup && m_app->menu_model()) {
        m_menu_bar = gtk_menu_bar_new_from_model(m_app->menu_model());
        gtk_box_pack_start(GTK_BOX(m_box), m_menu_bar, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_box);
    gtk_window_set_title(m_window, m_settings.title.c_str());

    if (m_settings.background)
        load_css(m_window_css, GTK_WIDGET(m_window),
                 "window { background-color: " + css_color(*m_settings.background) + "; }");
    if (m_settings.webview_background) {
        GdkRGBA color = gdk_color(*m_settings.webview_background);
        webkit_web_view_set_background_color(m_view, &color);
    }
    if (m_settings.drag_drop_handler) {
        // The native drop handler of the Mac takes file drops away from the
        // page. Nothing here listens for them, so they simply do not reach
        // the page; with the handler off the web view handles drops itself.
        gtk_drag_dest_unset(GTK_WIDGET(m_view));
    }

    m_tracked = !m_popup && m_app->tracks(m_settings.label);
    // The menu bar has its height only once its items are shown.
    gtk_widget_show_all(m_box);
    apply_geometry();
    connect_signals();

    if (!m_popup) {
        load_after_ca_checks(m_settings.url_kind == WindowUrlKind::App
                                 ? "tovra-app://localhost/" + m_settings.url
                                 : m_settings.url);
        present_soon();
    }
    // A pop-up's view loads what its opener asked for once the `create`
    // signal has it, and the window shows at `ready-to-show`.
    return {};
}

void GtkWin::build_web_view(WebKitWebView* related) {
    if (related) {
        // Blob URLs and a blank window the opener writes into work only in a
        // view related to the opener's.
        m_view =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                         webkit_web_view_get_settings(related), nullptr));
    } else {
        m_view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_app->web_context(), nullptr));
    }
}

void GtkWin::apply_geometry() {
    Size inner = m_settings.inner_size.value_or(Size{800, 600});
    std::optional<WindowState> saved;
    uint32_t flags = 0;
    if (m_tracked) {
        saved = m_app->saved_state(m_settings.label);
        flags = m_app->state_flags();
        if (saved)
            saved = unscaled(
                *saved, scale_at(gtk_widget_get_display(GTK_WIDGET(m_window)), saved->x, saved->y));
    }
    if (saved && (flags & StateSize) && saved->width > 0 && saved->height > 0)
        inner = Size{static_cast<double>(saved->width), static_cast<double>(saved->height)};

    // The default size is the window's content below its title bar, so the
    // web view gets the inner size once the menu bar has its height.
    int menu_height = 0;
    if (m_menu_bar)
        gtk_widget_get_preferred_height(m_menu_bar, nullptr, &menu_height);
    int width = static_cast<int>(inner.width);
    int height = static_cast<int>(inner.height);
    gtk_window_set_default_size(m_window, width, height + menu_height);
    if (m_settings.min_inner_size)
        gtk_widget_set_size_request(GTK_WIDGET(m_view),
                                    static_cast<int>(m_settings.min_inner_size->width),
                                    static_cast<int>(m_settings.min_inner_size->height));

    m_state.width = static_cast<uint32_t>(width);
    m_state.height = static_cast<uint32_t>(height);
    std::optional<Point> position = m_settings.position;
    if (saved && (flags & StatePosition))
        position = Point{static_cast<double>(saved->x), static_cast<double>(saved->y)};
    if (position) {
        gtk_window_move(m_window, static_cast<int>(position->x), static_cast<int>(position->y));
        m_state.x = static_cast<int32_t>(position->x);
        m_state.y = static_cast<int32_t>(position->y);
    } else if (m_settings.center) {
        gtk_window_set_position(m_window, GTK_WIN_POS_CENTER);
    }
    m_state.prev_x = m_state.x;
    m_state.prev_y = m_state.y;
    if (saved) {
        if (flags & StatePosition) {
            m_state.prev_x = saved->prev_x;
            m_state.prev_y = saved->prev_y;
        }
        // Restoring never hides the window: "visible" is only recorded.
        if ((flags & StateDecorations) && !saved->decorated) {
            gtk_window_set_decorated(m_window, FALSE);
            m_state.decorated = false;
        }
        if ((flags & StateMaximized) && saved->maximized)
            gtk_window_maximize(m_window);
        if ((flags & StateFullscreen) && saved->fullscreen)
            gtk_window_fullscreen(m_window);
    }
}

void GtkWin::connect_signals() {
    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        connect_signal(m_connections, instance, signal, callback, this);
    };
    connect(m_window, "delete-event", G_CALLBACK(on_delete));
    connect(m_window, "destroy", G_CALLBACK(on_destroy));
    connect(m_window, "notify::is-active", G_CALLBACK(on_active_changed));
    connect(m_window, "configure-event", G_CALLBACK(on_configure));
    connect(m_window, "window-state-event", G_CALLBACK(on_window_state));
    connect(m_window, "map", G_CALLBACK(on_map));
    connect(m_window, "map-event", G_CALLBACK(on_map_event));
    connect(m_window, "unmap", G_CALLBACK(on_unmap));
    if (m_settings.zoom_hotkeys)
        connect(m_window, "key-press-event", G_CALLBACK(on_key_press));
    connect(m_window, "key-press-event", G_CALLBACK(on_key_page_first));
    connect(m_view, "size-allocate", G_CALLBACK(on_view_allocate));
    connect(m_view, "load-changed", G_CALLBACK(on_load_changed));
    connect(m_view, "load-failed", G_CALLBACK(on_load_failed));
    connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(m_view, "create", G_CALLBACK(on_create));
    connect(m_view, "ready-to-show", G_CALLBACK(on_ready_to_show));
    connect(m_view, "close", G_CALLBACK(on_view_close));
    connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors));
    // Every view, a pop-up's too: a call is judged by the view it came from.
    connect(m_view, "user-message-received", G_CALLBACK(on_user_message));
}

void GtkWin::present_soon() {
    // The window maps on the next turn of the loop, so that a title bar the
    // caller attaches in this turn (setup does) is in place before it maps:
    // GTK does not swap the title bar of a mapped window.
    m_present_pending = true;
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<GtkWin>*>(data)->lock())
                if (self->m_present_pending && !self->m_destroyed)
                    self->present_now();
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<GtkWin>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<GtkWin>*>(data); });
}

void GtkWin::present_now() {
    m_present_pending = false;
    gtk_widget_show(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
}

WindowState GtkWin::state() const {
    return m_window ? scaled(m_state, gtk_widget_get_scale_factor(GTK_WIDGET(m_window))) : m_state;
}

void GtkWin::note_state_changed() {
    if (m_tracked)
        m_app->note_state(m_settings.label, state());
}

// --- loads and the extra CA -----------------------------------------------------

// The page's own requests to the app's https origins fail unless their hosts
// are allowed before they start (gtk_extra_ca.h), so loads wait for the first
// checks; a later load queues behind a waiting one and keeps its order.
void GtkWin::load_after_ca_checks(std::string uri) {
    m_app->extra_ca().after_first_checks([weak = weak_from_this(), uri = std::move(uri)] {
        auto self = weak.lock();
        if (!self || self->m_destroyed)
            return;
        webkit_web_view_load_uri(self->m_view, uri.c_str());
        self->tell_page_its_scripts();
    });
}

void GtkWin::tell_page_its_scripts() {
    if (!m_page_id || m_page_told)
        return;
    m_page_told = true;
    // A web process that was running before this window learns of its page
    // here; one started for it knew already. The message comes before the
    // first document: it follows the first load request.
    webkit_web_view_send_message_to_page(
        m_view,
        webkit_user_message_new(page_protocol::kPageScripts,
                                g_variant_new_string(m_settings.initialization_script.c_str())),
        nullptr, nullptr, nullptr);
}

// --- operations ------------------------------------------------------------------

Result<void> GtkWin::on_main(std::function<void(GtkWin&)> op) {
    if (m_app->on_main_thread()) {
        if (m_destroyed)
            return make_error("the window \"" + label() + "\" is closed");
        op(*this);
        return {};
    }
    m_app->post([self = shared_from_this(), op = std::move(op)] {
        if (!self->m_destroyed)
            op(*self);
    });
    return {};
}

template <typename T> Result<T> GtkWin::ask_main(std::function<Result<T>(GtkWin&)> query) {
    if (m_app->on_main_thread()) {
        if (m_destroyed)
            return make_error("the window \"" + label() + "\" is closed");
        return query(*this);
    }
    auto pending = std::make_shared<PendingAnswer<T>>();
    m_app->post([self = shared_from_this(), pending, query = std::move(query)] {
        if (self->m_destroyed)
            pending->deliver(make_error("the window \"" + self->label() + "\" is closed"));
        else
            pending->deliver(query(*self));
    });
    return pending->wait(kQueryBound, "the main thread");
}

Result<void> GtkWin::show() {
    return on_main([](GtkWin& w) { w.present_now(); });
}

Result<void> GtkWin::hide() {
    return on_main([](GtkWin& w) {
        w.m_present_pending = false;
        gtk_widget_hide(GTK_WIDGET(w.m_window));
    });
}

Result<void> GtkWin::unminimize() {
    return on_main([](GtkWin& w) { gtk_window_deiconify(w.m_window); });
}

Result<void> GtkWin::set_focus() {
    return on_main([](GtkWin& w) {
        w.m_present_pending = false;
        gtk_window_present_with_time(w.m_window, GDK_CURRENT_TIME);
    });
}

Result<void> GtkWin::close() {
    return on_main([](GtkWin& w) { w.destroy_now(); });
}

Result<bool> GtkWin::is_visible() {
    return ask_main<bool>([](GtkWin& w) -> Result<bool> {
        return w.m_present_pending || gtk_widget_get_visible(GTK_WIDGET(w.m_window));
    });
}

Result<bool> GtkWin::is_focused() {
    return ask_main<bool>(
        [](GtkWin& w) -> Result<bool> { return gtk_window_is_active(w.m_window) != FALSE; });
}

Result<void> GtkWin::navigate(const std::string& url) {
    return on_main([url](GtkWin& w) { w.load_after_ca_checks(url); });
}

Result<void> GtkWin::eval(const std::string& script) {
    return on_main([script](GtkWin& w) {
        webkit_web_view_evaluate_javascript(w.m_view, script.c_str(),
                                            static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

Result<void> GtkWin::print() {
    // The print dialog runs a loop of its own until it closes, so it starts
    // from an idle source and never holds up the caller.
    return on_main([](GtkWin& w) {
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto self = static_cast<std::weak_ptr<GtkWin>*>(data)->lock();
                if (self && !self->m_destroyed) {
                    g_autoptr(WebKitPrintOperation) operation =
                        webkit_print_operation_new(self->m_view);
                    webkit_print_operation_run_dialog(operation, self->m_window);
                }
                return G_SOURCE_REMOVE;
            },
            new std::weak_ptr<GtkWin>(w.weak_from_this()),
            [](gpointer data) { delete static_cast<std::weak_ptr<GtkWin>*>(data); });
    });
}

Result<std::string> GtkWin::url() {
    return ask_main<std::string>([](GtkWin& w) -> Result<std::string> {
        const char* uri = webkit_web_view_get_uri(w.m_view);
        return std::string(uri ? uri : "");
    });
}

Result<std::vector<Cookie>> GtkWin::cookies(std::chrono::milliseconds bound) {
    if (m_app->on_main_thread())
        return make_error("cookies are read from another thread than the main thread, which "
                          "must stay free to answer");
    auto pending = std::make_shared<PendingAnswer<std::vector<Cookie>>>();
    m_app->post([self = shared_from_this(), pending] {
        if (self->m_destroyed) {
            pending->deliver(make_error("the window \"" + self->label() + "\" is closed"));
            return;
        }
        WebKitCookieManager* manager = webkit_website_data_manager_get_cookie_manager(
            webkit_web_view_get_website_data_manager(self->m_view));
        webkit_cookie_manager_get_all_cookies(
            manager, nullptr, on_cookies_read,
            new std::shared_ptr<PendingAnswer<std::vector<Cookie>>>(pending));
    });
    return pending->wait(bound, "reading the cookies");
}

Result<NativeWindow*> GtkWin::native_window() {
    if (!m_app->on_main_thread())
        return make_error("the native window is used on the main thread only");
    if (m_destroyed)
        return make_error("the window \"" + label() + "\" is closed");
    return static_cast<NativeWindow*>(this);
}

Result<void> GtkWin::set_toolbar() {
    if (!m_app->on_main_thread())
        return make_error("the native window is used on the main thread only");
    if (m_destroyed)
        return make_error("the window \"" + label() + "\" is closed");
    if (m_header_bar)
        return {};
    m_header_bar = gtk_header_bar_new();
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(m_header_bar), TRUE);
    // An empty custom title: no title text shows, while the window's own
    // title stays what it was configured to be.
    GtkWidget* empty_title = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_size_request(empty_title, 0, 0);
    gtk_header_bar_set_custom_title(GTK_HEADER_BAR(m_header_bar), empty_title);
    // The bar takes the window's background until the page sends a colour.
    if (auto color = m_title_bar_color ? m_title_bar_color : m_settings.background)
        paint_header_bar(*color);
    gtk_widget_show_all(m_header_bar);
    gtk_window_set_titlebar(m_window, m_header_bar);
    size_icons_in_pixels(m_header_bar, nullptr);
    // GTK takes the window's title from a header-bar title bar, which has
    // none; cut that tie and give the window its own title back.
    g_signal_handlers_disconnect_matched(m_header_bar, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr,
                                         m_window);
    gtk_window_set_title(m_window, m_settings.title.c_str());
    gtk_header_bar_set_title(GTK_HEADER_BAR(m_header_bar), nullptr);
    return {};
}

Result<void> GtkWin::set_toolbar_style(ToolbarStyle style) {
    if (!m_app->on_main_thread())
        return make_error("the native window is used on the main thread only");
    // One compact bar is the only style this desktop draws.
    m_toolbar_style = style;
    return {};
}

void GtkWin::set_title_bar_color(Rgba color) {
    m_title_bar_color = color;
    if (m_header_bar)
        paint_header_bar(color);
}

void GtkWin::paint_header_bar(Rgba color) {
    load_css(m_header_css, m_header_bar,
             "headerbar { background-color: " + css_color(color) +
                 "; background-image: none; border: none; box-shadow: none; }");
}

void GtkWin::request_close() {
    if (!m_destroyed)
        gtk_window_close(m_window);
}

void GtkWin::destroy_now() {
    if (!m_destroyed)
        gtk_widget_destroy(GTK_WIDGET(m_window));
}

void GtkWin::execute_editing_command(const char* command) {
    if (!m_destroyed)
        webkit_web_view_execute_editing_command(m_view, command);
}

void GtkWin::toggle_fullscreen() {
    if (m_destroyed)
        return;
    if (m_fullscreen)
        gtk_window_unfullscreen(m_window);
    else
        gtk_window_fullscreen(m_window);
}

void GtkWin::toggle_maximized() {
    if (m_destroyed)
        return;
    if (gtk_window_is_maximized(m_window))
        gtk_window_unmaximize(m_window);
    else
        gtk_window_maximize(m_window);
}

} // namespace tovra::platform::gtk
