#pragma once

// A window of the GTK backend: a toplevel with a menu bar, a title bar and
// a web view. Private to the backend: the rest of the system sees it only
// through Window.

#include "platform/gtk/gobject_ptr.h"
#include "platform/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovra::platform::gtk {

class GtkApp;
class GtkWin;

// What a pop-up needs of its opener: the opener window, whose web view the
// pop-up's view is related to.
class GtkOpenerConfig final : public OpenerConfig {
  public:
    explicit GtkOpenerConfig(std::weak_ptr<GtkWin> window) : opener(std::move(window)) {}
    std::weak_ptr<GtkWin> opener;
};

class GtkWin final : public WindowImpl,
                     public NativeWindow,
                     public std::enable_shared_from_this<GtkWin> {
  public:
    GtkWin(std::shared_ptr<GtkApp> app, WindowSettings settings);
    ~GtkWin() override;

    // Makes the widgets; main thread only.
    Result<void> create();

    const std::string& label() const override { return m_settings.label; }
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> unminimize() override;
    Result<void> set_focus() override;
    Result<void> close() override;
    Result<bool> is_visible() override;
    Result<bool> is_focused() override;
    Result<void> navigate(const std::string& url) override;
    Result<void> eval(const std::string& script) override;
    Result<void> print() override;
    Result<std::string> url() override;
    Result<std::vector<Cookie>> cookies(std::chrono::milliseconds bound) override;
    Result<NativeWindow*> native_window() override;

    Result<void> set_toolbar() override;
    Result<void> set_toolbar_style(ToolbarStyle style) override;

    // Main thread only, below.
    bool destroyed() const { return m_destroyed; }
    bool is_popup() const { return m_popup; }
    const WindowSettings& settings() const { return m_settings; }
    GtkWindow* toplevel() const { return m_window; }
    WebKitWebView* view() const { return m_view; }
    GtkWidget* header_bar() const { return m_header_bar; }
    std::optional<ToolbarStyle> toolbar_style() const { return m_toolbar_style; }
    // The style of the window's background colour, if it has one.
    GtkCssProvider* window_css() const { return m_window_css.get(); }
    std::optional<Rgba> title_bar_color() const {
        return m_header_bar ? m_title_bar_color : std::nullopt;
    }
    // A close as the window manager asks it: the window-event handler decides.
    void request_close();
    void destroy_now();
    void execute_editing_command(const char* command);
    void toggle_fullscreen();
    void toggle_maximized();
    void set_title_bar_color(Rgba color);
    // Whether the window is tracked by the window-state service, and its
    // latest state as the service keeps it: in the screen's physical pixels.
    bool tracked() const { return m_tracked; }
    WindowState state() const;

  private:
    // Runs `op` on the main thread: at once there, queued elsewhere (and then
    // answered with success).
    Result<void> on_main(std::function<void(GtkWin&)> op);
    // Answers `query` from the main thread, waiting for it elsewhere.
    template <typename T> Result<T> ask_main(std::function<Result<T>(GtkWin&)> query);

    void build_web_view(WebKitWebView* related);
    // Asks the navigation hook; notes a denied address for load-failed.
    bool navigation_allowed(const std::string& uri);
    // Loads `uri` once the extra CA's first checks have ended.
    void load_after_ca_checks(std::string uri);
    // Names the window's own page to the web-process extension, once.
    void tell_page_its_scripts();
    void apply_geometry();
    void restore_state(const WindowState& saved, uint32_t flags);
    void paint_header_bar(Rgba color);
    void present_soon();
    void present_now();
    void connect_signals();
    void note_state_changed();

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static void on_active_changed(GObject*, GParamSpec*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_map(GtkWidget*, gpointer self);
    static gboolean on_map_event(GtkWidget*, GdkEvent*, gpointer self);
    // The title bar and menu bar around the web view, from the view's
    // allocation and the window's size.
    void note_chrome(const GdkRectangle& view);
    static void on_unmap(GtkWidget*, gpointer self);
    static gboolean on_key_press(GtkWidget*, GdkEventKey*, gpointer self);
    static gboolean on_key_page_first(GtkWidget*, GdkEventKey*, gpointer self);
    static void on_view_allocate(GtkWidget*, GdkRectangle*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                   gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_ready_to_show(WebKitWebView*, gpointer self);
    static void on_view_close(WebKitWebView*, gpointer self);
    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags, gpointer self);
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage*, gpointer self);
    // A bridge call from the window's page: answers the reply's text, or
    // why the call is refused.
    Result<std::string> invoke(const std::string& call, const std::string& document);

    std::shared_ptr<GtkApp> m_app;
    WindowSettings m_settings;
    bool m_popup = false;
    std::atomic<bool> m_destroyed{false};

    // Widgets, valid until the window is destroyed. The window owns them.
    GtkWindow* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menu_bar = nullptr;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_header_bar = nullptr;
    // The id of a window's own page (not a pop-up's), as the web-process
    // extension knows it.
    std::optional<guint64> m_page_id;
    bool m_page_told = false;
    GObjectPtr<GtkCssProvider> m_window_css;
    GObjectPtr<GtkCssProvider> m_header_css;
    std::vector<SignalConnection> m_connections;

    std::optional<Rgba> m_title_bar_color;
    std::optional<ToolbarStyle> m_toolbar_style;
    bool m_present_pending = false;
    bool m_fullscreen = false;
    bool m_maximized = false;
    bool m_iconified = false;
    std::set<std::string> m_tls_hosts_allowed;
    // The main frame's current load: the target of its last redirect and
    // the address the navigation hook denied, if any.
    std::string m_redirect_uri;
    std::string m_denied_uri;

    bool m_tracked = false;
    WindowState m_state;
    int m_last_x = INT32_MIN;
    int m_last_y = INT32_MIN;
    int m_last_width = -1;
    int m_last_height = -1;
    // What the window's size has around the web view (menu bar, title bar),
    // known after the first layout.
    std::optional<std::pair<int, int>> m_chrome;
};

} // namespace tovra::platform::gtk
