// Push latency: from the push API's write of a "push" event on its stream to
// the moment the notification's delivery task runs on the main thread. Run by
// hand under a session bus and a display (see bench/README.md).
//
//   push_latency [--events N] [--warmup N] [--gap-ms N]
//
// The stand-in push API (tests/support/standin/) serves the stream on
// loopback. It stamps each event with its CLOCK_MONOTONIC time in nanoseconds
// just before the socket write; steady_clock reads the same clock here. The
// application runs on the GTK backend's own main loop, with the window `main`
// open, and the stream thread is the application's: `run_push_stream` with
// `show_notification` as its notifier. The application handle the push state
// holds forwards everything to the GTK application except two things: it
// answers that it runs from a bundle (so that `show_notification` shows
// anything at all), and its notification centre notes the time and thread of
// each delivery before handing it on to the desktop's centre. The test
// notification server (tests/support/notification_server.py) takes the
// deliveries.
//
// Two kinds of push are timed, one after the other, each event alone (the
// next is sent once the previous one was delivered and a gap has passed):
//   - campaign: the frame carries a campaign id, so the stream thread goes
//     straight to `show_notification`;
//   - plain: no campaign id, so the stream thread first asks the main thread
//     whether `main` is visible and focused. Another window holds the focus
//     meanwhile, as when the user works elsewhere, so the push is shown.
// For each kind the median, 90th percentile and maximum are printed for the
// span from the server's write, and as a cross-check of the two clocks, the
// span from just before the bench's control request that queues the event.

#include "common/url.h"
#include "notify/notifications.h"
#include "platform/application.h"
#include "platform/builder.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_testing.h"
#include "push/push_state.h"
#include "push/registration.h"
#include "push/stream.h"
#include "standin.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace tovra;
using Clock = std::chrono::steady_clock;

constexpr const char* kStamp = "STAMPNS";
constexpr const char* kNotificationServer =
    TOVRA_SOURCE_DIR "/tests/support/notification_server.py";
constexpr auto kDeliveryBound = 5s;

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct Options {
    int events = 200;
    int warmup = 20;
    int gap_ms = 20;
};

bool parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc)
            return false;
        int value = std::atoi(argv[++i]);
        if (arg == "--events" && value > 0)
            options.events = value;
        else if (arg == "--warmup" && value >= 0)
            options.warmup = value;
        else if (arg == "--gap-ms" && value >= 0)
            options.gap_ms = value;
        else
            return false;
    }
    return true;
}

// One delivery as the centre saw it.
struct Delivery {
    std::string title;
    int64_t stamp_ns = 0;
    int64_t delivered_ns = 0;
    bool on_main = false;
};

// The deliveries so far, for the driver to wait on.
class Deliveries {
  public:
    void add(Delivery delivery) {
        {
            std::lock_guard lock(m_mutex);
            m_list.push_back(std::move(delivery));
        }
        m_changed.notify_all();
    }
    // The delivery with this index once it has come, or nothing after the
    // bound.
    std::optional<Delivery> wait_for(size_t index) {
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, kDeliveryBound, [&] { return m_list.size() > index; }))
            return std::nullopt;
        return m_list[index];
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_list;
};

// The desktop's centre, with the time of each delivery noted first. Its
// deliver runs inside the delivery task that `show_notification` posted.
class TimingCentre final : public platform::NotificationCenter {
  public:
    TimingCentre(platform::Application inner, Deliveries& deliveries)
        : m_inner(std::move(inner)), m_deliveries(deliveries) {}

    void deliver(platform::Notification notification) override {
        Delivery delivery;
        delivery.delivered_ns = now_ns();
        delivery.on_main = m_inner.on_main_thread();
        delivery.title = notification.title;
        delivery.stamp_ns = std::strtoll(notification.body.c_str(), nullptr, 10);
        m_deliveries.add(std::move(delivery));
        m_inner.notifications().deliver(std::move(notification));
    }
    void remove_delivered(const std::string& identifier) override {
        m_inner.notifications().remove_delivered(identifier);
    }
    void set_delegate(std::shared_ptr<platform::NotificationDelegate> delegate) override {
        m_inner.notifications().set_delegate(std::move(delegate));
    }

  private:
    platform::Application m_inner;
    Deliveries& m_deliveries;
};

// The GTK application as the push state sees it: the same in everything but
// the bundle and the notification centre.
class BenchApplication final : public platform::ApplicationImpl {
  public:
    BenchApplication(platform::Application inner, Deliveries& deliveries)
        : m_inner(inner), m_centre(inner, deliveries) {}

    std::optional<platform::Window> get_window(const std::string& label) override {
        return m_inner.get_window(label);
    }
    Result<platform::Window> build_window(platform::WindowSettings settings) override {
        return m_inner.build_window(std::move(settings));
    }
    void post(platform::MainThreadTask task) override { m_inner.post(std::move(task)); }
    bool on_main_thread() const override { return m_inner.on_main_thread(); }
    Result<std::string> home_dir() const override { return m_inner.home_dir(); }
    Result<std::string> app_data_dir() const override { return m_inner.app_data_dir(); }
    Result<std::string> download_dir() const override { return m_inner.download_dir(); }
    const platform::PackageInfo& package_info() const override { return m_inner.package_info(); }
    const platform::AppConfig& config() const override { return m_inner.config(); }
    platform::Bundle main_bundle() const override {
        return platform::Bundle{"/opt/Tovra.app", m_inner.config().identifier};
    }
    platform::Dialogs& dialogs() override { return m_inner.dialogs(); }
    platform::Opener& opener() override { return m_inner.opener(); }
    platform::NotificationCenter& notifications() override { return m_centre; }
    platform::DownloadSignal& download_signal() override { return m_inner.download_signal(); }
    platform::WebAuthService& web_auth() override { return m_inner.web_auth(); }
    void exit(int status) override { m_inner.exit(status); }

  private:
    platform::Application m_inner;
    TimingCentre m_centre;
};

// The test notification server on the session bus, ended with the bench.
class NotificationServer {
  public:
    bool start() {
        int out[2];
        if (pipe(out) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl("/usr/bin/python3", "python3", "-u", kNotificationServer,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        if (m_pid < 0) {
            close(out[0]);
            return false;
        }
        std::string line;
        auto deadline = Clock::now() + 15s;
        while (Clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char c = 0;
            ssize_t got = read(out[0], &c, 1);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0 || c == '\n')
                break;
            line += c;
        }
        close(out[0]);
        return line.rfind("ready ", 0) == 0;
    }
    ~NotificationServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

  private:
    pid_t m_pid = -1;
};

struct Sample {
    double from_write_ms;
    double from_request_ms;
    double request_to_write_ms;
};

struct Summary {
    double median, p90, max;
};

Summary summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto rank = [&](double q) {
        // Nearest rank: the smallest value with at least q of all at or below it.
        auto at = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::clamp<size_t>(at, 1, values.size()) - 1];
    };
    return {rank(0.5), rank(0.9), values.back()};
}

void print_row(const char* what, const std::vector<double>& values) {
    Summary s = summarise(values);
    std::printf("  %-34s %8.3f %8.3f %8.3f\n", what, s.median, s.p90, s.max);
}

std::string push_event(int index, bool campaign) {
    std::string frame = "{\"title\":\"push " + std::to_string(index) + "\",\"body\":\"" + kStamp +
                        "\"" + (campaign ? ",\"campaign_id\":\"bench\"" : "") + "}";
    return "event: push\ndata: " + frame + "\n\n";
}

class Bench {
  public:
    Bench(const Options& options, test::StandIn& standin, Deliveries& deliveries)
        : m_options(options), m_standin(standin), m_deliveries(deliveries) {}

    // Runs on a thread of its own while the main loop runs; ends the loop.
    void drive(const platform::Application& app, std::shared_ptr<push::PushState> state) {
        push::StreamSettings settings;
        settings.clock.now = [] { return push::MonotonicClock::now(); };
        settings.clock.sleep = [this](std::chrono::milliseconds span) {
            if (m_finished)
                return false;
            std::this_thread::sleep_for(span);
            return !m_finished.load();
        };
        std::thread stream([state, settings] { push::run_push_stream(state, settings); });

        m_ok = run_kinds(app);

        // The stream ends cleanly, and its thread with it.
        m_finished = true;
        control("/__control/api/stream/end", "");
        stream.join();
        app.exit(0);
    }

    bool ok() const { return m_ok; }

    void report() const {
        std::printf("push latency on loopback, %d events of each kind after %d warm-up events, "
                    "%d ms apart (ms)\n",
                    m_options.events, m_options.warmup, m_options.gap_ms);
        std::printf("  %-34s %8s %8s %8s\n", "", "median", "p90", "max");
        for (const auto& [kind, samples] : m_results) {
            std::vector<double> write, request, gap;
            for (const auto& s : samples) {
                write.push_back(s.from_write_ms);
                request.push_back(s.from_request_ms);
                gap.push_back(s.request_to_write_ms);
            }
            std::printf("%s\n", kind.c_str());
            print_row("server write -> main-thread task", write);
            print_row("control request -> main task", request);
            print_row("control request -> server write", gap);
        }
    }

  private:
    bool run_kinds(const platform::Application& app) {
        if (!control("/__control/api/stream/send", "event: ready\ndata\n\n"))
            return false;
        if (!wait_for_stream())
            return false;
        if (!run_kind("campaign (no attention check)", true))
            return false;
        auto main = app.get_window(push::MAIN_WINDOW_LABEL);
        auto visible = main ? main->is_visible() : Result<bool>(make_error("no window"));
        auto focused = main ? main->is_focused() : Result<bool>(make_error("no window"));
        if (!visible || !*visible || !focused || *focused) {
            std::fprintf(stderr, "push_latency: `main` must be visible and not focused for the "
                                 "plain pushes\n");
            return false;
        }
        return run_kind("plain (main visible, not focused)", false);
    }

    bool wait_for_stream() {
        auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            auto seen = m_standin.requests(push::STREAM_PATH, "api");
            if (seen && !seen->empty())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        std::fprintf(stderr, "push_latency: the push stream did not connect\n");
        return false;
    }

    bool run_kind(const std::string& kind, bool campaign) {
        std::vector<Sample> samples;
        for (int i = 0; i < m_options.warmup + m_options.events; ++i) {
            int64_t before = now_ns();
            if (!control(std::string("/__control/api/stream/send?stamp=") + kStamp,
                         push_event(i, campaign)))
                return false;
            auto delivery = m_deliveries.wait_for(m_next++);
            if (!delivery) {
                std::fprintf(stderr, "push_latency: push %d was not delivered\n", i);
                return false;
            }
            if (!delivery->on_main || delivery->title != "push " + std::to_string(i)) {
                std::fprintf(stderr, "push_latency: push %d came as \"%s\"%s\n", i,
                             delivery->title.c_str(), delivery->on_main ? "" : " off the main");
                return false;
            }
            if (delivery->stamp_ns < before || delivery->stamp_ns > delivery->delivered_ns) {
                std::fprintf(stderr, "push_latency: the clocks disagree on push %d\n", i);
                return false;
            }
            if (i >= m_options.warmup) {
                auto ms = [](int64_t span) { return static_cast<double>(span) / 1e6; };
                samples.push_back({ms(delivery->delivered_ns - delivery->stamp_ns),
                                   ms(delivery->delivered_ns - before),
                                   ms(delivery->stamp_ns - before)});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(m_options.gap_ms));
        }
        m_results.emplace_back(kind, std::move(samples));
        return true;
    }

    bool control(const std::string& target, const std::string& body) {
        auto reply = m_standin.request("POST", target, body, "api");
        if (!reply || reply->status != 200) {
            std::fprintf(stderr, "push_latency: %s failed: %s\n", target.c_str(),
                         reply ? reply->body.c_str() : reply.error().message.c_str());
            return false;
        }
        return true;
    }

    const Options& m_options;
    test::StandIn& m_standin;
    Deliveries& m_deliveries;
    std::atomic<bool> m_finished{false};
    bool m_ok = false;
    size_t m_next = 0;
    std::vector<std::pair<std::string, std::vector<Sample>>> m_results;
};

// The window `main` on a blank page, shown, and a second window that takes
// the focus from it.
bool open_windows(const platform::Application& app) {
    platform::WindowSettings settings;
    settings.label = push::MAIN_WINDOW_LABEL;
    settings.url_kind = platform::WindowUrlKind::External;
    settings.url = "about:blank";
    settings.title = "Tovra";
    settings.inner_size = platform::Size{1200, 800};
    auto main = app.build_window(std::move(settings));
    if (!main) {
        std::fprintf(stderr, "push_latency: %s\n", main.error().message.c_str());
        return false;
    }
    bool mapped = platform::gtk::testing::pump_until(
        [&] {
            auto facts = platform::gtk::testing::window_facts(*main);
            return facts && facts->mapped;
        },
        10s);
    GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
    gtk_widget_show(other);
    gtk_window_present(GTK_WINDOW(other));
    bool moved = platform::gtk::testing::pump_until(
        [&] { return gtk_window_is_active(GTK_WINDOW(other)) != FALSE; }, 5s);
    if (!mapped || !moved)
        std::fprintf(stderr, "push_latency: the windows did not come up (mapped %d, focus %d)\n",
                     mapped, moved);
    return mapped && moved;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::fprintf(stderr, "usage: push_latency [--events N] [--warmup N] [--gap-ms N]\n");
        return 2;
    }

    std::string home_pattern =
        (std::filesystem::temp_directory_path() / "tovra-push-latency-XXXXXX").string();
    if (!::mkdtemp(home_pattern.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    std::filesystem::path home = home_pattern;
    setenv("HOME", home.c_str(), 1);
    // GTK would start the accessibility services on the bus.
    setenv("NO_AT_BRIDGE", "1", 1);

    NotificationServer server;
    if (!server.start())
        std::fprintf(stderr, "push_latency: no notification server; deliveries go nowhere\n");

    test::StandInOptions standin_options;
    standin_options.extra_args = {"--api-port", "0"};
    auto standin = test::StandIn::start(standin_options);
    if (!standin) {
        std::fprintf(stderr, "push_latency: %s\n", standin.error().message.c_str());
        return 1;
    }
    auto api_base = url::parse(standin->url("api"));
    auto start_url = url::parse("https://tovra.app/");
    if (!api_base || !start_url)
        return 1;

    Deliveries deliveries;
    Bench bench(options, *standin, deliveries);
    std::thread driver;

    platform::AppContext context;
    context.config.product_name = "Tovra";
    context.config.identifier = "app.tovra.desktop.bench.push.p" + std::to_string(getpid());
    context.package_info.name = "tovra";
    context.package_info.version = "0.6.0";
    platform::Builder builder;
    builder.setup([&](const platform::Application& gtk_app) -> Result<void> {
        if (!open_windows(gtk_app)) {
            gtk_app.exit(1);
            return {};
        }
        platform::Application app(std::make_shared<BenchApplication>(gtk_app, deliveries));
        auto state = push::make_push_state(app, *start_url, *api_base);
        if (!state) {
            std::fprintf(stderr, "%s\n", state.error().message.c_str());
            gtk_app.exit(1);
            return {};
        }
        (*state)->registration.with([](push::PushRegistration& r) {
            r.registered = true;
            r.registered_token = "bench";
        });
        driver = std::thread([&bench, app, state = *state] { bench.drive(app, state); });
        return {};
    });
    auto backend = platform::gtk::make_gtk_backend();
    auto app = backend->build(std::move(builder), std::move(context));
    if (!app) {
        std::fprintf(stderr, "push_latency: %s\n", app.error().message.c_str());
        return 1;
    }
    int status = platform::gtk::testing::run_until_exit(
        *app, [](const platform::Application&, const platform::RunEvent&) {});
    if (driver.joinable())
        driver.join();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (status != 0 || !bench.ok())
        return 1;
    bench.report();
    return 0;
}
