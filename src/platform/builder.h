#pragma once

// The application builder: services added one at a time, in order, and the
// hooks; a backend builds it and runs the event loop.

#include "common/result.h"
#include "platform/application.h"
#include "platform/context.h"
#include "platform/menu.h"
#include "platform/window_state.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace tovra::platform {

using SecondInstanceCallback =
    std::function<void(Application, std::vector<std::string> argv, std::string working_dir)>;

struct SingleInstanceService {
    SecondInstanceCallback on_second_instance;
};
struct DialogService {};
struct UpdaterService {};
struct OpenerService {};
struct WindowStateService {
    std::function<bool(const std::string& label)> filter;
    uint32_t state_flags = StateAll;
    std::string file_name;
};

using Service = std::variant<SingleInstanceService, DialogService, UpdaterService, OpenerService,
                             WindowStateService>;

using MenuBuilder = std::function<Result<Menu>(const Application&)>;
using MenuEventHandler = std::function<void(const Application&, const MenuEvent&)>;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;
using SetupHook = std::function<Result<void>(const Application&)>;
using RunEventHandler = std::function<void(const Application&, const RunEvent&)>;

class Builder {
  public:
    Builder& add_service(Service service) {
        m_services.push_back(std::move(service));
        return *this;
    }
    Builder& menu(MenuBuilder hook) {
        m_menu = std::move(hook);
        return *this;
    }
    Builder& on_menu_event(MenuEventHandler hook) {
        m_menu_event = std::move(hook);
        return *this;
    }
    Builder& on_window_event(WindowEventHandler hook) {
        m_window_event = std::move(hook);
        return *this;
    }
    Builder& setup(SetupHook hook) {
        m_setup = std::move(hook);
        return *this;
    }

    const std::vector<Service>& services() const { return m_services; }
    const MenuBuilder& menu_builder() const { return m_menu; }
    const MenuEventHandler& menu_event_handler() const { return m_menu_event; }
    const WindowEventHandler& window_event_handler() const { return m_window_event; }
    const SetupHook& setup_hook() const { return m_setup; }

  private:
    std::vector<Service> m_services;
    MenuBuilder m_menu;
    MenuEventHandler m_menu_event;
    WindowEventHandler m_window_event;
    SetupHook m_setup;
};

// A platform backend. The executable's entry point picks the GTK one; tests
// pick the headless one.
class Backend {
  public:
    virtual ~Backend() = default;

    // Builds the application. A second launch hands its command line to the
    // running instance and ends the process with status 0 from in here.
    virtual Result<Application> build(Builder builder, AppContext context) = 0;

    // Runs the event loop on the calling thread; calls the setup hook once the
    // loop is ready and then `on_event` for every run event. Ends the process.
    [[noreturn]] virtual void run(Application app, RunEventHandler on_event) = 0;
};

} // namespace tovra::platform
