#pragma once

// The policies of the main window's web view and of its pop-ups: which
// navigations load, which become native actions, and what a request for a
// new window gets.

#include "common/url.h"
#include "platform/application.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovra {

// Numbers pop-up windows; never goes back, so labels are never reused.
extern std::atomic<uint64_t> POPUP_COUNTER;

platform::NavigationAnswer on_main_navigation(const platform::Application& app,
                                              const std::string& target);
platform::NavigationAnswer on_popup_navigation(const platform::Application& app,
                                               const std::string& label, const std::string& target);
platform::NewWindowDecision on_new_window(const platform::Application& app,
                                          const url::Url& start_url,
                                          const platform::NewWindowRequest& request);

// Opens "tel", "http", "https" and "mailto" URLs with the system's handler;
// drops every other scheme.
void open_external(const platform::Application& app, const url::Url& target);

// Prints the window's web view from a thread of its own.
void spawn_print(const platform::Application& app, std::string label);
void print_window(const platform::Application& app, const std::string& label);
void navigate_main_window(const platform::Application& app, const std::string& target);

// A "tovra-download:" link: what it asks for and the download's id.
struct DownloadLink {
    enum class Action { Notify, Reveal };
    Action action;
    std::string id;
};
std::optional<DownloadLink> parse_download_link(const url::Url& link);

} // namespace tovra
