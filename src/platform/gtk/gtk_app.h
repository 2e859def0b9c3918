#pragma once

// The GTK backend's application object. Private to the backend: the rest of
// the system sees it only through Application.

#include "platform/builder.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_extra_ca.h"
#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_services.h"
#include "platform/gtk/gtk_tasks.h"
#include "platform/gtk/gtk_window.h"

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
