#pragma once

// The push channel's identity and shared context: the device token kept in
// "push-token", the HTTP client the push requests share, and the record that
// says whether this device is registered with the push API. `start_push`
// makes the one PushState of the process and starts the two push threads.

#include "common/http.h"
#include "common/result.h"
#include "common/url.h"
#include "platform/application.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::push {

inline constexpr size_t DEVICE_TOKEN_BYTES = 32;
inline constexpr long PUSH_HTTP_TIMEOUT_SECS = 20;

inline constexpr const char* DEVICE_TOKEN_FILE = "push-token";
inline constexpr const char* REGISTERED_MARKER_FILE = "push-registered";

inline constexpr const char* DEVICES_PATH = "/api/push/v1/devices";
inline constexpr const char* STREAM_PATH = "/api/push/v1/desktop/stream";
inline constexpr const char* OPENED_PATH = "/api/push/v1/desktop/opened";

// The account and push API, as compiled in: scheme and host, no trailing "/".
extern const char* const API_BASE;

using MonotonicClock = std::chrono::steady_clock;

// Where the push threads read the time and wait. The threads run forever;
// a test gives its own clock and a sleep that answers false to stop them.
struct PushClock {
    std::function<MonotonicClock::time_point()> now;
    // Waits the whole span, a signal notwithstanding. Answers whether the
    // thread goes on: always, except under a test's clock.
    std::function<bool(std::chrono::milliseconds)> sleep;

    static PushClock real();
};

// The access token of the latest registration attempt and when it began.
struct PendingRegistration {
    std::string token;
    MonotonicClock::time_point started;
};

// Read and written only while PushState::registration is locked.
struct PushRegistration {
    // The site access token of this process's last successful registration.
    std::optional<std::string> registered_token;
    std::optional<PendingRegistration> pending;
    // True while this process has the device registered and nothing has
    // withdrawn it since. Starts false in every run, whatever an earlier run
    // left on disk, so the stream waits for this run's first registration.
    bool registered = false;
};

// A value behind its own mutex, reached only through `with`, which holds the
// lock for the one call. Callers keep the calls to a few field accesses and
// never wait for the network, a file or another lock inside one.
template <typename T> class Guarded {
  public:
    template <typename F> decltype(auto) with(F&& access) {
        // A holder that fails releases the lock on the way out, so the lock
        // is never left unusable; a lock that cannot be taken at all throws,
        // which is fatal.
        std::lock_guard lock(m_mutex);
        return access(m_value);
    }

  private:
    std::mutex m_mutex;
    T m_value{};
};

struct PushState {
    platform::Application app;
    std::filesystem::path app_data_dir;
    url::Url start_url;
    url::Url api_base;
    std::string device_token;
    // Shared by registration, sign-out and open reports; the stream has its
    // own.
    http::Client client;
    Guarded<PushRegistration> registration;

    PushState(platform::Application application, std::filesystem::path data_dir, url::Url start,
              url::Url api, std::string token, http::Client shared_client)
        : app(std::move(application)), app_data_dir(std::move(data_dir)),
          start_url(std::move(start)), api_base(std::move(api)), device_token(std::move(token)),
          client(std::move(shared_client)) {}
};

// The process-wide slot of the push state: empty until `start_push` has
// made the state, then set for good.
class PushStateSlot {
  public:
    std::shared_ptr<PushState> get() const;
    // Keeps the first value; a later one is dropped.
    void set(std::shared_ptr<PushState> state);

  private:
    mutable std::mutex m_mutex;
    std::shared_ptr<PushState> m_state;
};

// Never destroyed: detached threads may read it while the process ends.
extern PushStateSlot& PUSH_STATE;

// The options of the shared push client, and of the stream's own client
// with its timeout in place of the shared one's.
http::ClientOptions push_client_options();

// Everything `start_push` does before it publishes the state: the data
// folder, the device token and the shared client. The error is the whole
// line to write ("push is off: ...").
Result<std::shared_ptr<PushState>> make_push_state(const platform::Application& app,
                                                   const url::Url& start_url,
                                                   const url::Url& api_base);

// Sets up push for the run and starts its threads. Called once by setup on
// the main thread; never fails outward: when a step fails, one line goes to
// standard error and push stays off.
void start_push(const platform::Application& app, const url::Url& start_url);

// Reads the device token from `token_path`, or makes a new one and writes
// it there (creating the data folder first). The error is the system's text.
Result<std::string> load_device_token(const std::filesystem::path& app_data_dir,
                                      const std::filesystem::path& token_path);

bool is_push_registered(PushState& state);

// Withdraws the registration: `registered` false and `registered_token`
// absent, so the next registration pass registers again (subject to the
// pending attempt, which stays).
void clear_push_registration(PushState& state);

// `api_base` joined with one of the fixed absolute paths.
std::string push_api_url(const PushState& state, std::string_view path);

} // namespace tovra::push
