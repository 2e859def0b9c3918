#include "notify/notifications.h"

#include "common/log.h"
#include "common/random.h"

#include <string_view>
#include <utility>

namespace tovra {

namespace {

constexpr std::string_view kIdentifierPrefix = "tovra-";
constexpr size_t kIdentifierRandomBytes = 8;
constexpr std::string_view kBundleSuffix = ".app";

std::string new_identifier() {
    return std::string(kIdentifierPrefix) + random_hex(kIdentifierRandomBytes);
}

} // namespace

PendingNotificationTable& PENDING_NOTIFICATIONS = *new PendingNotificationTable;

void PendingNotificationTable::insert(const std::string& identifier, PendingNotification request) {
    std::lock_guard lock(m_mutex);
    // A map of exactly the bound keeps its entries; the one insert beyond it
    // is the last before the next clear.
    if (m_entries.size() > MAX_PENDING_NOTIFICATIONS)
        m_entries.clear();
    m_entries.insert_or_assign(identifier, std::move(request));
}

std::optional<PendingNotification> PendingNotificationTable::take(const std::string& identifier) {
    std::lock_guard lock(m_mutex);
    auto it = m_entries.find(identifier);
    if (it == m_entries.end())
        return std::nullopt;
    PendingNotification request = std::move(it->second);
    m_entries.erase(it);
    return request;
}

bool PendingNotificationTable::contains(const std::string& identifier) const {
    std::lock_guard lock(m_mutex);
    return m_entries.count(identifier) != 0;
}

size_t PendingNotificationTable::size() const {
    std::lock_guard lock(m_mutex);
    return m_entries.size();
}

void show_notification(const platform::Application& app, PendingNotification request) {
    if (!is_bundled(app)) {
        report("notification (not bundled, not shown)", request.title + " - " + request.body);
        return;
    }
    std::string identifier = new_identifier();
    // The delivery owns its own copies: a clear of the table before it runs
    // leaves it untouched.
    std::string title = request.title;
    std::string body = request.body;
    // Stored before it is delivered, so that a click always finds it.
    PENDING_NOTIFICATIONS.insert(identifier, std::move(request));
    app.post([app, identifier = std::move(identifier), title = std::move(title),
              body = std::move(body)] { deliver_notification(app, identifier, title, body); });
}

void deliver_notification(const platform::Application& app, const std::string& identifier,
                          const std::string& title, const std::string& body) {
    app.notifications().deliver(
        platform::Notification{identifier, title, body, platform::NotificationSound::Default});
}

bool is_bundled(const platform::Application& app) {
    return is_bundled(app.main_bundle());
}

bool is_bundled(const platform::Bundle& bundle) {
    if (!bundle.identifier)
        return false;
    return std::string_view(bundle.path).ends_with(kBundleSuffix);
}

} // namespace tovra
