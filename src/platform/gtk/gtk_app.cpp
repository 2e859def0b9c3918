// The application: its registration on the session bus (one instance),
// its services, activation, the run loop, quitting and restarting, its
// folders, and the backend that builds it.

#include "platform/gtk/gtk_app.h"

#include "common/http.h"
#include "common/log.h"
#include "common/thread.h"
#include "platform/gtk/gtk_support.h"
#include "platform/gtk/gtk_x11_atoms.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <pango/pangocairo.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace tovra::platform::gtk {

namespace {

// The longest that the first transfers wait for the first window (see
// `http::hold_library_load`): a window that never shows does not keep them
// back for longer.
constexpr std::chrono::milliseconds kLibraryLoadHold{2000};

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

// Runs the application's loop with `args` as its command line; a remote
// instance hands them over instead and returns at once.
void run_with(GApplication* application, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    (void)g_application_run(application, static_cast<int>(args.size()), argv.data());
}

// Ends the process at once with the status: detached threads may still use
// process-wide tables, so no destructors may run.
[[noreturn]] void end_process(int status) {
    std::fflush(nullptr);
    _exit(status);
}

// Gives every window of the application the icon, unless a window sets its
// own. An image whose pixels do not fill its size is left unused.
void apply_default_window_icon(const RgbaImage& icon) {
    size_t stride = size_t{icon.width} * 4;
    if (icon.width == 0 || icon.height == 0 || icon.pixels.size() != stride * icon.height)
        return;
    g_autoptr(GBytes) bytes = g_bytes_new(icon.pixels.data(), icon.pixels.size());
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                  static_cast<int>(icon.height), static_cast<int>(stride));
    gtk_window_set_default_icon(pixbuf);
}

} // namespace

// --- the application --------------------------------------------------------

GtkApp::GtkApp(AppContext context, BackendOptions options)
    : m_context(std::move(context)), m_options(std::move(options)),
      m_main_thread(std::this_thread::get_id()), m_extra_ca(m_options.ca_file, m_options.origins) {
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
    // The first window's start comes before the first transfers; its first
    // map lets them go.
    http::hold_library_load(kLibraryLoadHold);
    // The font map reads the system's font configuration on a thread of its
    // own, which the first text measured (the menu bar's) waits for. Made now,
    // it reads it while the application registers and opens the display.
    (void)pango_cairo_font_map_get_default();

    m_menu_event = builder.menu_event_handler();
    m_window_event = builder.window_event_handler();
    m_setup = builder.setup_hook();

    // Position and geometry restore need the X11 backend: Wayland lets no
    // client place its windows. This must come before GTK opens the display,
    // which the application's startup (in register) does.
    gdk_set_allowed_backends("x11");

    if (auto registered = register_on_bus(); !registered)
        return registered;
    // GTK is up once the application is registered.
    prefetch_window_atoms();
    apply_default_window_icon(m_context.default_window_icon);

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
    // The session bus is reached on GDBus's own thread while GTK opens the
    // display here; the registration below then waits only for what is left
    // of the bus's handshake. (The application's startup initialises GTK
    // again, which changes nothing; without a display it fails there as
    // before.)
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer) {
            g_autoptr(GDBusConnection) connection = g_bus_get_finish(result, nullptr);
        },
        nullptr);
    (void)gtk_init_check(nullptr, nullptr);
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
        run_with(G_APPLICATION(m_gtk_app.get()), own_command_line());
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
        spawn_detached([callback = *app->m_second_instance,
                        handle = Application(app->shared_from_this()), args = std::move(args),
                        cwd = std::string(cwd ? cwd : "")]() mutable {
            callback(handle, std::move(args), std::move(cwd));
        });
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
    // The window's last move or resize may still be on its way from the X
    // server when the signal comes: take in every event the server sent
    // before it, and quit once they are handled, so that the state saved is
    // the window's last.
    if (GdkDisplay* display = gdk_display_get_default())
        gdk_display_sync(display);
    g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer app) -> gboolean {
            static_cast<GtkApp*>(app)->quit(0);
            return G_SOURCE_REMOVE;
        },
        self, nullptr);
    return G_SOURCE_CONTINUE;
}

int GtkApp::run_loop(RunEventHandler on_event, bool keep_process) {
    m_run_event = std::move(on_event);
    m_keep_process = keep_process;
    guint term = g_unix_signal_add(SIGTERM, on_quit_signal, this);
    guint interrupt = g_unix_signal_add(SIGINT, on_quit_signal, this);
    // The application lives on with no window shown.
    g_application_hold(G_APPLICATION(m_gtk_app.get()));

    run_with(G_APPLICATION(m_gtk_app.get()),
             keep_process ? std::vector<std::string>{"tovra-test"} : own_command_line());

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
