// The GTK backend's notification centre against the test notification server
// (tests/support/notification_server.py) on a session bus of this process's
// own: tests run in parallel, and only one server can own the name on a bus.

#include "notify/notifications.h"
#include "platform/gtk/gtk_backend.h"
#include "platform/gtk/gtk_notifications.h"
#include "platform/gtk/gtk_testing.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

namespace tovra {
namespace {

using namespace std::chrono_literals;
namespace gtk_testing = platform::gtk::testing;

// The script comes from the source tree the test was built from, so the binary needs that tree in
// place when it runs.
constexpr const char* kServerScript = TOVRA_SOURCE_DIR "/tests/support/notification_server.py";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
constexpr const char* kControlInterface = "app.tovra.test.NotificationServer";

// A child that outlives a crashed test would keep its bus or its name.
void die_with_parent(gpointer) {
    // This runs in the child between fork and exec. The setting is kept across exec, so the kernel
    // sends SIGTERM to the started program itself when its parent dies.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// The helpers this process started, ended when it exits normally.
std::vector<GPid>& children() {
    // Allocated once and never destroyed, because end_children reads the list at exit, when a
    // plain static might already be gone.
    static auto* pids = new std::vector<GPid>;
    return *pids;
}

// Runs through atexit, so a crash or _exit skips it; the death signal set in die_with_parent
// covers those cases. It sends the signal and does not wait for the children to end.
void end_children() {
    for (GPid pid : children())
        kill(pid, SIGTERM);
}

// Starts the program and answers the first line it prints.
std::optional<std::string> spawn_and_read_line(std::vector<std::string> args) {
    // The pointers borrow the buffers of the strings in args, so args must not change or go away
    // before the spawn call has returned.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // GLib finds the end of the argument list by this null entry.
    argv.push_back(nullptr);
    GPid pid = 0;
    int out = -1;
    g_autoptr(GError) error = nullptr;
    // Not reaped by GLib, so the child is ours and not a grandchild whose
    // parent is gone at once (which would fire the death signal).
    auto flags = GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD);
    // Only standard output is piped back. Standard error is inherited, so what a helper complains
    // about appears in the test's own output.
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, die_with_parent, nullptr,
                                  &pid, nullptr, &out, nullptr, &error))
        return std::nullopt;
    // The list is empty only before the first successful spawn, so the exit handler is registered
    // once however many helpers follow.
    if (children().empty())
        std::atexit(end_children);
    children().push_back(pid);
    std::string line;
    // One deadline covers the whole line, not each byte. Polling in slices of 100 ms lets the loop
    // look at the clock even when the child prints nothing.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{out, POLLIN, 0};
        // Zero means the slice ran out and a negative value means an error such as an interrupting
        // signal; both just go back to the deadline check.
        if (poll(&p, 1, 100) <= 0)
            continue;
        char c = 0;
        // Reading single bytes stops exactly at the line break, so nothing the child prints later
        // is swallowed here.
        ssize_t got = read(out, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero is end of file: the child closed its output or exited before finishing the line.
        // The partial text is dropped and the caller gets nullopt, the same answer as for a
        // timeout.
        if (got <= 0)
            break;
        if (c == '\n')
            return line;
        line += c;
    }
    return std::nullopt;
}

// One private bus and one notification server for the whole process; each
// test forgets the server's records first.
struct TestBus {
    // Empty when everything started. When it is set, the fields below may be unfilled, so it has
    // to be checked before any call.
    std::string error;
    std::string address;
    // The bus name the server printed about itself. Control calls are addressed to it, and tests
    // compare it with the owner the centre has found.
    std::string server;
    // A connection apart from the one the application uses, so the bus sees this test as a
    // different client with a different sender name.
    GDBusConnection* control = nullptr;

    // Blocks for at most 5 seconds. A failure is recorded without ending the test and gives null,
    // so callers must cope with null; otherwise the reply is theirs to unref. Without a
    // reply_type, a reply of whatever type is accepted.
    GVariant* call(const char* method, GVariant* parameters, const char* reply_type = nullptr) {
        g_autoptr(GError) failure = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            control, server.c_str(), kServerPath, kControlInterface, method, parameters,
            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &failure);
        EXPECT_NE(reply, nullptr) << method << ": " << (failure ? failure->message : "");
        return reply;
    }
    void reset() {
        GVariant* reply = call("Reset", nullptr);
        // Does nothing for a null reply, so a failed call needs no branch of its own.
        g_clear_pointer(&reply, g_variant_unref);
    }
    void set_capabilities(const std::vector<const char*>& names) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const char* name : names)
            g_variant_builder_add(&list, "s", name);
        // Building the tuple ends and consumes the builder, so there is nothing left to clear
        // afterwards.
        GVariant* reply = call("SetCapabilities", g_variant_new("(as)", &list));
        g_clear_pointer(&reply, g_variant_unref);
    }
    void invoke_action(uint32_t id, const char* key) {
        GVariant* reply = call("InvokeAction", g_variant_new("(us)", id, key));
        g_clear_pointer(&reply, g_variant_unref);
    }
    void close(uint32_t id, uint32_t reason) {
        GVariant* reply = call("Close", g_variant_new("(uu)", id, reason));
        g_clear_pointer(&reply, g_variant_unref);
    }
    // Fetches every record as one JSON text and keeps those of one method in the order the server
    // listed them, which lets tests index the result. A failed call yields an empty array on top
    // of the failure that call has already noted.
    nlohmann::json records(const std::string& method) {
        GVariant* reply = call("Records", nullptr, "(s)");
        if (!reply)
            return nlohmann::json::array();
        const gchar* text = nullptr;
        // The "&s" format lends a pointer into the reply instead of copying, so the text must be
        // parsed before the reply is released.
        g_variant_get(reply, "(&s)", &text);
        auto all = nlohmann::json::parse(text);
        g_variant_unref(reply);
        nlohmann::json chosen = nlohmann::json::array();
        for (auto& record : all)
            if (record["method"] == method)
                chosen.push_back(record);
        return chosen;
    }
};

// The steps run once, on first use, and their order matters: the bus gives the address, the
// environment passes it on, the server inherits it, and the control connection comes last. A
// failure stays in error and is not retried, so every later test in the process reports the same
// message.
TestBus& test_bus() {
    static TestBus* bus = [] {
        auto* made = new TestBus;
        auto address =
            spawn_and_read_line({"dbus-daemon", "--session", "--nofork", "--print-address=1"});
        if (!address || address->empty()) {
            made->error = "the private session bus did not start";
            return made;
        }
        made->address = *address;
        // Before GLib first opens the session bus: the application uses
        // this one too. GTK would start the accessibility services on it,
        // which outlive the test.
        setenv("DBUS_SESSION_BUS_ADDRESS", made->address.c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // The -u switch turns off Python's output buffering; through a pipe the ready line could
        // otherwise sit in the buffer until the wait runs out.
        auto ready = spawn_and_read_line({"/usr/bin/python3", "-u", kServerScript});
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The prefix is 6 characters long, which is why the name is cut from index 6.
        if (!ready || ready->rfind("ready ", 0) != 0) {
            made->error = "the notification server did not start: " + ready.value_or("");
            return made;
        }
        made->server = ready->substr(6);
        g_autoptr(GError) error = nullptr;
        // The message bus flag makes GLib register with the daemon and get a unique name, without
        // which calls could not be routed to the server. This constructor also bypasses GLib's
        // shared session connection.
        made->control = g_dbus_connection_new_for_address_sync(
            made->address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!made->control)
            made->error = std::string("no control connection: ") + error->message;
        return made;
    }();
    return *bus;
}

// Keeps every call in order, repeats included, so comparing a list with a single identifier also
// shows that nothing else was reported.
class RecordingDelegate final : public platform::NotificationDelegate {
  public:
    bool should_present(const std::string&) override { return present; }
    void did_deliver(const std::string& identifier) override { delivered.push_back(identifier); }
    void did_activate(const std::string& identifier) override { clicked.push_back(identifier); }

    // The delegate's answer to whether a banner shows while the
    // application is in front.
    bool present = true;
    std::vector<std::string> delivered;
    std::vector<std::string> clicked;
};

// Builds the application on the GTK backend under an identifier of its own,
// with a recording delegate, runs `body` once the loop is ready and ends the
// loop after it.
void with_app(const std::function<void(const platform::Application&, RecordingDelegate&)>& body) {
    // The process id keeps test processes running in parallel out of each other's folders.
    // Removing the folder first clears what an earlier process with the same id may have left.
    auto home = std::filesystem::temp_directory_path() /
                ("tovra-notify-gtk-test-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    setenv("HOME", home.c_str(), 1);

    static int serial = 0;
    platform::AppContext context;
    context.config.product_name = "Tovra";
    // Differs between processes by pid and within one process by the counter: process 4242 uses
    // ".p4242.n0" for its first application and ".p4242.n1" for the next.
    context.config.identifier = "app.tovra.desktop.test.notify.p" + std::to_string(getpid()) +
                                ".n" + std::to_string(serial++);
    context.package_info.name = "tovra";
    context.package_info.version = "0.6.0";

    platform::Builder builder;
    // Holding body by reference works because the loop runs and ends inside this function. A
    // failed ASSERT in body returns from body alone, so app.exit is still reached and the loop
    // does not hang.
    builder.setup([&body](const platform::Application& app) -> Result<void> {
        auto delegate = std::make_shared<RecordingDelegate>();
        app.notifications().set_delegate(delegate);
        body(app, *delegate);
        app.exit(0);
        return {};
    });
    platform::gtk::BackendOptions options;
    options.web_extensions_dir = TOVRA_WEB_EXTENSIONS_DIR;
    auto backend = platform::gtk::make_gtk_backend(options);
    auto app = backend->build(std::move(builder), std::move(context));
    ASSERT_TRUE(app.ok()) << app.error().message;
    // The expected 0 is the code handed to app.exit in the setup step.
    EXPECT_EQ(gtk_testing::run_until_exit(
                  *app, [](const platform::Application&, const platform::RunEvent&) {}),
              0);
    std::filesystem::remove_all(home);
}

// The cast is unchecked and relies on the application coming from with_app, which always builds
// the GTK backend. Tests need it for server_owner, which they read from the concrete class.
platform::gtk::GtkNotifications& centre_of(const platform::Application& app) {
    return static_cast<platform::gtk::GtkNotifications&>(app.notifications());
}

// The server's record of the notification with this summary, once it has it.
std::optional<nlohmann::json> wait_for_notify(TestBus& bus, const std::string& summary) {
    std::optional<nlohmann::json> found;
    gtk_testing::pump_until(
        [&] {
            for (auto& record : bus.records("Notify"))
                if (record["summary"] == summary)
                    found = record;
            return found.has_value();
        },
        10s);
    return found;
}

class GtkNotificationCentre : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no call is made on a
        // connection that was never opened.
        ASSERT_TRUE(bus().error.empty()) << bus().error;
        bus().reset();
        // Set again for each test, since a test may have changed them. Leaving out "body-markup"
        // means bodies are expected as plain text by default.
        bus().set_capabilities({"actions", "body", "sound"});
    }
    TestBus& bus() { return test_bus(); }
};

// The title holds a two-byte UTF-8 character, which must arrive unchanged.
TEST_F(GtkNotificationCentre, NotifyCarriesTheTextsADefaultActionAndTheDefaultSound) {
    with_app([&](const platform::Application& app, RecordingDelegate& delegate) {
        deliver_notification(app, "tovra-00112233445566aa", "Download complete \xc3\xa9", "");
        auto record = wait_for_notify(bus(), "Download complete \xc3\xa9");
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["app_name"], "Tovra");
        // Zero asks for a new notification instead of replacing an existing one, and the -1 below
        // leaves the expiry time to the server.
        EXPECT_EQ((*record)["replaces_id"], 0);
        EXPECT_EQ((*record)["app_icon"], "");
        EXPECT_EQ((*record)["body"], "");
        EXPECT_EQ((*record)["actions"], nlohmann::json::array({"default", "Open"}));
        EXPECT_EQ((*record)["hints"], (nlohmann::json{{"sound-name", "message-new-instant"}}));
        EXPECT_EQ((*record)["expire_timeout"], -1);
        // The server has its record before the application has handled the reply, so the
        // delegate's call needs a wait of its own.
        ASSERT_TRUE(gtk_testing::pump_until([&] { return !delegate.delivered.empty(); }, 10s));
        EXPECT_EQ(delegate.delivered, std::vector<std::string>{"tovra-00112233445566aa"});
    });
}

TEST_F(GtkNotificationCentre, InTheBackEveryNotificationIsPresentedWhateverTheDelegateSays) {
    with_app([&](const platform::Application& app, RecordingDelegate& delegate) {
        // No window of the application has the focus: the delegate's answer
        // only counts while one has.
        delegate.present = false;
        // The refusal must have no effect here: the notification still reaches the server, with
        // its sound.
        deliver_notification(app, "tovra-0000000000000001", "Behind", "");
        auto record = wait_for_notify(bus(), "Behind");
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ((*record)["hints"], (nlohmann::json{{"sound-name", "message-new-instant"}}));
    });
}

// A server that announces body-markup would parse "<" and "&", so the text is escaped for it; for
// a server without it, escapes would show up literally. The title is looked up unescaped in both
// cases.
TEST_F(GtkNotificationCentre, TheBodyIsShownAsTextWhateverTheServerReads) {
    struct Case {
        std::vector<const char*> capabilities;
        const char* sent;
    };
    const Case cases[] = {
        {{"actions", "body"}, "a < b & \"c\""},
        {{"actions", "body", "body-markup"}, "a &lt; b &amp; &quot;c&quot;"},
    };
    for (const auto& c : cases) {
        // Set before the application starts, so whatever its centre learns about the server
        // already belongs to this case.
        bus().set_capabilities(c.capabilities);
        with_app([&](const platform::Application& app, RecordingDelegate&) {
            deliver_notification(app, "tovra-0000000000000001", "<b>Title</b>", "a < b & \"c\"");
            auto record = wait_for_notify(bus(), "<b>Title</b>");
            ASSERT_TRUE(record.has_value());
            EXPECT_EQ((*record)["body"], c.sent);
        });
        // Both cases use the same title. With the first record still there, the second wait could
        // return it at once and compare the wrong body.
        bus().reset();
    }
}

TEST_F(GtkNotificationCentre, TextsThatAreNotUtf8ArriveWithReplacementCharacters) {
    with_app([&](const platform::Application& app, RecordingDelegate&) {
        // A downloaded file's name need not be UTF-8; the bus carries only
        // UTF-8.
        deliver_notification(app, "tovra-0000000000000001", "Saved \xff", "r\xe9sum\xe9.pdf");
        // The lone byte FF can never occur in UTF-8 and becomes U+FFFD, which is the bytes EF BF
        // BD.
        auto record = wait_for_notify(bus(), "Saved \xef\xbf\xbd");
        ASSERT_TRUE(record.has_value());
        // Each E9 byte would begin a three-byte sequence, but "s" and "." cannot continue one. So
        // each is replaced alone and the letters after it survive.
        EXPECT_EQ((*record)["body"], "r\xef\xbf\xbdsum\xef\xbf\xbd.pdf");
    });
}

TEST_F(GtkNotificationCentre, OnlyTheServersOwnDefaultActionIsAClick) {
    with_app([&](const platform::Application& app, RecordingDelegate& delegate) {
        deliver_notification(app, "tovra-aaaaaaaaaaaaaaaa", "Clicked", "");
        auto record = wait_for_notify(bus(), "Clicked");
        ASSERT_TRUE(record.has_value());
        uint32_t id = (*record)["id"];
        // Both conditions are needed: the centre must have had the server's answer for this
        // notification and must know which sender to believe. A signal sent earlier would be
        // ignored for the wrong reason.
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] {
                return !delegate.delivered.empty() && centre_of(app).server_owner() == bus().server;
            },
            10s));

        // Another client on the bus says the notification was clicked.
        g_autoptr(GError) error = nullptr;
        // With no destination this is a broadcast that looks like the server's signal in path,
        // interface, name and id; only the sender differs.
        ASSERT_TRUE(g_dbus_connection_emit_signal(bus().control, nullptr, kServerPath,
                                                  kServerInterface, "ActionInvoked",
                                                  g_variant_new("(us)", id, "default"), &error));
        // Pushes the signal out before the control calls below, so it reaches the bus ahead of the
        // real click.
        ASSERT_TRUE(g_dbus_connection_flush_sync(bus().control, nullptr, &error));
        // The server's own signals, for another action and another id.
        bus().invoke_action(id, "open-later");
        bus().invoke_action(id + 1000, "default");
        // The genuine click goes last and serves as the end marker: once it is seen, the earlier
        // signals have had their turn, and a list of exactly one entry shows they were ignored.
        bus().invoke_action(id, "default");
        ASSERT_TRUE(gtk_testing::pump_until([&] { return !delegate.clicked.empty(); }, 10s));
        EXPECT_EQ(delegate.clicked, std::vector<std::string>{"tovra-aaaaaaaaaaaaaaaa"});
    });
}

TEST_F(GtkNotificationCentre, ARemovedOrClosedNotificationIsNoLongerClickable) {
    with_app([&](const platform::Application& app, RecordingDelegate& delegate) {
        deliver_notification(app, "tovra-000000000000000a", "Removed", "");
        deliver_notification(app, "tovra-000000000000000b", "Kept", "");
        deliver_notification(app, "tovra-000000000000000c", "Dismissed", "");
        // Deliveries are counted, not compared in order, because only the ids looked up by summary
        // below matter.
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] {
                return delegate.delivered.size() == 3 &&
                       centre_of(app).server_owner() == bus().server;
            },
            10s));
        uint32_t removed = (*wait_for_notify(bus(), "Removed"))["id"];
        uint32_t kept = (*wait_for_notify(bus(), "Kept"))["id"];
        uint32_t dismissed = (*wait_for_notify(bus(), "Dismissed"))["id"];

        app.notifications().remove_delivered("tovra-000000000000000a");
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] { return !bus().records("CloseNotification").empty(); }, 10s));
        auto closes = bus().records("CloseNotification");
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0]["id"], removed);
        EXPECT_EQ(closes[0]["known"], true);
        // The user dismisses one; then every one of them is clicked.
        bus().close(dismissed, 2);
        // The two that must stay silent are invoked before the kept one, so its click proves their
        // signals were already handled.
        bus().invoke_action(removed, "default");
        bus().invoke_action(dismissed, "default");
        bus().invoke_action(kept, "default");
        ASSERT_TRUE(gtk_testing::pump_until([&] { return !delegate.clicked.empty(); }, 10s));
        EXPECT_EQ(delegate.clicked, std::vector<std::string>{"tovra-000000000000000b"});
        // Removing what is gone asks the server nothing; the last removal
        // shows where the calls end.
        app.notifications().remove_delivered("tovra-000000000000000a");
        app.notifications().remove_delivered("tovra-ffffffffffffffff");
        app.notifications().remove_delivered("tovra-000000000000000b");
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] { return bus().records("CloseNotification").size() >= 2; }, 10s));
        closes = bus().records("CloseNotification");
        // Exactly two calls, the second for the kept notification, show that neither the repeated
        // removal nor the unknown identifier reached the server.
        ASSERT_EQ(closes.size(), 2u);
        EXPECT_EQ(closes[1]["id"], kept);
    });
}

TEST_F(GtkNotificationCentre, ANotificationRemovedBeforeItWasShownNeverStays) {
    with_app([&](const platform::Application& app, RecordingDelegate& delegate) {
        // Before the centre knows the server: never sent.
        deliver_notification(app, "tovra-0000000000000001", "Never sent", "");
        app.notifications().remove_delivered("tovra-0000000000000001");
        deliver_notification(app, "tovra-0000000000000002", "Warm-up", "");
        // Once this record exists the centre knows the server, so the next notification takes the
        // other path and is sent.
        ASSERT_TRUE(wait_for_notify(bus(), "Warm-up").has_value());
        // Sent, but not yet answered: closed as soon as the server says its id.
        deliver_notification(app, "tovra-0000000000000003", "Short-lived", "");
        // Again nothing is pumped after the delivery, so the server's answer with the id cannot
        // have been handled yet.
        app.notifications().remove_delivered("tovra-0000000000000003");
        auto record = wait_for_notify(bus(), "Short-lived");
        ASSERT_TRUE(record.has_value());
        ASSERT_TRUE(gtk_testing::pump_until(
            [&] { return !bus().records("CloseNotification").empty(); }, 10s));

        auto shown = bus().records("Notify");
        // The two records are the warm-up and the short-lived one; the first notification of this
        // test left no trace.
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[0]["summary"], "Warm-up");
        auto closes = bus().records("CloseNotification");
        ASSERT_EQ(closes.size(), 1u);
        EXPECT_EQ(closes[0]["id"], (*record)["id"]);
        // A notification removed while its answer was pending is closed and never reported to the
        // delegate as delivered.
        EXPECT_EQ(delegate.delivered, std::vector<std::string>{"tovra-0000000000000002"});
    });
}

} // namespace
} // namespace tovra
