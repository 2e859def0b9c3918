#include "standin.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <curl/curl.h>
#include <glib.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef TOVRA_STANDIN_SCRIPT
#error "TOVRA_STANDIN_SCRIPT must name tests/support/standin/server.py"
#endif

namespace tovra::test {

namespace {

using Clock = std::chrono::steady_clock;

// Runs in the child between fork and exec: if the test process dies without
// stopping the stand-in, the kernel stops it, so no server outlives a
// crashed test and keeps its port.
void die_with_parent(gpointer) {
    // The setting survives the exec that follows, so it holds for the Python process. The kernel
    // ties it to the thread that forked: the child also gets SIGTERM when the thread that called
    // start() ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// Reads one line from fd, waiting at most until `deadline`.
Result<std::string> read_line(int fd, Clock::time_point deadline) {
    std::string line;
    while (true) {
        // Worked out afresh in each round, so output that trickles in cannot stretch the deadline.
        // The cast drops fractions, so less than a whole millisecond left counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return make_error("the stand-in did not say it was ready in time; it printed \"" +
                              line + "\"");
        }
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return make_error(std::string("poll: ") + std::strerror(errno));
        }
        if (n == 0) {
            // Poll ran out of time; the check at the top of the loop then reports it, with the
            // text read so far.
            continue;
        }
        char c = 0;
        // One byte at a time, so that nothing after the newline is taken out of the pipe.
        ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is end of file: no process holds the write end of the pipe any more.
        if (got <= 0) {
            return make_error("the stand-in exited before it was ready (its errors are above); "
                              "it printed \"" +
                              line + "\"");
        }
        if (c == '\n') {
            return line;
        }
        line += c;
    }
}

// Waits for the child to exit, up to `patience`; true once it is reaped.
bool reap(pid_t pid, std::chrono::milliseconds patience) {
    auto deadline = Clock::now() + patience;
    while (true) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for, which is as good as having reaped
        // it. A result of 0 means it still runs.
        if (r == pid || (r < 0 && errno == ECHILD)) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Curl hands over the body in pieces, so each is appended. Returning any other number than the
// bytes received would make curl abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

void init_curl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

Result<StandIn> StandIn::start(StandInOptions options) {
    // Python buffers its output in blocks when it goes to a pipe; -u turns that off, so the ready
    // line arrives at once instead of sitting in the buffer until the deadline.
    std::vector<std::string> args = {"python3",
                                     "-u",
                                     TOVRA_STANDIN_SCRIPT,
                                     "--host",
                                     options.host,
                                     "--site-port",
                                     std::to_string(options.site_port)};
    if (!options.tls_dir.empty()) {
        args.emplace_back("--tls-dir");
        args.push_back(options.tls_dir);
    }
    args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
    // These pointers lead into the strings of `args`, which must not change from here until the
    // spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    // Without G_SPAWN_DO_NOT_REAP_CHILD the process would not be our own child, and waitpid() in
    // reap() could not wait for it.
    auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    // Only standard output gets a pipe. Standard error is inherited, so a Python traceback shows
    // up in the test's own output.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, die_with_parent, nullptr,
                                  &pid, nullptr, &out, nullptr, &error)) {
        std::string message = std::string("could not start the stand-in: ") + error->message;
        g_error_free(error);
        return make_error(message);
    }

    // From here on the object owns the process and the pipe, so each early return below stops the
    // server through the destructor.
    StandIn standin;
    standin.m_pid = pid;
    standin.m_stdout = out;

    auto line = read_line(out, Clock::now() + options.ready_timeout);
    if (!line) {
        return line.error();
    }
    std::istringstream words(*line);
    std::string word;
    words >> word;
    if (word != "ready") {
        return make_error("the stand-in printed \"" + *line + "\" instead of its ready line");
    }
    while (words >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        if (word.substr(0, eq) == "ca") {
            standin.m_ca_file = word.substr(eq + 1);
        } else {
            standin.m_urls.emplace(word.substr(0, eq), word.substr(eq + 1));
        }
    }
    if (standin.m_urls.empty()) {
        return make_error("the stand-in's ready line names no roles: \"" + *line + "\"");
    }
    return standin;
}

// The source is left with -1 for both, so its destructor neither signals nor closes anything.
// Otherwise returning the object from start() could stop the server just started.
StandIn::StandIn(StandIn&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)), m_stdout(std::exchange(other.m_stdout, -1)),
      m_urls(std::move(other.m_urls)), m_ca_file(std::move(other.m_ca_file)) {}

StandIn& StandIn::operator=(StandIn&& other) noexcept {
    if (this != &other) {
        // Ends the server this object held so far, which nothing else would stop. The self-check
        // above keeps an assignment to itself from killing the server it should keep.
        stop();
        m_pid = std::exchange(other.m_pid, -1);
        m_stdout = std::exchange(other.m_stdout, -1);
        m_urls = std::move(other.m_urls);
        m_ca_file = std::move(other.m_ca_file);
    }
    return *this;
}

StandIn::~StandIn() {
    stop();
}

void StandIn::stop() {
    // The guard matters beyond tidiness: kill() with -1 would signal every process this user may
    // signal.
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Five seconds to leave politely, then SIGKILL and up to five more to reap it.
        if (!reap(m_pid, std::chrono::seconds(5))) {
            kill(m_pid, SIGKILL);
            reap(m_pid, std::chrono::seconds(5));
        }
        // Makes a second stop() do nothing, and keeps it from signalling an unrelated process that
        // has since been given the same number.
        m_pid = -1;
    }
    if (m_stdout >= 0) {
        close(m_stdout);
        m_stdout = -1;
    }
    m_urls.clear();
}

std::string StandIn::url(std::string_view role) const {
    auto it = m_urls.find(role);
    return it == m_urls.end() ? std::string() : it->second;
}

Result<HttpReply> StandIn::request(std::string_view method, std::string_view path,
                                   std::string_view body, std::string_view role) const {
    std::string base = url(role);
    if (base.empty()) {
        return make_error("the stand-in runs no role \"" + std::string(role) + "\"");
    }
    init_curl();
    CURL* curl = curl_easy_init();
    if (!curl) {
        return make_error("curl_easy_init failed");
    }
    std::string address = base + std::string(path);
    std::string method_text(method);
    std::string body_text(body);
    HttpReply reply;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
    if (method_text != "GET" && method_text != "HEAD") {
        // Curl does not copy this body, so body_text must live until the transfer is over. The
        // explicit size lets a body hold zero bytes. CURLOPT_CUSTOMREQUEST keeps the verb, so a
        // PUT is not sent as POST.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_text.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_text.size()));
    }
    // Goes straight to the server even when the environment names a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!m_ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_ca_file.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    // A status such as 404 or 500 is still CURLE_OK here and reaches the caller in the reply.
    if (code != CURLE_OK) {
        return make_error(method_text + " " + address + ": " + curl_easy_strerror(code));
    }
    return reply;
}

Result<nlohmann::json> StandIn::requests(std::string_view path, std::string_view role) const {
    std::string target = "/__control/requests?role=" + std::string(role);
    if (!path.empty()) {
        // No reserved character is let through, so "/a?b=1" becomes "%2Fa%3Fb%3D1" and cannot be
        // read as further parameters of the control request.
        char* escaped = g_uri_escape_string(std::string(path).c_str(), nullptr, FALSE);
        target += "&path=";
        target += escaped;
        g_free(escaped);
    }
    auto reply = request("GET", target, {}, role);
    if (!reply) {
        return reply.error();
    }
    if (reply->status != 200) {
        return make_error("GET " + target + " answered " + std::to_string(reply->status));
    }
    // The false turns exceptions off; text that does not parse gives a discarded value instead.
    auto parsed = nlohmann::json::parse(reply->body, nullptr, false);
    if (parsed.is_discarded()) {
        return make_error("GET " + target + " answered no JSON: " + reply->body);
    }
    return parsed;
}

Result<void> StandIn::reset() const {
    // Goes to the site's port, the default role, so it fails when no site runs.
    auto reply = request("POST", "/__control/reset");
    if (!reply) {
        return reply.error();
    }
    if (reply->status != 200) {
        return make_error("reset answered " + std::to_string(reply->status) + ": " + reply->body);
    }
    return {};
}

Result<void> StandIn::set_gate(std::string_view name, std::string_view plan) const {
    // Both texts go into the address as they are, so they must already be fit for a URL: "slow"
    // and "hang,open" give /__control/site/gate/slow?plan=hang,open.
    std::string target = "/__control/site/gate/" + std::string(name) + "?plan=" + std::string(plan);
    auto reply = request("POST", target);
    if (!reply) {
        return reply.error();
    }
    if (reply->status != 200) {
        return make_error("setting gate " + std::string(name) + " answered " +
                          std::to_string(reply->status) + ": " + reply->body);
    }
    return {};
}

Result<int> closed_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return make_error(std::string("socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    // Binding to port 0 lets the kernel hand out a free port; closing the
    // socket again, without ever listening, leaves it refusing connections.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The message is built before close(), which may overwrite errno.
        std::string message = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return make_error(message);
    }
    close(fd);
    return static_cast<int>(ntohs(address.sin_port));
}

} // namespace tovra::test
