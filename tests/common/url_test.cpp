#include "common/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>

namespace {

using tovra::url::EncodeSet;
using tovra::url::Url;

nlohmann::json load_data(const std::string& name) {
    std::ifstream file(std::string(TOVRA_TESTDATA_DIR) + "/whatwg-url/" + name);
    EXPECT_TRUE(file.is_open()) << name;
    return nlohmann::json::parse(file);
}

// A copy of the input in a heap block of exactly its length, with no
// terminating NUL, so that AddressSanitizer catches any read past the end.
class ExactBuffer {
  public:
    explicit ExactBuffer(std::string_view text)
        : m_size(text.size()), m_data(std::make_unique<char[]>(text.size())) {
        if (m_size != 0)
            std::memcpy(m_data.get(), text.data(), m_size);
    }
    std::string_view view() const { return {m_data.get(), m_size}; }

  private:
    size_t m_size;
    std::unique_ptr<char[]> m_data;
};

tovra::Result<Url> parse_exact(std::string_view input, const Url* base = nullptr) {
    ExactBuffer buffer(input);
    return tovra::url::parse(buffer.view(), base);
}

Url must_parse(std::string_view input) {
    auto url = tovra::url::parse(input);
    EXPECT_TRUE(url.ok()) << input;
    return url.ok() ? *url : Url();
}

// The JavaScript URL attributes the test data is written in.
std::string js_host(const Url& url) {
    std::string host = url.hostname();
    if (url.port())
        host += ":" + std::to_string(*url.port());
    return host;
}

std::string js_port(const Url& url) {
    return url.port() ? std::to_string(*url.port()) : "";
}

// ---------------------------------------------------------------------------
// urltestdata.json

// Cases our parser cannot pass, keyed by (input, base). Every entry must
// still fail; one that starts passing has to come off the list.
const std::set<std::pair<std::string, std::string>> kUrlExpectedFailures = {
    // U+2603 SNOWMAN is valid in UTS #46, so browsers accept it as
    // "xn--n3h"; libidn2 also applies IDNA2008, which disallows symbols.
    {"https://%e2%98%83", "<none>"},
    {"ftp://%e2%98%83", "<none>"},
};

std::string key_base(const nlohmann::json& test) {
    return test["base"].is_null() ? std::string("<none>") : test["base"].get<std::string>();
}

// Returns a description of every way the parse result differs from the
// expectation; empty when it matches.
std::string check_url_case(const nlohmann::json& test) {
    const std::string input = test["input"];
    std::optional<Url> base;
    if (!test["base"].is_null()) {
        auto parsed_base = parse_exact(test["base"].get<std::string>());
        if (!parsed_base.ok())
            return test.value("failure", false) ? "" : "base does not parse";
        base = *parsed_base;
    }
    auto url = parse_exact(input, base ? &*base : nullptr);
    if (test.value("failure", false))
        return url.ok() ? "parsed to " + url->href() + " but should fail" : "";
    if (!url.ok())
        return "failed: " + url.error().message;

    std::string problems;
    auto field = [&](const char* name, const std::string& got) {
        const std::string want = test[name];
        if (got != want)
            problems += std::string(" ") + name + "=\"" + got + "\" want \"" + want + "\"";
    };
    field("href", url->href());
    field("protocol", url->protocol());
    field("username", url->username());
    field("password", url->password());
    field("host", js_host(*url));
    field("hostname", url->hostname());
    field("port", js_port(*url));
    field("pathname", url->pathname());
    field("search", url->search());
    field("hash", url->hash());
    if (test.contains("origin"))
        field("origin", url->origin().serialize());
    // Parsing the serialisation again must give the same URL.
    auto again = tovra::url::parse(url->href());
    if (!again.ok() || again->href() != url->href())
        problems += " does not survive a second parse";
    return problems;
}

TEST(UrlTestData, EveryCaseParsesAsBrowsersDo) {
    const nlohmann::json data = load_data("urltestdata.json");
    size_t cases = 0;
    for (const auto& test : data) {
        if (!test.is_object())
            continue;
        ++cases;
        const std::string input = test["input"];
        const std::string problems = check_url_case(test);
        const bool expected_to_fail = kUrlExpectedFailures.count({input, key_base(test)}) != 0;
        if (expected_to_fail) {
            EXPECT_FALSE(problems.empty())
                << "now passes; remove it from kUrlExpectedFailures: \"" << input << "\"";
        } else {
            EXPECT_TRUE(problems.empty())
                << "input \"" << input << "\" base \"" << key_base(test) << "\":" << problems;
        }
    }
    EXPECT_GT(cases, 800u) << "the test data did not load";
}

// Inputs marked relativeTo fail on their own but parse against a base: a
// hierarchical one (of the input's own scheme, for "http:@/x" and the like
// only resolve against a base of the same scheme), or any base at all.
TEST(UrlTestData, RelativeOnlyInputsParseAgainstABase) {
    const Url http_base = must_parse("http://example.org/foo/bar");
    const Url https_base = must_parse("https://example.org/foo/bar");
    const Url opaque_base = must_parse("sc:x");
    size_t cases = 0;
    for (const auto& test : load_data("urltestdata.json")) {
        if (!test.is_object() || !test.contains("relativeTo"))
            continue;
        ++cases;
        const std::string input = test["input"];
        const Url& base = input.rfind("https:", 0) == 0 ? https_base : http_base;
        EXPECT_TRUE(parse_exact(input, &base).ok()) << input;
        if (test["relativeTo"] == "any-base") {
            EXPECT_TRUE(parse_exact(input, &opaque_base).ok()) << input;
        }
    }
    EXPECT_GT(cases, 0u);
}

// ---------------------------------------------------------------------------
// toascii.json: hosts through IDNA processing

// Hosts where libidn2 (2.3.3 on Debian 12) disagrees with UTS #46 as the URL
// Standard uses it. All of them fail to parse here although browsers accept
// them, except the last two, which get another host. Every entry must still
// fail; one that starts passing has to come off the list.
const std::set<std::string>& to_ascii_expected_failures() {
    static const std::string fifty = "01234567890123456789012345678901234567890123456789";
    static const std::string sixty_three = "x" + fifty + "012345678901";
    static const std::set<std::string> failures = {
        // libidn2 always checks hyphens (IDN2_2HYPHEN, IDN2_HYPHEN_STARTEND);
        // the URL Standard turns CheckHyphens off.
        "a\u2020--",
        "-\u2020",
        "-x.\u00DF",
        "x-.\u00DF",
        "ab--c.\u00DF",
        // libidn2 always limits labels to 63 and names to 255 octets
        // (IDN2_TOO_BIG_LABEL, IDN2_TOO_BIG_DOMAIN); VerifyDnsLength is off.
        sixty_three + "x.\u00DF",
        fifty + "." + fifty + "." + fifty + "." + fifty + "." + fifty.substr(0, 49) + ".\u00DF",
        // IDNA2008 disallows symbols that UTS #46 keeps (IDN2_DISALLOWED):
        // U+2020 DAGGER, U+2027 HYPHENATION POINT, U+2665 BLACK HEART SUIT.
        sixty_three + "\u2020",
        "www.lookout\u2027net",
        "\u2665.net",
        // Mapping data older than Unicode 16: U+180E and U+206B are now
        // ignored, U+04C0, U+2F868 and U+2183 valid or mapped.
        "look\u180Eout.net",
        "look\u206Bout.net",
        "\u04C0.com",
        "\U0002F868.com",
        "\u2183.com",
        // Unicode 15.1 maps U+1E9E LATIN CAPITAL LETTER SHARP S to U+00DF,
        // so the host should be "xn--zca.com"; libidn2 still makes it "ss".
        "\u1E9E.com",
        "\u1E9E.foo.com",
    };
    return failures;
}

TEST(ToAscii, HostsMatchTheConformanceData) {
    for (const auto& test : load_data("toascii.json")) {
        if (!test.is_object())
            continue;
        const std::string input = test["input"];
        auto url = parse_exact("https://" + input + "/x");
        std::string problem;
        if (test["output"].is_null()) {
            if (url.ok())
                problem = "parsed to host " + url->hostname() + " but should fail";
        } else if (!url.ok()) {
            problem = "failed";
        } else {
            const std::string want = test["output"];
            if (url->hostname() != want)
                problem = "host " + url->hostname() + " want " + want;
            else if (url->pathname() != "/x")
                problem = "pathname " + url->pathname();
        }
        if (to_ascii_expected_failures().count(input) != 0) {
            EXPECT_FALSE(problem.empty())
                << "now passes; remove it from to_ascii_expected_failures(): \"" << input << "\"";
        } else {
            EXPECT_TRUE(problem.empty()) << "input \"" << input << "\": " << problem;
        }
    }
}

// ---------------------------------------------------------------------------
// percent-encoding.json

// Each input is put into both the query and the fragment of a special URL.
// Only the UTF-8 expectations are checked: the parser does not support the
// legacy document encodings (big5, euc-kr, windows-1252, ...) that HTML can
// ask it to encode queries in.
TEST(PercentEncoding, QueryAndFragmentMatchTheUtf8ConformanceData) {
    size_t checked = 0;
    for (const auto& test : load_data("percent-encoding.json")) {
        if (!test.is_object() || !test["output"].contains("utf-8"))
            continue;
        const std::string input = test["input"];
        const std::string want = test["output"]["utf-8"];
        auto url = parse_exact("https://doesnotmatter.invalid/?" + input + "#" + input);
        ASSERT_TRUE(url.ok()) << input;
        EXPECT_EQ(url->search(), "?" + want) << input;
        EXPECT_EQ(url->hash(), "#" + want) << input;
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

// ---------------------------------------------------------------------------
// Origins

struct OriginCase {
    const char* a;
    const char* b;
    bool same;
};

class SameOriginTest : public testing::TestWithParam<OriginCase> {};

TEST_P(SameOriginTest, ComparesSchemeHostAndPort) {
    const OriginCase& c = GetParam();
    EXPECT_EQ(tovra::url::same_origin(must_parse(c.a), must_parse(c.b)), c.same)
        << c.a << " vs " << c.b;
    EXPECT_EQ(tovra::url::same_origin(must_parse(c.b), must_parse(c.a)), c.same)
        << c.b << " vs " << c.a;
}

INSTANTIATE_TEST_SUITE_P(
    Url, SameOriginTest,
    testing::Values(
        // A default port written out is the same as none.
        OriginCase{"https://tovra.app/", "https://tovra.app:443/account", true},
        OriginCase{"http://tovra.app:80/", "http://tovra.app/x?y#z", true},
        OriginCase{"wss://tovra.app:443/", "wss://tovra.app/", true},
        // Credentials, paths and case of the host do not matter.
        OriginCase{"https://user:pw@TOVRA.app/a", "https://tovra.app/b", true},
        // A subdomain is another origin, and so is a trailing dot.
        OriginCase{"https://tovra.app/", "https://www.tovra.app/", false},
        OriginCase{"https://tovra.app/", "https://tovra.app./", false},
        OriginCase{"https://evil-tovra.app/", "https://tovra.app/", false},
        // The scheme and an explicit other port matter.
        OriginCase{"http://tovra.app/", "https://tovra.app/", false},
        OriginCase{"https://tovra.app/", "wss://tovra.app/", false},
        OriginCase{"https://tovra.app:8443/", "https://tovra.app/", false},
        OriginCase{"http://tovra.app:443/", "https://tovra.app/", false},
        // IP hosts compare in their serialised form.
        OriginCase{"http://127.0.0.1/", "http://0x7f.1/", true},
        OriginCase{"http://[::1]/", "http://[0:0::1]:80/", true},
        // A blob URL has the origin of the URL it wraps.
        OriginCase{"blob:https://tovra.app/2f4c", "https://tovra.app/", true},
        OriginCase{"blob:https://tovra.app/2f4c", "http://tovra.app/", false}));

TEST(Origin, SerialisesTheTuple) {
    EXPECT_EQ(must_parse("https://tovra.app/x").origin().serialize(), "https://tovra.app");
    EXPECT_EQ(must_parse("https://tovra.app:443/x").origin().serialize(), "https://tovra.app");
    EXPECT_EQ(must_parse("https://tovra.app:8443/x").origin().serialize(),
              "https://tovra.app:8443");
    EXPECT_EQ(must_parse("http://[::1]:3000/").origin().serialize(), "http://[::1]:3000");
    EXPECT_EQ(must_parse("blob:https://tovra.app:8443/2f4c").origin().serialize(),
              "https://tovra.app:8443");
}

// These URLs have opaque origins, which equal nothing, not even themselves.
TEST(Origin, NonNetworkSchemesAreOpaque) {
    for (const char* input :
         {"data:text/html,<p>hi", "file:///home/user/a.html", "mailto:help@tovra.app",
          "about:blank", "javascript:alert(1)", "tovra-download:notify/abc",
          "blob:data:text/plain,x", "blob:not a url", "git://tovra.app/repo"}) {
        const Url url = must_parse(input);
        EXPECT_TRUE(url.origin().is_opaque()) << input;
        EXPECT_EQ(url.origin().serialize(), "null") << input;
        EXPECT_FALSE(tovra::url::same_origin(url, url)) << input;
        EXPECT_FALSE(url.origin() == url.origin()) << input;
    }
}

// ---------------------------------------------------------------------------
// Our own URLs and accessors

TEST(Url, CustomSchemeKeepsItsOpaquePath) {
    const Url url = must_parse("tovra-download:notify/abc");
    EXPECT_EQ(url.scheme(), "tovra-download");
    EXPECT_EQ(url.protocol(), "tovra-download:");
    EXPECT_EQ(url.pathname(), "notify/abc");
    EXPECT_TRUE(url.has_opaque_path());
    EXPECT_FALSE(url.is_special());
    EXPECT_FALSE(url.host().has_value());
    EXPECT_EQ(url.hostname(), "");
    EXPECT_EQ(url.href(), "tovra-download:notify/abc");
    EXPECT_EQ(url.port_or_default(), 0);
}

TEST(Url, HostIsNullOrEmptyOrSet) {
    EXPECT_EQ(must_parse("file:///etc/hosts").host(), std::optional<std::string>(""));
    EXPECT_EQ(must_parse("mailto:x@y").host(), std::nullopt);
    EXPECT_EQ(must_parse("https://EXAMPLE.com:8080/").host(),
              std::optional<std::string>("example.com"));
}

TEST(Url, PortsLeaveOutTheDefault) {
    EXPECT_EQ(must_parse("https://x/").port(), std::nullopt);
    EXPECT_EQ(must_parse("https://x:443/").port(), std::nullopt);
    EXPECT_EQ(must_parse("https://x:443/").port_or_default(), 443);
    EXPECT_EQ(must_parse("http://x:8080/").port(), std::optional<uint16_t>(8080));
    EXPECT_EQ(must_parse("http://x:8080/").port_or_default(), 8080);
    EXPECT_EQ(must_parse("ftp://x/").port_or_default(), 21);
    EXPECT_EQ(must_parse("file:///").port_or_default(), 0);
    EXPECT_EQ(must_parse("foo://x:80/").port(), std::optional<uint16_t>(80));
}

TEST(Url, QueryAndFragmentTellAbsentFromEmpty) {
    const Url none = must_parse("https://x/p");
    EXPECT_EQ(none.query(), std::nullopt);
    EXPECT_EQ(none.fragment(), std::nullopt);
    const Url empty = must_parse("https://x/p?#");
    EXPECT_EQ(empty.query(), std::optional<std::string>(""));
    EXPECT_EQ(empty.fragment(), std::optional<std::string>(""));
    EXPECT_EQ(empty.search(), "");
    EXPECT_EQ(empty.hash(), "");
    EXPECT_EQ(empty.href_without_fragment(), "https://x/p?");
    EXPECT_EQ(must_parse("https://x/p?a#b").href_without_fragment(), "https://x/p?a");
}

TEST(Url, JoinResolvesAgainstThis) {
    const Url base = must_parse("https://tovra.app/account/settings?tab=1#top");
    auto joined = base.join("../help?q=1");
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined->href(), "https://tovra.app/help?q=1");
    EXPECT_EQ(base.join("#x")->href(), "https://tovra.app/account/settings?tab=1#x");
    EXPECT_EQ(base.join("//cdn.tovra.app/a")->href(), "https://cdn.tovra.app/a");
    EXPECT_FALSE(must_parse("mailto:x").join("relative").ok());
}

// A percent-encoded NUL in a host with non-ASCII labels must not end the host
// early when it is handed to libidn2 as a C string.
TEST(Url, EncodedNulInAnInternationalHostFails) {
    EXPECT_FALSE(tovra::url::parse("https://\xC3\x9F%00.evil.example/").ok());
    EXPECT_FALSE(tovra::url::parse(std::string("https://\xC3\x9F\0.evil/", 17)).ok());
}

// Bytes that are not UTF-8 read as U+FFFD, which is percent-encoded where
// allowed and refused in a host.
TEST(Url, InvalidUtf8InputBecomesReplacementCharacters) {
    EXPECT_EQ(must_parse("https://x/\xFF?\xC3#\xE2\x82").href(),
              "https://x/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(tovra::url::parse("https://\xFF.example/").ok());
    EXPECT_FALSE(tovra::url::parse("https://%FF.example/").ok());
}

TEST(ParseHost, SerialisesEachKindOfHost) {
    EXPECT_EQ(*tovra::url::parse_host("EXAMPLE.com"), "example.com");
    EXPECT_EQ(*tovra::url::parse_host("fa\xC3\x9F.example"), "xn--fa-hia.example");
    EXPECT_EQ(*tovra::url::parse_host("0xffffffff"), "255.255.255.255");
    EXPECT_EQ(*tovra::url::parse_host("[0:0::1]"), "[::1]");
    EXPECT_EQ(*tovra::url::parse_host("[1:0:0:2:0:0:0:3]"), "[1:0:0:2::3]");
    EXPECT_EQ(*tovra::url::parse_host("EXAMPLE.COM", true), "EXAMPLE.COM");
    EXPECT_EQ(*tovra::url::parse_host("fa\xC3\x9F.example", true), "fa%C3%9F.example");
    for (const char* bad : {"", "09", "example.255", "[0:0::1%5D", "[0:0::%31]", "ex ample",
                            "1.2.3.4.5", "256.0.0.0.", "[1::2::3]"}) {
        EXPECT_FALSE(tovra::url::parse_host(bad).ok()) << bad;
    }
    EXPECT_FALSE(tovra::url::parse_host("example^example", true).ok());
}

// ---------------------------------------------------------------------------
// Percent-encoding and application/x-www-form-urlencoded

TEST(PercentEncoding, EncodesPerSet) {
    EXPECT_EQ(tovra::url::percent_encode("Say what\xE2\x80\xBD", EncodeSet::Userinfo),
              "Say%20what%E2%80%BD");
    EXPECT_EQ(tovra::url::percent_encode("a b&c=d/e?f#g'h", EncodeSet::Component),
              "a%20b%26c%3Dd%2Fe%3Ff%23g'h");
    EXPECT_EQ(tovra::url::percent_encode("1+1 \xE2\x89\xA1 2%20", EncodeSet::FormUrlencoded),
              "1%2B1+%E2%89%A1+2%2520");
    EXPECT_EQ(tovra::url::percent_encode("a'b c", EncodeSet::SpecialQuery), "a%27b%20c");
    EXPECT_EQ(tovra::url::percent_encode("a'b c", EncodeSet::Query), "a'b%20c");
}

TEST(PercentEncoding, DecodesOnlyWellFormedEscapes) {
    EXPECT_EQ(tovra::url::percent_decode("%25%s%1G"), "%%s%1G");
    EXPECT_EQ(tovra::url::percent_decode("\xE2\x80\xBD%25%2E"), "\xE2\x80\xBD%.");
    EXPECT_EQ(tovra::url::percent_decode("%"), "%");
    EXPECT_EQ(tovra::url::percent_decode("%4"), "%4");
    EXPECT_EQ(tovra::url::percent_decode("%41%4a%4A"), "AJJ");
    EXPECT_EQ(tovra::url::percent_decode("%00"), std::string(1, '\0'));
}

struct FormCase {
    const char* input;
    std::vector<std::pair<std::string, std::string>> pairs;
};

class FormUrlencodedTest : public testing::TestWithParam<FormCase> {};

TEST_P(FormUrlencodedTest, Parses) {
    const FormCase& c = GetParam();
    ExactBuffer buffer(c.input);
    EXPECT_EQ(tovra::url::parse_form_urlencoded(buffer.view()), c.pairs) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Url, FormUrlencodedTest,
    testing::Values(FormCase{"a+b=c+d", {{"a b", "c d"}}}, FormCase{"q=%2B1", {{"q", "+1"}}},
                    FormCase{"x=%FF", {{"x", "\xEF\xBF\xBD"}}},
                    // A cut-off sequence is one U+FFFD; the byte after it is read anew.
                    FormCase{"%C3%A9=%E2%82A",
                             {{"\xC3\xA9", "\xEF\xBF\xBD"
                                           "A"}}},
                    FormCase{"&&a=1&&b&", {{"a", "1"}, {"b", ""}}}, FormCase{"", {}},
                    FormCase{"=v&=", {{"", "v"}, {"", ""}}}, FormCase{"a=1=2", {{"a", "1=2"}}},
                    FormCase{"%zz=%4", {{"%zz", "%4"}}},
                    FormCase{"a=%26b&c", {{"a", "&b"}, {"c", ""}}}));

TEST(FormUrlencoded, SerialisesWhatItParses) {
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"name", "J\xC3\xB6rg & co"}, {"q", "1+1=2"}, {"", "*-._~!"}};
    const std::string body = tovra::url::serialize_form_urlencoded(pairs);
    EXPECT_EQ(body, "name=J%C3%B6rg+%26+co&q=1%2B1%3D2&=*-._%7E%21");
    EXPECT_EQ(tovra::url::parse_form_urlencoded(body), pairs);
}

} // namespace
