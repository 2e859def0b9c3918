/*
 * Assembles the application and drives it until the process ends. run_app fills a builder with
 * services and hooks, makes the context on a separate thread and hands both to the backend, whose
 * loop then calls the event functions here. Together these keep the main window reusable: closing
 * it only hides it, and a reopen or a second launch brings it back. A start-up failure goes to
 * fatal with its message.
 */
#include "main/app.h"

#include "common/log.h"
#include "main/config.h"
#include "main/embedded.h"
#include "main/menu.h"
#include "main/setup.h"

#include <cstdlib>
#include <cstring>
#include <pthread.h>

namespace tovra {

platform::Builder make_builder() {
    platform::Builder builder;
    builder.add_service(platform::SingleInstanceService{
        [](platform::Application app, std::vector<std::string> argv, std::string cwd) {
            on_second_instance(app, argv, cwd);
        }});
    builder.add_service(platform::DialogService{});
    builder.add_service(platform::UpdaterService{});
    builder.add_service(platform::OpenerService{});
    // The filter answers true for "main" alone, so a popup label such as "popup-0" gets false.
    builder.add_service(
        platform::WindowStateService{[](const std::string& label) { return is_main_label(label); },
                                     platform::StateAll, WINDOW_STATE_FILE});
    builder.menu(build_menu);
    builder.on_menu_event(on_menu_event);
    builder.on_window_event(on_window_event);
    builder.setup(setup_app);
    return builder;
}

namespace {

struct ContextThread {
    platform::EmbeddedAssets assets;
    // Empty until the thread has run, since there is no result to hold before that.
    std::optional<Result<platform::AppContext>> result;
};

void* context_thread_main(void* argument) {
    auto* job = static_cast<ContextThread*>(argument);
    job->result.emplace(build_app_context(std::move(job->assets)));
    return nullptr;
}

} // namespace

Result<platform::AppContext> make_app_context_on_context_thread() {
    ContextThread job{embedded::assets(), std::nullopt};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, CONTEXT_STACK_SIZE);
    pthread_t thread;
    // The thread works directly on job, which lives in this stack frame. The join below must
    // therefore come before any return once the thread has started.
    int error = pthread_create(&thread, &attributes, context_thread_main, &job);
    pthread_attr_destroy(&attributes);
    // pthread functions return their error number instead of setting errno, so the returned value
    // is what strerror gets.
    if (error != 0)
        fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
    pthread_join(thread, nullptr);
    // After the join the thread has filled the result, with either a context or an error, so the
    // optional can be dereferenced.
    return std::move(*job.result);
}

void run_app(platform::Backend& backend) {
    platform::Builder builder = make_builder();

    auto context = make_app_context_on_context_thread();
    if (!context)
        fatal("making the compiled-in context failed during creation: " + context.error().message);

    auto app = backend.build(std::move(builder), std::move(context.value()));
    if (!app)
        fatal("could not start Tovra: " + app.error().message);

    backend.run(app.value(), on_run_event);
    // The backend ends the process from inside its loop.
    std::abort();
}

void on_run_event(const platform::Application& app, const platform::RunEvent& event) {
    if (event.kind == platform::RunEventKind::Reopen)
        show_main_window(app);
}

void on_window_event(const platform::Window& window, platform::WindowEvent& event) {
    // Windows with other labels, such as popups, close as usual.
    if (event.kind == platform::WindowEventKind::CloseRequested && window.label() == MAIN_LABEL) {
        event.prevent_close();
        (void)window.hide();
    }
}

// The second launch's arguments and working directory are ignored; it only brings the window
// forward.
void on_second_instance(const platform::Application& app, const std::vector<std::string>&,
                        const std::string&) {
    show_main_window(app);
}

bool is_main_label(std::string_view label) {
    return label == MAIN_LABEL;
}

// Does nothing when the window does not exist. Each step is tried even if the one before failed,
// and a hidden window is shown before it is given the focus.
void show_main_window(const platform::Application& app) {
    auto window = app.get_window(MAIN_LABEL);
    if (!window)
        return;
    (void)window->show();
    (void)window->unminimize();
    (void)window->set_focus();
}

} // namespace tovra
