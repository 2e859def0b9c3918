// Fuzzes the URL parser. Every input is parsed on its own and against one of
// a few base URLs (chosen by the input's length, so no byte is spent on the
// choice). Whatever parses must serialise to an href that parses again to the
// same href and the same components, and the components must agree with the
// href: rebuilt by the URL standard's serialiser they give the href again,
// and the host, the port and the origin obey the rules the parser promises.

#include "check.h"
#include "common/url.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using tovra::fuzz::check;
using tovra::url::Url;

bool is_network_scheme(const std::string& scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp";
}

// The href as the serialiser builds it, from the getters alone.
std::string rebuild(const Url& url) {
    std::string href = url.protocol();
    const std::string path = url.pathname();
    if (url.host()) {
        href += "//";
        if (!url.username().empty() || !url.password().empty()) {
            href += url.username();
            if (!url.password().empty())
                href += ":" + url.password();
            href += "@";
        }
        href += *url.host();
        if (url.port())
            href += ":" + std::to_string(*url.port());
    } else if (!url.has_opaque_path() && path.starts_with("//")) {
        // Else the first empty segment would read back as a host.
        href += "/.";
    }
    href += path;
    if (url.query())
        href += "?" + *url.query();
    if (url.fragment())
        href += "#" + *url.fragment();
    return href;
}

bool same_components(const Url& a, const Url& b) {
    return a.scheme() == b.scheme() && a.username() == b.username() &&
           a.password() == b.password() && a.host() == b.host() && a.port() == b.port() &&
           a.pathname() == b.pathname() && a.query() == b.query() && a.fragment() == b.fragment() &&
           a.has_opaque_path() == b.has_opaque_path();
}

void check_url(const Url& url) {
    const std::string& href = url.href();

    auto again = tovra::url::parse(href);
    check(again.ok() && again->href() == href && same_components(*again, url));
    // An absolute URL is itself whatever the base.
    auto joined = url.join(href);
    check(joined.ok() && joined->href() == href);

    check(rebuild(url) == href);
    check(url.search() == (url.query().value_or("").empty() ? "" : "?" + *url.query()));
    check(url.hash() == (url.fragment().value_or("").empty() ? "" : "#" + *url.fragment()));
    check(url.href_without_fragment() + (url.fragment() ? "#" + *url.fragment() : "") == href);

    // The scheme is lower case ASCII and starts with a letter.
    const std::string scheme = url.scheme();
    check(!scheme.empty() && scheme[0] >= 'a' && scheme[0] <= 'z');
    for (char c : scheme)
        check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');

    // Credentials and a port need a host that is not empty, and file URLs
    // have neither.
    if (!url.host() || url.host()->empty() || scheme == "file")
        check(url.username().empty() && url.password().empty() && !url.port());
    if (url.port())
        check(url.port_or_default() == *url.port());

    if (url.is_special()) {
        check(url.host().has_value() && !url.has_opaque_path());
        check(url.pathname().starts_with("/"));
        if (scheme != "file")
            check(!url.host()->empty());
    }
    // A host parses again to itself, the way the URL's scheme reads hosts.
    if (url.host() && !url.host()->empty()) {
        auto host = tovra::url::parse_host(*url.host(), !url.is_special());
        check(host.ok() && *host == *url.host());
    }

    const auto origin = url.origin();
    if (is_network_scheme(scheme)) {
        std::string expected = url.protocol() + "//" + *url.host();
        if (url.port())
            expected += ":" + std::to_string(*url.port());
        check(!origin.is_opaque() && origin.serialize() == expected);
        check(tovra::url::same_origin(url, *again));
    } else if (scheme != "blob") {
        check(origin.is_opaque() && origin.serialize() == "null");
    }
}

const Url& base_for(size_t size) {
    static const std::array<Url, 5> bases = [] {
        const std::array<const char*, 5> texts = {
            "https://user:secret@example.com:8443/a/b/c?query#fragment",
            "file:///C:/folder/file.txt",
            "tovra://auth/callback?accessToken=a",
            "sc://host/one/two",
            "mailto:someone@example.com",
        };
        std::array<Url, 5> parsed;
        for (size_t i = 0; i < texts.size(); ++i) {
            auto url = tovra::url::parse(texts[i]);
            check(url.ok());
            parsed[i] = *url;
        }
        return parsed;
    }();
    return bases[size % bases.size()];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (auto url = tovra::url::parse(input))
        check_url(*url);
    const Url& base = base_for(size);
    if (auto url = tovra::url::parse(input, &base))
        check_url(*url);
    return 0;
}
