#include "common/http.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <type_traits>

namespace tovra::http {

namespace {

// The reason phrases of the HTTP status-code registry (RFC 9110 and the
// registrations since).
const char* reason_phrase(long status) {
    switch (status) {
    case 100:
        return "Continue";
    case 101:
        return "Switching Protocols";
    case 102:
        return "Processing";
    case 103:
        return "Early Hints";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 203:
        return "Non-Authoritative Information";
    case 204:
        return "No Content";
    case 205:
        return "Reset Content";
    case 206:
        return "Partial Content";
    case 207:
        return "Multi-Status";
    case 208:
        return "Already Reported";
    case 226:
        return "IM Used";
    case 300:
        return "Multiple Choices";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 304:
        return "Not Modified";
    case 305:
        return "Use Proxy";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 402:
        return "Payment Required";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 406:
        return "Not Acceptable";
    case 407:
        return "Proxy Authentication Required";
    case 408:
        return "Request Timeout";
    case 409:
        return "Conflict";
    case 410:
        return "Gone";
    case 411:
        return "Length Required";
    case 412:
        return "Precondition Failed";
    case 413:
        return "Content Too Large";
    case 414:
        return "URI Too Long";
    case 415:
        return "Unsupported Media Type";
    case 416:
        return "Range Not Satisfiable";
    case 417:
        return "Expectation Failed";
    case 421:
        return "Misdirected Request";
    case 422:
        return "Unprocessable Content";
    case 423:
        return "Locked";
    case 424:
        return "Failed Dependency";
    case 425:
        return "Too Early";
    case 426:
        return "Upgrade Required";
    case 428:
        return "Precondition Required";
    case 429:
        return "Too Many Requests";
    case 431:
        return "Request Header Fields Too Large";
    case 451:
        return "Unavailable For Legal Reasons";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    case 504:
        return "Gateway Timeout";
    case 505:
        return "HTTP Version Not Supported";
    case 506:
        return "Variant Also Negotiates";
    case 507:
        return "Insufficient Storage";
    case 508:
        return "Loop Detected";
    case 510:
        return "Not Extended";
    case 511:
        return "Network Authentication Required";
    default:
        return nullptr;
    }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// libcurl is loaded at the first transfer, by the thread that makes it, and
// not linked: with the TLS, LDAP, SSH and RTMP libraries it brings (a dozen)
// it cost every start some 15 ms before the window showed, in the loader's
// own work and in every later symbol lookup passing them. Loaded local, they
// stay out of the other libraries' way.
constexpr const char* kCurlLibrary = "libcurl.so.4";

struct Curl {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
    CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
    void (*easy_cleanup)(CURL* handle);
    const char* (*easy_strerror)(CURLcode code);
    curl_slist* (*slist_append)(curl_slist* list, const char* text);
    void (*slist_free_all)(curl_slist* list);
    CURLM* (*multi_init)();
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* handle);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned count, int timeout_ms,
                            int* ready);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* queued);
    CURLMcode (*multi_cleanup)(CURLM* multi);
};

Result<const Curl*> load_curl() {
    void* library = dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return make_error(std::string("cannot load libcurl: ") + dlerror());
    static Curl loaded;
    bool complete = true;
    auto find = [&](auto& entry, const char* name) {
        entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(dlsym(library, name));
        complete = complete && entry;
    };
    find(loaded.global_init, "curl_global_init");
    find(loaded.easy_init, "curl_easy_init");
    find(loaded.easy_setopt, "curl_easy_setopt");
    find(loaded.easy_getinfo, "curl_easy_getinfo");
    find(loaded.easy_cleanup, "curl_easy_cleanup");
    find(loaded.easy_strerror, "curl_easy_strerror");
    find(loaded.slist_append, "curl_slist_append");
    find(loaded.slist_free_all, "curl_slist_free_all");
    find(loaded.multi_init, "curl_multi_init");
    find(loaded.multi_add_handle, "curl_multi_add_handle");
    find(loaded.multi_remove_handle, "curl_multi_remove_handle");
    find(loaded.multi_perform, "curl_multi_perform");
    find(loaded.multi_poll, "curl_multi_poll");
    find(loaded.multi_info_read, "curl_multi_info_read");
    find(loaded.multi_cleanup, "curl_multi_cleanup");
    if (!complete)
        return make_error(std::string(kCurlLibrary) + " lacks a function the client uses");
    loaded.global_init(CURL_GLOBAL_DEFAULT);
    return &loaded;
}

// Until when a program holds the load back, if it does.
struct LoadHold {
    std::mutex mutex;
    std::condition_variable released_cv;
    std::optional<std::chrono::steady_clock::time_point> until;
    bool released = false;
};

LoadHold& load_hold() {
    // Never destroyed: detached threads may still ask for it at exit.
    static auto* hold = new LoadHold;
    return *hold;
}

void wait_while_held() {
    auto& hold = load_hold();
    std::unique_lock lock(hold.mutex);
    if (hold.until)
        hold.released_cv.wait_until(lock, *hold.until, [&] { return hold.released; });
}

std::atomic<bool> library_load_done{false};

// Loaded once; every thread after the first gets the same answer.
const Result<const Curl*>& curl_library() {
    static const Result<const Curl*> library = [] {
        wait_while_held();
        auto loaded = load_curl();
        library_load_done = true;
        return loaded;
    }();
    return library;
}

// Only reached once a transfer has checked that the library loaded.
const Curl& curl() {
    return *curl_library().value();
}

using Clock = std::chrono::steady_clock;

// One transfer's state, shared with libcurl's callbacks.
struct Transfer {
    const Client::HeadCallback* on_status = nullptr;
    const std::function<bool(std::string_view)>* on_body = nullptr;
    CURL* handle = nullptr;
    bool follows_redirects = false;
    std::vector<Header> headers;
    bool stopped_by_caller = false;
    // The bound on the whole head, and then on every silence of the body;
    // zero for none.
    std::chrono::milliseconds silence{0};
    Clock::time_point started = Clock::now();
    Clock::time_point last_byte = started;
    // The final answer's head has ended.
    bool head_done = false;
    bool head_too_slow = false;
    bool silent_too_long = false;

    void touch() { last_byte = Clock::now(); }

    // When the transfer must give up unless more arrives: the head as a
    // whole must be in within the bound (a server sending one header line
    // now and then must not hold it forever), then each silence of the body
    // is bounded on its own.
    std::optional<Clock::time_point> deadline() const {
        if (silence.count() == 0)
            return std::nullopt;
        return (head_done ? last_byte : started) + silence;
    }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    t->touch();
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new head (after a 100 Continue or a followed redirect).
        t->headers.clear();
        return length;
    }
    if (line.empty()) {
        // The end of a head. A final answer's status goes to the caller now,
        // before any body byte: a stream that stays silent after its head
        // has still been answered.
        long status = 0;
        curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        bool followed = t->follows_redirects && status >= 300 && status <= 399;
        if (status >= 200 && !followed)
            t->head_done = true;
        if (status >= 200 && !followed && t->on_status) {
            auto on_status = t->on_status;
            t->on_status = nullptr;
            if (!(*on_status)(status, t->headers)) {
                t->stopped_by_caller = true;
                return 0;
            }
        }
        return length;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return length;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t length = size * count;
    t->touch();
    t->head_done = true;
    if (t->on_status) {
        long status = 0;
        curl().easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        auto on_status = t->on_status;
        t->on_status = nullptr;
        if (!(*on_status)(status, t->headers)) {
            t->stopped_by_caller = true;
            return CURL_WRITEFUNC_ERROR;
        }
    }
    if (t->on_body && !(*t->on_body)(std::string_view(data, length))) {
        t->stopped_by_caller = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return length;
}

// Runs the transfer on a multi handle of its own. The thread sleeps on the
// transfer's sockets (and libcurl's own timers) until something happens or
// the bound runs out, and wakes for nothing else: an idle stream costs no
// wake-ups between the server's bytes. (`curl_easy_perform` would look
// every second.)
CURLcode run_transfer(CURL* handle, Transfer& transfer) {
    CURLM* multi = curl().multi_init();
    if (!multi)
        return CURLE_OUT_OF_MEMORY;
    if (curl().multi_add_handle(multi, handle) != CURLM_OK) {
        curl().multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    CURLcode code = CURLE_OK;
    bool finished = false;
    for (;;) {
        int running = 0;
        CURLMcode multi_code = curl().multi_perform(multi, &running);
        if (multi_code != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl().multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                code = message->data.result;
                finished = true;
            }
        }
        if (finished || running == 0)
            break;
        // Without a bound, a long wait: libcurl's own timers still end it
        // early when the transfer needs them.
        int wait_ms = std::numeric_limits<int>::max();
        if (auto deadline = transfer.deadline()) {
            auto now = Clock::now();
            if (now >= *deadline) {
                (transfer.head_done ? transfer.silent_too_long : transfer.head_too_slow) = true;
                code = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            // Rounded up, so that the wait never ends just short of the
            // deadline and has to be taken again.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            wait_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
        }
        if (curl().multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            code = CURLE_RECV_ERROR;
            break;
        }
    }
    curl().multi_remove_handle(multi, handle);
    curl().multi_cleanup(multi);
    return code;
}

} // namespace

std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equal_ignoring_case(h.name, name))
            return h.value;
    }
    return std::nullopt;
}

std::optional<std::string> Response::header(std::string_view name) const {
    return find_header(headers, name);
}

void hold_library_load(std::chrono::milliseconds bound) {
    auto& hold = load_hold();
    std::lock_guard lock(hold.mutex);
    if (!hold.until)
        hold.until = std::chrono::steady_clock::now() + bound;
}

bool library_loaded() {
    return library_load_done;
}

void release_library_load() {
    auto& hold = load_hold();
    {
        std::lock_guard lock(hold.mutex);
        hold.released = true;
    }
    hold.released_cv.notify_all();
}

std::string status_text(long status) {
    const char* phrase = reason_phrase(status);
    return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

struct Client::Shared {
    ClientOptions options;
    // The system's CAs and the extra bundle, as one PEM blob; empty when no
    // extra bundle is set, so libcurl uses the system's own.
    std::string ca_bundle;
};

Result<Client> Client::create(ClientOptions options) {
    auto shared = std::make_shared<Shared>();
    if (!options.ca_file.empty()) {
        std::ifstream extra(options.ca_file, std::ios::binary);
        if (!extra)
            return make_error("cannot read the CA bundle " + options.ca_file);
        std::ostringstream bundle;
        std::ifstream system("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
        if (system)
            bundle << system.rdbuf() << "\n";
        bundle << extra.rdbuf();
        shared->ca_bundle = bundle.str();
    }
    shared->options = std::move(options);
    return Client(std::move(shared));
}

const ClientOptions& Client::options() const {
    return m_shared->options;
}

Result<long> Client::stream(const Request& request, const std::function<bool(long)>& on_status,
                            const std::function<bool(std::string_view)>& on_body) const {
    HeadCallback on_head;
    if (on_status)
        on_head = [&](long status, const std::vector<Header>&) { return on_status(status); };
    return perform(request, on_head, on_body, nullptr);
}

Result<long> Client::stream_with_head(const Request& request, const HeadCallback& on_head,
                                      const std::function<bool(std::string_view)>& on_body) const {
    return perform(request, on_head, on_body, nullptr);
}

Result<long> Client::perform(const Request& request, const HeadCallback& on_status,
                             const std::function<bool(std::string_view)>& on_body,
                             std::vector<Header>* headers_out) const {
    const ClientOptions& options = m_shared->options;
    if (options.https_only && request.url.rfind("https://", 0) != 0)
        return make_error("only https addresses may be asked: " + request.url);

    if (const auto& library = curl_library(); !library)
        return library.error();
    CURL* handle = curl().easy_init();
    if (!handle)
        return make_error("cannot make an HTTP handle");
    Transfer transfer;
    transfer.handle = handle;
    transfer.on_status = on_status ? &on_status : nullptr;
    transfer.on_body = &on_body;
    transfer.silence = options.silence_timeout;
    transfer.follows_redirects = options.redirects == Redirects::FollowHttpsOnly;
    transfer.touch();

    char error_text[CURL_ERROR_SIZE] = {0};
    curl().easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl().easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl().easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(handle, CURLOPT_PROTOCOLS_STR, options.https_only ? "https" : "http,https");
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl().easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_shared->ca_bundle.empty()) {
        curl_blob blob{const_cast<char*>(m_shared->ca_bundle.data()), m_shared->ca_bundle.size(),
                       CURL_BLOB_NOCOPY};
        curl().easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (options.redirects == Redirects::FollowHttpsOnly) {
        curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
        curl().easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
        curl().easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
        curl().easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    }
    if (options.timeout.count() > 0)
        curl().easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    if (options.silence_timeout.count() > 0) {
        curl().easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                           static_cast<long>(options.silence_timeout.count()));
    }
    if (!options.user_agent.empty())
        curl().easy_setopt(handle, CURLOPT_USERAGENT, options.user_agent.c_str());

    curl_slist* headers = nullptr;
    for (const auto& h : request.headers)
        headers = curl().slist_append(headers, (h.name + ": " + h.value).c_str());
    // libcurl adds "Expect: 100-continue" to larger bodies; the API needs none.
    headers = curl().slist_append(headers, "Expect:");
    curl().easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    if (request.method == "GET") {
        curl().easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl().easy_setopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        curl().easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl().easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl().easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(request.body->size()));
    }
    curl().easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl().easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
    curl().easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_write);
    curl().easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);

    CURLcode code = run_transfer(handle, transfer);
    long status = 0;
    curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl().slist_free_all(headers);
    curl().easy_cleanup(handle);
    // An answer without a body still has a status for the caller.
    if (code == CURLE_OK && transfer.on_status) {
        if (!on_status(status, transfer.headers))
            return status;
    }
    if (headers_out)
        *headers_out = std::move(transfer.headers);
    if (code == CURLE_OK || transfer.stopped_by_caller)
        return status;
    if (transfer.head_too_slow)
        return make_error("no complete answer from the server within " +
                          std::to_string(options.silence_timeout.count()) + " ms");
    if (transfer.silent_too_long)
        return make_error("no data from the server for " +
                          std::to_string(options.silence_timeout.count()) + " ms");
    std::string text = error_text[0] ? error_text : curl().easy_strerror(code);
    return make_error(text);
}

Result<Response> Client::send(const Request& request) const {
    Response response;
    auto status = perform(
        request, nullptr,
        [&](std::string_view piece) {
            response.body.append(piece);
            return true;
        },
        &response.headers);
    if (!status)
        return status.error();
    response.status = status.value();
    return response;
}

} // namespace tovra::http
