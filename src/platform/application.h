#pragma once

// The running application's handle: windows by label, main-thread posting,
// paths, package information and the services. Cheap to copy and safe to use
// from any thread.

#include "common/result.h"
#include "platform/context.h"
#include "platform/notifications.h"
#include "platform/types.h"
#include "platform/web_auth.h"
#include "platform/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovra::platform {

enum class MessageKind { Info, Warning, Error };

struct MessageButtons {
    enum class Kind { Ok, OkCancelCustom };
    Kind kind = Kind::Ok;
    std::string ok_label;
    std::string cancel_label;

    static MessageButtons ok() { return {}; }
    static MessageButtons ok_cancel(std::string ok, std::string cancel) {
        return {Kind::OkCancelCustom, std::move(ok), std::move(cancel)};
    }
};

struct MessageDialog {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::Info;
    MessageButtons buttons;
    // The window the dialog belongs to, if any.
    std::optional<std::string> parent_label;
};

class Dialogs {
  public:
    virtual ~Dialogs() = default;
    // Shows the dialog without waiting. The answer (true for the first
    // button) is delivered later, on a short-lived thread of the service.
    virtual void show_message(MessageDialog dialog, std::function<void(bool)> on_answer) = 0;
};

class Opener {
  public:
    virtual ~Opener() = default;
    // Opens the URL with the system's default handler for its scheme.
    virtual Result<void> open_url(const std::string& url) = 0;
    // Shows the file selected in the file manager. The path is resolved to
    // its canonical form first, which fails for a file that no longer
    // exists. The outcome reaches `on_done` on the main thread, at once for a
    // failure found before the file manager is asked.
    virtual void reveal_item(const std::string& path,
                             std::function<void(Result<void>)> on_done) = 0;
};

// The desktop's signal that a downloaded file is complete.
class DownloadSignal {
  public:
    virtual ~DownloadSignal() = default;
    // Main thread only.
    virtual void post_finished(const std::string& path) = 0;
};

class ApplicationImpl {
  public:
    virtual ~ApplicationImpl() = default;

    virtual std::optional<Window> get_window(const std::string& label) = 0;
    // Main thread only.
    virtual Result<Window> build_window(WindowSettings settings) = 0;

    virtual void post(MainThreadTask task) = 0;
    virtual bool on_main_thread() const = 0;

    virtual Result<std::string> home_dir() const = 0;
    virtual Result<std::string> app_data_dir() const = 0;
    virtual Result<std::string> download_dir() const = 0;

    virtual const PackageInfo& package_info() const = 0;
    virtual const AppConfig& config() const = 0;
    virtual Bundle main_bundle() const = 0;

    virtual Dialogs& dialogs() = 0;
    virtual Opener& opener() = 0;
    virtual NotificationCenter& notifications() = 0;
    virtual DownloadSignal& download_signal() = 0;
    virtual WebAuthService& web_auth() = 0;

    // Ends the event loop and the process with the status.
    virtual void exit(int status) = 0;

    // Ends the application and starts its bundle's executable again, once
    // the event loop has ended and the single-instance name is free, so that
    // the new process is not taken for a second launch. Safe on any thread.
    // A backend that cannot start a process only ends the application.
    virtual void restart() { exit(0); }
};

class Application {
  public:
    explicit Application(std::shared_ptr<ApplicationImpl> impl) : m_impl(std::move(impl)) {}

    std::optional<Window> get_window(const std::string& label) const {
        return m_impl->get_window(label);
    }
    Result<Window> build_window(WindowSettings settings) const {
        return m_impl->build_window(std::move(settings));
    }
    void post(MainThreadTask task) const { m_impl->post(std::move(task)); }
    bool on_main_thread() const { return m_impl->on_main_thread(); }
    Result<std::string> home_dir() const { return m_impl->home_dir(); }
    Result<std::string> app_data_dir() const { return m_impl->app_data_dir(); }
    Result<std::string> download_dir() const { return m_impl->download_dir(); }
    const PackageInfo& package_info() const { return m_impl->package_info(); }
    const AppConfig& config() const { return m_impl->config(); }
    Bundle main_bundle() const { return m_impl->main_bundle(); }
    Dialogs& dialogs() const { return m_impl->dialogs(); }
    Opener& opener() const { return m_impl->opener(); }
    NotificationCenter& notifications() const { return m_impl->notifications(); }
    DownloadSignal& download_signal() const { return m_impl->download_signal(); }
    WebAuthService& web_auth() const { return m_impl->web_auth(); }
    void exit(int status) const { m_impl->exit(status); }
    void restart() const { m_impl->restart(); }

    ApplicationImpl& impl() const { return *m_impl; }

    // A handle that does not keep the application alive, for a thread that
    // waits long between uses of it.
    std::weak_ptr<ApplicationImpl> weak() const { return m_impl; }

  private:
    std::shared_ptr<ApplicationImpl> m_impl;
};

} // namespace tovra::platform
