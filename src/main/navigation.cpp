/*
 * Decides where addresses requested by the pages may go. The two navigation handlers answer allow
 * or deny, and on_new_window either refuses or returns a popup that it builds itself, whose own
 * navigations then go through on_popup_navigation. A denial often comes with another action:
 * printing, a download link, a native sign-in, a load in the main window or a hand-over to the
 * system. Printing, main-window loads and sign-in requests run on detached threads, so the handler
 * answers without waiting for them.
 */
#include "main/navigation.h"

#include "common/log.h"
#include "common/thread.h"
#include "download/downloads.h"
#include "mac_login/sign_in.h"
#include "main/app.h"

#include <array>

namespace tovra {

// fetch_add returns the value before the addition, so the first popup is "popup-0". A number is
// used up even when its window cannot be built, which keeps labels from repeating.
std::atomic<uint64_t> POPUP_COUNTER{0};

namespace {

bool is_web_scheme(const std::string& scheme) {
    static constexpr std::array<std::string_view, 5> allowed = {"http", "https", "blob", "data",
                                                                "about"};
    for (auto candidate : allowed) {
        if (scheme == candidate)
            return true;
    }
    return false;
}

// The whole path must match: with a trailing "/", or with the extra "app" segment of
// sign_in_start_url's address, the result is nullopt.
std::optional<mac_login::SignInProvider> sign_in_provider(const url::Url& target) {
    std::string path = target.pathname();
    if (path == "/api/auth/user/v1/apple")
        return mac_login::SignInProvider::Apple;
    if (path == "/api/auth/user/v1/google")
        return mac_login::SignInProvider::Google;
    return std::nullopt;
}

// "notify" shows the finished download's notification, "reveal" shows its
// file, but only a file that was downloaded completely.
void dispatch_download_link(const platform::Application& app, const url::Url& link) {
    auto parsed = parse_download_link(link);
    if (!parsed)
        return;
    if (parsed->action == DownloadLink::Action::Notify) {
        download::notify_download_done(app, parsed->id);
        return;
    }
    // An id that is not known, or whose download did not succeed, does nothing. The notify branch
    // above passes its id on without this lookup.
    auto finished = download::DOWNLOAD_IDS.find(parsed->id);
    if (finished && finished->ok)
        download::reveal_download(app, finished->path);
}

} // namespace

// Splits the path at its first slash: "notify/7" gives Notify with the id "7", and "reveal/a/b"
// gives Reveal with the id "a/b". A path that starts with a slash has an empty action and gives
// nullopt. An empty id is let through.
std::optional<DownloadLink> parse_download_link(const url::Url& link) {
    std::string path = link.pathname();
    size_t slash = path.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    std::string_view action = std::string_view(path).substr(0, slash);
    std::string id = path.substr(slash + 1);
    if (action == "notify")
        return DownloadLink{DownloadLink::Action::Notify, std::move(id)};
    if (action == "reveal")
        return DownloadLink{DownloadLink::Action::Reveal, std::move(id)};
    return std::nullopt;
}

platform::NavigationAnswer on_main_navigation(const platform::Application& app,
                                              const std::string& target) {
    auto parsed = url::parse(target);
    if (!parsed)
        return platform::NavigationAnswer::Deny;
    std::string scheme = parsed->scheme();
    // LOCAL_SCHEME is allowed here in addition to the web schemes; on_popup_navigation does not
    // allow it.
    if (is_web_scheme(scheme) || scheme == platform::LOCAL_SCHEME)
        return platform::NavigationAnswer::Allow;
    if (scheme == "tovra-print")
        spawn_print(app, MAIN_LABEL);
    else if (scheme == "tovra-download")
        dispatch_download_link(app, *parsed);
    else
        open_external(app, *parsed);
    return platform::NavigationAnswer::Deny;
}

// Download links have no branch of their own here: they fall through to open_external, which drops
// their scheme. Printing uses the popup's own label, so the popup is printed and not the main
// window.
platform::NavigationAnswer on_popup_navigation(const platform::Application& app,
                                               const std::string& label,
                                               const std::string& target) {
    auto parsed = url::parse(target);
    if (!parsed)
        return platform::NavigationAnswer::Deny;
    std::string scheme = parsed->scheme();
    if (is_web_scheme(scheme))
        return platform::NavigationAnswer::Allow;
    if (scheme == "tovra-print")
        spawn_print(app, label);
    else
        open_external(app, *parsed);
    return platform::NavigationAnswer::Deny;
}

// The order of the steps matters. Sign-in paths come before the same-origin step, which would
// otherwise load them in the main window when they are on the site's origin. Blob documents come
// before it too, because a blob address can carry the site's origin.
platform::NewWindowDecision on_new_window(const platform::Application& app,
                                          const url::Url& start_url,
                                          const platform::NewWindowRequest& request) {
    // window.open() without an address asks for a blank window.
    auto parsed = url::parse(request.url.empty() ? "about:blank" : request.url);
    if (!parsed)
        return platform::NewWindowDecision::deny();
    const url::Url& target = *parsed;

    // 1. The site's sign-in pages run in the native sign-in session instead.
    if (auto provider = sign_in_provider(target)) {
        // The request holds its own copies of app and start_url, because the thread can outlive
        // this call and the references passed to it.
        spawn_detached([request = mac_login::SignInRequest{app, start_url, *provider}]() mutable {
            mac_login::request_native_sign_in(std::move(request));
        });
        return platform::NewWindowDecision::deny();
    }

    // 2. Blank and blob documents get a window of their own.
    std::string scheme = target.scheme();
    if (scheme == "blob" || scheme == "about") {
        uint64_t number = POPUP_COUNTER.fetch_add(1);
        std::string label = "popup-" + std::to_string(number);
        platform::WindowSettings settings;
        settings.label = label;
        settings.url_kind = platform::WindowUrlKind::External;
        settings.url = target.href();
        settings.title = "Tovra";
        settings.position = request.position;
        settings.inner_size = request.size;
        settings.opener = request.opener;
        // Captured by value, since the handler is called for navigations long after this function
        // has returned.
        settings.on_navigation = [app, label](const std::string& next) {
            return on_popup_navigation(app, label, next);
        };
        auto window = app.build_window(std::move(settings));
        if (!window) {
            report("could not open window", window.error().message);
            return platform::NewWindowDecision::deny();
        }
        return platform::NewWindowDecision::create(std::move(window.value()));
    }

    // 3. Addresses of the site load in the main window.
    if (url::same_origin(target, start_url)) {
        // Copied into a string for the thread, because target refers to a local that is gone once
        // the function returns.
        std::string href = target.href();
        spawn_detached([app, href] { navigate_main_window(app, href); });
        return platform::NewWindowDecision::deny();
    }

    // 4. Everything else goes to the system.
    open_external(app, target);
    return platform::NewWindowDecision::deny();
}

// Schemes other than these four are dropped without a report. The callers use this as their last
// branch, so this list decides what happens to unknown schemes.
void open_external(const platform::Application& app, const url::Url& target) {
    std::string scheme = target.scheme();
    if (scheme != "tel" && scheme != "http" && scheme != "https" && scheme != "mailto")
        return;
    auto opened = app.opener().open_url(target.href());
    if (!opened)
        report("could not open link", opened.error().message);
}

void spawn_print(const platform::Application& app, std::string label) {
    spawn_detached([app, label = std::move(label)] { print_window(app, label); });
}

// The window is looked up by label when the thread gets here, as it may have been closed since the
// request; then nothing is printed.
void print_window(const platform::Application& app, const std::string& label) {
    auto window = app.get_window(label);
    if (!window)
        return;
    auto printed = window->print();
    if (!printed)
        report("could not print", printed.error().message);
}

// A missing window ends the call quietly, and a failed navigation is not reported, unlike a failed
// print.
void navigate_main_window(const platform::Application& app, const std::string& target) {
    auto window = app.get_window(MAIN_LABEL);
    if (!window)
        return;
    (void)window->navigate(target);
}

} // namespace tovra
