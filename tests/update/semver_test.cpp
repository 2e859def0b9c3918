/*
 * Checks version parsing and two orderings against JSON tables in the test data folder, with
 * literal cases for the edges. Table texts pass through must_parse before they are compared, so a
 * version that does not parse is reported as such beside any wrong order. compare_precedence
 * treats versions that differ only in build metadata as equal, while compare_for_update goes on to
 * order them by that metadata. Both give a negative, zero or positive result.
 */
#include "update/semver.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#ifndef TOVRA_TESTDATA_DIR
#error "TOVRA_TESTDATA_DIR must name tests/data"
#endif

namespace tovra::update {
namespace {

// When the file cannot be opened, the failure is recorded with its name, and parsing the empty
// stream then throws, which ends the test.
nlohmann::json load(const std::string& name) {
    std::ifstream in(std::string(TOVRA_TESTDATA_DIR) + "/semver/" + name);
    EXPECT_TRUE(in) << name;
    return nlohmann::json::parse(in);
}

// After a failed parse the caller gets a default Version and carries on, so a comparison failure
// that follows may be only a consequence.
Version must_parse(const std::string& text) {
    auto parsed = parse_version(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().message);
    return parsed.ok() ? parsed.value() : Version{};
}

TEST(Semver, ParsesEveryValidVersionIntoItsParts) {
    for (const auto& c : load("valid-versions.json")) {
        std::string text = c["version"];
        SCOPED_TRACE(text);
        Version v = must_parse(text);
        // The parts are held as decimal text, so the table's numbers are converted to text before
        // comparing. They must fit in 64 bits here, although parsed versions need not.
        EXPECT_EQ(v.major, std::to_string(c["major"].get<uint64_t>()));
        EXPECT_EQ(v.minor, std::to_string(c["minor"].get<uint64_t>()));
        EXPECT_EQ(v.patch, std::to_string(c["patch"].get<uint64_t>()));
        // The table may write numeric identifiers as JSON numbers, while the parsed list holds
        // text: "alpha" and 1 become "alpha" and "1".
        std::vector<std::string> pre;
        for (const auto& p : c["prerelease"])
            pre.push_back(p.is_number() ? std::to_string(p.get<uint64_t>()) : p.get<std::string>());
        EXPECT_EQ(v.prerelease, pre);
        EXPECT_EQ(v.build, c["build"].get<std::vector<std::string>>());
        EXPECT_EQ(v.text(), text);
    }
}

TEST(Semver, RefusesWhatTheGrammarDoesNotAllow) {
    // A leading v is refused here; dropping it is the job of without_leading_v. 1.2.3-01 fails for
    // the zero in a numeric pre-release identifier, whereas build identifiers may have one, as
    // 0.6.0+001 further down shows.
    for (const char* text :
         {"",         "1",      "1.2",    "1.2.3.4",    "01.2.3",       "1.02.3",    "1.2.03",
          "1.2.3-01", "1.2.3-", "1.2.3+", "1.2.3-a..b", "1.2.3+a..b",   "1.2.3-a_b", "v1.2.3",
          " 1.2.3",   "1.2.3 ", "1.2.x",  "-1.2.3",     "hello, world", "1.2.3-+"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_version(text).ok());
    }
}

TEST(Semver, OrdersTheComparisonPairs) {
    for (const auto& pair : load("comparisons.json")) {
        std::string greater = pair[0], lesser = pair[1];
        SCOPED_TRACE(greater + " > " + lesser);
        Version a = must_parse(greater), b = must_parse(lesser);
        EXPECT_GT(compare_precedence(a, b), 0);
        EXPECT_LT(compare_precedence(b, a), 0);
        EXPECT_GT(compare_for_update(a, b), 0);
    }
}

TEST(Semver, PrecedenceChainsAreStrictlyIncreasing) {
    for (const auto& chain : load("precedence-chains.json")) {
        // Starting at 1 compares each entry with the one before it, so a chain of four gives three
        // checks.
        for (size_t i = 1; i < chain.size(); ++i) {
            std::string low = chain[i - 1], high = chain[i];
            SCOPED_TRACE(low + " < " + high);
            EXPECT_LT(compare_for_update(must_parse(low), must_parse(high)), 0);
        }
    }
}

TEST(Semver, BuildMetadataHasNoPrecedenceButBreaksTheTieForUpdates) {
    // Each pair must list the lower build first, because the second check below has a direction.
    for (const auto& pair : load("equality.json")) {
        std::string a = pair[0], b = pair[1];
        SCOPED_TRACE(a + " = " + b);
        EXPECT_EQ(compare_precedence(must_parse(a), must_parse(b)), 0);
        // "build" < "otherbuild" in ASCII order.
        EXPECT_LT(compare_for_update(must_parse(a), must_parse(b)), 0);
    }
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Numeric build identifiers compare by value: 2 is below 10 although "10" sorts first as text,
    // and 001 is below 2. Numbers come before letters, and a longer list beats its own prefix.
    // Build metadata decides last: 0.6.0-rc.1+9 stays below 0.6.0, and 0.6.0+zzz below 0.6.1.
    for (const Case& c :
         {Case{"0.6.0", "0.6.0+1"}, Case{"0.6.0+1", "0.6.0+a"}, Case{"0.6.0+2", "0.6.0+10"},
          Case{"0.6.0+a", "0.6.0+a.b"}, Case{"0.6.0+001", "0.6.0+2"}, Case{"0.6.0-rc.1+9", "0.6.0"},
          Case{"0.6.0+zzz", "0.6.1"}}) {
        SCOPED_TRACE(std::string(c.lower) + " < " + c.higher);
        EXPECT_LT(compare_for_update(must_parse(c.lower), must_parse(c.higher)), 0);
        EXPECT_GT(compare_for_update(must_parse(c.higher), must_parse(c.lower)), 0);
    }
    EXPECT_EQ(compare_for_update(must_parse("0.6.0+a.1"), must_parse("0.6.0+a.1")), 0);
}

TEST(Semver, NumbersHaveNoSizeLimit) {
    // Both major numbers exceed 64 bits. The pre-release pair below is 2^64 - 1 and 2^64, where a
    // 64-bit counter would wrap to 0 and reverse the order.
    EXPECT_GT(compare_for_update(must_parse("99999999999999999999999.0.0"),
                                 must_parse("9999999999999999999999.0.0")),
              0);
    EXPECT_LT(compare_for_update(must_parse("1.0.0-18446744073709551615"),
                                 must_parse("1.0.0-18446744073709551616")),
              0);
}

TEST(Semver, LeadingVsAreDropped) {
    EXPECT_EQ(without_leading_v("v1.2.3"), "1.2.3");
    EXPECT_EQ(without_leading_v("vvv1.2.3"), "1.2.3");
    EXPECT_EQ(without_leading_v("1.2.3"), "1.2.3");
    EXPECT_EQ(without_leading_v("V1.2.3"), "V1.2.3");
}

} // namespace
} // namespace tovra::update
