#include "main/navigation.h"

namespace tovra {

platform::NavigationAnswer on_main_navigation(const platform::Application&, const std::string&) {
    return platform::NavigationAnswer::Allow;
}

platform::NewWindowDecision on_new_window(const platform::Application&, const url::Url&,
                                          const platform::NewWindowRequest&) {
    return platform::NewWindowDecision::deny();
}

bool on_main_download(const platform::Application&, platform::DownloadEvent&) {
    return true;
}

const std::vector<std::string_view>& page_scripts() {
    static const std::vector<std::string_view> scripts;
    return scripts;
}

} // namespace tovra
