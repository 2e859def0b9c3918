#pragma once

// The push event stream: while the device is registered, one long-lived
// response of server-sent events from the push API. Each "push" event becomes
// a native notification; "ready" confirms the connection; "revoked" and a 401
// answer withdraw the registration. A stream that fails or ends is opened
// again after a back-off.

#include "notify/notifications.h"
#include "platform/application.h"
#include "push/push_state.h"

#include <chrono>
#include <functional>
#include <memory>

namespace tovra::push {

inline constexpr long ENABLE_POLL_SECS = 2;
inline constexpr long MAX_BACKOFF_SECS = 64;
inline constexpr long STREAM_TIMEOUT_SECS = 75;

// Shows one notification; `show_notification` unless a test gives its own.
using Notifier = std::function<void(const platform::Application&, PendingNotification)>;

struct StreamSettings {
    // Bounds the wait for the answer's whole head and, separately, every
    // silence of its body.
    std::chrono::milliseconds silence_bound{std::chrono::seconds(STREAM_TIMEOUT_SECS)};
    PushClock clock = PushClock::real();
    Notifier notify = show_notification;
};

// The body of the stream thread. Runs until the process ends (or, under a
// test's clock, until its sleep answers false); ends at once, with one line
// on standard error, when its HTTP client cannot be built.
void run_push_stream(std::shared_ptr<PushState> state, StreamSettings settings = {});

} // namespace tovra::push
