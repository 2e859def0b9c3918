#pragma once

// The GTK backend's application and window objects. Private to the backend:
// the rest of the system sees them only through Application and Window.

#include "platform/builder.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_extra_ca.h"
#include "platform/gtk/gtk_notifications.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tovra::platform::gtk {

class GtkApp;
class GtkWin;

// The answer of a task that another thread waits for. Shared between the
// waiting thread and the task, so an answer that comes after the wait has
// given up lands in memory that still exists.
template <typename T> struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<T>> answer;

    void deliver(Result<T> value) {
        {
            std::lock_guard lock(mutex);
            if (answer)
                return;
            answer.emplace(std::move(value));
        }
        ready.notify_all();
    }

    Result<T> wait(std::chrono::milliseconds bound, const std::string& what) {
        std::unique_lock lock(mutex);
        if (!ready.wait_for(lock, bound, [this] { return answer.has_value(); }))
            return make_error(what + " did not answer within " + std::to_string(bound.count()) +
                              " ms");
        return std::move(*answer);
    }
};

// Tasks posted from other threads, drained on the main thread by one idle
// source however many tasks are queued.
class TaskQueue {
  public:
    // Answers whether the caller must add the wake-up source.
    bool push(MainThreadTask task);
    std::deque<MainThreadTask> take_all();

  private:
    std::mutex m_mutex;
    std::deque<MainThreadTask> m_tasks;
    bool m_wake_pending = false;
};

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

class GtkDialogs final : public Dialogs {
  public:
    explicit GtkDialogs(GtkApp& app) : m_app(app) {}
    void show_message(MessageDialog dialog, std::function<void(bool)> on_answer) override;
    // Main thread: the dialogs on screen, oldest first.
    std::vector<GtkWidget*>& open_dialogs() { return m_open; }

  private:
    GtkApp& m_app;
    std::vector<GtkWidget*> m_open;
};

// A website-data manager that keeps its data, cache and cookies under
// `base` ("data", "cache", "cookies.sqlite"), readable by their owner only,
// with cookies that outlive the process. TLS errors fail the load, so that
// the extra CA file can be consulted.
GObjectPtr<WebKitWebsiteDataManager> make_private_data_manager(const std::string& base);

class GtkOpener final : public Opener {
  public:
    Result<void> open_url(const std::string& url) override;
    void reveal_item(const std::string& path, std::function<void(Result<void>)> on_done) override;
};

// Adds finished downloads to the desktop's recently-used list.
class GtkDownloadSignal final : public DownloadSignal {
  public:
    void post_finished(const std::string& path) override;
};

// Sign-in windows over the application's windows (gtk_web_auth.cpp).
class GtkWebAuth final : public WebAuthService {
  public:
    explicit GtkWebAuth(GtkApp& app) : m_app(app) {}
    std::shared_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                           WebAuthCompletion on_complete) override;

    // Main thread: the web context that non-ephemeral sessions share, with
    // a persistent store of its own apart from the windows'; made on first
    // use, null when it cannot be made.
    WebKitWebContext* persistent_context();

  private:
    GtkApp& m_app;
    GObjectPtr<WebKitWebContext> m_persistent_context;
};

class GtkApp final : public ApplicationImpl, public std::enable_shared_from_this<GtkApp> {
  public:
    GtkApp(AppContext context, BackendOptions options);
    ~GtkApp() override;

    // Registers the application on the session bus and realises the services
    // and the menu. A second launch hands over its command line and ends the
    // process with status 0 from in here.
    Result<void> build(Builder builder);
    // Runs the main loop until the application quits; answers the exit status.
    // For tests, `keep_process` leaves the process running and tears the
    // application's windows down instead.
    int run_loop(RunEventHandler on_event, bool keep_process);

    std::optional<Window> get_window(const std::string& label) override;
    Result<Window> build_window(WindowSettings settings) override;
    void post(MainThreadTask task) override;
    bool on_main_thread() const override;
    Result<std::string> home_dir() const override;
    Result<std::string> app_data_dir() const override;
    Result<std::string> download_dir() const override;
    const PackageInfo& package_info() const override { return m_context.package_info; }
    const AppConfig& config() const override { return m_context.config; }
    Bundle main_bundle() const override;
    Dialogs& dialogs() override { return m_dialogs; }
    Opener& opener() override { return m_opener; }
    NotificationCenter& notifications() override { return m_notifications; }
    DownloadSignal& download_signal() override { return m_download_signal; }
    WebAuthService& web_auth() override { return m_web_auth; }
    void exit(int status) override;

    // The process starts its bundle's executable again once the loop has
    // ended; the updater asks for it.
    void restart() override;
    bool restart_requested() const { return m_restart_requested; }
    // After the loop: frees the single-instance name, starts the bundle's
    // executable (the one this process started from, which an update may
    // have replaced) and ends the process.
    [[noreturn]] void start_again(int status);

    // Main thread only, below.
    const AppContext& context() const { return m_context; }
    WebKitWebContext* web_context();
    GtkApplication* gtk_app() const { return m_gtk_app.get(); }
    GMenuModel* menu_model() const { return G_MENU_MODEL(m_menu_model.get()); }
    GtkDialogs& gtk_dialogs() { return m_dialogs; }
    // Verifies a server certificate against the extra CA file; false when
    // there is none or the chain does not verify for the host.
    bool verify_with_extra_ca(GTlsCertificate* certificate, const std::string& host, uint16_t port);
    // The pages of the application's own windows (not pop-ups), by page id,
    // with their initialization scripts: what the web-process extension is
    // told when a web process starts.
    void add_window_page(guint64 page_id, const std::string& script);
    void remove_window_page(guint64 page_id);
    ExtraCa& extra_ca() { return m_extra_ca; }
    void deliver_window_event(GtkWin& window, WindowEvent& event);
    void window_destroyed(GtkWin& window);
    std::shared_ptr<GtkWin> window_of_view(WebKitWebView* view);
    std::shared_ptr<GtkWin> window_of_toplevel(GtkWindow* window);
    std::shared_ptr<GtkWin> focused_window();
    std::vector<std::shared_ptr<GtkWin>> windows();
    // The window-state service, when there is one.
    bool tracks(const std::string& label) const;
    uint32_t state_flags() const;
    std::optional<WindowState> saved_state(const std::string& label);
    void note_state(const std::string& label, const WindowState& state);
    void save_window_states();
    // Saves the state and ends the main loop; the process ends with `status`.
    void quit(int status);
    // Activates the menu item as a click would; false when there is none.
    bool activate_menu_item(const std::string& id);
    bool activate_standard_item(StandardItem item);

  private:
    Result<void> register_on_bus();
    std::string web_extensions_dir() const;
    Result<void> check_page_extension() const;
    static void on_initialize_web_extensions(WebKitWebContext* context, gpointer self);
    void realise_services(const std::vector<Service>& services);
    Result<void> realise_menu(const Menu& menu);
    void add_menu_entries(GMenu* menu, const std::vector<MenuEntry>& entries);
    std::string add_action(std::function<void()> on_activate, bool enabled);
    void set_accelerator(GMenuItem* item, const std::string& action, const std::string& accel);
    void run_standard_item(StandardItem item);
    void deliver_run_event(RunEvent event);
    static gint on_command_line(GApplication*, GApplicationCommandLine*, gpointer self);
    static void on_activate(GApplication*, gpointer self);
    static gboolean on_quit_signal(gpointer self);
    static gboolean drain_tasks(gpointer queue);

    AppContext m_context;
    BackendOptions m_options;
    std::thread::id m_main_thread;
    std::string m_home;
    std::shared_ptr<TaskQueue> m_tasks = std::make_shared<TaskQueue>();

    GObjectPtr<GtkApplication> m_gtk_app;
    std::vector<SignalConnection> m_app_connections;
    GObjectPtr<WebKitWebContext> m_web_context;
    std::map<guint64, std::string> m_page_scripts;
    // After the web context: it holds a reference to it.
    ExtraCa m_extra_ca;
    GObjectPtr<GMenu> m_menu_model;
    size_t m_action_count = 0;
    std::set<std::string> m_used_accelerators;
    // For tests: the action behind each custom item and the first action of
    // each standard item.
    std::map<std::string, std::string> m_item_actions;
    std::map<StandardItem, std::string> m_standard_actions;

    std::optional<SecondInstanceCallback> m_second_instance;
    std::optional<WindowStateService> m_state_service;
    WindowStates m_states;
    bool m_states_loaded = false;
    MenuEventHandler m_menu_event;
    WindowEventHandler m_window_event;
    SetupHook m_setup;
    RunEventHandler m_run_event;

    mutable std::mutex m_windows_mutex;
    std::map<std::string, std::shared_ptr<GtkWin>> m_windows;

    GtkDialogs m_dialogs{*this};
    GtkOpener m_opener;
    GtkDownloadSignal m_download_signal;
    GtkWebAuth m_web_auth{*this};
    GtkNotifications m_notifications{*this};

    bool m_started = false;
    bool m_setup_failed = false;
    bool m_quitting = false;
    bool m_keep_process = false;
    int m_exit_status = 0;
    std::atomic<bool> m_restart_requested{false};
    // The executable's path at start, before an update could move it.
    std::string m_executable;
};

} // namespace tovra::platform::gtk
