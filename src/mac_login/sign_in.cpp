/*
 * Runs one native sign-in at a time and carries its result back to the main thread. A request is
 * posted to the main thread, which builds the anchor and the start address, creates the session
 * and keeps both in a thread-local slot. The session's completion packs its answer into an outcome
 * and posts that on, so finish_native_sign_in runs as a later main-thread task. A sign-in counts
 * as running for as long as the slot is full, so the slot must be emptied before another can
 * start.
 */
#include "mac_login/sign_in.h"

#include "mac_login/completion.h"

#include <utility>

namespace tovra::mac_login {

namespace {

constexpr const char* kCouldNotOpen = "Could not open the login window.";

// The running session and the window it presents over. It lives on the main
// thread only, so it needs no lock; a sign-in runs while it is full.
class ActiveSignInSlot {
  public:
    ~ActiveSignInSlot() { release_web_auth_captures(); }

    bool holds_session() const { return m_active.has_value(); }
    void store(ActiveSignIn active) {
        if (!m_gone)
            m_active = std::move(active);
    }
    // The exchange leaves nullopt behind. A plain move would leave the optional engaged with a
    // moved-from value, and holds_session() would go on answering true.
    std::optional<ActiveSignIn> take() { return std::exchange(m_active, std::nullopt); }

  private:
    // At the end of the main thread: nothing more is kept.
    void release_web_auth_captures() {
        // The flag goes up before the reset, so a store() reached while the session is being
        // destroyed cannot refill the slot.
        m_gone = true;
        m_active.reset();
    }

    std::optional<ActiveSignIn> m_active;
    bool m_gone = false;
};

// Each thread has a slot of its own: asked from another thread, sign_in_running() would see an
// empty one and answer false.
thread_local ActiveSignInSlot ACTIVE_SIGN_IN;

} // namespace

std::string_view api_base() {
    return TOVRA_API_BASE;
}

std::string_view provider_word(SignInProvider provider) {
    return provider == SignInProvider::Apple ? "apple" : "google";
}

bool prefers_ephemeral(SignInProvider provider) {
    return provider == SignInProvider::Apple;
}

std::string sign_in_start_url(SignInProvider provider) {
    std::string url(api_base());
    url += "/api/auth/user/v1/app/";
    url += provider_word(provider);
    return url;
}

void request_native_sign_in(SignInRequest request) {
    // Copied out first, because the lambda below moves the whole request away, its app included.
    platform::Application app = request.app;
    app.post(
        [request = std::move(request)]() mutable { start_native_sign_in(std::move(request)); });
}

bool sign_in_running() {
    return ACTIVE_SIGN_IN.holds_session();
}

std::optional<ActiveSignIn> take_active_sign_in() {
    return ACTIVE_SIGN_IN.take();
}

void start_native_sign_in(SignInRequest request) {
    const platform::Application& app = request.app;
    if (!app.on_main_thread())
        return;
    // One sign-in at a time: a second click while the session is shown does
    // nothing.
    if (ACTIVE_SIGN_IN.holds_session())
        return;

    // Stays null when the main window is missing or has no native handle; the user then gets the
    // error dialog and no session is created.
    std::shared_ptr<TovraLoginAnchor> anchor;
    if (auto window = app.get_window(MAIN_WINDOW_LABEL)) {
        if (auto native = window->native_window(); native && *native)
            anchor = std::make_shared<TovraLoginAnchor>(*window, *native);
    }
    auto start_url = url::parse(sign_in_start_url(request.provider));
    if (!anchor || !start_url) {
        show_login_error(app, kCouldNotOpen);
        return;
    }

    auto session = app.web_auth().create(
        start_url->href(), CALLBACK_SCHEME,
        [app, site = request.start_url, provider = request.provider](
            std::optional<std::string> callback_url, std::optional<platform::WebAuthError> error) {
            on_web_auth_complete(app, site, provider, std::move(callback_url), std::move(error));
        });
    session->set_presentation_context_provider(anchor);
    session->set_prefers_ephemeral_web_browser_session(prefers_ephemeral(request.provider));
    // Stored before start(), so the slot is already full if the completion arrives while start()
    // is still running.
    ACTIVE_SIGN_IN.store({session, anchor});

    if (!session->start()) {
        // Left full after a failed start, the slot would make later clicks return at the check
        // above.
        ACTIVE_SIGN_IN.take();
        show_login_error(app, kCouldNotOpen);
    }
}

void on_web_auth_complete(const platform::Application& app, const url::Url& start_url,
                          SignInProvider provider, std::optional<std::string> callback_url,
                          std::optional<platform::WebAuthError> error) {
    // Only the cancel code survives as a flag. Another error leaves cancelled false, and its
    // details are not passed on.
    WebAuthOutcome outcome{app, start_url, provider, std::move(callback_url),
                           error && error->code == platform::WEB_AUTH_CANCELLED};
    // Posted because the slot that the outcome belongs to can be reached from the main thread
    // only.
    app.post(
        [outcome = std::move(outcome)]() mutable { finish_native_sign_in(std::move(outcome)); });
}

void show_login_error(const platform::Application& app, const std::string& text) {
    platform::MessageDialog dialog;
    dialog.title = "Tovra login";
    dialog.message = text;
    dialog.kind = platform::MessageKind::Info;
    dialog.buttons = platform::MessageButtons::ok();
    app.dialogs().show_message(std::move(dialog), [](bool) {});
}

} // namespace tovra::mac_login
