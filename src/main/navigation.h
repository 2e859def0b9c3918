#pragma once

// The policies of the main window's web view: navigations, new windows and
// downloads.

#include "common/url.h"
#include "platform/application.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovra {

platform::NavigationAnswer on_main_navigation(const platform::Application& app,
                                              const std::string& target);
platform::NewWindowDecision on_new_window(const platform::Application& app,
                                          const url::Url& start_url,
                                          const platform::NewWindowRequest& request);
bool on_main_download(const platform::Application& app, platform::DownloadEvent& event);

// The page scripts that follow the start snippet in the init script, in order.
const std::vector<std::string_view>& page_scripts();

} // namespace tovra
