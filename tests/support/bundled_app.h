#pragma once

// A headless application for one test, run from an application bundle in a
// folder of its own (so that it shows notifications), with its home folder
// beside it.

#include "platform/headless/headless_backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace tovra::test {

inline constexpr const char* kTestIdentifier = "app.tovra.desktop.test";

class BundledApp {
  public:
    explicit BundledApp(const std::string& name)
        : m_root(std::filesystem::temp_directory_path() /
                 ("tovra-" + name + "-test-" + std::to_string(getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(m_root);
        std::filesystem::create_directories(m_root / "home");
    }
    ~BundledApp() { std::filesystem::remove_all(m_root); }
    BundledApp(const BundledApp&) = delete;
    BundledApp& operator=(const BundledApp&) = delete;

    const std::filesystem::path& root() const { return m_root; }
    std::filesystem::path home() const { return m_root / "home"; }

    // Makes <root>/<name>/Contents/MacOS/Tovra with an Info.plist holding the
    // identifier, if any; answers the executable's path.
    std::string make_bundle(const std::string& name, std::optional<std::string> identifier) {
        auto contents = m_root / name / "Contents";
        std::filesystem::create_directories(contents / "MacOS");
        std::ofstream(contents / "MacOS" / "Tovra") << "";
        std::ofstream plist(contents / "Info.plist");
        plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
              << "<key>CFBundleName</key><string>Tovra</string>\n";
        if (identifier)
            plist << "<key>CFBundleIdentifier</key><string>" << *identifier << "</string>\n";
        plist << "</dict></plist>\n";
        return (contents / "MacOS" / "Tovra").string();
    }

    // Builds the application as if run from `executable`. The calling
    // thread is its main thread.
    platform::Application start(const std::string& executable, platform::Builder builder = {}) {
        m_backend =
            std::make_unique<platform::headless::HeadlessBackend>(home().string(), executable);
        platform::AppContext context;
        context.config.product_name = "Tovra";
        context.config.identifier = kTestIdentifier;
        context.package_info.version = "0.6.0";
        auto app = m_backend->build(std::move(builder), std::move(context));
        EXPECT_TRUE(app.ok());
        return std::move(app.value());
    }

    platform::Application start_bundled(platform::Builder builder = {}) {
        return start(make_bundle("Tovra.app", kTestIdentifier), std::move(builder));
    }

    platform::headless::HeadlessBackend& backend() { return *m_backend; }
    platform::headless::HeadlessState& state() { return m_backend->state(); }

    std::vector<platform::Notification> delivered() {
        std::vector<platform::Notification> all;
        for (const auto& record : state().delivered_notifications())
            all.push_back(record.notification);
        return all;
    }

  private:
    std::filesystem::path m_root;
    std::unique_ptr<platform::headless::HeadlessBackend> m_backend;
};

} // namespace tovra::test
