/*
 * Drives a WebKitGTK view from a test and turns its asynchronous calls into blocking ones. eval()
 * and call_async() start a call, then iterate the default main context until the callback has
 * filled a shared JsCall or the deadline passes. Requests on the custom scheme arrive at answer(),
 * which looks at the served bodies first and then in the folder, while signal handlers append
 * addresses to the harness's vectors. The handlers hold raw pointers into the harness, so create()
 * puts it on the heap, where it stays. Answers arrive only while the loop is iterated, so load()
 * must be followed by a wait.
 */
#include "webview_harness.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <sstream>
#include <utility>

namespace tovra::test {

namespace {

// The outcome of one asynchronous JavaScript call. It is shared with the
// callback because the callback may still arrive after a deadline has given
// up on it.
struct JsCall {
    bool done = false;
    // A placeholder that the callback replaces before it sets `done`.
    Result<std::string> result = make_error("not finished");
};

// Allocated for one call and freed by on_js_done(). The flag must match the function that started
// the call, since each has its own finish function.
struct JsCallback {
    std::shared_ptr<JsCall> call;
    bool async_function = false;
};

// GIO calls this once for each call, a cancelled one included, so the unique_ptr frees the
// callback data in every case.
void on_js_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<JsCallback> callback(static_cast<JsCallback*>(data));
    GError* error = nullptr;
    auto* view = WEBKIT_WEB_VIEW(source);
    JSCValue* value =
        callback->async_function
            ? webkit_web_view_call_async_javascript_function_finish(view, result, &error)
            : webkit_web_view_evaluate_javascript_finish(view, result, &error);
    // No value means that the script threw or the call was cancelled; the error's message becomes
    // the result.
    if (!value) {
        callback->call->result = make_error(error ? error->message : "no result");
        g_clear_error(&error);
    } else {
        char* json = jsc_value_to_json(value, 0);
        callback->call->result = std::string(json ? json : "null");
        g_free(json);
        g_object_unref(value);
    }
    callback->call->done = true;
}

gboolean set_flag(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    // The timer fires once and is then gone, so its id must not be removed again afterwards.
    return G_SOURCE_REMOVE;
}

// Iterates the default main context until `done()` holds or `deadline`
// passes; true if `done()` held.
bool iterate_until(const std::function<bool()>& done, milliseconds deadline) {
    // Looked at before any timer is set, so a condition that already holds succeeds even with a
    // deadline of 0.
    if (done()) {
        return true;
    }
    bool timed_out = false;
    guint timer = g_timeout_add(static_cast<guint>(deadline.count()), set_flag, &timed_out);
    // Wakes the loop now and then, so that a condition which no main-loop
    // event signals (a server's state, say) is still looked at.
    guint tick = g_timeout_add(
        10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    // TRUE lets each iteration sleep until some source is ready; the tick above keeps that sleep
    // to about 10 ms.
    while (!done() && !timed_out) {
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    // A timer that has not fired must go, as it points at `timed_out` on this stack frame. One
    // that has fired removed itself, and GLib complains about removing an unknown id.
    if (!timed_out) {
        g_source_remove(timer);
    }
    // Asked once more, so a condition that came true in the same iteration as the timeout still
    // counts.
    return done();
}

// Waits for a call's answer; one that misses the deadline is cancelled.
Result<std::string> await_call(const std::shared_ptr<JsCall>& call, GCancellable* cancel,
                               milliseconds deadline, const std::string& source) {
    // Takes over the caller's reference to `cancel`. After a timeout the callback still runs in
    // some later iteration; it then writes to the JsCall that its own shared_ptr keeps alive, not
    // to anything on this stack.
    bool done = iterate_until([&] { return call->done; }, deadline);
    if (!done) {
        g_cancellable_cancel(cancel);
    }
    g_object_unref(cancel);
    if (!done) {
        return make_error("no result within " + std::to_string(deadline.count()) +
                          " ms from: " + source);
    }
    return call->result;
}

// Takes the whole Result, so that an error from the page passes through unchanged. Bare values
// such as 3 or null are valid JSON too.
Result<nlohmann::json> parse_json(Result<std::string> text) {
    if (!text) {
        return text.error();
    }
    auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded()) {
        return make_error("not JSON: " + *text);
    }
    return value;
}

// Goes by the end of the path, case included: "/app.js" is text/javascript, while "/APP.JS" and
// "/font.woff" fall through to the general binary type.
std::string content_type_for(std::string_view path) {
    auto ends_with = [&](std::string_view suffix) {
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    };
    if (ends_with(".html")) {
        return "text/html";
    }
    if (ends_with(".png")) {
        return "image/png";
    }
    if (ends_with(".js")) {
        return "text/javascript";
    }
    if (ends_with(".css")) {
        return "text/css";
    }
    if (ends_with(".json")) {
        return "application/json";
    }
    if (ends_with(".svg")) {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer finished) {
    // WebKit sends this event after a failed load as well, so an entry in the list does not prove
    // that the page arrived.
    if (event == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        static_cast<std::vector<std::string>*>(finished)->push_back(uri ? uri : "");
    }
}

// Notes main-frame navigations as they are asked for. The view's own address
// only changes once a response arrives, so a navigation that never gets one
// would otherwise leave no trace. Returning FALSE keeps WebKit's default
// decision.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer navigations) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        static_cast<std::vector<std::string>*>(navigations)->push_back(uri ? uri : "");
    }
    return FALSE;
}

} // namespace

WebViewHarness::WebViewHarness(WebViewOptions options) : m_options(std::move(options)) {}

Result<std::unique_ptr<WebViewHarness>> WebViewHarness::create(WebViewOptions options) {
    // Tried once per process; later harnesses reuse the answer, a failure included.
    static bool gtk_ready = gtk_init_check(nullptr, nullptr);
    if (!gtk_ready) {
        return make_error("GTK could not open a display; run the test under xvfb-run -a");
    }
    // The constructor is private, so make_unique cannot reach it. The address must stay the same
    // from here on, because the scheme handler and the signals below are given pointers into the
    // object.
    std::unique_ptr<WebViewHarness> self(new WebViewHarness(std::move(options)));
    auto& o = self->m_options;

    // These settings are shared by the whole process, so they are written for light too; otherwise
    // a dark test would colour the ones after it.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 o.dark ? TRUE : FALSE, nullptr);

    // A context of its own per harness: nothing (cache, cookies, storage, the
    // scheme handler) carries over from one test to the next.
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // Connects directly, whatever proxy the desktop or the environment sets.
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                           nullptr);
    self->m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(self->m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        self->m_context, o.scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer harness) {
            static_cast<WebViewHarness*>(harness)->answer(request);
        },
        self.get(), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(self->m_context), o.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!o.user_script.empty()) {
        // The app gives its scripts to the window's own page alone (its
        // web-process extension), never to a pop-up. Here a related view
        // shares the content manager and with it the script, so the script
        // skips the pop-ups, each of which this harness opens with an opener.
        std::string own_page_only = "if (!window.opener) {\n" + o.user_script + "\n}";
        // The line break before the closing brace keeps a script that ends in a // comment from
        // swallowing the brace. Inside this block, the script's top-level let, const and class
        // names stay hidden from the page; var still makes globals.
        WebKitUserScript* script =
            webkit_user_script_new(own_page_only.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }

    // Both properties can be set only at construction, so the context and the content manager must
    // be complete before this.
    self->m_view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->m_context,
                                     "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(self->m_view, "load-changed", G_CALLBACK(on_load_changed), &self->m_finished);
    g_signal_connect(self->m_view, "decide-policy", G_CALLBACK(on_decide_policy),
                     &self->m_navigations);

    self->m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(self->m_window), o.width, o.height);
    // The window takes over the view's floating reference, so destroying the window disposes of
    // the view, and m_view needs no unref of its own.
    gtk_container_add(GTK_CONTAINER(self->m_window), GTK_WIDGET(self->m_view));
    // Showing the window also realises it, which send_key() relies on.
    gtk_widget_show_all(self->m_window);
    return self;
}

WebViewHarness::~WebViewHarness() {
    if (m_window) {
        // The window and its view go before the context they use. The loop below runs while the
        // members still exist, so a late callback finds the vectors it appends to.
        gtk_widget_destroy(m_window);
    }
    if (m_context) {
        g_object_unref(m_context);
    }
    // Let the view's teardown finish before the next test builds a new one.
    while (g_main_context_pending(nullptr)) {
        g_main_context_iteration(nullptr, FALSE);
    }
}

void WebViewHarness::serve_directory(std::string folder) {
    m_folder = std::move(folder);
}

void WebViewHarness::serve(std::string path, std::string body, std::string content_type) {
    // Serving a path again replaces its earlier body. The match is exact, so a path without its
    // leading "/" would never be found.
    m_served[std::move(path)] = Served{std::move(body), std::move(content_type)};
}

std::string WebViewHarness::url(std::string_view path) const {
    return m_options.scheme + "://localhost" + std::string(path);
}

void WebViewHarness::answer(void* opaque) {
    auto* request = static_cast<WebKitURISchemeRequest*>(opaque);
    std::string path = webkit_uri_scheme_request_get_path(request);
    // Done before the path is recorded and looked up: a request for "/" gets what
    // serve("/index.html", ...) set and shows up in scheme_requests() as "/index.html".
    if (path.empty() || path == "/") {
        path = "/index.html";
    }
    m_scheme_requests.push_back(path);

    std::string body;
    std::string type;
    bool found = false;
    if (auto it = m_served.find(path); it != m_served.end()) {
        body = it->second.body;
        type = it->second.content_type;
        found = true;
    } else if (!m_folder.empty() && path.find("..") == std::string::npos) {
        // The path brings its own "/", so the folder is joined to it as is. The test above turns
        // down any path with two dots in a row, even a harmless name like "/a..b.js".
        std::ifstream file(m_folder + path, std::ios::binary);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            body = text.str();
            type = content_type_for(path);
            found = true;
        }
    }
    if (!found) {
        // The request ends as a failed load, not as a page with status 404. Each request has to be
        // finished one way or the other, or the page would go on waiting for it.
        GError* error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not served", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // Copies the body, as WebKit may read the stream after this method has returned and the local
    // string is gone.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(body.size()),
                                     type.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void WebViewHarness::load(const std::string& uri) {
    webkit_web_view_load_uri(m_view, uri.c_str());
}

Result<std::string> WebViewHarness::eval(std::string_view js, milliseconds deadline) {
    auto call = std::make_shared<JsCall>();
    GCancellable* cancel = g_cancellable_new();
    std::string source(js);
    // The nulls choose the page's main world and no source name. The length is passed, so the text
    // need not end at a zero byte.
    webkit_web_view_evaluate_javascript(m_view, source.c_str(), static_cast<gssize>(source.size()),
                                        nullptr, nullptr, cancel, on_js_done,
                                        new JsCallback{call, false});
    return await_call(call, cancel, deadline, source);
}

Result<std::string> WebViewHarness::call_async(std::string_view body, milliseconds deadline) {
    auto call = std::make_shared<JsCall>();
    GCancellable* cancel = g_cancellable_new();
    std::string source(body);
    // The nulls mean no arguments, the main world and no source name. The call finishes when the
    // returned promise settles; one that never does runs into the deadline.
    webkit_web_view_call_async_javascript_function(
        m_view, source.c_str(), static_cast<gssize>(source.size()), nullptr, nullptr, nullptr,
        cancel, on_js_done, new JsCallback{call, true});
    return await_call(call, cancel, deadline, source);
}

Result<nlohmann::json> WebViewHarness::eval_json(std::string_view js, milliseconds deadline) {
    return parse_json(eval(js, deadline));
}

Result<nlohmann::json> WebViewHarness::call_async_json(std::string_view body,
                                                       milliseconds deadline) {
    return parse_json(call_async(body, deadline));
}

Result<void> WebViewHarness::wait_for(std::string_view js_condition, milliseconds deadline) {
    using Clock = std::chrono::steady_clock;
    // One fixed end for all rounds: each evaluation gets only the time that is left, so many slow
    // ones cannot add up to more than the deadline.
    const auto end = Clock::now() + deadline;
    // Reduces any value to true or false, so a condition like document.querySelector("#x") works
    // without turning an element into JSON.
    const std::string expression = "!!(" + std::string(js_condition) + ")";
    std::string last = "nothing yet";
    while (true) {
        auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        // A page that is being replaced may not answer; that counts as "not
        // yet", not as a failure.
        auto value = eval(expression, left);
        if (value && *value == "true") {
            return {};
        }
        last = value ? *value : value.error().message;
        // Let the page run for a moment before asking again.
        left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        // With 7 ms left the pause is 7 ms rather than 20. With none left it is skipped, since a
        // negative number cast to guint would become a wait of weeks.
        milliseconds pause = std::min(left, milliseconds(20));
        if (pause.count() > 0) {
            bool woke = false;
            // Iterates the loop instead of sleeping, so that scheme requests and signals are
            // handled meanwhile. The inner loop ends only once the timer has fired, so `woke`
            // outlives it.
            g_timeout_add(static_cast<guint>(pause.count()), set_flag, &woke);
            while (!woke) {
                g_main_context_iteration(nullptr, TRUE);
            }
        }
    }
    return make_error("still not true after " + std::to_string(deadline.count()) + " ms: " +
                      std::string(js_condition) + " (last: " + last + "; at " + uri() + ")");
}

Result<void> WebViewHarness::wait_until(const std::function<bool()>& done, milliseconds deadline,
                                        std::string_view what) {
    // `done` is asked again after it first holds, so it must stay true; a condition that holds for
    // a single call would be reported as a failure.
    if (iterate_until(done, deadline)) {
        return {};
    }
    return make_error("still waiting after " + std::to_string(deadline.count()) + " ms for " +
                      std::string(what) + " (at " + uri() + ")");
}

std::string WebViewHarness::uri() const {
    // Null until the view has been given an address.
    const char* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
}

bool send_key(GtkWidget* widget, unsigned keyval, unsigned modifiers) {
    // The events go to the top-level window, and GTK passes them on to whichever widget has the
    // focus there, which need not be `widget`.
    GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
    GdkWindow* window = gtk_widget_get_window(toplevel);
    GdkDisplay* display = gtk_widget_get_display(toplevel);
    GdkKeymapKey* keys = nullptr;
    gint n_keys = 0;
    if (!window ||
        !gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys,
                                           &n_keys) ||
        n_keys == 0) {
        g_free(keys);
        return false;
    }
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free() below drops a reference to the window, so each event needs one of its
        // own.
        event->key.window = GDK_WINDOW(g_object_ref(window));
        event->key.send_event = FALSE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.state = modifiers;
        event->key.keyval = keyval;
        // Several keys may make the same keyval; the first one the keymap lists is used.
        event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
        event->key.group = static_cast<guint8>(keys[0].group);
        // GTK expects a key event to carry its device, so the seat's keyboard is named as the
        // source.
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        // Delivered at once, but the page handles the key in WebKit's web process, so a test has
        // to wait for the effect.
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
    return true;
}

} // namespace tovra::test
