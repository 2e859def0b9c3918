/*
 * Runs an application without a desktop by keeping its windows as plain records in one shared
 * HeadlessState. Window handles hold only that state and a label, so all handles for a label read
 * and change the same record. Operations that go through on_main take effect at once on the main
 * thread and wait in the task queue when called from another. build() fills the state from the
 * builder, start() runs the setup hook and the ready event, and run() adds the loop that drains
 * tasks until an exit status is set. The state's mutex is not recursive, so the application's
 * handlers and queued tasks are called with it released.
 */
#include "platform/headless/headless_backend.h"
#include "platform/headless/headless_services.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tovra::platform::headless {

class HeadlessWindow final : public WindowImpl, public NativeWindow {
  public:
    HeadlessWindow(std::shared_ptr<HeadlessState> state, std::string label)
        : m_state(std::move(state)), m_label(std::move(label)) {}

    const std::string& label() const override { return m_label; }

    Result<void> show() override {
        return on_main("show", "", [](WindowRecord& r) { r.visible = true; });
    }
    Result<void> hide() override {
        // Hiding also drops the focus, so a hidden window does not go on answering true from
        // is_focused().
        return on_main("hide", "", [](WindowRecord& r) {
            r.visible = false;
            r.focused = false;
        });
    }
    Result<void> unminimize() override {
        return on_main("unminimize", "", [](WindowRecord& r) { r.minimized = false; });
    }
    Result<void> set_focus() override {
        return on_main("set_focus", "", [](WindowRecord& r) { r.focused = true; });
    }
    Result<void> close() override {
        return on_main("close", "", [](WindowRecord& r) {
            r.closed = true;
            r.visible = false;
        });
    }
    // Reads the record directly instead of going through on_main: the query is not added to the
    // calls, it still answers for a closed window, and it does not see changes that are waiting in
    // the queue. After a worker thread calls hide(), this stays true until the next drain.
    Result<bool> is_visible() override {
        std::lock_guard lock(m_state->m_mutex);
        auto& r = m_state->m_windows[m_label];
        if (auto failure = r.failures.find("is_visible"); failure != r.failures.end())
            return make_error(failure->second);
        return r.visible;
    }
    Result<bool> is_focused() override {
        std::lock_guard lock(m_state->m_mutex);
        auto& r = m_state->m_windows[m_label];
        if (auto failure = r.failures.find("is_focused"); failure != r.failures.end())
            return make_error(failure->second);
        return r.focused;
    }
    Result<void> navigate(const std::string& url) override {
        return on_main("navigate", url, [url](WindowRecord& r) { r.url = url; });
    }
    Result<void> eval(const std::string& script) override {
        return on_main("eval", script, [](WindowRecord&) {});
    }
    Result<void> print() override {
        return on_main("print", "", [](WindowRecord&) {});
    }
    Result<std::string> url() override {
        std::lock_guard lock(m_state->m_mutex);
        return m_state->m_windows[m_label].url;
    }
    Result<std::vector<Cookie>> cookies(std::chrono::milliseconds) override {
        // Refused before the lock is taken and before any scripted failure is looked up, so a
        // main-thread caller gets this error whatever the test has set. The timeout is not used,
        // because the cookies are already in the record.
        if (std::this_thread::get_id() == m_state->m_main_thread)
            return make_error("cookies cannot be read on the main thread");
        std::lock_guard lock(m_state->m_mutex);
        auto& r = m_state->m_windows[m_label];
        if (auto failure = r.failures.find("cookies"); failure != r.failures.end())
            return make_error(failure->second);
        return r.cookies;
    }
    Result<NativeWindow*> native_window() override {
        std::lock_guard lock(m_state->m_mutex);
        auto& r = m_state->m_windows[m_label];
        if (auto failure = r.failures.find("native_window"); failure != r.failures.end())
            return make_error(failure->second);
        // The pointer is this handle itself, not something kept in the state, so it is valid only
        // while this HeadlessWindow lives.
        return static_cast<NativeWindow*>(this);
    }

    // The toolbar setters write straight to the record from whichever thread calls them. They skip
    // the closed check and the scripted failures, and they add nothing to the calls.
    Result<void> set_toolbar() override {
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_windows[m_label].toolbar = true;
        return {};
    }
    Result<void> set_toolbar_style(ToolbarStyle style) override {
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_windows[m_label].toolbar_style = style;
        return {};
    }

  private:
    // Records the operation and applies it: at once on the main thread,
    // otherwise as a task for the next drain, as the real backend queues it.
    template <typename Apply>
    Result<void> on_main(const std::string& op, const std::string& arg, Apply apply) {
        {
            // This lock must end with its block, because run() locks the same mutex again and
            // would deadlock on the main thread. Closed windows and scripted failures are judged
            // here, at the time of the call, and a refused operation is neither recorded nor
            // queued.
            std::lock_guard lock(m_state->m_mutex);
            auto& r = m_state->m_windows[m_label];
            if (r.closed)
                return make_error("the window is closed");
            if (auto failure = r.failures.find(op); failure != r.failures.end())
                return make_error(failure->second);
        }
        // The task captures copies of the state pointer and the label rather than this, since the
        // handle may be gone before the queue is drained.
        auto state = m_state;
        auto label = m_label;
        auto run = [state, label, op, arg, apply]() {
            std::lock_guard lock(state->m_mutex);
            auto& r = state->m_windows[label];
            r.calls.push_back({op, arg});
            apply(r);
        };
        if (std::this_thread::get_id() == m_state->m_main_thread) {
            run();
        } else {
            std::lock_guard lock(m_state->m_mutex);
            m_state->m_tasks.push_back(run);
        }
        // For a queued operation, success means only that it was accepted. If a worker calls
        // hide() and then set_focus(), both return success, and the record ends with visible false
        // and focused true once the two tasks have run in order.
        return {};
    }

    std::shared_ptr<HeadlessState> m_state;
    std::string m_label;
};

class HeadlessApplication final : public ApplicationImpl {
  public:
    explicit HeadlessApplication(std::shared_ptr<HeadlessState> state)
        : m_state(std::move(state)), m_dialogs(*m_state), m_opener(*m_state),
          m_download_signal(*m_state), m_web_auth(*m_state), m_notifications(m_state) {}

    std::optional<Window> get_window(const std::string& label) override {
        std::lock_guard lock(m_state->m_mutex);
        auto it = m_state->m_windows.find(label);
        // A closed window keeps its record so that a test can still inspect it, but to the
        // application it no longer exists.
        if (it == m_state->m_windows.end() || it->second.closed)
            return std::nullopt;
        return Window(std::make_shared<HeadlessWindow>(m_state, label));
    }

    Result<Window> build_window(WindowSettings settings) override {
        std::lock_guard lock(m_state->m_mutex);
        if (m_state->m_build_failure)
            return make_error(*m_state->m_build_failure);
        auto& record = m_state->m_windows[settings.label];
        // A record may exist before its window does, for example when a failure was scripted for
        // the label in advance. Its settings label is still empty, so it does not count as a
        // duplicate. The label of a closed window can be used again.
        if (!record.settings.label.empty() && !record.closed)
            return make_error("a window labelled " + settings.label + " already exists");
        std::string label = settings.label;
        // Scripted failures are carried over the reset, so those set before the build apply to the
        // new window. Everything else, including the calls of a closed predecessor, starts afresh.
        auto failures = std::move(record.failures);
        record = WindowRecord{};
        record.failures = std::move(failures);
        record.url = settings.url_kind == WindowUrlKind::App
                         ? std::string(APP_URL_BASE) + settings.url
                         : settings.url;
        // The settings are moved last, because the label and the URL are read from them above.
        record.settings = std::move(settings);
        return Window(std::make_shared<HeadlessWindow>(m_state, label));
    }

    void post(MainThreadTask task) override {
        // On the main thread the task runs before post() returns, and so ahead of tasks already in
        // the queue. No lock is held, so it may use windows or post again.
        if (on_main_thread()) {
            task();
            return;
        }
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_tasks.push_back(std::move(task));
    }
    bool on_main_thread() const override {
        return std::this_thread::get_id() == m_state->m_main_thread;
    }

    Result<std::string> home_dir() const override { return m_state->m_home; }
    Result<std::string> app_data_dir() const override {
        return m_state->m_home + "/Library/Application Support/" +
               m_state->m_context.config.identifier;
    }
    Result<std::string> download_dir() const override { return m_state->m_home + "/Downloads"; }

    const PackageInfo& package_info() const override { return m_state->m_context.package_info; }
    const AppConfig& config() const override { return m_state->m_context.config; }

    // The executable's path decides the answer. For /Apps/X.app/Contents/MacOS/x the bundle is
    // /Apps/X.app, with the identifier taken from Contents/Info.plist. For /opt/tovra/tovra it is
    // the folder /opt/tovra, with no identifier. A plist that is absent or lacks the key also
    // leaves the identifier empty.
    Bundle main_bundle() const override {
        namespace fs = std::filesystem;
        fs::path exe(m_state->m_executable);
        fs::path macos = exe.parent_path();
        fs::path contents = macos.parent_path();
        fs::path bundle = contents.parent_path();
        if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
            bundle.extension() == ".app") {
            Bundle result{bundle.string(), std::nullopt};
            std::ifstream plist(contents / "Info.plist");
            std::stringstream text;
            text << plist.rdbuf();
            static const std::regex identifier(
                "<key>CFBundleIdentifier</key>\\s*<string>([^<]*)</string>");
            std::smatch match;
            std::string body = text.str();
            if (std::regex_search(body, match, identifier))
                result.identifier = match[1].str();
            return result;
        }
        return Bundle{macos.string(), std::nullopt};
    }

    Dialogs& dialogs() override { return m_dialogs; }
    Opener& opener() override { return m_opener; }
    NotificationCenter& notifications() override { return m_notifications; }
    DownloadSignal& download_signal() override { return m_download_signal; }
    WebAuthService& web_auth() override { return m_web_auth; }

    // Only stores the status and returns to the caller; the process ends later, when the loop in
    // run() sees it.
    void exit(int status) override {
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_exit_status = status;
    }

    // Recorded only: the test decides what a restart means.
    void restart() override {
        std::lock_guard lock(m_state->m_mutex);
        ++m_state->m_restart_requests;
    }

  private:
    std::shared_ptr<HeadlessState> m_state;
    HeadlessDialogs m_dialogs;
    HeadlessOpener m_opener;
    HeadlessDownloadSignal m_download_signal;
    HeadlessWebAuth m_web_auth;
    HeadlessNotifications m_notifications;
};

HeadlessBackend::HeadlessBackend(std::string home, std::string executable)
    : m_state(std::make_shared<HeadlessState>()) {
    m_state->m_main_thread = std::this_thread::get_id();
    m_state->m_home = std::move(home);
    m_state->m_executable = std::move(executable);
}

Result<Application> HeadlessBackend::build(Builder builder, AppContext context) {
    m_state->m_services = builder.services();
    for (const auto& service : m_state->m_services) {
        // If several single-instance services are registered, the callback of the last one is
        // kept.
        if (const auto* single = std::get_if<SingleInstanceService>(&service))
            m_state->m_second_instance = single->on_second_instance;
    }
    m_state->m_menu_event = builder.menu_event_handler();
    m_state->m_window_event = builder.window_event_handler();
    m_state->m_setup = builder.setup_hook();
    m_state->m_context = std::move(context);
    // The context and handlers are stored before this, so the menu builder receives an application
    // whose config() and package_info() already answer. A menu error makes the whole build fail.
    Application app(std::make_shared<HeadlessApplication>(m_state));
    if (builder.menu_builder()) {
        auto menu = builder.menu_builder()(app);
        if (!menu)
            return menu.error();
        m_state->m_menu = std::move(menu.value());
    }
    return app;
}

Result<void> HeadlessBackend::start(const Application& app, const RunEventHandler& on_event) {
    if (m_state->m_setup) {
        // A setup error is returned before the ready event, so the event handler never hears Ready
        // from an application that failed to set up.
        auto setup = m_state->m_setup(app);
        if (!setup)
            return setup;
    }
    if (on_event)
        on_event(app, RunEvent{RunEventKind::Ready, false});
    return {};
}

void HeadlessBackend::run(Application app, RunEventHandler on_event) {
    auto started = start(app, on_event);
    if (!started) {
        std::fprintf(stderr, "Failed to setup app: %s\n", started.error().message.c_str());
        std::_Exit(101);
    }
    // The status is checked between drains. If a task calls exit(3), the loop stops after that
    // drain and the process ends with 3. _Exit runs no destructors and no atexit handlers.
    while (!m_state->exit_status())
        m_state->drain();
    std::_Exit(*m_state->exit_status());
}

void HeadlessBackend::deliver_run_event(const Application& app, const RunEventHandler& on_event,
                                        RunEvent event) {
    if (on_event)
        on_event(app, event);
}

void HeadlessBackend::second_launch(const Application& app, std::vector<std::string> argv,
                                    std::string cwd) {
    if (m_state->m_second_instance)
        m_state->m_second_instance(app, std::move(argv), std::move(cwd));
}

bool HeadlessBackend::request_close(const std::string& label) {
    WindowEvent event;
    event.kind = WindowEventKind::CloseRequested;
    // The handler runs before the lock is taken, as it may call window methods that lock the same
    // mutex. With no handler nothing can prevent the close. The record is changed directly, so no
    // "close" call is recorded.
    if (m_state->m_window_event) {
        Window window(std::make_shared<HeadlessWindow>(m_state, label));
        m_state->m_window_event(window, event);
    }
    if (event.close_prevented())
        return false;
    std::lock_guard lock(m_state->m_mutex);
    auto& record = m_state->m_windows[label];
    record.closed = true;
    record.visible = false;
    return true;
}

// The id is passed on without being looked up in the menu, so a test can send one that no item
// has.
void HeadlessBackend::activate_menu_item(const Application& app, const std::string& id) {
    if (m_state->m_menu_event)
        m_state->m_menu_event(app, MenuEvent{id});
}

} // namespace tovra::platform::headless
