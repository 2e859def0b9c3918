#pragma once

// The page-side bridge's command check: a command is allowed when one of its
// grants names the calling window and fits the calling page.

#include "platform/context.h"

#include <string>
#include <string_view>

namespace tovra::platform {

struct Caller {
    std::string window_label;
    std::string page_url;
    // True when the page was served by the local asset scheme.
    bool local = false;
};

bool command_allowed(const ResolvedCapabilities& capabilities, std::string_view command,
                     const Caller& caller);

// A window-label pattern: a glob where "*" stands for any run of characters.
bool label_matches(std::string_view pattern, std::string_view label);

// A remote URL pattern of the URL Pattern standard's constructor-string form,
// as far as the configuration uses it: "scheme://host[:port]/path" where the
// host may begin with "*." (any subdomain), the port may be "*" (any port)
// and the path may end in "*" (any rest). Search and hash are not
// constrained. Answers false for a URL that does not parse.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

} // namespace tovra::platform
