#pragma once

// URLs as browsers read them. The web view, the navigation policy and the
// download and notification plumbing all decide things from URLs that come
// from web content, so they have to agree with WebKit on where the host ends
// and what the origin is. This is a hand-written WHATWG URL parser
// (https://url.spec.whatwg.org/) that works on UTF-8 input; domains with
// non-ASCII labels go through libidn2 for UTS #46 processing. libidn2 is
// stricter than browsers on a few rare hosts (symbols such as U+2665, hyphens
// at the ends of a label next to non-ASCII, labels over 63 octets): URLs with
// those fail to parse here.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovra::url {

class Url;

// An origin: the tuple (scheme, host, port) for the network schemes, or an
// opaque origin for everything else.
class Origin {
  public:
    // A new opaque origin.
    Origin() = default;
    // A tuple origin; `host` is the serialised host, `port` is null when the
    // URL used the scheme's default port.
    Origin(std::string scheme, std::string host, std::optional<uint16_t> port);

    bool is_opaque() const { return m_opaque; }
    // Empty for an opaque origin.
    const std::string& scheme() const { return m_scheme; }
    const std::string& host() const { return m_host; }
    std::optional<uint16_t> port() const { return m_port; }

    // The ASCII serialisation, e.g. "https://example.com:8443"; "null" for an
    // opaque origin.
    std::string serialize() const;

    // Same origin. Origins are values here, so an opaque origin cannot be
    // told apart from a copy of itself; it therefore equals no origin at all,
    // not even another opaque one. That errs on the side of refusing access.
    bool operator==(const Origin& other) const;
    bool operator!=(const Origin& other) const { return !(*this == other); }

  private:
    bool m_opaque = true;
    std::string m_scheme;
    std::string m_host;
    std::optional<uint16_t> m_port;
};

// A parsed URL. The components are kept in their serialised, still
// percent-encoded form.
class Url {
  public:
    // The serialisation of the URL.
    const std::string& href() const { return m_href; }
    // The serialisation without the fragment, for comparing documents.
    std::string href_without_fragment() const;

    // Lower case, without the ':'.
    std::string scheme() const { return m_scheme; }
    // The scheme followed by ':'.
    std::string protocol() const { return m_scheme + ":"; }
    std::string username() const { return m_username; }
    std::string password() const { return m_password; }
    // The serialised host without the port; nullopt when the URL has no host
    // (which is not the same as an empty host, as in "file:///").
    std::optional<std::string> host() const { return m_host; }
    // The serialised host, or "" when there is none.
    std::string hostname() const { return m_host.value_or(std::string()); }
    // An explicit port that is not the scheme's default.
    std::optional<uint16_t> port() const { return m_port; }
    // The explicit port, else the scheme's default port, else 0.
    uint16_t port_or_default() const;
    // The serialised path, still percent-encoded.
    std::string pathname() const;
    // The query without the '?'; nullopt when there is none.
    std::optional<std::string> query() const { return m_query; }
    // The fragment without the '#'; nullopt when there is none.
    std::optional<std::string> fragment() const { return m_fragment; }
    // Like the JavaScript URL attributes: "" when absent or empty, else with
    // the leading '?' or '#'.
    std::string search() const;
    std::string hash() const;

    // http, https, ws, wss, ftp or file.
    bool is_special() const;
    // True for URLs such as "mailto:x" or "data:...", whose path is a single
    // opaque string rather than a list of segments.
    bool has_opaque_path() const { return m_opaque_path; }

    Origin origin() const;

    // Parses `relative` against this URL.
    Result<Url> join(std::string_view relative) const;

    bool operator==(const Url& other) const { return m_href == other.m_href; }
    bool operator!=(const Url& other) const { return m_href != other.m_href; }

  private:
    friend class Parser;

    void serialize();

    std::string m_href;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    bool m_opaque_path = false;
    // The opaque path when m_opaque_path is set.
    std::string m_opaque;
    // The path segments otherwise.
    std::vector<std::string> m_path;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses `input` (UTF-8; invalid sequences count as U+FFFD), relative to
// `base` when one is given.
[[nodiscard]] Result<Url> parse(std::string_view input, const Url* base = nullptr);

// Parses a host as the URL parser does and returns its serialisation:
// "example.com", "xn--fa-hia.example", "192.168.0.1", "[::1]". With
// `is_opaque` the host is treated as that of a URL with a non-special scheme.
[[nodiscard]] Result<std::string> parse_host(std::string_view input, bool is_opaque = false);

// Both URLs parse to origins that are the same. Opaque origins never are.
bool same_origin(const Url& a, const Url& b);

// The sets of code points that get percent-encoded in the various parts of a
// URL. Every set includes the C0 controls and everything above U+007E.
enum class EncodeSet {
    C0Control,
    Fragment,
    Query,
    SpecialQuery,
    Path,
    Userinfo,
    // Everything but ASCII alphanumerics and -._!~*'(); the same result as
    // JavaScript's encodeURIComponent().
    Component,
    // Everything but ASCII alphanumerics and *-._; a space becomes '+'.
    FormUrlencoded,
};

// UTF-8 percent-encodes `input` using `set`. Invalid UTF-8 is encoded as
// U+FFFD.
std::string percent_encode(std::string_view input, EncodeSet set);

// Replaces every "%XX" with the byte it stands for and leaves any other '%'
// alone. The result is bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view input);

// Parses an application/x-www-form-urlencoded body or query (without the
// leading '?'). Empty parts between '&'s are skipped, a name without '='
// gets an empty value, '+' means a space, and after percent-decoding invalid
// UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// Serialises name-value pairs as application/x-www-form-urlencoded.
std::string
serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

} // namespace tovra::url
