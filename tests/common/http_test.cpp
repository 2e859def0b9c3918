/*
 * Runs the HTTP client against a loopback server that replays scripted bytes and pauses, so the
 * tests can check both what the client sends and how it reacts to exact answers and timings. A
 * test builds the server with its script, points a request at its address, then inspects the
 * result and the request text the server recorded. The server works on its own thread, and a mutex
 * guards the recorded request. The last two tests cover holding back the loading of libcurl, which
 * matters only before a process's first transfer, so they skip themselves once the library is
 * loaded.
 */
#include "common/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tovra::http {
namespace {

using namespace std::chrono_literals;

// A one-connection-at-a-time loopback server whose answers the test writes
// as raw bytes, with pauses where a test needs silence.
class RawServer {
  public:
    // Each step is bytes to send, or a pause when `pause` is set.
    struct Step {
        std::string bytes;
        // Slept before this step's bytes are sent, not after: {"x", 300ms} is 300 ms of silence
        // and then "x". A step with empty bytes is silence alone.
        std::chrono::milliseconds pause{0};
    };

    // Answers with these bytes at once.
    explicit RawServer(std::string answer)
        : RawServer(std::vector<Step>{{std::move(answer), {}}}) {}
    // The running thread holds this object's address and the destructor closes the socket, so a
    // copy would leave two owners of one listener.
    RawServer(const RawServer&) = delete;
    RawServer& operator=(const RawServer&) = delete;

    // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
    // url(). Listening starts before the constructor returns, so a client that connects before the
    // thread reaches accept waits in the backlog instead of being refused.
    explicit RawServer(std::vector<Step> steps) : m_steps(std::move(steps)) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        ::listen(m_listener, 4);
        // Started last, in the body: serve() uses the stop flag, mutex and request string, which
        // are declared after m_thread and would not be constructed yet in its initialiser.
        m_thread = std::thread([this] { serve(); });
    }
    // The shutdown wakes a thread still blocked in accept, as when the client never connects;
    // without it the join would hang. The stop flag is read only between steps, so a pause already
    // begun runs to its end first.
    ~RawServer() {
        m_stopping = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }

    std::string url(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // Returns a copy taken under the lock; it is empty until the server has finished reading a
    // request head.
    std::string request() {
        std::lock_guard lock(m_mutex);
        return m_request;
    }

  private:
    // Serves a single connection, after which the thread ends; a second request to the same server
    // gets no answer.
    void serve() {
        int client = ::accept(m_listener, nullptr, nullptr);
        if (client < 0)
            return;
        std::string received;
        char buffer[4096];
        // Searches all the text so far, since the blank line ending the head may be split across
        // two reads. A body arriving after the head is not waited for.
        while (received.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<size_t>(n));
        }
        {
            std::lock_guard lock(m_mutex);
            // Stored before the first answer byte goes out, so a test that has its answer can rely
            // on request() being filled.
            m_request = received;
        }
        for (const auto& step : m_steps) {
            if (m_stopping)
                break;
            if (step.pause.count())
                std::this_thread::sleep_for(step.pause);
            // MSG_NOSIGNAL turns a write to a client that has hung up into an error; otherwise
            // SIGPIPE would kill the whole test process.
            if (!step.bytes.empty() &&
                ::send(client, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        ::close(client);
    }

    std::vector<Step> m_steps;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false};
    std::mutex m_mutex;
    std::string m_request;
};

Client client(ClientOptions options = {}) {
    auto made = Client::create(std::move(options));
    EXPECT_TRUE(made.ok());
    return made.value();
}

TEST(StatusText, IsTheNumberAndTheRegistryPhrase) {
    EXPECT_EQ(status_text(200), "200 OK");
    EXPECT_EQ(status_text(401), "401 Unauthorized");
    EXPECT_EQ(status_text(503), "503 Service Unavailable");
    EXPECT_EQ(status_text(308), "308 Permanent Redirect");
    EXPECT_EQ(status_text(599), "599 <unknown status code>");
    EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

TEST(HttpClient, SendsTheRequestAndReadsTheAnswer) {
    RawServer server(std::string("HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}"));
    Request request{"POST",
                    server.url("/api/push/v1/devices"),
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer s3cret"}},
                    std::string("{\"a\":1}")};
    auto answer = client().send(request);
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, "{\"ok\":true}");
    // Asked for in lower case although the server sent "Content-Type": header names match
    // regardless of case.
    EXPECT_EQ(answer->header("content-type"), "application/json");
    std::string seen = server.request();
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(seen.rfind("POST /api/push/v1/devices HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(seen.find("Authorization: Bearer s3cret\r\n"), std::string::npos);
    EXPECT_EQ(seen.find("Expect:"), std::string::npos);
}

TEST(HttpClient, ARedirectIsTheAnswerAndIsNotFollowed) {
    RawServer server(std::string("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/steal\r\n"
                                 "Content-Length: 0\r\nConnection: close\r\n\r\n"));
    auto answer = client().send({"GET", server.url(), {{"Authorization", "Bearer x"}}, {}});
    // A result is ok once an answer has arrived, whatever its status; callers must look at the
    // status themselves.
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->status, 302);
}

TEST(HttpClient, RefusesPlainHttpWhenHttpsOnly) {
    // A server that would answer: the refusal must be the client's own, made
    // before any connection.
    RawServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    ClientOptions options;
    options.https_only = true;
    auto answer = client(options).send({"GET", server.url(), {}, {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message, "only https addresses may be asked: " + server.url());
    EXPECT_EQ(server.request(), "");
}

// Five gaps of 300 ms each stay under the 600 ms bound yet add up to 1500 ms. The 2000 ms pause
// then exceeds it, so the failure comes roughly 2100 ms after the start.
TEST(HttpClient, AStreamStaysOpenWhileBytesKeepComingAndFailsOnSilence) {
    ClientOptions options;
    options.timeout = 0ms;
    options.silence_timeout = 600ms;
    std::vector<RawServer::Step> steps = {
        {"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n", {}}};
    // Comment lines every 300 ms, longer in all than the silence bound...
    for (int i = 0; i < 5; ++i)
        steps.push_back({": keep-alive\n", 300ms});
    // ...then silence.
    steps.push_back({"", 2000ms});
    RawServer server(steps);
    std::string body;
    long seen_status = 0;
    auto started = std::chrono::steady_clock::now();
    auto result = client(options).stream(
        {"GET", server.url("/stream"), {}, {}},
        [&](long status) {
            seen_status = status;
            return true;
        },
        [&](std::string_view piece) {
            body.append(piece);
            return true;
        });
    auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(seen_status, 200);
    std::string expected;
    for (int i = 0; i < 5; ++i)
        expected += ": keep-alive\n";
    // Pieces handed over before the failure stay with the caller, even though the stream as a
    // whole ends in an error.
    EXPECT_EQ(body, expected);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("no data from the server"), std::string::npos);
    EXPECT_GE(elapsed, 1500ms);
}

// Eight gaps of 200 ms make the head take about 1600 ms against a bound of 600 ms. A timer
// restarted by each line would never fire here.
TEST(HttpClient, TheWholeHeadMustArriveWithinTheBound) {
    ClientOptions options;
    options.timeout = 0ms;
    options.silence_timeout = 600ms;
    // Each header line comes well within the bound, the head as a whole
    // takes longer than it.
    std::vector<RawServer::Step> steps = {{"HTTP/1.1 200 OK\r\n", {}}};
    for (int i = 0; i < 8; ++i)
        steps.push_back({"X-Line: " + std::to_string(i) + "\r\n", 200ms});
    steps.push_back({"Connection: close\r\n\r\n: body\n", {}});
    RawServer server(steps);
    bool answered = false;
    auto result = client(options).stream(
        {"GET", server.url("/stream"), {}, {}},
        [&](long) {
            answered = true;
            return true;
        },
        [](std::string_view) { return true; });
    EXPECT_FALSE(answered);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().message.find("no complete answer from the server"), std::string::npos)
        << result.error().message;
}

// Returning false from the status callback ends the stream before any body is delivered, and that
// counts as success: the result carries the status, here 500.
TEST(HttpClient, TheCallerCanEndAStream) {
    RawServer server(
        std::string("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\n\r\nerror"));
    bool body_seen = false;
    auto result = client().stream(
        {"GET", server.url(), {}, {}}, [](long status) { return status == 200; },
        [&](std::string_view) {
            body_seen = true;
            return true;
        });
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value(), 500);
    EXPECT_FALSE(body_seen);
}

const char* kPlainAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// A GET of `path` on a thread of its own.
std::future<Result<Response>> get_in_background(const RawServer& server, const std::string& path) {
    // The address is built on the calling thread and owned by the lambda. The async policy is
    // needed because a deferred task would not start until get(), and wait_for would never report
    // ready.
    return std::async(std::launch::async, [url = server.url(path)] {
        return client().send(Request{"GET", url, {}, std::nullopt});
    });
}

TEST(HttpLibraryLoad, AHeldTransferWaitsUntilItIsReleased) {
    // ctest runs each test in a process of its own: this transfer is the
    // process's first.
    if (library_loaded())
        GTEST_SKIP() << "a transfer of this process loaded libcurl already";
    RawServer server{std::string(kPlainAnswer)};
    // Must come before the transfer starts. The 60 s bound outlasts the 20 s wait below, so only
    // the release can let the transfer finish in time.
    hold_library_load(60s);
    auto done = get_in_background(server, "/held");
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(server.request(), "");
    release_library_load();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto answer = done.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
    EXPECT_EQ(server.request().rfind("GET /held HTTP/1.1\r\n", 0), 0u);
}

TEST(HttpLibraryLoad, AHoldThatIsNeverReleasedEndsAtItsBound) {
    // ctest runs each test in a process of its own: this transfer is the
    // process's first.
    if (library_loaded())
        GTEST_SKIP() << "a transfer of this process loaded libcurl already";
    RawServer server{std::string(kPlainAnswer)};
    // Nothing releases this hold, so the transfer can complete only because the 200 ms bound runs
    // out.
    hold_library_load(200ms);
    auto done = get_in_background(server, "/late");
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    auto answer = done.get();
    ASSERT_TRUE(answer.ok()) << answer.error().message;
    EXPECT_EQ(answer->body, "ok");
}

} // namespace
} // namespace tovra::http
