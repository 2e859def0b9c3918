#pragma once

// The notification centre of the GTK backend: the desktop's notification
// server, org.freedesktop.Notifications on the session bus. Private to the
// backend and its tests.

#include "platform/notifications.h"

#include <memory>
#include <string>

namespace tovra::platform::gtk {

class GtkApp;

class GtkNotifications final : public NotificationCenter {
  public:
    explicit GtkNotifications(GtkApp& app);
    ~GtkNotifications() override;
    GtkNotifications(const GtkNotifications&) = delete;
    GtkNotifications& operator=(const GtkNotifications&) = delete;

    void deliver(Notification notification) override;
    void remove_delivered(const std::string& identifier) override;
    void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override;

    // Main thread. The unique bus name of the server whose signals count:
    // the current owner of the server's name, once the centre has seen it;
    // empty before that and while no server runs.
    std::string server_owner() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace tovra::platform::gtk
