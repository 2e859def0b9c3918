#include "platform/gtk/gtk_app.h"

#include "common/log.h"
#include "platform/gtk/gtk_support.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <glib/gstdio.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tovra::platform::gtk {

namespace {

constexpr const char* kSchemeName = "tovra-app";
constexpr const char* kDefaultStateFile = ".window-state.json";

template <typename... Ts> struct Overloaded : Ts... { using Ts::operator()...; };
template <typename... Ts> Overloaded(Ts...) -> Overloaded<Ts...>;

// The process's own command line, as the kernel recorded it.
std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0'))
        args.push_back(arg);
    if (args.empty())
        args.emplace_back("tovra");
    return args;
}

// Ends the process at once with the status: detached threads may still use
// process-wide tables, so no destructors may run.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
    const auto* assets = static_cast<const EmbeddedAssets*>(data);
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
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
    auto size = static_cast<gint64>(body->size());
    auto* text = new std::string(std::move(body.value()));
    g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
        text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, mime_type_for_path(path).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
}

// One download on its way, owned by the WebKitDownload it belongs to.
struct DownloadTrack {
    DownloadHook hook;
    std::string url;
    std::string download_dir;
    bool failed = false;
    // The empty file made to claim the destination, while it is ours.
    std::string claimed;
    dev_t claimed_device = 0;
    ino_t claimed_inode = 0;
};

// Creates the destination exclusively, so that a download never replaces a
// file that exists, nor writes through a link planted there (a dangling one
// included). WebKit then moves the finished file over this empty one.
//
// WebKit's own exclusive mode is not enough: when its exclusive create finds
// the name taken, it fails the download and then deletes the file it found.
Result<void> claim_destination(DownloadTrack& track, const std::string& destination) {
    std::string folder = destination.substr(0, destination.rfind('/'));
    if (!folder.empty())
        g_mkdir_with_parents(folder.c_str(), 0755);
    int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return make_error("cannot create " + destination + ": " + std::strerror(errno));
    struct stat status {};
    if (fstat(fd, &status) == 0) {
        track.claimed = destination;
        track.claimed_device = status.st_dev;
        track.claimed_inode = status.st_ino;
    }
    close(fd);
    return {};
}

// Removes the claimed file after a failure, but only while it is still the
// empty file this download made.
void release_claim(DownloadTrack& track) {
    if (track.claimed.empty())
        return;
    struct stat status {};
    if (lstat(track.claimed.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_dev == track.claimed_device && status.st_ino == track.claimed_inode &&
        status.st_size == 0)
        g_unlink(track.claimed.c_str());
    track.claimed.clear();
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* track = static_cast<DownloadTrack*>(data);
    DownloadEvent event;
    event.kind = DownloadEventKind::Requested;
    event.url = track->url;
    event.destination = suggested ? suggested : "";
    if (!track->hook(event)) {
        webkit_download_cancel(download);
        return TRUE;
    }
    std::string destination = event.destination;
    if (destination.find('/') == std::string::npos)
        destination = track->download_dir + "/" + destination;
    if (auto claimed = claim_destination(*track, destination); !claimed) {
        // A name taken since it was chosen: the download fails instead of
        // replacing the file, and is reported like any failed download.
        report("tovra", "download not saved: " + claimed.error().message);
        webkit_download_cancel(download);
        return TRUE;
    }
    // The only file WebKit may replace is the empty one claimed above.
    webkit_download_set_allow_overwrite(download, TRUE);
    g_autoptr(GFile) file = g_file_new_for_path(destination.c_str());
    g_autofree gchar* uri = g_file_get_uri(file);
    webkit_download_set_destination(download, uri);
    return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) {
    // "failed" comes before "finished"; a cancel is a failure too.
    auto* track = static_cast<DownloadTrack*>(data);
    track->failed = true;
    release_claim(*track);
}

void on_download_finished(WebKitDownload*, gpointer data) {
    auto* track = static_cast<DownloadTrack*>(data);
    DownloadEvent event;
    event.kind = DownloadEventKind::Finished;
    event.url = track->url;
    event.success = !track->failed;
    track->hook(event);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    // The web context reports the downloads of all its views; each belongs
    // to the hook of the window whose view started it.
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto window = view ? app->window_of_view(view) : nullptr;
    if (!window || !window->settings().on_download) {
        webkit_download_cancel(download);
        return;
    }
    auto* track = new DownloadTrack;
    track->hook = window->settings().on_download;
    WebKitURIRequest* request = webkit_download_get_request(download);
    track->url = request ? webkit_uri_request_get_uri(request) : "";
    auto downloads = app->download_dir();
    track->download_dir = downloads ? downloads.value() : ".";
    g_object_set_data_full(G_OBJECT(download), "tovra-download", track,
                           [](gpointer p) { delete static_cast<DownloadTrack*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), track);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), track);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), track);
}

std::string escape_mnemonics(const std::string& text) {
    std::string out;
    for (char c : text) {
        out.push_back(c);
        if (c == '_')
            out.push_back('_');
    }
    return out;
}

const char* standard_accelerator(StandardItem item) {
    switch (item) {
    case StandardItem::Quit:
        return "<Primary>q";
    case StandardItem::CloseWindow:
        return "<Primary>w";
    case StandardItem::Hide:
        return "<Primary>h";
    case StandardItem::Undo:
        return "<Primary>z";
    case StandardItem::Redo:
        return "<Primary><Shift>z";
    case StandardItem::Cut:
        return "<Primary>x";
    case StandardItem::Copy:
        return "<Primary>c";
    case StandardItem::Paste:
        return "<Primary>v";
    case StandardItem::SelectAll:
        return "<Primary>a";
    case StandardItem::Fullscreen:
        return "F11";
    case StandardItem::Minimize:
        return "<Primary>m";
    default:
        return "";
    }
}

void keep_owner_only(WebKitCookieManager*, gpointer path) {
    g_chmod(static_cast<const char*>(path), 0600);
}

// Makes the folder and its missing parents, owner-only.
void make_private_dir(const std::string& path) {
    g_mkdir_with_parents(path.c_str(), 0700);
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
    webkit_website_data_manager_set_tls_errors_policy(manager.get(), WEBKIT_TLS_ERRORS_POLICY_FAIL);

    // Cookies survive a restart only with a persistent store. The file is
    // made owner-only before SQLite opens it (its journals take the same
    // mode), and kept so whenever the store changes.
    std::string cookie_file = base + "/cookies.sqlite";
    int fd = ::open(cookie_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    g_chmod(cookie_file.c_str(), 0600);
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    g_signal_connect_data(
        cookies, "changed", G_CALLBACK(keep_owner_only), g_strdup(cookie_file.c_str()),
        [](gpointer p, GClosure*) { g_free(p); }, GConnectFlags(0));
    return manager;
}

// --- the task queue ---------------------------------------------------------

bool TaskQueue::push(MainThreadTask task) {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    if (m_wake_pending)
        return false;
    m_wake_pending = true;
    return true;
}

std::deque<MainThreadTask> TaskQueue::take_all() {
    std::lock_guard lock(m_mutex);
    m_wake_pending = false;
    return std::exchange(m_tasks, {});
}

// --- the application --------------------------------------------------------

GtkApp::GtkApp(AppContext context, BackendOptions options)
    : m_context(std::move(context)), m_options(std::move(options)),
      m_main_thread(std::this_thread::get_id()) {
    const char* home = g_getenv("HOME");
    m_home = home && *home ? home : g_get_home_dir();
    g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
    m_executable = executable ? executable : "";
}

GtkApp::~GtkApp() = default;

Result<void> GtkApp::build(Builder builder) {
    const std::string& id = m_context.config.identifier;
    if (!g_application_id_is_valid(id.c_str()))
        return make_error("the application identifier \"" + id +
                          "\" is not a valid application id");
    m_menu_event = builder.menu_event_handler();
    m_window_event = builder.window_event_handler();
    m_setup = builder.setup_hook();

    // Position and geometry restore need the X11 backend: Wayland lets no
    // client place its windows. This must come before GTK opens the display,
    // which the application's startup (in register) does.
    gdk_set_allowed_backends("x11");

    if (auto registered = register_on_bus(); !registered)
        return registered;

    realise_services(builder.services());

    Menu menu = default_menu(m_context.config.product_name);
    if (const auto& hook = builder.menu_builder()) {
        auto built = hook(Application(shared_from_this()));
        if (!built)
            return built.error();
        menu = std::move(built.value());
    }
    return realise_menu(menu);
}

Result<void> GtkApp::register_on_bus() {
    const std::string& id = m_context.config.identifier;
    m_gtk_app.reset(gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE));
    // The application ships no resources: no icons, menus or shortcuts window
    // for GTK to look for under a base path (each icon-theme folder was
    // searched there too, before the window showed).
    g_application_set_resource_base_path(G_APPLICATION(m_gtk_app.get()), nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(G_APPLICATION(m_gtk_app.get()), nullptr, &error)) {
        // Without a usable session bus there is no single-instance guarantee,
        // but the application still starts, as a lone instance.
        report("tovra", std::string("starting without single-instance service: ") +
                            (error ? error->message : "registration failed"));
        m_gtk_app.reset(gtk_application_new(
            id.c_str(),
            GApplicationFlags(G_APPLICATION_HANDLES_COMMAND_LINE | G_APPLICATION_NON_UNIQUE)));
        g_clear_error(&error);
        if (!g_application_register(G_APPLICATION(m_gtk_app.get()), nullptr, &error))
            return make_error(std::string("the application could not start: ") +
                              (error ? error->message : "registration failed"));
    }
    if (g_application_get_is_remote(G_APPLICATION(m_gtk_app.get()))) {
        // Another instance runs: hand it this launch's command line and
        // working folder (GApplication sends both), then end at once, before
        // any window exists.
        auto args = own_command_line();
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        (void)g_application_run(G_APPLICATION(m_gtk_app.get()), static_cast<int>(args.size()),
                                argv.data());
        end_process(0);
    }
    m_app_connections.emplace_back(
        m_gtk_app.get(),
        g_signal_connect(m_gtk_app.get(), "command-line", G_CALLBACK(on_command_line), this));
    m_app_connections.emplace_back(
        m_gtk_app.get(),
        g_signal_connect(m_gtk_app.get(), "activate", G_CALLBACK(on_activate), this));
    return {};
}

void GtkApp::realise_services(const std::vector<Service>& services) {
    for (const auto& service : services) {
        std::visit(Overloaded{
                       [this](const SingleInstanceService& s) {
                           m_second_instance = s.on_second_instance;
                       },
                       // Dialogs and the opener are always there; the updater
                       // lives in the system's own code.
                       [](const DialogService&) {},
                       [](const UpdaterService&) {},
                       [](const OpenerService&) {},
                       [this](const WindowStateService& s) { m_state_service = s; },
                   },
                   service);
    }
}

gint GtkApp::on_command_line(GApplication* gapp, GApplicationCommandLine* command_line,
                             gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (!g_application_command_line_get_is_remote(command_line)) {
        // The first launch's own command line: it starts the application.
        g_application_activate(gapp);
        return 0;
    }
    if (app->m_second_instance) {
        gint argc = 0;
        g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
        std::vector<std::string> args;
        for (gint i = 0; i < argc; ++i)
            args.emplace_back(argv[i]);
        const gchar* cwd = g_application_command_line_get_cwd(command_line);
        std::thread([callback = *app->m_second_instance,
                     handle = Application(app->shared_from_this()), args = std::move(args),
                     cwd = std::string(cwd ? cwd : "")]() mutable {
            callback(handle, std::move(args), std::move(cwd));
        }).detach();
    }
    // Answering at once lets the second launch end; nothing keeps the
    // invocation.
    return 0;
}

void GtkApp::on_activate(GApplication*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (app->m_started) {
        bool visible = false;
        for (const auto& window : app->windows())
            visible = visible || gtk_widget_get_visible(GTK_WIDGET(window->toplevel()));
        app->deliver_run_event(RunEvent{RunEventKind::Reopen, visible});
        return;
    }
    app->m_started = true;
    if (app->m_setup) {
        auto result = app->m_setup(Application(app->shared_from_this()));
        if (!result) {
            std::string line = "Failed to setup app: " + result.error().message;
            if (!app->m_keep_process)
                fatal(line);
            report_line(line);
            app->m_setup_failed = true;
            app->m_quitting = true;
            app->m_exit_status = 101;
            g_application_quit(G_APPLICATION(app->m_gtk_app.get()));
            return;
        }
    }
    app->deliver_run_event(RunEvent{RunEventKind::Ready, false});
}

void GtkApp::deliver_run_event(RunEvent event) {
    if (m_run_event)
        m_run_event(Application(shared_from_this()), event);
}

gboolean GtkApp::on_quit_signal(gpointer self) {
    static_cast<GtkApp*>(self)->quit(0);
    return G_SOURCE_CONTINUE;
}

int GtkApp::run_loop(RunEventHandler on_event, bool keep_process) {
    m_run_event = std::move(on_event);
    m_keep_process = keep_process;
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, this);
    // The application lives on with no window shown.
    g_application_hold(G_APPLICATION(m_gtk_app.get()));

    auto args = keep_process ? std::vector<std::string>{"tovra-test"} : own_command_line();
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    (void)g_application_run(G_APPLICATION(m_gtk_app.get()), static_cast<int>(args.size()),
                            argv.data());

    if (!m_setup_failed) {
        deliver_run_event(RunEvent{RunEventKind::Exit, false});
        save_window_states();
    }
    g_source_remove(term);
    g_source_remove(interrupt);
    if (keep_process) {
        for (const auto& window : windows())
            window->destroy_now();
        while (g_main_context_pending(nullptr))
            g_main_context_iteration(nullptr, FALSE);
        g_application_release(G_APPLICATION(m_gtk_app.get()));
    }
    return m_exit_status;
}

void GtkApp::quit(int status) {
    if (m_quitting)
        return;
    m_quitting = true;
    m_exit_status = status;
    deliver_run_event(RunEvent{RunEventKind::ExitRequested, false});
    save_window_states();
    g_application_quit(G_APPLICATION(m_gtk_app.get()));
}

void GtkApp::exit(int status) {
    post([self = shared_from_this(), status] { self->quit(status); });
}

void GtkApp::restart() {
    m_restart_requested = true;
    exit(0);
}

void GtkApp::start_again(int status) {
    // The name goes first and synchronously: a new process that found it
    // still owned would hand over to this one as a second launch and end.
    if (m_gtk_app) {
        GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(m_gtk_app.get()));
        if (bus) {
            g_autoptr(GError) error = nullptr;
            g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", m_context.config.identifier.c_str()),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (!reply)
                report("tovra", std::string("the single-instance name was not released: ") +
                                    (error ? error->message : "no answer"));
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        }
    }
    auto args = own_command_line();
    args[0] = m_executable;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    // The new process inherits the environment and the standard streams, and
    // no other descriptor.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, GSpawnFlags(0), nullptr, nullptr, nullptr,
                       &error))
        report("tovra", "the application could not start again: " +
                            std::string(error ? error->message : m_executable));
    end_process(status);
}

// --- threads ---------------------------------------------------------------

bool GtkApp::on_main_thread() const {
    return std::this_thread::get_id() == m_main_thread;
}

gboolean GtkApp::drain_tasks(gpointer queue) {
    auto tasks = (*static_cast<std::shared_ptr<TaskQueue>*>(queue))->take_all();
    for (auto& task : tasks)
        task();
    return G_SOURCE_REMOVE;
}

void GtkApp::post(MainThreadTask task) {
    if (on_main_thread()) {
        task();
        return;
    }
    if (m_tasks->push(std::move(task)))
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_tasks, new std::shared_ptr<TaskQueue>(m_tasks),
                        [](gpointer p) { delete static_cast<std::shared_ptr<TaskQueue>*>(p); });
}

// --- paths -------------------------------------------------------------------

Result<std::string> GtkApp::home_dir() const {
    return m_home;
}

Result<std::string> GtkApp::app_data_dir() const {
    return m_home + "/Library/Application Support/" + m_context.config.identifier;
}

Result<std::string> GtkApp::download_dir() const {
    return m_home + "/Downloads";
}

Bundle GtkApp::main_bundle() const {
    g_autofree gchar* executable = g_file_read_link("/proc/self/exe", nullptr);
    return bundle_for_executable(executable ? executable : "");
}

// --- the web context ---------------------------------------------------------

WebKitWebContext* GtkApp::web_context() {
    if (m_web_context)
        return m_web_context.get();
    auto manager = make_private_data_manager(*app_data_dir() + "/WebKit");
    m_web_context.reset(webkit_web_context_new_with_website_data_manager(manager.get()));

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, kSchemeName);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kSchemeName);
    webkit_web_context_register_uri_scheme(
        m_web_context.get(), kSchemeName, serve_asset, new EmbeddedAssets(m_context.assets),
        [](gpointer p) { delete static_cast<EmbeddedAssets*>(p); });

    m_app_connections.emplace_back(m_web_context.get(),
                                   g_signal_connect(m_web_context.get(), "download-started",
                                                    G_CALLBACK(on_download_started), this));
    return m_web_context.get();
}

bool GtkApp::verify_with_extra_ca(GTlsCertificate* certificate, const std::string& host,
                                  uint16_t port) {
    if (m_options.ca_file.empty() || !certificate)
        return false;
    if (!m_extra_ca_loaded) {
        m_extra_ca_loaded = true;
        g_autoptr(GError) error = nullptr;
        m_extra_ca.reset(g_tls_file_database_new(m_options.ca_file.c_str(), &error));
        if (!m_extra_ca)
            report("tovra", "the extra CA file could not be read: " +
                                std::string(error ? error->message : m_options.ca_file));
    }
    if (!m_extra_ca)
        return false;
    g_autoptr(GSocketConnectable) identity = g_network_address_new(host.c_str(), port);
    g_autoptr(GError) error = nullptr;
    GTlsCertificateFlags flags = g_tls_database_verify_chain(
        m_extra_ca.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
        nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    return !error && flags == 0;
}

// --- windows -----------------------------------------------------------------

std::optional<Window> GtkApp::get_window(const std::string& label) {
    std::lock_guard lock(m_windows_mutex);
    auto it = m_windows.find(label);
    if (it == m_windows.end())
        return std::nullopt;
    return Window(it->second);
}

Result<Window> GtkApp::build_window(WindowSettings settings) {
    if (!on_main_thread())
        return make_error("windows are built on the main thread");
    {
        std::lock_guard lock(m_windows_mutex);
        if (m_windows.count(settings.label))
            return make_error("a window labelled \"" + settings.label + "\" exists already");
    }
    auto window = std::make_shared<GtkWin>(shared_from_this(), std::move(settings));
    if (auto created = window->create(); !created)
        return created.error();
    std::lock_guard lock(m_windows_mutex);
    m_windows[window->label()] = window;
    return Window(window);
}

std::vector<std::shared_ptr<GtkWin>> GtkApp::windows() {
    std::lock_guard lock(m_windows_mutex);
    std::vector<std::shared_ptr<GtkWin>> all;
    for (const auto& [label, window] : m_windows)
        all.push_back(window);
    return all;
}

std::shared_ptr<GtkWin> GtkApp::window_of_view(WebKitWebView* view) {
    for (auto& window : windows())
        if (window->view() == view && !window->destroyed())
            return window;
    return nullptr;
}

std::shared_ptr<GtkWin> GtkApp::window_of_toplevel(GtkWindow* toplevel) {
    for (auto& window : windows())
        if (window->toplevel() == toplevel && !window->destroyed())
            return window;
    return nullptr;
}

std::shared_ptr<GtkWin> GtkApp::focused_window() {
    GtkWindow* active = gtk_application_get_active_window(m_gtk_app.get());
    return active ? window_of_toplevel(active) : nullptr;
}

void GtkApp::deliver_window_event(GtkWin& window, WindowEvent& event) {
    if (m_window_event)
        m_window_event(Window(window.shared_from_this()), event);
}

void GtkApp::window_destroyed(GtkWin& window) {
    if (window.tracked())
        note_state(window.label(), window.state());
    auto keep = window.shared_from_this();
    {
        std::lock_guard lock(m_windows_mutex);
        auto it = m_windows.find(window.label());
        if (it != m_windows.end() && it->second.get() == &window)
            m_windows.erase(it);
    }
}

// --- the window-state service --------------------------------------------------

bool GtkApp::tracks(const std::string& label) const {
    return m_state_service && (!m_state_service->filter || m_state_service->filter(label));
}

uint32_t GtkApp::state_flags() const {
    return m_state_service ? m_state_service->state_flags : 0;
}

namespace {

std::string state_file_path(const GtkApp& app, const WindowStateService& service) {
    return *app.app_data_dir() + "/" +
           (service.file_name.empty() ? kDefaultStateFile : service.file_name);
}

} // namespace

std::optional<WindowState> GtkApp::saved_state(const std::string& label) {
    if (!m_state_service)
        return std::nullopt;
    if (!m_states_loaded) {
        m_states_loaded = true;
        // A missing, truncated or foreign file counts as no saved state; it
        // is written whole at quit.
        auto read = read_window_states(state_file_path(*this, *m_state_service));
        if (read)
            m_states = std::move(read.value());
    }
    auto it = m_states.find(label);
    if (it == m_states.end())
        return std::nullopt;
    return it->second;
}

void GtkApp::note_state(const std::string& label, const WindowState& state) {
    if (!m_state_service)
        return;
    (void)saved_state(label);
    uint32_t flags = m_state_service->state_flags;
    auto it = m_states.find(label);
    WindowState merged = it == m_states.end() ? WindowState{} : it->second;
    if (it == m_states.end())
        merged = state;
    if (flags & StateSize) {
        merged.width = state.width;
        merged.height = state.height;
    }
    if (flags & StatePosition) {
        merged.x = state.x;
        merged.y = state.y;
        merged.prev_x = state.prev_x;
        merged.prev_y = state.prev_y;
    }
    if (flags & StateMaximized)
        merged.maximized = state.maximized;
    if (flags & StateVisible)
        merged.visible = state.visible;
    if (flags & StateDecorations)
        merged.decorated = state.decorated;
    if (flags & StateFullscreen)
        merged.fullscreen = state.fullscreen;
    m_states[label] = merged;
}

void GtkApp::save_window_states() {
    if (!m_state_service)
        return;
    for (const auto& window : windows())
        if (window->tracked() && !window->destroyed())
            note_state(window->label(), window->state());
    if (!m_states_loaded)
        return; // no tracked window was ever built: nothing to say
    std::string folder = *app_data_dir();
    g_mkdir_with_parents(folder.c_str(), 0700);
    auto written = write_window_states(state_file_path(*this, *m_state_service), m_states);
    if (!written)
        report("tovra", "the window state could not be saved: " + written.error().message);
}

// --- the menu ------------------------------------------------------------------

std::string GtkApp::add_action(std::function<void()> on_activate, bool enabled) {
    std::string name = "tovra-menu-" + std::to_string(m_action_count++);
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, enabled);
    if (on_activate) {
        g_signal_connect_data(
            action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer run) {
                (*static_cast<std::function<void()>*>(run))();
            }),
            new std::function<void()>(std::move(on_activate)),
            [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); },
            GConnectFlags(0));
    }
    g_action_map_add_action(G_ACTION_MAP(m_gtk_app.get()), G_ACTION(action));
    g_object_unref(action);
    return name;
}

void GtkApp::set_accelerator(GMenuItem* item, const std::string& action, const std::string& accel) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accel.c_str(), &key, &modifiers);
    if (key == 0)
        return;
    g_autofree gchar* normal = gtk_accelerator_name(key, modifiers);
    // One key, one item: the first item that claims a key keeps it.
    if (!m_used_accelerators.insert(normal).second)
        return;
    const gchar* accels[] = {normal, nullptr};
    std::string detailed = "app." + action;
    gtk_application_set_accels_for_action(m_gtk_app.get(), detailed.c_str(), accels);
    g_menu_item_set_attribute(item, "accel", "s", normal);
}

void GtkApp::add_menu_entries(GMenu* menu, const std::vector<MenuEntry>& entries) {
    // GMenu draws separators between sections, so each run of items between
    // two separators becomes one section.
    GObjectPtr<GMenu> section(g_menu_new());
    auto flush = [&] {
        if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0) {
            g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
            section.reset(g_menu_new());
        }
    };
    const std::string& product = m_context.config.product_name;
    for (const auto& entry : entries) {
        std::visit(Overloaded{
                       [&](const MenuItem& item) {
                           std::string action = add_action(
                               [this, id = item.id] {
                                   if (m_menu_event)
                                       m_menu_event(Application(shared_from_this()), MenuEvent{id});
                               },
                               item.enabled);
                           m_item_actions.emplace(item.id, action);
                           std::string detailed = "app." + action;
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new(
                               escape_mnemonics(item.text).c_str(), detailed.c_str());
                           if (auto accel = gtk_accelerator_name(item.accelerator))
                               set_accelerator(menu_item, action, *accel);
                           g_menu_append_item(section.get(), menu_item);
                       },
                       [&](const Separator&) { flush(); },
                       [&](StandardItem standard) {
                           std::string action =
                               add_action([this, standard] { run_standard_item(standard); }, true);
                           m_standard_actions.emplace(standard, action);
                           std::string detailed = "app." + action;
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new(
                               escape_mnemonics(standard_item_text(standard, product)).c_str(),
                               detailed.c_str());
                           set_accelerator(menu_item, action, standard_accelerator(standard));
                           g_menu_append_item(section.get(), menu_item);
                       },
                       [&](const Submenu& submenu) {
                           GObjectPtr<GMenu> child(g_menu_new());
                           add_menu_entries(child.get(), submenu.items);
                           g_autoptr(GMenuItem) menu_item = g_menu_item_new_submenu(
                               escape_mnemonics(submenu.text).c_str(), G_MENU_MODEL(child.get()));
                           if (!submenu.enabled) {
                               // A submenu is insensitive while its action is off.
                               std::string detailed = "app." + add_action({}, false);
                               g_menu_item_set_attribute(menu_item, "submenu-action", "s",
                                                         detailed.c_str());
                           }
                           g_menu_append_item(section.get(), menu_item);
                       },
                   },
                   entry);
    }
    flush();
}

Result<void> GtkApp::realise_menu(const Menu& menu) {
    m_menu_model.reset(g_menu_new());
    add_menu_entries(m_menu_model.get(), menu.entries);
    return {};
}

void GtkApp::run_standard_item(StandardItem item) {
    auto focused = focused_window();
    switch (item) {
    case StandardItem::Quit:
        quit(0);
        return;
    case StandardItem::About:
        gtk_show_about_dialog(focused ? focused->toplevel() : nullptr, "program-name",
                              m_context.config.product_name.c_str(), "version",
                              m_context.package_info.version.c_str(), "comments",
                              m_context.package_info.description.c_str(), nullptr);
        return;
    case StandardItem::Hide:
        // The nearest this desktop has to hiding an application: every
        // window goes to the task bar.
        for (const auto& window : windows())
            gtk_window_iconify(window->toplevel());
        return;
    case StandardItem::HideOthers:
    case StandardItem::ShowAll:
        // Other applications are the desktop's business here.
        return;
    default:
        break;
    }
    if (!focused)
        return;
    static constexpr std::pair<StandardItem, const char*> kEditing[] = {
        {StandardItem::Undo, WEBKIT_EDITING_COMMAND_UNDO},
        {StandardItem::Redo, WEBKIT_EDITING_COMMAND_REDO},
        {StandardItem::Cut, WEBKIT_EDITING_COMMAND_CUT},
        {StandardItem::Copy, WEBKIT_EDITING_COMMAND_COPY},
        {StandardItem::Paste, WEBKIT_EDITING_COMMAND_PASTE},
        {StandardItem::SelectAll, WEBKIT_EDITING_COMMAND_SELECT_ALL},
    };
    for (const auto& [editing_item, command] : kEditing) {
        if (editing_item == item) {
            focused->execute_editing_command(command);
            return;
        }
    }
    switch (item) {
    case StandardItem::CloseWindow:
        focused->request_close();
        break;
    case StandardItem::Fullscreen:
        focused->toggle_fullscreen();
        break;
    case StandardItem::Minimize:
        gtk_window_iconify(focused->toplevel());
        break;
    case StandardItem::Maximize:
        focused->toggle_maximized();
        break;
    default:
        break;
    }
}

bool GtkApp::activate_menu_item(const std::string& id) {
    auto it = m_item_actions.find(id);
    if (it == m_item_actions.end())
        return false;
    g_action_group_activate_action(G_ACTION_GROUP(m_gtk_app.get()), it->second.c_str(), nullptr);
    return true;
}

bool GtkApp::activate_standard_item(StandardItem item) {
    auto it = m_standard_actions.find(item);
    if (it == m_standard_actions.end())
        return false;
    g_action_group_activate_action(G_ACTION_GROUP(m_gtk_app.get()), it->second.c_str(), nullptr);
    return true;
}

// --- the backend ---------------------------------------------------------------

namespace {

class GtkBackend final : public Backend {
  public:
    explicit GtkBackend(BackendOptions options) : m_options(std::move(options)) {}

    Result<Application> build(Builder builder, AppContext context) override {
        auto app = std::make_shared<GtkApp>(std::move(context), m_options);
        if (auto built = app->build(std::move(builder)); !built)
            return built.error();
        return Application(app);
    }

    [[noreturn]] void run(Application app, RunEventHandler on_event) override {
        auto& impl = static_cast<GtkApp&>(app.impl());
        int status = impl.run_loop(std::move(on_event), false);
        // A restart the updater asked for starts the new bundle now that the
        // loop has ended.
        if (impl.restart_requested())
            impl.start_again(status);
        end_process(status);
    }

  private:
    BackendOptions m_options;
};

} // namespace

std::unique_ptr<Backend> make_gtk_backend(BackendOptions options) {
    return std::make_unique<GtkBackend>(std::move(options));
}

} // namespace tovra::platform::gtk
