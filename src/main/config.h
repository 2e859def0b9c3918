#pragma once

// The compiled-in configuration: identity, version, front-end files, the
// permissions of the page-side bridge and the updater settings.

#include "common/result.h"
#include "platform/context.h"

#include <string>
#include <string_view>

namespace tovra {

// The application's package information for a configuration's version text.
Result<platform::PackageInfo> make_package_info(std::string_view product_name,
                                                std::string_view version);

// Resolves a capability file into grants per allowed command. `site_url` is
// the site's address; "{site_host}" in the capability's URL patterns stands
// for its host.
Result<platform::ResolvedCapabilities> resolve_capability(std::string_view capability_json,
                                                          std::string_view site_url,
                                                          platform::ResolvedCapabilities into = {});

// Reads the configuration file's text.
Result<platform::AppConfig> parse_app_config(std::string_view config_json);

// Makes the whole context from the compiled-in configuration. Takes the
// asset table as it is.
Result<platform::AppContext> build_app_context(platform::EmbeddedAssets assets);

} // namespace tovra
