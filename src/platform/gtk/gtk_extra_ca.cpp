#include "platform/gtk/gtk_extra_ca.h"

#include "common/log.h"
#include "common/url.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace tovra::platform::gtk {

namespace {

// How long a window's first load waits for the first checks before it goes
// ahead regardless.
constexpr guint kFirstLoadWaitMs = 5000;
// How long one check waits on the server, in seconds (GSocketClient's unit).
constexpr guint kCheckTimeoutSeconds = 5;
// An origin that could not be reached is checked again after this wait,
// doubled after each failure up to the longest wait, so that a server that
// is down is not kept busy by every app that started meanwhile.
constexpr guint kFirstRetryMs = 2000;
constexpr guint kLongestRetryMs = 30000;

// One https server that the app's pages use.
struct Target {
    // The host as WebKit names it in its allowances: without IPv6 brackets.
    std::string host;
    uint16_t port = 443;
    // Allowed, under another CA, or trusted by the system: never checked
    // again.
    bool settled = false;
    bool checking = false;
    // Its first check has ended, however it ended.
    bool first_done = false;
    guint retry_source = 0;
    guint retry_ms = kFirstRetryMs;
};

} // namespace

struct ExtraCa::State : std::enable_shared_from_this<ExtraCa::State> {
    std::string ca_file;
    std::vector<Target> targets;
    GObjectPtr<GTlsDatabase> database;
    bool database_loaded = false;

    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<GCancellable> cancellable;
    SignalConnection network_changed;
    // Loads waiting for the first checks, oldest first.
    std::deque<std::function<void()>> waiting;
    bool first_checks_running = false;
    guint deadline_source = 0;
    bool started = false;
    bool closed = false;
};

namespace {

using State = ExtraCa::State;

GTlsDatabase* database_of(State& state) {
    if (!state.database_loaded) {
        state.database_loaded = true;
        g_autoptr(GError) error = nullptr;
        state.database.reset(g_tls_file_database_new(state.ca_file.c_str(), &error));
        if (!state.database)
            report("tovra", "the extra CA file could not be read: " +
                                std::string(error ? error->message : state.ca_file));
    }
    return state.database.get();
}

bool verify_chain(State& state, GTlsCertificate* certificate, const std::string& host,
                  uint16_t port) {
    if (state.ca_file.empty() || !certificate)
        return false;
    GTlsDatabase* database = database_of(state);
    if (!database)
        return false;
    g_autoptr(GSocketConnectable) identity = g_network_address_new(host.c_str(), port);
    g_autoptr(GError) error = nullptr;
    GTlsCertificateFlags flags = g_tls_database_verify_chain(
        database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity, nullptr,
        G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    return !error && flags == 0;
}

// The https servers among the origins, each once.
std::vector<Target> https_targets(const std::vector<std::string>& origins) {
    std::vector<Target> targets;
    for (const auto& origin : origins) {
        auto parsed = url::parse(origin);
        if (!parsed || parsed->scheme() != "https" || parsed->hostname().empty())
            continue;
        Target target;
        target.host = parsed->hostname();
        if (target.host.size() > 2 && target.host.front() == '[')
            target.host = target.host.substr(1, target.host.size() - 2);
        target.port = parsed->port_or_default();
        bool known = std::any_of(targets.begin(), targets.end(), [&](const Target& other) {
            return other.host == target.host && other.port == target.port;
        });
        if (!known)
            targets.push_back(std::move(target));
    }
    return targets;
}

void run_waiting(State& state) {
    state.first_checks_running = false;
    if (state.deadline_source) {
        g_source_remove(state.deadline_source);
        state.deadline_source = 0;
    }
    auto loads = std::exchange(state.waiting, {});
    for (auto& load : loads)
        load();
}

// One connection to a target, from the start of the connect to its end.
struct Check {
    std::shared_ptr<State> state;
    size_t target = 0;
    // The server's certificate, once its chain has verified.
    GObjectPtr<GTlsCertificate> verified;
    // The server showed a certificate that does not verify.
    bool refused = false;
};

gboolean on_accept_certificate(GTlsConnection*, GTlsCertificate* certificate, GTlsCertificateFlags,
                               gpointer data) {
    // Called only for a chain the system does not trust. The connection
    // carries on only for a chain that the extra CA vouches for, and sends
    // nothing over it either way.
    auto* check = static_cast<Check*>(data);
    const Target& target = check->state->targets[check->target];
    if (!verify_chain(*check->state, certificate, target.host, target.port)) {
        check->refused = true;
        return FALSE;
    }
    check->verified = GObjectPtr<GTlsCertificate>::ref(certificate);
    return TRUE;
}

void on_client_event(GSocketClient*, GSocketClientEvent event, GSocketConnectable*,
                     GIOStream* connection, gpointer data) {
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(connection))
        g_signal_connect(connection, "accept-certificate", G_CALLBACK(on_accept_certificate), data);
}

void start_check(const std::shared_ptr<State>& state, size_t index);

// What a planned check again needs: the state, if it is still there, and
// which target.
struct RetryTicket {
    std::weak_ptr<State> state;
    size_t target = 0;
};

gboolean on_retry_due(gpointer data) {
    auto* ticket = static_cast<RetryTicket*>(data);
    if (auto state = ticket->state.lock()) {
        state->targets[ticket->target].retry_source = 0;
        start_check(state, ticket->target);
    }
    return G_SOURCE_REMOVE;
}

void plan_retry(const std::shared_ptr<State>& state, size_t index) {
    Target& target = state->targets[index];
    guint wait = target.retry_ms;
    target.retry_ms = std::min(target.retry_ms * 2, kLongestRetryMs);
    target.retry_source =
        g_timeout_add_full(G_PRIORITY_DEFAULT, wait, on_retry_due, new RetryTicket{state, index},
                           [](gpointer data) { delete static_cast<RetryTicket*>(data); });
}

void on_connected(GObject* client, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Check> check(static_cast<Check*>(data));
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocketConnection) connection =
        g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(client), result, &error);
    if (connection)
        g_io_stream_close_async(G_IO_STREAM(connection), G_PRIORITY_DEFAULT, nullptr, nullptr,
                                nullptr);
    State& state = *check->state;
    if (state.closed)
        return;
    Target& target = state.targets[check->target];
    target.checking = false;
    target.first_done = true;
    if (connection && check->verified) {
        webkit_web_context_allow_tls_certificate_for_host(
            state.context.get(), check->verified.get(), target.host.c_str());
        target.settled = true;
    } else if (check->refused) {
        report("tovra", "the server " + target.host + ":" + std::to_string(target.port) +
                            " has a certificate that the extra CA does not vouch for");
        target.settled = true;
    } else if (connection) {
        // The system trusts the server already.
        target.settled = true;
    } else {
        plan_retry(check->state, check->target);
    }
    if (state.first_checks_running &&
        std::all_of(state.targets.begin(), state.targets.end(),
                    [](const Target& each) { return each.first_done; }))
        run_waiting(state);
}

void start_check(const std::shared_ptr<State>& state, size_t index) {
    Target& target = state->targets[index];
    if (state->closed || target.settled || target.checking)
        return;
    target.checking = true;
    GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_tls(client.get(), TRUE);
    g_socket_client_set_timeout(client.get(), kCheckTimeoutSeconds);
    auto* check = new Check{state, index, {}, false};
    // The client lives as long as the connect, and the check until its end.
    g_signal_connect(client.get(), "event", G_CALLBACK(on_client_event), check);
    g_socket_client_connect_to_host_async(client.get(), target.host.c_str(), target.port,
                                          state->cancellable.get(), on_connected, check);
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* state = static_cast<State*>(data);
    if (!available)
        return;
    for (size_t i = 0; i < state->targets.size(); ++i) {
        Target& target = state->targets[i];
        if (!target.retry_source)
            continue;
        g_source_remove(target.retry_source);
        target.retry_source = 0;
        start_check(state->shared_from_this(), i);
    }
}

} // namespace

ExtraCa::ExtraCa(std::string ca_file, std::vector<std::string> origins)
    : m_state(std::make_shared<State>()) {
    m_state->ca_file = std::move(ca_file);
    m_state->targets = https_targets(origins);
}

ExtraCa::~ExtraCa() {
    State& state = *m_state;
    state.closed = true;
    if (state.cancellable)
        g_cancellable_cancel(state.cancellable.get());
    state.network_changed.disconnect();
    if (state.deadline_source)
        g_source_remove(state.deadline_source);
    for (auto& target : state.targets)
        if (target.retry_source)
            g_source_remove(target.retry_source);
    state.waiting.clear();
    state.context.reset();
}

bool ExtraCa::verify(GTlsCertificate* certificate, const std::string& host, uint16_t port) {
    return verify_chain(*m_state, certificate, host, port);
}

void ExtraCa::check_origins(WebKitWebContext* context) {
    State& state = *m_state;
    if (state.started || state.ca_file.empty() || state.targets.empty())
        return;
    state.started = true;
    state.context = GObjectPtr<WebKitWebContext>::ref(context);
    state.cancellable.reset(g_cancellable_new());
    state.network_changed =
        SignalConnection(g_network_monitor_get_default(),
                         g_signal_connect(g_network_monitor_get_default(), "network-changed",
                                          G_CALLBACK(on_network_changed), &state));
    state.first_checks_running = true;
    state.deadline_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kFirstLoadWaitMs,
        [](gpointer data) -> gboolean {
            if (auto alive = static_cast<std::weak_ptr<State>*>(data)->lock()) {
                alive->deadline_source = 0;
                run_waiting(*alive);
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<State>(m_state),
        [](gpointer data) { delete static_cast<std::weak_ptr<State>*>(data); });
    for (size_t i = 0; i < state.targets.size(); ++i)
        start_check(m_state, i);
}

void ExtraCa::after_first_checks(std::function<void()> load) {
    if (m_state->first_checks_running)
        m_state->waiting.push_back(std::move(load));
    else
        load();
}

} // namespace tovra::platform::gtk
