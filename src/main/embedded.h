#pragma once

// What the build compiles in from app/ and ui/ (written by tools/embed.cpp).

#include "platform/context.h"

#include <string>
#include <utility>
#include <vector>

namespace tovra::embedded {

extern const char* const CONFIG_JSON;
// Capability files by name, in the order the configuration lists them.
const std::vector<std::pair<std::string, std::string>>& capabilities();
// The front-end files, Brotli-compressed.
const platform::EmbeddedAssets& assets();
extern const unsigned char* const DEFAULT_WINDOW_ICON_RGBA;
extern const size_t DEFAULT_WINDOW_ICON_SIZE;

} // namespace tovra::embedded
