#pragma once

// What the shell takes from the compiled-in configuration when it builds the
// application: identity, the embedded front-end files, the permissions of the
// page-side bridge and the updater settings.

#include "platform/types.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovra::platform {

// Front-end files by path ("/index.html"), each stored Brotli-compressed.
struct EmbeddedAsset {
    const unsigned char* data = nullptr;
    size_t size = 0;
};
using EmbeddedAssets = std::map<std::string, EmbeddedAsset>;

struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels; // RGBA, 8 bits a channel
};

// One resolved grant of a command. The origin is either the local scheme or a
// remote URL pattern.
struct Grant {
    std::vector<std::string> windows;  // window-label patterns
    std::vector<std::string> webviews; // web-view label patterns; empty is any
    bool local = false;
    std::string remote_pattern; // set when not local
};

struct ResolvedCapabilities {
    std::map<std::string, std::vector<Grant>> allowed_commands;
    std::map<std::string, std::vector<Grant>> denied_commands;
};

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string windows_install_mode;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string front_end_folder;
    std::vector<std::string> capabilities;
    std::vector<std::string> bundle_icons;
    UpdaterSettings updater;
};

struct AppContext {
    AppConfig config;
    EmbeddedAssets assets;
    RgbaImage default_window_icon;
    PackageInfo package_info;
    ResolvedCapabilities capabilities;
};

} // namespace tovra::platform
