#include "notify/delegate.h"

#include "common/text.h"
#include "common/thread.h"
#include "common/url.h"
#include "download/downloads.h"
#include "main/app.h"
#include "main/setup.h"
#include "push/open_report.h"
#include "push/push_state.h"

namespace tovra {

namespace {

void navigate_main(const platform::Application& app, const std::string& target) {
    if (auto window = app.get_window(MAIN_LABEL))
        (void)window->navigate(target);
}

// A path on the site: "/" alone, or "/" followed by anything but a second
// "/" (which would name another host).
bool is_path_link(std::string_view link) {
    return link.starts_with('/') && (link.size() == 1 || link[1] != '/');
}

void follow_push_link(const platform::Application& app, const url::Url& start_url,
                      std::string_view raw) {
    std::string_view link = trim_unicode_whitespace(raw);
    if (link.empty())
        return;
    // A path link is joined to the start URL, and the result is then judged
    // like any absolute link: the text test alone lets through links that
    // the URL parser reads as naming a host ("\" counts as "/" in http(s),
    // tabs and line breaks are dropped), so "/\evil.example/x" and
    // "/<tab>/evil.example" join to another site, which must not load in
    // `main`.
    auto target = is_path_link(link) ? start_url.join(link) : url::parse(link);
    if (!target)
        return;
    if (url::same_origin(*target, start_url)) {
        navigate_main(app, target->href());
        return;
    }
    std::string scheme = target->scheme();
    if (scheme == "http" || scheme == "https")
        (void)app.opener().open_url(target->href());
}

} // namespace

bool TovraNotificationDelegate::should_present(const std::string&) {
    return true;
}

void TovraNotificationDelegate::did_deliver(const std::string&) {}

void TovraNotificationDelegate::did_activate(const std::string& identifier) {
    auto entry = PENDING_NOTIFICATIONS.take(identifier);
    // The centre is reached through the application, which setup stores
    // before it installs this delegate.
    auto app = application();
    if (!app)
        return;
    app->notifications().remove_delivered(identifier);
    app->post([app = *app, entry = std::move(entry)]() mutable {
        handle_notification_click(app, std::move(entry));
    });
}

void handle_notification_click(const platform::Application& app,
                               std::optional<PendingNotification> entry) {
    if (!entry) {
        show_main_window(app);
        return;
    }
    if (entry->file) {
        download::reveal_download(app, *entry->file);
        return;
    }
    show_main_window(app);
    auto state = push::PUSH_STATE.get();
    if (!state)
        return;
    if (entry->campaign_id) {
        spawn_detached(
            [state, campaign = *entry->campaign_id] { push::report_push_opened(state, campaign); });
    }
    if (entry->url)
        follow_push_link(app, state->start_url, *entry->url);
}

} // namespace tovra
