/*
 * Feeds literal release JSON to parse_manifest and choose_entry and checks which entry is picked,
 * how the version reads back and how a refusal is worded. Parsing and choosing are separate steps
 * that can each fail, so the error table goes through a helper that runs them in order and folds
 * the outcome into one string. The date-time checker is also called directly, with many more
 * shapes than the pub_date cases cover. The expected entries are those of a darwin-x86_64 target,
 * and the tests share no state.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

namespace tovra::update {
namespace {

// Returns the message of the first step that fails, or an empty string when both succeed.
// choose_entry needs a parsed manifest, so it runs only after the ok check. The result does not
// tell which of the two steps refused.
std::string error_of(std::string_view body) {
    auto manifest = parse_manifest(body);
    if (manifest.ok()) {
        auto entry = choose_entry(*manifest);
        return entry.ok() ? "" : entry.error().message;
    }
    return manifest.error().message;
}

TEST(Manifest, ChoosesThisPlatformsEntry) {
    struct Case {
        const char* what;
        const char* body;
        const char* url;
    };
    // In the first case the plain key stands before the app key in the JSON and the app key still
    // has to win, so the choice cannot depend on document order. The last case carries both forms
    // at once, and the top-level pair must then be ignored.
    const Case cases[] = {
        {"both keys: the app key wins",
         R"({"version":"1.0.0","platforms":{
              "darwin-x86_64":{"url":"https://cdn.example/plain.tar.gz","signature":"s2"},
              "darwin-x86_64-app":{"url":"https://cdn.example/app.tar.gz","signature":"s1"}}})",
         "https://cdn.example/app.tar.gz"},
        {"the plain key alone",
         R"({"version":"1.0.0","platforms":{
              "darwin-x86_64":{"url":"https://cdn.example/plain.tar.gz","signature":"s2"},
              "darwin-aarch64":{"url":"https://cdn.example/arm.tar.gz","signature":"s3"}}})",
         "https://cdn.example/plain.tar.gz"},
        {"no platforms: the top-level pair",
         R"({"version":"1.0.0","url":"https://cdn.example/top.tar.gz","signature":"s0"})",
         "https://cdn.example/top.tar.gz"},
        {"platforms win over the top-level pair",
         R"({"version":"1.0.0","url":"https://cdn.example/top.tar.gz","signature":"s0",
             "platforms":{"darwin-x86_64-app":{"url":"https://cdn.example/app.tar.gz","signature":"s1"}}})",
         "https://cdn.example/app.tar.gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto manifest = parse_manifest(c.body);
        // ASSERT leaves the test at the first bad case, because the result is dereferenced right
        // after it. A wrong url further down only records a failure, and the remaining cases still
        // run.
        ASSERT_TRUE(manifest.ok()) << manifest.error().message;
        auto entry = choose_entry(*manifest);
        ASSERT_TRUE(entry.ok()) << entry.error().message;
        EXPECT_EQ(entry->url, c.url);
    }
}

TEST(Manifest, ReadsTheVersionUnderEitherNameWithoutLeadingVs) {
    struct Case {
        const char* body;
        const char* version;
    };
    // The bodies cover a leading v that is dropped, the version given as `name`, and a manifest
    // with optional and unknown fields, where `extra` must not cause a refusal.
    for (const Case& c :
         {Case{R"({"version":"v1.2.3","url":"https://c.example/p","signature":"s"})", "1.2.3"},
          Case{R"({"name":"2.0.0-rc.1+7","url":"https://c.example/p","signature":"s"})",
               "2.0.0-rc.1+7"},
          Case{R"({"version":"1.0.0","notes":"fixes","pub_date":"2026-01-02T03:04:05Z",
                  "extra":[1,2],"url":"https://c.example/p","signature":"s"})",
               "1.0.0"}}) {
        SCOPED_TRACE(c.body);
        auto manifest = parse_manifest(c.body);
        ASSERT_TRUE(manifest.ok()) << manifest.error().message;
        EXPECT_EQ(manifest->version_text, c.version);
        // Writing the parsed version back must give the same text, so 2.0.0-rc.1+7 has to keep
        // both its pre-release and its build part.
        EXPECT_EQ(manifest->version.text(), c.version);
    }
}

TEST(Manifest, NamesWhatIsWrong) {
    struct Case {
        const char* body;
        const char* error; // the whole text, or its beginning when it ends in "…"
    };
    // Wrong type and wrong value are worded differently: the number 100 is an invalid type for
    // `version`, while the string "1.0" is an invalid value. The three dates fail for different
    // reasons: February 30 has the right shape but does not exist, "yesterday" has no date shape,
    // and the last one lacks an offset.
    const Case cases[] = {
        {R"({"version":"1.0.0","signature":"s"})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.0.0","url":"https://c.example/p"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.0.0","pub_date":"2026-02-30T00:00:00Z","url":"https://c.example/p","signature":"s"})",
         "invalid value for `pub_date`: …"},
        {R"({"version":"1.0.0","pub_date":"yesterday","url":"https://c.example/p","signature":"s"})",
         "invalid value for `pub_date`: …"},
        {R"({"version":"1.0.0","pub_date":"2026-01-02T03:04:05","url":"https://c.example/p","signature":"s"})",
         "invalid value for `pub_date`: …"},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://c.example/p","signature":"s"}}})",
         "None of the fallback platforms `[\"darwin-x86_64-app\", \"darwin-x86_64\"]` were found "
         "in the response `platforms` object"},
        {R"({"url":"https://c.example/p","signature":"s"})", "missing field `version`"},
        {R"({"version":"1.0.0","name":"1.0.0","url":"https://c.example/p","signature":"s"})",
         "duplicate field `version` (given as `version` and as `name`)"},
        {R"({"version":"1.0","url":"https://c.example/p","signature":"s"})",
         "invalid value for `version`: …"},
        {R"({"version":100,"url":"https://c.example/p","signature":"s"})",
         "invalid type for `version`: …"},
        {R"({"version":"1.0.0","notes":5,"url":"https://c.example/p","signature":"s"})",
         "invalid type for `notes`: …"},
        {R"({"version":"1.0.0","url":"not a url","signature":"s"})", "invalid value for `url`: …"},
        {R"({"version":"1.0.0","platforms":{"darwin-x86_64-app":{"url":"https://c.example/p"}}})",
         "missing field `signature` in `platforms.darwin-x86_64-app`"},
        {R"({"version":"1.0.0","platforms":[]})", "invalid type for `platforms`: …"},
        {"{\"version\":", "the release JSON does not parse"},
        {"[]", "the release JSON is not an object but array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        std::string expected = c.error;
        std::string actual = error_of(c.body);
        // The mark takes more than one byte in UTF-8, so its length comes from the string and is
        // not written as 1.
        const std::string ellipsis = "…";
        // The size test must come first. The subtraction is unsigned, so a text shorter than the
        // mark would wrap to a huge position and compare would throw.
        if (expected.size() > ellipsis.size() &&
            expected.compare(expected.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            expected.resize(expected.size() - ellipsis.size());
            // substr shortens its count to what is there, so an actual message shorter than the
            // prefix fails the comparison instead of throwing.
            EXPECT_EQ(actual.substr(0, expected.size()), expected) << actual;
            // Strictly longer: a message that stops right after the colon and space has the right
            // beginning but gives no reason.
            EXPECT_GT(actual.size(), expected.size()) << "the reason is missing";
        } else {
            // This also catches a body that is wrongly accepted, because error_of then returns an
            // empty string, which matches no expected text.
            EXPECT_EQ(actual, expected);
        }
    }
}

TEST(Manifest, ChecksRfc3339DateTimes) {
    // Lower-case t and z, a fraction and a leap day are accepted. So is second 60, and not only at
    // the end of a UTC day: 23:59:60-11:30 is 11:29:60 in UTC.
    for (const char* good :
         {"2026-01-02T03:04:05Z", "2026-01-02t03:04:05z", "2026-01-02T03:04:05.123456+02:00",
          "2024-02-29T23:59:60-11:30", "1999-12-31T00:00:00+00:00"}) {
        SCOPED_TRACE(good);
        auto checked = check_rfc3339(good);
        // The message is streamed only when the check fails, so error() is not asked of a good
        // result.
        EXPECT_TRUE(checked.ok()) << checked.error().message;
    }
    // Many of these sit just past a limit: second 61 where 60 is accepted, hour 24, offset +24:00,
    // offset minute 60, and February 29 in 2025, which is no leap year. The "Zjunk" case requires
    // the whole text to be consumed.
    for (const char* bad :
         {"", "2026-01-02", "2026-1-02T03:04:05Z", "2026-13-02T03:04:05Z", "2025-02-29T03:04:05Z",
          "2026-01-02T24:00:00Z", "2026-01-02T03:60:00Z", "2026-01-02T03:04:61Z",
          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05+2:00", "2026-01-02T03:04:05+24:00",
          "2026-01-02T03:04:05-05:60", "2026-01-02T03:04:05Zjunk", "2026-01-02X03:04:05Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(check_rfc3339(bad).ok());
    }
}

} // namespace
} // namespace tovra::update
