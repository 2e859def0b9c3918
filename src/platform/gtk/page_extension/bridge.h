#pragma once

// The bridge's page script, embedded from bridge.js at build time.

#include <string_view>

namespace tovra::platform::gtk::page_extension {

extern const std::string_view BRIDGE_SCRIPT;

} // namespace tovra::platform::gtk::page_extension
