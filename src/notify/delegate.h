#pragma once

// The notification centre's delegate, and what a click on a notification
// does: a downloaded file is shown in the file manager; anything else brings
// the main window forward and, for a push, reports the opening and follows
// the push's link.

#include "notify/notifications.h"
#include "platform/application.h"
#include "platform/notifications.h"

#include <optional>
#include <string>

namespace tovra {

class TovraNotificationDelegate final : public platform::NotificationDelegate {
  public:
    // Banners show even while the application is in front.
    bool should_present(const std::string& identifier) override;
    void did_deliver(const std::string& identifier) override;
    // Takes the notification's entry out of the table, removes the
    // notification from the desktop's list and routes the click on the main
    // thread.
    void did_activate(const std::string& identifier) override;
};

// Main thread.
void handle_notification_click(const platform::Application& app,
                               std::optional<PendingNotification> entry);

} // namespace tovra
