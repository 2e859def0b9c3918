#pragma once

// Setup: the start URL, the page-integration script and the window `main`,
// made once when the event loop is ready.

#include "common/result.h"
#include "common/url.h"
#include "platform/application.h"

#include <optional>
#include <string>
#include <string_view>

namespace tovra {

inline constexpr platform::Size MAIN_WINDOW_SIZE{1280, 820};
inline constexpr platform::Size MAIN_WINDOW_MIN_SIZE{800, 560};
inline constexpr platform::Rgba WINDOW_BACKGROUND{252, 252, 250, 255};
inline constexpr const char* START_PAGE_APP_URL = "index.html";

// The site's root: the compiled-in site address joined with "/".
Result<url::Url> make_start_url(std::string_view site_address);

// The four-line snippet that tells pages where the site is and, on the
// site's own origin, that they run in the desktop app.
std::string make_start_snippet(std::string_view start_url, std::string_view version,
                               std::string_view os);

// The page scripts of `main`, joined by ";\n" after the snippet.
std::string make_init_script(std::string_view start_snippet);

// The settings `main` is built with.
platform::WindowSettings main_window_settings(const platform::Application& app,
                                              const url::Url& start_url, std::string init_script);

Result<void> setup_app(const platform::Application& app);

// The process-wide copy of the application handle, set once by setup.
std::optional<platform::Application> application();

} // namespace tovra
