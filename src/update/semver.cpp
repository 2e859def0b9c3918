/*
 * Turns version text into a Version of digit strings and identifier lists, and orders two such
 * values. Parsing peels off build metadata, then the pre-release, and splits the rest into three
 * numbers; the first broken rule comes back as an error that quotes the whole input. Comparison
 * assumes parts that passed those checks, since it looks at digits and lengths without validating
 * again. Nothing is converted to an integer, so long numbers cannot overflow.
 */
#include "update/semver.h"

#include <algorithm>

namespace tovra::update {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
    // all_of is true for an empty range, so the emptiness test is what rejects the missing minor
    // in "1..3".
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// <numeric identifier> ::= "0" | <positive digit> <digits>
Result<std::string> numeric_part(std::string_view text, std::string_view what) {
    if (!all_digits(text))
        return make_error("the " + std::string(what) + " version \"" + std::string(text) +
                          "\" is not a number");
    if (text.size() > 1 && text[0] == '0')
        return make_error("the " + std::string(what) + " version \"" + std::string(text) +
                          "\" has a leading zero");
    return std::string(text);
}

// The flag picks the wording of the errors and turns on the leading-zero rule, which build
// metadata is exempt from.
Result<std::vector<std::string>> identifiers(std::string_view text, bool prerelease) {
    std::vector<std::string> parts;
    const char* what = prerelease ? "pre-release" : "build metadata";
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // Catches "a..b", a trailing dot and an empty list, as in "1.0.0-": find and substr accept
        // a start equal to the size and yield an empty part.
        if (part.empty())
            return make_error(std::string("an empty ") + what + " identifier");
        if (!std::all_of(part.begin(), part.end(), is_identifier_char))
            return make_error(std::string("the ") + what + " identifier \"" + std::string(part) +
                              "\" holds a character other than [0-9A-Za-z-]");
        // Refuses "01" but accepts "0", and also "01a", which is not numeric.
        if (prerelease && all_digits(part) && part.size() > 1 && part[0] == '0')
            return make_error("the pre-release identifier \"" + std::string(part) +
                              "\" has a leading zero");
        parts.emplace_back(part);
        if (dot == std::string_view::npos)
            return parts;
        start = dot + 1;
    }
}

// Compares two runs of digits by their value.
int compare_numbers(std::string_view a, std::string_view b) {
    // Zero strips to an empty view, so "0" and "00" compare equal.
    auto strip = [](std::string_view s) {
        size_t first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // Without leading zeros the longer run is the larger number: "10" beats "9", though plain text
    // order says otherwise. At equal lengths text order matches numeric order.
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Section 11.4: numeric identifiers by value, others in ASCII order, numeric
// below alphanumeric, and a longer list above its own prefix.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
        bool a_number = all_digits(a[i]);
        bool b_number = all_digits(b[i]);
        int order = 0;
        if (a_number && b_number) {
            order = compare_numbers(a[i], b[i]);
            // Build metadata may carry leading zeros; equal values still
            // order by their text so that only equal texts tie.
            if (order == 0)
                order = a[i].compare(b[i]);
        } else if (a_number != b_number) {
            // The numeric side ranks lower, so "1.0.0-1" comes before "1.0.0-alpha".
            order = a_number ? -1 : 1;
        } else {
            order = a[i].compare(b[i]);
        }
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    // All shared identifiers tied, so "alpha" ranks below "alpha.1", and an empty list below any
    // other.
    return a.size() < b.size() ? -1 : 1;
}

} // namespace

std::string Version::text() const {
    std::string out = major + "." + minor + "." + patch;
    for (size_t i = 0; i < prerelease.size(); ++i)
        out += (i == 0 ? "-" : ".") + prerelease[i];
    for (size_t i = 0; i < build.size(); ++i)
        out += (i == 0 ? "+" : ".") + build[i];
    return out;
}

// The result is a view into the caller's text and is valid only as long as that text. "vv1.2"
// becomes "1.2".
std::string_view without_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v')
        text.remove_prefix(1);
    return text;
}

Result<Version> parse_version(std::string_view text) {
    Version version;
    std::string_view rest = text;
    // Build metadata must go first because it may contain hyphens: in "1.0.0+a-b" the hyphen would
    // otherwise start a pre-release.
    size_t plus = rest.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(rest.substr(plus + 1), false);
        if (!build)
            return make_error("invalid version \"" + std::string(text) +
                              "\": " + build.error().message);
        version.build = std::move(build.value());
        rest = rest.substr(0, plus);
    }
    // Only the first hyphen separates; "1.0.0-a-b" has the single identifier "a-b".
    size_t dash = rest.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(rest.substr(dash + 1), true);
        if (!pre)
            return make_error("invalid version \"" + std::string(text) +
                              "\": " + pre.error().message);
        version.prerelease = std::move(pre.value());
        rest = rest.substr(0, dash);
    }
    size_t first = rest.find('.');
    size_t second = first == std::string_view::npos ? first : rest.find('.', first + 1);
    if (second == std::string_view::npos)
        return make_error("invalid version \"" + std::string(text) + "\": not major.minor.patch");
    auto major = numeric_part(rest.substr(0, first), "major");
    auto minor = numeric_part(rest.substr(first + 1, second - first - 1), "minor");
    auto patch = numeric_part(rest.substr(second + 1), "patch");
    for (const auto* part : {&major, &minor, &patch}) {
        if (!*part)
            return make_error("invalid version \"" + std::string(text) +
                              "\": " + part->error().message);
    }
    version.major = std::move(major.value());
    version.minor = std::move(minor.value());
    version.patch = std::move(patch.value());
    return version;
}

int compare_precedence(const Version& a, const Version& b) {
    // 11.2: major, minor and patch numerically.
    for (auto field : {&Version::major, &Version::minor, &Version::patch}) {
        int order = compare_numbers(a.*field, b.*field);
        if (order != 0)
            return order;
    }
    // 11.3: a version without a pre-release ranks above one with it.
    if (a.prerelease.empty() != b.prerelease.empty())
        return a.prerelease.empty() ? 1 : -1;
    // Both lists are empty or both filled by now; the list comparison alone would rank an empty
    // pre-release lowest.
    return compare_identifiers(a.prerelease, b.prerelease);
}

int compare_for_update(const Version& a, const Version& b) {
    int order = compare_precedence(a, b);
    if (order != 0)
        return order;
    // Reached only on equal precedence: "1.0.0" < "1.0.0+1" < "1.0.0+2".
    return compare_identifiers(a.build, b.build);
}

} // namespace tovra::update
