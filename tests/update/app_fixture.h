/*
 * Builds a small bundle in a scratch folder and runs a headless application whose executable path
 * points into it, so an installer that asks for the running bundle gets a disposable one. Tests
 * then read the outcome from the bundle's files, the names beside it and the backend's state.
 */
#pragma once

// A headless application run from a small bundle in a scratch folder, for
// the tests that install into "the running bundle".

#include "platform/headless/headless_backend.h"
#include "update_fixture.h"

#include <memory>

namespace tovra::update::test {

class BundledHeadlessApp {
  public:
    BundledHeadlessApp() {
        make_bundle(bundle(), "0.6.0");
        m_backend = std::make_unique<platform::headless::HeadlessBackend>(
            (m_folder.path() / "home").string(), (bundle() / "Contents/MacOS/Tovra").string());
        platform::AppContext context;
        context.config.product_name = "Tovra";
        context.config.version = "0.6.0";
        context.config.identifier = "app.tovra.desktop.test";
        context.package_info.name = "Tovra";
        context.package_info.version = "0.6.0";
        context.package_info.minor = 6;
        auto app = m_backend->build(platform::Builder{}, std::move(context));
        EXPECT_TRUE(app.ok());
        m_app.emplace(std::move(app.value()));
    }

    const platform::Application& app() const { return *m_app; }
    platform::headless::HeadlessState& state() { return m_backend->state(); }
    fs::path folder() const { return m_folder.path(); }
    // The bundle has the Applications folder to itself; the application's home lies outside it, so
    // leftovers are easy to spot.
    fs::path bundle() const { return m_folder.path() / "Applications" / "Tovra.app"; }
    // Everything beside the bundle.
    std::vector<std::string> beside_bundle() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(bundle().parent_path()))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted before tests compare
        // them.
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    // Members are destroyed in reverse order: application, then backend, then the folder they use.
    ScratchFolder m_folder;
    std::unique_ptr<platform::headless::HeadlessBackend> m_backend;
    std::optional<platform::Application> m_app;
};

} // namespace tovra::update::test
