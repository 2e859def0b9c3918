#include "update/update_loop.h"

#include "common/log.h"

#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#ifndef TOVRA_CA_FILE
#error "TOVRA_CA_FILE must name the extra CA bundle, or be empty"
#endif

namespace tovra::update {

namespace {

std::string prompt_message(const std::string& version) {
    // Built from the pieces around "{}": GCC 12 at -O3 misreads an in-place
    // replace as an overlapping copy.
    std::string_view text = UPDATE_READY_MESSAGE;
    size_t slot = text.find("{}");
    std::string message(text.substr(0, slot));
    message += version;
    message += text.substr(slot + 2);
    return message;
}

} // namespace

UpdaterConfig updater_config(const platform::Application& app) {
    UpdaterConfig config;
    config.endpoints = app.config().updater.endpoints;
    config.pubkey = app.config().updater.pubkey;
    config.current_version = app.package_info().version;
    config.ca_file = TOVRA_CA_FILE;
    return config;
}

Result<bool> check_for_update(const platform::Application& app) {
    InstallOptions install;
    install.bundle_name = app.config().product_name + ".app";
    install.executable_name = app.config().product_name;
    return check_for_update(app, updater_config(app), install);
}

Result<bool> check_for_update(const platform::Application& app, const UpdaterConfig& config,
                              const InstallOptions& install) {
    auto updater = Updater::create(config);
    if (!updater)
        return updater.error();
    auto release = updater->check();
    if (!release)
        return release.error();
    if (!release.value())
        return false;
    const Release& found = **release;
    if (auto installed = updater->download_and_install(found, app.main_bundle().path, install);
        !installed)
        return installed.error();
    // The prompt cannot fail the check: the release is installed.
    show_update_ready(app, found.version);
    return true;
}

void show_update_ready(const platform::Application& app, const std::string& version) {
    platform::MessageDialog dialog;
    dialog.title = UPDATE_READY_TITLE;
    dialog.message = prompt_message(version);
    dialog.kind = platform::MessageKind::Info;
    dialog.buttons = platform::MessageButtons::ok_cancel(UPDATE_READY_RESTART, UPDATE_READY_LATER);
    app.dialogs().show_message(std::move(dialog),
                               [app](bool restart) { answer_update_ready(app, restart); });
}

void answer_update_ready(const platform::Application& app, bool restart) {
    // "Later" keeps the old version running; the next launch runs the new.
    if (restart)
        app.restart();
}

void run_update_loop(platform::Application app) {
    // An application built without any updater settings (a bare context, as
    // only tests make) has no updater to ask; the compiled-in configuration
    // always has them.
    const auto& settings = app.config().updater;
    if (settings.endpoints.empty() && settings.pubkey.empty())
        return;
    run_update_loop(std::move(app), UpdateLoopSteps{[](const platform::Application& a) {
                                                        return check_for_update(a);
                                                    },
                                                    [](std::chrono::seconds span) {
                                                        // sleep_for resumes after a signal for
                                                        // the time that remains.
                                                        std::this_thread::sleep_for(span);
                                                    }});
}

void run_update_loop(platform::Application app, const UpdateLoopSteps& steps) {
    // Only a weak handle is kept across the six-hour pauses. The running
    // application lives as long as the process, so this changes nothing
    // there; a process that builds and drops applications one after another
    // (as the tests do) gets each one released when it is done with it.
    std::weak_ptr<platform::ApplicationImpl> weak = app.weak();
    std::optional<platform::Application> held(std::move(app));
    while (true) {
        auto outcome = steps.check(*held);
        if (!outcome)
            report("update check failed", outcome.error().message);
        else if (outcome.value())
            return; // one install per process
        held.reset();
        // Counted from the end of the check, however long it took.
        steps.sleep(std::chrono::seconds(UPDATE_INTERVAL_SECS));
        auto impl = weak.lock();
        if (!impl)
            return;
        held.emplace(std::move(impl));
    }
}

} // namespace tovra::update
