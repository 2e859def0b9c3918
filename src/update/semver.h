#pragma once

// Semantic Versioning 2.0.0 (https://semver.org/spec/v2.0.0.html): parsing
// and precedence, plus the feed's tie-break on build metadata.

#include "common/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace tovra::update {

struct Version {
    // Numeric identifiers are kept as their digits, so that no size limit
    // applies (the standard sets none).
    std::string major;
    std::string minor;
    std::string patch;
    std::vector<std::string> prerelease;
    std::vector<std::string> build;

    std::string text() const;
};

// Parses a version exactly as the standard's grammar has it: no leading
// "v", no blanks, no leading zeros in numeric identifiers.
Result<Version> parse_version(std::string_view text);

// Drops any leading "v" characters, as the feed writes "v1.2.3" too.
std::string_view without_leading_v(std::string_view text);

// The precedence of the standard (section 11): negative, zero or positive.
// Build metadata plays no part.
int compare_precedence(const Version& a, const Version& b);

// The precedence, and when that is equal, the build metadata: its
// identifiers compared one by one as pre-release identifiers are, a version
// without build metadata ranking lowest.
int compare_for_update(const Version& a, const Version& b);

} // namespace tovra::update
