#include "platform/gtk/gtk_notifications.h"

#include "common/log.h"
#include "platform/gtk/gtk_app.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

// The Desktop Notifications Specification:
// https://specifications.freedesktop.org/notification-spec/latest/

namespace tovra::platform::gtk {

namespace {

constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
// The action a click on the notification's body invokes.
constexpr const char* kDefaultAction = "default";
constexpr const char* kDefaultActionLabel = "Open";
// The default sound, as the freedesktop sound naming specification names it.
constexpr const char* kDefaultSoundName = "message-new-instant";
// Lets the server decide how long the notification stays.
constexpr int32_t kServerDecidesTimeout = -1;
constexpr unsigned char kLowUrgency = 0;

// The bus only carries valid UTF-8; a file name need not be.
std::string valid_utf8(const std::string& text) {
    g_autofree gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

std::string escape_markup(const std::string& text) {
    g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    return escaped;
}

} // namespace

struct GtkNotifications::State : std::enable_shared_from_this<State> {
    explicit State(GtkApp& owner_app) : app(owner_app) {}
    ~State();

    // What an asynchronous call's reply needs: the centre, if it still
    // exists, and the notification it is about.
    struct CallContext {
        std::weak_ptr<State> state;
        std::string identifier;
    };

    // What a reply handler starts from: the call's answer or error, and the
    // centre and notification it was made for (no centre once it is gone).
    struct CallReply {
        std::shared_ptr<State> state;
        std::string identifier;
        GVariant* reply = nullptr;
        GError* error = nullptr;

        CallReply(GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<CallContext> context(static_cast<CallContext*>(data));
            reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            state = context->state.lock();
            identifier = std::move(context->identifier);
        }
        CallReply(const CallReply&) = delete;
        CallReply& operator=(const CallReply&) = delete;
        ~CallReply() {
            if (reply)
                g_variant_unref(reply);
            g_clear_error(&error);
        }
    };

    void start();
    void deliver(Notification notification);
    void remove(const std::string& identifier);
    void send(const Notification& notification, bool presented);
    void close_on_server(uint32_t id);
    void ask_capabilities();
    void server_changed(const std::string& new_owner);
    void forget_delivered();
    bool frontmost();

    static void on_name_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer self);
    static void on_name_vanished(GDBusConnection*, const gchar*, gpointer self);
    static void on_signal(GDBusConnection*, const gchar* sender, const gchar* path,
                          const gchar* interface, const gchar* signal, GVariant* parameters,
                          gpointer self);
    static void on_notify_reply(GObject* source, GAsyncResult* result, gpointer data);
    static void on_capabilities_reply(GObject* source, GAsyncResult* result, gpointer data);

    GtkApp& app;
    bool started = false;
    GObjectPtr<GDBusConnection> connection;
    guint watch = 0;
    guint subscription = 0;
    std::string owner;
    std::shared_ptr<NotificationDelegate> delegate;

    // Whether the server reads bodies as markup, so that plain text must be
    // escaped; unknown until the server has said.
    std::optional<bool> body_markup;
    bool capabilities_asked = false;
    // Deliveries waiting for that answer, each with its presentation.
    std::vector<std::pair<Notification, bool>> waiting;

    // Notifications on the server: identifier <-> the server's id.
    std::map<std::string, uint32_t> ids;
    std::map<uint32_t, std::string> identifiers;
    // Deliveries the server has not answered yet; true once removed.
    std::map<std::string, bool> unanswered;
};

GtkNotifications::State::~State() {
    if (subscription != 0)
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
    if (watch != 0)
        g_bus_unwatch_name(watch);
}

void GtkNotifications::State::start() {
    if (started)
        return;
    started = true;
    GApplication* application = app.gtk_app() ? G_APPLICATION(app.gtk_app()) : nullptr;
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus) {
        report("tovra", "notifications are not shown: there is no session bus");
        return;
    }
    connection = GObjectPtr<GDBusConnection>::ref(bus);
    // The watch and the signal subscription end in the destructor, and
    // neither calls back after that, so they may hold the raw pointer.
    watch = g_bus_watch_name_on_connection(bus, kServerName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                           on_name_appeared, on_name_vanished, this, nullptr);
}

void GtkNotifications::State::on_name_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                               gpointer self) {
    static_cast<State*>(self)->server_changed(owner ? owner : "");
}

void GtkNotifications::State::on_name_vanished(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<State*>(self)->server_changed("");
}

void GtkNotifications::State::server_changed(const std::string& new_owner) {
    if (new_owner == owner)
        return;
    if (subscription != 0) {
        g_dbus_connection_signal_unsubscribe(connection.get(), subscription);
        subscription = 0;
    }
    // Another server numbers its notifications afresh: the old ids would
    // name its other clients' notifications. Ids answered while no owner was
    // known yet come from the server that has just appeared, and stay.
    if (!owner.empty())
        forget_delivered();
    // Asked again of the new server; an answer got while none ran may have
    // been a failure.
    body_markup.reset();
    owner = new_owner;
    if (owner.empty())
        return;
    // Any client on the bus may emit a signal with the server's path and
    // interface; only those the server's own connection sends count.
    subscription = g_dbus_connection_signal_subscribe(
        connection.get(), owner.c_str(), kServerInterface, nullptr, kServerPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
}

void GtkNotifications::State::forget_delivered() {
    ids.clear();
    identifiers.clear();
}

void GtkNotifications::State::on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                        const gchar* signal, GVariant* parameters, gpointer self) {
    auto* state = static_cast<State*>(self);
    std::string_view name(signal);
    if (name == "ActionInvoked" && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
        guint32 id = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &id, &action);
        auto it = state->identifiers.find(id);
        if (it == state->identifiers.end() || std::string_view(action) != kDefaultAction)
            return;
        // Copies: the delegate may remove the notification, and with it the
        // entry, or replace itself.
        std::string identifier = it->second;
        if (auto delegate = state->delegate)
            delegate->did_activate(identifier);
    } else if (name == "NotificationClosed" &&
               g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
        guint32 id = 0;
        guint32 reason = 0;
        g_variant_get(parameters, "(uu)", &id, &reason);
        auto it = state->identifiers.find(id);
        if (it == state->identifiers.end())
            return;
        state->ids.erase(it->second);
        state->identifiers.erase(it);
    }
}

bool GtkNotifications::State::frontmost() {
    auto focused = app.focused_window();
    return focused && gtk_window_is_active(focused->toplevel());
}

void GtkNotifications::State::deliver(Notification notification) {
    start();
    if (!connection)
        return;
    // As on a desktop that asks the application: in the back it is always
    // presented; frontmost only when the delegate says so.
    bool presented =
        !frontmost() || (delegate && delegate->should_present(notification.identifier));
    if (!body_markup) {
        waiting.emplace_back(std::move(notification), presented);
        ask_capabilities();
        return;
    }
    send(notification, presented);
}

void GtkNotifications::State::ask_capabilities() {
    if (capabilities_asked)
        return;
    capabilities_asked = true;
    g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerInterface,
                           "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_capabilities_reply,
                           new CallContext{weak_from_this(), {}});
}

void GtkNotifications::State::on_capabilities_reply(GObject* source, GAsyncResult* result,
                                                    gpointer data) {
    CallReply call(source, result, data);
    auto& state = call.state;
    if (!state)
        return;
    state->capabilities_asked = false;
    bool markup = false;
    if (call.reply) {
        g_autofree const gchar** capabilities = nullptr;
        g_variant_get(call.reply, "(^a&s)", &capabilities);
        for (const gchar** capability = capabilities; capability && *capability; ++capability)
            markup = markup || std::string_view(*capability) == "body-markup";
    }
    // Without an answer the server is treated as one that shows text as it
    // is; the deliveries below then report why they fail.
    state->body_markup = markup;
    auto waiting = std::exchange(state->waiting, {});
    for (const auto& [notification, presented] : waiting)
        state->send(notification, presented);
}

void GtkNotifications::State::send(const Notification& notification, bool presented) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&actions, "s", kDefaultAction);
    g_variant_builder_add(&actions, "s", kDefaultActionLabel);

    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!presented) {
        g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(kLowUrgency));
    } else if (notification.sound == NotificationSound::Default) {
        g_variant_builder_add(&hints, "{sv}", "sound-name",
                              g_variant_new_string(kDefaultSoundName));
    }

    std::string app_name = valid_utf8(app.config().product_name);
    std::string title = valid_utf8(notification.title);
    std::string body = valid_utf8(notification.body);
    // The text is shown as it is, never read as markup.
    if (*body_markup)
        body = escape_markup(body);

    GVariant* parameters = g_variant_new(
        "(susss@as@a{sv}i)", app_name.c_str(), 0u, "", title.c_str(), body.c_str(),
        g_variant_builder_end(&actions), g_variant_builder_end(&hints), kServerDecidesTimeout);
    unanswered[notification.identifier] = false;
    // Never waited for: the bus may first have to start the server.
    g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerInterface, "Notify",
                           parameters, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           on_notify_reply,
                           new CallContext{weak_from_this(), notification.identifier});
}

void GtkNotifications::State::on_notify_reply(GObject* source, GAsyncResult* result,
                                              gpointer data) {
    CallReply call(source, result, data);
    auto& state = call.state;
    if (!state)
        return;
    const std::string& identifier = call.identifier;
    bool removed = false;
    if (auto it = state->unanswered.find(identifier); it != state->unanswered.end()) {
        removed = it->second;
        state->unanswered.erase(it);
    }
    if (!call.reply) {
        report("tovra", std::string("a notification could not be shown: ") +
                            (call.error ? call.error->message : "no answer"));
        return;
    }
    guint32 id = 0;
    g_variant_get(call.reply, "(u)", &id);
    if (removed) {
        state->close_on_server(id);
        return;
    }
    if (auto old = state->ids.find(identifier); old != state->ids.end())
        state->identifiers.erase(old->second);
    state->ids[identifier] = id;
    state->identifiers[id] = identifier;
    if (auto delegate = state->delegate)
        delegate->did_deliver(identifier);
}

void GtkNotifications::State::remove(const std::string& identifier) {
    // Not sent yet: it never will be.
    auto unsent = std::remove_if(waiting.begin(), waiting.end(), [&](const auto& entry) {
        return entry.first.identifier == identifier;
    });
    if (unsent != waiting.end()) {
        waiting.erase(unsent, waiting.end());
        return;
    }
    if (auto it = unanswered.find(identifier); it != unanswered.end()) {
        // Closed as soon as the server says which id it has.
        it->second = true;
        return;
    }
    auto it = ids.find(identifier);
    if (it == ids.end())
        return;
    uint32_t id = it->second;
    identifiers.erase(id);
    ids.erase(it);
    close_on_server(id);
}

void GtkNotifications::State::close_on_server(uint32_t id) {
    // The answer does not matter: a notification the user has closed
    // meanwhile is already gone.
    g_dbus_connection_call(connection.get(), kServerName, kServerPath, kServerInterface,
                           "CloseNotification", g_variant_new("(u)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

GtkNotifications::GtkNotifications(GtkApp& app) : m_state(std::make_shared<State>(app)) {}

GtkNotifications::~GtkNotifications() = default;

void GtkNotifications::deliver(Notification notification) {
    m_state->app.post([weak = std::weak_ptr(m_state), notification = std::move(notification)] {
        if (auto state = weak.lock())
            state->deliver(notification);
    });
}

void GtkNotifications::remove_delivered(const std::string& identifier) {
    m_state->app.post([weak = std::weak_ptr(m_state), identifier] {
        if (auto state = weak.lock())
            state->remove(identifier);
    });
}

void GtkNotifications::set_delegate(std::shared_ptr<NotificationDelegate> delegate) {
    m_state->app.post([weak = std::weak_ptr(m_state), delegate = std::move(delegate)] {
        if (auto state = weak.lock()) {
            state->delegate = delegate;
            // The delegate hears of clicks from now on.
            state->start();
        }
    });
}

std::string GtkNotifications::server_owner() const {
    return m_state->owner;
}

} // namespace tovra::platform::gtk
