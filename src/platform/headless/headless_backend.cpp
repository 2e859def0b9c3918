#include "platform/headless/headless_backend.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tovra::platform::headless {

namespace {

struct ServiceName {
    std::string operator()(const SingleInstanceService&) const { return "single-instance"; }
    std::string operator()(const DialogService&) const { return "dialog"; }
    std::string operator()(const UpdaterService&) const { return "updater"; }
    std::string operator()(const OpenerService&) const { return "opener"; }
    std::string operator()(const WindowStateService&) const { return "window-state"; }
};

} // namespace

std::vector<std::string> HeadlessState::service_names() const {
    std::vector<std::string> names;
    for (const auto& service : m_services)
        names.push_back(std::visit(ServiceName{}, service));
    return names;
}

WindowRecord HeadlessState::window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? WindowRecord{} : it->second;
}

bool HeadlessState::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it != m_windows.end() && !it->second.closed;
}

std::vector<std::string> HeadlessState::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, record] : m_windows)
        labels.push_back(label);
    return labels;
}

void HeadlessState::set_window_state(const std::string& label, bool visible, bool focused) {
    std::lock_guard lock(m_mutex);
    auto& record = m_windows[label];
    record.visible = visible;
    record.focused = focused;
}

void HeadlessState::set_cookies(const std::string& label, std::vector<Cookie> cookies) {
    std::lock_guard lock(m_mutex);
    m_windows[label].cookies = std::move(cookies);
}

void HeadlessState::fail_operation(const std::string& label, const std::string& op,
                                   std::string error) {
    std::lock_guard lock(m_mutex);
    if (error.empty())
        m_windows[label].failures.erase(op);
    else
        m_windows[label].failures[op] = std::move(error);
}

void HeadlessState::fail_window_builds(std::string error) {
    std::lock_guard lock(m_mutex);
    m_build_failure = std::move(error);
}

std::vector<std::string> HeadlessState::opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<std::string> HeadlessState::revealed_items() const {
    std::lock_guard lock(m_mutex);
    return m_revealed;
}

std::vector<WebAuthRecord> HeadlessState::web_auth_sessions() const {
    std::lock_guard lock(m_mutex);
    std::vector<WebAuthRecord> records;
    for (const auto& entry : m_web_auth)
        records.push_back(entry.record);
    return records;
}

void HeadlessState::fail_web_auth_starts(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail_web_auth_starts = fail;
}

bool HeadlessState::complete_web_auth(size_t index, std::optional<std::string> callback_url,
                                      std::optional<long> error_code) {
    WebAuthCompletion on_complete;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_web_auth.size())
            return false;
        auto& entry = m_web_auth[index];
        if (!entry.record.started || entry.record.completed)
            return false;
        entry.record.completed = true;
        on_complete = std::move(entry.on_complete);
    }
    std::optional<WebAuthError> error;
    if (error_code)
        error =
            WebAuthError{*error_code, "the sign-in ended with code " + std::to_string(*error_code)};
    if (on_complete)
        on_complete(std::move(callback_url), std::move(error));
    return true;
}

std::vector<std::string> HeadlessState::finished_downloads() const {
    std::lock_guard lock(m_mutex);
    return m_finished_downloads;
}

void HeadlessState::fail_opener(std::string error) {
    std::lock_guard lock(m_mutex);
    m_opener_failure = std::move(error);
}

std::vector<ShownDialog> HeadlessState::dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_dialogs;
}

std::vector<DeliveredNotification> HeadlessState::delivered_notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<std::string> HeadlessState::removed_notifications() const {
    std::lock_guard lock(m_mutex);
    return m_removed_notifications;
}

bool HeadlessState::click_notification(const std::string& identifier) {
    std::shared_ptr<NotificationDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        delegate = m_notification_delegate;
    }
    if (!delegate)
        return false;
    delegate->did_activate(identifier);
    return true;
}

size_t HeadlessState::drain() {
    size_t ran = 0;
    for (;;) {
        MainThreadTask task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return ran;
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

std::optional<int> HeadlessState::exit_status() const {
    std::lock_guard lock(m_mutex);
    return m_exit_status;
}

int HeadlessState::restart_requests() const {
    std::lock_guard lock(m_mutex);
    return m_restart_requests;
}

class HeadlessWindow final : public WindowImpl, public NativeWindow {
  public:
    HeadlessWindow(std::shared_ptr<HeadlessState> state, std::string label)
        : m_state(std::move(state)), m_label(std::move(label)) {}

    const std::string& label() const override { return m_label; }

    Result<void> show() override {
        return on_main("show", "", [](WindowRecord& r) { r.visible = true; });
    }
    Result<void> hide() override {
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
        return static_cast<NativeWindow*>(this);
    }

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
            std::lock_guard lock(m_state->m_mutex);
            auto& r = m_state->m_windows[m_label];
            if (r.closed)
                return make_error("the window is closed");
            if (auto failure = r.failures.find(op); failure != r.failures.end())
                return make_error(failure->second);
        }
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
        return {};
    }

    std::shared_ptr<HeadlessState> m_state;
    std::string m_label;
};

class HeadlessDialogs final : public Dialogs {
  public:
    explicit HeadlessDialogs(HeadlessState& state) : m_state(state) {}
    void show_message(MessageDialog dialog, std::function<void(bool)> on_answer) override {
        std::lock_guard lock(m_state.m_mutex);
        m_state.m_dialogs.push_back({std::move(dialog), std::move(on_answer)});
    }

  private:
    HeadlessState& m_state;
};

class HeadlessOpener final : public Opener {
  public:
    explicit HeadlessOpener(HeadlessState& state) : m_state(state) {}
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(m_state.m_mutex);
        if (m_state.m_opener_failure)
            return make_error(*m_state.m_opener_failure);
        m_state.m_opened.push_back(url);
        return {};
    }
    void reveal_item(const std::string& path, std::function<void(Result<void>)> on_done) override {
        std::error_code error;
        auto canonical = std::filesystem::canonical(path, error);
        if (error) {
            on_done(make_error("cannot resolve " + path + ": " + error.message()));
            return;
        }
        std::optional<std::string> failure;
        {
            std::lock_guard lock(m_state.m_mutex);
            failure = m_state.m_opener_failure;
            if (!failure)
                m_state.m_revealed.push_back(canonical.string());
        }
        if (failure)
            on_done(make_error(*failure));
        else
            on_done({});
    }

  private:
    HeadlessState& m_state;
};

class HeadlessDownloadSignal final : public DownloadSignal {
  public:
    explicit HeadlessDownloadSignal(HeadlessState& state) : m_state(state) {}
    void post_finished(const std::string& path) override {
        std::lock_guard lock(m_state.m_mutex);
        m_state.m_finished_downloads.push_back(path);
    }

  private:
    HeadlessState& m_state;
};

class HeadlessWebAuthSession final : public WebAuthSession {
  public:
    HeadlessWebAuthSession(HeadlessState& state, size_t index) : m_state(state), m_index(index) {}
    void set_presentation_context_provider(
        std::shared_ptr<PresentationContextProvider> provider) override {
        m_provider = std::move(provider);
    }
    void set_prefers_ephemeral_web_browser_session(bool ephemeral) override {
        std::lock_guard lock(m_state.m_mutex);
        m_state.m_web_auth[m_index].record.ephemeral = ephemeral;
    }
    bool start() override {
        bool anchored = m_provider && m_provider->presentation_anchor() != nullptr;
        std::lock_guard lock(m_state.m_mutex);
        if (m_state.m_fail_web_auth_starts)
            return false;
        auto& record = m_state.m_web_auth[m_index].record;
        record.started = true;
        record.anchored = anchored;
        return true;
    }

  private:
    HeadlessState& m_state;
    size_t m_index;
    std::shared_ptr<PresentationContextProvider> m_provider;
};

class HeadlessWebAuth final : public WebAuthService {
  public:
    explicit HeadlessWebAuth(HeadlessState& state) : m_state(state) {}
    std::shared_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                           WebAuthCompletion on_complete) override {
        std::lock_guard lock(m_state.m_mutex);
        WebAuthRecord record;
        record.url = std::move(url);
        record.callback_scheme = std::move(callback_scheme);
        m_state.m_web_auth.push_back({std::move(record), std::move(on_complete)});
        return std::make_shared<HeadlessWebAuthSession>(m_state, m_state.m_web_auth.size() - 1);
    }

  private:
    HeadlessState& m_state;
};

class HeadlessNotifications final : public NotificationCenter {
  public:
    explicit HeadlessNotifications(std::shared_ptr<HeadlessState> state)
        : m_state(std::move(state)) {}

    void deliver(Notification notification) override {
        on_main([state = m_state, notification = std::move(notification)] {
            std::shared_ptr<NotificationDelegate> delegate;
            bool frontmost = false;
            {
                std::lock_guard lock(state->m_mutex);
                delegate = state->m_notification_delegate;
                for (const auto& [label, record] : state->m_windows)
                    frontmost = frontmost || (record.focused && record.visible && !record.closed);
            }
            // The delegate is called without the lock: it may call back in.
            bool presented =
                !frontmost || (delegate && delegate->should_present(notification.identifier));
            {
                std::lock_guard lock(state->m_mutex);
                state->m_notifications.push_back({notification, presented});
            }
            if (delegate)
                delegate->did_deliver(notification.identifier);
        });
    }

    void remove_delivered(const std::string& identifier) override {
        on_main([state = m_state, identifier] {
            std::lock_guard lock(state->m_mutex);
            state->m_removed_notifications.push_back(identifier);
        });
    }

    void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override {
        on_main([state = m_state, delegate = std::move(delegate)] {
            std::lock_guard lock(state->m_mutex);
            state->m_notification_delegate = delegate;
        });
    }

  private:
    // At once on the main thread, otherwise a task for the next drain, as
    // the real backend posts it.
    void on_main(MainThreadTask task) {
        if (std::this_thread::get_id() == m_state->m_main_thread) {
            task();
            return;
        }
        std::lock_guard lock(m_state->m_mutex);
        m_state->m_tasks.push_back(std::move(task));
    }

    std::shared_ptr<HeadlessState> m_state;
};

class HeadlessApplication final : public ApplicationImpl {
  public:
    explicit HeadlessApplication(std::shared_ptr<HeadlessState> state)
        : m_state(std::move(state)), m_dialogs(*m_state), m_opener(*m_state),
          m_download_signal(*m_state), m_web_auth(*m_state), m_notifications(m_state) {}

    std::optional<Window> get_window(const std::string& label) override {
        std::lock_guard lock(m_state->m_mutex);
        auto it = m_state->m_windows.find(label);
        if (it == m_state->m_windows.end() || it->second.closed)
            return std::nullopt;
        return Window(std::make_shared<HeadlessWindow>(m_state, label));
    }

    Result<Window> build_window(WindowSettings settings) override {
        std::lock_guard lock(m_state->m_mutex);
        if (m_state->m_build_failure)
            return make_error(*m_state->m_build_failure);
        auto& record = m_state->m_windows[settings.label];
        if (!record.settings.label.empty() && !record.closed)
            return make_error("a window labelled " + settings.label + " already exists");
        std::string label = settings.label;
        auto failures = std::move(record.failures);
        record = WindowRecord{};
        record.failures = std::move(failures);
        record.url = settings.url_kind == WindowUrlKind::App
                         ? std::string(APP_URL_BASE) + settings.url
                         : settings.url;
        record.settings = std::move(settings);
        return Window(std::make_shared<HeadlessWindow>(m_state, label));
    }

    void post(MainThreadTask task) override {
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
        if (const auto* single = std::get_if<SingleInstanceService>(&service))
            m_state->m_second_instance = single->on_second_instance;
    }
    m_state->m_menu_event = builder.menu_event_handler();
    m_state->m_window_event = builder.window_event_handler();
    m_state->m_setup = builder.setup_hook();
    m_state->m_context = std::move(context);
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

void HeadlessBackend::activate_menu_item(const Application& app, const std::string& id) {
    if (m_state->m_menu_event)
        m_state->m_menu_event(app, MenuEvent{id});
}

} // namespace tovra::platform::headless
