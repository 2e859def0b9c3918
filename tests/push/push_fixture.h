#pragma once

// What the push tests share: a scratch home folder, a headless application
// whose window `main` answers cookies as the test sets them, a push state
// against any API address, a settable clock, and stderr capture.

#include "platform/headless/headless_backend.h"
#include "push/push_state.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tovra::push::test {

namespace fs = std::filesystem;

using ScratchFolder = tovra::test::ScratchFolder;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline constexpr const char* TEST_IDENTIFIER = "app.tovra.test";
inline constexpr const char* TEST_VERSION = "0.6.0";

// A headless application with its home in a scratch folder.
class HeadlessApp {
  public:
    HeadlessApp() : m_backend(m_home.path().string()) {
        platform::AppContext context;
        context.config.identifier = TEST_IDENTIFIER;
        context.package_info.version = TEST_VERSION;
        auto app = m_backend.build(platform::Builder{}, std::move(context));
        EXPECT_TRUE(app.ok());
        m_app.emplace(std::move(app.value()));
    }

    const platform::Application& app() const { return *m_app; }
    platform::headless::HeadlessState& state() { return m_backend.state(); }
    fs::path home() const { return m_home.path(); }
    fs::path data_dir() const {
        return m_home.path() / "Library" / "Application Support" / TEST_IDENTIFIER;
    }

    // Makes the window `main` exist with these cookies.
    void set_cookies(std::vector<platform::Cookie> cookies) {
        state().set_cookies("main", std::move(cookies));
    }

  private:
    ScratchFolder m_home;
    platform::headless::HeadlessBackend m_backend;
    std::optional<platform::Application> m_app;
};

inline platform::Cookie cookie(std::string name, std::string value, std::string domain = "") {
    platform::Cookie c;
    c.name = std::move(name);
    c.value = std::move(value);
    c.domain = std::move(domain);
    return c;
}

inline url::Url parse_url(const std::string& text) {
    auto parsed = url::parse(text);
    EXPECT_TRUE(parsed.ok()) << text;
    return parsed.value();
}

inline std::shared_ptr<PushState> make_state(const HeadlessApp& app, const std::string& api_base,
                                             const std::string& start_url = "https://tovra.app/") {
    auto state = make_push_state(app.app(), parse_url(start_url), parse_url(api_base));
    EXPECT_TRUE(state.ok()) << (state.ok() ? "" : state.error().message);
    return state.value();
}

inline PushRegistration registration_of(PushState& state) {
    return state.registration.with([](PushRegistration& r) { return r; });
}

inline void set_registered(PushState& state, std::string token) {
    state.registration.with([&](PushRegistration& r) {
        r.registered = true;
        r.registered_token = std::move(token);
    });
}

// Runs `body` on a thread of its own and waits for it: the headless window
// reads cookies only off its main thread, as the real one does.
inline void on_worker(const std::function<void()>& body) {
    std::thread worker(body);
    worker.join();
}

// A monotonic clock that stands still until the test moves it. Its sleep
// records the spans and answers true until `stop_after` sleeps.
class TestClock {
  public:
    explicit TestClock(size_t stop_after = 0) : m_stop_after(stop_after) {}

    void advance(std::chrono::milliseconds span) {
        std::lock_guard lock(m_mutex);
        m_now += span;
    }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }
    // Called at each sleep, before it is recorded.
    void on_sleep(std::function<void(std::chrono::milliseconds)> hook) {
        m_on_sleep = std::move(hook);
    }

    PushClock clock() {
        return PushClock{
            [this] {
                std::lock_guard lock(m_mutex);
                return m_now;
            },
            [this](std::chrono::milliseconds span) {
                if (m_on_sleep)
                    m_on_sleep(span);
                std::lock_guard lock(m_mutex);
                m_sleeps.push_back(span);
                return m_sleeps.size() < m_stop_after;
            },
        };
    }

  private:
    mutable std::mutex m_mutex;
    MonotonicClock::time_point m_now{std::chrono::hours(1000)};
    std::vector<std::chrono::milliseconds> m_sleeps;
    size_t m_stop_after;
    std::function<void(std::chrono::milliseconds)> m_on_sleep;
};

inline std::vector<std::chrono::milliseconds> seconds_list(std::initializer_list<long> values) {
    std::vector<std::chrono::milliseconds> list;
    for (long v : values)
        list.push_back(std::chrono::seconds(v));
    return list;
}

// What the code under test writes to standard error while `body` runs.
inline std::string stderr_of(const std::function<void()>& body) {
    testing::internal::CaptureStderr();
    body();
    return testing::internal::GetCapturedStderr();
}

} // namespace tovra::push::test
