#pragma once

// Native sign-in with Apple and Google: the site's sign-in buttons ask for a
// window, the new-window policy refuses it and starts a web-authentication
// session over the main window instead; when the session ends, its outcome
// is checked on the main thread and the tokens are handed to the page.

#include "common/url.h"
#include "mac_login/callback.h"
#include "platform/application.h"
#include "platform/web_auth.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::mac_login {

enum class SignInProvider { Google, Apple };

// "google" or "apple": the start URL's last segment and the message's method.
std::string_view provider_word(SignInProvider provider);
// Apple's session keeps no cookies; Google's shares them between sign-ins.
bool prefers_ephemeral(SignInProvider provider);

// The window a sign-in presents over and hands its tokens to.
inline constexpr const char* MAIN_WINDOW_LABEL = "main";

// The account API's address as this build has it, with no trailing "/".
std::string_view api_base();

// The account API's start address for the provider: API_BASE, then
// "/api/auth/user/v1/app/", then the provider word.
std::string sign_in_start_url(SignInProvider provider);

struct SignInRequest {
    platform::Application app;
    url::Url start_url;
    SignInProvider provider;
};

// The window a session presents over, held for as long as the session runs.
class TovraLoginAnchor final : public platform::PresentationContextProvider {
  public:
    TovraLoginAnchor(platform::Window window, platform::NativeWindow* native)
        : m_window(std::move(window)), m_native(native) {}
    platform::NativeWindow* presentation_anchor() override { return m_native; }

  private:
    platform::Window m_window;
    platform::NativeWindow* m_native;
};

// What a session ended with, for `finish_native_sign_in`.
struct WebAuthOutcome {
    platform::Application app;
    url::Url start_url;
    SignInProvider provider;
    std::optional<std::string> callback_url;
    bool cancelled = false;
};

// The running session and the window it presents over.
struct ActiveSignIn {
    std::shared_ptr<platform::WebAuthSession> session;
    std::shared_ptr<TovraLoginAnchor> anchor;
};

// Main thread: takes the running session out, which lets a new one start.
std::optional<ActiveSignIn> take_active_sign_in();

// The body of the short thread the new-window policy starts: posts the start
// to the main thread.
void request_native_sign_in(SignInRequest request);

// Main thread: starts the session unless one is running already.
void start_native_sign_in(SignInRequest request);

// Whether a sign-in session is running. Main thread.
bool sign_in_running();

// The session's completion: turns its answer into an outcome and posts
// `finish_native_sign_in`.
void on_web_auth_complete(const platform::Application& app, const url::Url& start_url,
                          SignInProvider provider, std::optional<std::string> callback_url,
                          std::optional<platform::WebAuthError> error);

// The dialog "Tovra login" with the text and one OK button, not waited for.
void show_login_error(const platform::Application& app, const std::string& text);

} // namespace tovra::mac_login
