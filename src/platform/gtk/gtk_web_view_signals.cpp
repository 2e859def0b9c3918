// What a window's web view asks and tells: navigations and their policy,
// new windows, TLS failures, and the bridge's calls.

#include "platform/gtk/gtk_app.h"

#include "common/log.h"
#include "platform/capability.h"
#include "platform/gtk/page_protocol.h"

#include <nlohmann/json.hpp>

namespace tovra::platform::gtk {

namespace {

std::optional<Rgba> parse_rgba_args(const nlohmann::json& args) {
    auto value = args.find("value");
    if (value == args.end() || !value->is_array() || value->size() < 3 || value->size() > 4)
        return std::nullopt;
    uint8_t channels[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < value->size(); ++i) {
        const auto& channel = (*value)[i];
        if (!channel.is_number_integer())
            return std::nullopt;
        auto number = channel.get<int64_t>();
        if (number < 0 || number > 255)
            return std::nullopt;
        channels[i] = static_cast<uint8_t>(number);
    }
    return Rgba{channels[0], channels[1], channels[2], channels[3]};
}

} // namespace

// --- web-view signals ----------------------------------------------------------

// The navigation hook sees each address the main frame goes to: the address
// the view is about to show (its main resource's response), the target of
// each redirect, and an address the view cannot load itself (mailto:, tel:,
// the app's private schemes), which fails before any response. A navigation
// action is no place to ask: it cannot tell a sub-frame from the main frame.
// Nor is the start of a load: the view still reports the previous address
// there when the page started the navigation.
bool GtkWin::navigation_allowed(const std::string& uri) {
    auto keep = shared_from_this();
    if (m_settings.on_navigation(uri) == NavigationAnswer::Allow)
        return true;
    m_denied_uri = uri;
    return false;
}

void GtkWin::on_load_changed(WebKitWebView* view, WebKitLoadEvent load_event, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    if (load_event == WEBKIT_LOAD_STARTED) {
        win->m_redirect_uri.clear();
        win->m_denied_uri.clear();
        return;
    }
    if (load_event != WEBKIT_LOAD_REDIRECTED || !win->m_settings.on_navigation)
        return;
    // After a redirect the view reports its target.
    const char* uri = webkit_web_view_get_uri(view);
    win->m_redirect_uri = uri ? uri : "";
    if (!win->navigation_allowed(win->m_redirect_uri) && !win->m_destroyed)
        webkit_web_view_stop_loading(view);
}

gboolean GtkWin::on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                                gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    if (!win->m_settings.on_navigation)
        return FALSE;
    std::string uri = failing_uri ? failing_uri : "";
    // A denied address shows no error page either: the page stays where it
    // was.
    if (!win->m_denied_uri.empty() && uri == win->m_denied_uri)
        return TRUE;
    if (!g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI))
        return FALSE;
    return win->navigation_allowed(uri) ? FALSE : TRUE;
}

gboolean GtkWin::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!win->m_settings.on_navigation ||
            !webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        const char* requested =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        std::string uri = requested ? requested : "";
        // The target of a redirect has been decided at the redirect.
        if (uri == win->m_redirect_uri || win->navigation_allowed(uri))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // A window without a new-window hook (a pop-up) opens no windows.
    if (!win->m_settings.on_new_window) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A link with a target reaches here first and then `create`, while
    // window.open() reaches `create` alone; the hook is asked once, in
    // `create`, so that each request is decided (and numbered) once.
    webkit_policy_decision_use(decision);
    return TRUE;
}

GtkWidget* GtkWin::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    if (!keep->m_settings.on_new_window)
        return nullptr;
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    NewWindowRequest new_window;
    new_window.url = uri && *uri ? uri : "about:blank";
    // The requested geometry is known only at `ready-to-show`, where the
    // pop-up applies it.
    new_window.opener = std::make_shared<GtkOpenerConfig>(keep->weak_from_this());
    auto decision = keep->m_settings.on_new_window(new_window);
    if (!decision.created)
        return nullptr;
    auto* popup = dynamic_cast<GtkWin*>(&decision.created->impl());
    if (!popup || popup->destroyed() || !popup->is_popup()) {
        report("tovra", "a new window must be built with its opener's configuration");
        return nullptr;
    }
    return GTK_WIDGET(popup->view());
}

void GtkWin::on_ready_to_show(WebKitWebView* view, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    WebKitWindowProperties* properties = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{0, 0, 0, 0};
    if (properties)
        webkit_window_properties_get_geometry(properties, &geometry);
    if (geometry.width > 0 && geometry.height > 0) {
        int menu_height = 0;
        if (win->m_menu_bar)
            gtk_widget_get_preferred_height(win->m_menu_bar, nullptr, &menu_height);
        gtk_window_set_default_size(win->m_window, geometry.width, geometry.height + menu_height);
    }
    if (geometry.x != 0 || geometry.y != 0)
        gtk_window_move(win->m_window, geometry.x, geometry.y);
    win->present_now();
}

void GtkWin::on_view_close(WebKitWebView*, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    // window.close() from the page: a pop-up goes; another window closes as
    // if its close button was pressed.
    if (win->m_popup)
        win->destroy_now();
    else
        win->request_close();
}

gboolean GtkWin::on_tls_errors(WebKitWebView* view, gchar* uri, GTlsCertificate* certificate,
                               GTlsCertificateFlags, gpointer self) {
    auto* win = static_cast<GtkWin*>(self);
    g_autoptr(GUri) parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!parsed || !g_uri_get_host(parsed))
        return FALSE;
    std::string host = g_uri_get_host(parsed);
    int port = g_uri_get_port(parsed);
    // Allowed once and failing again: the certificate changed; leave the
    // error to the page.
    if (win->m_tls_hosts_allowed.count(host))
        return FALSE;
    if (!win->m_app->verify_with_extra_ca(certificate, host,
                                          static_cast<uint16_t>(port > 0 ? port : 443)))
        return FALSE;
    win->m_tls_hosts_allowed.insert(host);
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                      certificate, host.c_str());
    webkit_web_view_load_uri(view, uri);
    return TRUE;
}

gboolean GtkWin::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    if (std::string_view(webkit_user_message_get_name(message)) != page_protocol::kInvoke)
        return FALSE;
    auto keep = static_cast<GtkWin*>(self)->shared_from_this();
    GVariant* parameters = webkit_user_message_get_parameters(message);
    Result<std::string> answer = make_error("the bridge message is malformed");
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) {
        const char* call = nullptr;
        const char* document = nullptr;
        g_variant_get(parameters, "(&s&s)", &call, &document);
        answer = keep->invoke(call, document);
    }
    webkit_user_message_send_reply(
        message, webkit_user_message_new(
                     page_protocol::kInvoke,
                     answer ? g_variant_new("(bs)", TRUE, answer->c_str())
                            : g_variant_new("(bs)", FALSE, answer.error().message.c_str())));
    return TRUE;
}

Result<std::string> GtkWin::invoke(const std::string& call, const std::string& document) {
    if (m_destroyed)
        return make_error("the window is closed");
    auto message = nlohmann::json::parse(call, nullptr, false);
    if (message.is_discarded() || !message.is_object() || !message.contains("command") ||
        !message["command"].is_string())
        return make_error("the bridge message is malformed");
    std::string command = message["command"].get<std::string>();
    nlohmann::json args = message.value("args", nlohmann::json::object());

    // Judged by this window's label and the address of the document that
    // called. A pop-up never has the bridge; should its page send a call
    // anyway, its own label refuses it.
    const char* scheme = g_uri_peek_scheme(document.c_str());
    bool local = scheme && std::string_view(scheme) == "tovra-app";
    Caller caller{m_settings.label, document, local};
    if (!command_allowed(m_app->context().capabilities, command, caller))
        return make_error(command + " is not allowed for the window \"" + caller.window_label +
                          "\" on " + document);

    if (command == "plugin:window|set_background_color") {
        auto color = args.is_object() ? parse_rgba_args(args) : std::nullopt;
        if (!color)
            return make_error("set_background_color takes {\"value\": [r, g, b, a]} with each "
                              "channel from 0 to 255");
        set_title_bar_color(*color);
        return std::string("null");
    }
    return make_error("unknown command: " + command);
}

} // namespace tovra::platform::gtk
