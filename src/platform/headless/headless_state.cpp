// What a test reads of a headless application, and how it steers it.

#include "platform/headless/headless_backend.h"

namespace tovra::platform::headless {

namespace {

// Visitor with one overload for each kind of service; std::visit must be able to call it for every
// alternative, so adding a service kind needs a new overload here before the code builds.
struct ServiceName {
    std::string operator()(const SingleInstanceService&) const { return "single-instance"; }
    std::string operator()(const DialogService&) const { return "dialog"; }
    std::string operator()(const UpdaterService&) const { return "updater"; }
    std::string operator()(const OpenerService&) const { return "opener"; }
    std::string operator()(const WindowStateService&) const { return "window-state"; }
};

} // namespace

std::vector<std::string> HeadlessState::service_names() const {
    std::vector<std::string> names;
    for (const auto& service : m_services)
        names.push_back(std::visit(ServiceName{}, service));
    return names;
}

// Returns a copy, so the caller can inspect it without the lock. An unknown label gives a default
// record and no error; has_window() tells the two apart.
WindowRecord HeadlessState::window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    return it == m_windows.end() ? WindowRecord{} : it->second;
}

bool HeadlessState::has_window(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(label);
    // A closed window keeps its record, so it counts as absent here while window() and
    // window_labels() still report it.
    return it != m_windows.end() && !it->second.closed;
}

std::vector<std::string> HeadlessState::window_labels() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    for (const auto& [label, record] : m_windows)
        labels.push_back(label);
    return labels;
}

void HeadlessState::set_window_state(const std::string& label, bool visible, bool focused) {
    std::lock_guard lock(m_mutex);
    // operator[] creates the record when the label is new, so setting state for an unknown label
    // makes it appear in window_labels(). set_cookies() and fail_operation() do the same.
    auto& record = m_windows[label];
    record.visible = visible;
    record.focused = focused;
}

void HeadlessState::set_cookies(const std::string& label, std::vector<Cookie> cookies) {
    std::lock_guard lock(m_mutex);
    m_windows[label].cookies = std::move(cookies);
}

// Failures are kept per window and per operation name. A non-empty error sets or replaces the one
// for op, and an empty error removes it, leaving the window's other failures in place.
void HeadlessState::fail_operation(const std::string& label, const std::string& op,
                                   std::string error) {
    std::lock_guard lock(m_mutex);
    if (error.empty())
        m_windows[label].failures.erase(op);
    else
        m_windows[label].failures[op] = std::move(error);
}

void HeadlessState::fail_window_builds(std::string error) {
    std::lock_guard lock(m_mutex);
    m_build_failure = std::move(error);
}

std::vector<std::string> HeadlessState::opened_urls() const {
    std::lock_guard lock(m_mutex);
    return m_opened;
}

std::vector<std::string> HeadlessState::revealed_items() const {
    std::lock_guard lock(m_mutex);
    return m_revealed;
}

// Copies only the records and leaves out the completions. The order is that of creation, so a
// position in the result is the index complete_web_auth() expects.
std::vector<WebAuthRecord> HeadlessState::web_auth_sessions() const {
    std::lock_guard lock(m_mutex);
    std::vector<WebAuthRecord> records;
    for (const auto& entry : m_web_auth)
        records.push_back(entry.record);
    return records;
}

void HeadlessState::fail_web_auth_starts(bool fail) {
    std::lock_guard lock(m_mutex);
    m_fail_web_auth_starts = fail;
}

// Ends a started session on the calling thread by running its completion. Returns false, calling
// nothing, for an index past the end, a session not started or one already completed. The URL and
// the error are passed on as given; code 1, for example, arrives with the message "the sign-in
// ended with code 1".
bool HeadlessState::complete_web_auth(size_t index, std::optional<std::string> callback_url,
                                      std::optional<long> error_code) {
    WebAuthCompletion on_complete;
    {
        std::lock_guard lock(m_mutex);
        if (index >= m_web_auth.size())
            return false;
        auto& entry = m_web_auth[index];
        if (!entry.record.started || entry.record.completed)
            return false;
        // Marked under the lock before the completion runs, so a second call, even from within the
        // completion, gets false and the completion runs at most once.
        entry.record.completed = true;
        on_complete = std::move(entry.on_complete);
    }
    std::optional<WebAuthError> error;
    if (error_code)
        error =
            WebAuthError{*error_code, "the sign-in ended with code " + std::to_string(*error_code)};
    // Called after the lock is released, so it may use the state again. Calling an empty
    // std::function would throw, so one is skipped and the session still counts as completed.
    if (on_complete)
        on_complete(std::move(callback_url), std::move(error));
    return true;
}

std::vector<std::string> HeadlessState::finished_downloads() const {
    std::lock_guard lock(m_mutex);
    return m_finished_downloads;
}

void HeadlessState::fail_opener(std::string error) {
    std::lock_guard lock(m_mutex);
    m_opener_failure = std::move(error);
}

std::vector<ShownDialog> HeadlessState::dialogs() const {
    std::lock_guard lock(m_mutex);
    return m_dialogs;
}

std::vector<DeliveredNotification> HeadlessState::delivered_notifications() const {
    std::lock_guard lock(m_mutex);
    return m_notifications;
}

std::vector<std::string> HeadlessState::removed_notifications() const {
    std::lock_guard lock(m_mutex);
    return m_removed_notifications;
}

// Passes the click straight to the delegate on the calling thread, without queueing. The
// identifier is not compared with the delivered notifications; false means only that no delegate
// is set.
bool HeadlessState::click_notification(const std::string& identifier) {
    std::shared_ptr<NotificationDelegate> delegate;
    {
        std::lock_guard lock(m_mutex);
        // The copied shared pointer keeps the delegate alive through the call below, even if
        // set_delegate() replaces it meanwhile.
        delegate = m_notification_delegate;
    }
    if (!delegate)
        return false;
    delegate->did_activate(identifier);
    return true;
}

// Runs queued tasks on the calling thread, oldest first, until it finds the queue empty, and
// returns how many ran. Tasks queued meanwhile are included: with two waiting, the first of which
// queues a third, the result is 3.
size_t HeadlessState::drain() {
    size_t ran = 0;
    for (;;) {
        MainThreadTask task;
        {
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty())
                return ran;
            // Taken out of the queue before it runs, so the lock can be released and the task may
            // lock the state or queue more work.
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
        ++ran;
    }
}

std::optional<int> HeadlessState::exit_status() const {
    std::lock_guard lock(m_mutex);
    return m_exit_status;
}

int HeadlessState::restart_requests() const {
    std::lock_guard lock(m_mutex);
    return m_restart_requests;
}

} // namespace tovra::platform::headless
