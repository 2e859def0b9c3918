/*
 * Decides whether the page in a window may run a command. The command's name is looked up first,
 * and a grant listed for it must then fit the caller both by window label and by where the page
 * comes from. For remote pages the grant's URL pattern is cut into scheme, host, port and path,
 * and each piece is tested against the parsed page URL. No state is kept between calls, and a
 * command without a fitting grant is refused.
 */
#include "platform/capability.h"

#include "common/url.h"

namespace tovra::platform {

namespace {

bool grant_applies(const Grant& grant, const Caller& caller) {
    bool window_matches = false;
    for (const auto& pattern : grant.windows) {
        if (label_matches(pattern, caller.window_label)) {
            window_matches = true;
            break;
        }
    }
    if (!window_matches)
        return false;
    // A local grant fits only local callers and a remote one only remote callers; serving both
    // takes two grants.
    if (grant.local)
        return caller.local;
    return !caller.local && url_pattern_matches(grant.remote_pattern, caller.page_url);
}

// Matches `text` against a glob in which "*" stands for any run of
// characters, the empty run included.
bool glob_matches(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string_view::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest "*" takes one more character and matching resumes after it.
            // With "a*bc" and "abbc" the star first takes nothing, fails at the second "b", then
            // takes one "b" and "bc" fits.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// Views into the pattern's text, valid only while that text lives.
struct PatternParts {
    std::string_view scheme;
    std::string_view host;
    std::string_view port; // empty: the scheme's default port only
    std::string_view path;
};

bool split_pattern(std::string_view pattern, PatternParts& parts) {
    size_t scheme_end = pattern.find("://");
    if (scheme_end == std::string_view::npos)
        return false;
    parts.scheme = pattern.substr(0, scheme_end);
    std::string_view rest = pattern.substr(scheme_end + 3);
    size_t path_start = rest.find('/');
    if (path_start == std::string_view::npos)
        return false;
    std::string_view authority = rest.substr(0, path_start);
    parts.path = rest.substr(path_start);
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        parts.host = authority.substr(0, colon);
        parts.port = authority.substr(colon + 1);
        if (parts.port.empty())
            return false;
    } else {
        parts.host = authority;
    }
    return !parts.host.empty();
}

} // namespace

bool label_matches(std::string_view pattern, std::string_view label) {
    return glob_matches(pattern, label);
}

bool url_pattern_matches(std::string_view pattern, std::string_view url_text) {
    PatternParts parts;
    if (!split_pattern(pattern, parts))
        return false;
    auto parsed = url::parse(url_text);
    if (!parsed)
        return false;
    const url::Url& page = parsed.value();

    if (page.scheme() != parts.scheme)
        return false;

    // "*." before a host stands for one or more labels in front of it; the
    // bare host itself does not match.
    std::string hostname = page.hostname();
    if (parts.host.substr(0, 2) == "*.") {
        std::string_view suffix = parts.host.substr(1); // ".example.com"
        // The suffix keeps its dot, so "*.example.com" takes "a.b.example.com" but not
        // "notexample.com".
        if (hostname.size() <= suffix.size() ||
            std::string_view(hostname).substr(hostname.size() - suffix.size()) != suffix)
            return false;
    } else if (hostname != parts.host) {
        return false;
    }

    if (parts.port != "*") {
        // The parser drops a port equal to the scheme's default, so an empty
        // pattern port matches exactly the URLs without an explicit port.
        std::string port = page.port() ? std::to_string(*page.port()) : std::string();
        if (port != parts.port)
            return false;
    }

    return glob_matches(parts.path, page.pathname());
}

bool command_allowed(const ResolvedCapabilities& capabilities, std::string_view command,
                     const Caller& caller) {
    std::string key(command);
    // A denial outranks every grant, whoever the caller is.
    if (capabilities.denied_commands.contains(key))
        return false;
    auto it = capabilities.allowed_commands.find(key);
    if (it == capabilities.allowed_commands.end())
        return false;
    for (const Grant& grant : it->second) {
        if (grant_applies(grant, caller))
            return true;
    }
    return false;
}

} // namespace tovra::platform
