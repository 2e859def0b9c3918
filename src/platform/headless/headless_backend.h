#pragma once

// The in-memory backend for tests: it runs the same builder, hooks and
// handles as the GTK one, records every call, and answers as the test
// scripts it. The thread that made the backend is its main thread.

#include "platform/builder.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tovra::platform::headless {

// One operation a window was asked to carry out, in order.
struct WindowCall {
    std::string op;  // "show", "hide", "navigate", "eval", "print", …
    std::string arg; // the URL or script, where there is one
};

struct WindowRecord {
    WindowSettings settings;
    bool visible = true;
    bool focused = false;
    bool minimized = false;
    bool closed = false;
    std::string url;
    std::vector<WindowCall> calls;
    bool toolbar = false;
    std::optional<ToolbarStyle> toolbar_style;
    std::vector<Cookie> cookies;
    // Operations by name that answer an error, with its text.
    std::map<std::string, std::string> failures;
};

struct ShownDialog {
    MessageDialog dialog;
    std::function<void(bool)> on_answer;
};

struct DeliveredNotification {
    Notification notification;
    // False only when the application was frontmost and the delegate (or
    // the lack of one) declined to present it.
    bool presented = true;
};

// One web-authentication session the application made.
struct WebAuthRecord {
    std::string url;
    std::string callback_scheme;
    bool ephemeral = false;
    bool started = false;
    // Whether the session had a window to present over when it started.
    bool anchored = false;
    bool completed = false;
};

class HeadlessBackend;

// Shared state of one headless application, reachable from the test.
class HeadlessState {
  public:
    std::vector<std::string> service_names() const;
    const Menu& menu() const { return m_menu; }

    // Window records by label, including closed ones.
    WindowRecord window(const std::string& label) const;
    bool has_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    void set_window_state(const std::string& label, bool visible, bool focused);
    void set_cookies(const std::string& label, std::vector<Cookie> cookies);
    // The window's operation `op` answers `error` from now on; an empty
    // text makes it succeed again.
    void fail_operation(const std::string& label, const std::string& op, std::string error);
    void fail_window_builds(std::string error);

    std::vector<std::string> opened_urls() const;
    // The canonical paths the file manager was asked to show.
    std::vector<std::string> revealed_items() const;
    // The paths the download-finished signal was posted for.
    std::vector<std::string> finished_downloads() const;
    void fail_opener(std::string error);
    std::vector<ShownDialog> dialogs() const;

    // The notification centre's deliveries, oldest first, and the
    // identifiers taken out of the desktop's list, in order.
    std::vector<DeliveredNotification> delivered_notifications() const;
    std::vector<std::string> removed_notifications() const;
    // The user clicks the notification with this identifier (delivered or
    // not, as a notification of an earlier run may be): the delegate hears
    // of it on the calling thread. Answers false when there is no delegate.
    bool click_notification(const std::string& identifier);

    // The web-authentication sessions made so far, oldest first.
    std::vector<WebAuthRecord> web_auth_sessions() const;
    // From now on `start` answers false (or true again).
    void fail_web_auth_starts(bool fail);
    // Ends a started session as the desktop would, on the calling thread:
    // the completion hears the URL and the error. Answers false for a
    // session that was not started or has ended.
    bool complete_web_auth(size_t index, std::optional<std::string> callback_url,
                           std::optional<long> error_code);

    // Runs the tasks posted from other threads, in order; answers how many ran.
    size_t drain();
    std::optional<int> exit_status() const;
    // How many times the application asked to be restarted.
    int restart_requests() const;

  private:
    friend class HeadlessBackend;
    friend class HeadlessApplication;
    friend class HeadlessWindow;
    friend class HeadlessDialogs;
    friend class HeadlessOpener;
    friend class HeadlessNotifications;
    friend class HeadlessDownloadSignal;
    friend class HeadlessWebAuthSession;
    friend class HeadlessWebAuth;

    mutable std::mutex m_mutex;
    std::thread::id m_main_thread;
    std::vector<Service> m_services;
    Menu m_menu;
    MenuEventHandler m_menu_event;
    WindowEventHandler m_window_event;
    SetupHook m_setup;
    SecondInstanceCallback m_second_instance;
    std::map<std::string, WindowRecord> m_windows;
    std::deque<MainThreadTask> m_tasks;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_revealed;
    std::vector<std::string> m_finished_downloads;
    struct WebAuthEntry {
        WebAuthRecord record;
        WebAuthCompletion on_complete;
    };
    std::vector<WebAuthEntry> m_web_auth;
    bool m_fail_web_auth_starts = false;
    std::optional<std::string> m_opener_failure;
    std::optional<std::string> m_build_failure;
    std::vector<ShownDialog> m_dialogs;
    std::vector<DeliveredNotification> m_notifications;
    std::vector<std::string> m_removed_notifications;
    std::shared_ptr<NotificationDelegate> m_notification_delegate;
    std::optional<int> m_exit_status;
    int m_restart_requests = 0;
    AppContext m_context;
    std::string m_home;
    std::string m_executable;
};

class HeadlessBackend final : public Backend {
  public:
    // `home` stands for the user's home folder; `executable` for the path of
    // the running program (it decides the main bundle).
    explicit HeadlessBackend(std::string home = "/home/tester",
                             std::string executable = "/opt/tovra/tovra");

    Result<Application> build(Builder builder, AppContext context) override;

    // Runs the setup hook and delivers the ready event, then drains posted
    // tasks until the application exits; ends the process with its status.
    [[noreturn]] void run(Application app, RunEventHandler on_event) override;

    // The test-facing part of run: the setup hook, then the ready event.
    Result<void> start(const Application& app, const RunEventHandler& on_event);

    void deliver_run_event(const Application& app, const RunEventHandler& on_event, RunEvent event);
    // A second launch of the program: hands over its command line.
    void second_launch(const Application& app, std::vector<std::string> argv, std::string cwd);
    // The user asks to close the window; answers whether the close went ahead.
    bool request_close(const std::string& label);
    void activate_menu_item(const Application& app, const std::string& id);

    HeadlessState& state() { return *m_state; }

  private:
    std::shared_ptr<HeadlessState> m_state;
};

} // namespace tovra::platform::headless
