/*
 * Turns the embedded configuration, capability files and icon into the context the application
 * starts with. build_app_context parses the configuration, derives the package information from
 * its name and version, then passes the listed capabilities one by one through resolve_capability,
 * handing the grants collected so far along so that each capability adds to them. Malformed JSON,
 * missing keys and wrong types come back as error results, because the JSON library's exceptions
 * are caught before they leave the reading functions. The first error ends the build.
 */
#include "main/config.h"

#include "common/url.h"
#include "main/build_config.h"
#include "main/embedded.h"
#include "platform/capability.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <map>

namespace tovra {

namespace {

// The commands each known permission allows.
const std::map<std::string, std::string, std::less<>>& permission_catalogue() {
    // A permission missing from this table makes the whole capability fail, so a new one must be
    // added here before a capability file can name it. The map is static, so iterators from
    // separate calls can be compared.
    static const std::map<std::string, std::string, std::less<>> catalogue = {
        {"window:allow-set-background-color", "plugin:window|set_background_color"},
    };
    return catalogue;
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, as an empty one would match forever;
// the callers here pass fixed, non-empty texts.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

// A numeric identifier of a semantic version: digits, no leading zero.
Result<uint64_t> parse_numeric(std::string_view text) {
    uint64_t value = 0;
    // "0" passes but "01" does not. The check is needed because from_chars would read "01" as 1.
    if (text.empty() || (text.size() > 1 && text[0] == '0'))
        return make_error("invalid version number \"" + std::string(text) + "\"");
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit: "3-beta" gives 3 with end on the
    // "-", so comparing end with the text's end refuses it. A number too large for 64 bits comes
    // back as an error code.
    if (error != std::errc() || end != text.data() + text.size())
        return make_error("invalid version number \"" + std::string(text) + "\"");
    return value;
}

} // namespace

Result<platform::PackageInfo> make_package_info(std::string_view product_name,
                                                std::string_view version) {
    // The application's own version is a plain major.minor.patch.
    size_t first = version.find('.');
    // For "1.2.3" the dots are at 1 and 3. Without a first dot, second becomes npos as well, so
    // the one test below covers both missing dots.
    size_t second = first == std::string_view::npos ? first : version.find('.', first + 1);
    if (second == std::string_view::npos)
        return make_error("the version \"" + std::string(version) + "\" is not major.minor.patch");
    auto major = parse_numeric(version.substr(0, first));
    auto minor = parse_numeric(version.substr(first + 1, second - first - 1));
    auto patch = parse_numeric(version.substr(second + 1));
    if (!major)
        return major.error();
    if (!minor)
        return minor.error();
    if (!patch)
        return patch.error();
    platform::PackageInfo info;
    info.name = std::string(product_name);
    info.package_name = "tovra-desktop";
    info.major = *major;
    info.minor = *minor;
    info.patch = *patch;
    // Rebuilding the text from the numbers gives the input back, since leading zeros and extra
    // characters were refused above.
    info.version = std::to_string(info.major) + "." + std::to_string(info.minor) + "." +
                   std::to_string(info.patch);
    return info;
}

namespace {

Result<platform::ResolvedCapabilities> resolve(std::string_view capability_json,
                                               std::string_view site_url,
                                               platform::ResolvedCapabilities into) {
    // With false as the last argument, a syntax error gives a discarded value instead of an
    // exception.
    auto json = nlohmann::json::parse(capability_json, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return make_error("the capability is not a JSON object");
    auto site = url::parse(site_url);
    if (!site)
        return make_error("the site address \"" + std::string(site_url) + "\" does not parse");
    std::string site_host = site->hostname();

    std::vector<std::string> windows;
    for (const auto& window : json.value("windows", nlohmann::json::array())) {
        if (!window.is_string() || window.get<std::string>().empty())
            return make_error("a window-label pattern of the capability is not a text");
        windows.push_back(window.get<std::string>());
    }

    // One grant for local pages, if allowed, and one for each remote URL pattern, all with the
    // same window list. A capability with local set and two patterns makes three grants.
    std::vector<platform::Grant> grants;
    if (json.value("local", false))
        grants.push_back(platform::Grant{windows, {}, true, {}});
    // Checked here for a clear message; calling value() on something other than an object would
    // throw.
    nlohmann::json remote = json.value("remote", nlohmann::json::object());
    if (!remote.is_object())
        return make_error("the capability's remote entry is not an object");
    for (const auto& pattern : remote.value("urls", nlohmann::json::array())) {
        if (!pattern.is_string())
            return make_error("a URL pattern of the capability is not a text");
        std::string resolved = replace_all(pattern.get<std::string>(), "{site_host}", site_host);
        // A pattern must itself read as a URL once its wildcards are dropped
        // ("*.host" checks the host alone: a subdomain of an IP address such
        // as 127.0.0.1 is no URL, yet the pattern is still well formed).
        std::string sample = replace_all(replace_all(resolved, ":*", ""), "*.", "");
        if (!url::parse(replace_all(sample, "*", "")))
            return make_error("the URL pattern \"" + resolved + "\" does not parse");
        // The grant keeps the pattern with its wildcards; the stripped sample serves the check
        // alone.
        grants.push_back(platform::Grant{windows, {}, false, resolved});
    }

    for (const auto& permission : json.value("permissions", nlohmann::json::array())) {
        if (!permission.is_string())
            return make_error("a permission of the capability is not a text");
        auto command = permission_catalogue().find(permission.get<std::string>());
        if (command == permission_catalogue().end())
            return make_error("unknown permission \"" + permission.get<std::string>() + "\"");
        // The list is created on first use and appended to afterwards, so grants that earlier
        // capabilities gave for the same command stay. The grants are copied because each
        // permission in the file needs the full set.
        auto& list = into.allowed_commands[command->second];
        list.insert(list.end(), grants.begin(), grants.end());
    }
    return into;
}

} // namespace

Result<platform::ResolvedCapabilities> resolve_capability(std::string_view capability_json,
                                                          std::string_view site_url,
                                                          platform::ResolvedCapabilities into) {
    // Wrong types inside the file, such as a text for "local", throw while being read and become
    // an ordinary error here.
    try {
        return resolve(capability_json, site_url, std::move(into));
    } catch (const nlohmann::json::exception& error) {
        return make_error(std::string("the capability does not read: ") + error.what());
    }
}

Result<platform::AppConfig> parse_app_config(std::string_view config_json) {
    auto json = nlohmann::json::parse(config_json, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return make_error("the configuration is not a JSON object");
    // Each key read here is required: at() throws when it is missing and get() when its type is
    // wrong. Keys that are not read are ignored.
    try {
        platform::AppConfig config;
        config.product_name = json.at("product_name").get<std::string>();
        config.version = json.at("version").get<std::string>();
        config.identifier = json.at("identifier").get<std::string>();
        config.front_end_folder = json.at("front_end_folder").get<std::string>();
        config.capabilities = json.at("capabilities").get<std::vector<std::string>>();
        config.bundle_icons = json.at("bundle_icons").get<std::vector<std::string>>();
        const auto& updater = json.at("services").at("updater");
        config.updater.endpoints = updater.at("endpoints").get<std::vector<std::string>>();
        config.updater.pubkey = updater.at("pubkey").get<std::string>();
        config.updater.windows_install_mode =
            updater.at("windows").at("installMode").get<std::string>();
        return config;
    } catch (const nlohmann::json::exception& error) {
        return make_error(std::string("the configuration is incomplete: ") + error.what());
    }
}

Result<platform::AppContext> build_app_context(platform::EmbeddedAssets assets) {
    auto config = parse_app_config(embedded::CONFIG_JSON);
    if (!config)
        return config.error();
    auto package = make_package_info(config->product_name, config->version);
    if (!package)
        return package.error();

    platform::ResolvedCapabilities capabilities;
    for (const auto& name : config->capabilities) {
        const auto& files = embedded::capabilities();
        auto file = std::find_if(files.begin(), files.end(),
                                 [&](const auto& entry) { return entry.first == name; });
        if (file == files.end())
            return make_error("the capability \"" + name + "\" is not compiled in");
        // The collected grants are moved in and come back in the result. On an error they are not
        // handed back, which is no loss because the build stops there.
        auto resolved =
            resolve_capability(file->second, build_config::SITE_URL, std::move(capabilities));
        if (!resolved)
            return resolved.error();
        capabilities = std::move(resolved.value());
    }

    platform::AppContext context;
    // Moved only now, since the package information and the capability loop above still read from
    // the configuration.
    context.config = std::move(config.value());
    context.assets = std::move(assets);
    context.package_info = std::move(package.value());
    context.capabilities = std::move(capabilities);
    // The size is fixed here while the pixels come from the embedded data, so an icon of other
    // dimensions needs both numbers changed.
    context.default_window_icon.width = 32;
    context.default_window_icon.height = 32;
    context.default_window_icon.pixels.assign(embedded::DEFAULT_WINDOW_ICON_RGBA,
                                              embedded::DEFAULT_WINDOW_ICON_RGBA +
                                                  embedded::DEFAULT_WINDOW_ICON_SIZE);
    return context;
}

} // namespace tovra
