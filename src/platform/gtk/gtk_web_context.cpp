// The web context of the application's windows: its private website data,
// the local asset scheme, the web-process extension and the extra CA.

#include "platform/gtk/gtk_app.h"

#include "common/log.h"
#include "platform/gtk/gtk_support.h"
#include "platform/gtk/page_protocol.h"

#include <glib/gstdio.h>

#include <fcntl.h>
#include <unistd.h>

namespace tovra::platform::gtk {

namespace {

constexpr const char* kSchemeName = "tovra-app";

// Every path through here finishes the request exactly once, with an error or with a response; a
// request left unfinished would keep the page waiting. For example, "/a%20b.js" is looked up as
// "/a b.js", and "/" as "/index.html".
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const EmbeddedAssets*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    // The result is null for a malformed escape such as "%zz"; the path is then empty and is
    // answered with the index page.
    g_autofree gchar* decoded = g_uri_unescape_string(raw_path ? raw_path : "", nullptr);
    std::string path = decoded ? decoded : "";
    if (path.empty() || path == "/")
        path = "/index.html";
    auto it = assets->find(path);
    if (it == assets->end()) {
        g_autoptr(GError) error =
            g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "404 Not Found: %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    auto body = brotli_decompress(it->second.data, it->second.size);
    if (!body) {
        g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "%s: %s",
                                              path.c_str(), body.error().message.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    // The size is read before the next line moves the string out of `body`.
    auto size = static_cast<gint64>(body->size());
    auto* text = new std::string(std::move(body.value()));
    // The bytes point into `text` without copying it. The stream holds a reference to them, so the
    // string lives on after this function returns and is deleted when the last reference goes.
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime_type_for_path(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// `path` belongs to the signal connection made in make_private_data_manager(), so it is not freed
// here.
void keep_owner_only(WebKitCookieManager*, gpointer path) {
    g_chmod(static_cast<const char*>(path), 0600);
}

// Makes the folder and its missing parents, owner-only.
void make_private_dir(const std::string& path) {
    g_mkdir_with_parents(path.c_str(), 0700);
    // Creating a folder does nothing to the mode of one that already exists, so the mode is set
    // again. Parents that existed before keep theirs.
    g_chmod(path.c_str(), 0700);
}

} // namespace

GObjectPtr<WebKitWebsiteDataManager> make_private_data_manager(const std::string& base) {
    std::string data = base + "/data";
    std::string cache = base + "/cache";
    make_private_dir(base);
    make_private_dir(data);
    make_private_dir(cache);
    GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
    // Under this policy a bad certificate stops the load and raises "load-failed-with-tls-errors",
    // which is how GtkWin::on_tls_errors() gets to try the extra CA.
    webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);

    // Cookies survive a restart only with a persistent store. The file is
    // made owner-only before SQLite opens it (its journals take the same
    // mode), and kept so whenever the store changes.
    std::string cookie_file = base + "/cookies.sqlite";
    // Without O_TRUNC an existing store keeps its cookies.
    int fd = ::open(cookie_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    // The mode given to open() counts only for a file it creates; this covers one left from an
    // earlier run.
    g_chmod(cookie_file.c_str(), 0600);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // The handler outlives `cookie_file`, so it gets a copy of the path, freed when the connection
    // goes.
    g_signal_connect_data(
        cookies, "changed", G_CALLBACK(keep_owner_only), g_strdup(cookie_file.c_str()),
        [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    return manager;
}

// --- the web context ---------------------------------------------------------

WebKitWebContext* GtkApp::web_context() {
    // The context is built on the first call and shared afterwards. The scheme and the signals are
    // set up before it is returned, so no view can exist without them.
    if (m_web_context)
        return m_web_context.get();
    auto manager = make_private_data_manager(*app_data_dir() + "/WebKit");
    m_web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

    // The web-process half of the backend decides, page by page, which
    // documents get the bridge and the page scripts.
    m_app_connections.emplace_back(
        m_web_context.get(), g_signal_connect(m_web_context.get(), "initialize-web-extensions",
                                              G_CALLBACK(on_initialize_web_extensions), this));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    // Pages of a secure scheme are not held to be insecure content, and the CORS registration
    // below lets requests from other origins reach the scheme.
    webkit_security_manager_register_uri_scheme_as_secure(security, kSchemeName);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kSchemeName);
    // The handler reads its own copy of the assets, which the context deletes through the last
    // argument.
    webkit_web_context_register_uri_scheme(
        m_web_context.get(), kSchemeName, serve_asset, new EmbeddedAssets(m_context.assets),
        [](gpointer p) { delete static_cast<EmbeddedAssets*>(p); });

    m_app_connections.emplace_back(m_web_context.get(),
                                   g_signal_connect(m_web_context.get(), "download-started",
                                                    G_CALLBACK(on_download_started), this));

    // The app's own https origins under the extra CA are trusted before the
    // first page loads (gtk_extra_ca.h).
    m_extra_ca.check_origins(m_web_context.get());
    return m_web_context.get();
}

// check_page_extension() and on_initialize_web_extensions() both take the folder from here, so the
// one checked is the one WebKit loads from.
std::string GtkApp::web_extensions_dir() const {
    if (!m_options.web_extensions_dir.empty())
        return m_options.web_extensions_dir;
    // <bundle>/Contents/MacOS/<executable> → <bundle>/Contents/PlugIns/WebExtensions
    g_autofree gchar* macos = g_path_get_dirname(m_executable.c_str());
    g_autofree gchar* contents = g_path_get_dirname(macos);
    return std::string(contents) + "/PlugIns/WebExtensions";
}

Result<void> GtkApp::check_page_extension() const {
    std::string module = web_extensions_dir() + "/" + page_protocol::kModuleName;
    if (!g_file_test(module.c_str(), G_FILE_TEST_IS_REGULAR))
        return make_error("the page extension is missing: " + module);
    return {};
}

// WebKit emits the signal before it starts a web process, and the folder and data set here are
// what that process receives.
void GtkApp::on_initialize_web_extensions(WebKitWebContext* context, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    webkit_web_context_set_web_extensions_directory(context, app->web_extensions_dir().c_str());
    // The pages of the windows that exist now; a page made later in this
    // process is told by a message of its own (GtkWin::create()).
    GVariantBuilder pages;
    // The type must describe an array of "{ts}" entries, page id and script. Since it is named up
    // front, having no windows still gives a valid empty array.
    g_variant_builder_init(&pages, G_VARIANT_TYPE(page_protocol::kInitDataType));
    for (const auto& [page_id, script] : app->m_page_scripts)
        g_variant_builder_add(&pages, "{ts}", page_id, script.c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                   g_variant_builder_end(&pages));
}

// GtkWin::create() calls this for windows other than pop-ups; the same id again replaces its
// script.
void GtkApp::add_window_page(guint64 page_id, const std::string& script) {
    m_page_scripts[page_id] = script;
}

void GtkApp::remove_window_page(guint64 page_id) {
    m_page_scripts.erase(page_id);
}

// A true answer makes GtkWin::on_tls_errors() allow the certificate for the host and load the
// address again. It passes port 443 when the address names none.
bool GtkApp::verify_with_extra_ca(GTlsCertificate* certificate, const std::string& host,
                                  uint16_t port) {
    return m_extra_ca.verify(certificate, host, port);
}

} // namespace tovra::platform::gtk
