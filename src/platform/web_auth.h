#pragma once

// The desktop's web-authentication session: a sign-in that runs in a window
// of its own over one of the application's windows, with its own web view,
// and ends when the sign-in pages reach a URL of the callback scheme.

#include "platform/window.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovra::platform {

// Tells a session which window to present over.
class PresentationContextProvider {
  public:
    virtual ~PresentationContextProvider() = default;
    // Main thread. Null when there is no window to present over.
    virtual NativeWindow* presentation_anchor() = 0;
};

struct WebAuthError {
    long code = 0;
    std::string message;
};

// The code of a session the user ended by closing its window.
inline constexpr long WEB_AUTH_CANCELLED = 1;

// Called once, on the main thread, when the session ends: with the URL of
// the callback scheme that ended it, or with an error.
using WebAuthCompletion =
    std::function<void(std::optional<std::string> callback_url, std::optional<WebAuthError> error)>;

class WebAuthSession {
  public:
    virtual ~WebAuthSession() = default;
    virtual void
    set_presentation_context_provider(std::shared_ptr<PresentationContextProvider> provider) = 0;
    // An ephemeral session keeps no cookies and shares none; otherwise the
    // session keeps its cookies from one sign-in to the next, in a store of
    // its own apart from the application's windows.
    virtual void set_prefers_ephemeral_web_browser_session(bool ephemeral) = 0;
    // Main thread. Presents the sign-in; false when it cannot be presented
    // (then the completion is never called).
    virtual bool start() = 0;
};

class WebAuthService {
  public:
    virtual ~WebAuthService() = default;
    // `url` is an absolute URL; `callback_scheme` a scheme without ":".
    virtual std::shared_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                                   WebAuthCompletion on_complete) = 0;
};

} // namespace tovra::platform
