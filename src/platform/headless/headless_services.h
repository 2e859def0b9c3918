/*
 * Answers requests for desktop services without a desktop: each call appends to or edits lists in
 * one HeadlessState, which HeadlessState's own methods later read back or steer. All access to
 * those lists holds the state's mutex, while callbacks, the delegate and the anchor provider are
 * called with it released. The notification centre holds the state by shared pointer and passes
 * its work through the main thread's task queue; the other classes hold a plain reference, so the
 * state must outlive them, and work on the calling thread.
 */
#pragma once

// The headless application's services: dialogs, the opener, the
// download-finished signal, web-authentication sessions and the
// notification centre, each recording what it is asked into the shared
// state. Private to the headless backend.

#include "platform/headless/headless_backend.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tovra::platform::headless {

class HeadlessDialogs final : public Dialogs {
  public:
    explicit HeadlessDialogs(HeadlessState& state) : m_state(state) {}
    void show_message(MessageDialog dialog, std::function<void(bool)> on_answer) override {
        std::lock_guard lock(m_state.m_mutex);
        // The answer callback is stored beside its dialog and not called here, so the dialog stays
        // unanswered until someone who reads it through dialogs() calls it.
        m_state.m_dialogs.push_back({std::move(dialog), std::move(on_answer)});
    }

  private:
    HeadlessState& m_state;
};

class HeadlessOpener final : public Opener {
  public:
    explicit HeadlessOpener(HeadlessState& state) : m_state(state) {}
    Result<void> open_url(const std::string& url) override {
        std::lock_guard lock(m_state.m_mutex);
        // A set failure is returned before the URL is recorded, so opened_urls() lists only the
        // URLs that were opened successfully.
        if (m_state.m_opener_failure)
            return make_error(*m_state.m_opener_failure);
        m_state.m_opened.push_back(url);
        return {};
    }
    void reveal_item(const std::string& path, std::function<void(Result<void>)> on_done) override {
        std::error_code error;
        // canonical() needs an existing path and resolves links and "..", so a missing item is
        // reported through on_done even when no failure was set. The error_code overload reports
        // this without throwing.
        auto canonical = std::filesystem::canonical(path, error);
        if (error) {
            on_done(make_error("cannot resolve " + path + ": " + error.message()));
            return;
        }
        // The outcome is copied out under the lock and reported after it, because on_done may read
        // the state again and that takes the same mutex.
        std::optional<std::string> failure;
        {
            std::lock_guard lock(m_state.m_mutex);
            failure = m_state.m_opener_failure;
            if (!failure)
                m_state.m_revealed.push_back(canonical.string());
        }
        if (failure)
            on_done(make_error(*failure));
        else
            on_done({});
    }

  private:
    HeadlessState& m_state;
};

class HeadlessDownloadSignal final : public DownloadSignal {
  public:
    explicit HeadlessDownloadSignal(HeadlessState& state) : m_state(state) {}
    void post_finished(const std::string& path) override {
        std::lock_guard lock(m_state.m_mutex);
        m_state.m_finished_downloads.push_back(path);
    }

  private:
    HeadlessState& m_state;
};

// Refers to its record by position in m_web_auth, not by reference, so the link still holds when
// later sessions make the list grow. It relies on entries never being removed or reordered.
class HeadlessWebAuthSession final : public WebAuthSession {
  public:
    HeadlessWebAuthSession(HeadlessState& state, size_t index) : m_state(state), m_index(index) {}
    void set_presentation_context_provider(
        std::shared_ptr<PresentationContextProvider> provider) override {
        // Kept in the session and not in the shared state; start() is what reads it, so a provider
        // set after start() does not change the recorded anchoring.
        m_provider = std::move(provider);
    }
    void set_prefers_ephemeral_web_browser_session(bool ephemeral) override {
        std::lock_guard lock(m_state.m_mutex);
        m_state.m_web_auth[m_index].record.ephemeral = ephemeral;
    }
    bool start() override {
        // Asked before the lock is taken, since the provider is outside code. A missing provider
        // or a null anchor does not stop the session: it starts with anchored false.
        bool anchored = m_provider && m_provider->presentation_anchor() != nullptr;
        std::lock_guard lock(m_state.m_mutex);
        // A refused start leaves the record unmarked, and complete_web_auth() turns down a session
        // that is not marked started, so its completion is not called.
        if (m_state.m_fail_web_auth_starts)
            return false;
        auto& record = m_state.m_web_auth[m_index].record;
        record.started = true;
        record.anchored = anchored;
        return true;
    }

  private:
    HeadlessState& m_state;
    size_t m_index;
    std::shared_ptr<PresentationContextProvider> m_provider;
};

class HeadlessWebAuth final : public WebAuthService {
  public:
    explicit HeadlessWebAuth(HeadlessState& state) : m_state(state) {}
    std::shared_ptr<WebAuthSession> create(std::string url, std::string callback_scheme,
                                           WebAuthCompletion on_complete) override {
        std::lock_guard lock(m_state.m_mutex);
        WebAuthRecord record;
        record.url = std::move(url);
        record.callback_scheme = std::move(callback_scheme);
        m_state.m_web_auth.push_back({std::move(record), std::move(on_complete)});
        // The new entry is the last one, so the first session gets index 0 and the second index 1,
        // the same numbers complete_web_auth() takes. The lock still held here keeps another
        // create() from changing the size in between.
        return std::make_shared<HeadlessWebAuthSession>(m_state, m_state.m_web_auth.size() - 1);
    }

  private:
    HeadlessState& m_state;
};

class HeadlessNotifications final : public NotificationCenter {
  public:
    explicit HeadlessNotifications(std::shared_ptr<HeadlessState> state)
        : m_state(std::move(state)) {}

    void deliver(Notification notification) override {
        // The task captures the state's shared pointer and not this object, so it can still run
        // from the queue after the centre is gone.
        on_main([state = m_state, notification = std::move(notification)] {
            std::shared_ptr<NotificationDelegate> delegate;
            bool frontmost = false;
            {
                std::lock_guard lock(state->m_mutex);
                delegate = state->m_notification_delegate;
                // One window that is focused, visible and not closed is enough to count the
                // application as frontmost.
                for (const auto& [label, record] : state->m_windows)
                    frontmost = frontmost || (record.focused && record.visible && !record.closed);
            }
            // The delegate is called without the lock: it may call back in.
            bool presented =
                !frontmost || (delegate && delegate->should_present(notification.identifier));
            {
                std::lock_guard lock(state->m_mutex);
                // Recorded before did_deliver(), so a delegate that reads
                // delivered_notifications() from that call finds this entry. The notification is
                // copied, as its identifier is still needed below.
                state->m_notifications.push_back({notification, presented});
            }
            if (delegate)
                delegate->did_deliver(notification.identifier);
        });
    }

    void remove_delivered(const std::string& identifier) override {
        on_main([state = m_state, identifier] {
            std::lock_guard lock(state->m_mutex);
            state->m_removed_notifications.push_back(identifier);
        });
    }

    void set_delegate(std::shared_ptr<NotificationDelegate> delegate) override {
        on_main([state = m_state, delegate = std::move(delegate)] {
            std::lock_guard lock(state->m_mutex);
            state->m_notification_delegate = delegate;
        });
    }

  private:
    // At once on the main thread, otherwise a task for the next drain, as
    // the real backend posts it.
    void on_main(MainThreadTask task) {
        // The task runs with the mutex free, because the tasks posted by this class lock it
        // themselves.
        if (std::this_thread::get_id() == m_state->m_main_thread) {
            task();
            return;
        }
        std::lock_guard lock(m_state->m_mutex);
        // Added at the back while drain() takes from the front, so a set_delegate() followed by a
        // deliver() from one worker thread takes effect in that order.
        m_state->m_tasks.push_back(std::move(task));
    }

    std::shared_ptr<HeadlessState> m_state;
};

} // namespace tovra::platform::headless
