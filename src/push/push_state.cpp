#include "push/push_state.h"

#include "common/log.h"
#include "common/random.h"
#include "common/text.h"
#include "common/thread.h"
#include "push/files.h"
#include "push/registration.h"
#include "push/stream.h"

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#ifndef TOVRA_API_BASE
#error "TOVRA_API_BASE must name the account and push API"
#endif
#ifndef TOVRA_CA_FILE
#error "TOVRA_CA_FILE must name the extra CA bundle, or be empty"
#endif

namespace tovra::push {

const char* const API_BASE = TOVRA_API_BASE;

namespace {

namespace fs = std::filesystem;

bool is_usable_token(std::string_view text) {
    if (text.size() != DEVICE_TOKEN_BYTES * 2)
        return false;
    for (char c : text) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit)
            return false;
    }
    return true;
}

// Creates the data folder and its missing parents. The data folder itself
// is made readable by its owner only: it holds the device token and the web
// view's cookies.
Result<void> create_data_folder(const fs::path& folder) {
    std::error_code error;
    if (fs::is_directory(folder, error))
        return {};
    if (folder.has_parent_path()) {
        fs::create_directories(folder.parent_path(), error);
        if (error)
            return make_error(error.message());
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        int saved = errno;
        if (saved == EEXIST && fs::is_directory(folder, error))
            return {};
        return make_error(system_error_text(saved));
    }
    return {};
}

} // namespace

PushClock PushClock::real() {
    return PushClock{
        [] { return MonotonicClock::now(); },
        [](std::chrono::milliseconds span) {
            // sleep_for resumes after a signal for the time that remains.
            std::this_thread::sleep_for(span);
            return true;
        },
    };
}

PushStateSlot& PUSH_STATE = *new PushStateSlot;

std::shared_ptr<PushState> PushStateSlot::get() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void PushStateSlot::set(std::shared_ptr<PushState> state) {
    std::lock_guard lock(m_mutex);
    if (!m_state)
        m_state = std::move(state);
}

http::ClientOptions push_client_options() {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(PUSH_HTTP_TIMEOUT_SECS);
    options.ca_file = TOVRA_CA_FILE;
    // A redirect could carry the bearer token to another host.
    options.redirects = http::Redirects::Refuse;
    return options;
}

Result<std::string> load_device_token(const fs::path& app_data_dir, const fs::path& token_path) {
    // 1-3. A usable token on disk is used as it is, case and surrounding
    // white space included; the file is not rewritten.
    if (auto text = read_whole_file(token_path); text && is_valid_utf8(*text)) {
        std::string_view trimmed = trim_unicode_whitespace(*text);
        if (is_usable_token(trimmed))
            return std::string(trimmed);
    }
    // 4. The data folder with its missing parents.
    if (auto made = create_data_folder(app_data_dir); !made)
        return made.error();
    // 5-7. A new token, written as exactly its digits.
    std::string token = random_hex(DEVICE_TOKEN_BYTES);
    // The token identifies this installation to the push API: the file is
    // readable and writable by its owner only, whatever an older file allowed.
    if (auto written = write_whole_file(token_path, token, 0600, ExistingMode::Replace); !written)
        return written.error();
    return token;
}

Result<std::shared_ptr<PushState>> make_push_state(const platform::Application& app,
                                                   const url::Url& start_url,
                                                   const url::Url& api_base) {
    auto folder = app.app_data_dir();
    if (!folder)
        return make_error("push is off: no app data folder (" + folder.error().message + ")");
    fs::path data_dir(folder.value());

    auto token = load_device_token(data_dir, data_dir / DEVICE_TOKEN_FILE);
    if (!token)
        return make_error("push is off: no device token (" + token.error().message + ")");

    auto client = http::Client::create(push_client_options());
    if (!client)
        return make_error("push is off: " + client.error().message);

    return std::make_shared<PushState>(app, std::move(data_dir), start_url, api_base,
                                       std::move(token.value()), std::move(client.value()));
}

void start_push(const platform::Application& app, const url::Url& start_url) {
    auto api_base = url::parse(API_BASE);
    if (!api_base)
        fatal("the compiled-in API base does not parse: " + api_base.error().message);

    auto state = make_push_state(app, start_url, *api_base);
    if (!state) {
        report_line(state.error().message);
        return;
    }
    std::shared_ptr<PushState> shared = std::move(state.value());
    PUSH_STATE.set(shared);
    spawn_detached([worker = shared] { push_registration_thread(worker); });
    spawn_detached([stream = std::move(shared)] { run_push_stream(stream); });
}

bool is_push_registered(PushState& state) {
    return state.registration.with([](PushRegistration& r) { return r.registered; });
}

void clear_push_registration(PushState& state) {
    state.registration.with([](PushRegistration& r) {
        r.registered = false;
        r.registered_token.reset();
    });
}

std::string push_api_url(const PushState& state, std::string_view path) {
    auto joined = state.api_base.join(path);
    if (!joined)
        fatal("valid push path");
    return joined->href();
}

} // namespace tovra::push
