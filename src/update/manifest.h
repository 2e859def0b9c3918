#pragma once

// The update feed's manifest: reading it, and choosing this platform's
// package from it. No input or output here.

#include "common/result.h"
#include "update/semver.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tovra::update {

// The platform keys of a macOS x86-64 application bundle, in the order they
// are tried.
inline constexpr std::array<const char*, 2> PLATFORM_KEYS = {"darwin-x86_64-app", "darwin-x86_64"};

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    // The version as the feed wrote it, leading "v" characters dropped.
    std::string version_text;
    Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The package for this platform, chosen as `choose_entry` does.
    std::optional<std::map<std::string, PlatformEntry>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// Checks an RFC 3339 date-time ("2026-01-02T03:04:05Z", with optional
// fractions of a second and a numeric offset); the error is the reason.
Result<void> check_rfc3339(std::string_view text);

// Reads the body of a 2xx answer as the manifest.
Result<Manifest> parse_manifest(std::string_view body);

// The entry for this platform: the first of PLATFORM_KEYS that is present
// under `platforms`, or the top-level `url` and `signature` without it.
Result<PlatformEntry> choose_entry(const Manifest& manifest);

} // namespace tovra::update
