#pragma once

// Native notifications: each one shown is remembered under its identifier,
// so that a click on it can find out what it is for.

#include "platform/application.h"

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tovra {

// What one notification shows, and what a click on it does.
struct PendingNotification {
    std::string title;
    // The informative text; may be empty.
    std::string body;
    // A link to follow on click (pushes that carry one).
    std::optional<std::string> url;
    // The push campaign whose opening a click reports (pushes that carry one).
    std::optional<std::string> campaign_id;
    // A downloaded file a click reveals (successful downloads).
    std::optional<std::filesystem::path> file;
};

inline constexpr size_t MAX_PENDING_NOTIFICATIONS = 200;

// Notification identifier -> request, under a mutex of its own that is held
// only for the table operation. Safe on any thread.
//
// Entries leave one at a time through a click; dismissed notifications keep
// theirs until an insert finds the table over its bound and clears it whole.
class PendingNotificationTable {
  public:
    // Clears the whole table first when it holds more than
    // MAX_PENDING_NOTIFICATIONS entries; replaces an entry stored under the
    // same identifier.
    void insert(const std::string& identifier, PendingNotification request);
    // Removes the entry and hands it over; nothing when there is none.
    std::optional<PendingNotification> take(const std::string& identifier);
    bool contains(const std::string& identifier) const;
    size_t size() const;

  private:
    // std::mutex cannot be left unusable: a holder that throws releases it
    // on the way out, so every operation finds the lock usable.
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, PendingNotification> m_entries;
};

// The process's one table. Never destroyed: detached threads may still show
// notifications while the process ends.
extern PendingNotificationTable& PENDING_NOTIFICATIONS;

// Stores the request under a fresh identifier and has it delivered on the
// main thread: before this returns when called there, on a later turn of the
// event loop otherwise. Outside an application bundle it only writes a line
// to standard error. Safe on any thread.
void show_notification(const platform::Application& app, PendingNotification request);

// Delivers the notification to the desktop's notification centre with the
// default sound. Main thread only.
void deliver_notification(const platform::Application& app, const std::string& identifier,
                          const std::string& title, const std::string& body);

// Whether the application runs from an application bundle: one with an
// identifier whose path ends with ".app" (exactly, letter case included).
// Notifications are shown only then. Safe on any thread.
bool is_bundled(const platform::Application& app);
bool is_bundled(const platform::Bundle& bundle);

} // namespace tovra
