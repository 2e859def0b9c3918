// The web-authentication session of this desktop: a sign-in window of its
// own, over the window that asked for it, with a web view that follows the
// sign-in pages until they reach a URL of the callback scheme. That URL is
// never loaded; it ends the session and the window closes. Closing the
// window ends the session as cancelled.

#include "platform/gtk/gtk_app.h"

#include "common/url.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

namespace tovra::platform::gtk {

namespace {

constexpr int kDefaultWidth = 520;
constexpr int kDefaultHeight = 680;
// Below this the sign-in forms of the providers no longer fit.
constexpr int kMinWidth = 400;
constexpr int kMinHeight = 520;
// Tests find the sign-in window by this widget name.
constexpr const char* kWindowName = "tovra-sign-in";
constexpr const char* kWindowTitle = "Sign in";

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A sign-in view saves nothing: whatever its pages try to download is
// cancelled before it is written anywhere.
void refuse_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
    webkit_download_cancel(download);
}

// What every sign-in context has: TLS errors fail the load (so that the
// extra CA file can be consulted), and no downloads.
void prepare_context(WebKitWebContext* context) {
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
    webkit_website_data_manager_set_tls_errors_policy(manager, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    g_signal_connect(context, "download-started", G_CALLBACK(refuse_download), nullptr);
}

class GtkWebAuthSession final : public WebAuthSession,
                                public std::enable_shared_from_this<GtkWebAuthSession> {
  public:
    GtkWebAuthSession(GtkApp& app, GtkWebAuth& service, std::string url,
                      std::string callback_scheme, WebAuthCompletion on_complete)
        : m_app(app), m_service(service), m_url(std::move(url)),
          m_callback_scheme(ascii_lower(std::move(callback_scheme))),
          m_on_complete(std::move(on_complete)) {}

    ~GtkWebAuthSession() override {
        m_connections.clear();
        if (m_window)
            gtk_widget_destroy(GTK_WIDGET(m_window));
    }

    void set_presentation_context_provider(
        std::shared_ptr<PresentationContextProvider> provider) override {
        m_provider = std::move(provider);
    }

    void set_prefers_ephemeral_web_browser_session(bool ephemeral) override {
        m_ephemeral = ephemeral;
    }

    bool start() override;

  private:
    bool is_callback(const char* uri) const;
    // Notes the callback URL and ends the session once the signal at hand
    // has returned: the web view must not be destroyed inside its own
    // handlers.
    void catch_callback(const char* uri);
    void finish(std::optional<std::string> callback_url, std::optional<WebAuthError> error);
    void connect_signals();

    static void on_window_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*,
                                     WebKitPolicyDecisionType, gpointer self);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*,
                                   gpointer self);
    static gboolean on_tls_errors(WebKitWebView*, gchar* uri, GTlsCertificate*,
                                  GTlsCertificateFlags, gpointer self);

    GtkApp& m_app;
    GtkWebAuth& m_service;
    std::string m_url;
    std::string m_callback_scheme;
    WebAuthCompletion m_on_complete;
    std::shared_ptr<PresentationContextProvider> m_provider;
    bool m_ephemeral = false;

    bool m_started = false;
    bool m_finished = false;
    // The callback URL once a page has reached it.
    std::optional<std::string> m_caught;
    // Keeps the session alive while it is presented, whoever else holds it.
    std::shared_ptr<GtkWebAuthSession> m_self;

    // Valid until the window is destroyed; the window owns the view.
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    std::vector<SignalConnection> m_connections;
    std::set<std::string> m_tls_hosts_allowed;
};

bool GtkWebAuthSession::start() {
    if (!m_app.on_main_thread() || m_started || !m_provider)
        return false;
    auto* anchor = dynamic_cast<GtkWin*>(m_provider->presentation_anchor());
    if (!anchor || anchor->destroyed() || !anchor->toplevel())
        return false;

    GObjectPtr<WebKitWebContext> context;
    if (m_ephemeral) {
        // A context of its own for each ephemeral session: it keeps nothing
        // on disk and shares nothing with any other view.
        context.reset(webkit_web_context_new_ephemeral());
        if (context)
            prepare_context(context.get());
    } else {
        context = GObjectPtr<WebKitWebContext>::ref(m_service.persistent_context());
    }
    if (!context)
        return false;

    // A view of its own user content manager: none of the windows' page
    // scripts or bridge reach the sign-in pages.
    GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                          "user-content-manager", content.get(), nullptr));
    // The view keeps its context alive for as long as the view lives, the
    // ephemeral one included.
    g_object_set_data_full(G_OBJECT(m_view), "tovra-sign-in-context", context.release(),
                           g_object_unref);

    m_window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_widget_set_name(GTK_WIDGET(m_window), kWindowName);
    gtk_window_set_title(m_window, kWindowTitle);
    // Over its anchor and gone with it, but not modal: as on the Mac, the
    // window underneath stays usable while the sign-in runs.
    gtk_window_set_transient_for(m_window, anchor->toplevel());
    gtk_window_set_destroy_with_parent(m_window, TRUE);
    gtk_window_set_type_hint(m_window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_position(m_window, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_window_set_default_size(m_window, kDefaultWidth, kDefaultHeight);
    gtk_widget_set_size_request(GTK_WIDGET(m_view), kMinWidth, kMinHeight);
    gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));

    connect_signals();
    m_started = true;
    m_self = shared_from_this();
    webkit_web_view_load_uri(m_view, m_url.c_str());
    gtk_widget_show_all(GTK_WIDGET(m_window));
    gtk_window_present(m_window);
    return true;
}

void GtkWebAuthSession::connect_signals() {
    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        connect_signal(m_connections, instance, signal, callback, this);
    };
    connect(m_window, "destroy", G_CALLBACK(on_window_destroy));
    connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(m_view, "create", G_CALLBACK(on_create));
    connect(m_view, "load-changed", G_CALLBACK(on_load_changed));
    connect(m_view, "load-failed", G_CALLBACK(on_load_failed));
    connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors));
}

// The scheme is read with the system's own URL parser, which lower-cases it,
// so "TOVRA:" and "tovra:" are one scheme. Text that does not parse as a URL
// is no callback: WebKit cannot go there either.
bool GtkWebAuthSession::is_callback(const char* uri) const {
    if (!uri || !*uri || m_callback_scheme.empty())
        return false;
    auto parsed = url::parse(uri);
    return parsed && parsed->scheme() == m_callback_scheme;
}

void GtkWebAuthSession::catch_callback(const char* uri) {
    if (m_finished || m_caught)
        return;
    m_caught = std::string(uri);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& session = *static_cast<std::shared_ptr<GtkWebAuthSession>*>(data);
            session->finish(session->m_caught, std::nullopt);
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<GtkWebAuthSession>(shared_from_this()),
        [](gpointer data) { delete static_cast<std::shared_ptr<GtkWebAuthSession>*>(data); });
}

void GtkWebAuthSession::finish(std::optional<std::string> callback_url,
                               std::optional<WebAuthError> error) {
    if (m_finished)
        return;
    m_finished = true;
    auto keep = shared_from_this();
    // The window's own handlers go first, so that destroying it is not taken
    // for the user closing it.
    m_connections.clear();
    if (m_window) {
        GtkWindow* window = std::exchange(m_window, nullptr);
        m_view = nullptr;
        gtk_widget_destroy(GTK_WIDGET(window));
    }
    auto on_complete = std::move(m_on_complete);
    m_self.reset();
    if (on_complete)
        on_complete(std::move(callback_url), std::move(error));
}

void GtkWebAuthSession::on_window_destroy(GtkWidget*, gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    // Gone with its widgets: nothing may reach them again.
    keep->m_connections.clear();
    keep->m_window = nullptr;
    keep->m_view = nullptr;
    // A callback reached just before the close still counts.
    if (keep->m_caught)
        keep->finish(keep->m_caught, std::nullopt);
    else
        keep->finish(std::nullopt,
                     WebAuthError{WEB_AUTH_CANCELLED, "the sign-in window was closed"});
}

// Navigations (links, scripts, forms), redirects (WebKit asks again for the
// target of each) and new-window requests all come here first, so this is
// where a callback URL is caught before anything loads it.
gboolean GtkWebAuthSession::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                             WebKitPolicyDecisionType type, gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    WebKitURIRequest* request = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        request =
            webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision));
    } else {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        request = action ? webkit_navigation_action_get_request(action) : nullptr;
    }
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (keep->is_callback(uri)) {
        keep->catch_callback(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // The sign-in opens no other windows.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// window.open() comes here without a new-window policy decision.
GtkWidget* GtkWebAuthSession::on_create(WebKitWebView*, WebKitNavigationAction* action,
                                        gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (keep->is_callback(uri))
        keep->catch_callback(uri);
    return nullptr;
}

// Should a redirect to the callback get past the policy, its target is still
// caught here, and the load stopped before it is shown.
void GtkWebAuthSession::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event,
                                        gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    if (load_event != WEBKIT_LOAD_REDIRECTED)
        return;
    const char* uri = webkit_web_view_get_uri(view);
    if (!keep->is_callback(uri))
        return;
    keep->catch_callback(uri);
    webkit_web_view_stop_loading(view);
}

gboolean GtkWebAuthSession::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri,
                                           GError*, gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    // The ignored callback navigation fails too; no error page for it.
    if (keep->m_caught)
        return TRUE;
    if (!keep->is_callback(failing_uri))
        return FALSE;
    keep->catch_callback(failing_uri);
    return TRUE;
}

// As in the application's windows: a certificate that the extra CA file
// vouches for is allowed for its host, and the page loads again.
gboolean GtkWebAuthSession::on_tls_errors(WebKitWebView* view, gchar* uri,
                                          GTlsCertificate* certificate, GTlsCertificateFlags,
                                          gpointer self) {
    auto keep = static_cast<GtkWebAuthSession*>(self)->shared_from_this();
    auto parsed = url::parse(uri ? uri : "");
    if (!parsed || parsed->hostname().empty())
        return FALSE;
    std::string host = parsed->hostname();
    // The certificate identity takes an IPv6 address without its brackets.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    uint16_t port = parsed->port().value_or(443);
    // Allowed once and failing again: the certificate changed; leave the
    // error to the page.
    if (keep->m_tls_hosts_allowed.count(host))
        return FALSE;
    if (!keep->m_app.verify_with_extra_ca(certificate, host, port))
        return FALSE;
    keep->m_tls_hosts_allowed.insert(host);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                      certificate, host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

} // namespace

std::shared_ptr<WebAuthSession> GtkWebAuth::create(std::string url, std::string callback_scheme,
                                                   WebAuthCompletion on_complete) {
    return std::make_shared<GtkWebAuthSession>(m_app, *this, std::move(url),
                                               std::move(callback_scheme), std::move(on_complete));
}

WebKitWebContext* GtkWebAuth::persistent_context() {
    if (m_persistent_context)
        return m_persistent_context.get();
    auto app_data = m_app.app_data_dir();
    if (!app_data)
        return nullptr;
    // Apart from the windows' store under "WebKit", and like it readable by
    // its owner only.
    auto manager = make_private_data_manager(*app_data + "/sign-in");
    m_persistent_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));
    if (!m_persistent_context)
        return nullptr;
    prepare_context(m_persistent_context.get());
    return m_persistent_context.get();
}

} // namespace tovra::platform::gtk
