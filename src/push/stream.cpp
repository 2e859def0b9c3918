#include "push/stream.h"

#include "common/log.h"
#include "push/event_stream.h"
#include "push/push_frame.h"
#include "push/registration.h"

#include <algorithm>

namespace tovra::push {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The exponent of the longest wait, 2^6 = MAX_BACKOFF_SECS seconds.
constexpr unsigned MAX_BACKOFF_EXPONENT = 6;
static_assert(long{1} << MAX_BACKOFF_EXPONENT == MAX_BACKOFF_SECS);

enum class ConnectionEnd {
    // The connection dispatched "ready": the server took the device.
    AfterReady,
    // Anything else, a clean end without "ready" included.
    Failed,
};

// Whether the user is looking at the application: `main` visible and
// focused. A question that fails counts as no.
bool main_has_attention(const platform::Application& app) {
    auto window = app.get_window(MAIN_WINDOW_LABEL);
    if (!window)
        return false;
    auto visible = window->is_visible();
    if (!visible || !*visible)
        return false;
    auto focused = window->is_focused();
    return focused && *focused;
}

class Connection {
  public:
    Connection(PushState& state, const StreamSettings& settings)
        : m_state(state), m_settings(settings) {}

    ConnectionEnd run(const http::Client& client) {
        RequestDraft draft;
        draft.request.method = "GET";
        draft.request.url = push_api_url(m_state, STREAM_PATH);
        draft = add_device_header(std::move(draft), m_state.device_token);
        if (draft.error) {
            report("push stream failed", draft.error->message);
            return ConnectionEnd::Failed;
        }

        std::optional<long> answered;
        EventStreamReader reader([this](const StreamEvent& event) { return dispatch(event); });
        auto result = client.stream(
            draft.request,
            [&](long status) {
                answered = status;
                return status >= 200 && status <= 299;
            },
            [&](std::string_view bytes) { return reader.feed(bytes); });

        if (!answered) {
            if (!result) {
                report("push stream failed", result.error().message);
                return ConnectionEnd::Failed;
            }
            answered = result.value();
        }
        if (*answered == 401) {
            // The server no longer knows the device: the registration worker
            // registers it again.
            clear_push_registration(m_state);
            return ConnectionEnd::Failed;
        }
        if (*answered < 200 || *answered > 299) {
            report("push stream refused", http::status_text(*answered));
            return ConnectionEnd::Failed;
        }
        // The body ended, or a read failed (silence, a reset connection): the
        // stream is over either way, without a message. Whatever was not
        // dispatched yet is dropped.
        if (result && !reader.ended())
            reader.finish();
        return m_ready_seen ? ConnectionEnd::AfterReady : ConnectionEnd::Failed;
    }

  private:
    // Answers whether the stream goes on.
    bool dispatch(const StreamEvent& event) {
        if (event.name == "push") {
            show_push(event.data);
        } else if (event.name == "ready") {
            m_ready_seen = true;
        } else if (event.name == "revoked") {
            clear_push_registration(m_state);
            return false;
        }
        // A sign-out meanwhile ends the stream after the next event.
        return is_push_registered(m_state);
    }

    void show_push(const std::string& data) {
        auto frame = parse_push_frame(data);
        if (!frame) {
            report("bad push frame", frame.error().message);
            return;
        }
        // A push without a campaign is held back while the user is looking
        // at the application anyway.
        if (!frame->campaign_id && main_has_attention(m_state.app))
            return;
        PendingNotification notification;
        notification.title = std::move(frame->title);
        notification.body = std::move(frame->body);
        notification.url = std::move(frame->url);
        notification.campaign_id = std::move(frame->campaign_id);
        m_settings.notify(m_state.app, std::move(notification));
    }

    PushState& m_state;
    const StreamSettings& m_settings;
    bool m_ready_seen = false;
};

} // namespace

void run_push_stream(std::shared_ptr<PushState> state, StreamSettings settings) {
    // The stream's own client: no bound on the whole transfer, only on the
    // wait for the answer and on every silence of its body.
    http::ClientOptions options = push_client_options();
    options.timeout = milliseconds(0);
    options.silence_timeout = settings.silence_bound;
    auto client = http::Client::create(options);
    if (!client) {
        report("push stream is off", client.error().message);
        return;
    }

    const PushClock& clock = settings.clock;
    unsigned exponent = 0;
    for (;;) {
        while (!is_push_registered(*state)) {
            if (!clock.sleep(seconds(ENABLE_POLL_SECS)))
                return;
        }
        milliseconds wait;
        if (Connection(*state, settings).run(*client) == ConnectionEnd::AfterReady) {
            exponent = 0;
            wait = seconds(1);
        } else {
            exponent = std::min(exponent, MAX_BACKOFF_EXPONENT - 1) + 1;
            wait = seconds(long{1} << exponent);
        }
        if (!clock.sleep(wait))
            return;
    }
}

} // namespace tovra::push
