#pragma once

// Plain values that cross the seam between the system and the platform.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovra::platform {

struct Size {
    double width = 0;
    double height = 0;
};

struct Point {
    double x = 0;
    double y = 0;
};

struct Rgba {
    uint8_t red = 0;
    uint8_t green = 0;
    uint8_t blue = 0;
    uint8_t alpha = 255;
    bool operator==(const Rgba&) const = default;
};

struct Cookie {
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool secure = false;
    bool http_only = false;
};

// A task for the main thread's event loop. Posted from the main thread it
// runs at once, before the post returns.
using MainThreadTask = std::function<void()>;

enum class NavigationAnswer { Allow, Deny };

// Called on the main thread for each navigation of a web view's main frame
// and for each redirect; the web view waits for the answer.
using NavigationHook = std::function<NavigationAnswer(const std::string& url)>;

// Everything a web view of the backend needs to make a related view for a
// pop-up. Opaque to the system; only the backend that made it reads it.
class OpenerConfig {
  public:
    virtual ~OpenerConfig() = default;
};

struct NewWindowRequest {
    std::string url;
    std::optional<Point> position;
    std::optional<Size> size;
    std::shared_ptr<OpenerConfig> opener;
};

class Window;

struct NewWindowDecision;

using NewWindowHook = std::function<NewWindowDecision(const NewWindowRequest&)>;

enum class DownloadEventKind { Requested, Finished };

struct DownloadEvent {
    DownloadEventKind kind = DownloadEventKind::Requested;
    // The URL of the request that started the download; both events of one
    // download carry the same URL.
    std::string url;
    // Requested: the destination the web view proposes (a bare file name or a
    // full path); the hook may replace it with a full path.
    std::string destination;
    // Requested: set when the web view asks again for the same download
    // because the destination the hook chose is no longer free (a file or a
    // link put there since the choice); holds that destination.
    std::optional<std::string> taken;
    // Finished: false when the download ended before a destination was asked
    // for (its connection failed before any answer), so no destination
    // belongs to it.
    bool had_destination = true;
    // Finished: true when the file was written completely.
    bool success = false;
    // Finished: the written file, on platforms that tell (WebKitGTK does not).
    std::optional<std::string> path;
};

// The longest file name a download may be given, in bytes: the file
// system's 255 less the suffix the web view adds to the name while it writes
// (".wkdownload").
inline constexpr size_t DOWNLOAD_NAME_MAX = 255 - 11;

// Called on the main thread; the web view writes nothing before the hook
// has answered a requested event. Answers whether to go on.
using DownloadHook = std::function<bool(DownloadEvent&)>;

struct MenuEvent {
    std::string id;
};

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit };

struct RunEvent {
    RunEventKind kind = RunEventKind::Ready;
    // Reopen: whether the application has visible windows.
    bool has_visible_windows = false;
};

enum class WindowEventKind { CloseRequested, Destroyed, Focused, Unfocused, Moved, Resized };

struct WindowEvent {
    WindowEventKind kind = WindowEventKind::CloseRequested;
    // CloseRequested: set by prevent_close().
    void prevent_close() { m_close_prevented = true; }
    bool close_prevented() const { return m_close_prevented; }

  private:
    bool m_close_prevented = false;
};

struct PackageInfo {
    std::string name;
    std::string package_name;
    std::string version; // "major.minor.patch"
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::string authors;
    std::string description;
};

struct Bundle {
    // The folder that holds the executable's bundle, e.g. ".../Tovra.app".
    std::string path;
    std::optional<std::string> identifier;
};

} // namespace tovra::platform
