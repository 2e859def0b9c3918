#pragma once

// The registration worker keeps the push API's record of this device in step
// with the site session of the main window's web view: every 30 seconds it
// reads the site's session cookies, registers the device under the access
// token while there is one, and signs the device out once the site holds no
// session at all.

#include "common/http.h"
#include "common/result.h"
#include "push/push_state.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::push {

inline constexpr long REGISTRATION_INTERVAL_SECS = 30;
inline constexpr long PENDING_RETRY_SECS = 600;
inline constexpr size_t MAX_TIME_ZONE_NAME_BYTES = 64;

// How long the worker lets the web view's cookie store take.
inline constexpr std::chrono::milliseconds COOKIE_READ_BOUND{2000};

inline constexpr const char* MAIN_WINDOW_LABEL = "main";
inline constexpr const char* DEVICE_HEADER = "x-tovra-device";

// The site's session as its cookies hold it in one pass.
struct SiteTokens {
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_token;
};

// A request being put together. A step that meets a value it cannot send
// leaves an error instead, and sending the draft then sends nothing.
struct RequestDraft {
    http::Request request;
    std::optional<Error> error;
};

// The entry of the registration thread: runs `run_push_registration`.
[[noreturn]] void push_registration_thread(std::shared_ptr<PushState> state);

// Sleeps REGISTRATION_INTERVAL_SECS, runs a pass, and again, for as long as
// `clock.sleep` answers true (always, with the real clock).
void run_push_registration(const std::shared_ptr<PushState>& state,
                           const PushClock& clock = PushClock::real());

// One pass of the worker: the window, the cookies, then registration,
// nothing, or sign-out.
void run_registration_pass(const std::shared_ptr<PushState>& state,
                           const PushClock& clock = PushClock::real());

// All cookies of the window `main` read through its web view; nothing when
// the window is missing or the read fails or overruns.
std::optional<SiteTokens> read_site_tokens(const PushState& state, std::string_view site_host);

// Whether a cookie of this domain counts for the site host: no domain, or
// the host itself, or a parent domain at a dot boundary; byte-exact.
bool cookie_matches_site(std::optional<std::string_view> domain, std::string_view site_host);

// The signed-in pass: registers the device under the access token unless
// that token is registered already or was tried less than
// PENDING_RETRY_SECS ago.
void register_device(const std::shared_ptr<PushState>& state, const std::string& access_token,
                     const PushClock& clock = PushClock::real());

// The signed-out pass: forgets the registration and, when this process
// registered the device or an earlier one left the marker, signs it out.
void sign_out_device(const std::shared_ptr<PushState>& state);

// The system's time-zone name ("Europe/Berlin"), 1 to
// MAX_TIME_ZONE_NAME_BYTES bytes of UTF-8, or nothing.
std::optional<std::string> system_time_zone_name();

// The same from the given files: the zone a link like /etc/localtime points
// to, else the first line of a file like /etc/timezone.
std::optional<std::string> time_zone_name_from(const std::filesystem::path& localtime_link,
                                               const std::filesystem::path& timezone_file);

// The bodies of the two requests, as compact JSON with the keys in byte
// order.
std::string device_registration_body(std::string_view app_version,
                                     const std::optional<std::string>& time_zone,
                                     std::string_view device_token);
std::string device_sign_out_body(std::string_view device_token);

// Adds "x-tovra-device" with the token. A token that is not visible ASCII
// (or tabs) makes the draft a failed one.
RequestDraft add_device_header(RequestDraft draft, std::string_view device_token);

// Adds "Authorization: Bearer <token>", under the same rule. The value is
// sensitive: it never appears in an error text.
RequestDraft add_bearer_authorization(RequestDraft draft, std::string_view access_token);

// Sends the draft through the client and answers the status, or answers the
// draft's error without sending anything. The answer's body is not read.
Result<long> send_draft(const http::Client& client, const RequestDraft& draft);

} // namespace tovra::push
