#pragma once

// The desktop's notification centre: notifications delivered under an
// identifier of the system's choosing, taken out of the desktop's list again
// by that identifier, and a delegate that hears about deliveries and clicks.

#include <memory>
#include <string>

namespace tovra::platform {

enum class NotificationSound { None, Default };

struct Notification {
    // Chosen by the system; names the notification in every later call and
    // in the delegate's calls.
    std::string identifier;
    std::string title;
    // Plain text, shown as it is (may be empty).
    std::string body;
    NotificationSound sound = NotificationSound::None;
};

// Called by the centre on the main thread.
class NotificationDelegate {
  public:
    virtual ~NotificationDelegate() = default;
    // Asked only while the application is frontmost: whether the centre still
    // presents the notification as it would for an application in the back.
    // Declined, it is delivered quietly into the desktop's list.
    virtual bool should_present(const std::string& identifier) = 0;
    // The desktop has taken the notification.
    virtual void did_deliver(const std::string& identifier) = 0;
    // The user clicked the notification.
    virtual void did_activate(const std::string& identifier) = 0;
};

// Safe to call from any thread: the work is carried out on the main thread,
// at once when called there.
class NotificationCenter {
  public:
    virtual ~NotificationCenter() = default;
    virtual void deliver(Notification notification) = 0;
    // Takes the notification out of the desktop's list; an identifier the
    // centre does not know is ignored.
    virtual void remove_delivered(const std::string& identifier) = 0;
    // The one delegate; it lives as long as the centre keeps it.
    virtual void set_delegate(std::shared_ptr<NotificationDelegate> delegate) = 0;
};

} // namespace tovra::platform
