#pragma once

// The page scripts of the main window, embedded from src/main/scripts/ at
// build time.

#include <string_view>
#include <vector>

namespace tovra {

extern const std::string_view EXTERNAL_LINKS_SCRIPT;
extern const std::string_view PRINT_SCRIPT;
extern const std::string_view SITE_ADAPTATIONS_SCRIPT;
extern const std::string_view FIND_IN_PAGE_SCRIPT;

// The scripts that follow the start snippet in the init script, in order.
const std::vector<std::string_view>& page_scripts();

} // namespace tovra
