#include "push/registration.h"

#include "common/log.h"
#include "common/text.h"
#include "push/files.h"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

namespace tovra::push {

namespace {

namespace fs = std::filesystem;

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Header values go out as they are: visible ASCII and tabs only, so that no
// value can end its header line and start another.
bool is_sendable_header_value(std::string_view value) {
    for (char c : value) {
        auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126))
            return false;
    }
    return true;
}

fs::path marker_path(const PushState& state) {
    return state.app_data_dir / REGISTERED_MARKER_FILE;
}

// Any failure of the status query counts as absent.
bool marker_exists(const PushState& state) {
    std::error_code error;
    return fs::exists(marker_path(state), error) && !error;
}

RequestDraft json_request(std::string method, std::string url, std::string body) {
    RequestDraft draft;
    draft.request.method = std::move(method);
    draft.request.url = std::move(url);
    draft.request.headers.push_back({"Content-Type", "application/json"});
    draft.request.body = std::move(body);
    return draft;
}

// Whether the API took the request; when not, one line says why: "<what>
// failed" for a request that got no answer, "<what> refused" for an answer
// outside 2xx.
bool succeeded(const Result<long>& status, const std::string& what) {
    if (!status) {
        report(what + " failed", status.error().message);
        return false;
    }
    if (*status < 200 || *status > 299) {
        report(what + " refused", http::status_text(*status));
        return false;
    }
    return true;
}

} // namespace

void push_registration_thread(std::shared_ptr<PushState> state) {
    for (;;)
        run_push_registration(state);
}

void run_push_registration(const std::shared_ptr<PushState>& state, const PushClock& clock) {
    // The pause stands at the head of the loop: the first pass begins one
    // interval after the thread starts.
    while (clock.sleep(std::chrono::seconds(REGISTRATION_INTERVAL_SECS)))
        run_registration_pass(state, clock);
}

void run_registration_pass(const std::shared_ptr<PushState>& state, const PushClock& clock) {
    auto host = state->start_url.host();
    if (!host)
        return;
    // A failed read never counts as signed out.
    auto tokens = read_site_tokens(*state, *host);
    if (!tokens)
        return;
    if (tokens->access_token) {
        register_device(state, *tokens->access_token, clock);
    } else if (!tokens->refresh_token) {
        sign_out_device(state);
    }
    // A refresh token alone: the site is renewing its session; nothing
    // changes this pass.
}

std::optional<SiteTokens> read_site_tokens(const PushState& state, std::string_view site_host) {
    auto window = state.app.get_window(MAIN_WINDOW_LABEL);
    if (!window)
        return std::nullopt;
    auto cookies = window->cookies(COOKIE_READ_BOUND);
    if (!cookies)
        return std::nullopt;
    SiteTokens tokens;
    for (const auto& cookie : *cookies) {
        std::optional<std::string_view> domain;
        if (!cookie.domain.empty())
            domain = cookie.domain;
        if (!cookie_matches_site(domain, site_host) || cookie.value.empty())
            continue;
        // The last counting cookie of a name wins; an empty one replaces
        // nothing.
        if (cookie.name == "accessToken")
            tokens.access_token = cookie.value;
        else if (cookie.name == "refreshToken")
            tokens.refresh_token = cookie.value;
    }
    return tokens;
}

bool cookie_matches_site(std::optional<std::string_view> domain, std::string_view site_host) {
    if (!domain)
        return true;
    std::string_view d = *domain;
    while (!d.empty() && d.front() == '.')
        d.remove_prefix(1);
    if (d.empty() || d == site_host)
        return true;
    return site_host.size() > d.size() && site_host.substr(site_host.size() - d.size()) == d &&
           site_host[site_host.size() - d.size() - 1] == '.';
}

void register_device(const std::shared_ptr<PushState>& state, const std::string& access_token,
                     const PushClock& clock) {
    // 1. Already registered under this token, or tried too recently.
    bool skip = state->registration.with([&](PushRegistration& r) {
        if (r.registered_token == access_token)
            return true;
        if (r.pending && r.pending->token == access_token) {
            auto elapsed = clock.now() - r.pending->started;
            if (elapsed < MonotonicClock::duration::zero())
                elapsed = MonotonicClock::duration::zero();
            return elapsed < std::chrono::seconds(PENDING_RETRY_SECS);
        }
        return false;
    });
    if (skip)
        return;

    // 2. The attempt, remembered before it is made. Only this worker writes
    // `pending`, so nothing can come between the check and this.
    auto started = clock.now();
    state->registration.with([&](PushRegistration& r) {
        r.pending = PendingRegistration{access_token, started};
    });

    // 3-4. The request.
    std::string body = device_registration_body(state->app.package_info().version,
                                                system_time_zone_name(), state->device_token);
    RequestDraft draft = json_request("POST", push_api_url(*state, DEVICES_PATH), std::move(body));
    draft = add_bearer_authorization(std::move(draft), access_token);
    auto status = send_draft(state->client, draft);

    // 5. The outcome.
    if (!succeeded(status, "push registration"))
        return;
    state->registration.with([&](PushRegistration& r) {
        r.registered_token = access_token;
        r.registered = true;
    });
    if (auto written = write_whole_file(marker_path(*state), "1", 0666); !written)
        report("could not save push state", written.error().message);
}

void sign_out_device(const std::shared_ptr<PushState>& state) {
    // 1. Forget everything about the registration.
    auto taken = state->registration.with([](PushRegistration& r) {
        r.registered = false;
        r.pending.reset();
        return std::exchange(r.registered_token, std::nullopt);
    });

    // 2. Without a registration in this process, only the marker of an
    // earlier one asks for a sign-out.
    if (!taken && !marker_exists(*state))
        return;

    // 3. The request.
    RequestDraft draft = json_request("DELETE", push_api_url(*state, DEVICES_PATH),
                                      device_sign_out_body(state->device_token));
    auto status = send_draft(state->client, draft);

    // 4. The outcome. While the marker stays, every signed-out pass tries
    // again.
    if (!succeeded(status, "push sign-out"))
        return;
    std::error_code ignored;
    fs::remove(marker_path(*state), ignored);
}

std::optional<std::string> system_time_zone_name() {
    return time_zone_name_from("/etc/localtime", "/etc/timezone");
}

std::optional<std::string> time_zone_name_from(const fs::path& localtime_link,
                                               const fs::path& timezone_file) {
    std::optional<std::string> name;
    std::error_code error;
    fs::path target = fs::read_symlink(localtime_link, error);
    if (!error) {
        // ".../zoneinfo/Europe/Berlin" names the zone Europe/Berlin.
        std::string text = target.string();
        constexpr std::string_view marker = "zoneinfo/";
        if (size_t at = text.rfind(marker); at != std::string::npos)
            name = text.substr(at + marker.size());
    }
    if (!name) {
        if (auto text = read_whole_file(timezone_file)) {
            std::string_view first_line(*text);
            first_line = first_line.substr(0, first_line.find('\n'));
            if (is_valid_utf8(first_line))
                name = std::string(trim_unicode_whitespace(first_line));
        }
    }
    if (!name || name->empty() || name->size() > MAX_TIME_ZONE_NAME_BYTES || !is_valid_utf8(*name))
        return std::nullopt;
    return name;
}

std::string device_registration_body(std::string_view app_version,
                                     const std::optional<std::string>& time_zone,
                                     std::string_view device_token) {
    // A generic JSON object keeps its keys in byte order, whatever order
    // they are added in.
    nlohmann::json body = nlohmann::json::object();
    body["token"] = device_token;
    body["timezone"] = time_zone ? nlohmann::json(*time_zone) : nlohmann::json(nullptr);
    body["platform"] = "desktop";
    body["os_version"] = "macos";
    body["app_version"] = app_version;
    return compact_json(body);
}

std::string device_sign_out_body(std::string_view device_token) {
    nlohmann::json body = nlohmann::json::object();
    body["token"] = device_token;
    return compact_json(body);
}

RequestDraft add_device_header(RequestDraft draft, std::string_view device_token) {
    if (draft.error)
        return draft;
    if (!is_sendable_header_value(device_token)) {
        draft.error = make_error("the device token cannot be sent in a header");
        return draft;
    }
    draft.request.headers.push_back({DEVICE_HEADER, std::string(device_token)});
    return draft;
}

RequestDraft add_bearer_authorization(RequestDraft draft, std::string_view access_token) {
    if (draft.error)
        return draft;
    // The value itself stays out of the error text.
    if (!is_sendable_header_value(access_token)) {
        draft.error = make_error("the access token cannot be sent in the Authorization header");
        return draft;
    }
    draft.request.headers.push_back({"Authorization", "Bearer " + std::string(access_token)});
    return draft;
}

Result<long> send_draft(const http::Client& client, const RequestDraft& draft) {
    if (draft.error)
        return *draft.error;
    // The answer's body is never needed: the transfer ends at its head.
    return client.stream(
        draft.request, [](long) { return false; }, [](std::string_view) { return false; });
}

} // namespace tovra::push
