#pragma once

// A window with a web view, reached by label. Window is a cheap handle; every
// operation may be asked from any thread unless it says otherwise.

#include "common/result.h"
#include "platform/types.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra::platform {

// The local asset scheme that serves the embedded front-end files, and the
// address of a file under it ("tovra-app://localhost/index.html").
inline constexpr const char* LOCAL_SCHEME = "tovra-app";
inline constexpr const char* APP_URL_BASE = "tovra-app://localhost/";

enum class ToolbarStyle { Automatic, Expanded, Preference, Unified, UnifiedCompact };

// The toolkit window behind a Window, for the few settings that go past the
// web view. Only usable on the main thread.
class NativeWindow {
  public:
    virtual ~NativeWindow() = default;
    // Attaches an empty toolbar: the title bar becomes one compact bar in the
    // window's background colour, with no title text drawn.
    virtual Result<void> set_toolbar() = 0;
    virtual Result<void> set_toolbar_style(ToolbarStyle style) = 0;
};

class WindowImpl {
  public:
    virtual ~WindowImpl() = default;

    virtual const std::string& label() const = 0;

    // Carried out on the main thread; asked elsewhere, they are queued.
    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> close() = 0;

    // Answered on the main thread; another thread waits for the answer.
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_focused() = 0;

    virtual Result<void> navigate(const std::string& url) = 0;
    // Runs the script in the page's main frame; its result is not awaited.
    virtual Result<void> eval(const std::string& script) = 0;
    virtual Result<void> print() = 0;
    virtual Result<std::string> url() = 0;

    // All cookies of the web view's store. Read on the main thread while the
    // caller waits at most `bound`; an overrun is an error. Must not be called
    // on the main thread.
    virtual Result<std::vector<Cookie>> cookies(std::chrono::milliseconds bound) = 0;

    virtual Result<NativeWindow*> native_window() = 0;
};

class Window {
  public:
    explicit Window(std::shared_ptr<WindowImpl> impl) : m_impl(std::move(impl)) {}

    const std::string& label() const { return m_impl->label(); }
    Result<void> show() const { return m_impl->show(); }
    Result<void> hide() const { return m_impl->hide(); }
    Result<void> unminimize() const { return m_impl->unminimize(); }
    Result<void> set_focus() const { return m_impl->set_focus(); }
    Result<void> close() const { return m_impl->close(); }
    Result<bool> is_visible() const { return m_impl->is_visible(); }
    Result<bool> is_focused() const { return m_impl->is_focused(); }
    Result<void> navigate(const std::string& url) const { return m_impl->navigate(url); }
    Result<void> eval(const std::string& script) const { return m_impl->eval(script); }
    Result<void> print() const { return m_impl->print(); }
    Result<std::string> url() const { return m_impl->url(); }
    Result<std::vector<Cookie>> cookies(std::chrono::milliseconds bound) const {
        return m_impl->cookies(bound);
    }
    Result<NativeWindow*> native_window() const { return m_impl->native_window(); }

    WindowImpl& impl() const { return *m_impl; }

  private:
    std::shared_ptr<WindowImpl> m_impl;
};

struct NewWindowDecision {
    // Empty: deny (the page's window.open answers null).
    std::optional<Window> created;

    static NewWindowDecision deny() { return {}; }
    static NewWindowDecision create(Window window) { return {std::move(window)}; }
};

enum class WindowUrlKind {
    // A path served by the local asset scheme, e.g. "index.html".
    App,
    // An absolute URL.
    External,
};

struct WindowSettings {
    std::string label;
    WindowUrlKind url_kind = WindowUrlKind::App;
    std::string url;
    std::string title;
    std::optional<Size> inner_size;
    std::optional<Size> min_inner_size;
    std::optional<Point> position;
    bool center = false;
    std::optional<Rgba> background;
    std::optional<Rgba> webview_background;
    // Runs at document start in the main frame only; never in sub-frames.
    std::string initialization_script;
    // Off: drags and drops reach the page as ordinary drag-and-drop.
    bool drag_drop_handler = true;
    bool zoom_hotkeys = false;
    NavigationHook on_navigation;
    NewWindowHook on_new_window;
    DownloadHook on_download;
    // Set for a pop-up: the opener's web-view configuration.
    std::shared_ptr<OpenerConfig> opener;
};

} // namespace tovra::platform
